import { describe, expect, it } from "vitest";
import { APP_INFO, FakeHost, READY_STATUS, STORED_SETTINGS, useServedPage } from "./browser";
import { modelEntry, modelsHost } from "./models-fixtures";

// Texts that must agree with what the screen shows beside them.
const served = useServedPage();
const GB = 1024 ** 3;

describe("Wording that agrees with the screen", () => {
  it.each([
    ["a good fit", { fit: "good" }, "MODEL is a good match. It uses about"],
    ["a tight fit", { fit: "tight" }, "MODEL fits, but with little room to spare. It uses about"],
    [
      "no figures",
      { fit: "good", required_bytes: null, file_size_bytes: null },
      "MODEL is a good match. How much memory it uses while answering and how much space it takes on your disk is not known.",
    ],
  ])("the guide's proposal for %s", async (_case, extra, said) => {
    const host = new FakeHost();
    host.commands.get_settings = () => ({ ...STORED_SETTINGS, onboarding_completed: false });
    host.commands.list_models = () => [
      modelEntry("model", {
        name: "MODEL",
        tier: "balanced",
        installed: false,
        downloadable: true,
        required_bytes: 3 * GB,
        file_size_bytes: 2 * GB,
        ...extra,
      }),
    ];
    const { page } = await served.open({ host });
    await page.getByRole("button", { name: "Get started" }).click();
    await page.getByRole("button", { name: "Continue" }).click();
    const body = page.locator(".onboarding__card p").first();
    await expect.poll(() => body.textContent()).toContain(said);
    expect(await page.locator(".onboarding__card").textContent()).not.toContain("—");
    if (extra.fit === "tight") expect(await body.textContent()).not.toContain("good match");
    await page.close();
  });

  it("names a tier without a model once, and the badges name the running model", async () => {
    const host = modelsHost([modelEntry("qwen3-4b-q4_k_m", { name: "Qwen3 4B", installed: true, downloadable: false, loaded: true })]);
    host.commands.app_info = () => ({ ...APP_INFO, initial_section: "models" });
    host.commands.get_runtime_status = () => READY_STATUS;
    const { page } = await served.open({ host });
    const empty = page.locator(".recommendations__item").nth(1);
    await expect.poll(() => empty.locator(".recommendations__name").textContent()).toBe("No model fits");
    expect(await empty.textContent()).toContain("Too little memory is free right now");
    await expect.poll(() => page.locator(".sidebar .badge").textContent()).toBe("Ready · Qwen3 4B");
    expect(await page.locator(".models__runtime .badge").textContent()).toBe("Ready · Qwen3 4B");
    await page.close();
  });
});
