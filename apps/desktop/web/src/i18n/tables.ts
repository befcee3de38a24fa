// Each language's texts are a chunk of their own, so the page reads only the
// table it shows. This module stays free of the translation runtime: the
// page's entry script asks for the stored language's table as soon as the
// settings arrive, while the interface's own script is still being read.
import type { Language } from "../common/types";
import type { TranslationTable } from "./en";

const loading = new Map<Language, Promise<TranslationTable>>();

export function loadTable(language: Language): Promise<TranslationTable> {
  let table = loading.get(language);
  if (!table) {
    table = language === "de" ? import("./de").then((m) => m.de) : import("./en").then((m) => m.en);
    // A failed fetch may be retried by the next caller.
    table.catch(() => loading.delete(language));
    loading.set(language, table);
  }
  return table;
}
