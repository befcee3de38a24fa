import { describe, expect, it } from "vitest";
import { ageGroup, formatBytes, formatDateTime, formatNumber } from "../../src/format";

describe("formatBytes", () => {
  it.each([
    [0, "en", "0 B"],
    [1023, "en", "1023 B"],
    [1024, "en", "1 KB"],
    [1536, "en", "1.5 KB"],
    [1536, "de", "1,5 KB"],
    [10_752, "en", "10.5 KB"],
    [102_400, "en", "100 KB"],
    [1_048_576, "en", "1 MB"],
    [123_456_789, "en", "118 MB"],
    [1_288_490_189, "en", "1.2 GB"],
    [1_288_490_189, "de", "1,2 GB"],
    [1024 ** 4, "en", "1 TB"],
    [2000 * 1024 ** 4, "de", "2.000 TB"],
    [-1, "en", "—"],
    [Number.NaN, "en", "—"],
    [Number.POSITIVE_INFINITY, "en", "—"],
    [null, "en", "—"],
    [undefined, "en", "—"],
  ])("%s in %s", (value, locale, text) => {
    expect(formatBytes(value as number | null | undefined, locale)).toBe(text);
  });
});

describe("formatNumber", () => {
  it.each([
    [131_072, "en", "131,072"],
    [131_072, "de", "131.072"],
    [1.5, "de", "1,5"],
    [null, "en", "—"],
    [Number.NaN, "de", "—"],
  ])("%s in %s", (value, locale, text) => {
    expect(formatNumber(value as number | null, locale)).toBe(text);
  });
});

describe("formatDateTime", () => {
  it.each([0, -5, Number.NaN, null])("%s gives a dash", (value) => {
    expect(formatDateTime(value as number | null, "en")).toBe("—");
  });

  it("writes the locale's own date and time forms", () => {
    const seconds = Date.UTC(2026, 2, 14, 15, 9) / 1000;
    const at = new Date(seconds * 1000);
    const de = formatDateTime(seconds, "de");
    const pad = (n: number) => String(n).padStart(2, "0");
    expect(de).toBe(`${pad(at.getDate())}.${pad(at.getMonth() + 1)}.${at.getFullYear()}, ${pad(at.getHours())}:${pad(at.getMinutes())}`);
    expect(formatDateTime(seconds, "en")).toMatch(/^Mar 1[45], 2026, \d{1,2}:\d{2}\s?[AP]M$/);
  });
});

describe("ageGroup", () => {
  const now = Date.UTC(2026, 5, 10, 1, 0);
  const hoursAgo = (h: number) => (now - h * 3_600_000) / 1000;
  it.each([
    [hoursAgo(23), "today"],
    [hoursAgo(24), "week"],
    [hoursAgo(24 * 7 - 1), "week"],
    [hoursAgo(24 * 7), "earlier"],
    [hoursAgo(-5), "today"],
  ])("%s", (seconds, group) => {
    expect(ageGroup(seconds, now)).toBe(group);
  });
});
