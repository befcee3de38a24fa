import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { APP_INFO, FakeHost, READY_STATUS, STORED_SETTINGS, useServedPage } from "./browser";
import { modelEntry, modelsHost } from "./models-fixtures";

// Where focus goes after each action and what the live regions hold, the
// way a keyboard and screen reader user meets the window.
const served = useServedPage();
const NOW = Math.floor(Date.now() / 1000);
const CONVERSATION = { id: "c1", title: "Tea notes", updated_at: NOW - 60 };

// The focused element as "tag:accessible text", enough to tell controls apart.
const focused = (page: Page) =>
  page.evaluate(() => {
    const at = document.activeElement as HTMLElement | null;
    if (at === null || at === document.body) return "body";
    const name = at.getAttribute("aria-label") ?? at.textContent ?? "";
    return `${at.tagName.toLowerCase()}:${name.replace(/\s+/g, " ").trim()}`;
  });

function chatHost(): FakeHost {
  const host = new FakeHost();
  host.commands.list_conversations = () => [CONVERSATION];
  host.commands.list_messages = () => [];
  host.commands.send_message = () => ({
    message: { id: "m3", role: "user", content: "Hi" },
    conversation: CONVERSATION,
    request_id: "r1",
    pending_reason: null,
    dropped_from_context: 0,
  });
  host.commands.cancel_generation = () => null;
  host.commands.delete_conversation = () => null;
  return host;
}

const chatEvent = (kind: string, extra: Record<string, unknown> = {}) => ({
  kind,
  conversation_id: "c1",
  request_id: "r1",
  ...extra,
});
const finished = (stopReason: string) =>
  chatEvent("finished", {
    message: { id: "m4", role: "assistant", content: "Hello there" },
    stop_reason: stopReason,
    stats: { prompt_tokens: 1, completion_tokens: 2, first_token_ms: 10, total_ms: 50 },
    tokens_per_second: 5,
  });

describe("Keyboard and screen reader: chat", () => {
  it.each([
    ["end_of_turn", "Answer finished: Hello there"],
    ["cancelled", "Answer stopped: Hello there"],
  ])("announces an answer once when it ends (%s), and Stop hands focus to the message box", async (reason, said) => {
    const host = chatHost();
    const { page } = await served.open({ host });
    await page.getByRole("button", { name: "Tea notes" }).click();
    const box = page.getByLabel("Send a message…");
    await box.fill("Hi");
    await box.press("Enter");
    await expect.poll(() => host.invoked("send_message").length).toBe(1);
    const announcer = page.getByTestId("chat-announcer");
    expect(await announcer.getAttribute("role")).toBe("status");
    for (const piece of ["Hel", "lo there"]) await host.emit(page, "ai://chat", chatEvent("token", { text: piece }));
    await expect.poll(() => page.locator(".message--streaming").count()).toBe(1);
    // Nothing streaming is read out piece by piece.
    expect(await announcer.textContent()).toBe("");
    expect(await page.locator(".message--streaming[aria-live], .message--streaming [aria-live]").count()).toBe(0);
    await page.getByRole("button", { name: "Stop" }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => host.invoked("cancel_generation").length).toBe(1);
    await host.emit(page, "ai://chat", finished(reason));
    await expect.poll(() => announcer.textContent()).toBe(said);
    await expect.poll(() => focused(page)).toBe("textarea:Send a message…");
    await page.close();
  });

  it("holds focus in the delete dialog, names it by its question and returns focus on Escape", async () => {
    const host = chatHost();
    const { page } = await served.open({ host });
    await page.getByRole("button", { name: "Tea notes" }).click();
    await page.getByRole("button", { name: "Delete", exact: true }).focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Delete this conversation and all of its messages?" });
    await expect.poll(() => dialog.count()).toBe(1);
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press("Tab");
      expect(await page.evaluate(() => document.activeElement?.closest("[role=dialog]") !== null)).toBe(true);
    }
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await focused(page)).toBe("button:Delete");
    await page.close();
  });

  it("keeps focus where the user put it in a dialog while the status poll renders the view again", async () => {
    const host = chatHost();
    const { page } = await served.open({ host, clock: true });
    // React reveals the lazily loaded view on a short timer of its own.
    const list = page.getByRole("button", { name: "Tea notes" });
    await expect
      .poll(async () => {
        await page.clock.runFor(50);
        return list.count();
      })
      .toBe(1);
    await list.click();
    await expect
      .poll(async () => {
        await page.clock.runFor(50);
        return page.getByRole("button", { name: "Delete", exact: true }).count();
      })
      .toBe(1);
    await page.getByRole("button", { name: "Delete", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Delete this conversation and all of its messages?" });
    await dialog.getByRole("button", { name: "Delete", exact: true }).focus();
    const polls = host.invoked("get_runtime_status").length;
    await page.clock.runFor(4_500);
    await expect.poll(() => host.invoked("get_runtime_status").length).toBeGreaterThan(polls);
    await page.clock.runFor(100);
    expect(await page.evaluate(() => document.activeElement?.closest("[role=dialog]") !== null)).toBe(true);
    expect(await focused(page)).toBe("button:Delete");
    await page.close();
  });

  it("hands focus to the message box when Escape stops an answer from its Stop button", async () => {
    const host = chatHost();
    const { page } = await served.open({ host });
    await page.getByRole("button", { name: "Tea notes" }).click();
    const box = page.getByLabel("Send a message…");
    await box.fill("Hi");
    await box.press("Enter");
    await host.emit(page, "ai://chat", chatEvent("token", { text: "Hel" }));
    await page.getByRole("button", { name: "Stop" }).focus();
    await page.keyboard.press("Escape");
    await expect.poll(() => host.invoked("cancel_generation")[0]?.args).toEqual({ requestId: "r1" });
    await host.emit(page, "ai://chat", finished("cancelled"));
    await expect.poll(() => page.getByRole("button", { name: "Stop" }).count()).toBe(0);
    await expect.poll(() => focused(page)).toBe("textarea:Send a message…");
    await page.close();
  });

  it("after Delete this message, focus goes to the next message, or the message box after the last", async () => {
    const host = chatHost();
    host.commands.list_messages = () => [
      { id: "m1", role: "user", content: "What is oolong?" },
      { id: "m2", role: "assistant", content: "A partly oxidised tea." },
    ];
    host.commands.delete_message = () => null;
    const { page } = await served.open({ host });
    await page.getByRole("button", { name: "Tea notes" }).click();
    const first = page.locator("[data-message-id=m1]");
    await first.getByRole("button", { name: "Delete this message" }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => page.locator("[data-message-id=m1]").count()).toBe(0);
    await expect
      .poll(() => page.evaluate(() => document.activeElement?.closest("[data-message-id]")?.getAttribute("data-message-id")))
      .toBe("m2");
    await page.locator("[data-message-id=m2]").getByRole("button", { name: "Delete this message" }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => page.locator("[data-message-id]").count()).toBe(0);
    await expect.poll(() => focused(page)).toBe("textarea:Send a message…");
    await page.close();
  });

  it("puts focus on the conversation's heading after New chat without a model", async () => {
    const host = chatHost();
    host.commands.get_runtime_status = () => ({ state: "idle" });
    host.commands.create_conversation = () => ({ id: "c3", title: "New chat", updated_at: NOW });
    const { page } = await served.open({ host });
    await page.getByRole("button", { name: "New chat" }).first().click();
    await expect.poll(() => focused(page)).toBe("h2:New chat");
    await page.close();
  });
});

