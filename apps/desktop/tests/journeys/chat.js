// A first chat on a fresh data folder: the first-run flow is skipped, the
// installed model is loaded from its card in Models, a question typed in the
// composer is sent, and its answer streams in and settles in the conversation.
const question = "Tell me about the sea.";
let answer = null;

journey.step("window-opens", async () => {
  await journey.leaveOnboarding();
  return { title: document.title, language: document.documentElement.lang };
});

journey.step("model-loads", async () => {
  const loaded = await journey.loadModel("tiny");
  return { model: loaded.model_id, threads: loaded.threads, state: loaded.state, risk_asked: loaded.risk_asked };
});

journey.step("question-sent", async () => {
  answer = await journey.askInChat(question);
  return { question: answer.question };
});

journey.step("answer-finishes", () => journey.chatAnswer(answer));
