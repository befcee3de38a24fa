// A catalogue model downloaded and loaded on a fresh data folder: its card in
// Models starts the download from the (stand-in) hub, the card shows the
// bytes coming in, then the model as installed and verified, and its Load
// button starts the real inference server on it.
const id = journey.values.model;
const downloads = [];
const card = () => journey.$(`[data-testid="model-card-${id}"]`);

journey.step("window-opens", async () => {
  await journey.listen("models://download", (event) => {
    if (event.model_id === id) downloads.push(event);
  });
  await journey.leaveOnboarding();
  const shown = await journey.waitFor(`the catalogue card of ${id}`, card);
  return { name: shown.querySelector(".model-card__name")?.textContent ?? null };
});

journey.step("download-progresses", async () => {
  // The button names its model.
  const name = card().querySelector(".model-card__name")?.textContent ?? "";
  await journey.click(`Download ${name}`.trim(), card());
  // The licence and the source are shown before anything is fetched.
  const confirm = await journey.waitFor("the download question", () => journey.$('[role="dialog"]'));
  const asked = confirm.textContent;
  await journey.click("Download it", confirm);
  // The stand-in sends the file slowly enough for a person to watch it.
  const bytes = await journey.waitFor(
    "the received bytes on the card",
    () => card().querySelector('[data-testid="download-progress"] .download__bytes')?.textContent,
    60000,
  );
  return {
    asked,
    shown: bytes,
    percent: card().querySelector(".download__percent")?.textContent ?? null,
    bar: card().querySelector('[role="progressbar"]')?.getAttribute("aria-valuenow") ?? null,
  };
});

journey.step("download-finishes", async () => {
  const end = await journey.waitFor(
    "the download to end",
    () => downloads.find((e) => e.state === "done" || e.state === "failed" || e.state === "cancelled"),
    120000,
  );
  if (end.state !== "done") throw new Error(`the download ended ${end.state}: ${end.message ?? ""}`);
  const badges = await journey.waitFor("the card to show the model as installed", () => {
    const texts = journey.$$(".model-card__badges > *", card()).map((b) => b.textContent);
    return texts.includes("Installed") ? texts : null;
  });
  return {
    states: downloads.map((e) => e.state),
    received: downloads.filter((e) => e.state === "downloading").map((e) => e.received_bytes),
    total: downloads.find((e) => e.state === "downloading")?.total_bytes ?? null,
    badges,
    progress_gone: card().querySelector('[data-testid="download-progress"]') === null,
  };
});

journey.step("model-loads", async () => {
  const loaded = await journey.loadModel(id);
  await journey.waitFor("the card to show the model as loaded", () =>
    journey.$$(".model-card__badges > *", card()).some((b) => b.textContent === "Loaded"),
  );
  return { model: loaded.model_id, state: loaded.state, risk_asked: loaded.risk_asked };
});
