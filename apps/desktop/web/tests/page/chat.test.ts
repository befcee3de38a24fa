import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { FakeHost, READY_STATUS, Rejection, STORED_SETTINGS, accessibilityProblems, screenshot, useServedPage } from "./browser";

const served = useServedPage();

const NOW = Math.floor(Date.now() / 1000);
const CONVERSATION = { id: "c1", title: "Tea notes", updated_at: NOW - 60 };
const OLDER = { id: "c2", title: "Garden", updated_at: NOW - 8 * 86_400 };
const QUESTION = { id: "m1", role: "user", content: "What is oolong?" };
const ANSWER = { id: "m2", role: "assistant", content: "A partly oxidised tea." };

function chatHost(messages: unknown[] = [QUESTION, ANSWER]): FakeHost {
  const host = new FakeHost();
  host.commands.list_conversations = () => [CONVERSATION, OLDER];
  host.commands.list_messages = () => messages;
  return host;
}

async function openChat(host: FakeHost, width?: number): Promise<Page> {
  const { page } = await served.open({ host, width });
  await page.getByRole("button", { name: "Tea notes" }).click();
  await expect.poll(() => host.invoked("list_messages").length).toBe(1);
  await expect.poll(() => host.of("listen").length).toBeGreaterThan(0);
  await markdownArrived(page);
  return page;
}

// Answers are drawn as plain text until the Markdown renderer, fetched after
// the first paint, has arrived; then as Markdown.
async function markdownArrived(page: Page): Promise<void> {
  await expect
    .poll(() =>
      page.evaluate(
        () =>
          performance.getEntriesByType("resource").some((entry) => entry.name.includes("/MarkdownMessage-")) &&
          document.querySelector(".markdown--plain") === null,
      ),
    )
    .toBe(true);
}

const chatEvent = (kind: string, extra: Record<string, unknown> = {}) => ({
  kind,
  conversation_id: "c1",
  request_id: "r1",
  ...extra,
});

const FINISHED = {
  message: { id: "m4", role: "assistant", content: "Hello there" },
  stop_reason: "end_of_turn",
  stats: { prompt_tokens: 10, completion_tokens: 2, first_token_ms: 120, total_ms: 400 },
  tokens_per_second: 12.34,
};

// What send_message answers for the question "Hi" in `conversation`.
const sent = (conversation = "c1", request: string | null = "r1", changes: Record<string, unknown> = {}) => ({
  message: { id: `q-${request}`, role: "user", content: "Hi" },
  conversation: conversation === "c1" ? CONVERSATION : OLDER,
  request_id: request,
  pending_reason: null,
  dropped_from_context: 0,
  ...changes,
});

const messageTexts = (page: Page) =>
  page.locator(".message:not(.message--pending) :is(.message__plain, .message__bubble)").allTextContents();

describe("Chat: list and messages", () => {
  it("groups the conversations by age and shows the selected one's messages", async () => {
    const host = chatHost();
    const page = await openChat(host);
    expect(await page.locator(".chat__group").allTextContents()).toEqual(["Today", "Earlier"]);
    expect(await messageTexts(page)).toEqual([QUESTION.content, ANSWER.content]);
    expect(await page.locator(".chat__meta").textContent()).toContain("2 messages");
    // axe cannot judge the contrast of an empty field, so the composer holds text.
    await page.getByLabel("Send a message…").fill("A draft");
    expect(await accessibilityProblems(page)).toEqual([]);
    await page.close();
  });
});

