// The chat section: the stored conversations, one conversation's messages,
// the composer, and the answer while it streams in through ai://chat. This
// component holds what the parts share; each part renders on its own, so a
// streamed piece reaches only the streaming message and a keystroke only the
// composer.
import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { FILE_FILTERS, pickFile, pickSavePath } from "../../../bridge/dialogs";
import { EVENTS, errorText } from "../../../bridge/ipc";
import { useHostEvent } from "../../../bridge/useHostEvent";
import { formatDateTime } from "../../../format";
import { Button } from "../../../kit/Button";
import { ConfirmDialog } from "../../../kit/ConfirmDialog";
import { EmptyState } from "../../../kit/EmptyState";
import { Notice } from "../../../kit/Notice";
import { PromptDialog } from "../../../kit/PromptDialog";
import { Switch } from "../../../kit/Switch";
import { modelAvailable, type ModelListEntry, type RuntimeStatus } from "../../../common/types";
import type { VoiceStatus } from "../../../common/voice/types";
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
  sendMessage,
  setChatThinking,
  startRuntime,
  voiceStatus,
} from "../api";
import { createAnswerStream, useAnswerStreamStore, type AnswerStream } from "../hooks/useAnswerStream";
import { TITLE_MAX, shownTitle } from "../texts";
import type { AnswerOutcome, ChatMessage, ChatStats, ConversationSummary, ExportFormat } from "../types";
import { Composer, type ComposerHandle } from "./Composer";
import { ConversationList, type ConversationListHandle } from "./ConversationList";
import { MessageThread, type Installed, type MessageActions, type Warning } from "./MessageThread";

type Dialog = { kind: "rename" | "delete"; conversation: ConversationSummary } | null;

// An answer being written in one conversation: its request once the command
// has named it, and its text so far, kept while another conversation is shown.
interface Answering {
  request: string | null;
  stream: AnswerStream;
}

type Speed = { stats: ChatStats; tokens_per_second: number | null };

