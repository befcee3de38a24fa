import { describe, expect, it } from "vitest";
import { de } from "../../src/i18n/de";
import { en } from "../../src/i18n/en";

function leafKeys(table: object, prefix = ""): string[] {
  return Object.entries(table).flatMap(([name, value]) =>
    typeof value === "string" ? [`${prefix}${name}`] : leafKeys(value as object, `${prefix}${name}.`),
  );
}

describe("translation tables", () => {
  it("hold the same keys in English and German, none empty, with the same placeholders", () => {
    const keys = leafKeys(en);
    expect(leafKeys(de)).toEqual(keys);
    const lookup = (table: object, key: string) =>
      key.split(".").reduce<unknown>((node, name) => (node as Record<string, unknown>)[name], table) as string;
    for (const key of keys) {
      const english = lookup(en, key);
      const german = lookup(de, key);
      expect(english.trim(), key).not.toBe("");
      expect(german.trim(), key).not.toBe("");
      const names = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
      expect(names(german), key).toEqual(names(english));
    }
  });
});
