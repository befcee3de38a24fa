import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import {
  APP_INFO,
  FakeHost,
  Rejection,
  STORED_SETTINGS,
  screenshot,
  useServedPage,
} from "./browser";

const served = useServedPage();

const NEWER = {
  current: "1.1.0-beta.5",
  latest: "1.2.0",
  newer_available: true,
  download_page: "https://sorvanel.invalid/download",
};

async function openAbout(host = new FakeHost()): Promise<{ page: Page; host: FakeHost }> {
  host.commands.app_info = () => ({ ...APP_INFO, initial_section: "about" });
  const { page } = await served.open({ host });
  await expect.poll(() => page.getByRole("heading", { level: 1 }).textContent()).toBe("About Sorvanel");
  return { page, host };
}

const supportCard = (page: Page) => page.locator(".card").filter({ hasText: "Updates and support" });

describe("About: identity and folders", () => {
  it("shows the app_info record and the folders", async () => {
    const { page, host } = await openAbout();
    expect(await page.locator(".card").first().locator(".kv__value").allTextContents()).toEqual([
      "Sorvanel developers",
      "https://sorvanel.invalid",
      "1.1.0-beta.5",
      "0.2.0",
      "v3",
      "linux / x86_64",
    ]);
    const folders = page.locator(".view__body > .notice .kv__value");
    expect(await folders.allTextContents()).toEqual([APP_INFO.data_dir, APP_INFO.models_dir, APP_INFO.plugins_dir]);
    expect(await folders.first().getAttribute("class")).toContain("mono");
    // Opening the section contacts nothing by itself.
    expect(host.invoked().map((c) => c.name).sort()).toEqual(["app_info", "get_runtime_status", "get_settings"]);
    await page.close();
  });

  it("shows no web address when the build has none", async () => {
    const host = new FakeHost();
    host.commands.app_info = () => ({ ...APP_INFO, homepage: "", initial_section: "about" });
    const { page } = await served.open({ host });
    await expect.poll(() => page.getByRole("heading", { level: 1 }).textContent()).toBe("About Sorvanel");
    const card = page.locator(".card").first();
    expect(await card.locator(".kv__key").allTextContents()).not.toContain("Website");
    expect(await card.locator(".kv__value").allTextContents()).toEqual([
      "Sorvanel developers",
      "1.1.0-beta.5",
      "0.2.0",
      "v3",
      "linux / x86_64",
    ]);
    await page.close();
  });
});

describe("About: update check", () => {
  it("disables the button while checking, then offers the download page behind a confirmation", async () => {
    const host = new FakeHost();
    let finish: (value: unknown) => void = () => undefined;
    host.commands.check_for_update = () => new Promise((resolve) => (finish = resolve));
    host.askAnswer = true;
    const { page } = await openAbout(host);
    await page.getByRole("button", { name: "Check for updates" }).click();
    const busy = page.getByRole("button", { name: "Loading…" });
    await expect.poll(() => busy.isDisabled()).toBe(true);
    finish(NEWER);
    const notice = supportCard(page).locator(".notice--warning");
    await expect.poll(() => notice.textContent()).toBe("Version 1.2.0 is available; you have 1.1.0-beta.5. Open the download page");
    expect(await page.getByRole("button", { name: "Check for updates" }).isEnabled()).toBe(true);
    await screenshot(page, "about-update-available");

    await notice.getByRole("button", { name: "Open the download page" }).click();
    await expect.poll(() => host.of("openUrl").map((c) => c.name)).toEqual([NEWER.download_page]);
    const [ask] = host.of("ask");
    expect(ask.args).toEqual({
      title: "Open the download page?",
      message: expect.stringMatching(/SHA-256.*\n\nhttps:\/\/sorvanel\.invalid\/download$/s),
      kind: "warning",
      okLabel: "Open in browser",
      cancelLabel: "Cancel",
    });
    await page.close();
  });

  it("shows the current version without a download button when up to date, and drops it after a failed check", async () => {
    const host = new FakeHost();
    host.commands.check_for_update = () => ({ ...NEWER, latest: "1.1.0-beta.5", newer_available: false });
    const { page } = await openAbout(host);
    await page.getByRole("button", { name: "Check for updates" }).click();
    const neutral = supportCard(page).locator(".notice--neutral");
    await expect.poll(() => neutral.textContent()).toBe("You have the latest version (1.1.0-beta.5).");
    expect(await supportCard(page).getByRole("button", { name: "Open the download page" }).count()).toBe(0);

    host.commands.check_for_update = () => new Rejection({ code: "network", message: "io error: cannot reach sorvanel.invalid" });
    await page.getByRole("button", { name: "Check for updates" }).click();
    await expect
      .poll(() => supportCard(page).getByRole("alert").textContent())
      .toBe("Sorvanel could not reach the server. Check the internet connection and try again.");
    expect(await neutral.count()).toBe(0);
    await page.close();
  });
});

