// What a streamed answer costs the page's main thread: a 4,000-piece answer
// arriving at 500 pieces a second with 1,000 conversations listed against
// the same answer with one conversation, the longest gap between frames
// while it streams, and the whole stream against drawing the same final
// answer once. Main-thread time is Chromium's own task time for the page.
import { describe, it } from "vitest";
import type { CDPSession, Page } from "playwright-core";
import { FakeHost, useServedPage } from "../page/browser";

const served = useServedPage();
const NOW = Math.floor(Date.now() / 1000);
const PIECES = Number(process.env.SORVANEL_BENCH_PIECES ?? 4000);
const PIECES_PER_SECOND = 500;
const PAIRS = Number(process.env.SORVANEL_BENCH_PAIRS ?? 7);
const FRAME_GAP_GOAL_MS = 50;
// The window hands the page what arrived once a frame interval, not each
// piece on its own.
const DELIVERY_MS = 16;

// Words, list items, a code block now and then, and paragraph breaks: what
// an answer looks like to the Markdown renderer. Each answer's words differ
// (`answer`), so none of them finds its blocks already parsed by another.
function piece(index: number, answer: number): string {
  if (index % 400 === 199) return `\n\n\`\`\`js\nconst x = ${answer};\n\`\`\`\n\n`;
  if (index % 40 === 39) return "\n\n";
  if (index % 10 === 9) return "\n- item ";
  return `word${index}.${answer} `;
}

let answers = 0;

interface Session {
  page: Page;
  cdp: CDPSession;
  answers: number;
}

async function openWith(conversations: number): Promise<Session> {
  const host = new FakeHost();
  host.commands.list_conversations = () =>
    Array.from({ length: conversations }, (_, i) => ({
      id: i === 0 ? "c1" : `c${i + 1}`,
      title: i === 0 ? "Bench" : `Conversation ${i + 1}`,
      updated_at: NOW - i * 3_600,
    }));
  host.commands.list_messages = () => [
    { id: "m0", role: "user", content: "Hello" },
    { id: "m1", role: "assistant", content: "Hello, how can I help?" },
  ];
  let sent = 0;
  host.commands.send_message = () => {
    sent += 1;
    return {
      message: { id: `q${sent}`, role: "user", content: "More" },
      conversation: { id: "c1", title: "Bench", updated_at: NOW },
      request_id: `r${sent}`,
      pending_reason: null,
      dropped_from_context: 0,
    };
  };
  const { page } = await served.open({ host });
  await page.getByRole("button", { name: "Bench" }).click();
  await page.locator('[data-message-id="m1"]').waitFor();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  return { page, cdp, answers: 0 };
}

async function taskSeconds(cdp: CDPSession): Promise<number> {
  const { metrics } = await cdp.send("Performance.getMetrics");
  return metrics.find((m) => m.name === "TaskDuration")?.value ?? 0;
}

// Sends a question and waits until the page shows the answer as running.
async function ask(session: Session): Promise<string> {
  session.answers += 1;
  await session.page.getByLabel("Send a message…").fill("More");
  await session.page.keyboard.press("Enter");
  await session.page.getByRole("button", { name: "Stop" }).waitFor();
  return `r${session.answers}`;
}

// The answer's pieces, built in the page before anything is measured, so
// the delivery below only hands on strings that already exist.
async function prepare(page: Page, answer: number): Promise<void> {
  await page.evaluate(
    ({ answer, pieces, source }) => {
      const piece = new Function("index", "answer", source) as (index: number, answer: number) => string;
      const texts = Array.from({ length: pieces }, (_, i) => piece(i, answer));
      (window as unknown as { __benchPieces: string[] }).__benchPieces = texts;
      (window as unknown as { __benchFinal: string }).__benchFinal = texts.join("");
    },
    { answer, pieces: PIECES, source: `return (${piece.toString()})(index, answer);` },
  );
}

type Delivery = "stream" | "dry" | "once";

