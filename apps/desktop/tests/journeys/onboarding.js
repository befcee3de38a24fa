// The first start on a data folder that has never finished the first-run
// flow: the flow stands in for the whole window, is gone through step by step
// with the model already on disk, and ends in the chat view, stored as done.
const flow = () => journey.$('[data-testid="onboarding"]');
const advance = (name, title) => journey.advanceOnboarding(name, title);

journey.step("flow-opens", () => journey.onboardingOpens());

journey.step("machine-shown", () => advance("Get started", "Your machine"));

journey.step("model-proposed", async () => {
  const shown = await advance("Continue", "A model for this machine");
  await journey.waitFor("the proposed model to be usable", () => {
    const next = journey.button("Continue", flow());
    return next && !next.disabled;
  });
  return shown;
});

// The proposed model is on disk already, so no download step comes.
journey.step("ready-shown", () => advance("Continue", "Ready"));

journey.step("chat-opens", async () => {
  await journey.click("Start a conversation", flow());
  await journey.waitFor("the chat view", () => journey.$("section.chat"));
  if (flow()) throw new Error("the first-run flow still shows");
  const settings = await journey.invoke("get_settings", {});
  return { onboarding_completed: settings.onboarding_completed };
});