describe("About: a build without an update feed", () => {
  it("says so in English and German and offers no check", async () => {
    for (const [language, heading, card, text, button] of [
      [
        "en",
        "About Sorvanel",
        "Updates and support",
        "This build has no update feed configured, so it cannot look for a newer version. The place you got Sorvanel from announces new versions.",
        "Check for updates",
      ],
      [
        "de",
        "Über Sorvanel",
        "Updates und Hilfe",
        "Für diesen Build ist kein Update-Feed eingerichtet, daher kann er nicht nach einer neueren Version suchen. Neue Versionen kündigt die Stelle an, von der du Sorvanel hast.",
        "Nach Updates suchen",
      ],
    ]) {
      const host = new FakeHost();
      host.commands.app_info = () => ({ ...APP_INFO, update_feed: false, initial_section: "about" });
      host.commands.get_settings = () => ({ ...STORED_SETTINGS, language });
      const { page } = await served.open({ host });
      await expect.poll(() => page.getByRole("heading", { level: 1 }).textContent()).toBe(heading);
      const support = page.locator(".card").filter({ hasText: card });
      expect(await support.locator(".notice").textContent(), language).toBe(text);
      expect(await support.getByRole("button", { name: button }).isDisabled(), language).toBe(true);
      // The hint holds for a build without a feed too.
      expect(await support.locator(".card__hint").textContent(), language).not.toMatch(/web ?site/i);
      if (language === "en") await screenshot(page, "about-no-update-feed");
      expect(host.invoked("check_for_update")).toHaveLength(0);
      await page.close();
    }
  });
});