// Runs in the page: delivers the pieces at the given pace, in one call per
// frame interval as the window does, then the finished answer, and answers
// the longest frame gap seen. A dry delivery keeps the same pace, timers and
// frame watch but hands nothing to the page, so what it costs is the bench's
// own share of a streamed answer's task time.
async function deliver(page: Page, requestId: string, mode: Delivery): Promise<number> {
  return page.evaluate(
    ({ requestId, mode, perSecond, DELIVERY_MS }) =>
      new Promise<number>((resolve) => {
        const bench = window as unknown as {
          __benchPieces: string[];
          __benchFinal: string;
          __sorvanelListeners: Map<string, Set<(p: unknown) => void>>;
        };
        const pieces = bench.__benchPieces;
        const handlers = mode === "dry" ? [] : [...(bench.__sorvanelListeners.get("ai://chat") ?? [])];
        const emit = (payload: unknown) => {
          for (const handler of handlers) handler(payload);
        };
        let worst = 0;
        let last = performance.now();
        let done = false;
        const frame = (at: number) => {
          worst = Math.max(worst, at - last);
          last = at;
          if (!done) requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
        const finish = () => {
          emit({
            kind: "finished",
            conversation_id: "c1",
            request_id: requestId,
            message: { id: `a-${requestId}`, role: "assistant", content: bench.__benchFinal },
            stop_reason: "stop",
            stats: { prompt_tokens: 1, completion_tokens: pieces.length, first_token_ms: 1, total_ms: 1 },
            tokens_per_second: null,
          });
          // Two frames later the finished answer has been drawn.
          requestAnimationFrame(() =>
            requestAnimationFrame(() => {
              done = true;
              resolve(worst);
            }),
          );
        };
        if (mode === "once") {
          finish();
          return;
        }
        const start = performance.now();
        let sent = 0;
        const timer = setInterval(() => {
          const due = Math.min(pieces.length, Math.floor(((performance.now() - start) * perSecond) / 1000));
          for (; sent < due; ++sent) {
            emit({ kind: "token", conversation_id: "c1", request_id: requestId, text: pieces[sent] });
          }
          if (sent >= pieces.length) {
            clearInterval(timer);
            finish();
          }
        }, DELIVERY_MS);
      }),
    { requestId, mode, perSecond: PIECES_PER_SECOND, DELIVERY_MS },
  );
}

// Page task time and the worst frame gap of one answer delivered as `mode`.
async function run(session: Session, mode: Delivery): Promise<{ seconds: number; worstGapMs: number }> {
  answers += 1;
  await prepare(session.page, answers);
  // A dry delivery asks nothing, so the page sits idle while it runs.
  const requestId = mode === "dry" ? "none" : await ask(session);
  const before = await taskSeconds(session.cdp);
  const worstGapMs = await deliver(session.page, requestId, mode);
  return { seconds: (await taskSeconds(session.cdp)) - before, worstGapMs };
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? (sorted[mid] ?? 0) : ((sorted[mid - 1] ?? 0) + (sorted[mid] ?? 0)) / 2;
}

function range(values: number[]): string {
  return `${Math.min(...values).toFixed(2)}–${Math.max(...values).toFixed(2)}`;
}

describe("streaming page benchmark", () => {
  it("streams a long answer with many conversations listed as cheaply as with one", async () => {
    const many = await openWith(1000);
    const one = await openWith(1);
    const manyOverOne: number[] = [];
    const streamOverOnce: number[] = [];
    const gaps: number[] = [];
    const seconds = { many: [] as number[], one: [] as number[], once: [] as number[], delivery: [] as number[] };
    // Interleaved, so a machine that gets busier part way through weighs on
    // both sides alike.
    for (let pair = 0; pair < PAIRS; ++pair) {
      const a = await run(many, "stream");
      const b = await run(one, "stream");
      const c = await run(one, "once");
      const dry = await run(one, "dry");
      // What the page itself did: the same delivery without a page to take it
      // costs both streamed sides alike and is taken off both.
      const page = { many: Math.max(a.seconds - dry.seconds, 1e-6), one: Math.max(b.seconds - dry.seconds, 1e-6) };
      seconds.many.push(page.many);
      seconds.one.push(page.one);
      seconds.once.push(c.seconds);
      seconds.delivery.push(dry.seconds);
      gaps.push(a.worstGapMs, b.worstGapMs);
      manyOverOne.push(page.many / page.one);
      streamOverOnce.push(page.one / Math.max(c.seconds, 1e-6));
    }
    await many.page.close();
    await one.page.close();
    const report = {
      pieces: PIECES,
      pieces_per_second: PIECES_PER_SECOND,
      pairs: PAIRS,
      page_seconds_1000_conversations: { median: median(seconds.many), range: range(seconds.many) },
      page_seconds_1_conversation: { median: median(seconds.one), range: range(seconds.one) },
      page_seconds_final_answer_once: { median: median(seconds.once), range: range(seconds.once) },
      bench_delivery_seconds_taken_off: { median: median(seconds.delivery), range: range(seconds.delivery) },
      worst_frame_gap_ms: { median: median(gaps), range: range(gaps) },
      ratio_1000_vs_1: { median: median(manyOverOne), range: range(manyOverOne) },
      ratio_streamed_vs_once: { median: median(streamOverOnce), range: range(streamOverOnce) },
    };
    console.log(JSON.stringify(report, null, 2));
    // The lines ./dev bench gathers into its table.
    console.log(
      `ratio page time streaming, 1000 conversations vs 1: ${median(manyOverOne).toFixed(2)} (goal: ≤ 1.2)`,
    );
    console.log(
      `ratio worst frame gap while streaming vs ${FRAME_GAP_GOAL_MS} ms: ${(Math.max(...gaps) / FRAME_GAP_GOAL_MS).toFixed(2)} (goal: ≤ 1)`,
    );
    console.log(`ratio page time streamed vs final answer once: ${median(streamOverOnce).toFixed(2)} (goal: ≤ 3)`);
    // Seven pairs of eight-second answers on a busy machine.
  }, 900_000);
});
