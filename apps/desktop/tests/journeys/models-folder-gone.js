// A start whose chosen models folder cannot be made: the window opens all the
// same, Models names the folder and the cause, and Settings lets another
// folder be chosen.
journey.step("models-view-says-why", async () => {
  const view = await journey.openSection("Models", "section.models");
  const alert = await journey.waitFor("the models folder notice", () => journey.$('[role="alert"]', view));
  return { text: alert.textContent };
});

journey.step("settings-row-says-why", async () => {
  const view = await journey.openSection("Settings");
  const alert = await journey.waitFor("the models folder notice", () =>
    journey.$$('[role="alert"]', view).find((a) => a.textContent.includes("unavailable")),
  );
  return { text: alert.textContent };
});

journey.step("another-folder-chosen", async () => {
  await journey.click("Choose…");
  await journey.waitFor("the chosen folder", () => journey.$('[data-testid="models-dir"]')?.textContent === journey.values.chosen);
  // The row shows the choice before its save has landed; wait for the store.
  let stored = null;
  for (let tries = 0; tries < 200 && stored !== journey.values.chosen; tries += 1) {
    stored = (await journey.invoke("get_settings", {})).models_dir;
    if (stored !== journey.values.chosen) await journey.sleep(50);
  }
  return { models_dir: stored };
});
