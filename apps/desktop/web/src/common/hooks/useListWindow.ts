// Only the rows near the visible part of a long list (the messages of a
// conversation, the conversations themselves) are in the page; the rest are
// stood in for by two spacers of their (measured or estimated) height. A list
// of thousands of rows then costs the page about what a screenful costs.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";

// How far beyond the visible part rows are still drawn, so a quick
// scroll shows text rather than blank space.
export const OVERSCAN_PX = 800;
// The height assumed for a row not drawn yet, until some are measured.
const FIRST_ESTIMATE_PX = 96;
// Rows added at the end of a window that reaches the end are drawn in the
// render that adds them, as long as they are this few: a streamed answer's
// stored message then takes over what was drawn for it in that same render
// (drawn a render later it would be built anew), and a newly opened long
// list still waits for its window.
const APPENDED_AT_ONCE = 4;

export interface ListWindow {
  start: number;
  end: number;
  // Heights of the spacers above and below the drawn rows.
  before: number;
  after: number;
  // The ref callback for the element of the row with this id.
  measure: (id: string) => (element: HTMLElement | null) => void;
  // Call on every scroll of the list, with whether the view now
  // follows the last row.
  onScroll: (following: boolean) => void;
}

export function useListWindow(
  ids: readonly string[],
  scroller: RefObject<HTMLElement | null>,
  following: boolean,
): ListWindow {
  const heights = useRef(new Map<string, number>());
  const [version, setVersion] = useState(0);
  // `count`: how many rows there were when the range was set.
  const [range, setRange] = useState({ start: Math.max(0, ids.length - 20), end: ids.length, count: ids.length });

  const offsets = useMemo(() => {
    let measured = 0;
    let sum = 0;
    for (const id of ids) {
      const h = heights.current.get(id);
      if (h !== undefined) {
        measured += 1;
        sum += h;
      }
    }
    const estimate = measured > 0 ? sum / measured : FIRST_ESTIMATE_PX;
    const tops = new Float64Array(ids.length + 1);
    ids.forEach((id, i) => {
      tops[i + 1] = (tops[i] ?? 0) + (heights.current.get(id) ?? estimate);
    });
    return tops;
    // version counts measurements, which live in a ref.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ids, version]);
  const offsetsRef = useRef(offsets);
  offsetsRef.current = offsets;
  const followingRef = useRef(following);
  followingRef.current = following;

  const update = useCallback(() => {
    const area = scroller.current;
    const tops = offsetsRef.current;
    const count = tops.length - 1;
    if (!area) {
      setRange((r) => (r.start === 0 && r.end === count && r.count === count ? r : { start: 0, end: count, count }));
      return;
    }
    const total = tops[count] ?? 0;
    const height = area.clientHeight;
    // While following, the end of the conversation is what will be shown,
    // whatever the scroll position is before the view scrolls there.
    const top = followingRef.current ? Math.max(0, total - height) : area.scrollTop;
    const from = top - OVERSCAN_PX;
    const to = top + height + OVERSCAN_PX;
    let start = 0;
    let low = 0;
    let high = count;
    // The first row whose bottom lies below `from`.
    while (low < high) {
      const mid = (low + high) >> 1;
      if ((tops[mid + 1] ?? 0) <= from) low = mid + 1;
      else high = mid;
    }
    start = low;
    let end = start;
    while (end < count && (tops[end] ?? 0) < to) end += 1;
    setRange((r) => (r.start === start && r.end === end && r.count === count ? r : { start, end, count }));
  }, [scroller]);

  useLayoutEffect(update, [offsets, following, update]);

  // Messages that are gone keep no height.
  useEffect(() => {
    const present = new Set(ids);
    for (const id of heights.current.keys()) if (!present.has(id)) heights.current.delete(id);
  }, [ids]);

  const observed = useRef(new Map<Element, string>());
  const observer = useMemo(() => {
    if (typeof ResizeObserver === "undefined") return null;
    return new ResizeObserver((entries) => {
      let changed = false;
      let shift = 0;
      const area = scroller.current;
      const tops = offsetsRef.current;
      for (const entry of entries) {
        const id = observed.current.get(entry.target);
        if (id === undefined) continue;
        const height = (entry.target as HTMLElement).offsetHeight;
        const old = heights.current.get(id);
        if (old === height) continue;
        // A row above the visible part that changed height would push
        // what is read out of place; the scroll position makes up for it.
        const index = ids.indexOf(id);
        if (area && !followingRef.current && index >= 0 && (tops[index + 1] ?? 0) <= area.scrollTop) {
          shift += height - (old ?? (tops[index + 1] ?? 0) - (tops[index] ?? 0));
        }
        heights.current.set(id, height);
        changed = true;
      }
      if (area && shift !== 0) area.scrollTop += shift;
      if (changed) setVersion((v) => v + 1);
    });
    // The observer reads the current ids through the closure of this render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scroller, ids]);

  useEffect(() => {
    // A new observer (the ids changed) takes over what the old one watched.
    if (!observer) return;
    for (const element of observed.current.keys()) observer.observe(element);
    return () => observer.disconnect();
  }, [observer]);

  const observerRef = useRef(observer);
  observerRef.current = observer;
  const callbacks = useRef(new Map<string, (element: HTMLElement | null) => void>());
  const elements = useRef(new Map<string, HTMLElement>());
  const measure = useCallback((id: string) => {
    let callback = callbacks.current.get(id);
    if (!callback) {
      callback = (element: HTMLElement | null) => {
        const previous = elements.current.get(id);
        if (previous) {
          observerRef.current?.unobserve(previous);
          observed.current.delete(previous);
          elements.current.delete(id);
        }
        if (element) {
          elements.current.set(id, element);
          observed.current.set(element, id);
          observerRef.current?.observe(element);
        } else {
          callbacks.current.delete(id);
        }
      };
      callbacks.current.set(id, callback);
    }
    return callback;
  }, []);

  const onScroll = useCallback(
    (follow: boolean) => {
      followingRef.current = follow;
      update();
    },
    [update],
  );

  const count = ids.length;
  const start = Math.min(range.start, count);
  const appended = count - range.count;
  const reachedEnd = range.end === range.count && appended > 0 && appended <= APPENDED_AT_ONCE;
  const end = reachedEnd ? count : Math.min(Math.max(range.end, start), count);
  const total = offsets[count] ?? 0;
  return {
    start,
    end,
    before: offsets[start] ?? 0,
    after: total - (offsets[end] ?? total),
    measure,
    onScroll,
  };
}
