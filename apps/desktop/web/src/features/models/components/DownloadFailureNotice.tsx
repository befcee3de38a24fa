// Why a download failed, with the backend's own message folded away for
// anyone who wants the detail. The link panel and the first-run flow use it
// too.
import { useTranslation } from "react-i18next";
import { downloadErrorText } from "../../../bridge/ipc";
import { Notice } from "../../../kit/Notice";

export function DownloadFailureNotice({ code, message, button }: { code: string; message: string; button: string }) {
  const { t } = useTranslation();
  return (
    <Notice tone="danger">
      <p>{downloadErrorText(code, message, button, t)}</p>
      {message !== "" ? (
        <details className="download-failure__details">
          <summary>{t("runtime.check.details")}</summary>
          <code>{message}</code>
        </details>
      ) : null}
    </Notice>
  );
}
