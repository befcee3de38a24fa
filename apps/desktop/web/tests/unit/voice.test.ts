import { describe, expect, it } from "vitest";
import { IpcError } from "../../src/bridge/ipc";
import { initTranslations, switchLanguage } from "../../src/i18n";
import { litSteps, voiceErrorText, withTranscript } from "../../src/common/voice/texts";

const i18n = await initTranslations("en");
const t = i18n.t.bind(i18n);

describe("level meter", () => {
  it.each([
    [null, 0],
    [-70, 0],
    [-60, 0],
    [-55, 1],
    [-30, 5],
    [-3, 10],
    [0, 10],
    [6, 10],
  ])("a level of %s dBFS lights %d of 10 steps", (level, lit) => {
    expect(litSteps(level)).toBe(lit);
  });
});

describe("voice error text", () => {
  it.each([
    ["voice.audio", "the stream broke", "linux", "The recording could not be captured: the stream broke"],
    ["voice.backend", "exit status 3", "linux", "Speech recognition failed: exit status 3"],
    ["voice.nothing_recorded", "too short", "linux", "That recording was too short. Speak for a moment before pressing Stop."],
    // A name without a text of its own shows the backend's words.
    ["voice.not_a_known_name", "raw words", "linux", "raw words"],
    ["disk_full", "os error 28", "linux", "There is not enough free space on the disk. Free some space and try again."],
    ["runtime", "the server went away", "linux", "the server went away"],
    // Linux has no privacy switch for the microphone: its own text, never the Windows one.
    ["voice.permission_denied", "refused", "linux", "Linux refused access to the microphone."],
    ["voice.permission_denied", "refused", "windows", "On Windows, also enable microphone access for desktop apps."],
    ["voice.permission_denied", "refused", null, "On Windows, also enable microphone access for desktop apps."],
  ])("%s (%s) on %s", (code, message, os, text) => {
    expect(voiceErrorText(new IpcError(code, message), t, i18n, os)).toContain(text);
  });

  it("uses the interface language and reads errors that are no IpcError", async () => {
    await switchLanguage("de");
    expect(voiceErrorText(new IpcError("voice.audio", "x"), t, i18n, "linux")).toBe(
      "Die Aufnahme konnte nicht erfasst werden: x",
    );
    await switchLanguage("en");
    expect(voiceErrorText({ code: "voice.cancelled", message: "cancelled" }, t, i18n, "linux")).toBe("Cancelled.");
    expect(voiceErrorText("plain words", t, i18n, "linux")).toBe("plain words");
  });
});

describe("transcript insertion", () => {
  it.each([
    ["", "hello", "hello"],
    [" \n\t", "hello", "hello"],
    ["Note:   \n", "hello", "Note: hello"],
    // Only the end of the typed text is trimmed.
    ["  indented", "hello", "  indented hello"],
  ])("%j with %j gives %j", (typed, transcript, text) => {
    expect(withTranscript(typed, transcript)).toBe(text);
  });
});
