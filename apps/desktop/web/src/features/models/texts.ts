// The translated texts of the models view that depend on a record's shape:
// import problems, link failures and download failures.
import i18next from "i18next";
import { IpcError, errorText, type Translate } from "../../bridge/ipc";
import { formatBytes } from "../../format";
import type { ModelProblem } from "./types";

export function problemText(problem: ModelProblem, t: Translate, locale: string): string {
  switch (problem.kind) {
    case "vision_projector":
      return t("models.import.problem.vision_projector");
    case "embedding_model":
      return t("models.import.problem.embedding");
    case "no_chat_template":
      return t("models.import.problem.no_template");
    case "split_file":
      return t("models.import.problem.split", { parts: problem.parts });
    case "unknown_architecture":
      return t("models.import.problem.architecture", { architecture: problem.architecture });
    case "not_enough_disk":
      return t("models.import.problem.disk", {
        needed: formatBytes(problem.needed_bytes, locale),
        free: formatBytes(problem.free_bytes, locale),
      });
    case "not_enough_memory":
      return t("models.import.problem.memory", { needed: formatBytes(problem.needed_bytes, locale) });
  }
}

function textNeedsNoValues(key: string): boolean {
  const raw: unknown =
    i18next.getResource(i18next.language, "translation", key) ?? i18next.getResource("en", "translation", key);
  return typeof raw === "string" && !raw.includes("{{");
}

const PROBLEM_KEY = /models\.(?:link|import)\.problem\.[a-z_]+/;

// A refused link names its problem by translation key inside the error's
// message. Some of those texts need figures (a split file's part count) that
// a message does not carry; such a text would show its raw placeholders, so
// the general error text stands in for it.
export function linkFailureText(failure: unknown, t: Translate): string {
  if (failure instanceof IpcError) {
    const key = PROBLEM_KEY.exec(failure.message)?.[0];
    if (key && textNeedsNoValues(key)) return t(key);
  }
  return errorText(failure, t);
}
