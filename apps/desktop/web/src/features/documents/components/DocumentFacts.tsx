// What the library knows of the chosen document: its state, size and counts,
// and that its text is outside input.
import { useTranslation } from "react-i18next";
import { formatBytes, formatNumber } from "../../../format";
import { Badge } from "../../../kit/Badge";
import { KeyValueList } from "../../../kit/KeyValueList";
import { Notice } from "../../../kit/Notice";
import type { DocumentSummary } from "../types";

export function DocumentFacts({ document, locale }: { document: DocumentSummary; locale: string }) {
  const { t } = useTranslation();
  return (
    <div className="card">
      <div className="card__header">
        <h2 className="card__title documents__title">{document.name}</h2>
        <Badge tone={document.state.kind === "ready" ? "positive" : "warning"}>
          {t(`documents.state.${document.state.kind}`)}
        </Badge>
      </div>
      <KeyValueList
        rows={[
          [t("documents.field.format"), t(`documents.format.${document.format}`)],
          [t("documents.field.size"), formatBytes(document.size_bytes, locale)],
          [t("documents.field.characters"), formatNumber(document.characters, locale)],
          [t("documents.field.words"), formatNumber(document.words, locale)],
          [t("documents.field.tokens"), `${formatNumber(document.estimated_tokens, locale)} (${t("common.estimate")})`],
        ]}
      />
      <p className="card__hint">{t("documents.tokenEstimateNote")}</p>
      {document.state.kind === "truncated" ? <Notice tone="warning">{t("documents.truncatedNotice")}</Notice> : null}
      <p className="card__hint">{t("documents.untrustedNote")}</p>
    </div>
  );
}
