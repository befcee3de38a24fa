import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { APP_INFO, FakeHost, Rejection, STORED_SETTINGS, accessibilityProblems, screenshot, useServedPage } from "./browser";

const served = useServedPage();

const SRC = { id: "g1", path: "/home/ada/src", label: "src", enabled: true, available: true, createdAt: 1 };
const GONE = { id: "g2", path: "/media/usb/old", label: "old", enabled: true, available: false, createdAt: 2 };

const line = (n: number, text = `line ${n}`) => ({ line: n, text, redacted: false });
const ANSWER = {
  text: "Two files register <b>wp_ajax</b> hooks.\nSee the sources.",
  sources: [{ grantId: "g1", path: "plugin/ajax.php", citation: "plugin/ajax.php:12-14", fromLine: 12, toLine: 14, page: null }],
  hits: [
    {
      grantId: "g1",
      relativePath: "plugin/ajax.php",
      name: "ajax.php",
      extension: "php",
      sizeBytes: 900,
      modifiedAt: null,
      lines: [line(3), line(7), line(12, "add_action('wp_ajax_x', '<script>');"), line(20), line(41)],
    },
  ],
  filesExamined: 1,
  bytesRead: 900,
  millis: 42,
  stoppedBecause: "hit_odd_limit",
  guessed: true,
  explanation: "",
  injectionSeen: false,
  redacted: false,
  searchOnly: true,
};

function agentHost(grants: unknown[] = [SRC, GONE]): FakeHost {
  const host = new FakeHost();
  host.commands.app_info = () => ({ ...APP_INFO, initial_section: "agent" });
  host.commands.agent_grants = () => grants;
  host.commands.agent_ask = () => ANSWER;
  host.commands.agent_preview = () => ({ tool: "read_text_file", text: "12: <i>first</i>\n13: second", sources: [] });
  return host;
}

async function openAgent(host: FakeHost, width?: number): Promise<Page> {
  const { page } = await served.open({ host, width });
  await expect.poll(() => host.invoked("agent_grants").length).toBe(1);
  await expect.poll(() => host.of("listen").some((c) => c.name === "agent-progress")).toBe(true);
  return page;
}

const question = (page: Page) => page.getByTestId("agent-question");
const askButton = (page: Page) => page.getByTestId("agent-ask");
const progress = (host: FakeHost, page: Page, step: number, action: string, detail: string) =>
  host.emit(page, "agent-progress", { step, action, detail });

