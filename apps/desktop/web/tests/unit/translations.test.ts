import { describe, expect, it } from "vitest";
import { initTranslations, switchLanguage } from "../../src/i18n";
import type { Language } from "../../src/common/types";

// The runtime stores the tables by reference, so keys added here for the
// fallback cases would leak into the table checks; those live in their own file.
const i18n = await initTranslations("en");

describe("switching the language", () => {
  // First in the file: the German table is not read yet, so it arrives
  // after the switch back to English has been made.
  it("ends in the language asked for last when an earlier table arrives late", async () => {
    const german = switchLanguage("de");
    const english = switchLanguage("en");
    await Promise.all([german, english]);
    expect(i18n.language).toBe("en");
    expect(i18n.hasResourceBundle("de", "translation")).toBe(true);
    await switchLanguage("de");
    expect(i18n.t("about.title")).toBe("Über Sorvanel");
    await switchLanguage("en");
  });
});

describe("translation lookup", () => {
  it.each<[Language, number, string]>([
    ["en", 1, "1 message"],
    ["en", 0, "0 messages"],
    ["en", 2, "2 messages"],
    ["de", 1, "1 Nachricht"],
    ["de", 0, "0 Nachrichten"],
  ])("plural form in %s for %d", async (language, count, text) => {
    await switchLanguage(language);
    expect(i18n.t("chat.messageCount", { count })).toBe(text);
    await switchLanguage("en");
  });

  it("falls back to English, then to the key itself", async () => {
    i18n.addResource("en", "translation", "only.english", "English only");
    await switchLanguage("de");
    expect(i18n.t("only.english")).toBe("English only");
    expect(i18n.t("models.reason.not_a_known_reason")).toBe("models.reason.not_a_known_reason");
    expect(i18n.t("about.title")).toBe("Über Sorvanel");
    await switchLanguage("en");
  });

  it("fills placeholders as plain text, blanks a value given as none and keeps one not given", () => {
    const markup = '<img src=x onerror="alert(1)">';
    expect(i18n.t("about.diagnosticsSaved", { path: markup })).toContain(markup);
    expect(i18n.t("about.upToDate", { current: 12000 })).toBe("You have the latest version (12000).");
    expect(i18n.t("about.updateAvailable", { latest: null, current: "1.0.0" })).toBe(
      "Version  is available; you have 1.0.0.",
    );
    expect(i18n.t("about.updateAvailable", { latest: undefined, current: "1.0.0" })).toBe(
      "Version  is available; you have 1.0.0.",
    );
    expect(i18n.t("about.updateAvailable", { current: "1.0.0" })).toBe(
      "Version {{latest}} is available; you have 1.0.0.",
    );
  });

  it("never answers with an empty text", () => {
    i18n.addResource("en", "translation", "blank.entry", "");
    expect(i18n.t("blank.entry")).toBe("blank.entry");
  });
});
