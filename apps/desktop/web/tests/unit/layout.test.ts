// Each section of the interface stands on its own: a feature imports the
// bridge, the kit and the common parts, never another feature, and nothing
// outside the features reaches into one except for its records' types.
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";

const SRC = resolve(import.meta.dirname, "../../src");

function sources(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return sources(path);
    return /\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

// Every relative import of a file, as a path under src/, with whether it
// brings in types only.
function imports(file: string): { target: string; typeOnly: boolean }[] {
  const text = readFileSync(file, "utf8");
  const found: { target: string; typeOnly: boolean }[] = [];
  for (const match of text.matchAll(/(import|export)\s+(type\s+)?[^"']*?from\s+["'](\.[^"']+)["']/g)) {
    const specifier = match[3] ?? "";
    found.push({ target: relative(SRC, resolve(dirname(file), specifier)), typeOnly: match[2] !== undefined });
  }
  for (const match of text.matchAll(/import\(\s*["'](\.[^"']+)["']\s*\)/g)) {
    found.push({ target: relative(SRC, resolve(dirname(file), match[1] ?? "")), typeOnly: false });
  }
  return found;
}

const featureOf = (path: string) => /^features\/([^/]+)\//.exec(path)?.[1] ?? null;

describe("the interface's layout", () => {
  const files = sources(SRC).map((file) => ({ file, path: relative(SRC, file) }));

  it("has no feature importing another", () => {
    const crossings = files.flatMap(({ file, path }) => {
      const own = featureOf(path);
      if (own === null) return [];
      return imports(file)
        .filter(({ target }) => featureOf(target) !== null && featureOf(target) !== own)
        .map(({ target }) => `${path} -> ${target}`);
    });
    expect(crossings).toEqual([]);
  });

  it("has the bridge, the kit and the common parts take only records' types from a feature", () => {
    const reaches = files.flatMap(({ file, path }) => {
      if (!/^(bridge|kit|common|markdown|i18n)\//.test(path)) return [];
      return imports(file)
        .filter(({ target, typeOnly }) => featureOf(target) !== null && !(typeOnly && target.endsWith("/types")))
        .map(({ target }) => `${path} -> ${target}`);
    });
    expect(reaches).toEqual([]);
  });
});
