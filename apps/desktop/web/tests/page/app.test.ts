import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import {
  APP_INFO,
  DIST,
  FakeHost,
  Rejection,
  STORED_SETTINGS,
  screenshot,
  useServedPage,
} from "./browser";

const served = useServedPage();

const SECTIONS_EN = ["Chat", "Agent", "Models", "Plugins", "Documents", "Settings", "About"];
const SECTIONS_DE = ["Chat", "Agent", "Modelle", "Erweiterungen", "Dokumente", "Einstellungen", "Über"];

describe("the built page", () => {
  it("holds only the root element and loads its script and stylesheet with no inline code", () => {
    const html = readFileSync(join(DIST, "index.html"), "utf8");
    expect(html).toMatch(/^<!doctype html>\s*<html lang="en">/i);
    expect(html).toContain('<meta charset="UTF-8" />');
    expect(html).toContain('content="width=device-width, initial-scale=1.0"');
    expect(html).toContain('<meta name="color-scheme" content="light dark" />');
    expect(html).toContain("<title>Sorvanel</title>");
    expect(html).toMatch(/<script type="module" crossorigin src="\/assets\/[^"]+\.js"><\/script>/);
    expect(html).toMatch(/<link rel="stylesheet" crossorigin href="\/assets\/[^"]+\.css">/);
    // The interface's script and the English texts are named by the page, so
    // they are fetched with the entry.
    expect(html).toMatch(
      /<script type="module" crossorigin src="\/assets\/start-[^"]+\.js"><\/script>\s*<script type="module" crossorigin src="\/assets\/en-[^"]+\.js"><\/script>\s*<\/head>/,
    );
    expect(html).not.toContain("/assets/de-");
    expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/);
    expect(html).not.toMatch(/<style|\sstyle=/);
    expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);
  });
});

