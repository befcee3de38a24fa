// The chat section's small rules: timings, limits, the send key and the
// title a new conversation is shown with.
import type { KeyboardEvent } from "react";

export const SEARCH_DELAY_MS = 150;
export const FOLLOW_DISTANCE_PX = 120;
export const TITLE_MAX = 200;

// Enter sends; Shift+Enter and Enter while an input method composes add a line.
export function isSendKey(event: KeyboardEvent<HTMLTextAreaElement>): boolean {
  return event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing;
}

// The backend's default title, shown in the interface's language.
const DEFAULT_TITLE = "New chat";
export function shownTitle(title: string, t: (key: string) => string): string {
  return title === DEFAULT_TITLE ? t("chat.untitled") : title;
}