const without = <T,>(held: Readonly<Record<string, T>>, key: string): Record<string, T> => {
  if (!(key in held)) return held;
  const { [key]: _gone, ...rest } = held;
  return rest;
};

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
  const [error, setError] = useState<string | null>(null);
  // Notices, failed answers and speed figures belong to the conversation
  // they came from, and show only while it is shown.
  const [warnings, setWarnings] = useState<Record<string, Warning>>({});
  const [answerErrors, setAnswerErrors] = useState<Record<string, string>>({});
  const [info, setInfo] = useState<{ conversation: string; text: string } | null>(null);
  const [speeds, setSpeeds] = useState<Record<string, Speed>>({});
  // One answer at a time per conversation, as the backend allows; only the
  // conversations with an answer in flight are held.
  const [answers, setAnswers] = useState<Record<string, Answering>>({});
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [following, setFollowing] = useState(true);
  const [thinking, setThinking] = useState(false);
  const [offered, setOffered] = useState<ModelListEntry | null>(null);
  const [installed, setInstalled] = useState<Installed>("unknown");
  const [loadingModel, setLoadingModel] = useState(false);
  const [voice, setVoice] = useState<VoiceStatus | null>(null);
  // What a conversation without an answer in flight streams: nothing.
  const noStream = useAnswerStreamStore();
  // Which stored answers took the place of a streamed one, for the list's keys.
  const streamedKeys = useRef(new Map<string, string>());

  const selectedRef = useRef<string | null>(null);
  selectedRef.current = selected;
  // Read by the event handler, which may run before the next render.
  const answersRef = useRef(answers);
  const updateAnswers = useCallback((change: (held: Record<string, Answering>) => Record<string, Answering>) => {
    answersRef.current = change(answersRef.current);
    setAnswers(answersRef.current);
  }, []);
  // Requests whose answer ended before the command that started them was
  // answered; the command's answer must then not leave the view busy.
  const endedRequests = useRef(new Set<string>());
  const composerRef = useRef<ComposerHandle>(null);
  const titleRef = useRef<HTMLHeadingElement>(null);
  // What a screen reader hears when an answer ends: the whole answer once,
  // never its pieces as they arrive.
  const [announcement, setAnnouncement] = useState("");
  // Moves focus to a message's first control, or else the message box (or,
  // without a model, the conversation's heading), after the next render;
  // "lost" only when focus fell to the page because the control that held
  // it went away.
  const [focusRequest, setFocusRequest] = useState<{
    turn: number;
    when: "always" | "lost";
    message: string | null;
  }>({ turn: 0, when: "always", message: null });
  const requestFocus = useCallback(
    (when: "always" | "lost", message: string | null = null) =>
      setFocusRequest((held) => ({ turn: held.turn + 1, when, message })),
    [],
  );
  const viewRef = useRef<HTMLElement>(null);
  const listRef = useRef<ConversationListHandle>(null);

  const available = modelAvailable(runtimeStatus);
  const idle = runtimeStatus?.state === "idle";
  const thinkingMode = runtimeStatus?.state === "ready" ? runtimeStatus.thinking : "no";
  const fail = useCallback((reason: unknown) => setError(errorText(reason, t)), [t]);
  // Without a status there is no microphone control.
  const readVoiceStatus = useCallback(() => {
    voiceStatus().then(setVoice, () => setVoice(null));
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

  const setWarning = useCallback(
    (warning: Warning, conversation: string) =>
      setWarnings((held) => (warning === null ? without(held, conversation) : { ...held, [conversation]: warning })),
    [],
  );

  // The stream is not emptied first: it goes with its answer in the same
  // render that shows how the answer ended, so the list never draws a frame
  // without either.
  const endAnswer = useCallback(
    (conversation: string) => {
      updateAnswers((held) => without(held, conversation));
      // Stop goes away with the answer; focus then continues in the message box.
      if (conversation === selectedRef.current) requestFocus("lost");
    },
    [updateAnswers, requestFocus],
  );

  useEffect(() => {
    if (focusRequest.turn === 0) return;
    const held = document.activeElement;
    const lost = held === null || held === document.body;
    if (focusRequest.when === "lost" && !lost) return;
    const message = focusRequest.message;
    const item =
      message === null
        ? null
        : viewRef.current?.querySelector<HTMLElement>(`[data-message-id="${CSS.escape(message)}"] button`);
    if (item) {
      item.focus();
      return;
    }
    composerRef.current?.focus();
    if (!(document.activeElement instanceof HTMLTextAreaElement)) titleRef.current?.focus();
  }, [focusRequest]);

  // Every conversation's answer is followed, shown or not, so coming back
  // to one mid-answer shows all of it.
  useHostEvent(EVENTS.chat, (event) => {
    const conversation = event.conversation_id;
    const answering = answersRef.current[conversation];
    const shown = conversation === selectedRef.current;
    const ends = event.kind === "finished" || event.kind === "failed";
    // An end before the command named its request: the command's reply must
    // then not leave the conversation busy.
    if (ends && (answering === undefined || answering.request === null)) endedRequests.current.add(event.request_id);
    // An end of an earlier request leaves a newer answer running.
    const ownsAnswer = answering !== undefined && (answering.request === null || answering.request === event.request_id);
    switch (event.kind) {
      case "started":
        answering?.stream.reset();
        setWarning(null, conversation);
        break;
      case "token":
        answering?.stream.append("answer", event.text);
        break;
      case "reasoning":
        answering?.stream.append("reasoning", event.text);
        break;
      case "finished":
        if (shown) {
          if (ownsAnswer) streamedKeys.current.set(event.message.id, answering.stream.key);
          setMessages((list) => (list.some((m) => m.id === event.message.id) ? list : [...list, event.message]));
          setAnnouncement(
            t(event.stop_reason === "cancelled" ? "chat.announceStopped" : "chat.announceEnded", {
              text: event.message.content,
            }),
          );
        }
        setSpeeds((held) => ({ ...held, [conversation]: { stats: event.stats, tokens_per_second: event.tokens_per_second } }));
        if (event.cut_at_limit === true) setWarning({ text: t("chat.answerCut"), modelsLink: false }, conversation);
        if (ownsAnswer) endAnswer(conversation);
        break;
      case "failed":
        if (ownsAnswer) endAnswer(conversation);
        setAnswerErrors((held) => ({
          ...held,
          [conversation]: event.message !== "" ? event.message : t("error.runtime"),
        }));
        break;
    }
  });

  const alreadyEnded = (outcome: AnswerOutcome) =>
    outcome.request_id !== null && endedRequests.current.has(outcome.request_id);

  // `conversation` is the one the answer was asked in, which may no longer
  // be the one shown when the reply arrives.
  const applyOutcome = (outcome: AnswerOutcome, conversation: string) => {
    const request = outcome.request_id;
    if (request !== null && !endedRequests.current.has(request)) {
      updateAnswers((held) => {
        const answering = held[conversation];
        return answering === undefined ? held : { ...held, [conversation]: { ...answering, request } };
      });
      setWarning(
        outcome.dropped_from_context > 0
          ? { text: t("chat.contextTrimmed", { count: outcome.dropped_from_context }), modelsLink: false }
          : null,
        conversation,
      );
      return;
    }
    if (request !== null) endedRequests.current.delete(request);
    dropAnswer(conversation);
    const state = runtimeStatus?.state;
    setWarning(
      outcome.pending_reason
        ? { text: t(outcome.pending_reason), modelsLink: state === "idle" || state === "not_configured" }
        : null,
      conversation,
    );
  };

  const startAnswer = (conversation: string) => {
    updateAnswers((held) => ({ ...held, [conversation]: { request: null, stream: createAnswerStream() } }));
    setAnnouncement("");
    setAnswerErrors((held) => without(held, conversation));
    setSpeeds((held) => without(held, conversation));
    setFollowing(true);
  };

  // The command was refused or answered without starting an answer.
  const dropAnswer = (conversation: string) => {
    answersRef.current[conversation]?.stream.reset();
    updateAnswers((held) => without(held, conversation));
  };

  const replaceSummary = (summary: ConversationSummary) =>
    setConversations((list) => list.map((c) => (c.id === summary.id ? summary : c)));

  const newChat = useCallback(() => {
    createConversation().then((summary) => {
      setConversations((list) => [summary, ...list]);
      setSelected(summary.id);
      listRef.current?.clearSearch();
      requestFocus("always");
    }, fail);
  }, [fail, requestFocus]);

  const send = (content: string): Promise<boolean> => {
    // A second question in the same conversation waits for its answer.
    if (content === "" || selected === null || answersRef.current[selected] !== undefined) return Promise.resolve(false);
    const asked = selected;
    startAnswer(asked);
    return sendMessage(asked, content).then(
      (result) => {
        if (selectedRef.current === asked) setMessages((list) => [...list, result.message]);
        replaceSummary(result.conversation);
        // An answer that already failed keeps its error in view.
        if (!alreadyEnded(result)) setError(null);
        applyOutcome(result, asked);
        return true;
      },
      (reason: unknown) => {
        setError(`${errorText(reason, t)} ${t("chat.draftKept")}`);
        dropAnswer(asked);
        return false;
      },
    );
  };

  const saveEdit = () => {
    if (!editing || editing.text.trim() === "") return;
    const { id } = editing;
    const at = messages.findIndex((m) => m.id === id);
    const replaced = new Set(messages.slice(at).map((m) => m.id));
    const asked = selected;
    if (asked === null) return;
    startAnswer(asked);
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
        applyOutcome(result, asked);
      },
      (reason: unknown) => {
        fail(reason);
        dropAnswer(asked);
      },
    );
  };

  const lastUser = useMemo(() => messages.map((m) => m.role).lastIndexOf("user"), [messages]);
  const shownAnswer = selected === null ? undefined : answers[selected];
  const busy = shownAnswer !== undefined;
  const canRegenerate = lastUser >= 0 && !busy && available;

  const regenerate = () => {
    if (selected === null || answersRef.current[selected] !== undefined) return;
    const replaced = new Set(messages.slice(lastUser + 1).map((m) => m.id));
    const asked = selected;
    startAnswer(asked);
    regenerateAnswer(asked).then(
      (result) => {
        // Only what followed the question at the time goes: a new answer may
        // already have arrived before this reply.
        setMessages((list) => list.filter((m) => !replaced.has(m.id)));
        // An answer that already failed keeps its error in view.
        if (!alreadyEnded(result)) setError(null);
        applyOutcome(result, asked);
      },
      (reason: unknown) => {
        fail(reason);
        dropAnswer(asked);
      },
    );
  };

  // Focus goes on to the message that followed, or the message box after
  // the last one.
  const removeMessage = (id: string) => {
    const at = messages.findIndex((m) => m.id === id);
    const next = at >= 0 ? (messages[at + 1]?.id ?? null) : null;
    deleteMessage(id).then(() => {
      setMessages((list) => list.filter((m) => m.id !== id));
      requestFocus("lost", next);
    }, fail);
  };

  // The parts get callbacks that never change, so none of them renders again
  // merely because this component did; each call reaches this render's code.
  const latest = useRef({ send, saveEdit, regenerate, removeMessage });
  latest.current = { send, saveEdit, regenerate, removeMessage };
  const actions = useMemo<MessageActions>(
    () => ({
      edit: (message) => setEditing({ id: message.id, text: message.content }),
      changeEdit: (text) => setEditing((held) => (held === null ? null : { ...held, text })),
      cancelEdit: () => setEditing(null),
      remove: (id) => latest.current.removeMessage(id),
      regenerate: () => latest.current.regenerate(),
      saveEdit: () => latest.current.saveEdit(),
    }),
    [],
  );
  const sendDraft = useCallback((content: string) => latest.current.send(content), []);
  const suggest = useCallback((text: string) => {
    composerRef.current?.setDraft(text);
    composerRef.current?.focus();
  }, []);

  // Stops the answer of the conversation shown.
  const stop = useCallback(() => {
    const request = selectedRef.current === null ? null : answersRef.current[selectedRef.current]?.request;
    if (request !== undefined && request !== null) cancelGeneration(request).catch(fail);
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
      setInfo({ conversation: selected, text: t("chat.exportSaved", { path: written }) });
      setError(null);
    } catch (reason) {
      fail(reason);
    }
  };

  const importChat = useCallback(async () => {
    try {
      const path = await pickFile({ title: t("chat.importDialogTitle"), filters: [FILE_FILTERS.json] });
      if (path === null) return;
      const summary = await importConversation(path);
      setConversations((list) => [summary, ...list]);
      setSelected(summary.id);
      setInfo({ conversation: summary.id, text: t("chat.importedNotice") });
      setError(null);
    } catch (reason) {
      fail(reason);
    }
  }, [t, fail]);
  const startImport = useCallback(() => void importChat(), [importChat]);

  const rename = (conversation: ConversationSummary, title: string) => {
    setDialog(null);
    renameConversation(conversation.id, title).then(replaceSummary, fail);
  };

  const remove = (conversation: ConversationSummary) => {
    setDialog(null);
    deleteConversation(conversation.id).then(() => {
      setConversations((list) => list.filter((c) => c.id !== conversation.id));
      listRef.current?.dropHit(conversation.id);
      if (selectedRef.current === conversation.id) setSelected(null);
    }, fail);
  };

  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      const key = event.key.toLowerCase();
      if ((event.ctrlKey || event.metaKey) && key === "f") {
        event.preventDefault();
        listRef.current?.focusSearch();
      } else if ((event.ctrlKey || event.metaKey) && key === "n") {
        event.preventDefault();
        newChat();
      } else if (
        event.key === "Escape" &&
        selectedRef.current !== null &&
        (answersRef.current[selectedRef.current]?.request ?? null) !== null
      ) {
        stop();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [newChat, stop]);

  // The announcement of an answer carries all of its text: laid out in the
  // frame that ends the answer it made that frame too long, so it follows in
  // a render of its own.
  const announced = useDeferredValue(announcement);
  const current = conversations.find((c) => c.id === selected) ?? null;
  const shownStats = selected === null ? undefined : speeds[selected];
  const speed = shownStats?.tokens_per_second;
  const warning = selected === null ? null : (warnings[selected] ?? null);
  const shownError = error ?? (selected === null ? undefined : answerErrors[selected]) ?? null;
  const shownInfo = info !== null && info.conversation === selected ? info.text : null;

  const notices = (
    <>
      {shownError !== null ? <Notice tone="danger">{shownError}</Notice> : null}
      {shownInfo !== null ? <Notice>{shownInfo}</Notice> : null}
    </>
  );

  return (
    <section className="view chat" ref={viewRef}>
      <ConversationList
        ref={listRef}
        conversations={conversations}
        selected={selected}
        onSelect={setSelected}
        onNew={newChat}
        onImport={startImport}
        onError={fail}
      />
      <div className="chat__thread">
        <p className="visually-hidden" role="status" data-testid="chat-announcer">
          {announced}
        </p>
        {current === null ? notices : null}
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
                <h2 className="chat__title" ref={titleRef} tabIndex={-1}>
                  {shownTitle(current.title, t)}
                </h2>
                <p className="chat__meta">
                  {t("chat.messageCount", { count: messages.length })} · {formatDateTime(current.updated_at, locale)}
                  {speed !== undefined && speed !== null && shownStats
                    ? ` · ${t("runtime.speed", { speed: speed.toFixed(1) })} · ${t("runtime.firstToken", { ms: shownStats.stats.first_token_ms })}`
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
            {/* Below the header, so a notice never moves its buttons. */}
            {notices}
            <MessageThread
              messages={messages}
              editing={editing}
              busy={busy}
              available={available}
              canRegenerate={canRegenerate}
              installed={installed}
              warning={warning}
              following={following}
              stream={shownAnswer?.stream ?? noStream}
              streamedKeys={streamedKeys.current}
              actions={actions}
              onFollowingChange={setFollowing}
              onSuggestion={suggest}
              onOpenModels={onOpenModels}
            />
            <Composer
              ref={composerRef}
              available={available}
              busy={busy}
              answering={(shownAnswer?.request ?? null) !== null}
              voice={voice}
              targetOs={targetOs}
              onSend={sendDraft}
              onStop={stop}
              onVoiceChanged={readVoiceStatus}
            />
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
          title={t("chat.deleteConfirm")}
          body={shownTitle(dialog.conversation.title, t)}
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