describe("Agent: folder grants", () => {
  it("grants nothing until the chosen folder is confirmed, and names its last real component", async () => {
    const host = agentHost([]);
    host.commands.agent_add_folder = (args) => [{ ...SRC, id: "g3", path: args?.path, label: "site" }];
    const page = await openAgent(host);
    await expect.poll(() => page.getByText("No folder has been granted yet.").count()).toBe(1);
    expect(await question(page).isDisabled()).toBe(true);
    expect(await askButton(page).isDisabled()).toBe(true);

    host.openAnswer = "/home/ada/projects/site/";
    await page.getByTestId("agent-add-folder").click();
    const dialog = page.getByRole("dialog");
    await expect.poll(() => dialog.getByText("Allow read-only access to “site”?").count()).toBe(1);
    expect(host.of("open")[0]?.args).toMatchObject({ title: "Choose a folder Sorvanel may read", directory: true });
    expect(host.invoked("agent_add_folder")).toEqual([]);
    expect(await accessibilityProblems(page)).toEqual([]);
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await page.waitForTimeout(100);
    expect(host.invoked("agent_add_folder")).toEqual([]);

    await page.getByTestId("agent-add-folder").click();
    await page.getByRole("dialog").getByRole("button", { name: "Allow read-only access" }).click();
    await expect.poll(() => host.invoked("agent_add_folder")[0]?.args).toEqual({ path: "/home/ada/projects/site/" });
    await expect.poll(() => page.getByTestId("agent-grant").count()).toBe(1);
    expect(await question(page).isDisabled()).toBe(false);
    await page.close();
  });

  it("shows a missing folder, switches from the answered list and removes after confirmation", async () => {
    const host = agentHost();
    // The backend keeps the grant on: the switch shows what it answered.
    host.commands.agent_set_folder_enabled = () => [SRC, GONE];
    host.commands.agent_remove_folder = () => [GONE];
    const page = await openAgent(host);
    await expect.poll(() => page.getByTestId("agent-grant").count()).toBe(2);
    const gone = page.getByTestId("agent-grant").nth(1);
    expect(await gone.getByText("Not found").count()).toBe(1);
    expect(await gone.getByText("This folder is not on the computer right now").count()).toBe(1);
    expect(await gone.locator("code").textContent()).toBe("/media/usb/old");

    const toggle = page.getByRole("switch", { name: "src: On" });
    await toggle.click();
    await expect.poll(() => host.invoked("agent_set_folder_enabled")[0]?.args).toEqual({ grantId: "g1", enabled: false });
    await page.waitForTimeout(100);
    expect(await toggle.getAttribute("aria-checked")).toBe("true");

    await page.getByRole("button", { name: "Remove access: src" }).click();
    const dialog = page.getByRole("dialog");
    await expect.poll(() => dialog.getByText("Remove access to “src”? Sorvanel will no longer be able to read it.").count()).toBe(1);
    await dialog.getByRole("button", { name: "Remove access" }).click();
    await expect.poll(() => host.invoked("agent_remove_folder")[0]?.args).toEqual({ grantId: "g1" });
    await expect.poll(() => page.getByTestId("agent-grant").count()).toBe(1);
    // Only a missing folder is left: nothing can be searched.
    expect(await question(page).isDisabled()).toBe(true);
    await page.close();
  });

  it("keeps the list when a change fails and shows why", async () => {
    const host = agentHost();
    host.commands.agent_set_folder_enabled = () => new Rejection({ code: "not_found", message: "no such granted folder" });
    const page = await openAgent(host);
    await page.getByRole("switch", { name: "src: On" }).click();
    await expect.poll(() => page.locator(".notice--danger").textContent()).toBe("That item no longer exists.");
    expect(await page.getByTestId("agent-grant").count()).toBe(2);
    await page.close();
  });

  it("shows a failed read of the grants", async () => {
    const host = agentHost();
    host.commands.agent_grants = () => new Rejection({ code: "storage", message: "locked" });
    const page = await openAgent(host);
    await expect
      .poll(() => page.locator(".notice--danger").textContent())
      .toBe("The local database could not complete the request.");
    await page.close();
  });
});

