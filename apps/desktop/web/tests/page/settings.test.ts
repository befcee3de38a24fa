import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import {
  FakeHost,
  HARDWARE_REPORT,
  READY_STATUS,
  Rejection,
  STORED_SETTINGS,
  accessibilityProblems,
  screenshot,
  useServedPage,
} from "./browser";

const served = useServedPage();

type Settings = Omit<typeof STORED_SETTINGS, "context_length_override" | "threads_override" | "unload_after_idle_minutes" | "models_dir"> & {
  context_length_override: number | null;
  threads_override: number | null;
  unload_after_idle_minutes: number | null;
  models_dir: string | null;
};

const clamp = (value: number, low: number, high: number) => Math.min(Math.max(value, low), high);

// A store that normalises as the backend does, and answers saves only when
// the test lets it (`hold`), so overlapping saves can be arranged.
function settingsHost(initial: Partial<Settings> = {}) {
  const host = new FakeHost();
  const state = { stored: { ...STORED_SETTINGS, ...initial } as Settings, hold: null as Promise<void> | null };
  host.commands.get_settings = () => state.stored;
  host.commands.save_settings = async (args) => {
    if (state.hold) await state.hold;
    const next = { ...(args?.settings as Settings) };
    next.max_concurrent_downloads = clamp(next.max_concurrent_downloads, 1, 4);
    if (next.context_length_override !== null) next.context_length_override = clamp(next.context_length_override, 256, 131_072);
    state.stored = next;
    return next;
  };
  return { host, state };
}

async function openSettings(host: FakeHost, width?: number): Promise<Page> {
  const { page } = await served.open({ host, width });
  await page.getByRole("navigation").getByRole("button", { name: "Settings" }).click();
  await expect.poll(() => page.getByRole("heading", { level: 1 }).textContent()).toBe("Settings");
  return page;
}

const saved = (host: FakeHost) => host.invoked("save_settings").map((c) => (c.args as { settings: Settings }).settings);

