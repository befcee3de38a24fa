// Hostile plug-ins run from the window: modules 50,000 blocks deep, with 50
// million locals, with 16 MiB of code and with an endless loop each end with
// their own cause in the window; the program keeps running, and the echo
// plug-in runs before and after them. The test reads the program's memory
// once the first echo run is reported and again once the last one is, while
// the last step holds the window open.
const hostileRuns = {};
let echo = null;

journey.step("window-opens", async () => {
  await journey.leaveOnboarding();
  return { title: document.title };
});

journey.step("echo-installs", async () => {
  echo = await journey.installPlugin(journey.values.plugin);
  return { name: journey.$(".card__title", echo).textContent };
});

journey.step("echo-warms", async () => ({
  output: (await journey.runPlugin(echo, "before the hostile ones")).textContent,
}));

for (const id of journey.values.hostile) {
  journey.step(`${id}-run-fails`, async () => {
    const card = await journey.installPlugin(id);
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
  output: (await journey.runPlugin(echo, "after the hostile ones")).textContent,
}));

journey.step("held-for-the-memory-reading", async () => {
  await journey.sleep(5000);
  return { held: true };
});
