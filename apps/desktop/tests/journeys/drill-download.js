// The first start of a drill: a model download from a hub link is running
// (the hub holds back the rest of the file) when the test kills the program.
journey.step("download-starts", async () => {
  const id = await journey.invoke("download_model_link", { url: journey.values.link });
  return { model_id: id };
});

// Held by a global, so that the promise is never collected while the
// program waits for the kill.
journey.step("killed-while-downloading", () => new Promise((resolve) => (globalThis.drillHold = resolve)));
