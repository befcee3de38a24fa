// The chat view with a long conversation: how long 2,000 messages take to
// appear, and the frame time while an answer streams in, each against the
// same work in a short conversation measured in the same run.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { FakeHost, useServedPage } from "../page/browser";

const served = useServedPage();
const NOW = Math.floor(Date.now() / 1000);
const PIECES = 400;

function conversation(count: number) {
  return Array.from({ length: count }, (_, i) =>
    i % 2 === 0
      ? { id: `m${i}`, role: "user", content: `Question ${i}: how does step ${i} work?` }
      : {
          id: `m${i}`,
          role: "assistant",
          content: `Step **${i}** works like this:\n\n- first\n- second\n\n\`\`\`js\nconst step = ${i};\n\`\`\`\n\nSee [docs](https://docs.example/${i}).`,
        },
  );
}

async function openWith(count: number): Promise<{ page: Page; host: FakeHost; renderMs: number }> {
  const host = new FakeHost();
  host.commands.list_conversations = () => [{ id: "c1", title: "Long", updated_at: NOW }];
  host.commands.list_messages = () => conversation(count);
  host.commands.send_message = () => ({
    message: { id: "q", role: "user", content: "More" },
    conversation: { id: "c1", title: "Long", updated_at: NOW },
    request_id: "r1",
    pending_reason: null,
    dropped_from_context: 0,
  });
  const { page } = await served.open({ host });
  await expect.poll(() => host.of("listen").length).toBeGreaterThan(0);
  const started = Date.now();
  await page.getByRole("button", { name: "Long" }).click();
  // The last message, drawn and scrolled into view, is when the
  // conversation has appeared.
  const last = page.locator(`[data-message-id="m${count - 1}"]`);
  await last.waitFor();
  await expect.poll(() => last.isVisible()).toBe(true);
  return { page, host, renderMs: Date.now() - started };
}

// Streams an answer piece by piece, one piece a frame, and answers the
// median and worst frame time as the page measured them.
async function streamFrames(page: Page, host: FakeHost): Promise<{ median: number; worst: number }> {
  await page.getByLabel("Send a message…").fill("More");
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: "Stop" }).waitFor();
  await page.evaluate(() => {
    const times: number[] = [];
    (window as unknown as { __frames: number[] }).__frames = times;
    const tick = (at: number) => {
      times.push(at);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  for (let i = 0; i < PIECES; ++i) {
    const text = i % 40 === 39 ? "\n\n" : i % 10 === 9 ? "\n- item " : `word${i} `;
    await host.emit(page, "ai://chat", { kind: "token", conversation_id: "c1", request_id: "r1", text });
  }
  const frames = await page.evaluate(() => (window as unknown as { __frames: number[] }).__frames);
  const gaps = frames.slice(1).map((t, i) => t - (frames[i] ?? t)).sort((a, b) => a - b);
  return { median: gaps[Math.floor(gaps.length / 2)] ?? 0, worst: gaps[gaps.length - 1] ?? 0 };
}

describe("chat page benchmark", () => {
  it("renders 2,000 messages and streams into them", async () => {
    const short = await openWith(20);
    const shortFrames = await streamFrames(short.page, short.host);
    await short.page.close();
    const long = await openWith(2000);
    const longFrames = await streamFrames(long.page, long.host);
    await long.page.close();
    const report = {
      render_ms_20: short.renderMs,
      render_ms_2000: long.renderMs,
      render_ms_per_message_ratio_2000_vs_20: +((long.renderMs / 2000) / (short.renderMs / 20)).toFixed(2),
      stream_frame_median_ms_20: +shortFrames.median.toFixed(1),
      stream_frame_median_ms_2000: +longFrames.median.toFixed(1),
      stream_frame_worst_ms_20: +shortFrames.worst.toFixed(1),
      stream_frame_worst_ms_2000: +longFrames.worst.toFixed(1),
      stream_frame_median_ratio_2000_vs_20: +(longFrames.median / Math.max(shortFrames.median, 0.1)).toFixed(2),
    };
    console.log(JSON.stringify(report, null, 2));
    // The lines ./dev bench gathers into its table.
    console.log(`ratio render time per message 2000/20: ${report.render_ms_per_message_ratio_2000_vs_20.toFixed(2)}`);
    console.log(`ratio median frame while streaming 2000/20: ${report.stream_frame_median_ratio_2000_vs_20.toFixed(2)}`);
  });
});
