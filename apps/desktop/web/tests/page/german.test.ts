import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { de } from "../../src/i18n/de";
import { en } from "../../src/i18n/en";
import {
  APP_INFO,
  FakeHost,
  READY_STATUS,
  Rejection,
  STORED_SETTINGS,
  screenshot,
  useServedPage,
} from "./browser";
import { CATALOGUE, modelEntry, modelsHost } from "./models-fixtures";

const served = useServedPage();

type Table = { readonly [name: string]: string | Table };

function leaves(table: Table, prefix = ""): [string, string][] {
  return Object.entries(table).flatMap(([name, value]) =>
    typeof value === "string" ? [[`${prefix}${name}`, value] as [string, string]] : leaves(value, `${prefix}${name}.`),
  );
}

const GERMAN = new Map(leaves(de));
const GERMAN_TEXTS = new Set(GERMAN.values());
const FAMILIES = [...new Set(leaves(en).map(([key]) => key.split(".")[0]))];
const RAW_KEY = new RegExp(`(?<![\\w./-])(?:${FAMILIES.join("|")})\\.[a-z][A-Za-z0-9_]*`);

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Every English text that a German page must not show: those that read
// differently in German. A placeholder matches any value; a text counts as
// shown when it stands in one of the page's texts as words of their own.
const englishKeys = new Map<string, string[]>();
for (const [key, text] of leaves(en)) {
  if (GERMAN.get(key) !== text && !GERMAN_TEXTS.has(text)) englishKeys.set(text, [...(englishKeys.get(text) ?? []), key]);
}
const ENGLISH_ONLY = [...englishKeys].map(([text, keys]) => {
  const body = text.split(/\{\{\w+\}\}/).map(escape).join(".+?");
  return {
    keys: keys.join(", "),
    pattern: new RegExp(`(?<![\\p{L}\\p{N}-])${body}(?![\\p{L}\\p{N}-])`, "u"),
  };
});

// The text the page shows or announces: every text node of a visible element,
// and the labels, tooltips and placeholders of elements.
async function shownTexts(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const found: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const owner = node.parentElement;
      const text = node.textContent?.trim() ?? "";
      if (text !== "" && owner && owner.checkVisibility()) found.push(text);
    }
    for (const element of document.body.querySelectorAll("[title], [aria-label], [placeholder], [alt]")) {
      for (const name of ["title", "aria-label", "placeholder", "alt"]) {
        const value = element.getAttribute(name)?.trim();
        if (value) found.push(value);
      }
    }
    return found;
  });
}

function untranslated(texts: string[]): string[] {
  return texts.flatMap((text) => [
    ...(RAW_KEY.test(text) ? [`raw key in “${text}”`] : []),
    ...ENGLISH_ONLY.filter(({ pattern }) => pattern.test(text)).map(({ keys }) => `${keys} in “${text}”`),
  ]);
}

function germanHost(): FakeHost {
  const host = new FakeHost();
  host.commands.get_settings = () => ({ ...STORED_SETTINGS, language: "de" });
  return host;
}

const SECTIONS = ["Chat", "Agent", "Modelle", "Erweiterungen", "Dokumente", "Einstellungen", "Über"];

