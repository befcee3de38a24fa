import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { FakeHost, Rejection, STORED_SETTINGS, accessibilityProblems, screenshot, useServedPage } from "./browser";

const served = useServedPage();

const NOW = Math.floor(Date.now() / 1000);
const CONVERSATION = { id: "c1", title: "Tea notes", updated_at: NOW - 60 };
const MiB = 1024 * 1024;

const speechModel = (id: string, name: string, mib: number, installed = false) => ({
  id,
  name,
  downloadBytes: mib * MiB,
  diskBytes: mib * MiB,
  runtimeBytes: 4 * mib * MiB,
  sha256: "0".repeat(64),
  licence: "MIT",
  multilingual: true,
  installed,
});
const TINY = "whisper-tiny-q5_1";
const BASE = "whisper-base-q5_1";
const SPEECH_MODELS = [speechModel(TINY, "Whisper Tiny", 31), speechModel(BASE, "Whisper Base", 57)];

const voiceStatus = (extra: Record<string, unknown> = {}) => ({
  backendAvailable: true,
  backendVersion: "whisper.cpp version: 1.9.3",
  microphonePresent: true as boolean | null,
  installedModels: [{ id: BASE, path: "/home/ada/.local/share/com.sorvanel.desktop/speech/ggml-base-q5_1.bin", bytes: 57 * MiB }],
  selectedModel: BASE,
  language: "auto",
  recording: false,
  transcribing: false,
  ...extra,
});

// A command answer the test releases when it wants.
function deferred<T = unknown>() {
  let release!: (value: T) => void;
  const promise = new Promise<T>((done) => (release = done));
  return { promise, release };
}

const err = (code: string, message: string) => new Rejection({ code, message });

// A host whose chat holds one conversation and whose voice commands answer as
// the backend does when everything works; `level` is what voice_level says.
function voiceHost(status: ReturnType<typeof voiceStatus> = voiceStatus()) {
  const host = new FakeHost();
  const state = { status, level: null as number | null };
  host.commands.list_conversations = () => [CONVERSATION];
  host.commands.list_messages = () => [];
  host.commands.voice_status = () => state.status;
  host.commands.voice_level = () => state.level;
  host.commands.start_voice_recording = () => null;
  host.commands.cancel_voice_recording = () => null;
  host.commands.stop_voice_recording = () => ({ text: "hello there", language: "en", milliseconds: 900 });
  host.commands.speech_models = () => SPEECH_MODELS;
  host.commands.recommend_speech_model = () => BASE;
  host.commands.select_speech_model = () => null;
  host.commands.download_speech_model = () => null;
  host.commands.cancel_speech_model_download = () => null;
  host.commands.delete_speech_model = () => null;
  return { host, state };
}

async function openChat(host: FakeHost, options: { clock?: boolean; width?: number } = {}): Promise<Page> {
  const { page } = await served.open({ host, ...options });
  const entry = page.getByRole("button", { name: "Tea notes" });
  // React reveals a loaded chunk on a short timer of its own.
  if (options.clock) {
    await expect
      .poll(async () => {
        await page.clock.runFor(50);
        return entry.count();
      })
      .toBe(1);
  }
  await entry.click();
  await expect.poll(() => host.invoked("list_messages").length).toBe(1);
  await expect.poll(() => host.invoked("voice_status").length).toBeGreaterThan(0);
  return page;
}

const record = (page: Page) => page.getByTestId("voice-record");
const composer = (page: Page) => page.getByLabel("Send a message…");

