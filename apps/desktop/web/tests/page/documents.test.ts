import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { APP_INFO, FakeHost, Rejection, STORED_SETTINGS, accessibilityProblems, screenshot, useServedPage } from "./browser";

const served = useServedPage();

const REPORT = {
  id: "d1",
  name: "report.v2.pdf",
  format: "pdf",
  size_bytes: 2_400_000,
  characters: 123_456,
  words: 20_480,
  estimated_tokens: 30_864,
  state: { kind: "ready" },
  opened_at: 1_800_000_000,
};
const NOTES = { ...REPORT, id: "d2", name: "notes.md", format: "markdown", size_bytes: 900, state: { kind: "truncated" } };
const MULTI = { passes: 3, coverage: { coverage: "multi_pass", chunks: 3 } };
const PARTIAL = { passes: 1, coverage: { coverage: "partial", chunks_used: 1, chunks_total: 3, fraction: 0.333 } };
const COMPLETE = { passes: 1, coverage: { coverage: "complete", chunks: 1 } };

function documentsHost(documents: unknown[] = [REPORT, NOTES]): FakeHost {
  const host = new FakeHost();
  host.commands.app_info = () => ({ ...APP_INFO, initial_section: "documents" });
  host.commands.list_documents = () => documents;
  host.commands.plan_document_task = () => COMPLETE;
  host.commands.run_document_task = () => ({ run_id: "run-1", plan: COMPLETE });
  return host;
}

async function openDocuments(host: FakeHost, width?: number): Promise<Page> {
  const { page } = await served.open({ host, width });
  await expect.poll(() => host.invoked("list_documents").length).toBe(1);
  await expect.poll(() => host.of("listen").some((c) => c.name === "documents://task")).toBe(true);
  return page;
}

async function pick(page: Page, name: string): Promise<void> {
  await page.getByRole("button", { name: new RegExp(`^${name.replace(/\./g, "\\.")}`) }).click();
}

const event = (kind: string, extra: Record<string, unknown> = {}) => ({ kind, run_id: "run-1", ...extra });
const emit = (host: FakeHost, page: Page, payload: unknown) => host.emit(page, "documents://task", payload);
const runButton = (page: Page) => page.getByRole("button", { name: "Run", exact: true });
const resultText = (page: Page) => page.getByTestId("documents-result").textContent();

describe("Documents: opening and the facts", () => {
  it("opens a file into the list, selects it and shows its facts", async () => {
    const host = documentsHost([]);
    host.openAnswer = "/home/ada/report.v2.pdf";
    host.commands.open_document = () => REPORT;
    const page = await openDocuments(host);
    await expect.poll(() => page.getByText("No documents open").count()).toBe(1);
    await page.getByRole("button", { name: "Open a document" }).first().click();
    await expect.poll(() => host.invoked("open_document")[0]?.args).toEqual({ path: "/home/ada/report.v2.pdf" });
    const dialog = host.of("open")[0]?.args as { title: string; filters: { extensions: string[] }[] };
    expect(dialog.title).toBe("Open a document");
    expect(dialog.filters[0]?.extensions).toEqual(["txt", "md", "markdown", "docx", "pdf", "text"]);
    await expect.poll(() => page.locator(".documents__detail h2").first().textContent()).toBe("report.v2.pdf");
    expect(await page.locator(".documents__meta").textContent()).toBe("PDF · 2.29 MB");
    const facts = await page.locator(".kv__value").allTextContents();
    expect(facts).toEqual(["PDF", "2.29 MB", "123,456", "20,480", "30,864 (estimate)"]);
    expect(await page.locator(".documents__detail .badge").textContent()).toBe("Read");
    // Opening the same file again adds it again: each open is a new document.
    host.commands.open_document = () => ({ ...REPORT, id: "d3" });
    await page.getByRole("button", { name: "Open a document" }).first().click();
    await expect.poll(() => page.locator(".documents__entry").count()).toBe(2);
    expect(await accessibilityProblems(page)).toEqual([]);
    await page.close();
  });

  it("marks a shortened document and closes a document after confirmation", async () => {
    const host = documentsHost();
    host.commands.close_document = () => null;
    const page = await openDocuments(host);
    await pick(page, "notes.md");
    await expect.poll(() => page.locator(".documents__detail .badge").textContent()).toBe("Shortened");
    expect(await page.getByText("only the first part was read").count()).toBe(1);
    await page.getByRole("button", { name: "Close" }).nth(1).click();
    await expect.poll(() => page.getByText("Close notes.md? Your file on disk is not touched.").count()).toBe(1);
    await page.getByRole("dialog").getByRole("button", { name: "Close" }).click();
    await expect.poll(() => host.invoked("close_document")[0]?.args).toEqual({ id: "d2" });
    await expect.poll(() => page.locator(".documents__entry").count()).toBe(1);
    expect(await page.locator(".documents__detail").count()).toBe(0);
    await page.close();
  });

  it("shows a failed open and a cancelled dialog does nothing", async () => {
    const host = documentsHost();
    host.commands.open_document = () => new Rejection({ code: "unsupported", message: "odt" });
    const page = await openDocuments(host);
    // The header's button: until the list is drawn the empty state has one too.
    await page.getByRole("button", { name: "Open a document" }).first().click();
    await page.waitForTimeout(200);
    expect(host.invoked("open_document")).toEqual([]);
    host.openAnswer = "/home/ada/a.odt";
    await page.getByRole("button", { name: "Open a document" }).first().click();
    await expect.poll(() => page.locator(".notice--danger").count()).toBe(1);
    await expect.poll(() => page.locator(".documents__entry").count()).toBe(2);
    await page.close();
  });
});

