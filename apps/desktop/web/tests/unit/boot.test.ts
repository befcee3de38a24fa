import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The boot calls are started once per page, so each test loads the module afresh.
async function loadBoot() {
  return import("../../src/bridge/boot");
}

beforeEach(() => {
  vi.resetModules();
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("boot calls", () => {
  it("sends each boot command once however often they are asked for", async () => {
    const invoke = vi.fn(async (name: string) => name);
    vi.stubGlobal("window", { __SORVANEL__: { invoke } });
    const { bootCalls } = await loadBoot();
    const first = bootCalls();
    expect(bootCalls()).toBe(first);
    await expect(first).resolves.toEqual(["app_info", "get_settings", "get_runtime_status"]);
    expect(invoke.mock.calls.map(([name]) => name)).toEqual(["app_info", "get_settings", "get_runtime_status"]);
  });

  it("keeps a failure for the frame to read later, without an unhandled rejection meanwhile", async () => {
    const invoke = vi.fn(async (name: string) => {
      if (name === "get_settings") throw { code: "storage", message: "storage error: database is locked" };
      return null;
    });
    vi.stubGlobal("window", { __SORVANEL__: { invoke } });
    const { bootCalls } = await loadBoot();
    const boot = bootCalls();
    // Let the rejection settle before anything waits on it, as it does when
    // the backend answers before the first render has finished.
    await new Promise((done) => setTimeout(done, 10));
    await expect(boot).rejects.toMatchObject({ name: "IpcError", code: "storage" });
  });

  it("keeps the answers for the first render once all three have arrived", async () => {
    const invoke = vi.fn(async (name: string) => name);
    vi.stubGlobal("window", { __SORVANEL__: { invoke } });
    const { bootAnswers, bootSettled } = await loadBoot();
    expect(bootAnswers()).toBeUndefined();
    await bootSettled(1000);
    expect(bootAnswers()).toEqual(["app_info", "get_settings", "get_runtime_status"]);
  });

  it("stops waiting at its limit for a backend that does not answer, and after a failure", async () => {
    vi.stubGlobal("window", { __SORVANEL__: { invoke: () => new Promise(() => undefined) } });
    const silent = await loadBoot();
    await silent.bootSettled(20);
    expect(silent.bootAnswers()).toBeUndefined();

    vi.resetModules();
    vi.stubGlobal("window", { __SORVANEL__: { invoke: async () => Promise.reject(new Error("gone")) } });
    const failed = await loadBoot();
    // Far past the test's own time-out: only the failure can end this wait.
    await failed.bootSettled(600_000);
    expect(failed.bootAnswers()).toBeUndefined();
  });

  it("asks nothing outside the desktop application", async () => {
    vi.stubGlobal("window", {});
    const { bootCalls } = await loadBoot();
    expect(bootCalls()).toBeUndefined();
  });
});
