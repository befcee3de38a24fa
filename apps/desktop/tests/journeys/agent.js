// A question about a folder of notes: the tiny model is loaded, the folder is
// chosen in the "Add folder" dialog and allowed read-only, a question with a
// quoted phrase is asked, and the answer lists the files that hold it, one of
// which opens in the preview.
const progress = [];
const lineOf = (element) => element.textContent.replace(/\s+/g, " ").trim();

journey.step("model-loads", async () => {
  await journey.leaveOnboarding();
  const loaded = await journey.loadModel("tiny");
  return { model: loaded.model_id, state: loaded.state };
});

journey.step("folder-granted", async () => {
  const view = await journey.openSection("Agent", "section.agent");
  await journey.click("Add folder", view);
  const confirm = await journey.waitFor("the read-only question", () => journey.$('[role="dialog"]'));
  const asked = lineOf(confirm);
  await journey.click("Allow read-only access", confirm);
  const grant = await journey.waitFor("the folder in the granted list", () =>
    journey.$$('[data-testid="agent-grant"]').find((g) => journey.$(".agent__path", g)?.textContent === journey.values.folder),
  );
  return {
    asked,
    label: lineOf(journey.$(".agent__grant-name", grant)),
    grants: journey.$$('[data-testid="agent-grant"]').length,
  };
});

journey.step("answer-shown", async () => {
  await journey.listen("agent-progress", (step) => progress.push(step));
  const field = await journey.waitFor("the question field to accept text", () => {
    const f = journey.$('[data-testid="agent-question"]');
    return f && !f.disabled ? f : null;
  });
  journey.type(field, journey.values.question);
  await journey.click("Search", journey.$("section.agent"));
  const answer = await journey.waitFor("the answer", () => journey.$('[data-testid="agent-answer"]'), 120000);
  return {
    text: journey.$('[data-testid="agent-answer-text"]', answer).textContent,
    hits: journey.$$('[data-testid="agent-hit"]', answer).map(lineOf),
    sources: journey.$$('[data-testid="agent-source"]', answer).map(lineOf),
    notices: journey.$$(".notice", answer).map(lineOf),
    steps: progress.map((s) => s.action),
    stats: lineOf(journey.$('[data-testid="agent-stats"]', answer)),
  };
});

journey.step("source-previewed", async () => {
  journey.$('[data-testid="agent-source"]').click();
  const preview = await journey.waitFor("the preview of the source", () => journey.$('[data-testid="agent-preview"]'));
  return {
    title: lineOf(journey.$(".agent__preview-title", preview)),
    text: journey.$(".agent__preview", preview).textContent,
  };
});
