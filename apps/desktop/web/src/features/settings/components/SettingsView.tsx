// Every user setting, each saved the moment it changes, with the hardware
// panel at the foot. The frame owns the settings record; this view writes
// through it, so a language or theme change shows everywhere at once.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { getSettings, saveSettings } from "../api";
import { pickFolder } from "../../../bridge/dialogs";
import { errorText } from "../../../bridge/ipc";
import { Button } from "../../../kit/Button";
import { Field } from "../../../kit/Field";
import { Notice } from "../../../kit/Notice";
import { Switch } from "../../../kit/Switch";
import type { AppSettings, RuntimeStatus } from "../../../common/types";
import { HardwarePanel } from "./HardwarePanel";
import { VoiceSettingsCard } from "./VoiceSettingsCard";

type Patch = Partial<AppSettings>;

export interface SettingsViewProps {
  settings: AppSettings;
  onSettingsChange: (settings: AppSettings) => void;
  locale: string;
  runtimeStatus: RuntimeStatus | null;
  targetOs: string | null;
  // Why the models folder in use cannot be used, in the backend's words.
  modelsDirProblem?: string | null;
}

const IDLE_MINUTES = [2, 5, 15, 30, 60] as const;
const IDLE_FOLLOW_PROFILE = "profile";
const VOICE_LANGUAGES = [
  ["auto", "voice.languageAuto"],
  ["en", "voice.languageEn"],
  ["de", "voice.languageDe"],
  ["ru", "voice.languageRu"],
  ["uk", "voice.languageUk"],
] as const;

// Saves one change after another. Each save reads the stored record, so
// fields other views changed survive; running them in order means an older
// save's answer can never land after a newer change and undo it.
function useSettingsSaver(settings: AppSettings, onSettingsChange: (settings: AppSettings) => void) {
  const { t } = useTranslation();
  const [error, setError] = useState<string | null>(null);
  const current = useRef(settings);
  current.current = settings;
  const queue = useRef<Promise<void>>(Promise.resolve());
  // Changes whose save has not answered yet, oldest first: an answer is
  // shown with the newer changes still laid over it.
  const pending = useRef<{ patch: Patch }[]>([]);
  const gone = useRef(false);
  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  const laterPatches = (after: { patch: Patch }) =>
    pending.current.slice(pending.current.indexOf(after) + 1).reduce<Patch>((all, p) => ({ ...all, ...p.patch }), {});

  return {
    error,
    save(patch: Patch) {
      const before = current.current;
      const change = { patch };
      pending.current.push(change);
      const shown = { ...before, ...patch };
      current.current = shown;
      onSettingsChange(shown);
      queue.current = queue.current.then(async () => {
        try {
          const stored = await getSettings();
          const saved = await saveSettings({ ...stored, ...patch });
          const later = laterPatches(change);
          pending.current.splice(pending.current.indexOf(change), 1);
          if (gone.current) return;
          const next = { ...saved, ...later };
          current.current = next;
          onSettingsChange(next);
          setError(null);
        } catch (failure) {
          const later = laterPatches(change);
          pending.current.splice(pending.current.indexOf(change), 1);
          if (gone.current) return;
          const next = { ...before, ...later };
          current.current = next;
          onSettingsChange(next);
          setError(errorText(failure, t));
        }
      });
    },
  };
}

// A number field keeps what is typed until Enter or leaving the field, so
// typing 4096 saves 4096 once rather than 4, 40, 409 and 4096 in turn (each
// normalised before the next key lands).
function NumberField({
  id,
  value,
  min,
  max,
  step,
  placeholder,
  onCommit,
}: {
  id: string;
  value: number | null;
  min: number;
  max: number;
  step?: number;
  placeholder?: string;
  onCommit: (text: string) => void;
}) {
  const [draft, setDraft] = useState<string | null>(null);
  const shown = value === null ? "" : String(value);
  const commit = () => {
    if (draft === null) return;
    setDraft(null);
    if (draft !== shown) onCommit(draft);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") commit();
  };
  return (
    <input
      id={id}
      className="input settings__number"
      type="number"
      inputMode="numeric"
      min={min}
      max={max}
      step={step}
      placeholder={placeholder}
      value={draft ?? shown}
      onChange={(event) => setDraft(event.target.value)}
      onBlur={commit}
      onKeyDown={onKeyDown}
    />
  );
}

