// The documents opened into the backend's library, the one chosen, and
// opening and closing them.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { closeDocument, listDocuments, openDocument } from "../api";
import { FILE_FILTERS, pickFile } from "../../../bridge/dialogs";
import type { DocumentSummary } from "../types";

export interface LibraryNotices {
  fail(reason: unknown): void;
  // The list was read: an earlier failure no longer stands.
  listed(): void;
  // A document was opened: earlier failures and news no longer stand.
  opened(): void;
}

export function useDocumentLibrary(notices: LibraryNotices, onChosen: () => void) {
  const { t } = useTranslation();
  const [documents, setDocuments] = useState<DocumentSummary[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  // The document asked to close, until the question is answered.
  const [closing, setClosing] = useState<DocumentSummary | null>(null);
  // The selection as event handlers see it between renders.
  const selectedRef = useRef(selected);
  selectedRef.current = selected;
  const latest = useRef(notices);
  latest.current = notices;

  useEffect(() => {
    let gone = false;
    listDocuments().then(
      (list) => {
        if (gone) return;
        setDocuments(list);
        latest.current.listed();
      },
      (reason: unknown) => {
        if (!gone) latest.current.fail(reason);
      },
    );
    return () => {
      gone = true;
    };
  }, []);

  const select = (id: string) => {
    setSelected(id);
    onChosen();
  };

  const open = async () => {
    try {
      const path = await pickFile({ title: t("documents.openDialogTitle"), filters: [FILE_FILTERS.document] });
      if (path === null) return;
      const summary = await openDocument(path);
      setDocuments((list) => [summary, ...list.filter((d) => d.id !== summary.id)]);
      setSelected(summary.id);
      onChosen();
      notices.opened();
    } catch (reason) {
      notices.fail(reason);
    }
  };

  const close = (document: DocumentSummary) => {
    setClosing(null);
    closeDocument(document.id).then(() => {
      setDocuments((list) => list.filter((d) => d.id !== document.id));
      if (selectedRef.current === document.id) {
        setSelected(null);
        onChosen();
      }
    }, notices.fail);
  };

  return {
    documents,
    selected,
    current: documents.find((d) => d.id === selected) ?? null,
    closing,
    select,
    open,
    askClose: setClosing,
    close,
    cancelClose: () => setClosing(null),
  };
}

export type DocumentLibrary = ReturnType<typeof useDocumentLibrary>;
