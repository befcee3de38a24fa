// The frame around every view: boot, the sidebar, the runtime-status poll and
// the settings record that every view sees.
import { Suspense, lazy, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { bootAnswers, bootCalls } from "./bridge/boot";
import { appInfo, getRuntimeStatus } from "./bridge/commands";
import { useModelName } from "./bridge/modelNames";
import { errorText, isDesktopShell, onCommandFailure } from "./bridge/ipc";
import { switchLanguage } from "./i18n";
import { Icon, type IconName } from "./kit/Icon";
import { Notice } from "./kit/Notice";
import { RuntimeStatusBadge } from "./kit/RuntimeStatusBadge";
import {
  DEFAULT_SETTINGS,
  VIEW_IDS,
  isViewId,
  type AppInfo,
  type AppSettings,
  type RuntimeStatus,
  type ViewId,
} from "./common/types";
import { DARK_SCHEME_QUERY, applyTheme } from "./theme";
import { AboutView } from "./features/about/components/AboutView";
import OnboardingFlow from "./features/onboarding/components/OnboardingFlow";
import { ChatView } from "./features/chat/components/ChatView";
import { preloadMarkdown } from "./markdown/DeferredMarkdown";

export const STATUS_POLL_MS = 4000;

// Each view is a script chunk of its own, so the frame starts as fast with
// many views as with one. The chat and the first-run flow (imported above)
// are the exceptions: they are what a start shows, and a chunk fetched while
// the page loads holds back its first paint, on top of the 300 ms React may
// hold a revealed view back after the fallback it replaces.
const ModelsView = lazy(() => import("./features/models/components/ModelsView"));
const SettingsView = lazy(() => import("./features/settings/components/SettingsView"));
const DocumentsView = lazy(() => import("./features/documents/components/DocumentsView"));
const AgentView = lazy(() => import("./features/agent/components/AgentView"));
const PluginsView = lazy(() => import("./features/plugins/components/PluginsView"));

const SECTION_ICONS: Record<ViewId, IconName> = {
  chat: "chat",
  agent: "search",
  models: "cube",
  plugins: "puzzle",
  documents: "document",
  settings: "settings",
  about: "info",
};

type BootFailure = { kind: "browser" } | { kind: "failed"; error: unknown };

// Puts focus on the shown view's heading, waiting a few frames for a view
// whose script chunk is still loading. Answers a cancel.
function focusViewHeading(): () => void {
  let frames = 0;
  let handle = 0;
  const attempt = () => {
    const heading = document.querySelector<HTMLElement>("main.main h1");
    if (heading !== null) {
      if (!heading.hasAttribute("tabindex")) heading.tabIndex = -1;
      heading.focus();
      return;
    }
    frames += 1;
    if (frames < 120) handle = requestAnimationFrame(attempt);
  };
  handle = requestAnimationFrame(attempt);
  return () => cancelAnimationFrame(handle);
}

export function AppShell() {
  const { t } = useTranslation();
  // The boot answers when they came before the first render, as they
  // normally do; else the defaults, until the answers are applied below.
  const [early] = useState(bootAnswers);
  const [view, setView] = useState<ViewId>(() =>
    early && isViewId(early[0].initial_section) ? early[0].initial_section : "chat",
  );
  const [settings, setSettings] = useState<AppSettings>(() => early?.[1] ?? DEFAULT_SETTINGS);
  const [info, setInfo] = useState<AppInfo | null>(() => early?.[0] ?? null);
  const [runtimeStatus, setRuntimeStatus] = useState<RuntimeStatus | null>(() => early?.[2] ?? null);
  const [bootFailure, setBootFailure] = useState<BootFailure | null>(null);
  // Held apart from `info`: it is read again after a failed command, which
  // must not apply a boot answer the frame has refused.
  const [databaseProblem, setDatabaseProblem] = useState<string | null>(() => early?.[0].database_problem ?? null);
  // Counts the moves to another view that should take focus along, so a
  // user who pressed a button that led there continues at its heading.
  const [focusTurn, setFocusTurn] = useState(0);
  const openView = (to: ViewId) => {
    setView(to);
    setFocusTurn((turn) => turn + 1);
  };

  useEffect(() => (focusTurn === 0 ? undefined : focusViewHeading()), [focusTurn]);

  // Once the frame is on screen, the Markdown renderer follows.
  useEffect(preloadMarkdown, []);

  useEffect(() => {
    if (early) return;
    const boot = bootCalls();
    if (!boot) {
      setBootFailure({ kind: "browser" });
      return;
    }
    let gone = false;
    // The three answers are applied together or not at all, so a partly
    // failed boot never mixes stored values with the defaults.
    boot.then(
      ([appRecord, stored, status]) => {
        if (gone) return;
        setInfo(appRecord);
        setDatabaseProblem(appRecord.database_problem);
        if (isViewId(appRecord.initial_section)) setView(appRecord.initial_section);
        setSettings(stored);
        setRuntimeStatus(status);
        setBootFailure(null);
      },
      (error: unknown) => {
        if (!gone) setBootFailure({ kind: "failed", error });
      },
    );
    return () => {
      gone = true;
    };
  }, [early]);

  // Damage is found where SQLite meets it, so a failed storage command asks
  // the backend again; app_info itself is left out to avoid a loop.
  useEffect(
    () =>
      onCommandFailure((command, code) => {
        if (code !== "storage" || command === "app_info") return;
        appInfo().then((record) => setDatabaseProblem(record.database_problem), () => undefined);
      }),
    [],
  );

  useEffect(() => {
    const timer = setInterval(() => {
      if (!isDesktopShell()) return;
      // A failed poll keeps the last status; the next one tries again.
      getRuntimeStatus().then(setRuntimeStatus, () => undefined);
    }, STATUS_POLL_MS);
    return () => clearInterval(timer);
  }, []);

  // The badge names the running model by its name once a list has given it.
  const shownModelName = useModelName(
    runtimeStatus?.state === "ready" || runtimeStatus?.state === "loading" ? runtimeStatus.model_id : null,
  );

  useEffect(() => {
    applyTheme(settings.theme);
    if (settings.theme !== "system" || typeof window.matchMedia !== "function") return;
    const query = window.matchMedia(DARK_SCHEME_QUERY);
    const follow = () => applyTheme("system");
    query.addEventListener("change", follow);
    return () => query.removeEventListener("change", follow);
  }, [settings.theme]);

  useEffect(() => {
    void switchLanguage(settings.language).catch(() => undefined);
    document.documentElement.lang = settings.language;
  }, [settings.language]);

  // The first-run flow stands in for the whole window until it ends; either
  // way out counts as completed, so it is not shown again.
  if (!settings.onboarding_completed) {
    const leaveOnboarding = (to: ViewId) => () => {
      setSettings((held) => ({ ...held, onboarding_completed: true }));
      openView(to);
      getRuntimeStatus().then(setRuntimeStatus, () => undefined);
    };
    return <OnboardingFlow locale={settings.language} onFinish={leaveOnboarding("chat")} onSkip={leaveOnboarding("models")} />;
  }

  const bootText =
    bootFailure === null ? null : bootFailure.kind === "browser" ? t("error.browserOnly") : errorText(bootFailure.error, t);

  return (
    <div className="shell">
      <a
        className="skip-link"
        href="#main-content"
        onClick={(event) => {
          event.preventDefault();
          focusViewHeading();
        }}
      >
        {t("common.skipToContent")}
      </a>
      <nav className="sidebar" aria-label={t("app.name")}>
        <div className="brand">
          <span className="brand__mark" aria-hidden="true">
            {t("app.name").charAt(0)}
          </span>
          <div className="brand__text">
            <span className="brand__name">{t("app.name")}</span>
            <span className="brand__version">{info ? `v${info.version}` : "—"}</span>
          </div>
        </div>
        <div className="nav">
          {VIEW_IDS.map((id) => (
            <button
              key={id}
              type="button"
              className="nav__item"
              title={t(`nav.${id}`)}
              aria-current={view === id ? "page" : undefined}
              onClick={() => setView(id)}
            >
              <Icon name={SECTION_ICONS[id]} />
              <span className="nav__label">{t(`nav.${id}`)}</span>
            </button>
          ))}
        </div>
        <div className="sidebar__spacer" />
        <div className="sidebar__status" role="status">
          <RuntimeStatusBadge status={runtimeStatus} modelName={shownModelName} />
        </div>
        <footer className="sidebar__footer">{t("about.createdBy")}</footer>
      </nav>
      <main className="main" id="main-content">
        {bootText ? (
          <div className="boot-error">
            <Notice tone="warning">{bootText}</Notice>
          </div>
        ) : null}
        {databaseProblem ? (
          <div className="frame-notice" data-testid="database-problem">
            <Notice tone="danger">
              <strong>{t("app.databaseDamaged")}</strong> {databaseProblem}
            </Notice>
          </div>
        ) : null}
        {view === "about" ? (
          <AboutView info={info} />
        ) : view === "chat" ? (
          <ChatView
            locale={settings.language}
            runtimeStatus={runtimeStatus}
            onOpenModels={() => openView("models")}
            onRuntimeChange={setRuntimeStatus}
            targetOs={info?.target_os ?? null}
          />
        ) : view === "models" ? (
          <Suspense fallback={null}>
            <ModelsView locale={settings.language} runtimeStatus={runtimeStatus} onRuntimeStatus={setRuntimeStatus} />
          </Suspense>
        ) : view === "settings" ? (
          <Suspense fallback={null}>
            <SettingsView
              settings={settings}
              onSettingsChange={setSettings}
              locale={settings.language}
              runtimeStatus={runtimeStatus}
              targetOs={info?.target_os ?? null}
              modelsDirProblem={info?.models_dir_problem ?? null}
            />
          </Suspense>
        ) : view === "documents" ? (
          <Suspense fallback={null}>
            <DocumentsView locale={settings.language} runtimeStatus={runtimeStatus} onOpenModels={() => openView("models")} />
          </Suspense>
        ) : view === "agent" ? (
          <Suspense fallback={null}>
            <AgentView targetOs={info?.target_os ?? null} />
          </Suspense>
        ) : (
          <Suspense fallback={null}>
            <PluginsView locale={settings.language} runtimeStatus={runtimeStatus} />
          </Suspense>
        )}
      </main>
    </div>
  );
}