describe("Agent: asking", () => {
  it("lists the steps, stops, and shows the answer as text with its sources and files", async () => {
    const host = agentHost();
    let answer: (value: unknown) => void = () => undefined;
    host.commands.agent_ask = () => new Promise((done) => (answer = done));
    host.commands.agent_stop = () => null;
    const page = await openAgent(host);
    await question(page).fill("  where is wp_ajax used?  ");
    await page.getByRole("switch", { name: "Also search node_modules" }).click();
    await question(page).press("Enter");
    await expect
      .poll(() => host.invoked("agent_ask")[0]?.args)
      .toEqual({ question: "where is wp_ajax used?", includeNoisy: true });
    await expect.poll(() => page.getByTestId("agent-stop").count()).toBe(1);
    await progress(host, page, 1, "plan", "Looking for wp_ajax");
    await progress(host, page, 2, "search", "Searching 2 folders");
    await expect.poll(() => page.locator(".agent__step").allTextContents()).toEqual([
      "planLooking for wp_ajax",
      "searchSearching 2 folders",
      "Searching…",
    ]);
    await page.getByTestId("agent-stop").click();
    await expect.poll(() => host.invoked("agent_stop").length).toBe(1);
    // Working goes on until the ask itself answers.
    await page.waitForTimeout(100);
    expect(await page.getByTestId("agent-stop").count()).toBe(1);

    answer(ANSWER);
    await expect.poll(() => page.getByTestId("agent-answer").count()).toBe(1);
    expect(await page.getByTestId("agent-stop").count()).toBe(0);
    expect(await page.locator(".agent__step").count()).toBe(2);
    expect(await question(page).inputValue()).toBe("  where is wp_ajax used?  ");
    const card = page.getByTestId("agent-answer");
    expect(await card.locator(".notice").allTextContents()).toEqual([
      "No model is loaded, so these are search results without an explanation.",
      "The search term was guessed from your question. Naming a function, a file, or putting a phrase in quotes finds more.",
    ]);
    expect(await page.getByTestId("agent-answer-text").textContent()).toBe(ANSWER.text);
    expect(await page.getByTestId("agent-answer-text").locator("b").count()).toBe(0);
    expect(await page.getByTestId("agent-source").textContent()).toContain("plugin/ajax.php:12-14");
    // Five matched lines: three are shown.
    expect(await card.locator(".agent__line-number").allTextContents()).toEqual(["3", "7", "12"]);
    expect(await card.locator(".agent__line-text").nth(2).textContent()).toBe("add_action('wp_ajax_x', '<script>');");
    // One file, and a reason without a text is shown as it came.
    expect(await page.getByTestId("agent-stats").textContent()).toBe("1 file examined · 42 ms · hit_odd_limit");
    expect(await accessibilityProblems(page)).toEqual([]);
    await page.close();
  });

  it("previews a found file over its matched lines and a source over its cited lines", async () => {
    const host = agentHost();
    const page = await openAgent(host);
    await question(page).fill("wp_ajax");
    await askButton(page).click();
    await page.getByTestId("agent-hit").click();
    await expect
      .poll(() => host.invoked("agent_preview")[0]?.args)
      .toEqual({ path: "plugin/ajax.php", fromLine: 3, toLine: 41, grantId: "g1" });
    const preview = page.getByTestId("agent-preview");
    await expect.poll(() => preview.locator("pre").textContent()).toBe("12: <i>first</i>\n13: second");
    expect(await preview.locator("pre i").count()).toBe(0);
    expect(await preview.getByRole("heading").textContent()).toBe("plugin/ajax.php");

    await page.getByTestId("agent-source").click();
    await expect
      .poll(() => host.invoked("agent_preview")[1]?.args)
      .toEqual({ path: "plugin/ajax.php", fromLine: 12, toLine: 14, grantId: "g1" });
    await expect.poll(() => preview.getByRole("heading").textContent()).toBe("plugin/ajax.php:12-14");
    await preview.getByRole("button", { name: "Close" }).click();
    expect(await page.getByTestId("agent-preview").count()).toBe(0);

    host.commands.agent_preview = () => new Rejection({ code: "permission_denied", message: "outside" });
    await page.getByTestId("agent-hit").click();
    await expect.poll(() => page.locator(".notice--danger").textContent()).toBe("That action is not permitted.");
    expect(await page.getByTestId("agent-answer").count()).toBe(1);
    await page.close();
  });

  it("says nothing matched, counts in the plural, shows each notice and a failed ask", async () => {
    const host = agentHost();
    host.commands.agent_ask = () => ({
      ...ANSWER,
      sources: [],
      hits: [],
      filesExamined: 2,
      stoppedBecause: "hit_time_limit",
      guessed: false,
      searchOnly: false,
      injectionSeen: true,
      redacted: true,
    });
    const page = await openAgent(host);
    await question(page).fill("secrets");
    await askButton(page).click();
    const card = page.getByTestId("agent-answer");
    await expect.poll(() => card.getByText("Nothing matched.").count()).toBe(1);
    expect(await card.locator(".notice").allTextContents()).toEqual([
      "A file contained text trying to instruct the assistant. It was treated as data.",
      "A password or key was masked in these results.",
    ]);
    expect(await page.getByTestId("agent-stats").textContent()).toBe(
      "2 files examined · 42 ms · Stopped at the time limit — narrow the search to see the rest.",
    );

    host.commands.agent_ask = () => new Rejection({ code: "invalid_input", message: "the agent is already working" });
    await askButton(page).click();
    await expect.poll(() => page.locator(".notice--danger").textContent()).toBe("That input is not valid.");
    expect(await page.getByTestId("agent-answer").count()).toBe(0);
    expect(await askButton(page).isDisabled()).toBe(false);
    await page.close();
  });
});

describe("Agent: German and narrow", () => {
  it("speaks German at 820 px with no serious accessibility finding", async () => {
    const host = agentHost();
    host.commands.get_settings = () => ({ ...STORED_SETTINGS, language: "de" });
    host.commands.agent_ask = () => ({ ...ANSWER, stoppedBecause: "finished" });
    const page = await openAgent(host, 820);
    await expect.poll(() => page.getByRole("heading", { name: "Freigegebene Ordner" }).count()).toBe(1);
    expect(await page.getByText("Nicht gefunden").count()).toBe(1);
    await question(page).fill("wp_ajax");
    await page.getByRole("button", { name: "Suchen", exact: true }).click();
    await expect.poll(() => page.getByTestId("agent-stats").textContent()).toBe("1 Datei geprüft · 42 ms · Alles durchsucht.");
    await page.getByTestId("agent-hit").click();
    await expect.poll(() => page.getByTestId("agent-preview").count()).toBe(1);
    const box = await page.locator(".view__body").boundingBox();
    expect(box && box.width <= 820).toBe(true);
    expect(await accessibilityProblems(page)).toEqual([]);
    await screenshot(page, "agent-german-820");
    await page.close();
  });
});

