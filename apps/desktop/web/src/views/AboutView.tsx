// Who makes Sorvanel, which version runs, and the three things the user can
// ask for by hand: an update check, a diagnostics report and the licence
// texts. Nothing here contacts anything until a button is pressed.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { FILE_FILTERS, openExternalLink, pickSavePath } from "../bridge/dialogs";
import { errorText, invokeCommand } from "../bridge/ipc";
import { NO_VALUE } from "../format";
import { Button } from "../kit/Button";
import { KeyValueList } from "../kit/KeyValueList";
import { Notice } from "../kit/Notice";
import type { AppInfo, UpdateCheck } from "../records";

export const DIAGNOSTICS_FILE_NAME = "sorvanel-diagnostics.txt";
export const NOTICES_PANEL_ID = "third-party-notices";

// Shown only when the backend could not be asked (a failed boot, or the page
// opened outside the desktop application).
const MAKER_NAME = "The Sorvanel developers";
const PRODUCT_WEBSITE = "https://sorvanel.invalid";

export function AboutView({ info }: { info: AppInfo | null }) {
  const { t } = useTranslation();
  const [update, setUpdate] = useState<UpdateCheck | null>(null);
  const [savedPath, setSavedPath] = useState<string | null>(null);
  const [supportError, setSupportError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [notices, setNotices] = useState<string | null>(null);
  const [readingNotices, setReadingNotices] = useState(false);
  const [noticesError, setNoticesError] = useState<string | null>(null);

  const checkForUpdate = async () => {
    setChecking(true);
    setSupportError(null);
    try {
      setUpdate(await invokeCommand<UpdateCheck>("check_for_update"));
    } catch (error) {
      setUpdate(null);
      setSupportError(errorText(error, t));
    } finally {
      setChecking(false);
    }
  };

  const exportDiagnostics = async () => {
    setSupportError(null);
    try {
      const report = await invokeCommand<string>("export_diagnostics");
      const path = await pickSavePath({
        title: t("about.diagnosticsDialogTitle"),
        defaultPath: DIAGNOSTICS_FILE_NAME,
        filters: [FILE_FILTERS.text],
      });
      if (path === null) return;
      setSavedPath(await invokeCommand<string>("save_text_file", { path, contents: report }));
    } catch (error) {
      setSupportError(errorText(error, t));
    }
  };

  const openDownloadPage = (url: string) => {
    openExternalLink(url, {
      title: t("about.openDownloadTitle"),
      body: t("about.openDownloadBody"),
      open: t("links.open"),
      cancel: t("common.cancel"),
    }).catch((error: unknown) => setSupportError(errorText(error, t)));
  };

  const toggleNotices = async () => {
    if (notices !== null) {
      setNotices(null);
      return;
    }
    setReadingNotices(true);
    setNoticesError(null);
    try {
      setNotices(await invokeCommand<string>("third_party_notices"));
    } catch (error) {
      setNoticesError(errorText(error, t));
    } finally {
      setReadingNotices(false);
    }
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
              [t("about.website"), info ? info.homepage : PRODUCT_WEBSITE],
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
          <div className="button-row">
            <Button icon="refresh" disabled={checking} onClick={checkForUpdate}>
              {checking ? t("common.loading") : t("about.checkUpdate")}
            </Button>
            <Button icon="download" onClick={exportDiagnostics}>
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
          {supportError ? <Notice tone="danger">{supportError}</Notice> : null}
        </div>

        <div className="card">
          <h2 className="card__title" id="notices-title">
            {t("about.noticesTitle")}
          </h2>
          <p className="card__hint">{t("about.noticesHint")}</p>
          <div className="button-row">
            <Button
              disabled={readingNotices}
              aria-expanded={noticesShown}
              aria-controls={NOTICES_PANEL_ID}
              onClick={toggleNotices}
            >
              {readingNotices ? t("common.loading") : noticesShown ? t("about.noticesHide") : t("about.noticesShow")}
            </Button>
          </div>
          {noticesError ? <Notice tone="danger">{noticesError}</Notice> : null}
          {noticesShown ? (
            <pre id={NOTICES_PANEL_ID} className="notices mono" tabIndex={0} aria-labelledby="notices-title">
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
