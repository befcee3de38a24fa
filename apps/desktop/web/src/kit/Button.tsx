import type { ButtonHTMLAttributes, ReactNode } from "react";
import { Icon, type IconName } from "./Icon";

export type ButtonVariant = "default" | "primary" | "ghost" | "danger";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  small?: boolean;
  icon?: IconName;
  children?: ReactNode;
}

export function Button({ variant = "default", small = false, icon, children, className, type = "button", ...rest }: ButtonProps) {
  const classes = ["button"];
  if (variant !== "default") classes.push(`button--${variant}`);
  if (small) classes.push("button--small");
  if (className) classes.push(className);
  return (
    <button type={type} className={classes.join(" ")} {...rest}>
      {icon ? <Icon name={icon} size={small ? 13 : 15} /> : null}
      {children}
    </button>
  );
}
