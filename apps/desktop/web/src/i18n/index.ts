// The translation runtime. Texts are inserted unescaped because React escapes
// whatever it renders as text; no translated text is ever set as HTML.
import i18next, { type i18n } from "i18next";
import { initReactI18next } from "react-i18next";
import type { Language } from "../common/types";
import { de } from "./de";
import { en } from "./en";

export const SUPPORTED_LANGUAGES: readonly Language[] = ["en", "de"];

export function initTranslations(language: Language = "en"): i18n {
  if (!i18next.isInitialized) {
    void i18next.use(initReactI18next).init({
      resources: { en: { translation: en }, de: { translation: de } },
      lng: language,
      fallbackLng: "en",
      supportedLngs: [...SUPPORTED_LANGUAGES],
      initAsync: false,
      returnNull: false,
      returnEmptyString: false,
      interpolation: { escapeValue: false },
    });
  } else if (i18next.language !== language) {
    void i18next.changeLanguage(language);
  }
  return i18next;
}