describe("Keyboard and screen reader: the frame", () => {
  it("offers a skip link first, reads the status badge as a live region, and focuses Models' heading when the guide is skipped", async () => {
    const host = modelsHost([modelEntry("small", { name: "Small Chat", installed: false, downloadable: true })]);
    host.commands.get_settings = () => ({ ...STORED_SETTINGS, onboarding_completed: false });
    host.commands.save_settings = (args) => (args as { settings: unknown }).settings;
    // The guide reads the whole hardware report.
    host.commands.get_hardware_report = new FakeHost().commands.get_hardware_report;
    const { page, problems } = await served.open({ host });
    await page.getByRole("button", { name: "Skip for now" }).click();
    await expect.poll(() => focused(page)).toBe("h1:Models");
    // The download button names its model.
    expect(await page.getByRole("button", { name: "Download Small Chat", exact: true }).count()).toBe(1);
    expect(await page.locator(".sidebar__status").getAttribute("role")).toBe("status");

    // The one stop before the sidebar.
    await page.getByRole("button", { name: "Chat", exact: true }).focus();
    await page.keyboard.press("Shift+Tab");
    await expect.poll(() => focused(page)).toBe("a:Skip to the content");
    await page.keyboard.press("Enter");
    await expect.poll(() => focused(page)).toBe("h1:Models");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("moves the guide's focus to each new step's heading and reads an option's name apart from its size", async () => {
    const host = new FakeHost();
    host.commands.get_settings = () => ({ ...STORED_SETTINGS, onboarding_completed: false });
    host.commands.list_models = () => [
      modelEntry("small", { name: "SMALL", tier: "fast", installed: false, downloadable: true }),
      modelEntry("middle", { name: "MIDDLE", tier: "balanced", installed: false, downloadable: true }),
    ];
    const { page } = await served.open({ host });
    await page.getByRole("button", { name: "Get started" }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => focused(page)).toMatch(/^h1:/);
    await page.keyboard.press("Enter");
    // A second Enter on the heading does nothing: still the same step.
    expect(await page.locator(".onboarding__header").textContent()).toContain("Step 2 of 5");
    await page.getByRole("button", { name: "Continue" }).click();
    await expect.poll(() => focused(page)).toMatch(/^h1:/);
    const option = page.locator(".onboarding__option").first();
    await expect.poll(() => option.count()).toBe(1);
    expect(await option.evaluate((element) => (element as HTMLElement).innerText.replace(/\s+/g, " "))).not.toMatch(
      /[A-Z]\d/,
    );
    expect(await option.textContent()).toMatch(/^(SMALL|MIDDLE), /);
    await page.close();
  });
});

describe("Keyboard and screen reader: models", () => {
  it("keeps focus on the model's card after Load takes its button away", async () => {
    const mine = modelEntry("mine", { installed: true, downloadable: false });
    const host = modelsHost([mine]);
    host.commands.app_info = () => ({ ...APP_INFO, initial_section: "models" });
    host.commands.get_runtime_status = () => ({ state: "idle" });
    host.commands.plan_model_switch = () => ({ requires_unload: false, from_model_id: null, to_model_id: "mine" });
    host.commands.start_runtime = () => {
      host.commands.get_runtime_status = () => ({ ...READY_STATUS, model_id: "mine" });
      host.commands.list_models = () => [{ ...mine, loaded: true }];
      return { ...READY_STATUS, model_id: "mine" };
    };
    const { page } = await served.open({ host });
    const card = page.getByTestId("model-card-mine");
    await card.getByRole("button", { name: "Load", exact: true }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => card.getByRole("button", { name: "Load", exact: true }).count()).toBe(0);
    await expect
      .poll(() => page.evaluate(() => document.activeElement?.closest("[data-testid=model-card-mine]") !== null))
      .toBe(true);
    await page.close();
  });
});

describe("Keyboard and screen reader: the first start with keys alone", () => {
  it("goes from the first-run guide to a streamed answer, focus and live regions checked at each step", async () => {
    const host = new FakeHost();
    const tiny = modelEntry("tiny", { name: "Tiny", tier: "balanced", installed: true, downloadable: false });
    let stored = { ...STORED_SETTINGS, onboarding_completed: false };
    host.commands.get_settings = () => stored;
    host.commands.save_settings = (args) => (stored = (args as { settings: typeof stored }).settings);
    host.commands.list_models = () => [tiny];
    host.commands.list_conversations = () => [];
    host.commands.create_conversation = () => ({ id: "c1", title: "New chat", updated_at: NOW });
    host.commands.list_messages = () => [];
    host.commands.send_message = () => ({
      message: { id: "m1", role: "user", content: "Hello" },
      conversation: CONVERSATION,
      request_id: "r1",
      pending_reason: null,
      dropped_from_context: 0,
    });
    const { page } = await served.open({ host });
    const press = async (...keys: string[]) => {
      for (const key of keys) await page.keyboard.press(key);
    };
    // Tab to a control named `name`, as a person would, counting the presses.
    const tabTo = async (name: string) => {
      for (let presses = 0; presses < 40; presses++) {
        if ((await focused(page)) === name) return;
        await press("Tab");
      }
      throw new Error(`no Tab stop named ${name}`);
    };

    await expect.poll(() => page.getByRole("heading", { name: "Welcome to Sorvanel" }).count()).toBe(1);
    await tabTo("button:Get started");
    await press("Enter");
    await expect.poll(() => focused(page)).toBe("h1:Your machine");
    await tabTo("button:Continue");
    await press("Enter");
    await expect.poll(() => focused(page)).toBe("h1:A model for this machine");
    // Installed already: Continue leads to the last step.
    await tabTo("button:Continue");
    await press("Enter");
    await expect.poll(() => focused(page)).toMatch(/^h1:.*Ready$/);
    await tabTo("button:Start a conversation");
    await press("Enter");
    await expect.poll(() => focused(page)).toBe("h1:Chat");

    await press("Control+n");
    await expect.poll(() => focused(page)).toBe("textarea:Send a message…");
    await page.keyboard.type("Hello");
    await press("Enter");
    await expect.poll(() => host.invoked("send_message").length).toBe(1);
    const announcer = page.getByTestId("chat-announcer");
    for (const piece of ["Hi", " there"]) await host.emit(page, "ai://chat", chatEvent("token", { text: piece }));
    await expect.poll(() => page.locator(".message--streaming").textContent()).toContain("Hi there");
    expect(await announcer.textContent()).toBe("");
    await host.emit(page, "ai://chat", finished("end_of_turn"));
    await expect.poll(() => announcer.textContent()).toBe("Answer finished: Hello there");
    expect(await focused(page)).toBe("textarea:Send a message…");
    await page.close();
  });
});
