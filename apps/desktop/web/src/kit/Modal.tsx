// A dialog box over a dimmed page. Escape is taken by the topmost open
// dialog alone: the listener runs in the capture phase and stops the event,
// so no view's own key handler sees it. Focus moves into the dialog, Tab and
// Shift+Tab go round inside it, and when it closes focus returns to the
// control that had it before.
import { useEffect, useRef, type ReactNode } from "react";

const FOCUSABLE = "input, textarea, select, button, a[href], [tabindex]:not([tabindex='-1'])";

function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) => !(element as HTMLButtonElement).disabled && element.getClientRects().length > 0,
  );
}

// Open dialogs, oldest first; only the last one answers Escape.
const openDialogs: object[] = [];

export interface ModalProps {
  title: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  onClose: () => void;
  labelledBy?: string;
}

export function Modal({ title, children, footer, onClose, labelledBy = "modal-title" }: ModalProps) {
  const box = useRef<HTMLDivElement>(null);
  const token = useRef({}).current;
  // Views pass a new onClose on every render; held here, so a render while
  // the dialog is open neither rebinds the keys nor moves focus.
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    openDialogs.push(token);
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    // Into the dialog once, as it opens.
    box.current?.querySelector<HTMLElement>(FOCUSABLE)?.focus();
    return () => {
      openDialogs.splice(openDialogs.indexOf(token), 1);
      // Back to where the user was, unless the close already moved focus on
      // (or the opener is gone; then the view decides).
      const lost = document.activeElement === null || document.activeElement === document.body;
      if (opener !== null && opener.isConnected && lost) opener.focus();
    };
  }, [token]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (openDialogs[openDialogs.length - 1] !== token) return;
      if (event.key === "Tab" && box.current !== null) {
        const inside = focusables(box.current);
        const first = inside[0];
        const last = inside[inside.length - 1];
        if (first === undefined || last === undefined) return;
        const at = document.activeElement;
        const within = at instanceof Node && box.current.contains(at);
        if (event.shiftKey && (at === first || !within)) {
          event.preventDefault();
          last.focus();
        } else if (!event.shiftKey && (at === last || !within)) {
          event.preventDefault();
          first.focus();
        }
        return;
      }
      if (event.key !== "Escape") return;
      event.stopImmediatePropagation();
      event.stopPropagation();
      close.current();
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, [token]);

  return (
    <div className="modal-backdrop">
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby={labelledBy} ref={box}>
        <h2 className="modal__title" id={labelledBy}>
          {title}
        </h2>
        <div className="modal__body">{children}</div>
        {footer ? <div className="modal__footer">{footer}</div> : null}
      </div>
    </div>
  );
}
