// A dialog box over a dimmed page. Escape is taken by the topmost open
// dialog alone: the listener runs in the capture phase and stops the event,
// so no view's own key handler sees it. Focus is moved into the dialog but
// not trapped there.
import { useEffect, useRef, type ReactNode } from "react";

const FOCUSABLE = "input, textarea, button, [tabindex]:not([tabindex='-1'])";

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

  useEffect(() => {
    openDialogs.push(token);
    return () => {
      openDialogs.splice(openDialogs.indexOf(token), 1);
    };
  }, [token]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || openDialogs[openDialogs.length - 1] !== token) return;
      event.stopImmediatePropagation();
      event.stopPropagation();
      onClose();
    };
    document.addEventListener("keydown", onKey, true);
    box.current?.querySelector<HTMLElement>(FOCUSABLE)?.focus();
    return () => document.removeEventListener("keydown", onKey, true);
  }, [onClose, token]);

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