describe("Documents: plans and runs", () => {
  it("plans, streams a summary part by part, and exports the result", async () => {
    const host = documentsHost();
    host.commands.plan_document_task = () => MULTI;
    host.commands.run_document_task = () => ({ run_id: "run-1", plan: MULTI });
    host.saveAnswer = "/home/ada/out.md";
    host.commands.save_text_file = (args) => args?.path;
    const page = await openDocuments(host);
    await pick(page, "report.v2.pdf");
    await expect
      .poll(() => page.getByTestId("documents-plan").textContent())
      .toBe("The whole document was read in 3 parts. · Part 3 of 3");
    expect(host.invoked("plan_document_task")[0]?.args).toEqual({ documentId: "d1", task: "summarize" });
    await runButton(page).click();
    await expect
      .poll(() => host.invoked("run_document_task")[0]?.args)
      .toEqual({ request: { documentId: "d1", task: "summarize", input: "" } });
    await expect.poll(() => page.locator(".documents__part").textContent()).toBe("Part 1 of 3");
    expect(await page.getByText("Working…").count()).toBe(1);
    await emit(host, page, event("started", { document_id: "d1", passes: 3 }));
    await emit(host, page, event("pass", { index: 2, total: 3 }));
    for (const text of ["It ", "is ", "**short**."]) await emit(host, page, event("token", { text }));
    // Events of another run change nothing.
    await emit(host, page, { kind: "token", run_id: "run-0", text: "stray" });
    await expect.poll(() => resultText(page)).toBe("It is short.");
    expect(await page.locator(".documents__part").textContent()).toBe("Part 2 of 3");
    await emit(
      host,
      page,
      event("finished", {
        document_id: "d1",
        text: "A **short** report.",
        coverage: { coverage: "multi_pass", chunks: 3 },
        coverage_key: "documents.coverage.multi_pass",
        fence_was_escaped: false,
        looks_like_injection: true,
      }),
    );
    await expect.poll(() => resultText(page)).toBe("A short report.");
    expect(await page.getByText("looks like an instruction to Sorvanel").count()).toBe(1);
    expect(await page.getByRole("button", { name: "Run", exact: true }).isEnabled()).toBe(true);
    expect(await page.getByTestId("documents-plan").count()).toBe(0);
    await page.getByRole("button", { name: "Export" }).click();
    await expect.poll(() => host.invoked("save_text_file")[0]?.args).toEqual({
      path: "/home/ada/out.md",
      contents: "A **short** report.",
    });
    expect((host.of("save")[0]?.args as { defaultPath: string }).defaultPath).toBe("report.v2-summarize.md");
    await expect.poll(() => page.getByText("Saved to /home/ada/out.md").count()).toBe(1);
    expect(await accessibilityProblems(page)).toEqual([]);
    // Another document starts with no result.
    await pick(page, "notes.md");
    await expect.poll(() => page.getByText("Nothing has been run on this document yet.").count()).toBe(1);
    await page.close();
  });

  it("asks only with a question, empties it on a task switch, and runs on Enter", async () => {
    const host = documentsHost();
    const page = await openDocuments(host);
    await pick(page, "report.v2.pdf");
    await page.getByRole("button", { name: "Ask a question" }).click();
    await expect.poll(() => host.invoked("plan_document_task").at(-1)?.args).toEqual({ documentId: "d1", task: "ask" });
    const question = page.getByLabel("What do you want to know about this document?");
    await question.fill("   ");
    expect(await runButton(page).isDisabled()).toBe(true);
    await question.fill("Who wrote it?");
    await page.getByRole("button", { name: "Translate" }).click();
    const language = page.getByLabel("Which language? For example: German");
    expect(await language.inputValue()).toBe("");
    await language.fill("  German ");
    await language.press("Enter");
    await expect
      .poll(() => host.invoked("run_document_task")[0]?.args)
      .toEqual({ request: { documentId: "d1", task: "translate", input: "German" } });
    await page.close();
  });

  it("warns of a partial plan with its share", async () => {
    const host = documentsHost();
    host.commands.plan_document_task = () => PARTIAL;
    const page = await openDocuments(host);
    await pick(page, "report.v2.pdf");
    await expect
      .poll(() => page.getByTestId("documents-plan").textContent())
      .toBe("Only 33% of this document was read — part 1 of 3. The answer covers that part and nothing else.");
    expect(await page.getByText("does not fit the model’s context").count()).toBe(1);
    await page.close();
  });

  it.each([
    ["runtime", "The local model could not finish this task."],
    ["io", "A file could not be read or written."],
    ["weird", "Sorvanel could not carry out this action because of an internal error."],
  ])("shows a run failing with code %s as its text, not the backend's message", async (code, text) => {
    const host = documentsHost();
    const page = await openDocuments(host);
    await pick(page, "report.v2.pdf");
    await runButton(page).click();
    await page.getByRole("button", { name: "Stop" }).waitFor();
    await emit(host, page, event("failed", { code, message: "secret detail" }));
    await expect.poll(() => page.locator(".notice--danger").textContent()).toContain(text);
    expect(await page.getByText("secret detail").count()).toBe(0);
    expect(await page.getByText("Working…").count()).toBe(0);
    expect(await runButton(page).isEnabled()).toBe(true);
    await page.close();
  });

  it.each([
    ["fails", event("failed", { code: "runtime", message: "" }), "Nothing has been run on this document yet."],
    [
      "finishes",
      event("finished", {
        document_id: "d1",
        text: "Done early.",
        coverage: COMPLETE.coverage,
        coverage_key: "documents.coverage.complete",
        fence_was_escaped: false,
        looks_like_injection: false,
      }),
      "Done early.",
    ],
  ])("is not left working when the run %s before its start is answered", async (_, last, shown) => {
    const host = documentsHost();
    let answer: (value: unknown) => void = () => undefined;
    host.commands.run_document_task = () => new Promise((done) => (answer = done));
    const page = await openDocuments(host);
    await pick(page, "report.v2.pdf");
    await runButton(page).click();
    await expect.poll(() => page.getByText("Loading the model…").count()).toBe(1);
    await emit(host, page, event("started", { document_id: "d1", passes: 1 }));
    await emit(host, page, event("token", { text: "Done " }));
    await emit(host, page, last);
    answer({ run_id: "run-1", plan: COMPLETE });
    await expect.poll(() => page.getByText(shown).count()).toBe(1);
    expect(await page.getByText("Working…").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Stop" }).count()).toBe(0);
    expect(await runButton(page).isEnabled()).toBe(true);
    await page.close();
  });

  it("stops a run and keeps what was written as the result", async () => {
    const host = documentsHost();
    host.commands.cancel_document_task = () => null;
    const page = await openDocuments(host);
    await pick(page, "report.v2.pdf");
    await runButton(page).click();
    await emit(host, page, event("token", { text: "Half of" }));
    await page.getByRole("button", { name: "Stop" }).click();
    await expect.poll(() => host.invoked("cancel_document_task")[0]?.args).toEqual({ runId: "run-1" });
    await emit(host, page, event("cancelled", { text: "Half of it" }));
    await expect.poll(() => resultText(page)).toBe("Half of it");
    expect(await page.getByRole("button", { name: "Copy" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "Export" }).count()).toBe(1);
    await page.close();
  });

  it("stops waiting when the run to stop is already gone", async () => {
    const host = documentsHost();
    host.commands.cancel_document_task = () => new Rejection({ code: "not_found", message: "document run run-1" });
    const page = await openDocuments(host);
    await pick(page, "report.v2.pdf");
    await runButton(page).click();
    await page.getByRole("button", { name: "Stop" }).click();
    await expect.poll(() => runButton(page).isEnabled()).toBe(true);
    expect(await page.getByText("Working…").count()).toBe(0);
    await page.close();
  });
});

describe("Documents: without a model, in German and narrow", () => {
  it("asks for a model, plans nothing and cannot run", async () => {
    const host = documentsHost();
    host.commands.get_runtime_status = () => ({ state: "idle" });
    const page = await openDocuments(host);
    await pick(page, "report.v2.pdf");
    await expect.poll(() => page.getByText("Sorvanel reads documents with a local model.").count()).toBe(1);
    expect(await runButton(page).isDisabled()).toBe(true);
    expect(host.invoked("plan_document_task")).toEqual([]);
    await page.locator(".notice--warning").getByRole("button", { name: "Models" }).click();
    await expect
      .poll(() => page.locator(".nav").getByRole("button", { name: "Models" }).getAttribute("aria-current"))
      .toBe("page");
    await page.close();
  });

  it("speaks German and puts the list above the detail at 820 px", async () => {
    const host = documentsHost();
    host.commands.get_settings = () => ({ ...STORED_SETTINGS, language: "de" });
    const page = await openDocuments(host, 820);
    await pick(page, "report.v2.pdf");
    await expect.poll(() => page.getByRole("button", { name: "Starten", exact: true }).count()).toBe(1);
    expect(await page.getByRole("heading", { name: "Dokumente" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "Zusammenfassen" }).getAttribute("aria-pressed")).toBe("true");
    const list = await page.locator(".documents__list").boundingBox();
    const detail = await page.locator(".documents__detail").boundingBox();
    expect(list && detail && list.y + list.height <= detail.y + 1).toBe(true);
    expect(await accessibilityProblems(page)).toEqual([]);
    await screenshot(page, "documents-german-820");
    await page.close();
  });
});

describe("Documents: coming back to the section", () => {
  it("lists the open files without claiming none are open when none is selected", async () => {
    const host = documentsHost();
    const page = await openDocuments(host);
    await pick(page, "notes.md");
    await page.locator(".sidebar").getByRole("button", { name: "Chat" }).click();
    await page.locator(".sidebar").getByRole("button", { name: "Documents" }).click();
    await expect.poll(() => page.locator(".documents__pick").count()).toBe(2);
    expect(await page.getByText("No documents open").count()).toBe(0);
    expect(await page.getByText("No document selected").count()).toBe(1);
    await page.close();
  });
});

describe("Documents: a refused subscription", () => {
  it("says on the console that the task's events cannot be heard", async () => {
    const host = documentsHost();
    host.refusedListens.add("documents://task");
    const { page, problems } = await served.open({ host });
    await expect.poll(() => host.invoked("list_documents").length).toBe(1);
    await expect
      .poll(() => problems.filter((p) => p.includes("listening for documents://task failed")).length)
      .toBe(1);
    expect(problems.find((p) => p.includes("documents://task"))).toContain("no channel for documents://task");
    await page.close();
  });
});
