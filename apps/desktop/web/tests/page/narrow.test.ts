import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { FakeHost, STORED_SETTINGS, accessibilityProblems, screenshot, useServedPage } from "./browser";
import { CATALOGUE, modelEntry, modelsHost } from "./models-fixtures";

// The window at 820 px in German, the narrowest width with the sidebar still
// beside the views and the longest words: every view drawn, with a screenshot
// each and no serious accessibility finding, and the layout faults that this
// width and language once showed.
const served = useServedPage();
const WIDTH = 820;
const NOW = Math.floor(Date.now() / 1000);

function germanHost() {
  const host = modelsHost([modelEntry("mine", { name: "Mein Modell", installed: true, downloadable: false }), ...CATALOGUE]);
  host.commands.get_settings = () => ({ ...STORED_SETTINGS, language: "de" });
  // Settings shows the whole hardware report.
  host.commands.get_hardware_report = new FakeHost().commands.get_hardware_report;
  host.commands.list_conversations = () => [{ id: "c1", title: "Teenotizen", updated_at: NOW - 60 }];
  host.commands.list_messages = () => [
    { id: "m1", role: "user", content: "Was ist Oolong?" },
    { id: "m2", role: "assistant", content: "Ein teilweise oxidierter Tee." },
  ];
  host.commands.list_documents = () => [];
  host.commands.agent_grants = () => [];
  return host;
}

const box = async (page: Page, selector: string) => {
  const found = await page.locator(selector).first().boundingBox();
  if (found === null) throw new Error(`${selector} is not drawn`);
  return found;
};

describe("German at 820 px", () => {
  it("draws every view with no serious accessibility finding", async () => {
    const { page, problems } = await served.open({ host: germanHost(), width: WIDTH });
    const nav = page.getByRole("navigation");
    for (const [section, shot] of [
      ["Chat", "narrow-de-chat"],
      ["Modelle", "narrow-de-models"],
      ["Dokumente", "narrow-de-documents"],
      ["Agent", "narrow-de-agent"],
      ["Erweiterungen", "narrow-de-plugins"],
      ["Einstellungen", "narrow-de-settings"],
    ] as const) {
      await nav.getByRole("button", { name: section, exact: true }).click();
      await expect.poll(() => page.locator("main h1").count()).toBe(1);
      if (section === "Chat") await page.getByRole("button", { name: "Teenotizen" }).click();
      // The check ends the view's entrance first, so the shot shows it whole.
      await page.mouse.move(WIDTH / 2, 400);
      expect(await accessibilityProblems(page), section).toEqual([]);
      // A view that has just appeared is drawn a moment later.
      await page.waitForTimeout(500);
      await screenshot(page, shot);
    }
    expect(problems).toEqual([]);
    await page.close();
  });

  it("keeps the message box at the bottom, the header buttons in place and the search placeholder whole", async () => {
    const host = germanHost();
    host.commands.export_conversation = () => ({ suggested_name: "tee.md", contents: "# Tee" });
    host.commands.save_text_file = () => "/home/ada/Dokumente/Unterhaltungen/teenotizen.md";
    host.saveAnswer = "/home/ada/tee.md";
    const { page } = await served.open({ host, width: WIDTH });
    await page.getByRole("button", { name: "Teenotizen" }).click();
    await expect.poll(() => page.locator(".chat__title").textContent()).toBe("Teenotizen");
    const composer = await box(page, ".chat__composer");
    expect(composer.y + composer.height).toBeGreaterThan(780 - 120);

    const before = await box(page, ".chat__actions");
    await page.getByRole("button", { name: "Exportieren" }).click();
    await expect.poll(() => page.getByText("Gespeichert unter", { exact: false }).count()).toBe(1);
    expect((await box(page, ".chat__actions")).y).toBe(before.y);

    const search = page.locator(".chat__search input");
    const fits = await search.evaluate((input: HTMLInputElement) => {
      const style = getComputedStyle(input);
      const context = document.createElement("canvas").getContext("2d");
      if (context === null) return false;
      context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return context.measureText(input.placeholder).width <= room;
    });
    expect(await search.getAttribute("placeholder")).toBe("Unterhaltungen durchsuchen…");
    expect(fits).toBe(true);
    await page.close();
  });

  it("shows a sidebar item's name as a tooltip beside it, not clipped by the sidebar", async () => {
    const { page } = await served.open({ host: germanHost(), width: WIDTH });
    const item = page.getByRole("button", { name: "Einstellungen", exact: true });
    await item.hover();
    const label = item.locator(".nav__label");
    await expect.poll(() => label.isVisible()).toBe(true);
    expect(await label.textContent()).toBe("Einstellungen");
    const tip = await label.boundingBox();
    const sidebar = await box(page, ".sidebar");
    const button = await item.boundingBox();
    expect(tip).not.toBeNull();
    expect(button).not.toBeNull();
    if (tip === null || button === null) return;
    expect(tip.x).toBeGreaterThanOrEqual(sidebar.x + sidebar.width - 4);
    expect(tip.y + tip.height / 2).toBeGreaterThan(button.y);
    expect(tip.y + tip.height / 2).toBeLessThan(button.y + button.height);
    // The point at the tooltip's middle hits the tooltip itself: nothing
    // covers or clips it. (Hit testing skips it unless it takes pointers.)
    await label.evaluate((element: HTMLElement) => (element.style.pointerEvents = "auto"));
    const onTop = await page.evaluate(
      ({ x, y }) => document.elementFromPoint(x, y)?.classList.contains("nav__label") ?? false,
      { x: tip.x + tip.width / 2, y: tip.y + tip.height / 2 },
    );
    expect(onTop).toBe(true);
    await page.close();
  });
});