describe("Chat: sending and streaming", () => {
  it("shows streamed pieces in order, then the finished message, and stops through cancel_generation", async () => {
    const host = chatHost();
    host.commands.send_message = () => sent("c1", "r1", { dropped_from_context: 3 });
    host.commands.cancel_generation = () => null;
    const page = await openChat(host);
    await page.getByLabel("Send a message…").fill("  Hi  ");
    await page.getByRole("button", { name: "Send", exact: true }).click();
    await expect.poll(() => host.invoked("send_message")[0]?.args).toEqual({ conversationId: "c1", content: "Hi" });
    await expect.poll(() => page.getByText("the 3 oldest messages were not sent").count()).toBe(1);
    for (const piece of ["Hel", "lo", " there"]) await host.emit(page, "ai://chat", chatEvent("token", { text: piece }));
    await expect.poll(() => page.locator(".message--streaming .markdown").textContent()).toBe("Hello there");
    // The stored answer takes over what was drawn while it streamed: a long
    // answer built and laid out anew held up the frame that ended it.
    await page
      .locator(".message--streaming .markdown")
      .evaluate((drawn) => ((window as unknown as { __streamed: Element }).__streamed = drawn));
    await page.getByRole("button", { name: "Stop" }).click();
    await expect.poll(() => host.invoked("cancel_generation")[0]?.args).toEqual({ requestId: "r1" });
    // An event of another conversation changes nothing.
    await host.emit(page, "ai://chat", chatEvent("token", { conversation_id: "c2", text: "x" }));
    await host.emit(page, "ai://chat", chatEvent("finished", FINISHED));
    await host.emit(page, "ai://chat", chatEvent("finished", FINISHED));
    await expect.poll(() => messageTexts(page)).toEqual([QUESTION.content, ANSWER.content, "Hi", "Hello there"]);
    expect(
      await page.evaluate(
        () =>
          document.querySelector('[data-message-id="m4"] .markdown') ===
          (window as unknown as { __streamed: Element }).__streamed,
      ),
    ).toBe(true);
    expect(await page.locator('[data-message-id="m4"]').getByRole("button", { name: "Delete this message" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "Stop" }).count()).toBe(0);
    expect(await page.locator(".chat__meta").textContent()).toContain("12.3 tokens/s · first token 120 ms");
    await page.close();
  });

  it("keeps the elements of a block the streamed answer finishes, patching its text", async () => {
    const host = chatHost();
    host.commands.send_message = () => sent();
    const page = await openChat(host);
    await page.getByLabel("Send a message…").fill("Hi");
    await page.getByRole("button", { name: "Send", exact: true }).click();
    await host.emit(page, "ai://chat", chatEvent("token", { text: "First **para" }));
    const blocks = page.locator(".message--streaming .markdown > *");
    await expect.poll(() => blocks.first().textContent()).toBe("First **para");
    await blocks.first().evaluate((drawn) => ((window as unknown as { __block: Element }).__block = drawn));
    // The rest of the block and the start of the next arrive in one move.
    await host.emit(page, "ai://chat", chatEvent("token", { text: "graph**\n\nSecond" }));
    await expect.poll(() => blocks.allTextContents()).toEqual(["First paragraph", "Second"]);
    expect(
      await blocks
        .first()
        .evaluate((drawn) => drawn === (window as unknown as { __block: Element }).__block && drawn.querySelector("strong") !== null),
    ).toBe(true);
    await page.close();
  });

  it("shows the reasoning open until the answer's text begins, folded above it while it streams, and gone at its end", async () => {
    const host = chatHost();
    host.commands.send_message = () => sent("c1", "r1");
    const page = await openChat(host);
    await page.getByLabel("Send a message…").fill("Hi");
    await page.keyboard.press("Enter");
    await expect.poll(() => host.invoked("send_message").length).toBe(1);
    await host.emit(page, "ai://chat", chatEvent("reasoning", { text: "Weighing it up" }));
    const box = page.locator("details.message__thinking");
    await expect.poll(() => box.getAttribute("open")).toBe("");
    expect(await box.locator("summary").textContent()).toBe("Thinking…");
    expect(await page.locator(".message--pending").count()).toBe(1);

    await host.emit(page, "ai://chat", chatEvent("token", { text: "Hello there" }));
    await expect.poll(() => page.locator(".message--streaming .markdown").textContent()).toBe("Hello there");
    expect(await box.count()).toBe(1);
    expect(await box.getAttribute("open")).toBeNull();
    expect(await box.locator("summary").textContent()).toBe("Thinking (not part of the answer)");
    expect(await box.locator(".message__reasoning").textContent()).toBe("Weighing it up");
    // Folded above the answer, in the answer's place in the list.
    expect(await page.locator(".chat__item:last-child > details + .message--streaming").count()).toBe(1);
    expect(await page.locator(".message--pending").count()).toBe(0);

    await host.emit(page, "ai://chat", chatEvent("finished", FINISHED));
    await expect.poll(() => messageTexts(page)).toEqual([QUESTION.content, ANSWER.content, "Hi", "Hello there"]);
    expect(await box.count()).toBe(0);
    await page.close();
  });

  it("is not left busy when the answer ended before the send's reply", async () => {
    const host = chatHost();
    let reply: (value: unknown) => void = () => undefined;
    host.commands.send_message = () => new Promise((done) => (reply = done));
    const page = await openChat(host);
    await page.getByLabel("Send a message…").fill("Hi");
    await page.keyboard.press("Enter");
    await expect.poll(() => host.invoked("send_message").length).toBe(1);
    await host.emit(page, "ai://chat", chatEvent("failed", { code: "runtime", message: "" }));
    reply(sent());
    await expect.poll(() => page.getByText("The AI runtime could not complete the request.").count()).toBe(1);
    await page.getByLabel("Send a message…").fill("Again");
    await expect.poll(() => page.getByRole("button", { name: "Send", exact: true }).isEnabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Stop" }).count()).toBe(0);
    await page.close();
  });

  it("is freed by its answer's end while another conversation is shown", async () => {
    const host = chatHost();
    host.commands.regenerate_answer = () => ({
      conversation: CONVERSATION,
      removed: 1,
      request_id: "r1",
      pending_reason: null,
      dropped_from_context: 0,
    });
    const page = await openChat(host);
    await page.locator(".message--assistant").hover();
    await page.getByRole("button", { name: "Answer again" }).click();
    await expect.poll(() => page.getByRole("button", { name: "Stop" }).count()).toBe(1);
    await page.getByRole("button", { name: "Garden" }).click();
    await host.emit(page, "ai://chat", chatEvent("finished", FINISHED));
    await expect.poll(() => page.getByRole("button", { name: "Stop" }).count()).toBe(0);
    expect(await page.locator(".message--pending").count()).toBe(0);
    await page.close();
  });

  it.each([
    ["runtime.no_model_loaded", "No model is loaded. Pick one in Models and load it."],
    ["runtime.still_loading", "The model is still loading."],
    ["runtime.failed", "The runtime reported a failure."],
    ["runtime.backend_missing", "The local AI runtime is unavailable."],
  ])("a send answered with the pending reason %s shows its text and leaves nothing waiting", async (reason, text) => {
    const host = chatHost();
    host.commands.send_message = () => sent("c1", null, { pending_reason: reason });
    const page = await openChat(host);
    await page.getByLabel("Send a message…").fill("Hi");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.locator(".notice--warning").textContent()).toContain(text);
    expect(await page.locator(".message--pending").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Stop" }).count()).toBe(0);
    await page.close();
  });

  it("keeps the draft when the send fails", async () => {
    const host = chatHost();
    host.commands.send_message = () => new Rejection({ code: "invalid_input", message: "too long" });
    const page = await openChat(host);
    await page.getByLabel("Send a message…").fill("Hi");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.getByRole("alert").textContent()).toContain("Your message is still in the box");
    expect(await page.getByLabel("Send a message…").inputValue()).toBe("Hi");
    await page.close();
  });
});