describe("Voice recorder: the microphone button", () => {
  it.each([
    ["the speech program is missing", voiceStatus({ backendAvailable: false }), null, false],
    ["no microphone is found", voiceStatus({ microphonePresent: false }), "No microphone found", true],
    ["the microphone was not checked", voiceStatus({ microphonePresent: null }), "Start recording", false],
    ["no speech model is installed", voiceStatus({ installedModels: [] }), "No speech model installed", false],
    ["the chosen model is not the installed one", voiceStatus({ selectedModel: TINY }), "No speech model installed", false],
  ] as const)("when %s", async (_, status, label, disabled) => {
    const { host } = voiceHost(status);
    const page = await openChat(host);
    if (label === null) {
      // The status has been read, and still nothing is drawn.
      expect(await record(page).count()).toBe(0);
    } else {
      await expect.poll(() => record(page).getAttribute("aria-label")).toBe(label);
      expect(await record(page).getAttribute("title")).toBe(label);
      expect(await record(page).isDisabled()).toBe(disabled);
    }
    await page.close();
  });

  it("opens the setup card instead of recording when no speech model is installed, and when a start is refused for want of one", async () => {
    const { host } = voiceHost(voiceStatus({ installedModels: [] }));
    const page = await openChat(host);
    await record(page).click();
    await expect.poll(() => page.getByTestId("speech-setup").count()).toBe(1);
    expect(host.invoked("start_voice_recording")).toEqual([]);

    const refused = voiceHost();
    refused.host.commands.start_voice_recording = () => err("voice.model_missing", "no speech model is installed");
    const other = await openChat(refused.host);
    await record(other).click();
    await expect.poll(() => other.getByTestId("speech-setup").count()).toBe(1);
    expect(await other.getByTestId("voice-notice").count()).toBe(0);
    await page.close();
    await other.close();
  });
});

describe("Voice recorder: recording and transcribing", () => {
  it("shows the elapsed time and level, warns of silence, and inserts the transcript after the draft", async () => {
    const { host, state } = voiceHost();
    const stopped = deferred<unknown>();
    host.commands.stop_voice_recording = () => stopped.promise;
    const page = await openChat(host, { clock: true });
    await composer(page).fill("Please note:   ");
    const started = deferred<unknown>();
    host.commands.start_voice_recording = () => started.promise;
    await record(page).click();
    // Starting: the button waits for the backend and takes no second click.
    await expect.poll(() => record(page).getAttribute("aria-busy")).toBe("true");
    expect(await record(page).isDisabled()).toBe(true);
    started.release(null);
    await expect.poll(() => page.getByRole("group", { name: "Voice input" }).count()).toBe(1);
    expect(host.invoked("start_voice_recording")).toHaveLength(1);
    expect(await page.getByRole("status").filter({ hasText: "Recording" }).count()).toBe(1);

    // A quiet microphone: after 1.5 s without sound the hint shows.
    state.level = -55;
    await page.clock.runFor(1000);
    await expect.poll(() => page.getByTestId("voice-level").getAttribute("aria-valuetext")).toBe("-55 dBFS");
    expect(await page.getByTestId("voice-silence").textContent()).toBe("");
    await page.clock.runFor(500);
    await expect.poll(() => page.getByTestId("voice-silence").textContent()).toContain("No sound from the microphone yet.");
    // One level at the threshold counts as sound.
    state.level = -50;
    await page.clock.runFor(100);
    await expect.poll(() => page.getByTestId("voice-silence").textContent()).toBe("");
    state.level = -30;
    await page.clock.runFor(500);
    await expect.poll(() => page.getByTestId("voice-level").getAttribute("data-lit")).toBe("5");
    expect(await page.getByTestId("voice-elapsed").textContent()).toBe("2s");
    // An answer that is not a number changes nothing.
    state.level = null;
    await page.clock.runFor(300);
    expect(await page.getByRole("meter", { name: "Microphone level" }).getAttribute("aria-valuenow")).toBe("-30");

    await page.getByTestId("voice-stop").click();
    await expect.poll(() => page.getByRole("status").filter({ hasText: "Recognising…" }).count()).toBe(1);
    // A second stop while the first is out does nothing.
    expect(await page.getByTestId("voice-stop").count()).toBe(0);
    const statusReads = host.invoked("voice_status").length;
    stopped.release({ text: "  hello there \n", language: "en", milliseconds: 900 });
    await expect.poll(() => composer(page).inputValue()).toBe("Please note: hello there");
    await expect.poll(() => record(page).count()).toBe(1);
    expect(host.invoked("stop_voice_recording")).toHaveLength(1);
    expect(host.invoked("voice_status").length).toBeGreaterThan(statusReads);
    await page.close();
  });

  it("inserts nothing for a transcript of blanks", async () => {
    const { host } = voiceHost();
    host.commands.stop_voice_recording = () => ({ text: " \n\t ", language: "en", milliseconds: 10 });
    const page = await openChat(host);
    await composer(page).fill("Kept");
    await record(page).click();
    await page.getByTestId("voice-stop").click();
    await expect.poll(() => record(page).count()).toBe(1);
    expect(await composer(page).inputValue()).toBe("Kept");
    await page.close();
  });

  it("returns to the button at once on Cancel while recognising, and drops the text recognised afterwards", async () => {
    const { host } = voiceHost();
    const stopped = deferred<unknown>();
    host.commands.stop_voice_recording = () => stopped.promise;
    const page = await openChat(host);
    await record(page).click();
    await page.getByTestId("voice-stop").click();
    await page.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => record(page).count()).toBe(1);
    expect(host.invoked("cancel_voice_recording")).toHaveLength(1);
    // The earlier stop is still out: a click now starts nothing.
    await record(page).click();
    stopped.release({ text: "too late", language: "en", milliseconds: 900 });
    await expect.poll(() => host.invoked("voice_status").length).toBeGreaterThan(1);
    expect(host.invoked("start_voice_recording")).toHaveLength(1);
    expect(await composer(page).inputValue()).toBe("");
    expect(await page.getByTestId("voice-notice").count()).toBe(0);
    await page.close();
  });

  it("cancels a recording when the chat is left, and leaves a speech-model download alone", async () => {
    const { host } = voiceHost();
    const page = await openChat(host);
    await record(page).click();
    await expect.poll(() => page.getByTestId("voice-stop").count()).toBe(1);
    await page.getByRole("navigation").getByRole("button", { name: "Settings" }).click();
    await expect.poll(() => host.invoked("cancel_voice_recording").length).toBe(1);
    expect(host.invoked("cancel_speech_model_download")).toEqual([]);
    await page.close();
  });
});

