// A first chat on a fresh data folder: the first-run flow is skipped, the
// installed model is loaded from its card in Models, a question typed in the
// composer is sent, and its answer streams in and settles in the conversation.
const question = "Tell me about the sea.";
const answer = { events: [], streamingShown: false };

journey.step("window-opens", async () => {
  await journey.leaveOnboarding();
  return { title: document.title, language: document.documentElement.lang };
});

journey.step("model-loads", async () => {
  const loaded = await journey.loadModel("tiny");
  await journey.openSection("Chat", "section.chat");
  await journey.click("New chat", journey.$(".chat__thread"));
  const composer = await journey.waitFor(
    "the composer to accept text once the model shows as loaded",
    () => {
      const field = journey.$(".chat__composer textarea");
      return field && !field.disabled ? field : null;
    },
    20000,
  );
  composer.focus();
  return { model: loaded.model_id, threads: loaded.threads, state: loaded.state, risk_asked: loaded.risk_asked };
});

journey.step("question-sent", async () => {
  await journey.listen("ai://chat", (event) => answer.events.push(event));
  const column = journey.$(".chat__column");
  new MutationObserver(() => {
    if (journey.$(".message--streaming")) answer.streamingShown = true;
  }).observe(column, { childList: true, subtree: true, characterData: true });

  journey.type(journey.$(".chat__composer textarea"), question);
  await journey.click("Send", journey.$(".chat__composer"));
  const asked = await journey.waitFor("the question in the conversation", () =>
    journey.$$(".message--user .message__plain").find((m) => m.textContent === question),
  );
  return { question: asked.textContent };
});

journey.step("answer-finishes", async () => {
  const end = await journey
    .waitFor("the answer to finish", () => answer.events.find((e) => e.kind === "finished" || e.kind === "failed"), 120000)
    .catch((error) => {
      const pieces = answer.events.filter((e) => e.kind === "token").length;
      throw new Error(`${error.message} (${pieces} pieces had arrived)`);
    });
  if (end.kind === "failed") throw new Error(`the answer failed: ${end.message}`);
  const shown = await journey.waitFor("the settled answer in the conversation", () =>
    journey.$(".message--streaming") ? null : journey.$(".message--assistant:not(.message--streaming) .message__bubble"),
  );
  await journey.waitFor("the send button to come back", () => journey.button("Send", journey.$(".chat__composer")));
  return {
    conversation_id: end.conversation_id,
    tokens: answer.events.filter((e) => e.kind === "token").length,
    streaming_shown: answer.streamingShown,
    answer: end.message.content,
    shown_characters: shown.textContent.length,
  };
});
