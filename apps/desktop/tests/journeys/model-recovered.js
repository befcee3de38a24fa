// The start after: nobody touches anything, and the model chosen last time
// comes up on its own while the window shows it loading, then ready.
journey.step("window-opens", async () => {
  await journey.waitFor("the sidebar", () => journey.$("nav.sidebar"));
  return { onboarding: journey.$('[data-testid="onboarding"]') !== null };
});

journey.step("model-ready", async () => {
  await journey.waitFor(
    "the status to show the model as ready",
    () => journey.$(".sidebar__status")?.textContent === "Ready · tiny",
    90000,
  );
  return journey.invoke("get_runtime_status", {});
});