describe("About: diagnostics export", () => {
  it("saves the report where the user chose and says where", async () => {
    const host = new FakeHost();
    host.commands.export_diagnostics = () => "Sorvanel diagnostics\nContains no chats, documents, folder names or file contents.";
    host.commands.save_text_file = (args) => args?.path;
    host.saveAnswer = "/home/ada/diag <b>1</b>.txt";
    const { page } = await openAbout(host);
    await page.getByRole("button", { name: "Export diagnostics" }).click();
    const saved = supportCard(page).locator(".notice--neutral");
    await expect
      .poll(() => saved.textContent())
      .toBe("Diagnostics saved to /home/ada/diag <b>1</b>.txt. They contain no chats, documents or folder names.");
    // The path is text, never markup.
    expect(await saved.locator("b").count()).toBe(0);
    expect(host.of("save")[0].args).toEqual({
      title: "Save diagnostics",
      defaultPath: "sorvanel-diagnostics.txt",
      filters: [{ name: "Text", extensions: ["txt"] }],
    });
    expect(host.invoked("save_text_file")[0].args).toEqual({
      path: "/home/ada/diag <b>1</b>.txt",
      contents: "Sorvanel diagnostics\nContains no chats, documents, folder names or file contents.",
    });

    // A later failed check keeps the saved message beside its own error.
    host.commands.check_for_update = () => new Rejection("invalid args for command check_for_update");
    await page.getByRole("button", { name: "Check for updates" }).click();
    await expect.poll(() => supportCard(page).getByRole("alert").textContent()).toContain("internal error");
    expect(await saved.count()).toBe(1);
    await expect.poll(() => host.invoked("report_interface_error").length).toBe(1);
    await page.close();
  });

  it("writes nothing and changes nothing when the save dialog is cancelled", async () => {
    const host = new FakeHost();
    host.commands.export_diagnostics = () => "report";
    host.commands.save_text_file = () => "/never";
    host.saveAnswer = null;
    const { page } = await openAbout(host);
    const before = await supportCard(page).innerHTML();
    await page.getByRole("button", { name: "Export diagnostics" }).click();
    await expect.poll(() => host.of("save").length).toBe(1);
    expect(host.invoked("export_diagnostics")).toHaveLength(1);
    expect(host.invoked("save_text_file")).toHaveLength(0);
    expect(await supportCard(page).innerHTML()).toBe(before);
    await page.close();
  });

  it("shares the card's one error notice with the update check but not its busy state", async () => {
    const host = new FakeHost();
    host.commands.check_for_update = () => new Rejection({ code: "network", message: "io error: offline" });
    let finish: (value: unknown) => void = () => undefined;
    host.commands.export_diagnostics = () => new Promise((resolve) => (finish = resolve));
    const { page } = await openAbout(host);
    await page.getByRole("button", { name: "Check for updates" }).click();
    const alert = supportCard(page).getByRole("alert");
    await expect.poll(() => alert.count()).toBe(1);

    // Starting an export clears the check's failure; the check stays usable
    // while the export runs.
    await page.getByRole("button", { name: "Export diagnostics" }).click();
    await expect.poll(() => alert.count()).toBe(0);
    expect(await page.getByRole("button", { name: "Check for updates" }).isEnabled()).toBe(true);
    finish(new Rejection({ code: "storage", message: "storage error: locked" }));
    await expect.poll(() => alert.textContent()).toBe("The local database could not complete the request.");
    expect(await alert.count()).toBe(1);
    await page.close();
  });

  it("shows the failure of a save", async () => {
    const host = new FakeHost();
    host.commands.export_diagnostics = () => "report";
    host.commands.save_text_file = () =>
      new Rejection({ code: "invalid_input", message: "invalid input: Sorvanel saves .md, .json and .txt files, not .exe" });
    host.saveAnswer = "/tmp/x.exe";
    const { page } = await openAbout(host);
    await page.getByRole("button", { name: "Export diagnostics" }).click();
    await expect.poll(() => supportCard(page).getByRole("alert").textContent()).toBe("That input is not valid.");
    await page.close();
  });
});

describe("About: third-party licences", () => {
  it("reads the notices each time they are shown and not when hidden", async () => {
    const host = new FakeHost();
    host.commands.third_party_notices = () => "SQLite\nPublic domain\n\nReact\nMIT License";
    const { page } = await openAbout(host);
    const toggle = page.getByRole("button", { name: "Show third-party licences" });
    expect(await toggle.getAttribute("aria-expanded")).toBe("false");
    expect(await toggle.getAttribute("aria-controls")).toBe("third-party-notices");
    await toggle.click();
    const panel = page.locator("#third-party-notices");
    await expect.poll(() => panel.textContent()).toBe("SQLite\nPublic domain\n\nReact\nMIT License");
    expect(await panel.getAttribute("tabindex")).toBe("0");
    expect(await page.getByRole("button", { name: "Hide" }).getAttribute("aria-expanded")).toBe("true");
    await screenshot(page, "about-notices");
    await page.getByRole("button", { name: "Hide" }).click();
    expect(await panel.count()).toBe(0);
    expect(host.invoked("third_party_notices")).toHaveLength(1);
    await page.getByRole("button", { name: "Show third-party licences" }).click();
    await expect.poll(() => panel.count()).toBe(1);
    expect(host.invoked("third_party_notices")).toHaveLength(2);
    await page.close();
  });

  it("shows a missing notices file in its own card and offers to try again", async () => {
    const host = new FakeHost();
    host.commands.third_party_notices = () =>
      new Rejection({ code: "not_found", message: "not found: the third-party notices are not in this installation: /opt/x" });
    const { page } = await openAbout(host);
    await page.getByRole("button", { name: "Show third-party licences" }).click();
    const card = page.locator(".card").filter({ hasText: "Third-party licences" });
    await expect.poll(() => card.getByRole("alert").textContent()).toBe("That item no longer exists.");
    expect(await card.getByRole("button", { name: "Show third-party licences" }).isEnabled()).toBe(true);
    expect(await supportCard(page).getByRole("alert").count()).toBe(0);
    await page.close();
  });
});
