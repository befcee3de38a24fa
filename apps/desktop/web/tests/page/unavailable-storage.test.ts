import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { APP_INFO, FakeHost, Rejection, STORED_SETTINGS, screenshot, useServedPage } from "./browser";
import { modelsHost } from "./models-fixtures";

const served = useServedPage();

const FOLDER_PROBLEM = "the models folder /media/gone/models is unavailable: No such file or directory (os error 2)";
const DAMAGE =
  "the database /home/ada/.local/share/com.sorvanel.desktop/sorvanel.db is damaged (database disk image is malformed); " +
  "nothing more is written to it until Sorvanel restarts. To recover, quit Sorvanel, keep a copy of the file beside it and move the file aside";

const alerts = (page: Page) => page.getByRole("alert").allTextContents();

async function openOn(host: FakeHost, section: string, language: "en" | "de"): Promise<Page> {
  const shown = host.commands.app_info;
  host.commands.app_info = async (args) => ({ ...((await shown(args)) as object), initial_section: section });
  host.commands.get_settings = () => ({ ...STORED_SETTINGS, language });
  const { page } = await served.open({ host });
  return page;
}

describe("A models folder that cannot be used", () => {
  it.each([
    ["en", "The models cannot be listed because their folder is unavailable."],
    ["de", "Die Modelle können nicht aufgelistet werden, weil ihr Ordner nicht verfügbar ist."],
  ] as const)("is named with its cause in place of the model list (%s)", async (language, heading) => {
    const host = modelsHost();
    host.commands.list_models = () => new Rejection({ code: "io", message: `io error: cannot list models: ${FOLDER_PROBLEM}` });
    const page = await openOn(host, "models", language);
    await expect.poll(() => alerts(page)).toEqual([expect.stringContaining(heading)]);
    expect((await alerts(page))[0]).toContain(FOLDER_PROBLEM);
    expect(await page.locator("article.model-card").count()).toBe(0);
    await page.close();
  });

  it.each([
    ["en", "The models folder in use is unavailable.", "Choose…"],
    ["de", "Der verwendete Modellordner ist nicht verfügbar.", "Auswählen…"],
  ] as const)("is said in the settings row, where another folder can be chosen (%s)", async (language, heading, choose) => {
    const host = new FakeHost();
    host.commands.app_info = () => ({ ...APP_INFO, models_dir: "/media/gone/models", models_dir_problem: FOLDER_PROBLEM });
    const saved: unknown[] = [];
    host.commands.save_settings = (args) => {
      saved.push(args?.settings);
      return args?.settings;
    };
    host.openAnswer = "/srv/models";
    const page = await openOn(host, "settings", language);
    await expect.poll(() => alerts(page)).toEqual([expect.stringContaining(heading)]);
    expect((await alerts(page))[0]).toContain(FOLDER_PROBLEM);
    await page.getByRole("alert").scrollIntoViewIfNeeded();
    await screenshot(page, `settings-models-folder-unavailable-${language}`);

    await page.getByRole("button", { name: choose }).click();
    await expect.poll(() => page.getByTestId("models-dir").textContent()).toBe("/srv/models");
    expect(saved.at(-1)).toMatchObject({ models_dir: "/srv/models" });
    await page.close();
  });
});

describe("A damaged database", () => {
  it.each([
    ["en", "Sorvanel's database is damaged."],
    ["de", "Die Datenbank von Sorvanel ist beschädigt."],
  ] as const)("is said once, in the backend's words, after a command meets it and on every view (%s)", async (language, heading) => {
    const host = new FakeHost();
    let damaged = false;
    host.commands.app_info = () => ({ ...APP_INFO, database_problem: damaged ? DAMAGE : null });
    host.commands.list_conversations = () => {
      damaged = true;
      return new Rejection({ code: "storage", message: `storage error: ${DAMAGE}` });
    };
    const page = await openOn(host, "chat", language);
    const notice = page.getByTestId("database-problem");
    await expect.poll(() => notice.count()).toBe(1);
    expect(await notice.textContent()).toBe(`${heading} ${DAMAGE}`);

    // The notice belongs to the frame: it stays when the view changes.
    const other = page.getByRole("navigation").getByRole("button").nth(5);
    await other.click();
    await expect.poll(() => other.getAttribute("aria-current")).toBe("page");
    expect(host.invoked("app_info").length).toBe(2);
    expect(await notice.count()).toBe(1);
    await page.close();
  });

  it("is not shown while the backend reports none", async () => {
    const host = new FakeHost();
    host.commands.list_conversations = () => new Rejection({ code: "io", message: "io error: something else" });
    const page = await openOn(host, "chat", "en");
    await expect.poll(() => host.invoked("list_conversations").length).toBeGreaterThan(0);
    await new Promise((done) => setTimeout(done, 200));
    expect(await page.getByTestId("database-problem").count()).toBe(0);
    // Only a storage failure makes the frame ask again.
    expect(host.invoked("app_info").length).toBe(1);
    await page.close();
  });
});
