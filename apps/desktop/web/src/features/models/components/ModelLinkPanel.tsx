// Adding a GGUF file from a Hugging Face link: the repository, the pinned
// commit and the published checksum are shown before anything is fetched.
//
// The panel listens for download events from the moment it is shown and
// keeps the last one per id: a download that fails at once can report its
// failure before download_model_link has even answered, and that event must
// not be lost or the panel would show the download as running forever.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { cancelDownload, discardPartialDownload, downloadModelLink, inspectModelLink } from "../api";
import { EVENTS, IpcError, type Translate } from "../../../bridge/ipc";
import { useCommandAction } from "../../../bridge/useCommandAction";
import { formatBytes } from "../../../format";
import { Button } from "../../../kit/Button";
import { KeyValueList } from "../../../kit/KeyValueList";
import { Notice } from "../../../kit/Notice";
import type { LinkInspection } from "../types";
import type { DownloadEvent } from "../../../common/types";
import { DownloadFailureNotice } from "./DownloadFailureNotice";
import { FileFacts, ProblemList } from "./FileFacts";
import type { PanelProps } from "../types";
import { linkFailureText, problemText } from "../texts";
import { useHostEvent } from "../../../bridge/useHostEvent";

const HUB_PLACEHOLDER = "https://huggingface.co/…/…/resolve/main/….gguf";
// A cancelled job reports its end before it leaves the download registry,
// which refuses to discard a running download's files until then.
const DISCARD_ATTEMPTS = 10;
const DISCARD_RETRY_MS = 150;

async function discardAfterCancel(id: string): Promise<void> {
  for (let attempt = 1; ; ++attempt) {
    try {
      await discardPartialDownload(id);
      return;
    } catch (failure) {
      const stillRunning = failure instanceof IpcError && failure.code === "invalid_input";
      if (!stillRunning || attempt >= DISCARD_ATTEMPTS) throw failure;
      await new Promise((done) => setTimeout(done, DISCARD_RETRY_MS));
    }
  }
}

function linkRows(result: LinkInspection, t: Translate, locale: string) {
  const { file } = result;
  return (
    <KeyValueList
      rows={[
        [t("models.ownLinkRepo"), `${file.owner}/${file.repo}`, true],
        [t("models.ownLinkFile"), file.path, true],
        [t("models.ownSize"), formatBytes(file.size_bytes, locale)],
        [t("models.ownLinkLicense"), file.license ?? t("common.unknown")],
        [t("models.ownLinkCommit"), file.revision.slice(0, 12), true],
        [t("models.ownLinkChecksum"), `${file.sha256.slice(0, 16)}…`, true],
      ]}
    />
  );
}