describe("Voice recorder: errors", () => {
  it("shows each failure of start and stop in the chat's voice notice, in its own words", async () => {
    const { host } = voiceHost();
    const page = await openChat(host);
    const cases: [string, Rejection, string][] = [
      ["start", err("voice.audio", "the stream broke"), "The recording could not be captured: the stream broke"],
      ["start", err("voice.permission_denied", "Sorvanel is not allowed to use the microphone"), "Linux refused access to the microphone."],
      ["start", err("voice.sound_server_down", "no sound server"), "No sound server answers (PipeWire or PulseAudio)."],
      ["start", err("voice.device_busy", "busy"), "Another program is using the microphone."],
      ["start", err("voice.not_enough_memory", "needs 400 MB"), "There is not enough free memory to recognise speech right now."],
      ["stop", err("voice.silence", "silence"), "The microphone delivered no sound."],
      ["stop", err("voice.nothing_recorded", "short"), "That recording was too short."],
      ["stop", err("voice.nothing_heard", "none"), "Nothing was recognised."],
      ["stop", err("voice.backend", "exit status 3"), "Speech recognition failed: exit status 3"],
      ["stop", err("voice.something_new", "the backend's own words"), "the backend's own words"],
      ["stop", err("disk_full", "os error 28"), "There is not enough free space on the disk."],
    ];
    for (const [step, failure, text] of cases) {
      host.commands.start_voice_recording = () => (step === "start" ? failure : null);
      host.commands.stop_voice_recording = () => failure;
      await record(page).click();
      if (step === "stop") await page.getByTestId("voice-stop").click();
      const notice = page.getByTestId("voice-notice");
      await expect.poll(() => notice.textContent()).toContain(text);
      expect(await notice.textContent()).toContain("What you had already typed was kept.");
      expect(await notice.textContent()).not.toContain("On Windows");
      await expect.poll(() => record(page).count()).toBe(1);
      await notice.getByRole("button", { name: "Close" }).click();
      await expect.poll(() => notice.count()).toBe(0);
    }
    // A failed level poll or cancel is not reported.
    host.commands.start_voice_recording = () => null;
    host.commands.voice_level = () => err("voice.wrong_state", "no capture");
    host.commands.cancel_voice_recording = () => err("voice.wrong_state", "no capture");
    await record(page).click();
    await page.waitForTimeout(300);
    await page.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => record(page).count()).toBe(1);
    expect(await page.getByTestId("voice-notice").count()).toBe(0);
    await page.close();
  });
});

