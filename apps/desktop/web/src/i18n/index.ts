// The translation runtime. Texts are inserted unescaped because React escapes
// whatever it renders as text; no translated text is ever set as HTML.
import i18next, { type i18n } from "i18next";
import { initReactI18next } from "react-i18next";
import type { Language } from "../common/types";
import { loadTable } from "./tables";

export const SUPPORTED_LANGUAGES: readonly Language[] = ["en", "de"];

async function addLanguage(language: Language): Promise<void> {
  if (i18next.hasResourceBundle(language, "translation")) return;
  i18next.addResourceBundle(language, "translation", await loadTable(language));
}

// Sets up the runtime in `language` once its table has arrived. English is
// the fallback for a key another table lacks; it follows in the background.
// A table that cannot be read leaves its keys showing rather than no window.
export async function initTranslations(language: Language = "en"): Promise<i18n> {
  if (!i18next.isInitialized) {
    void i18next.use(initReactI18next).init({
      resources: {},
      lng: language,
      fallbackLng: "en",
      supportedLngs: [...SUPPORTED_LANGUAGES],
      initAsync: false,
      returnNull: false,
      returnEmptyString: false,
      interpolation: { escapeValue: false },
    });
  }
  await switchLanguage(language).catch(() => undefined);
  if (language !== "en") void addLanguage("en").catch(() => undefined);
  return i18next;
}

// The language asked for last: a table that arrives after a later switch
// must not take the page back to its language.
let wanted: Language | null = null;

// Shows `language`, reading its table first when it is not loaded yet.
export async function switchLanguage(language: Language): Promise<void> {
  wanted = language;
  try {
    await addLanguage(language);
  } finally {
    if (wanted === language && i18next.language !== language) await i18next.changeLanguage(language);
  }
}
