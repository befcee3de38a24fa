import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { FakeHost, Rejection, STORED_SETTINGS, accessibilityProblems, screenshot, useServedPage } from "./browser";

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
  return page;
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
    host.commands.send_message = () => ({
      message: { id: "m3", role: "user", content: "Hi" },
      conversation: CONVERSATION,
      request_id: "r1",
      pending_reason: null,
      dropped_from_context: 3,
    });
    host.commands.cancel_generation = () => null;
    const page = await openChat(host);
    await page.getByLabel("Send a message…").fill("  Hi  ");
    await page.getByRole("button", { name: "Send", exact: true }).click();
    await expect.poll(() => host.invoked("send_message")[0]?.args).toEqual({ conversationId: "c1", content: "Hi" });
    await expect.poll(() => page.getByText("the 3 oldest messages were not sent").count()).toBe(1);
    for (const piece of ["Hel", "lo", " there"]) await host.emit(page, "ai://chat", chatEvent("token", { text: piece }));
    await expect.poll(() => page.locator(".message--streaming .markdown").textContent()).toBe("Hello there");
    await page.getByRole("button", { name: "Stop" }).click();
    await expect.poll(() => host.invoked("cancel_generation")[0]?.args).toEqual({ requestId: "r1" });
    // An event of another conversation changes nothing.
    await host.emit(page, "ai://chat", chatEvent("token", { conversation_id: "c2", text: "x" }));
    await host.emit(page, "ai://chat", chatEvent("finished", FINISHED));
    await host.emit(page, "ai://chat", chatEvent("finished", FINISHED));
    await expect.poll(() => messageTexts(page)).toEqual([QUESTION.content, ANSWER.content, "Hi", "Hello there"]);
    expect(await page.getByRole("button", { name: "Stop" }).count()).toBe(0);
    expect(await page.locator(".chat__meta").textContent()).toContain("12.3 tokens/s · first token 120 ms");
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
    reply({
      message: { id: "m3", role: "user", content: "Hi" },
      conversation: CONVERSATION,
      request_id: "r1",
      pending_reason: null,
      dropped_from_context: 0,
    });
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
    host.commands.send_message = () => ({
      message: { id: "m3", role: "user", content: "Hi" },
      conversation: CONVERSATION,
      request_id: null,
      pending_reason: reason,
      dropped_from_context: 0,
    });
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
