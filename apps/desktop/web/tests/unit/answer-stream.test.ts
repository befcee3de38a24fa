import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { STREAM_UPDATE_MS, createAnswerStream } from "../../src/features/chat/hooks/useAnswerStream";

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
