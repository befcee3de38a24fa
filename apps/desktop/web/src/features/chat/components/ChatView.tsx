// The chat section: the stored conversations, one conversation's messages,
// the composer, and the answer while it streams in through ai://chat.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import {
  cancelGeneration,
  createConversation,
  deleteConversation,
  deleteMessage,
  editMessage,
  exportConversation,
  getRuntimeStatus,
  getSettings,
  importConversation,
  listConversations,
  listMessages,
  listModels,
  regenerateAnswer,
  renameConversation,
  saveTextFile,
  searchConversations,
  sendMessage,
  setChatThinking,
  startRuntime,
  voiceStatus,
} from "../api";
import { FILE_FILTERS, pickFile, pickSavePath } from "../../../bridge/dialogs";
import { EVENTS, errorText } from "../../../bridge/ipc";
import { useHostEvent } from "../../../bridge/useHostEvent";
import { ageGroup, formatDateTime } from "../../../format";
import { AutoGrowTextarea } from "../../../kit/AutoGrowTextarea";
import { Button } from "../../../kit/Button";
import { ConfirmDialog } from "../../../kit/ConfirmDialog";
import { CopyButton } from "../../../kit/CopyButton";
import { EmptyState } from "../../../kit/EmptyState";
import { Icon } from "../../../kit/Icon";
import { Notice } from "../../../kit/Notice";
import { PromptDialog } from "../../../kit/PromptDialog";
import { Switch } from "../../../kit/Switch";
import { MarkdownMessage } from "../../../markdown/MarkdownMessage";
import { modelAvailable, type ModelListEntry, type RuntimeStatus } from "../../../shared/types";
import type { VoiceStatus } from "../../../shared/voice/types";
import { VoiceRecorder } from "../../../shared/voice/VoiceRecorder";
import { withTranscript } from "../../../shared/voice/texts";
import type {
  AnswerOutcome,
  ChatMessage,
  ChatStats,
  ConversationSummary,
  ExportFormat,
  SearchHit,
} from "../types";
import { useMessageWindow } from "../../../shared/hooks/useMessageWindow";

export const SEARCH_DELAY_MS = 150;
export const FOLLOW_DISTANCE_PX = 120;
export const TITLE_MAX = 200;

type Dialog = { kind: "rename" | "delete"; conversation: ConversationSummary } | null;
type Warning = { text: string; modelsLink: boolean } | null;
// Whether any model is installed; unknown until the model list has answered.
type Installed = "yes" | "no" | "unknown";

const GROUPS = [
  ["today", "chat.today"],
  ["week", "chat.thisWeek"],
  ["earlier", "chat.earlier"],
] as const;

// Enter sends; Shift+Enter and Enter while an input method composes add a line.
export function isSendKey(event: KeyboardEvent<HTMLTextAreaElement>): boolean {
  return event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing;
}

// The backend's default title, shown in the interface's language.
const DEFAULT_TITLE = "New chat";
function shownTitle(title: string, t: (key: string) => string): string {
  return title === DEFAULT_TITLE ? t("chat.untitled") : title;
}

interface MessageActions {
  edit: (message: ChatMessage) => void;
  remove: (id: string) => void;
  regenerate: () => void;
  saveEdit: () => void;
}