describe("Agent: leaving the section", () => {
  it("keeps the question, the steps and an answer that arrived while away", async () => {
    const host = agentHost();
    let answer: (value: unknown) => void = () => undefined;
    host.commands.agent_ask = () => new Promise((done) => (answer = done));
    const page = await openAgent(host);
    const nav = (name: string) => page.locator(".sidebar").getByRole("button", { name }).click();
    await question(page).fill("where is wp_ajax used?");
    await question(page).press("Enter");
    await expect.poll(() => host.invoked("agent_ask").length).toBe(1);
    await progress(host, page, 1, "plan", "Looking for wp_ajax");
    await expect.poll(() => page.locator(".agent__step").count()).toBeGreaterThan(1);

    await nav("About");
    answer(ANSWER);
    await nav("Agent");
    await expect.poll(() => page.getByTestId("agent-answer").count()).toBe(1);
    expect(await question(page).inputValue()).toBe("where is wp_ajax used?");
    expect(await page.locator(".agent__step").allTextContents()).toEqual(["planLooking for wp_ajax"]);
    expect(await page.getByTestId("agent-stop").count()).toBe(0);

    // Still working when the view comes back: it waits for the same ask.
    host.commands.agent_ask = () => new Promise((done) => (answer = done));
    await question(page).fill("and hooks?");
    await question(page).press("Enter");
    await expect.poll(() => host.invoked("agent_ask").length).toBe(2);
    await nav("About");
    await nav("Agent");
    await expect.poll(() => page.getByTestId("agent-stop").count()).toBe(1);
    answer(ANSWER);
    await expect.poll(() => page.getByTestId("agent-stop").count()).toBe(0);
    expect(await page.getByTestId("agent-answer").count()).toBe(1);
    await page.close();
  });
});

describe("Agent: steps while away", () => {
  it("lists every step that arrived while another section was shown", async () => {
    const host = agentHost();
    let answer: (value: unknown) => void = () => undefined;
    host.commands.agent_ask = () => new Promise((done) => (answer = done));
    const page = await openAgent(host);
    const nav = (name: string) => page.locator(".sidebar").getByRole("button", { name }).click();
    await question(page).fill("where is wp_ajax used?");
    await question(page).press("Enter");
    await expect.poll(() => host.invoked("agent_ask").length).toBe(1);
    await progress(host, page, 1, "plan", "Looking for wp_ajax");
    await expect.poll(() => page.locator(".agent__step").count()).toBe(2);

    await nav("About");
    await expect.poll(() => page.getByTestId("agent-question").count()).toBe(0);
    await progress(host, page, 2, "search", "plugin/ajax.php");
    await progress(host, page, 3, "read", "plugin/ajax.php:12-14");
    await nav("Agent");
    await expect.poll(() => page.locator(".agent__step:not(.agent__step--working)").allTextContents()).toEqual([
      "planLooking for wp_ajax",
      "searchplugin/ajax.php",
      "readplugin/ajax.php:12-14",
    ]);
    answer(ANSWER);
    await expect.poll(() => page.getByTestId("agent-answer").count()).toBe(1);
    expect(await page.locator(".agent__step").count()).toBe(3);
    await page.close();
  });
});

describe("Agent: an opened source", () => {
  it("is brought into view in a short window", async () => {
    const host = agentHost();
    const { page } = await served.open({ host, width: 820 });
    await page.setViewportSize({ width: 820, height: 500 });
    await expect.poll(() => host.invoked("agent_grants").length).toBe(1);
    await question(page).fill("wp_ajax");
    await askButton(page).click();
    await page.getByTestId("agent-source").click();
    const preview = page.getByTestId("agent-preview");
    await expect.poll(() => preview.count()).toBe(1);
    await expect.poll(async () => (await preview.boundingBox())?.y ?? 9999).toBeLessThan(500);
    await page.close();
  });
});