describe("Speech-model setup card", () => {
  async function openSetup() {
    const { host } = voiceHost(voiceStatus({ installedModels: [] }));
    const page = await openChat(host);
    await record(page).click();
    await expect.poll(() => host.of("listen").filter((c) => c.name === "speech-download").length).toBe(1);
    await expect.poll(() => page.getByTestId("speech-setup-download").isEnabled()).toBe(true);
    return { host, page };
  }
  const progress = (modelId: string, percent: number, done = false, error: string | null = null) => ({
    modelId,
    receivedBytes: percent * MiB,
    totalBytes: 100 * MiB,
    percent,
    done,
    error,
  });

  it("downloads the recommended model, ignores other models' progress, offers Retry after a failure and selects the model when done", async () => {
    const { host, page } = await openSetup();
    const card = page.getByRole("group", { name: "Set up voice input" });
    expect(await card.textContent()).toContain("Download Whisper Base (57 MB) for offline recognition.");
    expect(await page.getByLabel("Speech model").inputValue()).toBe(BASE);

    await page.getByTestId("speech-setup-download").click();
    await expect.poll(() => host.invoked("download_speech_model")[0]?.args).toEqual({ modelId: BASE });
    await host.emit(page, "speech-download", progress(BASE, 42));
    await host.emit(page, "speech-download", progress(TINY, 90));
    await expect.poll(() => page.getByTestId("speech-setup-progress").textContent()).toBe("Downloading… 42%");
    expect(await page.getByTestId("speech-setup-download").isDisabled()).toBe(true);
    expect(await page.getByLabel("Speech model").isDisabled()).toBe(true);
    // Another model's end changes nothing here.
    await host.emit(page, "speech-download", progress(TINY, 100, true, "not ours"));
    await host.emit(page, "speech-download", progress(BASE, 0, true, "the download was larger than the model"));
    await expect.poll(() => card.getByRole("alert").textContent()).toBe("the download was larger than the model");
    const retry = page.getByTestId("speech-setup-download");
    expect(await retry.textContent()).toBe("Retry");
    expect(await retry.isEnabled()).toBe(true);
    expect(await page.getByTestId("speech-setup-progress").count()).toBe(0);

    await retry.click();
    await expect.poll(() => host.invoked("download_speech_model").length).toBe(2);
    // The status read after the install answers late: the button offers to
    // record at once, before a new status says a model is there.
    const statusReads = host.invoked("voice_status").length;
    const answered = deferred<unknown>();
    host.commands.voice_status = () => answered.promise;
    await host.emit(page, "speech-download", progress(BASE, 100, true));
    await expect.poll(() => host.invoked("select_speech_model")[0]?.args).toEqual({ modelId: BASE });
    await expect.poll(() => record(page).getAttribute("aria-label")).toBe("Start recording");
    expect(await page.getByTestId("speech-setup").count()).toBe(0);
    await expect.poll(() => host.invoked("voice_status").length).toBe(statusReads + 1);
    answered.release(voiceStatus());
    await page.close();
  });

  it("selects a model already on disk without downloading it, and shows refusals in the backend's words", async () => {
    const { host, page } = await openSetup();
    await page.getByText("Other speech models").click();
    await page.getByLabel("Speech model").selectOption(TINY);
    host.commands.speech_models = () => [speechModel(TINY, "Whisper Tiny", 31, true), SPEECH_MODELS[1]];
    host.commands.select_speech_model = () => err("voice.model_missing", "no speech model is installed");
    await page.getByTestId("speech-setup-download").click();
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("no speech model is installed");
    expect(host.invoked("select_speech_model")[0]?.args).toEqual({ modelId: TINY });
    expect(host.invoked("download_speech_model")).toEqual([]);
    await page.close();
  });

  it("cancels its download in the backend on Cancel, and stays open when that fails", async () => {
    const { host, page } = await openSetup();
    await page.getByTestId("speech-setup-download").click();
    await expect.poll(() => host.invoked("download_speech_model").length).toBe(1);
    host.commands.cancel_speech_model_download = () => err("runtime", "the download registry is poisoned");
    await page.getByTestId("speech-setup-cancel").click();
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("the download registry is poisoned");
    host.commands.cancel_speech_model_download = () => null;
    await page.getByTestId("speech-setup-cancel").click();
    await expect.poll(() => page.getByTestId("speech-setup").count()).toBe(0);
    expect(host.invoked("cancel_speech_model_download")).toHaveLength(2);
    expect(await record(page).getAttribute("aria-label")).toBe("No speech model installed");
    await page.close();
  });

  it("offers Retry when the list cannot be read, and reads it again", async () => {
    const { host } = voiceHost(voiceStatus({ installedModels: [] }));
    host.commands.recommend_speech_model = () => err("voice.not_enough_memory", "");
    const page = await openChat(host);
    await record(page).click();
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("The AI runtime could not complete the request.");
    host.commands.recommend_speech_model = () => TINY;
    await page.getByRole("button", { name: "Retry" }).click();
    await expect.poll(() => page.getByTestId("speech-setup").textContent()).toContain("Download Whisper Tiny (31 MB)");
    expect(await page.getByRole("alert").count()).toBe(0);
    await page.close();
  });
});

