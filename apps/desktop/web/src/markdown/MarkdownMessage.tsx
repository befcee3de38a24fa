// Text a model wrote, drawn as Markdown. Model output is untrusted (a
// document it read may have steered it), so raw HTML is shown as text, images
// are never fetched, and a link opens only in the browser, only for a web
// address, and only after the user has seen the full address.
import { memo, useMemo, useRef, type ReactElement, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { useTranslation } from "react-i18next";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { isWebAddress, openExternalLink } from "../bridge/dialogs";
import { CopyButton } from "../kit/CopyButton";
import { codeLanguage, highlightedMarkup } from "./highlight";

interface MarkdownNode {
  type: string;
  value?: string;
  children?: MarkdownNode[];
}

// Raw HTML becomes literal text, so markup in an answer is seen, not run.
function remarkHtmlAsText() {
  const visit = (node: MarkdownNode) => {
    if (node.type === "html") node.type = "text";
    node.children?.forEach(visit);
  };
  return visit;
}

const LANGUAGE_CLASS = /(?:^|\s)language-([\w+-]+)/;

export function CodeBlock({ source, language }: { source: string; language: string | null }) {
  const { t } = useTranslation();
  const name = codeLanguage(language);
  const markup = useMemo(() => highlightedMarkup(source, name), [source, name]);
  return (
    <div className="code-block">
      <div className="code-block__bar">
        <span className="code-block__language">{name ?? t("chat.plainText")}</span>
        <CopyButton value={source} label={t("common.copy")} copiedLabel={t("common.copied")} showLabel />
      </div>
      <pre className="code-block__body">
        {markup !== null ? (
          // The highlighter escapes the code's text; only its own spans are markup.
          <code className={`hljs language-${name}`} dangerouslySetInnerHTML={{ __html: markup }} />
        ) : (
          <code>{source}</code>
        )}
      </pre>
    </div>
  );
}

function textOf(children: ReactNode): string {
  if (typeof children === "string") return children;
  if (Array.isArray(children)) return children.map(textOf).join("");
  return "";
}

function SafeLink({ href, children }: { href?: string; children?: ReactNode }) {
  const { t } = useTranslation();
  if (!href || !isWebAddress(href.trim())) {
    return (
      <span className="markdown__blocked-link" title={href}>
        {children}
      </span>
    );
  }
  const address = href.trim();
  return (
    <a
      href={address}
      target="_blank"
      rel="noreferrer noopener"
      onClick={(event) => {
        event.preventDefault();
        void openExternalLink(address, {
          title: t("links.confirmTitle"),
          body: t("links.confirmBody"),
          open: t("links.open"),
          cancel: t("common.cancel"),
        });
      }}
    >
      {children}
    </a>
  );
}

const COMPONENTS: Components = {
  pre: ({ children }) => <>{children}</>,
  code: ({ className, children }) => {
    const text = textOf(children);
    const language = LANGUAGE_CLASS.exec(className ?? "")?.[1] ?? null;
    if (language === null && !text.includes("\n")) return <code className="markdown__inline-code">{children}</code>;
    return <CodeBlock source={text.replace(/\n$/, "")} language={language} />;
  },
  a: ({ href, children }) => <SafeLink href={href}>{children}</SafeLink>,
  table: ({ children }) => (
    <div className="markdown__table-wrap">
      <table>{children}</table>
    </div>
  ),
  img: ({ alt }) => <span className="markdown__blocked-image">{alt || "image"}</span>,
};

const REMARK_PLUGINS = [remarkGfm, remarkHtmlAsText];

// Parsed blocks by their text, the least recently used dropped first. An
// answer that has just streamed in is drawn again as a stored message with
// the very same blocks, and a conversation shown again repeats its own, so
// neither parses its Markdown a second time.
const PARSED_LIMIT = 2000;
const parsed = new Map<string, ReactElement>();

function parse(source: string): ReactElement {
  return Markdown({ children: source, remarkPlugins: REMARK_PLUGINS, components: COMPONENTS }) as ReactElement;
}

function parsedBlock(source: string): ReactElement {
  const known = parsed.get(source);
  if (known !== undefined) {
    parsed.delete(source);
    parsed.set(source, known);
    return known;
  }
  const element = parse(source);
  parsed.set(source, element);
  if (parsed.size > PARSED_LIMIT) {
    const oldest = parsed.keys().next();
    if (!oldest.done) parsed.delete(oldest.value);
  }
  return element;
}

// One component for a block still growing and for a settled one, so the
// block an answer has just finished keeps the elements drawn for it and only
// has them patched. A growing block's versions are each seen once, so
// keeping them would only push finished blocks out of the store.
const MarkdownBlock = memo(function MarkdownBlock({ source, growing }: { source: string; growing: boolean }) {
  return growing ? parse(source) : parsedBlock(source);
});

interface Split {
  source: string;
  blocks: string[];
  // Where the last block begins in `source`; the blocks before it are final
  // as long as the text before this point stays the same.
  lastStart: number;
}

function split(source: string, offset = 0): Split {
  const blocks: string[] = [];
  let lastStart = offset;
  let blockStart = -1;
  let blockEnd = offset;
  let fenced = false;
  let at = offset;
  while (at <= source.length) {
    const next = source.indexOf("\n", at);
    const end = next === -1 ? source.length : next;
    const line = source.slice(at, end);
    if (/^\s{0,3}(```|~~~)/.test(line)) fenced = !fenced;
    if (!fenced && line.trim() === "") {
      if (blockStart !== -1) blocks.push(source.slice(blockStart, blockEnd));
      blockStart = -1;
    } else {
      if (blockStart === -1) lastStart = blockStart = at;
      blockEnd = end;
    }
    if (next === -1) break;
    at = next + 1;
  }
  if (blockStart !== -1) blocks.push(source.slice(blockStart, blockEnd));
  return { source, blocks, lastStart };
}

const SAMPLE = "A *short* [sample](https://example.org).\n\n- one\n- two\n\n| a | b |\n| - | - |\n| 1 | 2 |\n\n```js\nconst a = 1;\n```";

// Draws a small sample once, out of sight, and takes it away a frame later,
// so the first answer's first code block does not also pay for compiling the
// parser, the highlighter and the components it is drawn with, and for
// looking up the code font.
export function warmUp(): void {
  const host = document.createElement("div");
  host.setAttribute("aria-hidden", "true");
  host.style.cssText = "position: absolute; left: -10000px; top: 0; width: 600px; visibility: hidden";
  document.body.appendChild(host);
  const root = createRoot(host);
  flushSync(() => root.render(<MarkdownMessage source={SAMPLE} />));
  void host.offsetHeight;
  requestAnimationFrame(() => {
    root.unmount();
    host.remove();
  });
}

// Splits at blank lines outside code fences. A streamed answer then renders
// again only its last block as pieces arrive, whatever its length.
export function markdownBlocks(source: string): string[] {
  return split(source).blocks;
}

// The blocks of a text that grew from `previous` by pieces at its end: only
// what follows the start of the previous last block is split again, so each
// update costs the length of that block, not of the whole answer.
export function grownBlocks(previous: Split | null, source: string): Split {
  if (previous === null || previous.blocks.length === 0) return split(source);
  const { lastStart } = previous;
  if (source.length < lastStart || !source.startsWith(previous.source.slice(0, lastStart))) return split(source);
  const tail = split(source, lastStart);
  return { source, blocks: [...previous.blocks.slice(0, -1), ...tail.blocks], lastStart: tail.lastStart };
}

// `growing`: the text is an answer still arriving, so its last block will
// change again.
export const MarkdownMessage = memo(function MarkdownMessage({
  source,
  growing = false,
}: {
  source: string;
  growing?: boolean;
}) {
  const seen = useRef<Split | null>(null);
  let blocks: string[];
  if (growing) {
    seen.current = grownBlocks(seen.current, source);
    blocks = seen.current.blocks;
  } else {
    blocks = markdownBlocks(source);
  }
  const last = blocks.length - 1;
  return (
    <div className="markdown">
      {blocks.map((block, index) => (
        <MarkdownBlock key={index} source={block} growing={growing && index === last} />
      ))}
    </div>
  );
});