describe("Chat: what belongs to which conversation", () => {
  it("keeps a question's notice, pending answer and speed with its own conversation across New chat and import", async () => {
    const host = chatHost();
    let reply: (value: unknown) => void = () => undefined;
    host.commands.send_message = (args) =>
      args?.conversationId === "c1"
        ? new Promise((done) => (reply = done))
        : {
            message: { id: "m8", role: "user", content: "Next" },
            conversation: { id: "c3", title: "Next", updated_at: NOW },
            request_id: "r2",
            pending_reason: null,
            dropped_from_context: 0,
          };
    host.commands.create_conversation = () => ({ id: "c3", title: "New chat", updated_at: NOW });
    host.commands.import_conversation = () => ({ id: "c9", title: "Imported", updated_at: NOW });
    host.openAnswer = "/home/ada/old.json";
    const page = await openChat(host);
    await page.getByLabel("Send a message…").fill("Hi");
    await page.keyboard.press("Enter");
    await expect.poll(() => host.invoked("send_message").length).toBe(1);
    await page.keyboard.press("Control+n");
    await expect.poll(() => page.locator(".chat__title").textContent()).toBe("New chat");
    reply(sent("c1", "r1", { dropped_from_context: 3 }));
    await host.emit(page, "ai://chat", chatEvent("token", { text: "Hel" }));
    await page.waitForTimeout(100);
    expect(await page.getByText("the 3 oldest messages were not sent").count()).toBe(0);
    expect(await page.locator(".message--pending, .message--streaming").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Stop" }).count()).toBe(0);

    await page.getByRole("button", { name: "Tea notes" }).click();
    await expect.poll(() => page.getByText("the 3 oldest messages were not sent").count()).toBe(1);
    await host.emit(page, "ai://chat", chatEvent("finished", FINISHED));
    await expect.poll(() => page.locator(".chat__meta").textContent()).toContain("12.3 tokens/s");

    // The new chat asks at once, and the answer's figures stay where they came from.
    await page.getByRole("button", { name: "New chat" }).first().click();
    await page.getByLabel("Send a message…").fill("Next");
    await page.keyboard.press("Enter");
    await expect.poll(() => host.invoked("send_message")[1]?.args).toEqual({ conversationId: "c3", content: "Next" });
    await host.emit(page, "ai://chat", chatEvent("failed", { conversation_id: "c3", request_id: "r2", message: "x" }));
    await page.getByRole("button", { name: "Import a conversation" }).click();
    await expect.poll(() => page.locator(".chat__title").textContent()).toBe("Imported");
    expect(await page.locator(".chat__meta").textContent()).not.toContain("tokens/s");
    await page.close();
  });

  it("says when an answer was cut at the message limit", async () => {
    const host = chatHost();
    host.commands.send_message = () => sent();
    const page = await openChat(host);
    await page.getByLabel("Send a message…").fill("Hi");
    await page.keyboard.press("Enter");
    await expect.poll(() => host.invoked("send_message").length).toBe(1);
    await host.emit(page, "ai://chat", chatEvent("finished", { ...FINISHED, cut_at_limit: true }));
    await expect
      .poll(() => page.locator(".notice--warning").textContent())
      .toContain("kept up to that length and the rest was cut");
    await page.close();
  });
});

describe("Chat: answers in several conversations", () => {
  const streamed = (page: Page) => page.locator(".message--streaming .markdown").textContent();

  it("keeps an answer's pieces, its failure and its notice for their conversation while another is shown", async () => {
    const host = chatHost();
    host.commands.send_message = (args) => sent(String(args?.conversationId), args?.conversationId === "c1" ? "r1" : "r2");
    host.commands.export_conversation = () => ({ suggested_name: "tea-notes.md", contents: "# Tea" });
    host.commands.save_text_file = (args) => args?.path;
    host.saveAnswer = "/home/ada/tea.md";
    const page = await openChat(host);
    await page.getByRole("button", { name: "Export" }).click();
    await expect.poll(() => page.getByText("Saved to /home/ada/tea.md").count()).toBe(1);
    await page.getByLabel("Send a message…").fill("Hi");
    await page.keyboard.press("Enter");
    await expect.poll(() => host.invoked("send_message").length).toBe(1);
    await host.emit(page, "ai://chat", chatEvent("token", { text: "Hel" }));
    await expect.poll(() => streamed(page)).toBe("Hel");

    await page.getByRole("button", { name: "Garden" }).click();
    for (const piece of ["lo ", "world"]) await host.emit(page, "ai://chat", chatEvent("token", { text: piece }));
    await expect.poll(() => page.locator(".chat__title").textContent()).toBe("Garden");
    expect(await page.locator(".message--streaming, .message--pending").count()).toBe(0);
    expect(await page.getByText("Saved to").count()).toBe(0);
    await page.getByRole("button", { name: "Tea notes" }).click();
    await expect.poll(() => streamed(page)).toBe("Hello world");
    expect(await page.getByText("Saved to /home/ada/tea.md").count()).toBe(1);

    // A failure while Garden is shown waits for Tea notes.
    await page.getByRole("button", { name: "Garden" }).click();
    await host.emit(page, "ai://chat", chatEvent("failed", { code: "runtime", message: "the server went away" }));
    await page.waitForTimeout(100);
    expect(await page.getByText("the server went away").count()).toBe(0);
    await page.getByRole("button", { name: "Tea notes" }).click();
    await expect.poll(() => page.getByText("the server went away").count()).toBe(1);
    expect(await page.locator(".message--streaming, .message--pending").count()).toBe(0);
    await page.close();
  });

  it("asks in a second conversation while the first still answers, and refuses a second question in the same one", async () => {
    const host = chatHost();
    host.commands.send_message = (args) => sent(String(args?.conversationId), args?.conversationId === "c1" ? "r1" : "r2");
    host.commands.cancel_generation = () => null;
    const page = await openChat(host);
    const box = page.getByLabel("Send a message…");
    await box.fill("Hi");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.getByRole("button", { name: "Stop" }).count()).toBe(1);
    await box.fill("And another");
    await page.keyboard.press("Enter");
    await page.waitForTimeout(100);
    expect(host.invoked("send_message")).toHaveLength(1);

    await page.getByRole("button", { name: "Garden" }).click();
    await expect.poll(() => page.locator(".chat__title").textContent()).toBe("Garden");
    expect(await page.getByRole("button", { name: "Stop" }).count()).toBe(0);
    await box.fill("Roses?");
    await page.keyboard.press("Enter");
    await expect.poll(() => host.invoked("send_message")[1]?.args).toEqual({ conversationId: "c2", content: "Roses?" });
    await host.emit(page, "ai://chat", chatEvent("token", { conversation_id: "c2", request_id: "r2", text: "Prune" }));
    await expect.poll(() => streamed(page)).toBe("Prune");
    await page.getByRole("button", { name: "Stop" }).click();
    await expect.poll(() => host.invoked("cancel_generation")[0]?.args).toEqual({ requestId: "r2" });

    // The first conversation's answer ends on its own, leaving the second's running.
    await host.emit(page, "ai://chat", chatEvent("finished", FINISHED));
    expect(await page.getByRole("button", { name: "Stop" }).count()).toBe(1);
    host.commands.list_messages = () => [QUESTION, ANSWER, sent("c1", "r1").message, FINISHED.message];
    await page.getByRole("button", { name: "Tea notes" }).click();
    await expect.poll(() => messageTexts(page)).toEqual([QUESTION.content, ANSWER.content, "Hi", "Hello there"]);
    expect(await page.getByRole("button", { name: "Stop" }).count()).toBe(0);
    expect(await page.getByRole("button", { name: "Send", exact: true }).count()).toBe(1);
    expect(await page.locator(".chat__meta").textContent()).toContain("12.3 tokens/s");
    await page.close();
  });
});

