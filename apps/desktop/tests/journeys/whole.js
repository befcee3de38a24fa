// The whole program as a new user meets it, on one fresh data folder: the
// first-run flow, a model file imported and loaded, a chat with a streamed
// answer found again by search, its transcript exported and imported back, a
// PDF summarised, a folder granted and asked about, a plug-in installed and
// run, and the window switched to German before it closes. Every file the
// program asks for comes from the test's dialog answers, in that order.
const question = "Tell me about the harbour lighthouse.";
const values = journey.values;
const documentEvents = [];
const agentProgress = [];
let answer = null;
let plugin = null;

journey.step("flow-opens", () => journey.onboardingOpens());

journey.step("machine-shown", () => journey.advanceOnboarding("Get started", "Your machine"));

journey.step("onboarding-left", async () => {
  await journey.leaveOnboarding();
  const settings = await journey.invoke("get_settings", {});
  return { onboarding_completed: settings.onboarding_completed };
});

journey.step("model-imported", async () => {
  const panel = journey.$(".import-card");
  await journey.click("Choose a GGUF file", panel);
  await journey.click("Add to Sorvanel", panel, 30000);
  const card = await journey.waitFor(`the card of ${values.model}`, () =>
    journey.$(`[data-testid="model-card-${values.model}"]`) ?? journey.$(".import-card .notice--danger"),
  );
  if (!card.dataset.testid) throw new Error(`the import failed: ${card.textContent}`);
  return { name: card.querySelector(".model-card__name")?.textContent ?? null };
});

journey.step("model-loads", async () => {
  const loaded = await journey.loadModel(values.model);
  return { model: loaded.model_id, state: loaded.state };
});

journey.step("question-sent", async () => {
  answer = await journey.askInChat(question);
  return { question: answer.question };
});

journey.step("answer-finishes", () => journey.chatAnswer(answer));

journey.step("search-finds", async () => {
  const field = journey.$(".chat__search input");
  journey.type(field, "lighthouse");
  const heading = await journey.waitFor("the search results", () =>
    journey.$$(".chat__scroll .chat__group").find((h) => h.textContent.includes("matched")),
  );
  const result = {
    heading: heading.textContent,
    hits: journey.$$(".chat__entry", heading.parentElement).map(journey.lineOf),
  };
  journey.type(field, "");
  await journey.waitFor("the full list again", () => !journey.$(".chat__search [aria-label='Clear the search']"));
  return result;
});

journey.step("transcript-exported", async () => {
  await journey.click("JSON", journey.$(".chat__header"));
  const notice = await journey.waitFor("the saved notice", () =>
    journey.$$(".chat__thread .notice").find((n) => n.textContent.startsWith("Saved to")),
  );
  return { notice: journey.lineOf(notice) };
});

journey.step("transcript-imported", async () => {
  await journey.click("Import a conversation", journey.$(".chat__list"));
  const notice = await journey.waitFor("the imported notice", () =>
    journey.$$(".chat__thread .notice").find((n) => n.textContent.startsWith("Imported as a new conversation")),
  );
  const conversations = await journey.invoke("list_conversations", {});
  return { notice: journey.lineOf(notice), conversations: conversations.map((c) => c.id) };
});

journey.step("document-opens", async () => {
  await journey.listen("documents://task", (event) => documentEvents.push(event));
  return journey.openDocument(values.document);
});

journey.step("summary-planned", () => journey.planSummary());

journey.step("summary-shown", () => journey.runSummary(documentEvents));

journey.step("folder-granted", () => journey.grantFolder(values.folder));

journey.step("agent-answers", async () => {
  await journey.listen("agent-progress", (step) => agentProgress.push(step));
  return journey.askAgent(values.agent_question, agentProgress);
});

journey.step("plugin-installs", async () => {
  plugin = await journey.installPlugin(values.plugin);
  return { name: journey.$(".card__title", plugin).textContent };
});

journey.step("plugin-runs", async () => {
  const output = await journey.runPlugin(plugin, "from the whole journey");
  return { output: output.textContent };
});

journey.step("german-shown", async () => {
  await journey.openSection("Settings", "section.settings");
  const select = await journey.waitFor("the language choice", () => journey.$("#settings-language"));
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "de");
  select.dispatchEvent(new Event("change", { bubbles: true }));
  const nav = await journey.waitFor("the sidebar in German", () => {
    const names = journey.$$("nav.sidebar button").map(journey.lineOf);
    return names.some((n) => n.includes("Einstellungen")) ? names : null;
  });
  // The page shows the choice at once; the save lands a moment later.
  let stored = null;
  for (let tries = 0; tries < 100 && stored !== "de"; tries += 1) {
    stored = (await journey.invoke("get_settings", {})).language;
    if (stored !== "de") await journey.sleep(50);
  }
  return { nav, lang: document.documentElement.lang, language: stored };
});
