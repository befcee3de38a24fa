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
  const view = await journey.openSection("Documents");
  await journey.click("Open a document", view);
  const name = await journey.waitFor("the opened document in the list", () =>
    journey.$$(".documents__name").find((n) => n.textContent === journey.values.document),
  );
  const detail = await journey.waitFor("the document's details", () => journey.$(".documents__detail"));
  const rows = Object.fromEntries(
    journey.$$(".kv__row", detail).map((r) => [journey.$(".kv__key", r).textContent, journey.$(".kv__value", r).textContent]),
  );
  return {
    name: name.textContent,
    meta: name.parentElement.querySelector(".documents__meta")?.textContent ?? null,
    title: journey.$(".documents__title", detail)?.textContent ?? null,
    rows,
  };
});

journey.step("summary-planned", async () => {
  const detail = journey.$(".documents__detail");
  await journey.click("Summarise", detail);
  const plan = await journey.waitFor("the plan of the summary", () => journey.$('[data-testid="documents-plan"]'), 30000);
  return { plan: plan.textContent };
});

journey.step("summary-shown", async () => {
  const detail = journey.$(".documents__detail");
  await journey.click("Run", detail);
  const end = await journey.waitFor(
    "the summary to finish",
    () => events.find((e) => e.kind === "finished" || e.kind === "failed" || e.kind === "cancelled"),
    180000,
  );
  if (end.kind !== "finished") throw new Error(`the summary ended ${end.kind}: ${end.message ?? ""}`);
  await journey.waitFor("the Run button to come back", () => journey.button("Run", detail));
  const result = await journey.waitFor("the summary in the result", () => journey.$('[data-testid="documents-result"]'));
  return {
    run_id: end.run_id,
    document_id: end.document_id,
    coverage: end.coverage,
    tokens: events.filter((e) => e.kind === "token").length,
    text: end.text,
    shown: result.textContent,
  };
});
