// Who makes Sorvanel, which version runs, and the three things the user can
// ask for by hand: an update check, a diagnostics report and the licence
// texts. Nothing here contacts anything until a button is pressed.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { checkForUpdate, exportDiagnostics, saveTextFile, thirdPartyNotices } from "../api";
import { FILE_FILTERS, openExternalLink, pickSavePath } from "../../../bridge/dialogs";
import { useCommandAction } from "../../../bridge/useCommandAction";
import { NO_VALUE } from "../../../format";
import { Button } from "../../../kit/Button";
import { KeyValueList, type KeyValueRow } from "../../../kit/KeyValueList";
import { Notice } from "../../../kit/Notice";
import type { UpdateCheck } from "../types";
import type { AppInfo } from "../../../common/types";

export const DIAGNOSTICS_FILE_NAME = "sorvanel-diagnostics.txt";
export const NOTICES_PANEL_ID = "third-party-notices";

// Shown only when the backend could not be asked (a failed boot, or the page
// opened outside the desktop application).
const MAKER_NAME = "The Sorvanel developers";

export function AboutView({ info }: { info: AppInfo | null }) {
  const { t } = useTranslation();
  const [update, setUpdate] = useState<UpdateCheck | null>(null);
  // A build without an update feed says so in app_info, and About offers no
  // check that could only fail.
  const noFeed = info?.update_feed === false;
  const [savedPath, setSavedPath] = useState<string | null>(null);
  const [notices, setNotices] = useState<string | null>(null);
  // The update check and the export share the support card's one error notice.
  const check = useCommandAction();
  const exporting = useCommandAction({ errorsShownBy: check });
  const reading = useCommandAction();

  const runCheck = async () => {
    const outcome = await check.run(checkForUpdate);
    setUpdate(outcome.ok ? outcome.value : null);
  };

  const runExport = async () => {
    const outcome = await exporting.run(async () => {
      const report = await exportDiagnostics();
      const path = await pickSavePath({
        title: t("about.diagnosticsDialogTitle"),
        defaultPath: DIAGNOSTICS_FILE_NAME,
        filters: [FILE_FILTERS.text],
      });
      return path === null ? null : saveTextFile(path, report);
    });
    if (outcome.ok && outcome.value !== null) setSavedPath(outcome.value);
  };

  const openDownloadPage = (url: string) => {
    openExternalLink(url, {
      title: t("about.openDownloadTitle"),
      body: t("about.openDownloadBody"),
      open: t("links.open"),
      cancel: t("common.cancel"),
    }).catch(check.fail);
  };

  const toggleNotices = async () => {
    if (notices !== null) {
      setNotices(null);
      return;
    }
    const outcome = await reading.run(thirdPartyNotices);
    if (outcome.ok) setNotices(outcome.value);
  };

  const noticesShown = notices !== null;

  return (
    <section className="view about">
      <header className="view__header">
        <h1 className="view__title">{t("about.title")}</h1>
        <p className="view__subtitle">{t("app.tagline")}</p>
      </header>
      <div className="view__body">
        <div className="card">
          <h2 className="card__title">{t("about.createdBy")}</h2>
          <KeyValueList
            rows={[
              [t("about.developer"), info ? info.vendor : MAKER_NAME],
              // A build without a web address shows no row for one.
              ...(info?.homepage ? [[t("about.website"), info.homepage] as KeyValueRow] : []),
              [t("about.version"), info ? info.version : NO_VALUE, true],
              [t("about.hostApi"), info ? info.host_api_version : NO_VALUE, true],
              [t("about.schema"), info ? `v${info.schema_version}` : NO_VALUE, true],
              [t("about.platform"), info ? `${info.target_os} / ${info.target_arch}` : NO_VALUE, true],
            ]}
          />
        </div>

        <div className="card">
          <h2 className="card__title">{t("about.supportTitle")}</h2>
          <p className="card__hint">{t("about.updateHint")}</p>
          {noFeed ? <Notice>{t("about.noUpdateFeed")}</Notice> : null}
          <div className="button-row">
            <Button icon="refresh" disabled={check.pending || noFeed} onClick={runCheck}>
              {check.pending ? t("common.loading") : t("about.checkUpdate")}
            </Button>
            <Button icon="download" onClick={runExport}>
              {t("about.exportDiagnostics")}
            </Button>
          </div>
          {update ? (
            <Notice tone={update.newer_available ? "warning" : "neutral"}>
              {update.newer_available
                ? t("about.updateAvailable", { latest: update.latest, current: update.current })
                : t("about.upToDate", { current: update.current })}
              {update.newer_available ? (
                <>
                  {" "}
                  <Button small onClick={() => openDownloadPage(update.download_page)}>
                    {t("about.openDownload")}
                  </Button>
                </>
              ) : null}
            </Notice>
          ) : null}
          {savedPath !== null ? <Notice>{t("about.diagnosticsSaved", { path: savedPath })}</Notice> : null}
          {check.error ? <Notice tone="danger">{check.error}</Notice> : null}
        </div>

        <div className="card">
          <h2 className="card__title" id="notices-title">
            {t("about.noticesTitle")}
          </h2>
          <p className="card__hint">{t("about.noticesHint")}</p>
          <div className="button-row">
            <Button
              disabled={reading.pending}
              aria-expanded={noticesShown}
              aria-controls={NOTICES_PANEL_ID}
              onClick={toggleNotices}
            >
              {reading.pending ? t("common.loading") : noticesShown ? t("about.noticesHide") : t("about.noticesShow")}
            </Button>
          </div>
          {reading.error ? <Notice tone="danger">{reading.error}</Notice> : null}
          {noticesShown ? (
            <pre id={NOTICES_PANEL_ID} className="notices mono" role="region" tabIndex={0} aria-labelledby="notices-title">
              {notices}
            </pre>
          ) : null}
        </div>

        <div className="card card--muted">
          <h2 className="card__title">{t("about.privacyTitle")}</h2>
          <p>{t("about.privacyBody")}</p>
        </div>

        {info ? (
          <Notice>
            <KeyValueList
              rows={[
                [t("about.dataFolder"), info.data_dir, true],
                [t("about.modelsFolder"), info.models_dir, true],
                [t("about.pluginsFolder"), info.plugins_dir, true],
              ]}
            />
          </Notice>
        ) : null}
      </div>
    </section>
  );
}
