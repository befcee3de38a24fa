// A question about a folder of notes: the tiny model is loaded, the folder is
// chosen in the "Add folder" dialog and allowed read-only, a question with a
// quoted phrase is asked, and the answer lists the files that hold it, one of
// which opens in the preview.
const progress = [];

journey.step("model-loads", async () => {
  await journey.leaveOnboarding();
  const loaded = await journey.loadModel("tiny");
  return { model: loaded.model_id, state: loaded.state };
});

journey.step("folder-granted", () => journey.grantFolder(journey.values.folder));

journey.step("answer-shown", async () => {
  await journey.listen("agent-progress", (step) => progress.push(step));
  return journey.askAgent(journey.values.question, progress);
});

journey.step("source-previewed", async () => {
  journey.$('[data-testid="agent-source"]').click();
  const preview = await journey.waitFor("the preview of the source", () => journey.$('[data-testid="agent-preview"]'));
  return {
    title: journey.lineOf(journey.$(".agent__preview-title", preview)),
    text: journey.$(".agent__preview", preview).textContent,
  };
});
