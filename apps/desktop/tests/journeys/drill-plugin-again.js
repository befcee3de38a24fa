// The start after the repair: the same package installs again and runs.
let card = null;

journey.step("plugin-installs-again", async () => {
  card = await journey.installPlugin(journey.values.plugin);
  return { name: journey.$(".card__title", card).textContent };
});

journey.step("plugin-runs", async () => ({ output: (await journey.runPlugin(card, "after the kill")).textContent }));
