// The first start before a restart: the first-run flow is left and the
// installed model is loaded from its card, which makes it the chosen one.
journey.step("model-loads", async () => {
  await journey.leaveOnboarding();
  const loaded = await journey.loadModel("tiny");
  return { model: loaded.model_id, state: loaded.state };
});
