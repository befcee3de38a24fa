import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { FakeHost, READY_STATUS, Rejection, accessibilityProblems, modelEntry as entry, useTestPage } from "./browser";

// The runtime flow is mounted on a page of its own, standing in for the
// Models view that drives it.
const served = useTestPage("runtime-page");

const GB = 1024 ** 3;

const plan = (to: string, extra: Record<string, unknown> = {}) => ({
  from_model_id: null,
  to_model_id: to,
  recoverable_bytes: null,
  requires_unload: false,
  generations_in_flight: 0,
  required_bytes: 3 * GB,
  budget_now_bytes: 12 * GB,
  budget_after_unload_bytes: null,
  fits_after_unload: true,
  notes: [],
  ...extra,
});

function runtimeHost(models: unknown[], status: unknown = { state: "idle" }) {
  const host = new FakeHost();
  host.commands.get_runtime_status = () => status;
  host.commands.list_models = () => models;
  host.commands.plan_model_switch = (args) => plan(String(args?.modelId));
  host.commands.start_runtime = () => READY_STATUS;
  host.commands.switch_model = () => READY_STATUS;
  host.commands.stop_runtime = () => ({ state: "idle" });
  host.commands.restart_runtime = () => READY_STATUS;
  host.commands.recheck_runtime = () => ({ state: "ready", path: "/opt/sorvanel/llama-server", version: "b6000" });
  return host;
}

async function openRuntime(host: FakeHost, language = "en"): Promise<Page> {
  const { page } = await served.open({ host });
  if (language !== "en") await page.goto(`${page.url()}?lang=${language}`);
  await expect.poll(() => page.getByRole("heading", { level: 1 }).count()).toBe(1);
  return page;
}

const card = (page: Page, id: string) => page.getByRole("region", { name: `Model ${id}` });
const dialog = (page: Page) => page.getByRole("dialog");
const handed = (page: Page) => page.evaluate(() => window.handedStatuses);