const MessageItem = memo(function MessageItem({
  message,
  regenerable,
  canRegenerate,
  busy,
  actions,
}: {
  message: ChatMessage;
  regenerable: boolean;
  canRegenerate: boolean;
  busy: boolean;
  actions: MessageActions;
}) {
  const { t } = useTranslation();
  return (
    <article className={`message message--${message.role}`}>
      {message.role === "assistant" ? <div className="message__who">{t("chat.assistant")}</div> : null}
      {message.role === "user" ? (
        <div className="message__plain">{message.content}</div>
      ) : (
        <div className="message__bubble">
          <MarkdownMessage source={message.content} />
        </div>
      )}
      <div className="message__actions">
        <CopyButton value={message.content} label={t("chat.copyMessage")} copiedLabel={t("common.copied")} />
        {message.role === "user" ? (
          <Button
            variant="ghost"
            small
            icon="pencil"
            aria-label={t("chat.edit")}
            title={t("chat.edit")}
            disabled={busy}
            onClick={() => actions.edit(message)}
          />
        ) : null}
        {regenerable ? (
          <Button
            variant="ghost"
            small
            icon="refresh"
            aria-label={t("chat.regenerate")}
            title={t("chat.regenerateHint")}
            disabled={!canRegenerate}
            onClick={actions.regenerate}
          />
        ) : null}
        <Button
          variant="ghost"
          small
          icon="trash"
          aria-label={t("chat.deleteMessage")}
          title={t("chat.deleteMessage")}
          onClick={() => actions.remove(message.id)}
        />
      </div>
    </article>
  );
});

