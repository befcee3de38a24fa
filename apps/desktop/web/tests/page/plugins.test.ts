import { describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { APP_INFO, FakeHost, Rejection, STORED_SETTINGS, accessibilityProblems, screenshot, useServedPage } from "./browser";

const served = useServedPage();

type Grant = { granted: string[]; allowed_hosts?: string[]; allowed_paths?: string[] };

interface Plugin {
  manifest: {
    id: string;
    name: string;
    version: string;
    host_api: string;
    kind: string;
    description: string | null;
    permissions: string[];
    capabilities: { id: string; title: string; description: null; entry: null }[];
    [key: string]: unknown;
  };
  enabled: boolean;
  granted: Grant;
  installed_at: number;
  path: string;
  compatible: boolean;
  entry_sha256: string | null;
}

const ALL_PERMISSIONS: [string, string][] = [
  ["ai_inference", "Run local AI models"],
  ["documents_read", "Read the document you open"],
  ["documents_write", "Change the document you open"],
  ["clipboard_read", "Read the clipboard"],
  ["clipboard_write", "Replace the clipboard"],
  ["fs_read_scoped", "Read files in a folder you choose"],
  ["fs_write_scoped", "Write files in a folder you choose"],
  ["network_hosts", "Reach specific network hosts"],
  ["storage_local", "Keep its own local settings"],
  ["notifications", "Show notifications"],
];

function plugin(id: string, extra: Omit<Partial<Plugin>, "manifest"> & { manifest?: Partial<Plugin["manifest"]> } = {}): Plugin {
  const { manifest, ...rest } = extra;
  return {
    manifest: {
      id,
      name: `Plugin ${id}`,
      version: "1.2.0",
      host_api: "^0.2",
      kind: "wasm",
      description: null,
      author: null,
      license: null,
      homepage: null,
      entrypoint: "plugin.wasm",
      permissions: [],
      capabilities: [
        { id: "shout", title: "Shout", description: null, entry: null },
        { id: "whisper", title: "Whisper", description: null, entry: null },
      ],
      model_requirement: { min_context_length: null, min_memory_bytes: null, preferred_model_ids: [] },
      sha256: null,
      ...manifest,
    },
    enabled: true,
    granted: { granted: [], allowed_hosts: [], allowed_paths: [] },
    installed_at: 1_800_000_000,
    path: `/home/ada/.local/share/com.sorvanel.desktop/plugins/${id}`,
    compatible: true,
    entry_sha256: null,
    ...rest,
  };
}

// Echo asks for inference, the clipboard and the network; it holds the
// clipboard grant and one allowed host that the view cannot edit.
const ECHO = plugin("echo", {
  manifest: {
    name: "Echo tools",
    description: "Repeats what you give it.",
    permissions: ["ai_inference", "clipboard_read", "network_hosts"],
  },
  granted: { granted: ["clipboard_read"], allowed_hosts: ["example.org"], allowed_paths: ["/home/ada/notes"] },
});

// A backend that keeps what the view changes, so every refresh shows it.
function pluginsHost(initial: Plugin[] = [ECHO], language = "en"): FakeHost & { plugins: Plugin[] } {
  const host = Object.assign(new FakeHost(), { plugins: structuredClone(initial) });
  host.commands.app_info = () => ({ ...APP_INFO, initial_section: "plugins" });
  host.commands.get_settings = () => ({ ...STORED_SETTINGS, language });
  host.commands.list_plugins = () => host.plugins;
  const find = (id: unknown) => host.plugins.find((p) => p.manifest.id === id);
  host.commands.set_plugin_enabled = (args) => {
    const found = find(args?.id);
    if (!found) return new Rejection({ code: "not_found", message: `not found: plugin ${String(args?.id)}` });
    found.enabled = args?.enabled as boolean;
    return found;
  };
  host.commands.set_plugin_grant = (args) => {
    const request = args?.request as { id: string; grant: Grant };
    const found = find(request.id);
    if (!found) return new Rejection({ code: "not_found", message: `not found: plugin ${request.id}` });
    found.granted = request.grant;
    return found;
  };
  host.commands.uninstall_plugin = (args) => {
    host.plugins = host.plugins.filter((p) => p.manifest.id !== args?.id);
    return null;
  };
  return host;
}

async function openPlugins(host: FakeHost, width?: number): Promise<{ page: Page; problems: string[] }> {
  const session = await served.open({ host, width });
  await expect.poll(() => host.invoked("plugin_logs").length).toBe(1);
  return session;
}

const card = (page: Page, id: string): Locator => page.locator(`[data-plugin-id="${id}"]`);
const banner = (page: Page) => page.getByTestId("plugins-error");
const lastArgs = (host: FakeHost, name: string) => host.invoked(name).at(-1)?.args;
const listReads = (host: FakeHost) => host.invoked("list_plugins").length;

describe("Plugins: reading, the sandbox and installing", () => {
  it("shows only the header and the install card until the first read answers, then the sandbox", async () => {
    const host = pluginsHost([]);
    let answer: (value: unknown) => void = () => undefined;
    host.commands.plugin_logs = () => new Promise((done) => (answer = done));
    const { page } = await openPlugins(host);
    await expect.poll(() => page.getByRole("heading", { name: "Plugins", level: 1 }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "Choose a plugin folder" }).isEnabled()).toBe(true);
    for (const absent of ["Sandbox", "No plugins installed", "Plugin log"]) {
      expect(await page.getByText(absent, { exact: true }).count(), absent).toBe(0);
    }
    answer([]);

    const sandbox = page.getByTestId("plugins-sandbox");
    await expect.poll(() => sandbox.count()).toBe(1);
    expect(await sandbox.locator(".badge--accent").textContent()).toBe("Host API 0.2.0");
    expect(await sandbox.locator("dd").allTextContents()).toEqual(["16 MB", "15,000 ms", "64"]);
    expect(await sandbox.locator(".plugins__badges .badge").allTextContents()).toEqual([
      "sorvanel_log · no permission needed",
      "sorvanel_infer · Run local AI models",
      "sorvanel_storage_get · Keep its own local settings",
      "sorvanel_storage_set · Keep its own local settings",
      "sorvanel_clipboard_read · Read the clipboard",
      "sorvanel_clipboard_write · Replace the clipboard",
    ]);
    expect(await page.getByText("No plugins installed").count()).toBe(1);
    // The log card belongs to installed plug-ins only.
    expect(await page.getByTestId("plugins-log").count()).toBe(0);
    await page.close();
  });

  it("installs from the chosen folder, is busy meanwhile, and lists the new plug-in disabled", async () => {
    const host = pluginsHost([]);
    let finish: () => void = () => undefined;
    host.commands.install_plugin = () =>
      new Promise((done) => {
        finish = () => {
          const installed = plugin("echo", { enabled: false });
          host.plugins.push(installed);
          done(installed);
        };
      });
    const { page } = await openPlugins(host);
    const install = page.getByTestId("plugins-install");

    // A cancelled picker installs nothing.
    await install.click();
    await expect.poll(() => host.of("open").length).toBe(1);
    expect(host.of("open")[0]?.args).toEqual({ title: "Install a plugin", directory: true, multiple: false });
    await page.waitForTimeout(100);
    expect(host.invoked("install_plugin")).toEqual([]);

    host.openAnswer = "/home/ada/echo-plugin";
    await install.click();
    await expect.poll(() => lastArgs(host, "install_plugin")).toEqual({ sourcePath: "/home/ada/echo-plugin" });
    await expect.poll(() => install.isDisabled()).toBe(true);
    finish();
    await expect.poll(() => card(page, "echo").count()).toBe(1);
    expect(await install.isEnabled()).toBe(true);
    expect(listReads(host)).toBe(2);
    expect(await card(page, "echo").getByText("Enable the plugin to run it.").count()).toBe(1);
    expect(await card(page, "echo").getByRole("switch", { name: "Disabled" }).getAttribute("aria-checked")).toBe("false");
    expect(await page.getByText("No plugins installed").count()).toBe(0);
    await page.close();
  });

  it("shows a failed install as the generic text, keeps the list, and lets the user try again", async () => {
    const host = pluginsHost();
    host.openAnswer = "/home/ada/broken";
    host.commands.install_plugin = () =>
      new Rejection({ code: "plugin", message: "plugin error: package is missing sorvanel-plugin.json" });
    const { page } = await openPlugins(host);
    await page.getByTestId("plugins-install").click();
    await expect.poll(() => banner(page).textContent()).toBe("The plugin could not be processed.");
    expect(await page.getByText("sorvanel-plugin.json").count()).toBe(0);
    expect(listReads(host)).toBe(1);
    expect(await card(page, "echo").count()).toBe(1);
    expect(await page.getByTestId("plugins-install").isEnabled()).toBe(true);
    // A read that succeeds clears the banner.
    await page.getByTestId("plugins-log-retry").click();
    await expect.poll(() => banner(page).count()).toBe(0);
    await page.close();
  });
});

