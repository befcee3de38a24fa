import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

// The application's product.json is the one place the version is written;
// the interface's package carries a copy that must not drift from it.
const read = (relative: string) => JSON.parse(readFileSync(new URL(relative, import.meta.url), "utf8"));

describe("version", () => {
  it("the interface's package and its lock file carry the product's version", () => {
    const product = read("../../../product.json");
    expect(product.version).toMatch(/^\d+\.\d+\.\d+(?:-[0-9A-Za-z.-]+)?$/);
    expect(read("../../package.json").version).toBe(product.version);
    const lock = read("../../package-lock.json");
    expect(lock.version).toBe(product.version);
    expect(lock.packages[""].version).toBe(product.version);
  });
});