describe("Chat: edit, regenerate, search", () => {
  it("edits a question, dropping what followed it", async () => {
    const host = chatHost();
    host.commands.edit_message = () => ({
      message: { id: "m5", role: "user", content: "What is sencha?" },
      request_id: "r1",
      pending_reason: null,
      dropped_from_context: 0,
    });
    const page = await openChat(host);
    await page.locator(".message--user").hover();
    await page.getByRole("button", { name: "Edit" }).click();
    await page.getByLabel("Edit your message").fill("What is sencha?");
    await page.getByRole("button", { name: "Save and send again" }).click();
    await expect.poll(() => messageTexts(page)).toEqual(["What is sencha?"]);
    expect(host.invoked("edit_message")[0]?.args).toEqual({ messageId: "m1", content: "What is sencha?" });
    await page.close();
  });

  it("answers again, dropping the answers after the last question", async () => {
    const host = chatHost();
    host.commands.regenerate_answer = () => ({
      conversation: CONVERSATION,
      removed: 1,
      request_id: "r1",
      pending_reason: null,
      dropped_from_context: 0,
    });
    const page = await openChat(host);
    await page.locator(".message--assistant").hover();
    await page.getByRole("button", { name: "Answer again" }).click();
    await expect.poll(() => messageTexts(page)).toEqual([QUESTION.content]);
    await expect.poll(() => page.getByRole("button", { name: "Stop" }).count()).toBe(1);
    await page.close();
  });

  it("keeps a new answer that arrived before the reply to answer again", async () => {
    const host = chatHost();
    let reply: (value: unknown) => void = () => undefined;
    host.commands.regenerate_answer = () => new Promise((done) => (reply = done));
    const page = await openChat(host);
    await page.locator(".message--assistant").hover();
    await page.getByRole("button", { name: "Answer again" }).click();
    await expect.poll(() => host.invoked("regenerate_answer").length).toBe(1);
    await host.emit(page, "ai://chat", chatEvent("finished", FINISHED));
    reply({ conversation: CONVERSATION, removed: 1, request_id: "r1", pending_reason: null, dropped_from_context: 0 });
    await expect.poll(() => messageTexts(page)).toEqual([QUESTION.content, "Hello there"]);
    expect(await page.getByRole("button", { name: "Stop" }).count()).toBe(0);
    await page.close();
  });

  it("applies only the answer to the current search text", async () => {
    const host = chatHost();
    const answers: Record<string, (value: unknown) => void> = {};
    host.commands.search_conversations = (args) => new Promise((done) => (answers[String(args?.query)] = done));
    const page = await openChat(host);
    const field = page.getByLabel("Search conversations…");
    await field.fill("te");
    await expect.poll(() => Object.keys(answers)).toContain("te");
    await field.fill("tea");
    await expect.poll(() => Object.keys(answers)).toContain("tea");
    answers.tea?.([{ conversation: CONVERSATION, excerpt: null }]);
    await expect.poll(() => page.getByText("Title matches").count()).toBe(1);
    answers.te?.([]);
    await page.waitForTimeout(100);
    expect(await page.getByText("1 conversation matched").count()).toBe(1);
    await page.close();
  });
});