describe("Settings: saving", () => {
  it("stores each choice over the stored record and shows the normalised answer", async () => {
    const { host, state } = settingsHost();
    const page = await openSettings(host);
    // A field another view changed since the frame read the settings survives.
    state.stored = { ...state.stored, chat_thinking: true };

    await page.getByLabel("Unload an idle model after").selectOption({ label: "Never" });
    await expect.poll(() => saved(host).at(-1)?.unload_after_idle_minutes).toBe(0);
    expect(saved(host).at(-1)?.chat_thinking).toBe(true);
    await page.getByLabel("Unload an idle model after").selectOption({ label: "Follow the profile" });
    await expect.poll(() => saved(host).at(-1)?.unload_after_idle_minutes).toBe(null);

    const context = page.getByLabel("Context length");
    expect(await context.getAttribute("placeholder")).toBe("Automatic");
    for (const [typed, shown] of [
      ["100", "256"],
      ["200000", "131072"],
      ["", ""],
    ] as const) {
      await context.fill(typed);
      await context.press("Enter");
      await expect.poll(() => context.inputValue()).toBe(shown);
    }
    expect(saved(host).map((s) => s.context_length_override).slice(-3)).toEqual([100, 200000, null]);

    await page.getByRole("switch", { name: "Usage telemetry" }).click();
    await expect.poll(() => state.stored.telemetry_enabled).toBe(true);
    await page.close();
  });

  it("saves a number once when the field is left, and an emptied downloads field stores 1", async () => {
    const { host } = settingsHost();
    const page = await openSettings(host);
    const threads = page.getByLabel("Threads", { exact: true });
    await threads.pressSequentially("4096");
    // Nothing is saved while typing.
    expect(host.invoked("save_settings")).toEqual([]);
    await threads.blur();
    await expect.poll(() => saved(host).map((s) => s.threads_override)).toEqual([4096]);

    const downloads = page.getByLabel("Simultaneous downloads");
    await downloads.fill("");
    await downloads.press("Enter");
    await expect.poll(() => downloads.inputValue()).toBe("1");
    expect(saved(host).at(-1)?.max_concurrent_downloads).toBe(0);
    await page.close();
  });

  it("runs quick changes one after another, so neither undoes the other", async () => {
    const { host, state } = settingsHost();
    const page = await openSettings(host);
    let release = () => undefined as void;
    state.hold = new Promise<void>((done) => (release = done));
    await page.getByRole("switch", { name: "Usage telemetry" }).click();
    await page.getByRole("switch", { name: "Allow remote AI providers" }).click();
    // The second save has not started: it waits for the first to answer.
    await expect.poll(() => host.invoked("save_settings").length).toBe(1);
    expect(await page.getByRole("switch", { name: "Allow remote AI providers" }).getAttribute("aria-checked")).toBe("true");
    state.hold = null;
    release();
    await expect.poll(() => host.invoked("save_settings").length).toBe(2);
    await expect.poll(() => [state.stored.telemetry_enabled, state.stored.allow_remote_ai]).toEqual([true, true]);
    for (const name of ["Usage telemetry", "Allow remote AI providers"]) {
      expect(await page.getByRole("switch", { name }).getAttribute("aria-checked")).toBe("true");
    }
    await page.close();
  });

  it("switches the language at once and puts it back when the save fails", async () => {
    const { host } = settingsHost();
    let release = () => undefined as void;
    const answer = new Promise<void>((done) => (release = done));
    host.commands.save_settings = async () => {
      await answer;
      return new Rejection({ code: "storage", message: "database is locked" });
    };
    const page = await openSettings(host);
    await page.getByLabel("Interface language").selectOption("de");
    await expect.poll(() => page.getByRole("heading", { level: 1 }).textContent()).toBe("Einstellungen");
    release();
    await expect.poll(() => page.getByRole("heading", { level: 1 }).textContent()).toBe("Settings");
    expect(await page.getByRole("alert").count()).toBe(1);
    expect(await page.getByLabel("Interface language").inputValue()).toBe("en");
    await page.close();
  });

  it("chooses a models folder and goes back to the default one", async () => {
    const { host, state } = settingsHost();
    host.openAnswer = "/srv/models";
    const page = await openSettings(host);
    await page.getByRole("button", { name: "Choose…" }).click();
    await expect.poll(() => page.getByTestId("models-dir").textContent()).toBe("/srv/models");
    expect(host.of("open")[0]?.args).toMatchObject({ title: "Choose a folder for models", directory: true });
    await page.getByRole("button", { name: "Use the default folder" }).click();
    await expect.poll(() => page.getByTestId("models-dir").textContent()).toBe("The application data folder");
    expect(state.stored.models_dir).toBe(null);
    await page.close();
  });
});

