import { bootCalls } from "./bridge/boot";
import { loadTable } from "./i18n/tables";
import "./styles.css";

// The boot calls go out first; the interface's script, the largest part of
// the page, is read while the backend answers them, and the stored
// language's texts are fetched as soon as the settings say which it is.
const boot = bootCalls();
void boot?.then(([, settings]) => loadTable(settings.language)).catch(() => undefined);
void import("./start");
