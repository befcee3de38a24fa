// Copies through the web view's own clipboard; the shell's clipboard is not
// open to the page.
import { useEffect, useRef, useState } from "react";
import { Icon } from "./Icon";

export const COPIED_MS = 1500;

export function CopyButton({
  value,
  label,
  copiedLabel,
  showLabel = false,
}: {
  value: string;
  label: string;
  copiedLabel: string;
  showLabel?: boolean;
}) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = async () => {
    const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
    if (!clipboard) return;
    clearTimeout(timer.current);
    try {
      await clipboard.writeText(value);
    } catch {
      setCopied(false);
      return;
    }
    setCopied(true);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  const current = copied ? copiedLabel : label;
  return (
    <button type="button" className="button button--ghost button--small copy-button" aria-label={current} title={current} onClick={copy}>
      <Icon name={copied ? "check" : "copy"} size={13} />
      {showLabel ? <span>{current}</span> : null}
    </button>
  );
}