export function ChatView({
  locale,
  runtimeStatus,
  onOpenModels,
  onRuntimeChange,
  targetOs = null,
}: {
  locale: string;
  runtimeStatus: RuntimeStatus | null;
  onOpenModels: () => void;
  onRuntimeChange?: (status: RuntimeStatus) => void;
  targetOs?: string | null;
}) {
  const { t } = useTranslation();
  const [conversations, setConversations] = useState<ConversationSummary[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [draft, setDraft] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [warning, setWarning] = useState<Warning>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [streamed, setStreamed] = useState("");
  const [reasoning, setReasoning] = useState("");
  const [activeRequest, setActiveRequest] = useState<string | null>(null);
  const [stats, setStats] = useState<{ stats: ChatStats; tokens_per_second: number | null } | null>(null);
  const [search, setSearch] = useState("");
  const [hits, setHits] = useState<SearchHit[] | null>(null);
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [following, setFollowing] = useState(true);
  const [thinking, setThinking] = useState(false);
  const [offered, setOffered] = useState<ModelListEntry | null>(null);
  const [installed, setInstalled] = useState<Installed>("unknown");
  const [loadingModel, setLoadingModel] = useState(false);
  const [voice, setVoice] = useState<VoiceStatus | null>(null);
  const [voiceNotice, setVoiceNotice] = useState<string | null>(null);

  const selectedRef = useRef<string | null>(null);
  selectedRef.current = selected;
  const activeRef = useRef<string | null>(null);
  activeRef.current = activeRequest;
  const searchRef = useRef(search);
  searchRef.current = search;
  // Requests whose answer ended before the command that started them was
  // answered; the command's answer must then not leave the view busy.
  const endedRequests = useRef(new Set<string>());
  const composerRef = useRef<HTMLTextAreaElement>(null);
  const searchInputRef = useRef<HTMLInputElement>(null);
  const endRef = useRef<HTMLDivElement>(null);
  const scrollerRef = useRef<HTMLDivElement>(null);

  const available = modelAvailable(runtimeStatus);
  const idle = runtimeStatus?.state === "idle";
  const thinkingMode = runtimeStatus?.state === "ready" ? runtimeStatus.thinking : "no";
  const fail = useCallback((reason: unknown) => setError(errorText(reason, t)), [t]);
  // Without a status there is no microphone control.
  const readVoiceStatus = useCallback(() => {
    voiceStatus().then(setVoice, () => setVoice(null));
  }, []);
  const insertTranscript = useCallback((text: string) => {
    setDraft((held) => withTranscript(held, text));
    setVoiceNotice(null);
    composerRef.current?.focus();
  }, []);

  useEffect(() => {
    let gone = false;
    listConversations().then(
      (list) => {
        if (gone) return;
        setConversations(list);
        setError(null);
      },
      (reason: unknown) => {
        if (!gone) fail(reason);
      },
    );
    readVoiceStatus();
    // The switch keeps its default when the settings cannot be read.
    getSettings().then(
      (settings) => {
        if (!gone) setThinking(settings.chat_thinking);
      },
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, [fail, readVoiceStatus]);

  // Without a model, the view tells whether one is installed and offers to
  // load the one chosen last.
  useEffect(() => {
    if (available) {
      setOffered(null);
      setInstalled("unknown");
      return;
    }
    let gone = false;
    Promise.all([getSettings(), listModels()]).then(
      ([settings, models]) => {
        if (gone) return;
        const chosen = models.find((m) => m.id === settings.selected_model_id && m.installed && m.loadable);
        setOffered(idle ? (chosen ?? null) : null);
        setInstalled(models.some((m) => m.installed) ? "yes" : "no");
      },
      () => {
        if (gone) return;
        setOffered(null);
        setInstalled("unknown");
      },
    );
    return () => {
      gone = true;
    };
  }, [available, idle]);

  useEffect(() => {
    if (selected === null) {
      setMessages([]);
      return;
    }
    listMessages(selected).then(
      (list) => {
        if (selectedRef.current !== selected) return;
        setMessages(list);
        setError(null);
        setFollowing(true);
      },
      (reason: unknown) => {
        if (selectedRef.current === selected) fail(reason);
      },
    );
  }, [selected, fail]);

  const endAnswer = useCallback(() => {
    setStreamed("");
    setReasoning("");
    setActiveRequest(null);
    setBusy(false);
  }, []);

  useHostEvent(EVENTS.chat, (event) => {
    const ends = event.kind === "finished" || event.kind === "failed";
    const isActive = activeRef.current !== null && event.request_id === activeRef.current;
    if (ends && activeRef.current === null) endedRequests.current.add(event.request_id);
    // The active answer's end frees the view whichever conversation is shown.
    if (ends && isActive && event.conversation_id !== selectedRef.current) {
      endAnswer();
      return;
    }
    if (event.conversation_id !== selectedRef.current) return;
    switch (event.kind) {
      case "started":
        setStreamed("");
        setReasoning("");
        setWarning(null);
        break;
      case "token":
        setStreamed((text) => text + event.text);
        break;
      case "reasoning":
        setReasoning((text) => text + event.text);
        break;
      case "finished":
        setMessages((list) => (list.some((m) => m.id === event.message.id) ? list : [...list, event.message]));
        setStats({ stats: event.stats, tokens_per_second: event.tokens_per_second });
        endAnswer();
        break;
      case "failed":
        endAnswer();
        setError(event.message !== "" ? event.message : t("error.runtime"));
        break;
    }
  });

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
          if (searchRef.current.trim() === query) fail(reason);
        },
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [search, fail]);

  const messageIds = useMemo(() => messages.map((m) => m.id), [messages]);
  const shown = useMessageWindow(messageIds, scrollerRef, following);

  // Before paint, so a newly drawn end of the conversation never flashes at
  // the wrong place.
  useLayoutEffect(() => {
    const area = scrollerRef.current;
    if (following && area) area.scrollTop = area.scrollHeight;
  }, [messages.length, streamed, following, shown.before, shown.after, shown.end]);

  const alreadyEnded = (outcome: AnswerOutcome) =>
    outcome.request_id !== null && endedRequests.current.has(outcome.request_id);

  const applyOutcome = (outcome: AnswerOutcome) => {
    if (outcome.request_id !== null && !endedRequests.current.has(outcome.request_id)) {
      setActiveRequest(outcome.request_id);
      setWarning(
        outcome.dropped_from_context > 0
          ? { text: t("chat.contextTrimmed", { count: outcome.dropped_from_context }), modelsLink: false }
          : null,
      );
      return;
    }
    if (outcome.request_id !== null) endedRequests.current.delete(outcome.request_id);
    setActiveRequest(null);
    setBusy(false);
    const state = runtimeStatus?.state;
    setWarning(
      outcome.pending_reason
        ? { text: t(outcome.pending_reason), modelsLink: state === "idle" || state === "not_configured" }
        : null,
    );
  };

  const startAnswer = () => {
    setBusy(true);
    setStats(null);
    setFollowing(true);
  };

  const replaceSummary = (summary: ConversationSummary) =>
    setConversations((list) => list.map((c) => (c.id === summary.id ? summary : c)));

  const newChat = useCallback(() => {
    createConversation().then((summary) => {
      setConversations((list) => [summary, ...list]);
      setSelected(summary.id);
      setWarning(null);
      setSearch("");
      composerRef.current?.focus();
    }, fail);
  }, [t, fail]);

  const send = () => {
    const content = draft.trim();
    if (content === "" || selected === null || busy) return;
    startAnswer();
    sendMessage(selected, content).then(
      (result) => {
        if (selectedRef.current === selected) setMessages((list) => [...list, result.message]);
        replaceSummary(result.conversation);
        setDraft("");
        // An answer that already failed keeps its error in view.
        if (!alreadyEnded(result)) setError(null);
        applyOutcome(result);
      },
      (reason: unknown) => {
        setError(`${errorText(reason, t)} ${t("chat.draftKept")}`);
        setBusy(false);
      },
    );
  };

  const saveEdit = () => {
    if (!editing || editing.text.trim() === "") return;
    const { id } = editing;
    const at = messages.findIndex((m) => m.id === id);
    const replaced = new Set(messages.slice(at).map((m) => m.id));
    startAnswer();
    editMessage(id, editing.text.trim()).then(
      (result) => {
        // A new answer may have arrived before this reply; it stays.
        setMessages((list) => {
          const before = list.slice(0, at < 0 ? list.length : at).filter((m) => !replaced.has(m.id));
          const arrived = list.filter((m) => !replaced.has(m.id) && !before.includes(m));
          return [...before, result.message, ...arrived];
        });
        setEditing(null);
        // An answer that already failed keeps its error in view.
        if (!alreadyEnded(result)) setError(null);
        applyOutcome(result);
      },
      (reason: unknown) => {
        fail(reason);
        setBusy(false);
      },
    );
  };

  const lastUser = messages.map((m) => m.role).lastIndexOf("user");
  const canRegenerate = lastUser >= 0 && !busy && available;

  const regenerate = () => {
    if (selected === null || busy) return;
    const replaced = new Set(messages.slice(lastUser + 1).map((m) => m.id));
    startAnswer();
    regenerateAnswer(selected).then(
      (result) => {
        // Only what followed the question at the time goes: a new answer may
        // already have arrived before this reply.
        setMessages((list) => list.filter((m) => !replaced.has(m.id)));
        // An answer that already failed keeps its error in view.
        if (!alreadyEnded(result)) setError(null);
        applyOutcome(result);
      },
      (reason: unknown) => {
        fail(reason);
        setBusy(false);
      },
    );
  };

  // Handed to every message as one unchanging record, so a message renders
  // again only when its own text or flags change, not on every streamed piece.
  const latest = useRef<MessageActions>({ edit: () => {}, remove: () => {}, regenerate: () => {}, saveEdit: () => {} });
  latest.current = {
    saveEdit: () => saveEdit(),
    edit: (message) => setEditing({ id: message.id, text: message.content }),
    remove: (id) => removeMessage(id),
    regenerate: () => regenerate(),
  };
  const actions = useMemo<MessageActions>(
    () => ({
      edit: (message) => latest.current.edit(message),
      remove: (id) => latest.current.remove(id),
      regenerate: () => latest.current.regenerate(),
      saveEdit: () => latest.current.saveEdit(),
    }),
    [],
  );

  const stop = useCallback(() => {
    if (activeRef.current !== null) cancelGeneration(activeRef.current).catch(fail);
  }, [fail]);

  const toggleThinking = (enabled: boolean) => {
    const before = thinking;
    setThinking(enabled);
    setChatThinking(enabled).then(
      (settings) => setThinking(settings.chat_thinking),
      (reason: unknown) => {
        setThinking(before);
        fail(reason);
      },
    );
  };

  const loadOffered = async () => {
    if (offered === null) return;
    setLoadingModel(true);
    setError(null);
    try {
      // Read again: the model may have changed since it was offered.
      const entry = (await listModels()).find((m) => m.id === offered.id);
      if (
        !entry ||
        !entry.installed ||
        !entry.loadable ||
        entry.needs_risk_confirmation ||
        entry.needs_load_warning
      ) {
        // The Models section asks for the confirmations this one cannot.
        onOpenModels();
        return;
      }
      await startRuntime(entry.id, false);
      onRuntimeChange?.(await getRuntimeStatus());
    } catch (reason) {
      fail(reason);
    } finally {
      setLoadingModel(false);
    }
  };

  const removeMessage = (id: string) => {
    deleteMessage(id).then(() => setMessages((list) => list.filter((m) => m.id !== id)), fail);
  };

  const exportAs = async (format: ExportFormat) => {
    if (selected === null) return;
    try {
      const exported = await exportConversation(selected, format);
      const path = await pickSavePath({
        title: t("chat.exportDialogTitle"),
        defaultPath: exported.suggested_name,
        filters: [format === "markdown" ? FILE_FILTERS.markdown : FILE_FILTERS.json],
      });
      if (path === null) return;
      const written = await saveTextFile(path, exported.contents);
      setInfo(t("chat.exportSaved", { path: written }));
      setError(null);
    } catch (reason) {
      fail(reason);
    }
  };

  const importChat = async () => {
    try {
      const path = await pickFile({ title: t("chat.importDialogTitle"), filters: [FILE_FILTERS.json] });
      if (path === null) return;
      const summary = await importConversation(path);
      setConversations((list) => [summary, ...list]);
      setSelected(summary.id);
      setInfo(t("chat.importedNotice"));
      setError(null);
    } catch (reason) {
      fail(reason);
    }
  };

  const rename = (conversation: ConversationSummary, title: string) => {
    setDialog(null);
    renameConversation(conversation.id, title).then(replaceSummary, fail);
  };

  const remove = (conversation: ConversationSummary) => {
    setDialog(null);
    deleteConversation(conversation.id).then(() => {
      setConversations((list) => list.filter((c) => c.id !== conversation.id));
      setHits((list) => list?.filter((h) => h.conversation.id !== conversation.id) ?? null);
      if (selectedRef.current === conversation.id) setSelected(null);
    }, fail);
  };

  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      const key = event.key.toLowerCase();
      if ((event.ctrlKey || event.metaKey) && key === "f") {
        event.preventDefault();
        searchInputRef.current?.focus();
        searchInputRef.current?.select();
      } else if ((event.ctrlKey || event.metaKey) && key === "n") {
        event.preventDefault();
        newChat();
      } else if (event.key === "Escape" && activeRef.current !== null) {
        stop();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [newChat, stop]);

  const grouped = useMemo(() => {
    const now = Date.now();
    return GROUPS.map(([group, label]) => ({
      label,
      items: conversations.filter((c) => ageGroup(c.updated_at, now) === group),
    })).filter((g) => g.items.length > 0);
  }, [conversations]);

  // Streamed pieces change none of these, so the list is not rebuilt for them.
  const { start: firstShown, end: endShown, measure } = shown;
  const messageItems = useMemo(
    () =>
      messages.slice(firstShown, endShown).map((message, offset) => {
        const index = firstShown + offset;
        return (
          <div key={message.id} ref={measure(message.id)} className="chat__item" data-message-id={message.id}>
            {editing?.id === message.id ? (
                    <div className="chat__edit">
                      <AutoGrowTextarea
                        className="input chat__textarea"
                        minHeight={48}
                        maxHeight={320}
                        autoFocus
                        aria-label={t("chat.editTitle")}
                        value={editing.text}
                        onChange={(event) => setEditing({ id: message.id, text: event.target.value })}
                        onKeyDown={(event) => {
                          if (isSendKey(event)) {
                            event.preventDefault();
                            actions.saveEdit();
                          } else if (event.key === "Escape") {
                            event.stopPropagation();
                            setEditing(null);
                          }
                        }}
                      />
                      <p className="chat__hint">{t("chat.editHint")}</p>
                      <div className="chat__actions">
                        <Button onClick={() => setEditing(null)}>{t("common.cancel")}</Button>
                        <Button variant="primary" disabled={editing.text.trim() === ""} onClick={actions.saveEdit}>
                          {t("chat.editSave")}
                        </Button>
                      </div>
                    </div>
                  ) : (
                    <MessageItem
                      message={message}
                      regenerable={message.role === "assistant" && index > lastUser}
                      canRegenerate={canRegenerate}
                      busy={busy}
                      actions={actions}
                    />
            )}
          </div>
        );
      }),
    [messages, firstShown, endShown, measure, editing, busy, canRegenerate, lastUser, actions, t],
  );

  const current = conversations.find((c) => c.id === selected) ?? null;
  const speed = stats?.tokens_per_second;

  const entry = (conversation: ConversationSummary, below?: string) => (
    <li key={conversation.id}>
      <button
        type="button"
        className="chat__entry"
        aria-current={conversation.id === selected ? "true" : undefined}
        onClick={() => setSelected(conversation.id)}
      >
        <Icon name="chat" size={14} />
        <span className="chat__entry-text">
          <span className="chat__entry-title">{shownTitle(conversation.title, t)}</span>
          {below !== undefined ? <span className="chat__entry-excerpt">{below}</span> : null}
        </span>
      </button>
    </li>
  );

  return (
    <section className="view chat">
      <aside className="chat__list" aria-label={t("nav.chat")}>
        <header className="chat__list-header">
          <h1 className="view__title">{t("nav.chat")}</h1>
          <Button
            variant="ghost"
            small
            icon="upload"
            aria-label={t("chat.importChat")}
            title={t("chat.importChat")}
            onClick={() => void importChat()}
          />
          <Button small icon="plus" onClick={newChat}>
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
        <div className="chat__scroll">
          {hits !== null ? (
            hits.length === 0 ? (
              <p className="chat__line">{t("chat.searchNoResults", { query: search })}</p>
            ) : (
              <section>
                <h2 className="chat__group">{t("chat.searchResults", { count: hits.length })}</h2>
                <ul className="chat__entries">
                  {hits.map((hit) => entry(hit.conversation, hit.excerpt ?? t("chat.searchTitleMatch")))}
                </ul>
              </section>
            )
          ) : conversations.length === 0 ? (
            <p className="chat__line">{t("chat.emptyTitle")}</p>
          ) : (
            grouped.map((group) => (
              <section key={group.label}>
                <h2 className="chat__group">{t(group.label)}</h2>
                <ul className="chat__entries">{group.items.map((c) => entry(c))}</ul>
              </section>
            ))
          )}
        </div>
      </aside>
      <div className="chat__thread">
        {error !== null ? <Notice tone="danger">{error}</Notice> : null}
        {info !== null ? <Notice>{info}</Notice> : null}
        {current === null ? (
          <EmptyState
            title={conversations.length === 0 ? t("chat.emptyTitle") : t("chat.noSelectionTitle")}
            body={conversations.length === 0 ? t("chat.emptyBody") : t("chat.noSelectionBody")}
            action={
              <Button variant="primary" icon="plus" onClick={newChat}>
                {t("chat.newChat")}
              </Button>
            }
          />
        ) : (
          <>
            <header className="chat__header">
              <div className="chat__heading">
                <h2 className="chat__title">{shownTitle(current.title, t)}</h2>
                <p className="chat__meta">
                  {t("chat.messageCount", { count: messages.length })} · {formatDateTime(current.updated_at, locale)}
                  {speed !== undefined && speed !== null && stats
                    ? ` · ${t("runtime.speed", { speed: speed.toFixed(1) })} · ${t("runtime.firstToken", { ms: stats.stats.first_token_ms })}`
                    : null}
                </p>
              </div>
              <div className="chat__actions">
                <Button small icon="download" title={t("chat.exportMarkdown")} onClick={() => void exportAs("markdown")}>
                  {t("common.export")}
                </Button>
                <Button small onClick={() => void exportAs("json")}>
                  JSON
                </Button>
                <Button small icon="pencil" onClick={() => setDialog({ kind: "rename", conversation: current })}>
                  {t("common.rename")}
                </Button>
                <Button
                  small
                  variant="danger"
                  icon="trash"
                  onClick={() => setDialog({ kind: "delete", conversation: current })}
                >
                  {t("common.delete")}
                </Button>
              </div>
            </header>
            <div
              ref={scrollerRef}
              className="chat__messages"
              data-testid="chat-messages"
              onScroll={(event) => {
                const area = event.currentTarget;
                const follow = area.scrollHeight - area.scrollTop - area.clientHeight <= FOLLOW_DISTANCE_PX;
                setFollowing(follow);
                shown.onScroll(follow);
              }}
            >
              <div className="chat__column">
                {messages.length === 0 && !busy && streamed === "" ? (
                  available ? (
                    <div className="chat__start">
                      <h3>{t("chat.startTitle")}</h3>
                      <p>{t("chat.startBody")}</p>
                      {(["chat.suggestion1", "chat.suggestion2", "chat.suggestion3"] as const).map((key) => (
                        <Button
                          key={key}
                          onClick={() => {
                            setDraft(t(key));
                            composerRef.current?.focus();
                          }}
                        >
                          {t(key)}
                        </Button>
                      ))}
                    </div>
                  ) : (
                    <div className="chat__start">
                      <Icon name="cube" size={28} />
                      <h3>{installed === "no" ? t("chat.noneInstalledTitle") : t("chat.noModelTitle")}</h3>
                      <p>
                        {installed === "yes"
                          ? t("chat.notLoadedBody")
                          : installed === "no"
                            ? t("chat.noModelBody")
                            : t("runtime.no_model_loaded")}
                      </p>
                      <Button variant="primary" icon="cube" onClick={onOpenModels}>
                        {t("chat.noModelAction")}
                      </Button>
                    </div>
                  )
                ) : null}
                {messages.length > 0 ? (
                  <div className="chat__window">
                    <div aria-hidden="true" style={{ height: shown.before }} />
                    {messageItems}
                    <div aria-hidden="true" style={{ height: shown.after }} />
                  </div>
                ) : null}
                {busy && reasoning !== "" ? (
                  // Keyed on whether the answer has begun, so the box starts
                  // open and folds away once the answer's first text arrives.
                  <details key={streamed === "" ? "thinking" : "answering"} className="message__thinking" open={streamed === ""}>
                    <summary>{streamed === "" ? t("chat.thinking") : t("chat.thought")}</summary>
                    <div className="message__reasoning">{reasoning}</div>
                  </details>
                ) : null}
                {streamed !== "" ? (
                  <article className="message message--assistant message--streaming">
                    <div className="message__who">{t("chat.assistant")}</div>
                    <div className="message__bubble">
                      <MarkdownMessage source={streamed} />
                      <span className="message__caret" aria-hidden="true" />
                    </div>
                  </article>
                ) : busy ? (
                  <article className="message message--pending" aria-live="polite">
                    <span className="message__dots" aria-hidden="true">
                      <span />
                      <span />
                      <span />
                    </span>
                    {t("chat.generating")}
                  </article>
                ) : null}
                {warning !== null ? (
                  <Notice tone="warning">
                    {warning.text}{" "}
                    {warning.modelsLink ? (
                      <button type="button" className="link-button" onClick={onOpenModels}>
                        {t("nav.models")}
                      </button>
                    ) : null}
                  </Notice>
                ) : null}
                <div ref={endRef} />
              </div>
            </div>
            {!following ? (
              <Button
                className="chat__latest"
                small
                icon="chevron-down"
                onClick={() => {
                  setFollowing(true);
                  endRef.current?.scrollIntoView({ block: "end", behavior: "smooth" });
                }}
              >
                {t("chat.scrollToLatest")}
              </Button>
            ) : null}
            {voiceNotice !== null ? (
              <div className="notice notice--neutral chat__voice-notice" role="status" data-testid="voice-notice">
                <div className="notice__body">
                  {voiceNotice} {t("voice.kept")}{" "}
                  <button type="button" className="link-button" onClick={() => setVoiceNotice(null)}>
                    {t("common.close")}
                  </button>
                </div>
              </div>
            ) : null}
            <div className="chat__composer">
              <AutoGrowTextarea
                ref={composerRef}
                className="input chat__textarea"
                placeholder={available ? t("chat.placeholder") : t("chat.placeholderNoModel")}
                aria-label={t("chat.placeholder")}
                disabled={!available}
                value={draft}
                onChange={(event) => setDraft(event.target.value)}
                onKeyDown={(event) => {
                  if (isSendKey(event)) {
                    event.preventDefault();
                    send();
                  }
                }}
              />
              <VoiceRecorder
                status={voice}
                disabled={busy}
                targetOs={targetOs}
                onTranscript={insertTranscript}
                onError={setVoiceNotice}
                onChanged={readVoiceStatus}
              />
              {activeRequest !== null ? (
                <Button variant="danger" icon="stop" onClick={stop}>
                  {t("runtime.stopGeneration")}
                </Button>
              ) : (
                <Button variant="primary" icon="send" disabled={!available || busy || draft.trim() === ""} onClick={send}>
                  {t("chat.send")}
                </Button>
              )}
            </div>
            {available ? (
              <p className="chat__hint">
                {t("chat.shortcutSend")}
                {thinkingMode === "optional" ? (
                  <span className="chat__think" title={t("chat.thinkToggleHint")}>
                    <Switch checked={thinking} onChange={toggleThinking} label={t("chat.thinkToggle")} disabled={busy} />
                    {t("chat.thinkToggle")}
                  </span>
                ) : thinkingMode === "always" ? (
                  <span className="chat__think">{t("chat.thinkAlways")}</span>
                ) : null}
                {" · "}
                {t("runtime.privacyNote")}
              </p>
            ) : (
              <p className="chat__hint">
                {installed === "yes"
                  ? t("chat.hintNotLoaded")
                  : installed === "no"
                    ? t("chat.hintNoneInstalled")
                    : t("runtime.no_model_loaded")}{" "}
                {offered !== null ? (
                  <Button
                    variant="primary"
                    small
                    disabled={loadingModel}
                    data-testid="chat-load-model"
                    onClick={() => void loadOffered()}
                  >
                    {loadingModel ? t("runtime.loadingAction") : t("chat.loadLast", { name: offered.name })}
                  </Button>
                ) : null}{" "}
                <button type="button" className="link-button" onClick={onOpenModels}>
                  {t("chat.noModelAction")}
                </button>
              </p>
            )}
          </>
        )}
      </div>
      {dialog?.kind === "rename" ? (
        <PromptDialog
          title={t("chat.renameTitle")}
          label={t("chat.renamePrompt")}
          initialValue={dialog.conversation.title}
          maxLength={TITLE_MAX}
          submitLabel={t("common.save")}
          cancelLabel={t("common.cancel")}
          onSubmit={(title) => rename(dialog.conversation, title)}
          onCancel={() => setDialog(null)}
        />
      ) : null}
      {dialog?.kind === "delete" ? (
        <ConfirmDialog
          title={dialog.conversation.title}
          body={t("chat.deleteConfirm")}
          confirmLabel={t("common.delete")}
          cancelLabel={t("common.cancel")}
          onConfirm={() => remove(dialog.conversation)}
          onCancel={() => setDialog(null)}
        />
      ) : null}
    </section>
  );
}

export default ChatView;
