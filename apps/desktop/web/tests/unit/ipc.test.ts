import { afterEach, describe, expect, it, vi } from "vitest";
import type { SorvanelHost } from "../../src/bridge/host";
import {
  IpcError,
  documentTaskErrorText,
  downloadErrorText,
  errorText,
  invokeCommand,
  listenEvent,
  normaliseRejection,
} from "../../src/bridge/ipc";
import { openExternalLink, pickFile, pickSavePath } from "../../src/bridge/dialogs";

// A translation function that shows which key and values were asked for.
const t = (key: string, values?: Record<string, unknown>) => (values ? `${key} ${JSON.stringify(values)}` : key);

type Invoke = SorvanelHost["invoke"];

function installHost(invoke: Invoke, extra: Partial<SorvanelHost> = {}) {
  const host = {
    invoke: vi.fn(invoke),
    listen: vi.fn(async () => () => undefined),
    dialog: { open: vi.fn(), save: vi.fn(), ask: vi.fn() },
    opener: { openUrl: vi.fn(async () => undefined) },
    ...extra,
  };
  vi.stubGlobal("window", { __SORVANEL__: host });
  return host;
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("rejection shapes", () => {
  it.each([
    ["an error record", { code: "not_found", message: "not found: model x" }, "not_found", "not found: model x"],
    ["a voice error record", { code: "voice.silence", message: "silence" }, "voice.silence", "silence"],
    ["a plain text", "missing required key modelId", "unknown", "missing required key modelId"],
    ["an Error", new TypeError("boom"), "unknown", "boom"],
    ["a record with a numeric code", { code: 5, message: "five" }, "unknown", '{"code":5,"message":"five"}'],
    ["nothing", undefined, "unknown", "undefined"],
    ["a number", 42, "unknown", "42"],
  ])("%s", (_name, reason, code, message) => {
    expect(normaliseRejection(reason)).toEqual({ code, message });
  });
});

describe("invokeCommand", () => {
  it("resolves with the command's result and passes name and arguments", async () => {
    const host = installHost(async () => ({ ok: 1 }));
    await expect(invokeCommand("get_partial_download", { modelId: "m" })).resolves.toEqual({ ok: 1 });
    expect(host.invoke).toHaveBeenCalledWith("get_partial_download", { modelId: "m" });
  });

  it("rejects with an IpcError and reports nothing for a backend error record", async () => {
    const host = installHost(async () => {
      throw { code: "storage", message: "storage error: locked" };
    });
    const failure = await invokeCommand("list_conversations").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(IpcError);
    expect(failure).toMatchObject({ name: "IpcError", code: "storage", message: "storage error: locked" });
    expect(host.invoke).toHaveBeenCalledTimes(1);
  });

  it("reports a rejection without an error record exactly once", async () => {
    const host = installHost(async (name) => {
      if (name === "report_interface_error") return null;
      throw "invalid args `modelId` for command `cancel_download`";
    });
    const failure = await invokeCommand("cancel_download", {}).catch((e: unknown) => e);
    expect(failure).toMatchObject({ code: "unknown" });
    await vi.waitFor(() => expect(host.invoke).toHaveBeenCalledTimes(2));
    expect(host.invoke).toHaveBeenLastCalledWith("report_interface_error", {
      command: "cancel_download",
      code: "unknown",
      detail: "invalid args `modelId` for command `cancel_download`",
    });
  });

  it("does not report a failing report", async () => {
    const host = installHost(async () => {
      throw new Error("bridge gone");
    });
    await expect(invokeCommand("app_info")).rejects.toMatchObject({ code: "unknown", message: "bridge gone" });
    // Let the fire-and-forget report and its own rejection settle.
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(vi.mocked(host.invoke).mock.calls.map(([name]) => name)).toEqual(["app_info", "report_interface_error"]);
  });

  it("outside the desktop application rejects with unsupported and calls nothing", async () => {
    vi.stubGlobal("window", {});
    await expect(invokeCommand("app_info")).rejects.toMatchObject({
      name: "IpcError",
      code: "unsupported",
      message: "Sorvanel commands are only available inside the desktop application.",
    });
    const unlisten = await listenEvent("ai://chat", () => undefined);
    expect(unlisten()).toBeUndefined();
    await expect(pickFile({ title: "x" })).resolves.toBeNull();
    await expect(openExternalLink("https://example.org", { title: "", body: "", open: "", cancel: "" })).resolves.toBe(false);
  });
});

describe("errorText", () => {
  it.each([
    [new IpcError("not_found", "x"), "error.not_found"],
    [new IpcError("disk_full", "x"), "error.disk_full"],
    [new IpcError("network", "x"), "error.network"],
    [new IpcError("unknown", "x"), "error.internal"],
    [new IpcError("voice.silence", "x"), "error.internal"],
    [new IpcError("agent.missing", "x"), "error.agent.missing"],
    [new IpcError("agent.several_names", "x"), "error.agent.several_names"],
    [new IpcError("agent.no_such_reason", "x"), "error.internal"],
    [new Error("plain"), "error.unknown"],
    [{ code: "not_found", message: "not an IpcError" }, "error.unknown"],
    ["text", "error.unknown"],
  ])("%o gives %s", (error, key) => {
    expect(errorText(error, t)).toBe(key);
  });

  it.each([
    ["runtime", "documents.failed"],
    ["io", "error.io"],
    ["cancelled", "error.internal"],
  ])("document task failure %s gives %s", (code, key) => {
    expect(documentTaskErrorText(code, t)).toBe(key);
  });

  it.each([
    ["disk_full", "", 'models.downloadFailed.disk_full {"button":"Resume"}'],
    ["network", "cannot reach huggingface.co", 'models.downloadFailed.network {"button":"Resume"}'],
    ["invalid_input", "checksum mismatch", "models.downloadFailed.checksum"],
    ["invalid_input", "invalid input: checksum mismatch", "error.invalid_input"],
    ["invalid_input", "needs 4200 MB but this disk has 812 MB free", "models.blocked.disk_space"],
    ["invalid_input", "this disk has MB free", "error.invalid_input"],
    ["runtime", "x", "error.runtime"],
    ["weird", "x", "error.internal"],
  ])("download failure %s / %j", (code, message, text) => {
    expect(downloadErrorText(code, message, "Resume", t)).toBe(text);
  });
});

describe("dialogs and links", () => {
  it("takes the first path of a list and offers the save dialog its name and filters", async () => {
    const open = vi.fn(async () => ["/a.gguf", "/b.gguf"]);
    const save = vi.fn(async () => null);
    installHost(async () => null, { dialog: { open, save, ask: vi.fn() } });
    await expect(pickFile({ title: "Pick", filters: [{ name: "GGUF model", extensions: ["gguf"] }] })).resolves.toBe("/a.gguf");
    expect(open).toHaveBeenCalledWith({
      title: "Pick",
      filters: [{ name: "GGUF model", extensions: ["gguf"] }],
      directory: false,
      multiple: false,
    });
    await expect(pickSavePath({ title: "Save", defaultPath: "x.txt" })).resolves.toBeNull();
  });

  it("opens an address only after the user agreed, and never a non-web address", async () => {
    const ask = vi.fn(async () => false);
    const host = installHost(async () => null, { dialog: { open: vi.fn(), save: vi.fn(), ask } });
    const labels = { title: "Open?", body: "Check it", open: "Open", cancel: "Cancel" };
    await expect(openExternalLink("https://example.org/x", labels)).resolves.toBe(false);
    expect(ask).toHaveBeenCalledWith({
      title: "Open?",
      message: "Check it\n\nhttps://example.org/x",
      kind: "warning",
      okLabel: "Open",
      cancelLabel: "Cancel",
    });
    expect(host.opener.openUrl).not.toHaveBeenCalled();
    ask.mockResolvedValue(true);
    await expect(openExternalLink("https://example.org/x", labels)).resolves.toBe(true);
    expect(host.opener.openUrl).toHaveBeenCalledWith("https://example.org/x");
    await expect(openExternalLink("file:///etc/passwd", labels)).resolves.toBe(false);
    await expect(openExternalLink("javascript:alert(1)", labels)).resolves.toBe(false);
    expect(host.opener.openUrl).toHaveBeenCalledTimes(1);
    expect(ask).toHaveBeenCalledTimes(2);
  });
});
