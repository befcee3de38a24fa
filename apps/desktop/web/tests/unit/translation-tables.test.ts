import { readdirSync, readFileSync, statSync } from "node:fs";
import { extname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { de } from "../../src/i18n/de";
import { en } from "../../src/i18n/en";

const WEB_ROOT = fileURLToPath(new URL("../..", import.meta.url));
const REPO_ROOT = join(WEB_ROOT, "../../..");

type Table = { readonly [name: string]: string | Table };

function leaves(table: Table, prefix = ""): Map<string, string> {
  const found = new Map<string, string>();
  for (const [name, value] of Object.entries(table)) {
    if (typeof value === "string") found.set(`${prefix}${name}`, value);
    else for (const [key, text] of leaves(value, `${prefix}${name}.`)) found.set(key, text);
  }
  return found;
}

const EN = leaves(en);
const DE = leaves(de);
const TABLES = [
  ["en", EN],
  ["de", DE],
] as const;

const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();

// A key the interface asks for resolves when it is a text, or a plural pair
// the runtime picks from by `count`.
function resolves(key: string, table: Map<string, string>): boolean {
  return table.has(key) || (table.has(`${key}_one`) && table.has(`${key}_other`));
}

function hasSubtree(prefix: string, table: Map<string, string>): boolean {
  return [...table.keys()].some((key) => key.startsWith(prefix));
}

function filesUnder(folder: string, extensions: readonly string[]): string[] {
  let names: string[];
  try {
    names = readdirSync(folder);
  } catch {
    return [];
  }
  return names.flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return filesUnder(path, extensions);
    return extensions.includes(extname(name)) ? [path] : [];
  });
}

describe("translation tables", () => {
  it("hold the same keys in English and German, two to four names deep, none empty", () => {
    expect([...EN.keys()].filter((key) => !DE.has(key)), "missing in German").toEqual([]);
    expect([...DE.keys()].filter((key) => !EN.has(key)), "missing in English").toEqual([]);
    for (const [language, table] of TABLES) {
      for (const [key, text] of table) {
        expect(key.split(".").length, key).toBeGreaterThanOrEqual(2);
        expect(key.split(".").length, key).toBeLessThanOrEqual(4);
        expect(text.trim(), `${language} ${key}`).not.toBe("");
      }
    }
  });

  it("have the agreed families with their number of keys", () => {
    const families = new Map<string, number>();
    for (const key of EN.keys()) families.set(key.split(".")[0], (families.get(key.split(".")[0]) ?? 0) + 1);
    expect(Object.fromEntries(families)).toEqual({
      app: 3,
      nav: 7,
      links: 3,
      common: 35,
      error: 24,
      permission: 10,
      chat: 73,
      agent: 49,
      documents: 45,
      models: 201,
      runtime: 60,
      hardware: 82,
      voice: 64,
      plugins: 53,
      settings: 48,
      onboarding: 27,
      about: 30,
    });
    expect(EN.size).toBe(814);
  });

  it("use the same placeholder names for a key in both languages, and well-formed ones only", () => {
    for (const [key, english] of EN) {
      const german = DE.get(key) ?? "";
      expect(placeholders(german), key).toEqual(placeholders(english));
      for (const [language, text] of [
        ["en", english],
        ["de", german],
      ]) {
        // Stray braces would show up on screen instead of a value.
        expect(text.replace(/\{\{\w+\}\}/g, ""), `${language} ${key}`).not.toMatch(/[{}]/);
      }
    }
  });

  it("hold every plural pair complete", () => {
    for (const [language, table] of TABLES) {
      for (const key of table.keys()) {
        const pair = /^(.*)_(one|other)$/.exec(key);
        if (pair) expect(resolves(pair[1], table), `${language} ${key}`).toBe(true);
      }
    }
    for (const key of ["chat.contextTrimmed", "chat.searchResults", "chat.messageCount", "agent.examined", "models.switch.interrupts"]) {
      expect(EN.has(key), key).toBe(false);
      expect(resolves(key, EN), key).toBe(true);
    }
  });

  it("hold every key the backend sends", () => {
    const families: Record<string, number> = {
      "runtime.note.": 18,
      "runtime.threadsBasis.": 3,
      "models.reason.": 13,
      "models.why.": 5,
      "models.caveat.": 3,
      "models.link.problem.": 6,
      "models.import.problem.": 7,
      "hardware.budget.": 15,
      "documents.coverage.": 3,
      "permission.": 10,
    };
    for (const [prefix, count] of Object.entries(families)) {
      expect([...EN.keys()].filter((key) => key.startsWith(prefix)), prefix).toHaveLength(count);
    }
    const pending = ["runtime.no_model_loaded", "runtime.still_loading", "runtime.failed", "runtime.backend_missing"];
    for (const key of [...pending, "models.blocked.disk_space"]) {
      expect(EN.has(key) && DE.has(key), key).toBe(true);
    }
  });

  it("hold every key the backend's source names", () => {
    const sources = ["sorvanel-core", "sorvanel-llama", "sorvanel-models", "sorvanel-storage", "apps/desktop/src"].flatMap(
      (folder) => filesUnder(join(REPO_ROOT, folder), [".cpp", ".hpp", ".h"]),
    );
    const pattern =
      /"((?:runtime\.note|models\.reason|models\.why|models\.caveat|models\.link\.problem|models\.import\.problem|models\.blocked|hardware\.budget|documents\.coverage|permission)\.[a-z0-9_]+|runtime\.[a-z_]+|voice\.[a-z_]+)(?![a-z0-9_.])/g;
    const named = new Set<string>();
    for (const file of sources) {
      // An include line names a file ("voice.hpp"), never a key.
      const text = readFileSync(file, "utf8").replace(/^\s*#\s*include .*$/gm, "");
      for (const match of text.matchAll(pattern)) named.add(match[1]);
    }
    expect(named.size, "no backend key found: has the C++ tree moved?").toBeGreaterThan(0);
    for (const key of named) {
      // A voice failure code "voice.x" is shown as the text of voice.errors.x.
      const wanted = key.startsWith("voice.") ? `voice.errors.${key.slice("voice.".length)}` : key;
      expect(EN.has(wanted) && DE.has(wanted), wanted).toBe(true);
    }
  });

  it("hold every key the interface's source asks for", () => {
    const families = [...new Set([...EN.keys()].map((key) => key.split(".")[0]))].join("|");
    const literal = new RegExp(`["'\`]((?:${families})\\.[A-Za-z0-9_.]+)["'\`]`, "g");
    const template = new RegExp(`\`((?:${families})\\.[A-Za-z0-9_.]*)\\$\\{`, "g");
    const sources = filesUnder(join(WEB_ROOT, "src"), [".ts", ".tsx"]).filter(
      (file) => !file.startsWith(join(WEB_ROOT, "src", "i18n")),
    );
    let asked = 0;
    for (const file of sources) {
      const text = readFileSync(file, "utf8");
      for (const match of text.matchAll(literal)) {
        asked += 1;
        for (const [language, table] of TABLES) expect(resolves(match[1], table), `${language} ${match[1]} in ${file}`).toBe(true);
      }
      for (const match of text.matchAll(template)) {
        asked += 1;
        for (const [language, table] of TABLES) expect(hasSubtree(match[1], table), `${language} ${match[1]}… in ${file}`).toBe(true);
      }
    }
    expect(asked).toBeGreaterThan(0);
  });
});
