import { useState, type ReactNode } from "react";
import { Button } from "./Button";
import { Modal } from "./Modal";

export const PROMPT_INPUT_ID = "prompt-dialog-input";

export function PromptDialog({
  title,
  label,
  initialValue = "",
  submitLabel,
  cancelLabel,
  maxLength,
  onSubmit,
  onCancel,
}: {
  title: ReactNode;
  label: ReactNode;
  initialValue?: string;
  submitLabel: string;
  cancelLabel: string;
  maxLength?: number;
  onSubmit: (value: string) => void;
  onCancel: () => void;
}) {
  const [value, setValue] = useState(initialValue);
  const trimmed = value.trim();
  const submit = () => {
    if (trimmed !== "") onSubmit(trimmed);
  };
  return (
    <Modal
      title={title}
      onClose={onCancel}
      footer={
        <>
          <Button onClick={onCancel}>{cancelLabel}</Button>
          <Button variant="primary" disabled={trimmed === ""} onClick={submit}>
            {submitLabel}
          </Button>
        </>
      }
    >
      <label className="prompt__label" htmlFor={PROMPT_INPUT_ID}>
        {label}
      </label>
      <input
        id={PROMPT_INPUT_ID}
        className="input"
        type="text"
        value={value}
        maxLength={maxLength}
        onChange={(event) => setValue(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter") {
            event.preventDefault();
            submit();
          }
        }}
      />
    </Modal>
  );
}
