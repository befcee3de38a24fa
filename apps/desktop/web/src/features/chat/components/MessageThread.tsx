// One conversation's messages, windowed, with the answer streaming in below
// them and the view following the end while the reader is there.
import { memo, useDeferredValue, useEffect, useLayoutEffect, useMemo, useRef, type ReactElement } from "react";
import { useTranslation } from "react-i18next";
import { AutoGrowTextarea } from "../../../kit/AutoGrowTextarea";
import { Button } from "../../../kit/Button";
import { CopyButton } from "../../../kit/CopyButton";
import { Icon } from "../../../kit/Icon";
import { Notice } from "../../../kit/Notice";
import { MarkdownMessage } from "../../../markdown/DeferredMarkdown";
import { useListWindow } from "../../../common/hooks/useListWindow";
import { createAnswerStream, useAnswerBegun, useStreamText, type AnswerStream } from "../hooks/useAnswerStream";
import { FOLLOW_DISTANCE_PX, isSendKey } from "../texts";
import type { ChatMessage } from "../types";
import { Caret, PendingAnswer } from "./StreamingAnswer";

export interface MessageActions {
  edit: (message: ChatMessage) => void;
  remove: (id: string) => void;
  regenerate: () => void;
  saveEdit: () => void;
  changeEdit: (text: string) => void;
  cancelEdit: () => void;
}

export type Warning = { text: string; modelsLink: boolean } | null;
// Whether any model is installed; unknown until the model list has answered.
export type Installed = "yes" | "no" | "unknown";

const SUGGESTIONS = ["chat.suggestion1", "chat.suggestion2", "chat.suggestion3"] as const;

// What a stored message reads its text from: a stream nothing is ever added to.
const STILL = createAnswerStream();
// The answer while it streams, until the stored message takes its place.
const STREAMING: ChatMessage = { id: "", role: "assistant", content: "" };

// A message, or with `stream` the answer streaming in. Both are drawn by
// this one component in the same shape, so when the stored answer takes the
// streamed one's place in the list only its last block and its controls
// change: the rest of what was drawn (a long answer's whole text) is kept
// rather than built and laid out again.
const MessageItem = memo(function MessageItem({
  message,
  stream,
  regenerable,
  canRegenerate,
  busy,
  actions,
}: {
  message: ChatMessage;
  stream?: AnswerStream;
  regenerable: boolean;
  canRegenerate: boolean;
  busy: boolean;
  actions: MessageActions;
}) {
  const { t } = useTranslation();
  const live = useStreamText(stream ?? STILL);
  const streaming = stream !== undefined;
  const content = streaming ? live.answer : message.content;
  // Markdown is drawn in a render the page may pause to paint a frame:
  // parsing the blocks an answer's move finished and the one still growing,
  // or the last block once the stored answer takes over, can take longer
  // than a frame, and done at once it held the page back. The text and
  // whether it still grows move on together.
  const drawn = useDeferredValue(content);
  const growing = useDeferredValue(streaming);
  return (
    <>
      {streaming && live.reasoning !== "" ? (
        <details className="message__thinking">
          <summary>{t("chat.thought")}</summary>
          <div className="message__reasoning">{live.reasoning}</div>
        </details>
      ) : null}
      <article className={`message message--${message.role}${streaming ? " message--streaming" : ""}`}>
        {message.role === "assistant" ? <div className="message__who">{t("chat.assistant")}</div> : null}
        {message.role === "user" ? (
          <div className="message__plain">{content}</div>
        ) : (
          <div className="message__bubble">
            <MarkdownMessage source={drawn} growing={growing} />
            {streaming ? <Caret /> : null}
          </div>
        )}
        {streaming ? null : (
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
        )}
      </article>
    </>
  );
});

function EditBox({ text, actions }: { text: string; actions: MessageActions }) {
  const { t } = useTranslation();
  return (
    <div className="chat__edit">
      <AutoGrowTextarea
        className="input chat__textarea"
        minHeight={48}
        maxHeight={320}
        autoFocus
        aria-label={t("chat.editTitle")}
        value={text}
        onChange={(event) => actions.changeEdit(event.target.value)}
        onKeyDown={(event) => {
          if (isSendKey(event)) {
            event.preventDefault();
            actions.saveEdit();
          } else if (event.key === "Escape") {
            event.stopPropagation();
            actions.cancelEdit();
          }
        }}
      />
      <p className="chat__hint">{t("chat.editHint")}</p>
      <div className="chat__actions">
        <Button onClick={actions.cancelEdit}>{t("common.cancel")}</Button>
        <Button variant="primary" disabled={text.trim() === ""} onClick={actions.saveEdit}>
          {t("chat.editSave")}
        </Button>
      </div>
    </div>
  );
}

