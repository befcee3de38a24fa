// A plug-in installed from its package folder and tried: the folder is
// chosen in the Plugins view's dialog, the plug-in is switched on and
// granted what it asks for, and a capability runs on a typed text; an
// output that holds markup is shown as the text it is.
let card = null;

journey.step("window-opens", async () => {
  await journey.leaveOnboarding();
  return { title: document.title };
});

journey.step("plugin-installs", async () => {
  card = await journey.installPlugin(journey.values.plugin);
  return {
    name: journey.$(".card__title", card).textContent,
    enabled: journey.$('[data-testid="plugin-enable"] [role="switch"]', card).getAttribute("aria-checked"),
    granted: journey
      .$$('[data-testid^="plugin-permission-"]', card)
      .map((p) => [p.dataset.testid, journey.$('[role="switch"]', p).getAttribute("aria-checked")]),
    capability: journey.$('[data-testid="plugin-capability"]', card).value,
  };
});

journey.step("capability-runs", async () => {
  const output = await journey.runPlugin(card, "Hello, plug-in");
  return { output: output.textContent, facts: journey.$('[data-testid="plugin-run-facts"]', card).textContent };
});

journey.step("markup-stays-text", async () => {
  const markup = '<b id="bold">loud</b><img id="probe" src="x" onerror="window.__pluginRan = true">';
  const output = await journey.runPlugin(card, markup);
  // A broken image would fire its handler a moment after it was added.
  await journey.sleep(300);
  return {
    output: output.textContent,
    elements: output.children.length,
    script_ran: window.__pluginRan === true,
  };
});