describe("Settings: hardware panel", () => {
  it("shows the machine, the budget with its reasons, and a benchmark", async () => {
    const { host } = settingsHost();
    host.commands.run_benchmark = () => ({
      tokens_per_second: 12.345,
      first_token_ms: 180,
      total_ms: 2400,
      completion_tokens: 28,
      load_ms: 2300,
      peak_resident_bytes: 3 * 1024 ** 3,
      model_id: "qwen3-4b-q4_k_m",
      backend: "b6000",
      profile: "balanced",
      accelerator: "cpu",
      context_length: 8192,
      gpu_layers: 0,
      threads: 6,
      kv_cache_type: "f16",
      prompt: "Count to ten.",
    });
    const page = await openSettings(host);
    const panel = page.getByTestId("hardware-panel");
    await expect.poll(() => panel.getByText("Memory pressure normal").count()).toBe(1);
    const text = await panel.textContent();
    for (const shown of [
      "Not paging",
      "linux Debian 12 · x86_64",
      "AMD Ryzen 7 7840U",
      "Mains power",
      "Not reported",
      "12 GB",
      "the memory that is free right now",
      "Based on the memory the system reports as available, less one reserve.",
      "The machine is not paging, so accumulated swap was not held against it.",
      "Qwen3 4B",
    ]) {
      expect(text).toContain(shown);
    }
    await panel.getByRole("button", { name: "Measure" }).click();
    await expect.poll(() => panel.getByText("12.3 tokens/s").count()).toBe(1);
    expect(await panel.textContent()).toContain('Prompt: "Count to ten.". Fixed, so two runs are comparable.');
    expect(host.invoked("run_benchmark")[0]?.args).toEqual({ maxTokens: null });
    expect(await accessibilityProblems(page)).toEqual([]);
    await page.close();
  });

  it("reads paging, power and cores as the machine reports them", async () => {
    const cases = [
      [{ swapouts_per_sec: 20, pageouts_per_sec: null, page_size_bytes: 4096 }, "Not paging"],
      [{ swapouts_per_sec: 300, pageouts_per_sec: null, page_size_bytes: 4096 }, "Paging lightly"],
      [{ swapouts_per_sec: 4096, pageouts_per_sec: 0, page_size_bytes: 4096 }, "Swapping heavily"],
      [{ swapouts_per_sec: 0, pageouts_per_sec: 8192, page_size_bytes: 4096 }, "Paging lightly"],
      [{ swapouts_per_sec: null, pageouts_per_sec: 10, page_size_bytes: 4096 }, "Paging not measured"],
    ] as const;
    for (const [paging, word] of cases) {
      const { host } = settingsHost();
      host.commands.get_hardware_report = () => ({
        ...HARDWARE_REPORT,
        hardware: {
          ...HARDWARE_REPORT.hardware,
          paging,
          power_source: { source: "battery", percent: paging.swapouts_per_sec === 20 ? 57 : null },
          cpu_cores_performance: 4,
          cpu_cores_efficiency: 6,
        },
      });
      const page = await openSettings(host);
      const panel = page.getByTestId("hardware-panel");
      await expect.poll(() => panel.getByText(word, { exact: true }).count()).toBe(1);
      const text = await panel.textContent();
      expect(text).toContain(paging.swapouts_per_sec === 20 ? "Battery 57%" : "Battery");
      expect(text).toContain("8 · 4P + 6E");
      await page.close();
    }
  });

  it("keeps Measure off without a ready model and asks again only once the last refresh answered", async () => {
    const { host } = settingsHost();
    host.commands.get_runtime_status = () => ({ state: "idle" });
    let answered = 0;
    let release = () => undefined as void;
    const slow = new Promise<void>((done) => (release = done));
    host.commands.get_hardware_report = async () => {
      if (answered++ === 0) return HARDWARE_REPORT;
      await slow;
      return HARDWARE_REPORT;
    };
    const { page } = await served.open({ host, clock: true });
    await page.getByRole("navigation").getByRole("button", { name: "Settings" }).click();
    // React reveals a loaded chunk on a short timer of its own.
    await expect
      .poll(async () => {
        await page.clock.runFor(50);
        return host.invoked("get_hardware_report").length;
      })
      .toBe(1);
    const panel = page.getByTestId("hardware-panel");
    await expect.poll(() => panel.getByText("Load a model to measure it.").count()).toBe(1);
    expect(await panel.getByRole("button", { name: "Measure" }).isDisabled()).toBe(true);
    // The second refresh hangs: two more ticks ask nothing more.
    await page.clock.runFor(10_000);
    await expect.poll(() => host.invoked("get_hardware_report").length).toBe(2);
    await page.clock.runFor(20_000);
    expect(host.invoked("get_hardware_report").length).toBe(2);
    release();
    await expect.poll(() => answered).toBe(2);
    await page.clock.runFor(10_000);
    await expect.poll(() => host.invoked("get_hardware_report").length).toBe(3);
    await page.close();
  });
});

describe("Settings: German and narrow", () => {
  it("speaks German at 820 px with no serious accessibility finding", async () => {
    const { host } = settingsHost({ language: "de" });
    host.commands.get_runtime_status = () => READY_STATUS;
    const { page } = await served.open({ host, width: 820 });
    await page.getByRole("navigation").getByRole("button", { name: "Einstellungen" }).click();
    await expect.poll(() => page.getByText("Speicherdruck normal", { exact: false }).count()).toBeGreaterThan(0);
    expect(await page.getByRole("heading", { level: 1 }).textContent()).toBe("Einstellungen");
    expect(await accessibilityProblems(page)).toEqual([]);
    await screenshot(page, "settings-820-de");
    await page.close();
  });
});
