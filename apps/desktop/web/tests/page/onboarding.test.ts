import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { FakeHost, Rejection, STORED_SETTINGS, accessibilityProblems, modelEntry, screenshot, useServedPage } from "./browser";

const served = useServedPage();
const GB = 1024 ** 3;

// Catalogue entries not yet on disk, named by their id in capitals.
const entry = (id: string, extra: Record<string, unknown> = {}) =>
  modelEntry(id, { name: id.toUpperCase(), publisher: "Qwen", file_size_bytes: 2.5 * GB, installed: false, downloadable: true, ...extra });

const SMALL = entry("small", { file_size_bytes: 1.1 * GB, tier: "fast" });
const MIDDLE = entry("middle", { tier: "balanced" });
const HUGE = entry("huge", { fit: "too_large", tier: "quality" });

function firstRunHost(models: unknown[] = [SMALL, MIDDLE, HUGE]) {
  const host = new FakeHost();
  const state = { stored: { ...STORED_SETTINGS, onboarding_completed: false, chat_thinking: true } };
  host.commands.get_settings = () => state.stored;
  host.commands.save_settings = (args) => {
    state.stored = (args as { settings: typeof state.stored }).settings;
    return state.stored;
  };
  host.commands.list_models = () => models;
  host.commands.download_model = () => null;
  host.commands.cancel_download = () => null;
  return { host, state };
}

const step = (page: Page) => page.getByTestId("onboarding").locator(".onboarding__header").textContent();
const button = (page: Page, name: string) => page.getByRole("button", { name, exact: true });

async function toModelStep(page: Page) {
  await button(page, "Get started").click();
  await button(page, "Continue").click();
  await expect.poll(() => step(page)).toContain("Step 3 of 5");
}