describe("boot and frame", () => {
  it("calls the three boot commands once, fills the sidebar and runs under the content policy", async () => {
    const { page, host, problems } = await served.open();
    const nav = page.getByRole("navigation", { name: "Sorvanel" });
    await expect.poll(() => nav.getByText("v1.1.0-beta.5").count()).toBe(1);
    // Asked for once each, before the first render, so the backend answers
    // while the page's script is read; the chat's own calls come after.
    const boot = ["app_info", "get_runtime_status", "get_settings"];
    expect(host.invoked().filter((c) => !c.rendered).map((c) => c.name).sort()).toEqual(boot);
    expect(host.invoked("app_info")).toHaveLength(1);
    expect(host.invoked("get_runtime_status")).toHaveLength(1);
    expect(await nav.getByRole("button").allTextContents()).toEqual(SECTIONS_EN);
    expect(await nav.getByRole("button", { name: "Chat" }).getAttribute("aria-current")).toBe("page");
    expect(await nav.getByRole("button", { name: "Models" }).getAttribute("title")).toBe("Models");
    await expect.poll(() => nav.locator(".badge--positive").textContent()).toBe("Ready · qwen3-4b-q4_k_m");
    expect(await nav.locator("footer").textContent()).toBe("Created by the Sorvanel developers");
    expect(await page.locator(".boot-error").count()).toBe(0);
    await nav.getByRole("button", { name: "Models" }).click();
    expect(await page.getByRole("heading", { level: 1 }).textContent()).toBe("Models");
    expect(await nav.getByRole("button", { name: "Models" }).getAttribute("aria-current")).toBe("page");
    expect(await nav.getByRole("button", { name: "Chat" }).getAttribute("aria-current")).toBeNull();
    expect(problems).toEqual([]);
    await page.close();
  });

  it("opens the section the program was started with", async () => {
    const host = new FakeHost();
    host.commands.app_info = () => ({ ...APP_INFO, initial_section: "about" });
    const { page } = await served.open({ host });
    await expect.poll(() => page.getByRole("heading", { level: 1 }).textContent()).toBe("About Sorvanel");
    await page.close();
  });

  it("keeps the defaults and shows the failure when one boot call fails", async () => {
    const host = new FakeHost();
    host.commands.get_settings = () => new Rejection({ code: "storage", message: "storage error: database is locked" });
    host.commands.app_info = () => ({ ...APP_INFO, initial_section: "about" });
    const { page } = await served.open({ host });
    await expect.poll(() => page.locator(".boot-error").textContent()).toBe("The local database could not complete the request.");
    const nav = page.getByRole("navigation");
    expect(await nav.locator(".brand__version").textContent()).toBe("—");
    expect(await nav.locator(".badge").textContent()).toBe("Loading…");
    // None of the answers was kept, so the initial section was not applied.
    expect(await page.getByRole("heading", { level: 1 }).textContent()).toBe("Chat");
    await page.close();
  });

  it("outside the desktop application says so and calls nothing", async () => {
    const { page, problems } = await served.open({ host: null, clock: true });
    await expect
      .poll(() => page.locator(".boot-error").textContent())
      .toBe("This page is running in a browser. Start the desktop application to use the core features.");
    await page.clock.runFor(8000);
    expect(await page.getByRole("navigation").getByRole("button").count()).toBe(7);
    await page.getByRole("button", { name: "About" }).click();
    await page.getByRole("button", { name: "Check for updates" }).click();
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("This build does not support that yet.");
    expect(await page.locator(".kv__value").allTextContents()).toEqual([
      "The Sorvanel developers",
      "—",
      "—",
      "—",
      "—",
    ]);
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe("runtime-status poll", () => {
  it("asks every 4,000 ms, keeps the latest answer and ignores a failed poll", async () => {
    const host = new FakeHost();
    const { page } = await served.open({ host, clock: true });
    const badge = page.getByRole("navigation").locator(".badge");
    await expect.poll(() => badge.textContent()).toBe("Ready · qwen3-4b-q4_k_m");
    expect(host.invoked("get_runtime_status")).toHaveLength(1);

    host.commands.get_runtime_status = () => ({ state: "loading", model_id: "gemma-3-4b" });
    await page.clock.runFor(3999);
    expect(host.invoked("get_runtime_status")).toHaveLength(1);
    await page.clock.runFor(1);
    await expect.poll(() => badge.textContent()).toBe("Loading the model… gemma-3-4b");
    expect(await badge.getAttribute("class")).toBe("badge badge--warning");
    expect(host.invoked("get_runtime_status")).toHaveLength(2);

    host.commands.get_runtime_status = () => new Rejection({ code: "runtime", message: "runtime error: gone" });
    await page.clock.runFor(4000);
    await expect.poll(() => host.invoked("get_runtime_status").length).toBe(3);
    expect(await badge.textContent()).toBe("Loading the model… gemma-3-4b");
    expect(await page.locator(".notice").count()).toBe(0);

    host.commands.get_runtime_status = () => ({ state: "not_configured", reason: "runtime.backend_missing" });
    await page.clock.runFor(4000);
    await expect.poll(() => badge.textContent()).toBe("The local AI runtime is unavailable.");
    expect(await badge.getAttribute("class")).toBe("badge badge--danger");
    await page.close();
  });
});

describe("language and theme", () => {
  it("follows the stored language in texts and the document's lang", async () => {
    const host = new FakeHost();
    host.commands.get_settings = () => ({ ...STORED_SETTINGS, language: "de" });
    const { page } = await served.open({ host });
    await expect.poll(() => page.locator("html").getAttribute("lang")).toBe("de");
    const nav = page.getByRole("navigation");
    expect(await nav.getByRole("button").allTextContents()).toEqual(SECTIONS_DE);
    expect(await nav.locator(".badge").textContent()).toBe("Bereit · qwen3-4b-q4_k_m");
    await nav.getByRole("button", { name: "Über" }).click();
    expect(await page.getByRole("heading", { level: 1 }).textContent()).toBe("Über Sorvanel");
    await page.close();
  });

  it("draws its very first frame in the stored language and theme", async () => {
    // Records the sidebar and the palette of the first frame React commits.
    class FirstFrameHost extends FakeHost {
      override async install(page: import("playwright-core").Page): Promise<void> {
        await super.install(page);
        await page.addInitScript(() => {
          new MutationObserver((_, observer) => {
            const labels = [...document.querySelectorAll(".nav__label")].map((label) => label.textContent);
            if (labels.length === 0) return;
            observer.disconnect();
            Object.assign(window, { __firstFrame: { labels, theme: document.documentElement.dataset.theme } });
          }).observe(document, { childList: true, subtree: true });
        });
      }
    }
    const host = new FirstFrameHost();
    host.commands.get_settings = () => ({ ...STORED_SETTINGS, language: "de", theme: "dark" });
    const { page } = await served.open({ host });
    await expect.poll(() => page.evaluate(() => (window as { __firstFrame?: unknown }).__firstFrame)).toEqual({
      labels: SECTIONS_DE,
      theme: "dark",
    });
    await page.close();
  });

  it("applies a dark theme and follows the system only while the theme is system", async () => {
    const background = (page: import("playwright-core").Page) =>
      page.evaluate(() => getComputedStyle(document.body).backgroundColor);

    const dark = new FakeHost();
    dark.commands.get_settings = () => ({ ...STORED_SETTINGS, theme: "dark" });
    const first = await served.open({ host: dark });
    await expect.poll(() => first.page.locator("html").getAttribute("data-theme")).toBe("dark");
    expect(await background(first.page)).toBe("rgb(16, 16, 20)");
    await first.page.emulateMedia({ colorScheme: "light" });
    expect(await first.page.locator("html").getAttribute("data-theme")).toBe("dark");
    await first.page.close();

    const system = new FakeHost();
    system.commands.get_settings = () => ({ ...STORED_SETTINGS, theme: "system" });
    const second = await served.open({ host: system });
    await second.page.emulateMedia({ colorScheme: "dark" });
    await expect.poll(() => second.page.locator("html").getAttribute("data-theme")).toBe("dark");
    await second.page.emulateMedia({ colorScheme: "light" });
    await expect.poll(() => second.page.locator("html").getAttribute("data-theme")).toBe("light");
    expect(await background(second.page)).toBe("rgb(255, 255, 255)");
    await second.page.close();
  });
});

describe("layout", () => {
  for (const theme of ["light", "dark"] as const) {
    it(`shows the full sidebar at 1180 px and icons only at 820 px (${theme})`, async () => {
      const host = new FakeHost();
      host.commands.get_settings = () => ({ ...STORED_SETTINGS, theme });
      host.commands.app_info = () => ({ ...APP_INFO, initial_section: "about" });
      const { page } = await served.open({ host });
      await expect.poll(() => page.getByRole("heading", { level: 1 }).textContent()).toBe("About Sorvanel");
      await expect.poll(() => page.locator("html").getAttribute("data-theme")).toBe(theme);
      const label = page.locator(".nav__label").first();
      expect(await label.isVisible()).toBe(true);
      expect(await page.locator(".sidebar__status").isVisible()).toBe(true);
      await screenshot(page, `about-1180-${theme}`);

      await page.setViewportSize({ width: 820, height: 780 });
      expect(await label.isVisible()).toBe(false);
      expect(await page.locator(".brand__text").isVisible()).toBe(false);
      // Not drawn, but still in the page for a screen reader.
      expect((await page.locator(".sidebar__status").boundingBox())?.width ?? 0).toBeLessThanOrEqual(1);
      expect(await page.locator(".sidebar__footer").isVisible()).toBe(false);
      expect((await page.locator(".sidebar").boundingBox())?.width).toBe(56);
      await screenshot(page, `about-820-${theme}`);
      await page.close();
    });
  }

  it("shortens transitions and animations for a user who asks for reduced motion", async () => {
    const { page } = await served.open();
    const duration = () =>
      page.evaluate(() => getComputedStyle(document.querySelector(".nav__item")!).transitionDuration.split(", ")[0]);
    expect(await duration()).toBe("0.14s");
    await page.emulateMedia({ reducedMotion: "reduce" });
    expect(Number.parseFloat(await duration())).toBeLessThan(0.001);
    await page.close();
  });
});
