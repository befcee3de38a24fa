// The start after the kill: the interrupted conversation is there and takes
// the next message, whose answer streams to its end.
journey.step("conversation-kept", async () => {
  const conversations = await journey.invoke("list_conversations", {});
  const messages = await journey.invoke("list_messages", { conversationId: journey.values.conversation });
  return {
    conversations: conversations.map((c) => c.id),
    messages: messages.map((m) => ({ role: m.role, content: m.content })),
  };
});

journey.step("chat-continues", async () => {
  const events = [];
  await journey.listen("ai://chat", (event) => events.push(event));
  await journey.invoke("start_runtime", { modelId: "tiny", acceptRisk: true });
  await journey.invoke("send_message", { conversationId: journey.values.conversation, content: "Please go on." });
  const end = await journey.waitFor(
    "the answer to end",
    () => events.find((e) => e.kind === "finished" || e.kind === "failed"),
    60000,
  );
  if (end.kind === "failed") throw new Error(`the answer failed: ${end.message}`);
  return { answer: end.message.content };
});