describe("Chat: export and import", () => {
  it("saves an export where the user chose and imports a file as a new conversation", async () => {
    const host = chatHost();
    host.commands.export_conversation = () => ({ suggested_name: "tea-notes.md", contents: "# Tea" });
    host.commands.save_text_file = (args) => args?.path;
    host.commands.import_conversation = () => ({ id: "c9", title: "Imported", updated_at: NOW });
    host.saveAnswer = "/home/ada/tea.md";
    host.openAnswer = "/home/ada/old.json";
    const page = await openChat(host);
    await page.getByRole("button", { name: "Export" }).click();
    await expect.poll(() => page.getByText("Saved to /home/ada/tea.md").count()).toBe(1);
    expect(host.invoked("save_text_file")[0]?.args).toEqual({ path: "/home/ada/tea.md", contents: "# Tea" });
    await page.getByRole("button", { name: "Import a conversation" }).click();
    await expect.poll(() => page.locator(".chat__title").textContent()).toBe("Imported");
    await page.close();
  });
});

describe("Chat: safety, language and layout", () => {
  it("shows markup in an answer as text and runs none of it", async () => {
    const hostile = '<img src=x onerror="window.__hit=1"><script>window.__hit=2</script>[a](javascript:window.__hit=3)';
    const host = chatHost([QUESTION, { id: "m2", role: "assistant", content: hostile }]);
    const page = await openChat(host);
    const bubble = page.locator(".message--assistant .message__bubble");
    expect(await bubble.textContent()).toBe('<img src=x onerror="window.__hit=1"><script>window.__hit=2</script>a');
    expect(await page.locator(".chat__messages img, .chat__messages script, .chat__messages a").count()).toBe(0);
    await bubble.locator(".markdown__blocked-link").click();
    expect(await page.evaluate(() => (window as unknown as { __hit?: number }).__hit)).toBeUndefined();
    expect(host.of("openUrl")).toEqual([]);
    await page.close();
  });

  it("opens a web link only after confirmation, showing its parsed address", async () => {
    const answer = "See [the shop](https://bücher.example/Tee), ![a map](https://tiles.example/m.png) or [mail](mailto:a@b.example).";
    const host = chatHost([QUESTION, { id: "m2", role: "assistant", content: answer }]);
    host.askAnswer = true;
    const page = await openChat(host);
    const requested: string[] = [];
    page.on("request", (request) => requested.push(request.url()));
    expect(await page.locator(".markdown__blocked-image").textContent()).toBe("a map");
    expect(await page.locator(".markdown__blocked-link").textContent()).toBe("mail");
    await page.getByRole("link", { name: "the shop" }).click();
    await expect.poll(() => host.of("openUrl").map((c) => c.name)).toEqual(["https://xn--bcher-kva.example/Tee"]);
    expect(String((host.of("ask")[0]?.args as { message: string }).message)).toMatch(/\n\nhttps:\/\/xn--bcher-kva\.example\/Tee$/);
    expect(requested.filter((url) => url.includes("example"))).toEqual([]);
    await page.close();
  });

  it.each([
    ["JS", "javascript", true],
    ["cpp", "Plain text", false],
    ["", "Plain text", false],
  ])("labels a fence marked %j as %s", async (word, label, coloured) => {
    const answer = "```" + word + "\nconst a = 1;\n```";
    const host = chatHost([QUESTION, { id: "m2", role: "assistant", content: answer }]);
    const page = await openChat(host);
    expect(await page.locator(".code-block__language").textContent()).toBe(label);
    expect(await page.locator(".code-block__body").textContent()).toBe("const a = 1;");
    expect(await page.locator(".code-block__body .hljs-keyword").count()).toBe(coloured ? 1 : 0);
    await page.close();
  });

  it("speaks German and stacks the list above the thread below 820 px", async () => {
    const host = chatHost();
    host.commands.get_settings = () => ({ ...STORED_SETTINGS, language: "de" });
    const page = await openChat(host, 800);
    await expect.poll(() => page.getByRole("button", { name: "Senden" }).count()).toBe(1);
    const list = await page.locator(".chat__list").boundingBox();
    const thread = await page.locator(".chat__thread").boundingBox();
    expect(list && thread && list.y + list.height <= thread.y + 1).toBe(true);
    await screenshot(page, "chat-german-800");
    await page.close();
  });
});