describe("Voice recorder in the agent view", () => {
  it("adds the transcript to the question and shows failures in the error banner", async () => {
    const { host } = voiceHost();
    host.commands.agent_grants = () => [
      { id: "g1", path: "/home/ada/src", label: "src", enabled: true, available: true, createdAt: NOW },
    ];
    const { page } = await served.open({ host });
    await page.getByRole("navigation").getByRole("button", { name: "Agent" }).click();
    const question = page.getByTestId("agent-question");
    await expect.poll(() => question.isEnabled()).toBe(true);
    await question.fill("where is");
    await record(page).click();
    await page.getByTestId("voice-stop").click();
    await expect.poll(() => question.inputValue()).toBe("where is hello there");
    host.commands.start_voice_recording = () => err("voice.no_input_device", "no microphone is available");
    await record(page).click();
    await expect.poll(() => page.getByRole("alert").textContent()).toContain("No microphone was found");
    await page.close();
  });
});

describe("Voice in Settings", () => {
  async function openSettings(host: FakeHost, width?: number): Promise<Page> {
    const { page } = await served.open({ host, width });
    await page.getByRole("navigation").getByRole("button", { name: /^(Settings|Einstellungen)$/ }).click();
    await expect.poll(() => page.getByTestId(`speech-model-${BASE}`).count()).toBe(1);
    return page;
  }

  it("lists the speech models, follows a download to its end and removes a model after confirmation", async () => {
    const { host } = voiceHost();
    host.commands.speech_models = () => [SPEECH_MODELS[0], speechModel(BASE, "Whisper Base", 57, true)];
    const page = await openSettings(host);
    const tiny = page.getByTestId(`speech-model-${TINY}`);
    const base = page.getByTestId(`speech-model-${BASE}`);
    expect(await base.textContent()).toContain("Installed");
    expect(await tiny.textContent()).toContain("Download: 31 MB · On disk: 31 MB · While recognising: about 124 MB · Licence: MIT");
    expect(await page.getByTestId("voice-microphone").textContent()).toBe("Microphone found");
    expect(await page.getByTestId("voice-settings").textContent()).toContain("Desktop Linux has no per-app microphone permission");

    await tiny.getByRole("button", { name: "Download" }).click();
    await expect.poll(() => host.invoked("download_speech_model")[0]?.args).toEqual({ modelId: TINY });
    await expect.poll(() => tiny.getByRole("status").textContent()).toBe("Downloading… 0%");
    await host.emit(page, "speech-download", { modelId: TINY, receivedBytes: 1, totalBytes: 2, percent: 63, done: false, error: null });
    await expect.poll(() => tiny.getByRole("status").textContent()).toBe("Downloading… 63%");
    await tiny.getByRole("button", { name: "Cancel the download" }).click();
    await expect.poll(() => host.invoked("cancel_speech_model_download").length).toBe(1);
    const reads = host.invoked("speech_models").length;
    await host.emit(page, "speech-download", { modelId: TINY, receivedBytes: 0, totalBytes: 2, percent: 0, done: true, error: "cancelled" });
    await expect.poll(() => page.getByTestId("voice-settings").getByRole("alert").textContent()).toBe("cancelled");
    await expect.poll(() => tiny.getByRole("button", { name: "Download" }).count()).toBe(1);
    expect(host.invoked("speech_models").length).toBeGreaterThan(reads);

    await base.getByRole("button", { name: "Remove" }).click();
    const dialog = page.getByRole("dialog");
    expect(await dialog.textContent()).toContain("Whisper Base");
    expect(await dialog.textContent()).toContain("Remove this speech model?");
    host.commands.speech_models = () => SPEECH_MODELS;
    await dialog.getByRole("button", { name: "Remove" }).click();
    await expect.poll(() => host.invoked("delete_speech_model")[0]?.args).toEqual({ modelId: BASE });
    await expect.poll(() => base.getByRole("button", { name: "Download" }).count()).toBe(1);
    await page.close();
  });

  it("shows a refused download and a failed removal as error texts", async () => {
    const { host } = voiceHost();
    host.commands.download_speech_model = () => err("voice.wrong_state", "a speech model download is already running");
    host.commands.speech_models = () => [SPEECH_MODELS[0], speechModel(BASE, "Whisper Base", 57, true)];
    host.commands.delete_speech_model = () => err("io", "permission denied (os error 13)");
    const page = await openSettings(host);
    const tiny = page.getByTestId(`speech-model-${TINY}`);
    await tiny.getByRole("button", { name: "Download" }).click();
    await expect.poll(() => page.getByRole("alert").count()).toBe(1);
    expect(await tiny.getByRole("status").count()).toBe(0);
    await page.getByTestId(`speech-model-${BASE}`).getByRole("button", { name: "Remove" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Remove" }).click();
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("A file could not be read or written.");
    await page.close();
  });

  it("shows only the unavailable notice when the speech program is missing", async () => {
    const { host } = voiceHost(voiceStatus({ backendAvailable: false }));
    const { page } = await served.open({ host });
    await page.getByRole("navigation").getByRole("button", { name: "Settings" }).click();
    await expect.poll(() => page.getByTestId("voice-settings").textContent()).toContain("Voice input is unavailable");
    expect(await page.getByTestId("voice-settings").getByRole("button").count()).toBe(0);
    expect(await page.getByLabel("Performance profile").count()).toBe(1);
    await page.close();
  });
});

describe("Voice: German, narrow window, accessibility", () => {
  it("records, sets up and lists speech models in German at 820 px with no serious accessibility finding", async () => {
    const { host, state } = voiceHost();
    host.commands.get_settings = () => ({ ...STORED_SETTINGS, language: "de" });
    const page = await openChat(host, { width: 820 });
    // axe cannot judge the contrast of an empty field, so the composer holds text.
    await page.getByLabel("Nachricht schreiben…").fill("Entwurf");
    await expect.poll(() => record(page).getAttribute("aria-label")).toBe("Aufnahme starten");
    state.level = -20;
    await record(page).click();
    await expect.poll(() => page.getByRole("group", { name: "Spracheingabe" }).textContent()).toContain("Aufnahme läuft");
    await expect.poll(() => page.getByTestId("voice-level").getAttribute("aria-valuetext")).toBe("-20 dBFS");
    expect(await page.getByTestId("voice-stop").textContent()).toBe("Stoppen und in Text umwandeln");
    expect(await accessibilityProblems(page)).toEqual([]);
    await screenshot(page, "voice-recording-de-820");
    await page.getByRole("button", { name: "Abbrechen" }).click();

    state.status = voiceStatus({ installedModels: [] });
    host.commands.start_voice_recording = () => err("voice.model_missing", "no speech model is installed");
    await record(page).click();
    await expect.poll(() => page.getByTestId("speech-setup").textContent()).toContain("Spracheingabe einrichten");
    await expect.poll(() => page.getByTestId("speech-setup-download").isEnabled()).toBe(true);
    expect(await page.getByTestId("speech-setup-download").textContent()).toBe("Herunterladen und verwenden");
    expect(await accessibilityProblems(page)).toEqual([]);
    await screenshot(page, "voice-setup-de-820");

    await page.getByRole("navigation").getByRole("button", { name: "Einstellungen" }).click();
    await expect.poll(() => page.getByTestId(`speech-model-${BASE}`).count()).toBe(1);
    expect(await page.getByTestId("voice-settings").textContent()).toContain("Unter Desktop-Linux gibt es keine Mikrofonberechtigung");
    expect(await accessibilityProblems(page)).toEqual([]);
    await screenshot(page, "voice-settings-de-820");
    await page.close();
  });
});