describe("Onboarding", () => {
  it("leads from the first start through a download to the chat view", async () => {
    const { host, state } = firstRunHost();
    const { page, problems } = await served.open({ host });
    await expect.poll(() => page.getByRole("heading", { name: "Welcome to Sorvanel" }).count()).toBe(1);
    // No sidebar while the flow runs.
    expect(await page.getByRole("navigation").count()).toBe(0);
    expect(await accessibilityProblems(page)).toEqual([]);

    await button(page, "Get started").click();
    await expect.poll(() => page.getByText("AMD Ryzen 7 7840U").count()).toBe(1);
    await button(page, "Continue").click();
    // The balanced entry is proposed; the too-large one is no alternative.
    await expect.poll(() => page.getByText("MIDDLE is a good match.", { exact: false }).count()).toBe(1);
    expect(await page.getByRole("button", { pressed: true }).textContent()).toContain("MIDDLE");
    expect(await page.locator(".onboarding__option").count()).toBe(2);
    await page.locator(".onboarding__option", { hasText: "SMALL" }).click();
    expect(await page.getByText("SMALL is a good match.", { exact: false }).count()).toBe(1);
    expect(await accessibilityProblems(page)).toEqual([]);
    await button(page, "Continue").click();

    expect(await step(page)).toContain("Step 4 of 5");
    await button(page, "Download it").click();
    await expect.poll(() => host.invoked("download_model")[0]?.args).toEqual({ modelId: "small", restart: false });
    await expect.poll(() => host.of("listen").length).toBeGreaterThan(0);
    // Another model's progress is not this flow's.
    await host.emit(page, "models://download", { model_id: "middle", state: "downloading", received_bytes: 9, total_bytes: 10 });
    await host.emit(page, "models://download", { model_id: "small", state: "downloading", received_bytes: 512 * 1024 ** 2, total_bytes: 1.1 * GB });
    await expect.poll(() => page.locator("progress").getAttribute("value")).toBe(String(512 * 1024 ** 2));
    expect(await page.getByTestId("onboarding").textContent()).toContain("512 MB / 1.1 GB");
    expect(await button(page, "Back").count()).toBe(0);
    expect(await accessibilityProblems(page)).toEqual([]);
    await host.emit(page, "models://download", { model_id: "small", state: "verifying" });
    await expect.poll(() => page.getByText("Checking the download arrived complete and undamaged…").count()).toBe(1);
    await host.emit(page, "models://download", { model_id: "small", state: "done" });
    await expect.poll(() => step(page)).toContain("Step 5 of 5");
    await screenshot(page, "onboarding-ready");

    await button(page, "Start a conversation").click();
    await expect.poll(() => page.getByRole("navigation").count()).toBe(1);
    expect(await page.getByRole("navigation").getByRole("button", { name: "Chat" }).getAttribute("aria-current")).toBe("page");
    // Only the flag changed in the stored record.
    expect(state.stored).toEqual({ ...STORED_SETTINGS, onboarding_completed: true, chat_thinking: true });
    expect(problems).toEqual([]);
    await page.close();
  });

  it("goes straight to the ready page with an installed model that fits", async () => {
    const { host } = firstRunHost([SMALL, entry("local", { installed: true, downloadable: false, fit: "tight" })]);
    const { page } = await served.open({ host });
    await toModelStep(page);
    await expect.poll(() => page.getByText("LOCAL fits, but with little room to spare.", { exact: false }).count()).toBe(1);
    // One alternative only: no list of other sizes.
    expect(await page.getByText("Other sizes").count()).toBe(0);
    await button(page, "Continue").click();
    expect(await step(page)).toContain("Step 5 of 5");
    await page.close();
  });

  it("says so when nothing fits, and keeps Continue off", async () => {
    const { host } = firstRunHost([HUGE]);
    const { page } = await served.open({ host });
    await toModelStep(page);
    await expect.poll(() => page.getByText("Right now there is not enough free memory", { exact: false }).count()).toBe(1);
    expect(await button(page, "Continue").isDisabled()).toBe(true);
    await page.close();
  });

  it("returns the download actions after a cancel and a failure, and downloads again without restart", async () => {
    const { host } = firstRunHost();
    const { page } = await served.open({ host });
    await toModelStep(page);
    await button(page, "Continue").click();
    await button(page, "Download it").click();
    await button(page, "Cancel").click();
    await expect.poll(() => host.invoked("cancel_download")[0]?.args).toEqual({ modelId: "middle" });
    await host.emit(page, "models://download", { model_id: "middle", state: "cancelled" });
    await expect.poll(() => button(page, "Download it").count()).toBe(1);
    expect(await button(page, "Skip for now").count()).toBe(1);

    await button(page, "Download it").click();
    await host.emit(page, "models://download", { model_id: "middle", state: "failed", code: "network", message: "io error" });
    await expect
      .poll(() => page.getByRole("alert").textContent())
      .toContain("The download stopped because the connection to the server was lost.");
    expect(host.invoked("download_model").map((c) => c.args)).toEqual([
      { modelId: "middle", restart: false },
      { modelId: "middle", restart: false },
    ]);

    host.commands.download_model = () => new Rejection({ code: "disk_full", message: "no space" });
    await button(page, "Download it").click();
    await expect.poll(() => page.getByRole("alert").count()).toBe(1);
    expect(await button(page, "Download it").isEnabled()).toBe(true);
    await page.close();
  });

  it("skips to the Models view and stores the flag, even in German at 820 px", async () => {
    const { host, state } = firstRunHost();
    state.stored = { ...state.stored, language: "de" };
    const { page } = await served.open({ host, width: 820 });
    await expect.poll(() => page.getByRole("heading", { name: "Willkommen bei Sorvanel" }).count()).toBe(1);
    expect(await accessibilityProblems(page)).toEqual([]);
    await screenshot(page, "onboarding-820-de");
    await button(page, "Erst einmal überspringen").click();
    await expect.poll(() => page.getByRole("navigation").count()).toBe(1);
    expect(await page.getByRole("navigation").getByRole("button", { name: "Modelle" }).getAttribute("aria-current")).toBe("page");
    expect(state.stored.onboarding_completed).toBe(true);
    await page.close();
  });

  it("a failed save of the flag does not stop skipping", async () => {
    const { host } = firstRunHost();
    host.commands.save_settings = () => new Rejection({ code: "storage", message: "locked" });
    const { page } = await served.open({ host });
    await button(page, "Skip for now").click();
    await expect.poll(() => page.getByRole("navigation").count()).toBe(1);
    await page.close();
  });
});