export function ModelLinkPanel({ locale, disabled, onAdded, onBusyChange }: PanelProps) {
  const { t } = useTranslation();
  const [link, setLink] = useState("");
  const [result, setResult] = useState<LinkInspection | null>(null);
  const [downloadId, setDownloadId] = useState<string | null>(null);
  // The last event per id, with its arrival number.
  const [events, setEvents] = useState<Record<string, { event: DownloadEvent; arrival: number }>>({});
  const arrivals = useRef(0);
  const [status, setStatus] = useState<string | null>(null);
  const [failure, setFailure] = useState<{ code: string; message: string } | null>(null);
  // Checking the link and starting its download; a failure in the link's
  // own words.
  const action = useCommandAction({ describe: linkFailureText });
  const working = action.pending;
  const { error } = action;

  useHostEvent(EVENTS.download, (payload) => {
    arrivals.current += 1;
    const arrival = arrivals.current;
    setEvents((known) => ({ ...known, [payload.model_id]: { event: payload, arrival } }));
  });

  const last = downloadId !== null ? (events[downloadId]?.event ?? null) : null;

  const finish = useCallback(
    async (id: string, event: DownloadEvent) => {
      setDownloadId(null);
      if (event.state === "done") {
        setStatus(t("models.ownAdded", { name: result?.file.file_name ?? id }));
        setResult(null);
        setLink("");
        await onAdded();
      } else if (event.state === "failed") {
        setFailure({ code: event.code, message: event.message });
      } else {
        // What a stopped download fetched so far would otherwise stay on disk.
        try {
          await discardAfterCancel(id);
          setStatus(t("models.ownCancelled"));
        } catch (problem) {
          action.fail(problem);
        }
      }
    },
    [onAdded, result, t, action.fail],
  );

  useEffect(() => {
    if (downloadId === null || last === null) return;
    if (last.state === "done" || last.state === "failed" || last.state === "cancelled") void finish(downloadId, last);
  }, [downloadId, last, finish]);

  const trimmed = link.trim();

  const check = async () => {
    setFailure(null);
    setStatus(null);
    setResult(null);
    const outcome = await action.run(() => inspectModelLink(trimmed));
    if (outcome.ok) setResult(outcome.value);
  };

  const download = async () => {
    setFailure(null);
    const asked = arrivals.current;
    await action.run(async () => {
      const id = await downloadModelLink(trimmed);
      // An earlier attempt's event under the same id is forgotten; one that
      // arrived after this request is this download's own news.
      setEvents((known) => {
        const earlier = known[id];
        if (!earlier || earlier.arrival > asked) return known;
        const kept = { ...known };
        delete kept[id];
        return kept;
      });
      setDownloadId(id);
    });
  };

  const running = downloadId !== null;
  const panelBusy = working || running;
  useEffect(() => onBusyChange?.(panelBusy), [panelBusy, onBusyChange]);
  const total = last?.state === "downloading" ? (last.total_bytes ?? result?.file.size_bytes) : result?.file.size_bytes;
  const runningText =
    last?.state === "downloading"
      ? t("models.ownDownloading", {
          received: formatBytes(last.received_bytes, locale),
          total: formatBytes(total, locale),
        })
      : t("models.downloading");

  return (
    <div className="link-panel">
      <h3 className="card__subtitle">{t("models.ownFromLink")}</h3>
      <p className="card__hint">{t("models.ownLinkHint")}</p>
      <div className="row">
        <input
          className="input link-panel__input"
          type="url"
          aria-label={t("models.ownLinkLabel")}
          placeholder={HUB_PLACEHOLDER}
          value={link}
          disabled={disabled || working || running}
          onChange={(event) => setLink(event.target.value)}
        />
        <Button disabled={disabled || working || running || trimmed === ""} onClick={() => void check()}>
          {t("models.ownCheckLink")}
        </Button>
      </div>
      {result ? (
        <>
          {linkRows(result, t, locale)}
          {result.file.inspection ? (
            <FileFacts
              facts={{ ...result.file.inspection, memory_class_gb: result.memory_class_gb }}
              locale={locale}
            />
          ) : (
            <p className="card__hint">{t("models.ownLinkHeaderUnknown")}</p>
          )}
          {result.problems.length > 0 ? (
            <ProblemList text={t("models.ownCannot")} problems={result.problems.map((p) => problemText(p, t, locale))} />
          ) : (
            <>
              <p className="card__hint">
                {t("models.ownLinkConsent", {
                  size: formatBytes(result.file.size_bytes, locale),
                  repo: `${result.file.owner}/${result.file.repo}`,
                })}
              </p>
              {running ? (
                <div className="row progress-row">
                  <span>{runningText}</span>
                  {last?.state === "downloading" ? (
                    <progress
                      max={total || 1}
                      value={last.received_bytes}
                      aria-label={runningText}
                    />
                  ) : null}
                  <Button
                    variant="danger"
                    small
                    onClick={() => void cancelDownload(downloadId).catch(() => undefined)}
                  >
                    {t("models.ownCancel")}
                  </Button>
                </div>
              ) : (
                <div className="row">
                  <Button variant="primary" icon="download" disabled={disabled || working} onClick={() => void download()}>
                    {t("models.ownDownload")}
                  </Button>
                </div>
              )}
            </>
          )}
        </>
      ) : null}
      <p className="status-line" role="status" aria-live="polite">
        {status ?? ""}
      </p>
      {error ? <Notice tone="danger">{error}</Notice> : null}
      {failure ? (
        <DownloadFailureNotice code={failure.code} message={failure.message} button={t("models.ownDownload")} />
      ) : null}
    </div>
  );
}
