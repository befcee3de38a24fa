import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { VIEW_IDS } from "../../src/common/types";
import { APP_INFO, FakeHost, Rejection, STORED_SETTINGS, accessibilityProblems, useServedPage } from "./browser";

// axe-core's serious and critical findings in Chromium, for the frame and
// every view in both palettes and both languages. Motion is reduced so that
// no colour is measured halfway through a transition.
const served = useServedPage();

const THEMES = ["light", "dark"] as const;
const LANGUAGES = ["en", "de"] as const;

function hostFor(theme: string, language: string): FakeHost {
  const host = new FakeHost();
  host.commands.get_settings = () => ({ ...STORED_SETTINGS, theme, language });
  return host;
}

async function openSettled(host: FakeHost | null, theme: string, width?: number): Promise<Page> {
  const { page } = await served.open({ host, width });
  await page.emulateMedia({ reducedMotion: "reduce", colorScheme: theme === "dark" ? "dark" : "light" });
  await expect.poll(() => page.locator("html").getAttribute("data-theme")).toBe(theme);
  return page;
}

async function badgeShown(page: Page) {
  await expect.poll(() => page.getByRole("navigation").locator(".badge--positive").count()).toBe(1);
}

describe("accessibility of the frame and the views", () => {
  for (const theme of THEMES) {
    for (const language of LANGUAGES) {
      it(`every section and the About view's panels have no serious finding (${theme}, ${language})`, async () => {
        const host = hostFor(theme, language);
        host.commands.check_for_update = () => ({
          current: "1.1.0-beta.5",
          latest: "1.2.0",
          newer_available: true,
          download_page: "https://sorvanel.invalid/download",
        });
        host.commands.export_diagnostics = () => new Rejection({ code: "network", message: "io error: offline" });
        host.commands.third_party_notices = () => "SQLite\nPublic domain\n\nReact\nMIT License";
        const page = await openSettled(host, theme);
        await expect.poll(() => page.locator("html").getAttribute("lang")).toBe(language);
        await badgeShown(page);

        const sections = page.getByRole("navigation").getByRole("button");
        for (const [index, id] of VIEW_IDS.entries()) {
          await sections.nth(index).click();
          await expect.poll(() => sections.nth(index).getAttribute("aria-current")).toBe("page");
          expect(await accessibilityProblems(page), id).toEqual([]);
        }

        // The About view with every optional panel shown: the update notice
        // and its button, an error notice and the licence texts.
        const support = page.locator(".card").nth(1).getByRole("button");
        await support.nth(0).click();
        await expect.poll(() => page.locator(".notice--warning").count()).toBe(1);
        await support.nth(1).click();
        await expect.poll(() => page.getByRole("alert").count()).toBe(1);
        await page.locator(".card").nth(2).getByRole("button").click();
        await expect.poll(() => page.locator("#third-party-notices").count()).toBe(1);
        expect(await page.locator("#third-party-notices").getAttribute("role")).toBe("region");
        expect(await accessibilityProblems(page), "about with panels").toEqual([]);
        await page.close();
      });
    }

    it(`the narrow sidebar, a failed boot and a plain browser have no serious finding (${theme})`, async () => {
      const narrow = await openSettled(hostFor(theme, "en"), theme, 820);
      await expect.poll(() => narrow.locator(".nav__item").first().getAttribute("aria-current")).toBe("page");
      expect(await accessibilityProblems(narrow), "narrow").toEqual([]);
      await narrow.close();

      const failing = hostFor(theme, "en");
      failing.commands.get_runtime_status = () => new Rejection({ code: "storage", message: "storage error: locked" });
      failing.commands.app_info = () => ({ ...APP_INFO, initial_section: "about" });
      const failed = await openSettled(failing, theme);
      await expect.poll(() => failed.locator(".boot-error").count()).toBe(1);
      expect(await accessibilityProblems(failed), "failed boot").toEqual([]);
      await failed.close();

      // Outside the desktop application the theme follows the system.
      const browserOnly = await openSettled(null, theme);
      await expect.poll(() => browserOnly.locator(".boot-error").count()).toBe(1);
      expect(await accessibilityProblems(browserOnly), "browser only").toEqual([]);
      await browserOnly.close();
    });
  }
});

describe("the checker", () => {
  it("finds the faults it is here to catch: faint small text and a label on an element without a role", async () => {
    for (const [theme, faint] of [
      ["light", "#8b8b96"],
      ["dark", "#74747f"],
    ] as const) {
      const page = await openSettled(hostFor(theme, "en"), theme);
      await badgeShown(page);
      await page.evaluate((colour) => {
        document.documentElement.style.setProperty("--text-3", colour);
        const pre = document.createElement("pre");
        pre.setAttribute("aria-labelledby", "notices-title");
        pre.textContent = "text";
        document.querySelector("main")!.append(pre);
      }, faint);
      const problems = await accessibilityProblems(page);
      const contrast = problems.find((p) => p.startsWith("color-contrast (serious)"));
      expect(contrast, theme).toContain(".brand__version");
      expect(contrast, theme).toMatch(/, footer$/);
      expect(problems.some((p) => p.startsWith("aria-prohibited-attr (serious")), theme).toBe(true);
      await page.close();
    }
  });
});
