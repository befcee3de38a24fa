// The first start of a drill: the model is loaded and an answer is streaming
// in a new conversation when the test kills the program; the last step
// waits for that.
const chat = { events: [] };

journey.step("model-loads", async () => {
  const loaded = await journey.invoke("start_runtime", { modelId: "tiny", acceptRisk: true });
  return { model: loaded.model_id };
});

journey.step("answer-streams", async () => {
  await journey.listen("ai://chat", (event) => chat.events.push(event));
  const conversation = await journey.invoke("create_conversation", {});
  const sent = await journey.invoke("send_message", {
    conversationId: conversation.id,
    content: "Tell me a long story.",
  });
  await journey.waitFor("the first piece of the answer", () => chat.events.find((e) => e.kind === "token"), 60000);
  return { conversation_id: conversation.id, request_id: sent.request_id };
});

// Held by a global, so that the promise is never collected while the
// program waits for the kill.
journey.step("killed-while-streaming", () => new Promise((resolve) => (globalThis.drillHold = resolve)));