describe("Plugins: the plug-in card", () => {
  it("shows the facts, the description and whether a model is loaded", async () => {
    const host = pluginsHost([ECHO, plugin("plain")]);
    const { page } = await openPlugins(host);
    const echo = card(page, "echo");
    await expect.poll(() => echo.getByRole("heading", { level: 2 }).textContent()).toBe("Echo tools");
    expect(await echo.locator(".plugins__card-facts").textContent()).toBe(
      `Version 1.2.0Host API ^0.2Installed ${await installedAt(page, "en")}`,
    );
    expect(await echo.getByText("Repeats what you give it.").count()).toBe(1);
    expect(await echo.getByText("Uses the loaded model: qwen3-4b-q4_k_m").count()).toBe(1);
    expect(await echo.locator(".plugins__badges .badge").allTextContents()).toEqual(["Shout", "Whisper"]);
    // A plug-in that does not ask for inference says nothing about models.
    expect(await card(page, "plain").getByText(/loaded model|No model loaded/).count()).toBe(0);
    await page.close();

    const idle = pluginsHost([ECHO]);
    idle.commands.get_runtime_status = () => ({ state: "idle" });
    const second = await openPlugins(idle);
    await expect
      .poll(() => card(second.page, "echo").getByText("No model loaded, so it cannot run AI capabilities").count())
      .toBe(1);
    await second.page.close();
  });

  it("switches a plug-in off and on, and keeps the old position when the backend refuses", async () => {
    const host = pluginsHost();
    const { page } = await openPlugins(host);
    const echo = card(page, "echo");
    await echo.getByRole("switch", { name: "Enabled" }).click();
    await expect.poll(() => lastArgs(host, "set_plugin_enabled")).toEqual({ id: "echo", enabled: false });
    await expect.poll(() => echo.getByRole("switch", { name: "Disabled" }).getAttribute("aria-checked")).toBe("false");
    expect(await echo.getByText("Enable the plugin to run it.").count()).toBe(1);
    expect(await echo.getByTestId("plugin-run").count()).toBe(0);

    host.commands.set_plugin_enabled = () =>
      new Rejection({ code: "plugin", message: "plugin error: plugin echo is not compatible with host API 0.2.0" });
    await echo.getByRole("switch", { name: "Disabled" }).click();
    await expect.poll(() => banner(page).textContent()).toBe("The plugin could not be processed.");
    expect(await echo.getByRole("switch", { name: "Disabled" }).getAttribute("aria-checked")).toBe("false");
    expect(listReads(host)).toBe(2);
    await page.close();
  });

  it("marks an incompatible plug-in and does not let it be switched on", async () => {
    const host = pluginsHost([plugin("old", { compatible: false, enabled: false })]);
    const { page } = await openPlugins(host);
    const old = card(page, "old");
    await expect.poll(() => old.locator(".badge--danger").textContent()).toBe("Incompatible with this version of Sorvanel");
    expect(await old.getByRole("switch", { name: "Disabled" }).isDisabled()).toBe(true);
    expect(await old.getByText("Enable the plugin to run it.").count()).toBe(1);
    await page.close();
  });

  it("uninstalls after confirmation, closing the dialog before the command, and a cancel keeps it", async () => {
    const host = pluginsHost([ECHO, plugin("plain")]);
    let finish: () => void = () => undefined;
    const remove = host.commands.uninstall_plugin!;
    host.commands.uninstall_plugin = (args) => new Promise((done) => (finish = () => done(remove(args))));
    const { page } = await openPlugins(host);
    await card(page, "echo").getByRole("button", { name: "Delete" }).click();
    const dialog = page.getByRole("dialog");
    await expect.poll(() => dialog.getByRole("heading").textContent()).toBe("Echo tools");
    expect(await dialog.getByText("Remove this plugin and its files?").count()).toBe(1);
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(host.invoked("uninstall_plugin")).toEqual([]);

    await card(page, "echo").getByRole("button", { name: "Delete" }).click();
    await dialog.getByRole("button", { name: "Delete" }).click();
    await expect.poll(() => lastArgs(host, "uninstall_plugin")).toEqual({ id: "echo" });
    expect(await dialog.count()).toBe(0);
    finish();
    await expect.poll(() => card(page, "echo").count()).toBe(0);
    expect(await card(page, "plain").count()).toBe(1);
    await page.close();
  });
});

