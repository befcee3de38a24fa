import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { accessibilityProblems, useTestPage } from "./browser";

// The kit page is built for these tests alone, into a scratch folder.
const served = useTestPage("kit-page");

const kitLog = (page: Page) => page.evaluate(() => window.kitLog);
const focusedId = (page: Page) => page.evaluate(() => document.activeElement?.textContent ?? document.activeElement?.id);

// The clipboard stands in for the web view's own; a flag makes it refuse.
async function openKit(options: { clock?: boolean } = {}) {
  const session = await served.open({ host: null, clock: options.clock });
  await session.page.evaluate(() => {
    const copied: string[] = [];
    Object.assign(window, { copied, clipboardFails: false });
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: {
        writeText: async (text: string) => {
          if ((window as unknown as { clipboardFails: boolean }).clipboardFails) throw new Error("denied");
          copied.push(text);
        },
      },
    });
  });
  return session.page;
}

describe("dialogs", () => {
  it("a confirmation opens on its cancel button, so Enter cancels", async () => {
    const page = await openKit();
    await page.getByRole("button", { name: "Open confirm" }).click();
    const dialog = page.getByRole("dialog", { name: "Delete this chat?" });
    expect(await dialog.getAttribute("aria-modal")).toBe("true");
    expect(await focusedId(page)).toBe("Cancel");
    await page.keyboard.press("Enter");
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await kitLog(page)).toEqual(["page-key:Enter", "cancel"]);
    await page.close();
  });

  it("Escape closes through onClose and reaches no other key handler", async () => {
    const page = await openKit();
    await page.getByRole("button", { name: "Open confirm" }).click();
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    expect(await kitLog(page)).toEqual(["cancel"]);
    // Once the dialog is gone, Escape is the page's again.
    await page.keyboard.press("Escape");
    expect(await kitLog(page)).toEqual(["cancel", "page-key:Escape"]);
    await page.close();
  });

  it("holds Tab and Shift+Tab inside and gives focus back to its opener on close", async () => {
    const page = await openKit();
    await page.getByRole("button", { name: "Open confirm" }).click();
    const seen: (string | undefined)[] = [];
    for (const key of ["Tab", "Tab", "Shift+Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      seen.push(await focusedId(page));
    }
    expect(seen).toEqual(["Delete", "Cancel", "Delete", "Cancel"]);
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    expect(await focusedId(page)).toBe("Open confirm");
    await page.close();
  });

  it("Escape is taken by the topmost dialog only", async () => {
    const page = await openKit();
    await page.getByRole("button", { name: "Open nested" }).click();
    await page.keyboard.press("Escape");
    expect(await kitLog(page)).toEqual(["upper-close"]);
    await page.close();
  });

  it("a prompt focuses its input, refuses blanks and submits trimmed text", async () => {
    const page = await openKit();
    await page.getByRole("button", { name: "Open prompt" }).click();
    const input = page.getByLabel("Title");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("prompt-dialog-input");
    expect(await input.inputValue()).toBe("Old title");
    await input.fill("   ");
    const submit = page.getByRole("button", { name: "Rename" });
    expect(await submit.isDisabled()).toBe(true);
    await input.press("Enter");
    expect(await page.getByRole("dialog").count()).toBe(1);
    await input.fill("  A much longer title  ");
    expect(await input.inputValue()).toBe("  A much lon");
    await input.fill("  New title ");
    await input.press("Enter");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    expect((await kitLog(page)).filter((e) => !e.startsWith("page-key"))).toEqual(["submit:New title"]);
    await page.close();
  });

  it("a click on the backdrop does not close a dialog", async () => {
    const page = await openKit();
    await page.getByRole("button", { name: "Open confirm" }).click();
    await page.mouse.click(5, 5);
    expect(await page.getByRole("dialog").count()).toBe(1);
    await page.close();
  });
});

describe("accessibility of the kit", () => {
  it("the components and each dialog have no serious finding in either palette", async () => {
    const page = await openKit();
    await page.emulateMedia({ reducedMotion: "reduce" });
    for (const theme of ["light", "dark"]) {
      await page.evaluate((name) => document.documentElement.setAttribute("data-theme", name), theme);
      expect(await accessibilityProblems(page), `${theme} page`).toEqual([]);
      for (const opener of ["Open confirm", "Open prompt"]) {
        await page.getByRole("button", { name: opener }).click();
        await expect.poll(() => page.getByRole("dialog").count()).toBe(1);
        expect(await accessibilityProblems(page), `${theme}: ${opener}`).toEqual([]);
        await page.keyboard.press("Escape");
        await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
      }
    }
    await page.close();
  });
});

describe("copy button", () => {
  it("shows the tick and the copied label for 1,500 ms after a copy", async () => {
    const page = await openKit({ clock: true });
    const button = page.locator(".copy-button");
    await button.click();
    await expect.poll(() => button.getAttribute("title")).toBe("Copied");
    expect(await button.textContent()).toBe("Copied");
    expect(await page.evaluate(() => (window as unknown as { copied: string[] }).copied)).toEqual(["text to copy"]);
    await page.clock.runFor(1499);
    expect(await button.getAttribute("aria-label")).toBe("Copied");
    await page.clock.runFor(1);
    await expect.poll(() => button.getAttribute("title")).toBe("Copy");
    await page.close();
  });

  it("stays unchanged when the clipboard refuses", async () => {
    const page = await openKit();
    await page.evaluate(() => Object.assign(window, { clipboardFails: true }));
    const button = page.locator(".copy-button");
    await button.click();
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(await button.getAttribute("title")).toBe("Copy");
    await page.close();
  });
});

describe("small components", () => {
  it("a switch reports the opposite of its state; an unknown icon draws nothing", async () => {
    const page = await openKit();
    const toggle = page.getByRole("switch", { name: "Think first" });
    expect(await toggle.getAttribute("aria-checked")).toBe("false");
    await toggle.click();
    await expect.poll(() => toggle.getAttribute("aria-checked")).toBe("true");
    expect(await kitLog(page)).toEqual(["switch:true"]);
    const icon = page.locator("#unknown-icon svg");
    expect(await icon.getAttribute("aria-hidden")).toBe("true");
    expect(await icon.locator("path").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Primary" }).getAttribute("class")).toBe("button button--primary button--small");
    await page.close();
  });
});
