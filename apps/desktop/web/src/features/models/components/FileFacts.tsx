// What a GGUF file's header says about itself, for the import and link
// panels alike.
import { useTranslation } from "react-i18next";
import { formatBytes, formatNumber } from "../../../format";
import { KeyValueList } from "../../../kit/KeyValueList";
import { Notice } from "../../../kit/Notice";
import type { GgufFacts } from "../types";

export function FileFacts({ facts, locale }: { facts: GgufFacts; locale: string }) {
  const { t } = useTranslation();
  const size = formatBytes(facts.file_size_bytes, locale) + (facts.size_label ? ` · ${facts.size_label}` : "");
  const thinking =
    facts.thinking === "optional"
      ? t("models.ownThinkingOptional")
      : facts.thinking === "always"
        ? t("models.ownThinkingAlways")
        : t("models.ownThinkingNo");
  const memory =
    formatBytes(facts.estimated_memory_bytes, locale) +
    (facts.memory_class_gb !== null ? ` · ${t("models.memoryClass", { gb: facts.memory_class_gb })}` : "");
  return (
    <div className="file-facts">
      <p className="card__hint">{t("models.ownFileSays")}</p>
      <KeyValueList
        rows={[
          [t("models.ownName"), facts.name],
          [t("models.ownSize"), size],
          [t("models.ownArchitecture"), facts.architecture, true],
          [t("models.ownQuantization"), facts.quantization_label, true],
          [t("models.column.context"), formatNumber(facts.context_length, locale)],
          [t("models.ownLicense"), facts.license ?? t("common.unknown")],
          [t("models.ownLanguages"), facts.languages.length > 0 ? facts.languages.join(", ") : t("models.languagesUnknown")],
          [t("models.ownChatTemplate"), facts.has_chat_template ? t("models.ownYes") : t("models.ownNo")],
          [t("models.ownThinking"), thinking],
          [t("models.ownMemory"), memory],
        ]}
      />
    </div>
  );
}

export function ProblemList({ problems, text }: { problems: string[]; text: string }) {
  return (
    <Notice tone="danger">
      <p>{text}</p>
      <ul>
        {problems.map((problem, index) => (
          <li key={index}>{problem}</li>
        ))}
      </ul>
    </Notice>
  );
}
