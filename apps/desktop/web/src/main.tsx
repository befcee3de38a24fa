import { createRoot } from "react-dom/client";
import { AppShell } from "./AppShell";
import { bootCalls } from "./bridge/boot";
import { initTranslations } from "./i18n";
import "./styles.css";
import { applyTheme } from "./theme";

// The backend answers the boot calls while the page renders, rather than
// after its first paint.
void bootCalls();

// The palette is set before the first paint so a dark system never flashes
// a light page.
applyTheme("system");
initTranslations("en");

const root = document.getElementById("root");
if (!root) throw new Error("missing #root element");
createRoot(root).render(<AppShell />);
