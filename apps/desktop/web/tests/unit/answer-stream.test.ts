import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  FLOOD_UPDATE_MS,
  READ_ALONG_CHARS_PER_SECOND,
  STREAM_UPDATE_MS,
  createAnswerStream,
} from "../../src/features/chat/hooks/useAnswerStream";

describe("the answer stream", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("shows the first piece at once, then merges pieces into one update per turn", () => {
    const stream = createAnswerStream();
    const seen: string[] = [];
    stream.subscribe(() => seen.push(stream.current().answer));
    stream.append("answer", "Hel");
    vi.advanceTimersByTime(0);
    expect(seen).toEqual(["Hel"]);
    for (const piece of ["lo", " the", "re"]) stream.append("answer", piece);
    stream.append("reasoning", "hmm");
    vi.advanceTimersByTime(STREAM_UPDATE_MS - 1);
    expect(seen).toEqual(["Hel"]);
    vi.advanceTimersByTime(1);
    expect(seen).toEqual(["Hel", "Hello there"]);
    expect(stream.current()).toEqual({ answer: "Hello there", reasoning: "hmm" });
  });

  // Pieces of `size` characters every 10 ms for `ms`; answers the times
  // between the moves the stream made meanwhile.
  function gapsBetweenMoves(stream: ReturnType<typeof createAnswerStream>, size: number, ms: number): number[] {
    const at: number[] = [];
    const unsubscribe = stream.subscribe(() => at.push(Date.now()));
    for (let t = 0; t < ms; t += 10) {
      stream.append("answer", "x".repeat(size));
      vi.advanceTimersByTime(10);
    }
    unsubscribe();
    return at.slice(1).map((time, i) => time - (at[i] ?? 0));
  }
  // The distinct gaps, so a run with no moves at all does not pass.
  const distinct = (gaps: number[]) => new Set(gaps);

  it("moves less often while text arrives faster than anyone reads, and as often again once it slows", () => {
    const stream = createAnswerStream();
    const perSecond = (size: number) => (size * 1000) / 10;
    // At reading speeds and a little beyond: every turn.
    expect(perSecond(5)).toBeLessThan(READ_ALONG_CHARS_PER_SECOND);
    expect(distinct(gapsBetweenMoves(stream, 5, 2000))).toEqual(distinct([STREAM_UPDATE_MS]));
    // A flood: as rarely as the longest wait allows, then back to every
    // turn. The first two gaps of each are the change of pace.
    expect(perSecond(100)).toBeGreaterThan((READ_ALONG_CHARS_PER_SECOND * FLOOD_UPDATE_MS) / STREAM_UPDATE_MS);
    expect(distinct(gapsBetweenMoves(stream, 100, 4000).slice(2))).toEqual(distinct([FLOOD_UPDATE_MS]));
    expect(distinct(gapsBetweenMoves(stream, 5, 3000).slice(2))).toEqual(distinct([STREAM_UPDATE_MS]));
    // Twice the read-along rate: twice the turn.
    expect(distinct(gapsBetweenMoves(stream, 20, 4000).slice(2))).toEqual(distinct([2 * STREAM_UPDATE_MS]));
    // A new answer after a flood moves at the turn from its first gap on.
    gapsBetweenMoves(stream, 100, 2000);
    stream.reset();
    expect(distinct(gapsBetweenMoves(stream, 5, 1000))).toEqual(distinct([STREAM_UPDATE_MS]));
  });

  it("empties at once on reset and drops pieces still waiting", () => {
    const stream = createAnswerStream();
    const listener = vi.fn();
    stream.subscribe(listener);
    stream.append("answer", "old");
    vi.advanceTimersByTime(0);
    stream.append("answer", " waiting");
    stream.reset();
    expect(stream.current()).toEqual({ answer: "", reasoning: "" });
    vi.advanceTimersByTime(STREAM_UPDATE_MS * 2);
    expect(stream.current().answer).toBe("");
    // One update for "old", one for the reset; none for the dropped piece.
    expect(listener).toHaveBeenCalledTimes(2);
    // The next answer's first piece does not wait for the last one's turn.
    stream.append("answer", "new");
    vi.advanceTimersByTime(0);
    expect(stream.current().answer).toBe("new");
  });

  it("keeps the same snapshot while nothing changes, so readers do not render again", () => {
    const stream = createAnswerStream();
    const listener = vi.fn();
    stream.subscribe(listener);
    const empty = stream.current();
    stream.append("answer", "");
    stream.reset();
    vi.advanceTimersByTime(STREAM_UPDATE_MS);
    expect(stream.current()).toBe(empty);
    expect(listener).not.toHaveBeenCalled();
  });
});
