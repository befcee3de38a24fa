import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { APP_INFO, FakeHost, READY_STATUS, Rejection, STORED_SETTINGS, accessibilityProblems, screenshot, useServedPage } from "./browser";
import { CATALOGUE, modelEntry, modelsHost } from "./models-fixtures";

const served = useServedPage();
const MiB = 1_048_576;

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}

async function openModels(host: FakeHost, width?: number): Promise<Page> {
  host.commands.app_info = () => ({ ...APP_INFO, initial_section: "models" });
  const { page } = await served.open({ host, width });
  await expect.poll(() => page.locator("article.model-card").count()).toBeGreaterThan(0);
  await expect.poll(() => host.of("listen").filter((c) => c.name === "models://download").length).toBeGreaterThan(0);
  return page;
}

const card = (page: Page, id: string) => page.getByTestId(`model-card-${id}`);
const download = (state: string, extra: Record<string, unknown> = {}) => ({ model_id: "small", state, ...extra });

describe("Models: the catalogue", () => {
  it("shows each verdict, the recommendations and the empty state, with no accessibility finding", async () => {
    const host = modelsHost();
    const page = await openModels(host);
    const badges = await page.locator(".model-card__badges").allTextContents();
    expect(badges).toEqual([
      "FastCompatible",
      "Limited",
      "Runs with a shorter context",
      "Too little free memory right now",
      "Needs more memory than is free",
      "Unsupported",
      "Unknown",
    ]);
    // Only the model too large for the machine looks unfit.
    expect(await page.locator(".model-card--unfit").count()).toBe(1);
    expect(await card(page, "huge").getAttribute("class")).toContain("model-card--unfit");
    await expect.poll(() => page.getByText("No model installed yet").count()).toBe(1);
    // Six publisher languages and a note for the two left out; one note line
    // for the memory class 4 and a model that always thinks.
    const huge = card(page, "huge");
    expect(await huge.locator(".model-card__row").nth(2).locator(".badge").count()).toBe(6);
    expect(await huge.getByText("+2", { exact: true }).count()).toBe(1);
    expect(
      await huge.getByText("Runs on 4 GB computers, but tightly · Always thinks a little before answering").count(),
    ).toBe(1);
    expect(await card(page, "odd").locator(".model-card__publisher").textContent()).toBe("Unknown · 4B");
    expect(await card(page, "mystery").getByText("Not documented").count()).toBe(1);
    const recommendations = page.locator(".recommendations");
    expect(await recommendations.textContent()).toContain("Too little memory is free right now");
    expect(await recommendations.textContent()).toContain("Only one model fits right now");
    // The requirement rows include this machine once the report arrived.
    await huge.getByText("Recommended hardware").click();
    expect(await huge.getByText("Test CPU · 8 cores · 16 GB RAM").count()).toBe(1);
    expect(await accessibilityProblems(page)).toEqual([]);
    await page.close();
  });

  it("hides the recommendations when there are none and the empty state once a model is installed", async () => {
    const host = modelsHost([modelEntry("mine", { installed: true, verified: true, downloadable: false })]);
    host.commands.get_model_recommendations = () => [];
    const page = await openModels(host);
    expect(await page.locator(".recommendations").count()).toBe(0);
    expect(await page.getByText("No model installed yet").count()).toBe(0);
    expect(await card(page, "mine").locator(".model-card__badges").textContent()).toBe(
      "CompatibleInstalledChecksum verified",
    );
    await page.close();
  });
});