describe("Chat: long conversations and the composer", () => {
  it("draws only the messages near the visible part of a long conversation", async () => {
    const long = Array.from({ length: 2000 }, (_, i) => ({
      id: `m${i}`,
      role: i % 2 === 0 ? "user" : "assistant",
      content: i % 7 === 0 ? `Message ${i}\n\nwith a second paragraph\n\nand a third` : `Message ${i}`,
    }));
    const page = await openChat(chatHost(long));
    const last = page.locator('[data-message-id="m1999"]');
    await expect.poll(() => last.isVisible()).toBe(true);
    expect(await page.locator(".chat__item").count()).toBeLessThan(200);
    expect(await page.locator(".chat__meta").textContent()).toContain("2000 messages");
    // The Markdown renderer arriving draws every message again; before the
    // scroll's own event that still follows the end, and this test is about
    // the window, not that moment.
    await expect.poll(() => page.locator(".markdown--plain").count()).toBe(0);
    // Scrolling to the top draws the first messages and stops following.
    await page.getByTestId("chat-messages").evaluate((area) => area.scrollTo(0, 0));
    await expect.poll(() => page.locator('[data-message-id="m0"]').isVisible()).toBe(true);
    await expect.poll(() => last.count()).toBe(0);
    // Somewhere in the middle, what is drawn is what is in view.
    await page.getByTestId("chat-messages").evaluate((area) => area.scrollTo(0, area.scrollHeight / 2));
    await expect
      .poll(() =>
        page.getByTestId("chat-messages").evaluate((area) => {
          const box = area.getBoundingClientRect();
          const inView = [...area.querySelectorAll(".chat__item")].filter((item) => {
            const r = item.getBoundingClientRect();
            return r.bottom > box.top && r.top < box.bottom;
          });
          return inView.length;
        }),
      )
      .toBeGreaterThan(2);
    await page.getByRole("button", { name: "Jump to the latest message" }).click();
    await expect.poll(() => last.isVisible()).toBe(true);
    await page.close();
  });

  it("windows a long conversation list, and an answer streaming in changes nothing in it", async () => {
    const conversations = Array.from({ length: 1000 }, (_, i) => ({
      id: i === 0 ? "c1" : `c${i + 1}`,
      title: i === 0 ? "Tea notes" : `Conversation ${i + 1}`,
      updated_at: NOW - i * 3_600,
    }));
    const host = chatHost();
    host.commands.list_conversations = () => conversations;
    host.commands.send_message = () => ({
      message: { id: "m3", role: "user", content: "More" },
      conversation: CONVERSATION,
      request_id: "r1",
      pending_reason: null,
      dropped_from_context: 0,
    });
    const page = await openChat(host);
    expect(await page.locator(".chat__entry").count()).toBeLessThan(200);
    const groups = await page.locator(".chat__group").allTextContents();
    expect(groups[0]).toBe("Today");
    expect(groups).not.toContain("Earlier");
    // At the end of the list: the oldest conversation, and the newest no
    // longer drawn.
    await page.locator(".chat__scroll").evaluate((list) => list.scrollTo(0, list.scrollHeight));
    const oldest = page.getByRole("button", { name: "Conversation 1000" });
    await expect.poll(() => oldest.isVisible()).toBe(true);
    expect(await page.getByRole("button", { name: "Tea notes" }).count()).toBe(0);

    await page.getByLabel("Send a message…").fill("More");
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Stop" }).waitFor();
    await page.locator(".chat__list").evaluate((list) => {
      const seen = { changes: 0 };
      (window as unknown as { __listChanges: typeof seen }).__listChanges = seen;
      new MutationObserver((records) => (seen.changes += records.length)).observe(list, {
        subtree: true,
        childList: true,
        attributes: true,
        characterData: true,
      });
    });
    for (let i = 0; i < 60; ++i) {
      const text = i % 10 === 9 ? "\n\n" : `word${i} `;
      await host.emit(page, "ai://chat", chatEvent("token", { text }));
    }
    const streaming = page.locator(".message--streaming");
    await expect.poll(() => streaming.textContent()).toContain("word58");
    // The view follows the end of the growing answer.
    await expect
      .poll(() =>
        page.getByTestId("chat-messages").evaluate((area) => area.scrollHeight - area.scrollTop - area.clientHeight),
      )
      .toBeLessThan(2);
    expect(await page.evaluate(() => (window as unknown as { __listChanges: { changes: number } }).__listChanges.changes)).toBe(0);
    await page.close();
  });

  it("grows the composer with its text up to 200 px, then scrolls", async () => {
    const page = await openChat(chatHost());
    const composer = page.getByLabel("Send a message…");
    const height = () => composer.evaluate((box) => box.getBoundingClientRect().height);
    expect(await height()).toBe(56);
    await composer.fill("one\ntwo\nthree\nfour");
    const four = await height();
    expect(four).toBeGreaterThan(56);
    await composer.fill(Array.from({ length: 30 }, (_, i) => `line ${i}`).join("\n"));
    expect(await height()).toBe(200);
    expect(await composer.evaluate((box) => getComputedStyle(box).overflowY)).toBe("auto");
    await composer.fill("");
    expect(await height()).toBe(56);
    await page.close();
  });
});

