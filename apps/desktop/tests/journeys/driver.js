// What every journey uses to act in the page as a person would: find what is
// shown, wait for it, click it, type into it. The window program runs this
// file, then the journey's own file, as one async function body in the page;
// a journey registers its steps with `journey.step(name, async () => value)`
// and the program runs them in order, keeping a snapshot after each. A step
// fails by throwing; what it returns lands in the journey's report.
const journey = (() => {
  const steps = [];
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // The name a person or a screen reader knows a control by.
  const accessibleName = (element) =>
    (element.getAttribute("aria-label") ?? element.textContent ?? "").replace(/\s+/g, " ").trim();

  const visible = (element) => element.getClientRects().length > 0;

  const api = {
    step(name, run) {
      steps.push({ name, run });
    },
    names: () => steps.map((s) => s.name),
    run: (index) => steps[index].run(),
    sleep,

    // Polls `find` until it answers something truthy, and answers that.
    async waitFor(what, find, timeoutMs = 30000) {
      const until = Date.now() + timeoutMs;
      for (;;) {
        const found = find();
        if (found) return found;
        if (Date.now() > until) throw new Error(`waited ${timeoutMs} ms for ${what}`);
        await sleep(50);
      }
    },

    $: (selector, root = document) => root.querySelector(selector),
    $$: (selector, root = document) => [...root.querySelectorAll(selector)],

    // The visible button (or link-like button) named `name` below `root`.
    button(name, root = document) {
      return api.$$("button, [role=button]", root).find((b) => visible(b) && accessibleName(b) === name) ?? null;
    },

    // Waits until the control named `name` shows and can be used, then clicks it.
    async click(name, root = document, timeoutMs = 30000) {
      const button = await api.waitFor(`a usable button "${name}"`, () => {
        const b = api.button(name, root);
        return b && !b.disabled ? b : null;
      }, timeoutMs);
      button.scrollIntoView({ block: "nearest" });
      button.click();
      return button;
    },

    // Types `text` into a text field the way the browser reports typing, so
    // that the page's own change handling sees it.
    type(field, text) {
      field.focus();
      const prototype = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(prototype, "value").set.call(field, text);
      field.dispatchEvent(new Event("input", { bubbles: true }));
    },

    // What the test chose for this journey (paths, ids), from the program.
    values: globalThis.__sorvanelJourneyValues ?? {},

    // A fresh data folder opens on the first-run flow; leaving it leads to Models.
    async leaveOnboarding() {
      const onboarding = await api.waitFor("the first-run flow", () => api.$('[data-testid="onboarding"]'));
      await api.click("Skip for now", onboarding);
      await api.waitFor("the models view", () => api.$("section.models"));
    },

    // Opens a section from the sidebar and waits for its view: the element
    // `selector` names, or else the view titled `name`.
    async openSection(name, selector = null) {
      await api.click(name, api.$("nav.sidebar"));
      const find = selector
        ? () => api.$(selector)
        : () => api.$$("section.view").find((v) => api.$(".view__title", v)?.textContent === name);
      return api.waitFor(`the ${name} view`, find);
    },

    // Loads an installed model from its card in Models, the way a person
    // would, and answers the runtime's status once the model is ready.
    async loadModel(id) {
      // A tiny model needs no more than two threads; on a machine busy with
      // other work, more only wait for each other.
      const settings = await api.invoke("get_settings", {});
      await api.invoke("save_settings", { settings: { ...settings, threads_override: 2 } });
      const card = await api.waitFor(`the card of ${id}`, () => api.$(`[data-testid="model-card-${id}"]`));
      await api.click("Load", card);
      // A model whose header gives no memory figure may make the view ask
      // whether to try it anyway; a person would say yes.
      const ready = () => api.$(".sidebar__status")?.textContent === `Ready · ${id}`;
      const asked = await api.waitFor("the model to load or the risk question", () => {
        if (ready()) return "ready";
        return api.$('[role="dialog"]') ? "asked" : null;
      });
      if (asked === "asked") await api.click("Load anyway", api.$('[role="dialog"]'));
      await api.waitFor("the status to show the model as ready", ready, 60000);
      return { ...(await api.invoke("get_runtime_status", {})), risk_asked: asked === "asked" };
    },

    // The page's own bridge, for what no view offers yet.
    invoke: (command, args) => window.__SORVANEL__.invoke(command, args),
    listen: (event, handler) => window.__SORVANEL__.listen(event, handler),
  };
  globalThis.__sorvanelJourney = api;
  return api;
})();
