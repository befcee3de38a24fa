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

    // The page's own bridge, for what no view offers yet.
    invoke: (command, args) => window.__SORVANEL__.invoke(command, args),
    listen: (event, handler) => window.__SORVANEL__.listen(event, handler),
  };
  globalThis.__sorvanelJourney = api;
  return api;
})();