export default function SettingsView({
  settings,
  onSettingsChange,
  locale,
  runtimeStatus,
  targetOs,
  modelsDirProblem = null,
}: SettingsViewProps) {
  const { t } = useTranslation();
  const saver = useSettingsSaver(settings, onSettingsChange);
  const save = saver.save;

  const chooseFolder = async () => {
    const folder = await pickFolder(t("models.chooseModelsFolder")).catch(() => null);
    if (folder !== null) save({ models_dir: folder });
  };

  const select = <K extends keyof AppSettings>(
    id: string,
    field: K,
    options: readonly (readonly [string, string])[],
    toValue: (raw: string) => AppSettings[K],
    shown: string,
  ) => (
    <select id={id} className="input settings__select" value={shown} onChange={(event) => save({ [field]: toValue(event.target.value) } as Patch)}>
      {options.map(([value, label]) => (
        <option key={value} value={value}>
          {label}
        </option>
      ))}
    </select>
  );

  const idleOptions: [string, string][] = [
    [IDLE_FOLLOW_PROFILE, t("settings.idleUnloadProfile")],
    ["0", t("settings.idleUnloadNever")],
    ...IDLE_MINUTES.map((m): [string, string] => [String(m), t("settings.idleMinutes", { count: m })]),
  ];
  const idleShown = settings.unload_after_idle_minutes === null ? IDLE_FOLLOW_PROFILE : String(settings.unload_after_idle_minutes);
  // A stored value the list does not offer (set elsewhere) is still shown.
  if (!idleOptions.some(([value]) => value === idleShown)) {
    idleOptions.push([idleShown, t("settings.idleMinutes", { count: Number(idleShown) })]);
  }
  const optionalNumber = (text: string) => (text.trim() === "" ? null : Number(text));

  return (
    <section className="view settings">
      <header className="view__header">
        <h1 className="view__title">{t("settings.title")}</h1>
        <p className="view__subtitle">{t("settings.subtitle")}</p>
      </header>
      <div className="view__body">
        {saver.error ? <Notice tone="danger">{saver.error}</Notice> : null}

        <div className="card">
          <h2 className="card__title">{t("settings.section.general")}</h2>
          <Field
            name={t("settings.language")}
            htmlFor="settings-language"
            control={select(
              "settings-language",
              "language",
              [
                ["en", "English"],
                ["de", "Deutsch"],
              ],
              (raw) => raw as AppSettings["language"],
              settings.language,
            )}
          />
          <Field
            name={t("settings.theme")}
            htmlFor="settings-theme"
            control={select(
              "settings-theme",
              "theme",
              (["light", "dark", "system"] as const).map((v) => [v, t(`settings.themeOption.${v}`)] as const),
              (raw) => raw as AppSettings["theme"],
              settings.theme,
            )}
          />
        </div>

        <VoiceSettingsCard
          targetOs={targetOs}
          locale={locale}
          languageField={
            <Field
              name={t("voice.language")}
              htmlFor="settings-voice-language"
              hint={t("voice.languageHint")}
              control={select(
                "settings-voice-language",
                "voice_language",
                VOICE_LANGUAGES.map(([v, key]) => [v, t(key)] as const),
                (raw) => raw,
                settings.voice_language,
              )}
            />
          }
        />

        <div className="card">
          <h2 className="card__title">{t("settings.section.performance")}</h2>
          <Field
            name={t("settings.autoLoadLastModel")}
            control={
              <Switch
                checked={settings.auto_load_last_model}
                label={t("settings.autoLoadLastModel")}
                onChange={(on) => save({ auto_load_last_model: on })}
              />
            }
          />
          <Field
            name={t("settings.profile")}
            htmlFor="settings-profile"
            hint={t(`settings.profileHint.${settings.performance_profile}`)}
            control={select(
              "settings-profile",
              "performance_profile",
              (["eco", "balanced", "performance"] as const).map((v) => [v, t(`settings.profileOption.${v}`)] as const),
              (raw) => raw as AppSettings["performance_profile"],
              settings.performance_profile,
            )}
          />
          <Field
            name={t("hardware.policy.label")}
            htmlFor="settings-policy"
            hint={
              <>
                {t(`hardware.policy.${settings.memory_policy}Hint`)} {t("hardware.policy.description")}
              </>
            }
            control={select(
              "settings-policy",
              "memory_policy",
              (["safe", "balanced", "advanced"] as const).map((v) => [v, t(`hardware.policy.${v}`)] as const),
              (raw) => raw as AppSettings["memory_policy"],
              settings.memory_policy,
            )}
          />
          <Field
            name={t("settings.idleUnload")}
            htmlFor="settings-idle"
            hint={t("settings.idleUnloadHint")}
            control={select(
              "settings-idle",
              "unload_after_idle_minutes",
              idleOptions,
              (raw) => (raw === IDLE_FOLLOW_PROFILE ? null : Number(raw)),
              idleShown,
            )}
          />
        </div>

        <div className="card">
          <h2 className="card__title">{t("settings.section.storage")}</h2>
          <Field
            name={t("settings.modelsDir")}
            hint={t("settings.modelsDirHint")}
            control={
              <div className="settings__folder">
                <span className={settings.models_dir === null ? undefined : "mono"} data-testid="models-dir">
                  {settings.models_dir ?? t("settings.modelsDirDefault")}
                </span>
                <div className="button-row">
                  <Button small icon="folder" onClick={() => void chooseFolder()}>
                    {t("common.choose")}
                  </Button>
                  {settings.models_dir !== null ? (
                    <Button small variant="ghost" onClick={() => save({ models_dir: null })}>
                      {t("settings.modelsDirReset")}
                    </Button>
                  ) : null}
                </div>
                {modelsDirProblem ? (
                  <Notice tone="danger">
                    <strong>{t("settings.modelsDirUnavailable")}</strong> {modelsDirProblem}
                  </Notice>
                ) : null}
              </div>
            }
          />
          <Field
            name={t("settings.downloads")}
            htmlFor="settings-downloads"
            control={
              <NumberField
                id="settings-downloads"
                value={settings.max_concurrent_downloads}
                min={1}
                max={4}
                onCommit={(text) => save({ max_concurrent_downloads: Number(text) })}
              />
            }
          />
        </div>

        <div className="card">
          <div>
            <h2 className="card__title">{t("settings.expert")}</h2>
            <p className="card__hint">{t("settings.expertHint")}</p>
          </div>
          <Field
            name={t("settings.contextOverride")}
            htmlFor="settings-context"
            control={
              <NumberField
                id="settings-context"
                value={settings.context_length_override}
                min={256}
                max={131_072}
                step={256}
                placeholder={t("settings.automatic")}
                onCommit={(text) => save({ context_length_override: optionalNumber(text) })}
              />
            }
          />
          <Field
            name={t("settings.threadsOverride")}
            htmlFor="settings-threads"
            control={
              <NumberField
                id="settings-threads"
                value={settings.threads_override}
                min={1}
                max={256}
                placeholder={t("settings.automatic")}
                onCommit={(text) => save({ threads_override: optionalNumber(text) })}
              />
            }
          />
        </div>

        <div className="card">
          <h2 className="card__title">{t("settings.section.privacy")}</h2>
          <Field
            name={t("settings.telemetry")}
            hint={t("settings.telemetryHint")}
            control={
              <Switch checked={settings.telemetry_enabled} label={t("settings.telemetry")} onChange={(on) => save({ telemetry_enabled: on })} />
            }
          />
          <Field
            name={t("settings.remoteAi")}
            hint={t("settings.remoteAiHint")}
            control={
              <Switch checked={settings.allow_remote_ai} label={t("settings.remoteAi")} onChange={(on) => save({ allow_remote_ai: on })} />
            }
          />
        </div>

        <HardwarePanel locale={locale} runtimeStatus={runtimeStatus} />
      </div>
    </section>
  );
}