// The installation time as the page's browser writes it in a language, so the
// check does not depend on the machine's time zone.
async function installedAt(page: Page, locale: string): Promise<string> {
  return page.evaluate(
    (language) =>
      new Intl.DateTimeFormat(language, { dateStyle: "medium", timeStyle: "short" }).format(new Date(1_800_000_000 * 1000)),
    locale,
  );
}

describe("Plugins: grants", () => {
  it("names every permission, marks the sensitive ones and grants through the switches", async () => {
    const everything = plugin("all", { manifest: { permissions: ALL_PERMISSIONS.map(([name]) => name) } });
    const host = pluginsHost([everything]);
    const { page } = await openPlugins(host);
    const all = card(page, "all");
    await expect.poll(() => all.locator(".plugins__permission").count()).toBe(10);
    for (const [name, text] of ALL_PERMISSIONS) {
      const row = all.getByTestId(`plugin-permission-${name}`);
      expect(await row.locator(".plugins__permission-text").textContent(), name).toBe(
        ["documents_write", "fs_read_scoped", "fs_write_scoped", "network_hosts"].includes(name)
          ? `${text}Needs explicit consent`
          : text,
      );
      expect(await row.getByRole("switch", { name: text }).getAttribute("aria-checked"), name).toBe("false");
    }
    await all.getByRole("switch", { name: "Keep its own local settings" }).click();
    await expect.poll(() => lastArgs(host, "set_plugin_grant")).toEqual({
      request: { id: "all", grant: { granted: ["storage_local"], allowed_hosts: [], allowed_paths: [] } },
    });
    await expect
      .poll(() => all.getByRole("switch", { name: "Keep its own local settings" }).getAttribute("aria-checked"))
      .toBe("true");
    await page.close();
  });

  // Each change is built from the record as last read; hosts and paths go
  // back unchanged because the view cannot edit them.
  it.each([
    ["a switch turned off", (c: Locator) => c.getByRole("switch", { name: "Read the clipboard" }), []],
    [
      "a switch turned on",
      (c: Locator) => c.getByRole("switch", { name: "Run local AI models" }),
      ["clipboard_read", "ai_inference"],
    ],
    [
      "Grant all requested",
      (c: Locator) => c.getByTestId("plugin-grant-all"),
      ["ai_inference", "clipboard_read", "network_hosts"],
    ],
    ["Revoke all", (c: Locator) => c.getByTestId("plugin-revoke-all"), []],
  ])("%s sends the new list with the stored hosts and paths", async (_, control, granted) => {
    const host = pluginsHost();
    const { page } = await openPlugins(host);
    await control(card(page, "echo")).click();
    await expect.poll(() => lastArgs(host, "set_plugin_grant")).toEqual({
      request: { id: "echo", grant: { granted, allowed_hosts: ["example.org"], allowed_paths: ["/home/ada/notes"] } },
    });
    await expect.poll(() => listReads(host)).toBe(2);
    await page.close();
  });

  it("shows a refused grant as the generic text and leaves the switches where they were", async () => {
    const host = pluginsHost();
    host.commands.set_plugin_grant = () =>
      new Rejection({ code: "invalid_input", message: "invalid input: network_hosts granted without any allowed host" });
    const { page } = await openPlugins(host);
    const echo = card(page, "echo");
    await echo.getByTestId("plugin-grant-all").click();
    await expect.poll(() => banner(page).textContent()).toBe("That input is not valid.");
    expect(await page.getByText("without any allowed host").count()).toBe(0);
    expect(await echo.getByRole("switch", { name: "Run local AI models" }).getAttribute("aria-checked")).toBe("false");
    expect(await echo.getByRole("switch", { name: "Read the clipboard" }).getAttribute("aria-checked")).toBe("true");
    expect(listReads(host)).toBe(1);
    await page.close();
  });

  it("offers no grant buttons to a plug-in that asks for nothing", async () => {
    const host = pluginsHost([plugin("plain")]);
    const { page } = await openPlugins(host);
    const plain = card(page, "plain");
    await expect.poll(() => plain.getByText("This plugin requests no permissions.").count()).toBe(1);
    expect(await plain.getByTestId("plugin-grant-all").count()).toBe(0);
    expect(await plain.getByTestId("plugin-revoke-all").count()).toBe(0);
    expect(await plain.getByTestId("plugin-allow").count()).toBe(0);
    await page.close();
  });

  it("asks for inference in the runner until Allow grants it, keeping each permission once", async () => {
    // Hosts and paths left out of a grant go back as empty lists.
    const repeated = { ...ECHO, granted: { granted: ["clipboard_read", "clipboard_read"] } };
    const host = pluginsHost([repeated]);
    const { page } = await openPlugins(host);
    const echo = card(page, "echo");
    const request = echo.locator(".notice--warning");
    await expect.poll(() => request.textContent()).toBe("Echo tools is asking to Run local AI models. Allow");
    await echo.getByTestId("plugin-allow").click();
    await expect.poll(() => lastArgs(host, "set_plugin_grant")).toEqual({
      request: {
        id: "echo",
        grant: { granted: ["clipboard_read", "ai_inference"], allowed_hosts: [], allowed_paths: [] },
      },
    });
    await expect.poll(() => request.count()).toBe(0);
    await page.close();
  });
});

