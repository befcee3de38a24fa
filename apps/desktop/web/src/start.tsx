import { createRoot } from "react-dom/client";
import { AppShell } from "./AppShell";
import { bootAnswers, bootSettled } from "./bridge/boot";
import { initTranslations } from "./i18n";
import { applyTheme } from "./theme";

// How long the first render waits for the boot answers. They normally arrive
// within a few milliseconds, while this script is still being read.
const BOOT_WAIT_MS = 200;

async function start() {
  await bootSettled(BOOT_WAIT_MS);
  const stored = bootAnswers()?.[1];
  // The palette and the language are set before the first paint, so a dark
  // theme never flashes a light page and a German window never starts English.
  applyTheme(stored?.theme ?? "system");
  await initTranslations(stored?.language ?? "en");
  const root = document.getElementById("root");
  if (!root) throw new Error("missing #root element");
  createRoot(root).render(<AppShell />);
}

void start();
