// The folders the read-only agent may read, each with its switch and a way to
// take it away; and the two questions asked before a folder is added or
// removed.
import { useTranslation } from "react-i18next";
import { Badge } from "../../../kit/Badge";
import { Button } from "../../../kit/Button";
import { ConfirmDialog } from "../../../kit/ConfirmDialog";
import { Icon } from "../../../kit/Icon";
import { Notice } from "../../../kit/Notice";
import { Switch } from "../../../kit/Switch";
import type { FolderGrants } from "../hooks/useFolderGrants";

// The last real component of a folder path, for either separator; the whole
// path when it has none.
export function folderName(path: string): string {
  const parts = path.split(/[/\\]/).filter((part) => part !== "");
  return parts[parts.length - 1] ?? path;
}

export function FoldersCard({ folders }: { folders: FolderGrants }) {
  const { t } = useTranslation();
  return (
    <div className="card" data-testid="agent-folders">
      <div className="card__header">
        <h2 className="card__title">{t("agent.folders")}</h2>
        <Button icon="plus" data-testid="agent-add-folder" onClick={() => void folders.add()}>
          {t("agent.addFolder")}
        </Button>
      </div>
      <p className="card__hint">{t("agent.readOnlyHint")}</p>
      {folders.grants.length === 0 ? (
        <Notice>
          <strong>{t("agent.noFolders")}</strong> {t("agent.noFoldersHint")}
        </Notice>
      ) : (
        <ul className="agent__grants">
          {folders.grants.map((grant) => (
            <li key={grant.id} className="agent__grant" data-testid="agent-grant">
              <div className="agent__grant-text">
                <span className="agent__grant-name">
                  <Icon name="folder" size={14} /> {grant.label}
                  {!grant.available ? <Badge tone="warning">{t("agent.unavailable")}</Badge> : null}
                </span>
                <code className="agent__path">{grant.path}</code>
                {!grant.available ? <p className="card__hint">{t("agent.unavailableHint")}</p> : null}
              </div>
              <div className="agent__grant-actions">
                <Switch
                  checked={grant.enabled}
                  label={`${grant.label}: ${grant.enabled ? t("agent.enabled") : t("agent.disabled")}`}
                  onChange={() => folders.toggle(grant)}
                />
                <span className="agent__switch-state" aria-hidden="true">
                  {grant.enabled ? t("agent.enabled") : t("agent.disabled")}
                </span>
                <Button
                  variant="danger"
                  small
                  icon="trash"
                  aria-label={`${t("agent.remove")}: ${grant.label}`}
                  onClick={() => folders.askRemove(grant)}
                >
                  {t("agent.remove")}
                </Button>
              </div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function FolderDialogs({ folders }: { folders: FolderGrants }) {
  const { t } = useTranslation();
  const { adding, removing } = folders;
  return (
    <>
      {adding !== null ? (
        <ConfirmDialog
          tone="primary"
          title={t("agent.allowReadOnly", { folder: folderName(adding) })}
          body={t("agent.allowReadOnlyBody")}
          confirmLabel={t("agent.allow")}
          cancelLabel={t("common.cancel")}
          onConfirm={() => folders.allow(adding)}
          onCancel={folders.cancelAdding}
        />
      ) : null}
      {removing !== null ? (
        <ConfirmDialog
          title={t("agent.remove")}
          body={t("agent.removeConfirm", { folder: removing.label })}
          confirmLabel={t("agent.remove")}
          cancelLabel={t("common.cancel")}
          onConfirm={() => folders.remove(removing)}
          onCancel={folders.cancelRemoving}
        />
      ) : null}
    </>
  );
}
