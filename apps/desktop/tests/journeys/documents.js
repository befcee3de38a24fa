// A PDF summarised with the loaded model: the tiny model is loaded from
// Models, the file is chosen in the "Open a document" dialog, and the
// summary streams in and settles in the result.
const events = [];

journey.step("model-loads", async () => {
  await journey.leaveOnboarding();
  const loaded = await journey.loadModel("tiny");
  return { model: loaded.model_id, state: loaded.state };
});

journey.step("document-opens", async () => {
  await journey.listen("documents://task", (event) => events.push(event));
  return journey.openDocument(journey.values.document);
});

journey.step("summary-planned", () => journey.planSummary());

journey.step("summary-shown", () => journey.runSummary(events));
