// Sizes, numbers and dates in the interface language. A missing or unusable
// value is written as a dash rather than failing the view that shows it.

export const NO_VALUE = "—";

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

function usable(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

export function formatBytes(value: number | null | undefined, locale = "en"): string {
  if (!usable(value) || value < 0) return NO_VALUE;
  if (value < 1024) return `${value} B`;
  let scaled = value;
  let unit = 0;
  while (scaled >= 1024 && unit < BYTE_UNITS.length - 1) {
    scaled /= 1024;
    unit += 1;
  }
  const digits = scaled >= 100 ? 0 : scaled >= 10 ? 1 : 2;
  const text = new Intl.NumberFormat(locale, { minimumFractionDigits: 0, maximumFractionDigits: digits }).format(scaled);
  return `${text} ${BYTE_UNITS[unit]}`;
}

export function formatNumber(value: number | null | undefined, locale = "en"): string {
  if (!usable(value)) return NO_VALUE;
  return new Intl.NumberFormat(locale).format(value);
}

// Building a date formatter costs far more than using one, and views write
// dates on every render, so each language's formatter is built once.
const dateFormatters = new Map<string, Intl.DateTimeFormat>();

function dateFormatter(locale: string): Intl.DateTimeFormat {
  let formatter = dateFormatters.get(locale);
  if (formatter === undefined) {
    formatter = new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" });
    dateFormatters.set(locale, formatter);
  }
  return formatter;
}

export function formatDateTime(seconds: number | null | undefined, locale = "en"): string {
  if (!usable(seconds) || seconds <= 0) return NO_VALUE;
  return dateFormatter(locale).format(new Date(seconds * 1000));
}

const DAY_MS = 86_400_000;
const WEEK_MS = 7 * DAY_MS;

// Ages, not calendar days: something 23 hours old is "today" even when it
// happened before midnight.
export function ageGroup(seconds: number, now: number = Date.now()): "today" | "week" | "earlier" {
  const age = now - seconds * 1000;
  if (age < DAY_MS) return "today";
  if (age < WEEK_MS) return "week";
  return "earlier";
}
