// Every section in German in a window 820 px wide, each checked by axe as it
// is shown: no serious or critical finding, and a snapshot of each view.
// axe-core runs before the driver, so `axe` is the page's own by now.

// Whatever a view draws just after it opens (a lazy part, a fade) settles
// before it is judged.
async function judged(view) {
  await journey.sleep(400);
  const result = await axe.run(document, { resultTypes: ["violations"] });
  const blocking = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  if (blocking.length > 0) {
    const said = blocking.map((v) => `${v.impact} ${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
    throw new Error(`axe found ${said.join("; ")}`);
  }
  return {
    width: window.innerWidth,
    lang: document.documentElement.lang,
    heading: journey.$(".view__title, .chat__title", view)?.textContent ?? null,
    lesser_findings: result.violations.map((v) => `${v.impact} ${v.id}`),
  };
}

journey.step("window-opens", async () => {
  await journey.waitFor("the sidebar", () => journey.$("nav.sidebar"));
  await journey.waitFor("the window at 820 px", () => window.innerWidth === 820, 10000);
  return { width: window.innerWidth, lang: document.documentElement.lang };
});

journey.step("chat", async () => {
  const view = await journey.openSection("Chat", "section.chat");
  await journey.click("Neuer Chat", journey.$(".chat__thread"));
  await journey.waitFor("the new conversation", () => journey.$(".chat__title"));
  return judged(view);
});

journey.step("models", async () => judged(await journey.openSection("Modelle", "section.models")));
journey.step("documents", async () => judged(await journey.openSection("Dokumente")));
journey.step("agent", async () => judged(await journey.openSection("Agent", "section.agent")));
journey.step("plugins", async () => judged(await journey.openSection("Erweiterungen", "section.plugins")));
journey.step("settings", async () => judged(await journey.openSection("Einstellungen", "section.settings")));