describe("Models: downloads", () => {
  it("asks first, then follows a download's progress to done and refreshes", async () => {
    const host = modelsHost();
    host.commands.download_model = () => null;
    const page = await openModels(host);
    await card(page, "small").getByRole("button", { name: "Download" }).click();
    const dialog = page.getByRole("dialog");
    expect(await dialog.textContent()).toContain(
      "Small Chat is 2 GB. It will be downloaded from Example Labs and checked against its published SHA-256. Licence: apache-2.0.",
    );
    await dialog.getByRole("button", { name: "Download it" }).click();
    await expect.poll(() => host.invoked("download_model")[0]?.args).toEqual({ modelId: "small", restart: false });

    const progress = card(page, "small").getByTestId("download-progress");
    await host.emit(page, "models://download", download("queued"));
    await expect.poll(() => progress.count()).toBe(1);
    await host.emit(page, "models://download", download("downloading", {
      received_bytes: 512 * MiB,
      total_bytes: 1024 * MiB,
      bytes_per_second: 4 * MiB,
    }));
    await expect.poll(() => progress.textContent()).toContain("50%");
    expect(await progress.textContent()).toContain("512 MB / 1 GB · 4 MB/s");
    expect(await progress.getByRole("progressbar", { name: "Downloading…" }).getAttribute("aria-valuenow")).toBe("50");
    // No Download button while the download runs.
    expect(await card(page, "small").getByRole("button", { name: "Download" }).count()).toBe(0);

    // Without a total: no percent, an indeterminate bar, the received size alone.
    await host.emit(page, "models://download", download("downloading", {
      received_bytes: 3 * MiB,
      total_bytes: null,
      bytes_per_second: MiB,
    }));
    await expect.poll(() => progress.locator(".download__fill--unknown").count()).toBe(1);
    expect(await progress.locator(".download__percent").count()).toBe(0);
    expect(await progress.locator(".download__bytes").textContent()).toBe("3 MB · 1 MB/s");

    await host.emit(page, "models://download", download("verifying"));
    await expect.poll(() => progress.textContent()).toContain("Verifying…");
    const before = host.invoked("list_models").length;
    await host.emit(page, "models://download", download("done"));
    await expect.poll(() => host.invoked("list_models").length).toBe(before + 1);
    await expect.poll(() => progress.count()).toBe(0);
    await page.close();
  });

  it("explains a failed download and offers to resume what was kept", async () => {
    const host = modelsHost();
    const page = await openModels(host);
    host.commands.get_partial_download = (args) =>
      args?.modelId === "small" ? { received_bytes: 300 * MiB, total_bytes: 2048 * MiB } : null;
    await host.emit(page, "models://download", download("failed", { code: "network", message: "curl: (56) reset" }));
    const small = card(page, "small");
    await expect.poll(() => small.getByRole("alert").textContent()).toContain(
      "connection to the server was lost. What was downloaded so far is kept: check the internet connection and press “Resume” to continue",
    );
    expect(await small.locator("details code").textContent()).toBe("curl: (56) reset");
    await expect.poll(() => small.getByText("300 MB of 2 GB already downloaded.").count()).toBe(1);
    for (const name of ["Resume", "Start over", "Discard"]) {
      expect(await small.getByRole("button", { name }).count()).toBe(1);
    }

    // Start over drops the partial notice as soon as the command answered.
    const answer = deferred<null>();
    host.commands.download_model = () => answer.promise;
    await small.getByRole("button", { name: "Start over" }).click();
    await expect.poll(() => host.invoked("download_model")[0]?.args).toEqual({ modelId: "small", restart: true });
    expect(await small.getByText("already downloaded").count()).toBe(1);
    answer.resolve(null);
    await expect.poll(() => small.getByText("already downloaded").count()).toBe(0);

    // A checksum failure has its own text.
    await host.emit(page, "models://download", download("failed", { code: "invalid_input", message: "checksum mismatch" }));
    await expect.poll(() => small.getByRole("alert").textContent()).toContain("did not match its published SHA-256");
    await page.close();
  });

  it("discards a partial download after confirmation", async () => {
    const host = modelsHost();
    host.commands.get_partial_download = (args) =>
      args?.modelId === "small" ? { received_bytes: 10 * MiB, total_bytes: null } : null;
    host.commands.discard_partial_download = () => null;
    const page = await openModels(host);
    const small = card(page, "small");
    await expect.poll(() => small.getByText("10 MB already downloaded.").count()).toBe(1);
    await small.getByRole("button", { name: "Discard" }).click();
    expect(await page.getByRole("dialog").textContent()).toContain("Discard the partial download");
    await page.getByRole("dialog").getByRole("button", { name: "Discard" }).click();
    await expect.poll(() => host.invoked("discard_partial_download")[0]?.args).toEqual({ modelId: "small" });
    await expect.poll(() => small.getByText("already downloaded").count()).toBe(0);
    expect(await small.getByRole("button", { name: "Download" }).count()).toBe(1);
    await page.close();
  });

  it("cancels a running download even while another action is busy", async () => {
    const host = modelsHost([...CATALOGUE, modelEntry("mine", { installed: true, downloadable: false })]);
    host.commands.cancel_download = () => null;
    const verifying = deferred<unknown>();
    host.commands.verify_model = () => verifying.promise;
    const page = await openModels(host);
    await host.emit(page, "models://download", download("downloading", {
      received_bytes: MiB,
      total_bytes: 4 * MiB,
      bytes_per_second: MiB,
    }));
    await card(page, "mine").getByRole("button", { name: "Re-check" }).click();
    // Every action waits for the running one, but Cancel does not.
    await expect.poll(() => card(page, "limited").getByRole("button", { name: "Download" }).isDisabled()).toBe(true);
    expect(await card(page, "mine").getByRole("button", { name: "Delete" }).isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Choose a GGUF file" }).isDisabled()).toBe(true);
    const cancel = card(page, "small").getByRole("button", { name: "Cancel" });
    expect(await cancel.isDisabled()).toBe(false);
    await cancel.click();
    await expect.poll(() => host.invoked("cancel_download")[0]?.args).toEqual({ modelId: "small" });
    verifying.resolve({ result: "verified" });
    await expect.poll(() => card(page, "limited").getByRole("button", { name: "Download" }).isDisabled()).toBe(false);
    const before = host.invoked("list_models").length;
    await host.emit(page, "models://download", download("cancelled"));
    await expect.poll(() => card(page, "small").getByTestId("download-progress").count()).toBe(0);
    expect(await card(page, "small").getByRole("button", { name: "Download" }).count()).toBe(1);
    // A cancel is not followed by a refresh of its own.
    await new Promise((done) => setTimeout(done, 200));
    expect(host.invoked("list_models").length).toBe(before);
    await page.close();
  });

  it("drops the answer of a refresh older than one already shown", async () => {
    const host = modelsHost();
    const page = await openModels(host);
    const slow = deferred<unknown>();
    const calls: number[] = [];
    host.commands.list_models = () => {
      calls.push(calls.length);
      return calls.length === 1 ? slow.promise : [modelEntry("fresh", { name: "Fresh" })];
    };
    await host.emit(page, "models://download", download("failed", { code: "network", message: "" }));
    await host.emit(page, "models://download", download("done"));
    await expect.poll(() => page.locator("article.model-card").count()).toBe(1);
    slow.resolve([modelEntry("stale", { name: "Stale" })]);
    await new Promise((done) => setTimeout(done, 200));
    expect(await page.locator("article h3").allTextContents()).toEqual(["Fresh"]);
    await page.close();
  });
});

describe("Models: installed models", () => {
  it("shows each verify outcome in its tone and the load preview", async () => {
    const host = modelsHost([modelEntry("mine", { installed: true, downloadable: false })]);
    const page = await openModels(host);
    const mine = card(page, "mine");
    const outcomes: [string, string, number][] = [
      ["mismatch", "The checksum does NOT match.", 1],
      ["no_trusted_checksum", "There is no published checksum for this file", 0],
      ["verified", "The checksum matches the published value.", 0],
    ];
    for (const [result, text, alerts] of outcomes) {
      host.commands.verify_model = () => ({ result });
      await mine.getByRole("button", { name: "Re-check" }).click();
      await expect.poll(() => mine.getByText(text, { exact: false }).count()).toBe(1);
      expect(await mine.getByRole("alert").count(), result).toBe(alerts);
    }
    host.commands.plan_model_load = () => ({
      context_length: 8192,
      gpu_layers: 0,
      threads: 6,
      accelerator: "cpu",
      kv_cache_bytes: 512 * MiB,
      memory_budget_bytes: 9 * 1024 * MiB,
      estimated_total_bytes: 3 * 1024 * MiB,
      notes: ["runtime.note.cpu_only_fallback"],
    });
    await mine.getByRole("button", { name: "What loading costs" }).click();
    await expect.poll(() => mine.locator(".model-card__preview").textContent()).toContain("8,192 tokens");
    expect(await mine.locator(".model-card__preview").textContent()).toContain("3 GB / 9 GB");
    expect(await mine.getByText("Running on the CPU only.").count()).toBe(1);
    await page.close();
  });

  it("deletes after confirmation, hands the new status to the frame and refreshes", async () => {
    const host = modelsHost([modelEntry("mine", { installed: true, downloadable: false })]);
    host.commands.delete_model = () => null;
    const page = await openModels(host);
    await card(page, "mine").getByRole("button", { name: "Delete" }).click();
    const dialog = page.getByRole("dialog");
    expect(await dialog.textContent()).toContain("Delete this model file from your disk?");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    expect(host.invoked("delete_model")).toEqual([]);

    await card(page, "mine").getByRole("button", { name: "Delete" }).click();
    host.commands.get_runtime_status = () => ({ state: "idle" });
    host.commands.list_models = () => [modelEntry("mine")];
    await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
    await expect.poll(() => host.invoked("delete_model")[0]?.args).toEqual({ modelId: "mine" });
    await expect.poll(() => page.getByRole("navigation").locator(".badge").textContent()).toBe("No model loaded");
    await expect.poll(() => card(page, "mine").getByRole("button", { name: "Download" }).count()).toBe(1);

    // A refused delete shows its error text.
    host.commands.list_models = () => [modelEntry("mine", { installed: true, downloadable: false })];
    host.commands.delete_model = () => new Rejection({ code: "io", message: "io error: busy" });
    await host.emit(page, "models://download", { model_id: "x", state: "done" });
    await card(page, "mine").getByRole("button", { name: "Delete" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("A file could not be read or written.");
    await page.close();
  });
});

describe("Models: the runtime", () => {
  const installed = (id: string, extra: Record<string, unknown> = {}) =>
    modelEntry(id, { installed: true, downloadable: false, ...extra });
  const sidebarBadge = (page: Page) => page.getByRole("navigation").locator(".badge").textContent();
  const header = (page: Page) => page.locator(".models__runtime");
  const READY_MINE = { ...READY_STATUS, model_id: "mine" };

  it("loads a model from its card, busy until it answers, and hands the status to the frame", async () => {
    const host = modelsHost([installed("mine"), installed("locked", { loadable: false })]);
    host.commands.get_runtime_status = () => ({ state: "idle" });
    host.commands.plan_model_switch = () => ({ from_model_id: null, to_model_id: "mine", requires_unload: false });
    const started = deferred<unknown>();
    host.commands.start_runtime = () => started.promise;
    const page = await openModels(host);
    expect(await card(page, "locked").getByRole("button", { name: "Load", exact: true }).isDisabled()).toBe(true);
    expect(await header(page).getByRole("button").count()).toBe(0);

    await card(page, "mine").getByRole("button", { name: "Load", exact: true }).click();
    await expect.poll(() => host.invoked("start_runtime")[0]?.args).toEqual({ modelId: "mine", acceptRisk: false });
    // While it loads, its own button says so and every other action waits.
    const loading = card(page, "mine").getByRole("button", { name: "Loading…" });
    await expect.poll(() => loading.isDisabled()).toBe(true);
    expect(await card(page, "mine").getByRole("button", { name: "Delete" }).isDisabled()).toBe(true);

    host.commands.get_runtime_status = () => READY_MINE;
    host.commands.list_models = () => [installed("mine", { loaded: true }), installed("locked", { loadable: false })];
    started.resolve(READY_MINE);
    await expect.poll(() => sidebarBadge(page)).toBe("Ready · mine");
    await expect.poll(() => card(page, "mine").getByRole("button", { name: "Load", exact: true }).count()).toBe(0);
    expect(await card(page, "mine").locator(".model-card__badges").textContent()).toContain("Loaded");
    expect(await header(page).getByRole("button").allTextContents()).toEqual(["Restart", "Stop model"]);
    expect(await accessibilityProblems(page)).toEqual([]);
    await page.close();
  });

  it("keeps focus on the card through a load, and leaves it where the user put it at the next list", async () => {
    const host = modelsHost([installed("mine")]);
    host.commands.get_runtime_status = () => ({ state: "idle" });
    host.commands.plan_model_switch = () => ({ from_model_id: null, to_model_id: "mine", requires_unload: false });
    host.commands.start_runtime = () => {
      host.commands.get_runtime_status = () => READY_MINE;
      host.commands.list_models = () => [installed("mine", { loaded: true })];
      return READY_MINE;
    };
    const page = await openModels(host);
    const inCard = () =>
      page.evaluate(() => document.activeElement?.closest("[data-testid=model-card-mine]") !== null);
    await card(page, "mine").getByRole("button", { name: "Load", exact: true }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => sidebarBadge(page)).toBe("Ready · mine");
    await expect.poll(() => card(page, "mine").getByRole("button", { name: "Load", exact: true }).count()).toBe(0);
    await expect.poll(inCard).toBe(true);

    // The user leaves the card; a list read later does not pull focus back.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    const lists = host.invoked("list_models").length;
    host.commands.list_models = () => [installed("mine", { loaded: true, name: "Mine, renamed" })];
    await host.emit(page, "models://download", { model_id: "other", state: "done" });
    await expect.poll(() => host.invoked("list_models").length).toBeGreaterThan(lists);
    await expect.poll(() => card(page, "mine").textContent()).toContain("Mine, renamed");
    await page.waitForTimeout(100);
    expect(await page.evaluate(() => document.activeElement === document.body)).toBe(true);
    await page.close();
  });

  it("asks before switching away from the model that runs, and switches on confirmation", async () => {
    const host = modelsHost([installed("qwen3-4b-q4_k_m", { loaded: true }), installed("mine")]);
    host.commands.plan_model_switch = () => ({
      from_model_id: "qwen3-4b-q4_k_m",
      to_model_id: "mine",
      recoverable_bytes: 4 * 1024 * MiB,
      requires_unload: true,
      generations_in_flight: 0,
      required_bytes: 3 * 1024 * MiB,
      fits_after_unload: true,
    });
    host.commands.switch_model = () => null;
    const page = await openModels(host);
    await card(page, "mine").getByRole("button", { name: "Load", exact: true }).click();
    const dialog = page.getByRole("dialog");
    await expect.poll(() => dialog.getByRole("heading").textContent()).toBe("Switch models?");
    expect(await dialog.textContent()).toContain("so qwen3-4b-q4_k_m has to stop before mine can start.");
    expect(await accessibilityProblems(page)).toEqual([]);
    host.commands.get_runtime_status = () => READY_MINE;
    await dialog.getByRole("button", { name: "Stop and switch" }).click();
    await expect
      .poll(() => host.invoked("switch_model")[0]?.args)
      .toEqual({ modelId: "mine", interruptGeneration: false, acceptRisk: false });
    expect(host.invoked("start_runtime")).toEqual([]);
    await expect.poll(() => sidebarBadge(page)).toBe("Ready · mine");
    await page.close();
  });

  it("restarts and stops from the header, and stops a load under way", async () => {
    const host = modelsHost([installed("mine")]);
    host.commands.restart_runtime = () => null;
    host.commands.stop_runtime = () => ({ state: "idle" });
    const page = await openModels(host);
    await header(page).getByRole("button", { name: "Restart" }).click();
    await expect.poll(() => host.invoked("restart_runtime").length).toBe(1);
    host.commands.get_runtime_status = () => ({ state: "idle" });
    await header(page).getByRole("button", { name: "Stop model" }).click();
    await expect.poll(() => sidebarBadge(page)).toBe("No model loaded");
    await expect.poll(() => header(page).getByRole("button").count()).toBe(0);
    await page.close();

    host.commands.get_runtime_status = () => ({ state: "loading", model_id: "mine" });
    const second = await openModels(host);
    const stop = second.getByRole("button", { name: "Stop model" });
    await expect.poll(() => stop.count()).toBe(1);
    expect(await header(second).getByRole("button").count()).toBe(0);
    await stop.click();
    await expect.poll(() => host.invoked("stop_runtime").length).toBe(2);
    await second.close();
  });

  it("explains a runtime that is not set up, and retries a failed one with Restart", async () => {
    const host = modelsHost([installed("mine")]);
    host.commands.get_runtime_status = () => ({ state: "not_configured", reason: "runtime.backend_missing" });
    host.commands.recheck_runtime = () => ({ state: "missing", path: "/opt/s/llama-server", detail: "gone" });
    const page = await openModels(host);
    await expect
      .poll(() => page.getByTestId("runtime-check-text").textContent())
      .toContain("The local AI runtime file is missing: /opt/s/llama-server.");
    expect(await accessibilityProblems(page)).toEqual([]);
    await page.close();

    host.commands.get_runtime_status = () => ({ state: "failed", code: "runtime", message: "the server exited" });
    host.commands.recheck_runtime = () => ({ state: "ready", path: "/opt/s/llama-server" });
    host.commands.restart_runtime = () => null;
    const second = await openModels(host);
    const alert = second.getByRole("alert");
    await expect.poll(() => alert.textContent()).toContain("The runtime reported a failure. the server exited");
    await alert.getByRole("button", { name: "Retry" }).click();
    await expect.poll(() => host.invoked("restart_runtime").length).toBe(1);
    await second.close();
  });

  it("says in the diagnostics why the loaded model runs on the threads it has, in English and German", async () => {
    const threadsRow = (page: Page) => page.locator("#runtime-diagnostics-title + dl .kv__row").filter({ hasText: "Threads" });
    const cases: [string, string, string][] = [
      ["idle_processors", "en", "Threads2 — the processors idle when the model loaded"],
      ["setting", "en", "Threads2 — as set in Settings"],
      ["plan", "en", "Threads2 — as planned"],
      ["idle_processors", "de", "Threads2 — die beim Laden des Modells freien Prozessoren"],
      ["setting", "de", "Threads2 — wie in den Einstellungen festgelegt"],
      ["plan", "de", "Threads2 — wie geplant"],
    ];
    for (const [basis, language, text] of cases) {
      const host = modelsHost([installed("mine")]);
      host.commands.get_settings = () => ({ ...STORED_SETTINGS, language });
      // The status record's count, not the plan's six, is the one the model runs with.
      host.commands.get_runtime_status = () => ({ ...READY_MINE, threads: 2, threads_basis: basis });
      const page = await openModels(host);
      await expect.poll(() => threadsRow(page).textContent()).toBe(text);
      await page.close();
    }
  });
});

describe("Models: state the runtime controls share", () => {
  const installed = (id: string, extra: Record<string, unknown> = {}) =>
    modelEntry(id, { installed: true, downloadable: false, ...extra });
  const header = (page: Page) => page.locator(".models__runtime");

  it("lists the installed models before the catalogue", async () => {
    const host = modelsHost([...CATALOGUE.slice(0, 2), installed("mine"), CATALOGUE[2]]);
    const page = await openModels(host);
    const ids = await page.locator("article.model-card").evaluateAll((cards) => cards.map((c) => c.getAttribute("data-testid")));
    expect(ids).toEqual(["model-card-mine", "model-card-small", "model-card-limited", "model-card-shorter"]);
    await page.close();
  });

  it("clears a failed load once a later action succeeds", async () => {
    const host = modelsHost([installed("mine")]);
    host.commands.plan_model_switch = () => ({ requires_unload: false, from_model_id: null, to_model_id: "mine" });
    host.commands.start_runtime = () => new Rejection({ code: "runtime", message: "runtime error: the server exited" });
    host.commands.verify_model = () => ({ result: "verified" });
    const page = await openModels(host);
    await card(page, "mine").getByRole("button", { name: "Load", exact: true }).click();
    await expect.poll(() => page.locator(".models .notice--danger").count()).toBe(1);
    await card(page, "mine").getByRole("button", { name: "Re-check" }).click();
    await expect.poll(() => host.invoked("verify_model").length).toBe(1);
    await expect.poll(() => page.locator(".models .notice--danger").count()).toBe(0);
    await page.close();
  });

  it("holds back Restart and Stop while a file is being added", async () => {
    const host = modelsHost([installed("mine", { loaded: true })]);
    host.commands.get_runtime_status = () => ({ ...READY_STATUS, model_id: "mine" });
    host.commands.inspect_gguf_file = () => INSPECTION;
    const imported = deferred<unknown>();
    host.commands.import_gguf_model = () => imported.promise;
    host.openAnswer = "/home/ada/my.gguf";
    const page = await openModels(host);
    const restart = header(page).getByRole("button", { name: "Restart" });
    await expect.poll(() => restart.isEnabled()).toBe(true);
    await page.getByRole("button", { name: "Choose a GGUF file" }).click();
    await page.getByRole("button", { name: "Add to Sorvanel" }).click();
    await expect.poll(() => restart.isDisabled()).toBe(true);
    expect(await header(page).getByRole("button", { name: "Stop model" }).isDisabled()).toBe(true);
    imported.resolve({ descriptor: { id: "my", name: "My Model" } });
    await expect.poll(() => restart.isEnabled()).toBe(true);
    await page.close();
  });
});

const INSPECTION = {
  name: "My Model",
  file_size_bytes: 800 * MiB,
  size_label: "1B",
  architecture: "llama",
  quantization_label: "Q8_0",
  context_length: 4096,
  license: null,
  languages: [],
  has_chat_template: true,
  thinking: "optional",
  estimated_memory_bytes: 1024 * MiB,
  memory_class_gb: null,
  problems: [] as unknown[],
};

// A chosen file whose import has started and waits for the test to end it.
async function startImport() {
  const host = modelsHost();
  host.commands.inspect_gguf_file = () => INSPECTION;
  host.commands.cancel_import = () => null;
  const imported = deferred<unknown>();
  host.commands.import_gguf_model = () => imported.promise;
  host.openAnswer = "/home/ada/my.gguf";
  const page = await openModels(host);
  await page.getByRole("button", { name: "Choose a GGUF file" }).click();
  await page.getByRole("button", { name: "Add to Sorvanel" }).click();
  return { host, page, imported };
}

describe("Models: adding a file", () => {
  it("refuses another extension without asking the backend, and accepts GGUF in capitals", async () => {
    const host = modelsHost();
    host.commands.inspect_gguf_file = () => INSPECTION;
    const page = await openModels(host);
    host.openAnswer = "/home/ada/notes.txt";
    await page.getByRole("button", { name: "Choose a GGUF file" }).click();
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("That file is not a .gguf model.");
    expect(host.invoked("inspect_gguf_file")).toEqual([]);
    expect(host.of("open")[0]?.args).toEqual({
      title: "Import a model file",
      filters: [{ name: "GGUF model", extensions: ["gguf"] }],
      directory: false,
      multiple: false,
    });

    host.openAnswer = "/home/ada/My.GGUF";
    await page.getByRole("button", { name: "Choose a GGUF file" }).click();
    await expect.poll(() => host.invoked("inspect_gguf_file")[0]?.args).toEqual({ path: "/home/ada/My.GGUF" });
    const facts = page.locator(".file-facts");
    await expect.poll(() => facts.textContent()).toContain("800 MB · 1B");
    expect(await facts.textContent()).toContain("Can think; off unless you switch it on in Chat");
    expect(await facts.textContent()).toContain("Not documented");
    expect(await page.getByRole("alert").count()).toBe(0);
    await page.close();
  });

  it("copies with visible progress, then says it was added and refreshes", async () => {
    const { host, page, imported } = await startImport();
    await expect.poll(() => host.invoked("import_gguf_model")[0]?.args).toEqual({ path: "/home/ada/my.gguf" });
    await host.emit(page, "models://import", { copied_bytes: 200 * MiB, total_bytes: 800 * MiB });
    const bar = page.getByRole("progressbar", { name: "Copying… 200 MB of 800 MB" });
    await expect.poll(() => bar.count()).toBe(1);
    const before = host.invoked("list_models").length;
    imported.resolve({ descriptor: { id: "my", name: "My Model" } });
    await expect.poll(() => page.locator("main").getByRole("status").first().textContent()).toBe(
      "My Model was added. Load it from the list below.",
    );
    expect(host.invoked("list_models").length).toBe(before + 1);
    expect(await page.locator(".file-facts").count()).toBe(0);
    await page.close();
  });

  it("reports a stopped import as a status and keeps the facts; lists every problem", async () => {
    const { host, page, imported } = await startImport();
    await page.getByRole("button", { name: "Stop", exact: true }).click();
    await expect.poll(() => host.invoked("cancel_import").length).toBe(1);
    imported.resolve(new Rejection({ code: "invalid_input", message: "invalid input: import Cancelled" }));
    await expect.poll(() => page.getByText("Stopped. Nothing was left behind.").count()).toBe(1);
    expect(await page.locator(".file-facts").count()).toBe(1);
    expect(await page.getByRole("button", { name: "Add to Sorvanel" }).count()).toBe(1);

    host.commands.inspect_gguf_file = () => ({
      ...INSPECTION,
      problems: [
        { kind: "split_file", parts: 3 },
        { kind: "not_enough_disk", needed_bytes: 800 * MiB, free_bytes: 100 * MiB },
      ],
    });
    await page.getByRole("button", { name: "Choose a GGUF file" }).click();
    const problems = page.getByRole("alert");
    await expect.poll(() => problems.locator("li").allTextContents()).toEqual([
      "It is one part of a model split into 3 files. Sorvanel adds single-file models only.",
      "There is not enough free disk: 800 MB needed, 100 MB free.",
    ]);
    expect(await page.getByRole("button", { name: "Add to Sorvanel" }).count()).toBe(0);

    host.commands.inspect_gguf_file = () => new Rejection({ code: "io", message: "io error: unreadable" });
    await page.getByRole("button", { name: "Choose a GGUF file" }).click();
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("A file could not be read or written.");
    await page.close();
  });
});

const LINK = "https://huggingface.co/acme/tiny-GGUF/resolve/main/tiny-q4.gguf";
const LINK_RESULT = {
  file: {
    owner: "acme",
    repo: "tiny-GGUF",
    path: "tiny-q4.gguf",
    file_name: "tiny-q4.gguf",
    revision: "0123456789abcdef0123456789abcdef01234567",
    size_bytes: 600 * MiB,
    sha256: "aa".repeat(32),
    license: "mit",
    inspection: null as unknown,
    url: LINK,
  },
  fit: "good",
  memory_class_gb: 8,
  problems: [] as unknown[],
};
const linkEvent = (state: string, extra: Record<string, unknown> = {}) => ({ model_id: "hf-acme-tiny", state, ...extra });

async function checkLink(page: Page, host: FakeHost, text = `  ${LINK}  `) {
  await page.getByRole("textbox", { name: "Link to a .gguf file on Hugging Face" }).fill(text);
  await page.getByRole("button", { name: "Check the link" }).click();
  await expect.poll(() => host.invoked("inspect_model_link").at(-1)?.args).toEqual({ url: LINK });
}

describe("Models: adding from a link", () => {
  it("checks a trimmed link, shows what it pins and downloads it to done", async () => {
    const host = modelsHost();
    host.commands.inspect_model_link = () => LINK_RESULT;
    host.commands.download_model_link = () => "hf-acme-tiny";
    const page = await openModels(host);
    const field = page.getByRole("textbox", { name: "Link to a .gguf file on Hugging Face" });
    await field.fill("   ");
    expect(await page.getByRole("button", { name: "Check the link" }).isDisabled()).toBe(true);
    await checkLink(page, host);
    const panel = page.locator(".link-panel");
    await expect.poll(() => panel.textContent()).toContain("acme/tiny-GGUF");
    expect(await panel.textContent()).toContain("0123456789ab");
    expect(await panel.textContent()).toContain(`${"aa".repeat(8)}…`);
    expect(await panel.textContent()).toContain("could not be read in advance");
    expect(await panel.textContent()).toContain("600 MB will be downloaded from acme/tiny-GGUF at this commit");

    await panel.getByRole("button", { name: "Download it" }).click();
    await expect.poll(() => host.invoked("download_model_link")[0]?.args).toEqual({ url: LINK });
    await expect.poll(() => panel.getByRole("button", { name: "Stop" }).count()).toBe(1);
    expect(await field.isDisabled()).toBe(true);
    // Another model's events are not this panel's.
    await host.emit(page, "models://download", { model_id: "small", state: "done" });
    await host.emit(page, "models://download", linkEvent("downloading", {
      received_bytes: 150 * MiB,
      total_bytes: null,
      bytes_per_second: MiB,
    }));
    await expect.poll(() => panel.getByRole("progressbar", { name: "Downloading… 150 MB of 600 MB" }).count()).toBe(1);
    await host.emit(page, "models://download", linkEvent("done"));
    await expect.poll(() => panel.getByRole("status").textContent()).toBe(
      "tiny-q4.gguf was added. Load it from the list below.",
    );
    expect(await field.inputValue()).toBe("");
    expect(await panel.getByRole("button", { name: "Download it" }).count()).toBe(0);
    await page.close();
  });

  it("never shows a download that failed at once as running", async () => {
    const host = modelsHost();
    host.commands.inspect_model_link = () => LINK_RESULT;
    // The failure arrives before the command's own answer.
    host.commands.download_model_link = async () => {
      await new Promise((done) => setTimeout(done, 150));
      return "hf-acme-tiny";
    };
    const page = await openModels(host);
    await checkLink(page, host);
    const panel = page.locator(".link-panel");
    await panel.getByRole("button", { name: "Download it" }).click();
    await host.emit(page, "models://download", linkEvent("failed", { code: "network", message: "reset by peer" }));
    await expect.poll(() => panel.getByRole("alert").textContent()).toContain("press “Download it” to continue");
    expect(await panel.getByRole("button", { name: "Stop" }).count()).toBe(0);
    expect(await panel.getByRole("button", { name: "Download it" }).count()).toBe(1);

    // A retry under the same id is not ended by the earlier failure.
    host.commands.download_model_link = () => "hf-acme-tiny";
    await panel.getByRole("button", { name: "Download it" }).click();
    await expect.poll(() => panel.getByRole("button", { name: "Stop" }).count()).toBe(1);
    await page.close();
  });

  it("discards what a stopped link download left, so nothing is left behind", async () => {
    const host = modelsHost();
    host.commands.inspect_model_link = () => LINK_RESULT;
    host.commands.download_model_link = () => "hf-acme-tiny";
    host.commands.cancel_download = () => null;
    let discards = 0;
    // The first discard comes while the job is still leaving the registry.
    host.commands.discard_partial_download = () =>
      ++discards === 1
        ? new Rejection({ code: "invalid_input", message: "invalid input: hf-acme-tiny is still downloading" })
        : null;
    const page = await openModels(host);
    await checkLink(page, host);
    const panel = page.locator(".link-panel");
    await panel.getByRole("button", { name: "Download it" }).click();
    await panel.getByRole("button", { name: "Stop" }).click();
    await expect.poll(() => host.invoked("cancel_download")[0]?.args).toEqual({ modelId: "hf-acme-tiny" });
    await host.emit(page, "models://download", linkEvent("cancelled"));
    await expect.poll(() => panel.getByRole("status").textContent()).toBe("Stopped. Nothing was left behind.");
    expect(host.invoked("discard_partial_download").map((c) => c.args)).toEqual([
      { modelId: "hf-acme-tiny" },
      { modelId: "hf-acme-tiny" },
    ]);
    await page.close();
  });

  it("words refused links by their problem, and never shows raw placeholders", async () => {
    const host = modelsHost();
    const page = await openModels(host);
    const panel = page.locator(".link-panel");
    const cases: [string, string][] = [
      ["unsupported: models.link.problem.gated (and more)", "This repository is gated"],
      ["unsupported: models.import.problem.split", "This build does not support that yet."],
      ["unsupported: models.import.problem.no_template", "It has no chat template"],
      ["unsupported: nothing known", "This build does not support that yet."],
    ];
    for (const [message, text] of cases) {
      host.commands.inspect_model_link = () => new Rejection({ code: "unsupported", message });
      await page.getByRole("textbox", { name: "Link to a .gguf file on Hugging Face" }).fill(LINK);
      await page.getByRole("button", { name: "Check the link" }).click();
      await expect.poll(() => panel.getByRole("alert").textContent(), { message }).toContain(text);
      expect(await panel.getByRole("alert").textContent()).not.toContain("{{");
    }
    // A result with problems offers no download.
    host.commands.inspect_model_link = () => ({
      ...LINK_RESULT,
      file: { ...LINK_RESULT.file, inspection: INSPECTION },
      problems: [{ kind: "vision_projector" }],
    });
    await page.getByRole("button", { name: "Check the link" }).click();
    await expect.poll(() => panel.getByRole("alert").textContent()).toContain("It is a vision projector");
    expect(await panel.locator(".file-facts").textContent()).toContain("For computers with 8 GB or more");
    expect(await panel.getByRole("button", { name: "Download it" }).count()).toBe(0);
    await page.close();
  });
});

describe("Models: German and narrow windows", () => {
  it("shows the view in German at 820 px with no accessibility finding", async () => {
    const host = modelsHost([...CATALOGUE, modelEntry("mine", { installed: true, downloadable: false })]);
    host.commands.get_settings = () => ({ ...STORED_SETTINGS, language: "de" });
    host.commands.verify_model = () => ({ result: "mismatch" });
    const page = await openModels(host, 820);
    await expect.poll(() => page.getByRole("heading", { level: 1 }).textContent()).toBe("Modelle");
    await host.emit(page, "models://download", download("failed", { code: "disk_full", message: "" }));
    await host.emit(page, "models://download", {
      ...download("downloading", { received_bytes: MiB, total_bytes: 2 * MiB, bytes_per_second: MiB }),
      model_id: "limited",
    });
    await card(page, "mine").getByRole("button", { name: "Erneut prüfen" }).click();
    await expect.poll(() => card(page, "mine").getByRole("alert").count()).toBe(1);
    expect(await page.getByRole("button", { name: "GGUF-Datei wählen" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "Link prüfen" }).count()).toBe(1);
    // Nothing runs off the side of a narrow window.
    const overflow = await page.evaluate(() => {
      const body = document.querySelector(".view__body") as HTMLElement;
      return body.scrollWidth - body.clientWidth;
    });
    expect(overflow).toBeLessThanOrEqual(0);
    expect(await accessibilityProblems(page)).toEqual([]);
    await screenshot(page, "models-de-820");
    await page.close();
  });
});
