// The stored conversations grouped by age, and the search over them. Long
// lists are windowed like a conversation's messages, and the list renders
// again only when its own props change, never for a streamed piece or a
// keystroke in the composer.
import { forwardRef, memo, useEffect, useImperativeHandle, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ageGroup } from "../../../format";
import { Button } from "../../../kit/Button";
import { Icon } from "../../../kit/Icon";
import { useListWindow } from "../../../common/hooks/useListWindow";
import { searchConversations } from "../api";
import { SEARCH_DELAY_MS, shownTitle } from "../texts";
import type { ConversationSummary, SearchHit } from "../types";

const GROUPS = [
  ["today", "chat.today"],
  ["week", "chat.thisWeek"],
  ["earlier", "chat.earlier"],
] as const;

type Row = { kind: "group"; id: string; label: string } | { kind: "entry"; id: string; conversation: ConversationSummary };

export interface ConversationListHandle {
  focusSearch(): void;
  clearSearch(): void;
  // A deleted conversation leaves the search results too.
  dropHit(id: string): void;
}

interface Props {
  conversations: readonly ConversationSummary[];
  selected: string | null;
  onSelect: (id: string) => void;
  onNew: () => void;
  onImport: () => void;
  onError: (reason: unknown) => void;
}

function Entry({
  conversation,
  selected,
  below,
  onSelect,
  measure,
}: {
  conversation: ConversationSummary;
  selected: boolean;
  below?: string;
  onSelect: (id: string) => void;
  measure?: (element: HTMLElement | null) => void;
}) {
  const { t } = useTranslation();
  return (
    <li ref={measure}>
      <button
        type="button"
        className="chat__entry"
        aria-current={selected ? "true" : undefined}
        onClick={() => onSelect(conversation.id)}
      >
        <Icon name="chat" size={14} />
        <span className="chat__entry-text">
          <span className="chat__entry-title">{shownTitle(conversation.title, t)}</span>
          {below !== undefined ? <span className="chat__entry-excerpt">{below}</span> : null}
        </span>
      </button>
    </li>
  );
}

export const ConversationList = memo(
  forwardRef<ConversationListHandle, Props>(function ConversationList(
    { conversations, selected, onSelect, onNew, onImport, onError },
    handle,
  ) {
    const { t } = useTranslation();
    const [search, setSearch] = useState("");
    const [hits, setHits] = useState<SearchHit[] | null>(null);
    const searchRef = useRef(search);
    searchRef.current = search;
    const searchInputRef = useRef<HTMLInputElement>(null);
    const scrollerRef = useRef<HTMLDivElement>(null);

    useImperativeHandle(
      handle,
      () => ({
        focusSearch() {
          searchInputRef.current?.focus();
          searchInputRef.current?.select();
        },
        clearSearch: () => setSearch(""),
        dropHit: (id) => setHits((list) => list?.filter((h) => h.conversation.id !== id) ?? null),
      }),
      [],
    );

    useEffect(() => {
      const query = search.trim();
      if (query === "") {
        setHits(null);
        return;
      }
      const timer = setTimeout(() => {
        searchConversations(query).then(
          (found) => {
            // An answer to an older search text is stale.
            if (searchRef.current.trim() === query) setHits(found);
          },
          (reason: unknown) => {
            if (searchRef.current.trim() === query) onError(reason);
          },
        );
      }, SEARCH_DELAY_MS);
      return () => clearTimeout(timer);
    }, [search, onError]);

    const rows = useMemo(() => {
      const now = Date.now();
      const list: Row[] = [];
      for (const [group, label] of GROUPS) {
        const items = conversations.filter((c) => ageGroup(c.updated_at, now) === group);
        if (items.length === 0) continue;
        list.push({ kind: "group", id: `group:${group}`, label });
        for (const conversation of items) list.push({ kind: "entry", id: conversation.id, conversation });
      }
      return list;
    }, [conversations]);
    const rowIds = useMemo(() => rows.map((row) => row.id), [rows]);
    const shown = useListWindow(rowIds, scrollerRef, false);

    // The drawn rows, each under its group's section as in the full list.
    const sections: ReactNode[] = [];
    let open: { key: string; heading: ReactNode; entries: ReactNode[] } | null = null;
    const close = () => {
      if (open === null) return;
      sections.push(
        <section key={open.key}>
          {open.heading}
          <ul className="chat__entries">{open.entries}</ul>
        </section>,
      );
      open = null;
    };
    let group = "";
    for (let index = 0; index < shown.start; ++index) {
      const row = rows[index];
      if (row?.kind === "group") group = row.id;
    }
    for (const row of rows.slice(shown.start, shown.end)) {
      if (row.kind === "group") {
        close();
        group = row.id;
        open = {
          key: row.id,
          heading: (
            <h2 className="chat__group" ref={shown.measure(row.id)}>
              {t(row.label)}
            </h2>
          ),
          entries: [],
        };
        continue;
      }
      if (open === null) open = { key: group, heading: null, entries: [] };
      open.entries.push(
        <Entry
          key={row.id}
          conversation={row.conversation}
          selected={row.id === selected}
          onSelect={onSelect}
          measure={shown.measure(row.id)}
        />,
      );
    }
    close();

    return (
      <aside className="chat__list" aria-label={t("nav.chat")}>
        <header className="chat__list-header">
          <h1 className="view__title">{t("nav.chat")}</h1>
          <Button
            variant="ghost"
            small
            icon="upload"
            aria-label={t("chat.importChat")}
            title={t("chat.importChat")}
            onClick={onImport}
          />
          <Button small icon="plus" onClick={onNew}>
            {t("chat.newChat")}
          </Button>
        </header>
        <div className="chat__search">
          <Icon name="search" size={14} />
          <input
            ref={searchInputRef}
            className="input"
            type="search"
            placeholder={t("chat.searchPlaceholder")}
            aria-label={t("chat.searchPlaceholder")}
            value={search}
            onChange={(event) => setSearch(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Escape") setSearch("");
            }}
          />
          {search !== "" ? (
            <Button variant="ghost" small icon="close" aria-label={t("chat.clearSearch")} onClick={() => setSearch("")} />
          ) : null}
        </div>
        <div className="chat__scroll" ref={scrollerRef} onScroll={() => shown.onScroll(false)}>
          {hits !== null ? (
            hits.length === 0 ? (
              <p className="chat__line">{t("chat.searchNoResults", { query: search })}</p>
            ) : (
              <section>
                <h2 className="chat__group">{t("chat.searchResults", { count: hits.length })}</h2>
                <ul className="chat__entries">
                  {hits.map((hit) => (
                    <Entry
                      key={hit.conversation.id}
                      conversation={hit.conversation}
                      selected={hit.conversation.id === selected}
                      below={hit.excerpt ?? t("chat.searchTitleMatch")}
                      onSelect={onSelect}
                    />
                  ))}
                </ul>
              </section>
            )
          ) : conversations.length === 0 ? (
            <p className="chat__line">{t("chat.emptyTitle")}</p>
          ) : (
            <>
              <div aria-hidden="true" style={{ height: shown.before }} />
              {sections}
              <div aria-hidden="true" style={{ height: shown.after }} />
            </>
          )}
        </div>
      </aside>
    );
  }),
);
