// The streaming benchmark's journey: the window opens, the tiny model loads
// (served by the paced stand-in), and one question is asked in a new chat.
// While its answer streams, every frame the page draws is counted and the
// longest gap between two frames kept; the first piece and the end of the
// answer are stamped with the wall clock, which the benchmark also samples
// the web process's processor time by.
journey.step("window-opens", async () => {
  await journey.leaveOnboarding();
  return {};
});

journey.step("model-loads", async () => {
  const loaded = await journey.loadModel("tiny");
  return { state: loaded.state };
});

journey.step("answer-streams", async () => {
  const stream = { first: null, end: null, worstGap: 0, worstGapAt: null, endGap: 0, frames: 0 };
  let last = null;
  // The first frame after the end holds the settling of the whole answer,
  // kept apart from the gaps while it streams.
  const frame = (now) => {
    if (stream.end !== null) {
      stream.endGap = now - last;
      return;
    }
    if (last !== null && now - last > stream.worstGap) {
      stream.worstGap = now - last;
      stream.worstGapAt = Date.now();
    }
    last = now;
    stream.frames += 1;
    requestAnimationFrame(frame);
  };
  await journey.listen("ai://chat", (event) => {
    if (event.kind === "token" && stream.first === null) {
      stream.first = Date.now();
      requestAnimationFrame(frame);
    }
    if ((event.kind === "finished" || event.kind === "failed") && stream.end === null) stream.end = Date.now();
  });
  const answer = await journey.askInChat("Tell me a long story.");
  const settled = await journey.chatAnswer(answer);
  // Two frames more, so the one after the end has been drawn.
  for (let i = 0; i < 2; i += 1) await new Promise((resolve) => requestAnimationFrame(resolve));
  return {
    first_piece_at: stream.first,
    finished_at: stream.end,
    worst_frame_gap_ms: stream.worstGap,
    worst_frame_gap_at: stream.worstGapAt ?? stream.first,
    end_frame_gap_ms: stream.endGap,
    frames: stream.frames,
    pieces: settled.tokens,
    characters: settled.answer.length,
    rows_drawn: journey.$$(".chat__entries li").length,
  };
});
