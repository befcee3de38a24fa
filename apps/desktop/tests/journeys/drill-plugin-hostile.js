// Hostile plug-ins run from the window: modules 50,000 blocks deep, with 50
// million locals, with 16 MiB of code and with an endless loop each end with
// their own cause in the window; the program keeps running, and the echo
// plug-in runs before and after them. Every plug-in is installed first, so
// that what installing keeps is counted before: the test reads the
// program's memory once the first echo run is reported and again once the
// last one is, while the last step holds the window open.
const hostileRuns = {};
let echo = null;
const cardOf = (id) => journey.$(`[data-testid="plugin-card"][data-plugin-id="${id}"]`);

journey.step("window-opens", async () => {
  await journey.leaveOnboarding();
  return { title: document.title };
});

journey.step("echo-installs", async () => {
  echo = await journey.installPlugin(journey.values.plugin);
  return { name: journey.$(".card__title", echo).textContent };
});

for (const id of journey.values.hostile) {
  journey.step(`${id}-installs`, async () => {
    await journey.installPlugin(id);
    return { installed: cardOf(id) !== null };
  });
}

journey.step("echo-warms", async () => ({
  output: (await journey.runPlugin(cardOf(journey.values.plugin), "before the hostile ones")).textContent,
}));

for (const id of journey.values.hostile) {
  journey.step(`${id}-run-fails`, async () => {
    const card = cardOf(id);
    const started = Date.now();
    try {
      await journey.runPlugin(card, "anything");
      hostileRuns[id] = { error: null };
    } catch {
      hostileRuns[id] = { error: journey.$('[data-testid="plugin-run-error"]', card).textContent };
    }
    return { ...hostileRuns[id], ms: Date.now() - started };
  });
}

journey.step("echo-runs", async () => ({
  output: (await journey.runPlugin(cardOf(journey.values.plugin), "after the hostile ones")).textContent,
}));

journey.step("held-for-the-memory-reading", async () => {
  await journey.sleep(5000);
  return { held: true };
});
