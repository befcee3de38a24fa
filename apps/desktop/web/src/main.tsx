import { bootCalls } from "./bridge/boot";
import "./styles.css";

// The boot calls go out first; the interface's script, the largest part of
// the page, is read while the backend answers them.
void bootCalls();
void import("./start");