describe("Chat: the thinking switch", () => {
  it.each([
    ["optional", 1, false],
    ["always", 0, true],
    ["no", 0, false],
  ])("for a model that thinks %s shows %i switch(es)", async (thinking, switches, alwaysText) => {
    const host = chatHost();
    host.commands.get_runtime_status = () => ({ ...READY_STATUS, thinking });
    const page = await openChat(host);
    await expect.poll(() => page.locator(".chat__hint").textContent()).toContain("Enter sends");
    expect(await page.getByRole("switch", { name: "Think first" }).count()).toBe(switches);
    expect(await page.getByText("This model always thinks a little first.").count()).toBe(alwaysText ? 1 : 0);
    await page.close();
  });

  it("starts from the stored setting, stores a change, and puts it back when storing fails", async () => {
    const host = chatHost();
    host.commands.get_settings = () => ({ ...STORED_SETTINGS, chat_thinking: true });
    host.commands.set_chat_thinking = (args) => ({ ...STORED_SETTINGS, chat_thinking: args?.enabled });
    const page = await openChat(host);
    const toggle = page.getByRole("switch", { name: "Think first" });
    await expect.poll(() => toggle.getAttribute("aria-checked")).toBe("true");
    await toggle.click();
    await expect.poll(() => host.invoked("set_chat_thinking")[0]?.args).toEqual({ enabled: false });
    await expect.poll(() => toggle.getAttribute("aria-checked")).toBe("false");
    await page.getByLabel("Send a message…").fill("A draft");
    expect(await accessibilityProblems(page)).toEqual([]);
    host.commands.set_chat_thinking = () => new Rejection({ code: "storage", message: "disk" });
    await toggle.click();
    await expect.poll(() => page.locator(".notice--danger").count()).toBe(1);
    expect(await toggle.getAttribute("aria-checked")).toBe("false");
    await page.close();
  });
});