const HOSTILE = '<img src=x onerror="window.__SORVANEL__.invoke(\'pwned\')"><script>window.__SORVANEL__.invoke(\'pwned\')</script>';

describe("Plugins: running a capability", () => {
  it("runs the chosen capability on the input as typed and shows the output as text with its host calls", async () => {
    const host = pluginsHost();
    let answer: (value: unknown) => void = () => undefined;
    host.commands.run_plugin_capability = () => new Promise((done) => (answer = done));
    const { page, problems } = await openPlugins(host);
    const echo = card(page, "echo");
    const run = echo.getByTestId("plugin-run");
    await expect.poll(() => echo.getByText("Nothing has been run yet.").count()).toBe(1);
    expect(await echo.getByTestId("plugin-capability").inputValue()).toBe("shout");

    // Blanks alone cannot be run; surrounding blanks are sent.
    await echo.getByRole("textbox", { name: "Text to work on" }).fill("   ");
    expect(await run.isDisabled()).toBe(true);
    await echo.getByTestId("plugin-capability").selectOption({ label: "Whisper" });
    await echo.getByTestId("plugin-input").fill("  Hello there \n");
    await run.click();
    await expect
      .poll(() => lastArgs(host, "run_plugin_capability"))
      .toEqual({ pluginId: "echo", capabilityId: "whisper", input: "  Hello there \n", options: null });
    expect(await run.textContent()).toBe("Running…");
    expect(await run.isDisabled()).toBe(true);

    answer({
      output: `${HOSTILE}\n**not bold**\n  indented`,
      used_mock_ai: false,
      host_calls: [
        { function: "sorvanel_infer", outcome: "allowed" },
        { function: "sorvanel_clipboard_read", outcome: "denied", permission: "ClipboardRead" },
        { function: "sorvanel_storage_set", outcome: "failed", code: "storage" },
        { function: "sorvanel_log", outcome: "throttled" },
      ],
      duration_ms: 42,
    });
    const output = echo.getByTestId("plugin-output");
    await expect.poll(() => output.textContent()).toBe(`${HOSTILE}\n**not bold**\n  indented`);
    expect(await output.locator("*").count()).toBe(0);
    expect(await page.locator("img").count()).toBe(0);
    expect(await run.textContent()).toBe("Run");
    const facts = echo.getByTestId("plugin-run-facts");
    expect(await facts.locator("> span:not(.badge)").allTextContents()).toEqual(["Took 42 ms", "Host calls:"]);
    const badges = facts.locator(".badge");
    expect(await badges.allTextContents()).toEqual([
      "sorvanel_infer · allowed",
      "sorvanel_clipboard_read · refused",
      "sorvanel_storage_set · failed",
      "sorvanel_log · over budget",
    ]);
    expect(await badges.evaluateAll((all) => all.map((b) => b.className))).toEqual([
      "badge badge--positive",
      "badge badge--danger",
      "badge badge--warning",
      "badge badge--warning",
    ]);
    expect(await echo.getByText("did not come from a language model").count()).toBe(0);
    await page.waitForTimeout(200);
    expect(host.invoked("pwned")).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("warns above the output when the answer was not from a model, and lists no calls when none were made", async () => {
    const host = pluginsHost();
    host.commands.run_plugin_capability = () => ({ output: "", used_mock_ai: true, host_calls: [], duration_ms: 3 });
    const { page } = await openPlugins(host);
    const echo = card(page, "echo");
    await echo.getByTestId("plugin-input").fill("hi");
    await echo.getByTestId("plugin-run").click();
    await expect.poll(() => echo.locator(".notice--danger").textContent()).toContain("did not come from a language model");
    const warningFirst = await echo
      .locator(".notice--danger")
      .evaluate(
        (notice, output) => Boolean(notice.compareDocumentPosition(output!) & Node.DOCUMENT_POSITION_FOLLOWING),
        await echo.getByTestId("plugin-output").elementHandle(),
      );
    expect(warningFirst).toBe(true);
    expect(await echo.getByTestId("plugin-run-facts").textContent()).toBe("Took 3 ms");
    await page.close();
  });

  it("shows a failed run in its own runner, clears the earlier result, and each runner keeps its own", async () => {
    const host = pluginsHost([ECHO, plugin("plain")]);
    host.commands.run_plugin_capability = () => ({ output: "first", used_mock_ai: false, host_calls: [], duration_ms: 1 });
    const { page } = await openPlugins(host);
    const echo = card(page, "echo");
    await echo.getByTestId("plugin-input").fill("hi");
    await echo.getByTestId("plugin-run").click();
    await expect.poll(() => echo.getByTestId("plugin-output").textContent()).toBe("first");
    expect(await card(page, "plain").getByText("Nothing has been run yet.").count()).toBe(1);

    const failures = [
      [{ code: "permission_denied", message: "permission denied: plugin echo needs ClipboardRead" }, "That action is not permitted."],
      [
        { code: "plugin", message: "plugin error: plugin echo returned a malformed reply: expected value" },
        "The plugin could not be processed.",
      ],
      // A refusal of the shell itself has no error record.
      ["invalid args `input` for command `run_plugin_capability`", "Sorvanel could not carry out this action"],
    ] as const;
    for (const [reason, text] of failures) {
      host.commands.run_plugin_capability = () => new Rejection(reason);
      await echo.getByTestId("plugin-run").click();
      await expect.poll(() => echo.getByTestId("plugin-run-error").textContent()).toContain(text);
      // The backend's cause is shown beside the summary; the shell's refusal has none.
      const cause = echo.getByTestId("plugin-run-error-cause");
      if (typeof reason === "string") expect(await cause.count()).toBe(0);
      else {
        expect(await cause.textContent()).toBe(reason.message);
        // Summary and cause read as two sentences, never run together.
        expect(await echo.getByTestId("plugin-run-error").textContent()).toBe(`${text} ${reason.message}`);
      }
      expect(await echo.getByTestId("plugin-output").count()).toBe(0);
      expect(await echo.getByText("Nothing has been run yet.").count()).toBe(1);
    }
    expect(await page.getByText("needs ClipboardRead").count()).toBe(0);
    expect(await banner(page).count()).toBe(0);
    await page.close();
  });

  it("does nothing on Run for a plug-in without capabilities", async () => {
    const host = pluginsHost([plugin("empty", { manifest: { capabilities: [] } })]);
    const { page } = await openPlugins(host);
    const empty = card(page, "empty");
    await expect.poll(() => empty.getByTestId("plugin-capability").count()).toBe(1);
    expect(await empty.getByTestId("plugin-capability").locator("option").count()).toBe(0);
    await empty.getByTestId("plugin-input").fill("hi");
    await empty.getByTestId("plugin-run").click();
    await page.waitForTimeout(150);
    expect(host.invoked("run_plugin_capability")).toEqual([]);
    await page.close();
  });
});

describe("Plugins: the log", () => {
  it("shows the lines as text, reads them again on Retry, and keeps them when a read fails", async () => {
    const host = pluginsHost();
    const { page } = await openPlugins(host);
    const log = page.getByTestId("plugins-log");
    await expect.poll(() => log.getByText("Plugins have not logged anything yet.").count()).toBe(1);

    const lines = ["[info] echo: started", "[warn] echo: <b>loud</b> & clear"];
    host.commands.plugin_logs = () => lines;
    await page.getByTestId("plugins-log-retry").click();
    const panel = page.getByTestId("plugins-log-lines");
    await expect.poll(() => panel.textContent()).toBe(lines.join("\n"));
    expect(await panel.locator("*").count()).toBe(0);

    // The three reads replace what is shown together or not at all.
    host.plugins = [];
    host.commands.plugin_logs = () => new Rejection({ code: "storage", message: "storage error: locked" });
    await page.getByTestId("plugins-log-retry").click();
    await expect.poll(() => banner(page).textContent()).toBe("The local database could not complete the request.");
    expect(await panel.textContent()).toBe(lines.join("\n"));
    expect(await card(page, "echo").count()).toBe(1);
    await page.close();
  });
});

describe("Plugins: German, narrow window and accessibility", () => {
  it("words the whole view in German at 820 px with no serious accessibility finding", async () => {
    const host = pluginsHost([ECHO, plugin("old", { compatible: false, enabled: false })], "de");
    host.commands.plugin_logs = () => ["[info] echo: gestartet"];
    host.commands.run_plugin_capability = () => ({
      output: "Hallo",
      used_mock_ai: true,
      host_calls: [
        { function: "sorvanel_infer", outcome: "allowed" },
        { function: "sorvanel_clipboard_read", outcome: "denied", permission: "ClipboardRead" },
      ],
      duration_ms: 1200,
    });
    const { page, problems } = await openPlugins(host, 820);
    await expect.poll(() => page.getByRole("heading", { level: 1 }).textContent()).toBe("Erweiterungen");
    // Switching to the stored language is no reason to read everything again.
    expect(listReads(host)).toBe(1);
    const echo = card(page, "echo");
    await echo.getByRole("textbox", { name: "Text zum Bearbeiten" }).fill("Hallo");
    await echo.getByRole("button", { name: "Ausführen" }).click();
    await expect.poll(() => echo.getByTestId("plugin-output").textContent()).toBe("Hallo");

    const sandbox = page.getByTestId("plugins-sandbox");
    expect(await sandbox.locator("dd").allTextContents()).toEqual(["16 MB", "15.000 ms", "64"]);
    expect(await echo.locator(".plugins__card-facts").textContent()).toBe(
      `Version 1.2.0Host-API ^0.2Installiert ${await installedAt(page, "de")}`,
    );
    expect(await echo.getByTestId("plugin-run-facts").textContent()).toBe(
      "Dauer: 1200 msHost-Aufrufe:sorvanel_infer · erlaubtsorvanel_clipboard_read · abgelehnt",
    );
    expect(await echo.getByText("Verwendet das geladene Modell: qwen3-4b-q4_k_m").count()).toBe(1);
    expect(await echo.getByText("Echo tools möchte folgende Berechtigung: Lokale KI-Modelle ausführen.").count()).toBe(1);
    expect(await echo.getByText("Dieser Text stammt nicht von einem KI-Modell", { exact: false }).count()).toBe(1);
    expect(await card(page, "old").getByText("Nicht kompatibel mit dieser Sorvanel-Version").count()).toBe(1);
    expect(await card(page, "old").getByText("Aktiviere die Erweiterung, um sie auszuführen.").count()).toBe(1);
    expect(await page.getByRole("button", { name: "Erweiterungsordner wählen" }).count()).toBe(1);
    expect(await page.getByTestId("plugins-log").getByRole("heading").textContent()).toBe("Protokoll der Erweiterungen");
    // Nothing runs out of the window sideways.
    expect(await page.evaluate(() => document.querySelector(".main")!.scrollWidth <= window.innerWidth)).toBe(true);
    expect(await accessibilityProblems(page)).toEqual([]);
    await screenshot(page, "plugins-de-820");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("has no serious accessibility finding in English with a result, an error and the uninstall dialog", async () => {
    const host = pluginsHost([ECHO, plugin("plain", { manifest: { description: "Plain." } })]);
    host.commands.plugin_logs = () => ["[info] echo: started"];
    host.commands.run_plugin_capability = () => ({
      output: "x\n".repeat(80),
      used_mock_ai: false,
      host_calls: [{ function: "sorvanel_log", outcome: "throttled" }],
      duration_ms: 5,
    });
    const { page } = await openPlugins(host);
    const echo = card(page, "echo");
    await echo.getByTestId("plugin-input").fill("hi");
    await echo.getByTestId("plugin-run").click();
    await expect.poll(() => echo.getByTestId("plugin-output").count()).toBe(1);
    host.commands.set_plugin_grant = () => new Rejection({ code: "invalid_input", message: "x" });
    await echo.getByTestId("plugin-grant-all").click();
    await expect.poll(() => banner(page).count()).toBe(1);
    expect(await accessibilityProblems(page)).toEqual([]);
    await screenshot(page, "plugins-en");
    await card(page, "plain").getByRole("button", { name: "Delete" }).click();
    await expect.poll(() => page.getByRole("dialog").count()).toBe(1);
    expect(await accessibilityProblems(page)).toEqual([]);
    await page.close();
  });
});
