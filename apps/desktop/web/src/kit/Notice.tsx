import type { ReactNode } from "react";
import type { Tone } from "./Badge";
import { Icon } from "./Icon";

export type NoticeTone = Exclude<Tone, "accent">;

export function Notice({ tone = "neutral", children }: { tone?: NoticeTone; children?: ReactNode }) {
  return (
    <div className={`notice notice--${tone}`} role={tone === "danger" ? "alert" : undefined}>
      {tone !== "neutral" ? <Icon name="alert" /> : null}
      <div className="notice__body">{children}</div>
    </div>
  );
}
