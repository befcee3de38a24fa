// The interface's multi-line text box: as tall as its text between a minimum
// and a maximum, scrolling only past the maximum.
import { forwardRef, useCallback, useEffect, useImperativeHandle, useLayoutEffect, useRef, type TextareaHTMLAttributes } from "react";

export type AutoGrowTextareaProps = TextareaHTMLAttributes<HTMLTextAreaElement> & {
  value: string;
  minHeight?: number;
  maxHeight?: number;
};

export const AutoGrowTextarea = forwardRef<HTMLTextAreaElement, AutoGrowTextareaProps>(function AutoGrowTextarea(
  { value, minHeight = 56, maxHeight = 200, rows = 1, style, ...rest },
  forwarded,
) {
  const ref = useRef<HTMLTextAreaElement>(null);
  useImperativeHandle(forwarded, () => ref.current as HTMLTextAreaElement);

  const fit = useCallback(() => {
    const box = ref.current;
    if (!box) return;
    // Automatic first, so the box can shrink when text is removed.
    box.style.height = "auto";
    const height = Math.min(Math.max(box.scrollHeight, minHeight), maxHeight);
    box.style.height = `${height}px`;
    box.style.overflowY = box.scrollHeight > maxHeight ? "auto" : "hidden";
  }, [minHeight, maxHeight]);

  useLayoutEffect(fit, [value, fit]);

  // A narrower box wraps more lines, so its own width changes count too.
  useEffect(() => {
    const box = ref.current;
    if (!box || typeof ResizeObserver === "undefined") return;
    let width = box.clientWidth;
    const observer = new ResizeObserver(() => {
      if (box.clientWidth === width) return;
      width = box.clientWidth;
      fit();
    });
    observer.observe(box);
    return () => observer.disconnect();
  }, [fit]);

  return <textarea ref={ref} rows={rows} value={value} style={{ minHeight, maxHeight, ...style }} {...rest} />;
});
