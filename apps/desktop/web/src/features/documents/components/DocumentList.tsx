// The library: each opened document with its format and size, the chosen one
// marked, and a way to close it.
import { useTranslation } from "react-i18next";
import { formatBytes } from "../../../format";
import { Button } from "../../../kit/Button";
import { Icon } from "../../../kit/Icon";
import type { DocumentLibrary } from "../hooks/useDocumentLibrary";

export function DocumentList({ library, locale }: { library: DocumentLibrary; locale: string }) {
  const { t } = useTranslation();
  return (
    <nav className="documents__list" aria-label={t("documents.title")}>
      <ul>
        {library.documents.map((document) => (
          <li key={document.id} className="documents__entry">
            <button
              type="button"
              className="documents__pick"
              aria-current={document.id === library.selected ? "true" : undefined}
              onClick={() => library.select(document.id)}
            >
              <Icon name="document" size={14} />
              <span className="documents__pick-text">
                <span className="documents__name">{document.name}</span>
                <span className="documents__meta">
                  {t(`documents.format.${document.format}`)} · {formatBytes(document.size_bytes, locale)}
                </span>
              </span>
            </button>
            <Button
              variant="ghost"
              small
              icon="close"
              aria-label={t("documents.closeAction")}
              title={t("documents.closeAction")}
              onClick={() => library.askClose(document)}
            />
          </li>
        ))}
      </ul>
    </nav>
  );
}
