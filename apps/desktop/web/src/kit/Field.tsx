import type { ReactNode } from "react";

export function Field({ name, hint, control, htmlFor }: { name: ReactNode; hint?: ReactNode; control: ReactNode; htmlFor?: string }) {
  return (
    <div className="field">
      <div className="field__text">
        {htmlFor ? (
          <label className="field__name" htmlFor={htmlFor}>
            {name}
          </label>
        ) : (
          <span className="field__name">{name}</span>
        )}
        {hint ? <p className="field__hint">{hint}</p> : null}
      </div>
      <div className="field__control">{control}</div>
    </div>
  );
}