describe("the frame in German", () => {
  it("shows no English text and no raw key in any section", async () => {
    const { page, problems } = await served.open({ host: germanHost() });
    await expect.poll(() => page.locator("html").getAttribute("lang")).toBe("de");
    const nav = page.getByRole("navigation");
    await expect.poll(() => nav.locator(".badge").textContent()).toBe("Bereit · qwen3-4b-q4_k_m");
    for (const section of SECTIONS) {
      await nav.getByRole("button", { name: section }).click();
      await expect.poll(() => page.getByRole("heading", { level: 1 }).count()).toBe(1);
      expect(untranslated(await shownTexts(page)), section).toEqual([]);
    }
    await screenshot(page, "about-de");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("words every runtime state in German", async () => {
    const states = [
      [{ state: "loading", model_id: "gemma-3-4b" }, "Modell wird geladen… gemma-3-4b"],
      [{ state: "idle" }, "Kein Modell geladen"],
      [{ state: "dormant", model_id: "gemma-3-4b" }, "Ruht – wacht bei deiner nächsten Anfrage auf"],
      [{ state: "failed", model_id: "gemma-3-4b" }, "Die Laufzeit hat einen Fehler gemeldet."],
      [{ state: "not_configured", reason: "runtime.backend_missing" }, "Die lokale KI-Laufzeit ist nicht verfügbar."],
      [READY_STATUS, "Bereit · qwen3-4b-q4_k_m"],
    ] as const;
    for (const [status, text] of states) {
      const host = germanHost();
      host.commands.get_runtime_status = () => status;
      const { page } = await served.open({ host });
      const badge = page.getByRole("navigation").locator(".badge");
      await expect.poll(() => badge.textContent()).toBe(text);
      expect(untranslated(await shownTexts(page)), status.state).toEqual([]);
      await page.close();
    }
  });

  it("shows the About view's notices and failures in German", async () => {
    const host = germanHost();
    host.commands.app_info = () => ({ ...APP_INFO, initial_section: "about" });
    host.commands.check_for_update = () => ({
      current: "1.1.0-beta.5",
      latest: "1.2.0",
      newer_available: true,
      download_page: "https://sorvanel.invalid/download",
    });
    host.commands.export_diagnostics = () => "report";
    host.commands.save_text_file = (args) => args?.path;
    host.commands.third_party_notices = () => "SQLite\nPublic domain";
    host.saveAnswer = "/home/ada/diagnose.txt";
    const { page } = await served.open({ host });
    await expect.poll(() => page.getByRole("heading", { level: 1 }).textContent()).toBe("Über Sorvanel");

    await page.getByRole("button", { name: "Nach Updates suchen" }).click();
    await expect.poll(() => page.getByText("Version 1.2.0 ist verfügbar; du hast 1.1.0-beta.5.").count()).toBe(1);
    await page.getByRole("button", { name: "Diagnose exportieren" }).click();
    await expect.poll(() => page.getByText("Diagnose unter /home/ada/diagnose.txt gespeichert.", { exact: false }).count()).toBe(1);
    await page.getByRole("button", { name: "Lizenzen von Drittanbietern anzeigen" }).click();
    await expect.poll(() => page.getByRole("button", { name: "Ausblenden" }).count()).toBe(1);
    // The notices themselves are the libraries' own texts, in English.
    const texts = (await shownTexts(page)).filter((text) => !text.startsWith("SQLite"));
    expect(untranslated(texts)).toEqual([]);

    host.commands.check_for_update = () => new Rejection({ code: "network", message: "io error: unreachable" });
    await page.getByRole("button", { name: "Nach Updates suchen" }).click();
    await expect
      .poll(() => page.getByRole("alert").textContent())
      .toBe("Sorvanel konnte den Server nicht erreichen. Prüfe die Internetverbindung und versuche es erneut.");
    expect(untranslated(await shownTexts(page))).toEqual([]);
    await page.close();
  });
});

describe("the models view in German", () => {
  it("words the cards, the panels and a failed download in German", async () => {
    const host = modelsHost([...CATALOGUE, modelEntry("mine", { installed: true, downloadable: false })]);
    host.commands.get_settings = () => ({ ...STORED_SETTINGS, language: "de" });
    host.commands.app_info = () => ({ ...APP_INFO, initial_section: "models" });
    const { page } = await served.open({ host });
    await expect.poll(() => page.locator("article.model-card").count()).toBe(CATALOGUE.length + 1);
    await expect.poll(() => host.of("listen").length).toBeGreaterThan(0);
    await host.emit(page, "models://download", { model_id: "small", state: "failed", code: "network", message: "" });
    await expect.poll(() => page.getByRole("alert").count()).toBeGreaterThan(0);
    for (const details of await page.locator("details").all()) await details.locator("summary").click();
    expect(untranslated(await shownTexts(page))).toEqual([]);
    await page.close();
  });
});

describe("the German page check", () => {
  it("notices an English text, one with a value filled in, and a raw key", () => {
    expect(untranslated(["Bereit · qwen3-4b-q4_k_m", "Modelle", "logs/sorvanel.log"])).toEqual([]);
    expect(untranslated(["Ready · qwen3-4b-q4_k_m"])).toEqual([
      "runtime.ready, onboarding.readyTitle in “Ready · qwen3-4b-q4_k_m”",
    ]);
    expect(untranslated(["Version 1.2.0 is available; you have 1.1.0."])).toEqual([
      "about.updateAvailable in “Version 1.2.0 is available; you have 1.1.0.”",
    ]);
    expect(untranslated(["models.reason.unheard_of"])).toEqual(["raw key in “models.reason.unheard_of”"]);
  });
});