describe("Load", () => {
  it("asks about the risk first, then the switch, and switches with the risk accepted", async () => {
    const host = runtimeHost([entry("big", { needs_risk_confirmation: true, budget_bytes: 0 })], READY_STATUS);
    host.commands.plan_model_switch = () =>
      plan("big", {
        from_model_id: "qwen3-4b-q4_k_m",
        requires_unload: true,
        recoverable_bytes: 4 * GB,
        generations_in_flight: 2,
        fits_after_unload: false,
      });
    const page = await openRuntime(host);
    await card(page, "big").getByRole("button", { name: "Load", exact: true }).click();
    await expect.poll(() => dialog(page).getByRole("heading").textContent()).toBe("Try Model big anyway?");
    const risk = await dialog(page).textContent();
    expect(risk).toContain("Estimated memory: 3 GB.");
    expect(risk).toContain("Planned context: 8192 tokens.");
    // A budget of zero says nothing worth showing.
    expect(risk).not.toContain("Recommended budget");
    expect(host.invoked("plan_model_switch")).toEqual([]);
    expect(await accessibilityProblems(page)).toEqual([]);

    await dialog(page).getByRole("button", { name: "Load anyway" }).click();
    await expect.poll(() => dialog(page).getByRole("heading").textContent()).toBe("Switch models?");
    const body = await dialog(page).textContent();
    expect(body).toContain("Sorvanel runs one model at a time, so qwen3-4b-q4_k_m has to stop before big can start.");
    expect(body).toContain("Stopping it returns 4 GB.");
    expect(body).toContain("This interrupts 2 replies still being generated.");
    expect(body).toContain("Even with that memory back, this may not fit.");
    await dialog(page).getByRole("button", { name: "Stop and switch" }).click();
    await expect
      .poll(() => host.invoked("switch_model")[0]?.args)
      .toEqual({ modelId: "big", interruptGeneration: true, acceptRisk: true });
    expect(host.invoked("start_runtime")).toEqual([]);
    await expect.poll(() => handed(page)).toEqual(["ready"]);
    await page.close();
  });

  it("a switch with nothing in flight leaves out the interruption and may-not-fit lines", async () => {
    const host = runtimeHost([entry("next")], READY_STATUS);
    host.commands.plan_model_switch = () => plan("next", { from_model_id: "qwen3-4b-q4_k_m", requires_unload: true });
    const page = await openRuntime(host);
    await card(page, "next").getByRole("button", { name: "Load", exact: true }).click();
    await expect.poll(() => dialog(page).count()).toBe(1);
    const body = await dialog(page).textContent();
    expect(body).not.toContain("This interrupts");
    expect(body).not.toContain("may not fit");
    await dialog(page).getByRole("button", { name: "Stop and switch" }).click();
    await expect
      .poll(() => host.invoked("switch_model")[0]?.args)
      .toEqual({ modelId: "next", interruptGeneration: false, acceptRisk: false });
    await page.close();
  });

  it("warns about a tight model and then starts it without accepting a risk", async () => {
    const host = runtimeHost([
      entry("tight", {
        needs_load_warning: true,
        compatibility: "reduced_context",
        reduced_context_length: 4096,
        reasons: ["models.reason.fits_with_reduced_context"],
      }),
    ]);
    host.commands.start_runtime = () => {
      host.commands.get_runtime_status = () => READY_STATUS;
      return READY_STATUS;
    };
    const page = await openRuntime(host);
    await card(page, "tight").getByRole("button", { name: "Load", exact: true }).click();
    await expect.poll(() => dialog(page).getByRole("heading").textContent()).toBe("Load Model tight?");
    const body = await dialog(page).textContent();
    expect(body).toContain("Sorvanel rates this model “Runs with a shorter context” on this computer right now.");
    expect(body).toContain("Does not fit at the preferred context, but does with a shorter one");
    expect(body).toContain("It will run with a context of 4096 tokens");
    await dialog(page).getByRole("button", { name: "Load", exact: true }).click();
    await expect.poll(() => host.invoked("start_runtime")[0]?.args).toEqual({ modelId: "tight", acceptRisk: false });
    await expect.poll(() => handed(page)).toEqual(["ready"]);
    await page.close();
  });

  it("starts a dormant model directly when the plan unloads that same model", async () => {
    const host = runtimeHost([entry("sleepy")], { state: "dormant", model_id: "sleepy" });
    host.commands.plan_model_switch = () => plan("sleepy", { from_model_id: "sleepy", requires_unload: true });
    const page = await openRuntime(host);
    await card(page, "sleepy").getByRole("button", { name: "Load", exact: true }).click();
    await expect.poll(() => host.invoked("start_runtime")[0]?.args).toEqual({ modelId: "sleepy", acceptRisk: false });
    expect(await dialog(page).count()).toBe(0);
    await page.close();
  });

  it("turns a memory refusal into the risk dialog when the fresh list asks for it, and shows any other refusal", async () => {
    const calm = entry("edge");
    const host = runtimeHost([calm]);
    host.commands.start_runtime = () => new Rejection({ code: "insufficient_memory", message: "too big" });
    const page = await openRuntime(host);
    host.commands.list_models = () => [{ ...calm, needs_risk_confirmation: true }];
    await card(page, "edge").getByRole("button", { name: "Load", exact: true }).click();
    await expect.poll(() => dialog(page).getByRole("heading").textContent()).toBe("Try Model edge anyway?");
    expect(await page.getByRole("alert").count()).toBe(0);
    await dialog(page).getByRole("button", { name: "Cancel" }).click();
    await page.close();

    // The fresh list still calls it safe: the refusal is the answer.
    host.commands.list_models = () => [calm];
    const second = await openRuntime(host);
    await expect.poll(() => card(second, "edge").count()).toBe(1);
    await card(second, "edge").getByRole("button", { name: "Load", exact: true }).click();
    await expect
      .poll(() => second.getByRole("alert").textContent())
      .toBe("There is not enough free memory to load this model right now. Close other apps and try again, or choose a smaller model.");
    expect(await dialog(second).count()).toBe(0);
    await second.close();
  });
});

