// What the page tests share: a loopback server for a built page, Debian's
// Chromium driven by playwright-core, and a fake desktop host that records
// every call the page makes.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { createRequire } from "node:module";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser as PlaywrightBrowser, type Page } from "playwright-core";
import react from "@vitejs/plugin-react";
import { build } from "vite";
import { afterAll, beforeAll } from "vitest";

export const WEB_ROOT = fileURLToPath(new URL("../..", import.meta.url));
export const DIST = join(WEB_ROOT, "dist");
export const ARTIFACTS = process.env.SORVANEL_TEST_ARTIFACTS ?? join(WEB_ROOT, "test-results");

const CHROMIUM = process.env.SORVANEL_CHROMIUM ?? "/usr/bin/chromium";
const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// The policy the desktop shell sends with the page, less its own two
// protocols: the page must work with no inline script.
const CONTENT_POLICY = [
  "default-src 'self'",
  "img-src 'self' data: blob:",
  "style-src 'self' 'unsafe-inline'",
  "font-src 'self' data:",
  "script-src 'self'",
  "connect-src 'self'",
  "object-src 'none'",
  "base-uri 'self'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join("; ");

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
};

export interface StaticSite {
  url: string;
  close(): Promise<void>;
}

export async function serveFolder(folder: string): Promise<StaticSite> {
  const root = resolve(folder);
  const server: Server = createServer((request, response) => {
    const path = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
    const file = normalize(join(root, path === "/" ? "index.html" : decodeURIComponent(path)));
    if (!file.startsWith(root + sep)) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = readFileSync(file);
      response.writeHead(200, {
        "content-type": TYPES[extname(file)] ?? "application/octet-stream",
        "content-security-policy": CONTENT_POLICY,
        "cache-control": "no-store",
      });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}

export interface Browser {
  browser: PlaywrightBrowser;
  close(): Promise<void>;
}

// Playwright starts Chromium with a fresh, empty --user-data-dir of its own
// for every launch. Each test page gets a context of its own, so a fake clock
// installed by one test never reaches another.
export async function launchBrowser(): Promise<Browser> {
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
  return { browser, close: () => browser.close() };
}

export async function screenshot(page: Page, name: string): Promise<string> {
  mkdirSync(ARTIFACTS, { recursive: true });
  const path = join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// The serious and critical findings of axe-core on the page as it stands, one
// line each with the rule, what it asks for and the elements at fault. Rules
// axe cannot decide alone ("needs review", such as a label on an element whose
// role allows none) count too: each is a fault a person would have to rule
// out. The engine is evaluated through the driver, so the page's content
// policy, which allows no inline script, stays as it is.
export async function accessibilityProblems(page: Page): Promise<string[]> {
  type Axe = typeof import("axe-core");
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async () => {
    // Colours caught mid-transition (a theme just switched) are no finding.
    // Ending one transition can start another (a child inherits the colour
    // that just changed), so end them until none is left, a frame at a time.
    for (let round = 0; round < 20 && document.getAnimations().length > 0; ++round) {
      for (const animation of document.getAnimations()) {
        try {
          animation.finish();
        } catch {
          // An endless animation (a spinner) cannot end; it changes no colour.
        }
      }
      await new Promise((done) => requestAnimationFrame(done));
    }
    const { axe } = window as unknown as { axe: Axe };
    const { violations, incomplete } = await axe.run(document, { resultTypes: ["violations", "incomplete"] });
    const serious = (found: typeof violations, verdict: string) =>
      found
        .filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => `${v.id} (${v.impact}${verdict}): ${v.help}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
    return [...serious(violations, ""), ...serious(incomplete, ", needs review")];
  });
}

// A rejection as the host delivers it: an error record, or a plain text.
export class Rejection {
  constructor(readonly reason: unknown) {}
}

export type Handler = (args: Record<string, unknown> | undefined) => unknown | Promise<unknown>;

export interface HostCall {
  kind: "invoke" | "open" | "save" | "ask" | "openUrl" | "listen";
  name: string;
  args: unknown;
  // Whether the page's root element held anything when the call was made.
  rendered: boolean;
}

export const READY_STATUS = {
  state: "ready",
  model_id: "qwen3-4b-q4_k_m",
  backend: "b6000",
  accelerator: "cpu",
  context_length: 8192,
  gpu_layers: 0,
  threads: 6,
  port: 40123,
  pid: 4242,
  loaded_at: 1_800_000_000,
  load_ms: 2300,
  thinking: "optional",
  threads_basis: "plan",
};

export const APP_INFO = {
  name: "Sorvanel",
  version: "1.1.0-beta.5",
  host_api_version: "0.2.0",
  schema_version: 3,
  data_dir: "/home/ada/.local/share/com.sorvanel.desktop",
  models_dir: "/home/ada/.local/share/com.sorvanel.desktop/models",
  plugins_dir: "/home/ada/.local/share/com.sorvanel.desktop/plugins",
  target_os: "linux",
  target_arch: "x86_64",
  author: "Created by the Sorvanel developers",
  vendor: "Sorvanel developers",
  homepage: "https://sorvanel.invalid",
  update_feed: true,
  initial_section: null as string | null,
  models_dir_problem: null as string | null,
  database_problem: null as string | null,
};

export const STORED_SETTINGS = {
  language: "en",
  theme: "light",
  performance_profile: "balanced",
  memory_policy: "balanced",
  models_dir: null,
  data_dir: null,
  telemetry_enabled: false,
  allow_remote_ai: false,
  max_concurrent_downloads: 2,
  selected_model_id: "qwen3-4b-q4_k_m",
  auto_load_last_model: true,
  unload_after_idle_minutes: null,
  context_length_override: null,
  threads_override: null,
  onboarding_completed: true,
  voice_language: "auto",
  speech_model_id: null,
  chat_thinking: false,
};

export const HARDWARE_REPORT = {
  hardware: {
    os: "linux",
    os_version: "Debian 12",
    arch: "x86_64",
    cpu_brand: "AMD Ryzen 7 7840U",
    cpu_cores_physical: 8,
    cpu_cores_performance: null,
    cpu_cores_efficiency: null,
    gpu_name: null,
    gpu_cores: null,
    accelerators: ["cpu"],
    unified_memory: false,
    total_memory_bytes: 32 * 1024 ** 3,
    available_memory_bytes: 20 * 1024 ** 3,
    wired_memory_bytes: null,
    compressed_memory_bytes: null,
    swap_used_bytes: 0,
    swap_total_bytes: 8 * 1024 ** 3,
    free_disk_bytes: 200 * 1024 ** 3,
    power_source: { source: "ac", percent: null },
    thermal: "unknown",
    memory_pressure: "normal",
    paging: { swapouts_per_sec: 0, pageouts_per_sec: 0, page_size_bytes: 4096 },
    measured_at: 1_800_000_000,
  },
  profile: "balanced",
  budget: {
    bytes: 12 * 1024 ** 3,
    basis: "available_memory",
    reasons: ["hardware.budget.from_available", "hardware.budget.pressure_normal", "hardware.budget.not_paging"],
  },
  recommended_threads: 6,
  backend_version: "b6000",
  backend_flag_count: 212,
};

export const RECOMMENDATIONS = [
  { tier: "fast", model_id: "qwen3-1.7b-q4_k_m", model_name: "Qwen3 1.7B", reasons: ["models.why.fast"] },
  { tier: "balanced", model_id: "qwen3-4b-q4_k_m", model_name: "Qwen3 4B", reasons: ["models.why.balanced"] },
  { tier: "quality", model_id: "qwen3-8b-q4_k_m", model_name: "Qwen3 8B", reasons: ["models.why.quality"] },
];

export const PLUGIN_RUNTIME_INFO = {
  host_api_version: "0.2.0",
  host_functions: [
    { name: "sorvanel_log", permission: null },
    { name: "sorvanel_infer", permission: "ai_inference" },
    { name: "sorvanel_storage_get", permission: "storage_local" },
    { name: "sorvanel_storage_set", permission: "storage_local" },
    { name: "sorvanel_clipboard_read", permission: "clipboard_read" },
    { name: "sorvanel_clipboard_write", permission: "clipboard_write" },
  ],
  memory_limit_bytes: 16_777_216,
  timeout_ms: 15_000,
  max_host_calls: 64,
  max_input_bytes: 1_048_576,
  max_output_bytes: 1_048_576,
  inference_is_mock: false,
};

export class FakeHost {
  readonly calls: HostCall[] = [];
  readonly commands: Record<string, Handler> = {
    app_info: () => APP_INFO,
    get_settings: () => STORED_SETTINGS,
    get_runtime_status: () => READY_STATUS,
    report_interface_error: () => null,
    // The chat is the first section, so every page asks for the list.
    list_conversations: () => [],
    // The Settings view's hardware panel asks for these when shown.
    get_hardware_report: () => HARDWARE_REPORT,
    get_model_recommendations: () => RECOMMENDATIONS,
    // The Plugins view reads these when it opens.
    list_plugins: () => [],
    plugin_runtime_info: () => PLUGIN_RUNTIME_INFO,
    plugin_logs: () => [],
  };
  openAnswer: unknown = null;
  // Events whose subscription the host refuses.
  refusedListens = new Set<string>();
  saveAnswer: string | null = null;
  askAnswer = false;

  invoked(name?: string): HostCall[] {
    return this.calls.filter((c) => c.kind === "invoke" && (name === undefined || c.name === name));
  }

  of(kind: HostCall["kind"]): HostCall[] {
    return this.calls.filter((c) => c.kind === kind);
  }

  private async answer(kind: HostCall["kind"], name: string, args: unknown, rendered: boolean) {
    this.calls.push({ kind, name, args, rendered });
    try {
      switch (kind) {
        case "invoke": {
          const handler = this.commands[name];
          if (!handler) return { ok: false, reason: `Command ${name} not found` };
          const value = await handler(args as Record<string, unknown> | undefined);
          if (value instanceof Rejection) return { ok: false, reason: value.reason };
          return { ok: true, value: value ?? null };
        }
        case "open":
          return { ok: true, value: this.openAnswer };
        case "save":
          return { ok: true, value: this.saveAnswer };
        case "ask":
          return { ok: true, value: this.askAnswer };
        case "listen":
          if (this.refusedListens.has(name)) return { ok: false, reason: `no channel for ${name}` };
          return { ok: true, value: null };
        default:
          return { ok: true, value: null };
      }
    } catch (error) {
      return { ok: false, reason: String(error) };
    }
  }

  // Delivers an event to every handler the page has subscribed.
  async emit(page: Page, event: string, payload: unknown): Promise<void> {
    await page.evaluate(
      ([name, value]) => {
        const registry = window as unknown as { __sorvanelListeners?: Map<string, Set<(p: unknown) => void>> };
        for (const handler of registry.__sorvanelListeners?.get(name as string) ?? []) handler(value);
      },
      [event, payload] as const,
    );
  }

  // Installs window.__SORVANEL__ before any page script runs, as the shell does.
  async install(page: Page): Promise<void> {
    await page.exposeFunction(
      "__sorvanelFake",
      (kind: HostCall["kind"], name: string, args: unknown, rendered: boolean) =>
        this.answer(kind, name, args, rendered),
    );
    await page.addInitScript(() => {
      type Answer = { ok: boolean; value?: unknown; reason?: unknown };
      const call = (kind: string, name: string, args?: unknown) =>
        (
          window as unknown as {
            __sorvanelFake: (k: string, n: string, a: unknown, r: boolean) => Promise<Answer>;
          }
        )
          .__sorvanelFake(kind, name, args, (document.getElementById("root")?.childNodes.length ?? 0) > 0)
          .then((answer) => (answer.ok ? answer.value : Promise.reject(answer.reason)));
      Object.defineProperty(window, "__SORVANEL__", {
        value: Object.freeze({
          invoke: (command: string, args?: unknown) => call("invoke", command, args),
          // Handlers stay reachable from the test through __sorvanelEmit.
          listen: (event: string, handler: (payload: unknown) => void) =>
            call("listen", event).then(() => {
              const registry = window as unknown as { __sorvanelListeners?: Map<string, Set<(p: unknown) => void>> };
              registry.__sorvanelListeners ??= new Map();
              const handlers = registry.__sorvanelListeners.get(event) ?? new Set();
              registry.__sorvanelListeners.set(event, handlers);
              handlers.add(handler);
              return () => void handlers.delete(handler);
            }),
          dialog: Object.freeze({
            open: (options: unknown) => call("open", "", options),
            save: (options: unknown) => call("save", "", options),
            ask: (options: unknown) => call("ask", "", options),
          }),
          opener: Object.freeze({ openUrl: (url: string) => call("openUrl", url) }),
        }),
      });
    });
  }
}

const CLOCK_START = Date.UTC(2026, 0, 15, 9, 0);

export interface PageSession {
  page: Page;
  host: FakeHost;
  problems: string[];
}

// Opens a fresh page with a fake host (or none, for a plain browser) and
// collects script errors and policy violations the page runs into.
export interface OpenOptions {
  host?: FakeHost | null;
  clock?: boolean;
  width?: number;
}

export async function openPage(browser: Browser, url: string, options: OpenOptions = {}): Promise<PageSession> {
  const context = await browser.browser.newContext({ viewport: { width: options.width ?? 1180, height: 780 } });
  const page = await context.newPage();
  // A page still open when the file's browser closes closes with it; its
  // context is gone by then, and that is no failure of the test.
  page.on("close", () => void context.close().catch(() => undefined));
  const problems: string[] = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  // A failed resource load is reported by its response, with its address;
  // the browser's own favicon request is no concern of the page.
  page.on("console", (message) => {
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) {
      problems.push(`console: ${message.text()}`);
    }
  });
  page.on("response", (response) => {
    if (response.status() >= 400 && !response.url().endsWith("/favicon.ico")) {
      problems.push(`${response.status()} ${response.url()}`);
    }
  });
  const host = options.host === undefined ? new FakeHost() : options.host;
  if (host) await host.install(page);
  if (options.clock) {
    // Frozen from the start: the page's timers move only when a test says so.
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(CLOCK_START + 1);
  }
  await page.goto(url);
  // The interface draws its first frame once its script chunk has run and the
  // boot answers are in, which may be after the load event. A frozen clock
  // leaves that to the test.
  if (!options.clock) await page.waitForSelector("#root > *", { state: "attached" });
  return { page, host: host ?? new FakeHost(), problems };
}

// One served page and one browser for a whole test file, both closed after
// it. `folder` names the built page (the interface's by default).
export function useServedPage(folder: () => string | Promise<string> = () => DIST): {
  open: (options?: OpenOptions) => Promise<PageSession>;
} {
  let site: StaticSite | undefined;
  let browser: Browser | undefined;
  beforeAll(async () => {
    const root = await folder();
    if (!existsSync(join(root, "index.html"))) throw new Error(`no built page in ${root}: run \`npm run build\` first`);
    site = await serveFolder(root);
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await site?.close();
  });
  return {
    open: (options) => {
      if (!browser || !site) throw new Error("the page server has not started");
      return openPage(browser, site.url, options);
    },
  };
}

// A page of the tests' own (a folder beside this file with its index.html),
// built into a scratch folder for one test file and removed after it.
export function useTestPage(name: string): ReturnType<typeof useServedPage> {
  let out: string | undefined;
  afterAll(() => {
    if (out) rmSync(out, { recursive: true, force: true });
  });
  return useServedPage(async () => {
    out = mkdtempSync(join(tmpdir(), `sorvanel-${name}-`));
    await build({
      root: join(import.meta.dirname, name),
      configFile: false,
      logLevel: "silent",
      plugins: [react()],
      build: { outDir: out, emptyOutDir: true },
    });
    return out;
  });
}

const GIB = 1024 ** 3;

// One list_models entry: an installed, comfortably fitting model unless the
// test says otherwise.
export function modelEntry(id: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    name: `Model ${id}`,
    publisher: null as string | null,
    file_size_bytes: 2 * GIB,
    installed: true,
    downloadable: false,
    loaded: false,
    fit: "good",
    tier: null as string | null,
    recommended: false,
    compatibility: "compatible",
    reasons: [] as string[],
    loadable: true,
    needs_risk_confirmation: false,
    needs_load_warning: false,
    required_bytes: 3 * GIB,
    budget_bytes: 12 * GIB,
    planned_context_length: 8192,
    reduced_context_length: null as number | null,
    ...extra,
  };
}