const MODEL = {
  id: "qwen3-4b-q4_k_m",
  name: "Qwen3 4B",
  installed: true,
  loadable: true,
  needs_risk_confirmation: false,
  needs_load_warning: false,
};

describe("Chat: without a model", () => {
  it.each([
    ["an installed model", () => [MODEL], "No model is loaded yet", "A model is installed on this computer", "A model is installed but not loaded."],
    ["no installed model", () => [{ ...MODEL, installed: false }], "No model installed yet", "Pick one in Models — it downloads once", "No model is installed yet."],
    ["an unreadable model list", () => new Rejection({ code: "io", message: "x" }), "No model is loaded yet", "No model is loaded. Pick one", "No model is loaded. Pick one"],
  ])("with %s tells so in the panel and the hint", async (_, models, title, body, hint) => {
    const host = chatHost([]);
    host.commands.get_runtime_status = () => ({ state: "not_configured", reason: "no model" });
    host.commands.list_models = models;
    const page = await openChat(host);
    await expect.poll(() => page.locator(".chat__start h3").textContent()).toBe(title);
    expect(await page.locator(".chat__start p").textContent()).toContain(body);
    expect(await page.locator(".chat__hint").textContent()).toContain(hint);
    expect(await page.getByLabel("Send a message…").isDisabled()).toBe(true);
    // The runtime is not idle, so nothing is offered for loading.
    expect(await page.getByTestId("chat-load-model").count()).toBe(0);
    await page.close();
  });

  it("loads the model chosen last and hands the new status to the frame", async () => {
    const host = chatHost();
    let status: unknown = { state: "idle" };
    host.commands.get_runtime_status = () => status;
    host.commands.list_models = () => [{ ...MODEL, id: "other", name: "Other" }, MODEL];
    host.commands.start_runtime = () => {
      status = READY_STATUS;
      return null;
    };
    const page = await openChat(host);
    const load = page.getByRole("button", { name: "Load Qwen3 4B" });
    await load.click();
    await expect.poll(() => host.invoked("start_runtime")[0]?.args).toEqual({ modelId: MODEL.id, acceptRisk: false });
    expect(host.invoked("list_models").length).toBeGreaterThanOrEqual(2);
    await expect.poll(() => page.getByLabel("Send a message…").isEnabled()).toBe(true);
    expect(await load.count()).toBe(0);
    await page.close();
  });

  it.each([
    ["needs a risk confirmation", { needs_risk_confirmation: true }],
    ["needs a load warning", { needs_load_warning: true }],
    ["is no longer installed", { installed: false }],
  ])("sends the user to Models when the model %s", async (_, change) => {
    const host = chatHost();
    host.commands.get_runtime_status = () => ({ state: "idle" });
    let models = [MODEL];
    host.commands.list_models = () => models;
    const page = await openChat(host);
    const load = page.getByRole("button", { name: "Load Qwen3 4B" });
    await load.waitFor();
    models = [{ ...MODEL, ...change }];
    await load.click();
    await expect.poll(() => page.getByRole("button", { name: "Models" }).getAttribute("aria-current")).toBe("page");
    expect(host.invoked("start_runtime")).toEqual([]);
    await page.close();
  });

  it("shows a failed load and offers the model again", async () => {
    const host = chatHost();
    host.commands.get_runtime_status = () => ({ state: "idle" });
    host.commands.list_models = () => [MODEL];
    host.commands.start_runtime = () => new Rejection({ code: "insufficient_memory", message: "no room" });
    const page = await openChat(host);
    await page.getByRole("button", { name: "Load Qwen3 4B" }).click();
    await expect.poll(() => page.locator(".notice--danger").count()).toBe(1);
    expect(await page.getByRole("button", { name: "Load Qwen3 4B" }).isEnabled()).toBe(true);
    await page.close();
  });
});