describe("Stop and Restart", () => {
  it("stops and restarts, handing each status to the frame", async () => {
    const host = runtimeHost([entry("one")], READY_STATUS);
    const page = await openRuntime(host);
    await page.getByRole("button", { name: "Restart" }).click();
    await expect.poll(() => host.invoked("restart_runtime").length).toBe(1);
    await expect.poll(() => handed(page)).toEqual(["ready"]);
    await page.getByRole("button", { name: "Stop model" }).click();
    await expect.poll(() => handed(page)).toEqual(["ready", "idle"]);
    await page.close();
  });

  it("shows a refused stop in the error notice", async () => {
    const host = runtimeHost([], { state: "loading", model_id: "one" });
    host.commands.stop_runtime = () => new Rejection({ code: "runtime", message: "busy" });
    const page = await openRuntime(host);
    await page.getByRole("button", { name: "Stop model" }).click();
    await expect.poll(() => page.getByRole("alert").count()).toBe(1);
    await page.close();
  });
});

describe("Runtime check notice", () => {
  it("shows a failure with Retry when the server itself checks out", async () => {
    const host = runtimeHost([], { state: "failed", code: "runtime", message: "the server exited with status 1" });
    const page = await openRuntime(host);
    await expect
      .poll(() => page.getByRole("alert").textContent())
      .toContain("The runtime reported a failure. the server exited with status 1");
    await expect.poll(() => host.invoked("recheck_runtime")[0]?.args).toEqual({ retry: false });
    await page.getByRole("alert").getByRole("button", { name: "Retry" }).click();
    await expect.poll(() => host.invoked("restart_runtime").length).toBe(1);
    await page.close();
  });

  it("words each check result, with details only where they help", async () => {
    const cases = [
      [{ state: "missing", path: "/opt/s/llama-server", detail: "gone" }, "The local AI runtime file is missing: /opt/s/llama-server.", false],
      [{ state: "not_found", detail: "no llama-server beside /opt/s" }, "The local AI runtime was not found.", true],
      [{ state: "blocked", path: "/opt/s/llama-server", detail: "Permission denied" }, "refused to start the local AI runtime: /opt/s/llama-server.", true],
      [{ state: "broken", path: "/opt/s/llama-server", detail: "" }, "started and stopped at once: /opt/s/llama-server.", false],
      [{ state: "ready", path: "/opt/s/llama-server" }, "Check that llama-server is beside the Sorvanel executable", false],
    ] as const;
    for (const [answer, text, details] of cases) {
      const host = runtimeHost([], { state: "not_configured", reason: "runtime.backend_missing" });
      host.commands.recheck_runtime = () => answer;
      const page = await openRuntime(host);
      await expect.poll(() => page.getByTestId("runtime-check-text").textContent()).toContain(text);
      expect(await page.locator("details").count(), answer.state).toBe(details ? 1 : 0);
      await page.close();
    }
  });

  it("checks again with a retry and reads the status afterwards, in German too", async () => {
    const host = runtimeHost([], { state: "not_configured", reason: "runtime.backend_missing" });
    host.commands.recheck_runtime = () => new Rejection({ code: "runtime", message: "probe failed" });
    const page = await openRuntime(host, "de");
    await expect
      .poll(() => page.getByTestId("runtime-check-text").textContent())
      .toContain("Die lokale KI-Laufzeit ist nicht verfügbar.");
    let release = () => undefined as void;
    const answer = new Promise<void>((done) => (release = done));
    host.commands.recheck_runtime = async () => {
      await answer;
      return { state: "not_found", detail: "no server" };
    };
    const statusReads = host.invoked("get_runtime_status").length;
    await page.getByRole("button", { name: "Erneut prüfen" }).click();
    await expect.poll(() => page.getByRole("button", { name: "Wird geprüft…" }).isDisabled()).toBe(true);
    release();
    await expect.poll(() => page.getByTestId("runtime-check-text").textContent()).toContain("wurde nicht gefunden");
    expect(host.invoked("recheck_runtime").at(-1)?.args).toEqual({ retry: true });
    await expect.poll(() => host.invoked("get_runtime_status").length).toBe(statusReads + 1);
    expect(await accessibilityProblems(page)).toEqual([]);
    await page.close();
  });
});
