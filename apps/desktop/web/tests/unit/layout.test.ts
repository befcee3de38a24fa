// Each section of the interface stands on its own: a feature imports the
// bridge, the kit and the common parts, never another feature, and nothing
// outside the features reaches into one except for its records' types. No
// module comes back to itself through its imports.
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

// The module an import names, as a path under src/ with its extension, or
// null for one outside the sources (a style sheet, an asset).
function moduleAt(target: string, known: Set<string>): string | null {
  for (const candidate of [target, `${target}.ts`, `${target}.tsx`, `${target}/index.ts`, `${target}/index.tsx`]) {
    if (known.has(candidate)) return candidate;
  }
  return null;
}

// Every import cycle, each as its modules from the first back to it; a type
// import counts, since it ties the two modules together just the same.
function cycles(graph: Map<string, string[]>): string[][] {
  const found: string[][] = [];
  const done = new Set<string>();
  const path: string[] = [];
  const onPath = new Set<string>();
  const visit = (module: string) => {
    path.push(module);
    onPath.add(module);
    for (const next of graph.get(module) ?? []) {
      if (onPath.has(next)) found.push([...path.slice(path.indexOf(next)), next]);
      else if (!done.has(next)) visit(next);
    }
    path.pop();
    onPath.delete(module);
    done.add(module);
  };
  for (const module of [...graph.keys()].sort()) if (!done.has(module)) visit(module);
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

  it("has no import cycle", () => {
    const known = new Set(files.map(({ path }) => path));
    const graph = new Map(
      files.map(({ file, path }) => [
        path,
        imports(file).flatMap(({ target }) => moduleAt(target, known) ?? []),
      ]),
    );
    expect(cycles(graph).map((cycle) => cycle.join(" -> "))).toEqual([]);
  });

  it("finds a cycle however long, and none in a shared import", () => {
    const graph = new Map([
      ["a.ts", ["b.ts", "c.ts"]],
      ["b.ts", ["c.ts"]],
      ["c.ts", []],
      ["d.ts", ["e.tsx"]],
      ["e.tsx", ["f.ts"]],
      ["f.ts", ["d.ts"]],
    ]);
    expect(cycles(graph)).toEqual([["d.ts", "e.tsx", "f.ts", "d.ts"]]);
    expect(moduleAt("common/types", new Set(["common/types.ts"]))).toBe("common/types.ts");
    expect(moduleAt("styles.css", new Set(["common/types.ts"]))).toBeNull();
  });
});
