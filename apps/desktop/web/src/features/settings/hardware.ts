// How the hardware panel reads the machine's figures: paging rates become one
// of four words, the power source one short text.
import type { Tone } from "../../kit/Badge";
import type { HardwareProfile } from "../../common/types";

export type PagingClass = "idle" | "light" | "heavy" | "unknown";

const MIB = 1_048_576;
const HEAVY_SWAP_RATE = 16 * MIB;
const LIGHT_SWAP_RATE = MIB;
const LIGHT_PAGE_OUT_RATE = 32 * MIB;

// Swapping hurts far sooner than paging out file-backed memory, so the two
// rates have thresholds of their own.
export function pagingClass(paging: HardwareProfile["paging"]): PagingClass {
  const { swapouts_per_sec: swapouts, pageouts_per_sec: pageouts, page_size_bytes: pageSize } = paging;
  if (swapouts === null || pageSize === null) return "unknown";
  const swapRate = swapouts * pageSize;
  const pageOutRate = (pageouts ?? 0) * pageSize;
  if (swapRate >= HEAVY_SWAP_RATE) return "heavy";
  if (swapRate >= LIGHT_SWAP_RATE || pageOutRate >= LIGHT_PAGE_OUT_RATE) return "light";
  return "idle";
}

export const PAGING_TONES: Record<PagingClass, Tone> = {
  idle: "positive",
  light: "warning",
  heavy: "danger",
  unknown: "neutral",
};

export function pressureTone(pressure: string): Tone {
  switch (pressure) {
    case "normal":
      return "positive";
    case "warning":
      return "warning";
    case "critical":
      return "danger";
    default:
      return "neutral";
  }
}

type Translate = (key: string) => string;

export function powerText(power: HardwareProfile["power_source"], t: Translate): string {
  if (power.source === "battery") {
    const battery = t("hardware.power.battery");
    return power.percent === null ? battery : `${battery} ${power.percent}%`;
  }
  if (power.source === "ac") return t("hardware.power.ac");
  return t("common.unknown");
}

// One decimal place, in the interface language.
export function speedText(tokensPerSecond: number | null, locale: string, t: (key: string, values?: Record<string, unknown>) => string) {
  if (tokensPerSecond === null) return t("hardware.bench.notMeasurable");
  const speed = new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(
    tokensPerSecond,
  );
  return t("runtime.speed", { speed });
}