interface Props {
  messages: readonly ChatMessage[];
  editing: { id: string; text: string } | null;
  busy: boolean;
  available: boolean;
  canRegenerate: boolean;
  installed: Installed;
  warning: Warning;
  following: boolean;
  stream: AnswerStream;
  // The list keys of messages that ended a streamed answer: the key that
  // answer was drawn under, by message id.
  streamedKeys: ReadonlyMap<string, string>;
  actions: MessageActions;
  onFollowingChange: (following: boolean) => void;
  onSuggestion: (text: string) => void;
  onOpenModels: () => void;
}

export const MessageThread = memo(function MessageThread({
  messages,
  editing,
  busy,
  available,
  canRegenerate,
  installed,
  warning,
  following,
  stream,
  streamedKeys,
  actions,
  onFollowingChange,
  onSuggestion,
  onOpenModels,
}: Props) {
  const { t } = useTranslation();
  const begun = useAnswerBegun(stream);
  const scrollerRef = useRef<HTMLDivElement>(null);
  const columnRef = useRef<HTMLDivElement>(null);
  const endRef = useRef<HTMLDivElement>(null);
  const followingRef = useRef(following);
  followingRef.current = following;

  const messageIds = useMemo(() => messages.map((m) => m.id), [messages]);
  const shown = useListWindow(messageIds, scrollerRef, following);

  // Before paint, so a newly drawn end of the conversation never flashes at
  // the wrong place.
  useLayoutEffect(() => {
    const area = scrollerRef.current;
    if (following && area) area.scrollTop = area.scrollHeight;
  }, [messages.length, following, shown.before, shown.after, shown.end]);

  // A growing answer is followed from the resize observer, which runs once a
  // frame after layout: reading the height there costs no extra layout, where
  // doing it for every piece forced one each time.
  useEffect(() => {
    const column = columnRef.current;
    if (!column || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      const area = scrollerRef.current;
      if (followingRef.current && area) area.scrollTop = area.scrollHeight;
    });
    observer.observe(column);
    return () => observer.disconnect();
  }, []);

  const lastUser = useMemo(() => messages.map((m) => m.role).lastIndexOf("user"), [messages]);
  const { start: firstShown, end: endShown, measure } = shown;
  // Streamed pieces change none of these, so the list is not rebuilt for them.
  const messageItems = useMemo(
    () =>
      messages.slice(firstShown, endShown).map((message, offset) => {
        const index = firstShown + offset;
        return (
          <div
            key={streamedKeys.get(message.id) ?? message.id}
            ref={measure(message.id)}
            className="chat__item"
            data-message-id={message.id}
          >
            {editing?.id === message.id ? (
              <EditBox text={editing.text} actions={actions} />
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
    [messages, firstShown, endShown, measure, editing, busy, canRegenerate, lastUser, actions, streamedKeys],
  );
  // Placed after the spacer for the messages below the window, and in the
  // same list as the messages, so the stored answer that ends it (keyed as
  // it is) takes over its elements.
  const streamed: ReactElement | null = begun ? (
    <div key={stream.key} className="chat__item">
      <MessageItem
        message={STREAMING}
        stream={stream}
        regenerable={false}
        canRegenerate={false}
        busy={busy}
        actions={actions}
      />
    </div>
  ) : null;

  return (
    <>
      <div
        ref={scrollerRef}
        className="chat__messages"
        data-testid="chat-messages"
        onScroll={(event) => {
          const area = event.currentTarget;
          const follow = area.scrollHeight - area.scrollTop - area.clientHeight <= FOLLOW_DISTANCE_PX;
          onFollowingChange(follow);
          shown.onScroll(follow);
        }}
      >
        <div className="chat__column" ref={columnRef}>
          {messages.length === 0 && !busy && !begun ? (
            available ? (
              <div className="chat__start">
                <h3>{t("chat.startTitle")}</h3>
                <p>{t("chat.startBody")}</p>
                {SUGGESTIONS.map((key) => (
                  <Button key={key} onClick={() => onSuggestion(t(key))}>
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
          {messages.length > 0 || begun ? (
            <div className="chat__window">
              {[
                <div key="before" aria-hidden="true" style={{ height: shown.before }} />,
                ...messageItems,
                <div key="after" aria-hidden="true" style={{ height: shown.after }} />,
                streamed,
              ]}
            </div>
          ) : null}
          <PendingAnswer stream={stream} busy={busy} />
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
            onFollowingChange(true);
            endRef.current?.scrollIntoView({ block: "end", behavior: "smooth" });
          }}
        >
          {t("chat.scrollToLatest")}
        </Button>
      ) : null}
    </>
  );
});
