// A hostile plug-in run from the window: its module, 50,000 blocks deep, is
// refused in the worker and the window says why; the program keeps running
// and the next plug-in runs.
let hostile = null;
let echo = null;

journey.step("window-opens", async () => {
  await journey.leaveOnboarding();
  return { title: document.title };
});

journey.step("hostile-installs", async () => {
  hostile = await journey.installPlugin(journey.values.hostile);
  return { name: journey.$(".card__title", hostile).textContent };
});

journey.step("hostile-run-fails", async () => {
  try {
    await journey.runPlugin(hostile, "anything");
    return { error: null };
  } catch {
    return { error: journey.$('[data-testid="plugin-run-error"]', hostile).textContent };
  }
});

journey.step("echo-installs", async () => {
  echo = await journey.installPlugin(journey.values.plugin);
  return { name: journey.$(".card__title", echo).textContent };
});

journey.step("echo-runs", async () => ({
  output: (await journey.runPlugin(echo, "after the hostile one")).textContent,
}));
