// The start after the kill: the partial download is offered, and the same
// link downloads the model to its end.
journey.step("partial-kept", async () => journey.invoke("get_partial_download", { modelId: journey.values.model }));

journey.step("download-completes", async () => {
  const events = [];
  await journey.listen("models://download", (event) => events.push(event));
  const id = await journey.invoke("download_model_link", { url: journey.values.link });
  const end = await journey.waitFor(
    "the download to end",
    () => events.find((e) => e.model_id === id && (e.state === "done" || e.state === "failed")),
    60000,
  );
  if (end.state === "failed") throw new Error(`the download failed: ${end.message}`);
  return { model_id: id };
});
