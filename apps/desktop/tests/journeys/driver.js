// What every journey uses to act in the page as a person would: find what is
// shown, wait for it, click it, type into it. The window program runs this
// file, then the journey's own file, as one async function body in the page;
// a journey registers its steps with `journey.step(name, async () => value)`
// and the program runs them in order, keeping a snapshot after each. A step
// fails by throwing; what it returns lands in the journey's report. A step
// given `{ keys: [...] }` has those keys pressed in the window by the
// program, as a keyboard would, before it runs.
const journey = (() => {
  const steps = [];
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // The name a person or a screen reader knows a control by.
  const accessibleName = (element) =>
    (element.getAttribute("aria-label") ?? element.textContent ?? "").replace(/\s+/g, " ").trim();

  const visible = (element) => element.getClientRects().length > 0;

  const api = {
    step(name, run, { keys = [] } = {}) {
      steps.push({ name, run, keys });
    },
    names: () => steps.map((s) => s.name),
    keysOf: (index) => steps[index].keys,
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
      // The first step of a start may come before the frame has drawn its
      // sidebar (a slow start, as under the sanitizers).
      await api.click(name, await api.waitFor("the sidebar", () => api.$("nav.sidebar")));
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
      // The badge names the model by its name once the list has given it.
      const name = api.$(".model-card__name", card)?.textContent ?? id;
      const ready = () => [`Ready · ${id}`, `Ready · ${name}`].includes(api.$(".sidebar__status")?.textContent);
      const asked = await api.waitFor("the model to load or the risk question", () => {
        if (ready()) return "ready";
        return api.$('[role="dialog"]') ? "asked" : null;
      });
      if (asked === "asked") await api.click("Load anyway", api.$('[role="dialog"]'));
      await api.waitFor("the status to show the model as ready", ready, 60000);
      return { ...(await api.invoke("get_runtime_status", {})), risk_asked: asked === "asked" };
    },

    // Where the first-run flow stands: its step counter and title.
    onboardingPlace: () => ({
      step: api.$(".onboarding__header .card__hint")?.textContent ?? null,
      title: api.$(".onboarding__title")?.textContent ?? null,
    }),

    // Waits for the first-run flow, which stands in for the whole window.
    async onboardingOpens() {
      await api.waitFor("the first-run flow", () => api.$('[data-testid="onboarding"]'));
      if (api.$("nav.sidebar")) throw new Error("the sidebar shows beside the first-run flow");
      return api.onboardingPlace();
    },

    // Clicks `name` in the first-run flow and waits for the step titled `title`.
    async advanceOnboarding(name, title) {
      await api.click(name, api.$('[data-testid="onboarding"]'));
      await api.waitFor(`the step titled "${title}"`, () => api.$(".onboarding__title")?.textContent.includes(title));
      return api.onboardingPlace();
    },

    // Types `question` in a new chat's composer and sends it; answers the
    // record `chatAnswer` completes.
    async askInChat(question) {
      await api.openSection("Chat", "section.chat");
      await api.click("New chat", api.$(".chat__thread"));
      const composer = await api.waitFor(
        "the composer to accept text once the model shows as loaded",
        () => {
          const field = api.$(".chat__composer textarea");
          return field && !field.disabled ? field : null;
        },
        20000,
      );
      const answer = await api.watchAnswer({ question });
      api.type(composer, question);
      await api.click("Send", api.$(".chat__composer"));
      await api.waitFor("the question in the conversation", () =>
        api.$$(".message--user .message__plain").find((m) => m.textContent === question),
      );
      return answer;
    },

    // Waits for the answer `askInChat` started to settle in the conversation.
    async chatAnswer(answer) {
      const end = await api
        .waitFor("the answer to finish", () => answer.events.find((e) => e.kind === "finished" || e.kind === "failed"), 120000)
        .catch((error) => {
          const pieces = answer.events.filter((e) => e.kind === "token").length;
          throw new Error(`${error.message} (${pieces} pieces had arrived)`);
        });
      if (end.kind === "failed") throw new Error(`the answer failed: ${end.message}`);
      const shown = await api.waitFor("the settled answer in the conversation", () =>
        api.$(".message--streaming") ? null : api.$(".message--assistant:not(.message--streaming) .message__bubble"),
      );
      await api.waitFor("the send button to come back", () => api.button("Send", api.$(".chat__composer")));
      return {
        conversation_id: end.conversation_id,
        tokens: answer.events.filter((e) => e.kind === "token").length,
        streaming_shown: answer.streamingShown,
        streaming_drawable: api.drawableWhileStreaming(answer, end),
        answer: end.message.content,
        shown_characters: shown.textContent.length,
      };
    },

    // Opens the document the next dialog answer names from the Documents
    // view and answers what its details show.
    async openDocument(name) {
      const view = await api.openSection("Documents");
      await api.click("Open a document", view);
      const listed = await api.waitFor("the opened document in the list", () =>
        api.$$(".documents__name").find((n) => n.textContent === name),
      );
      const detail = await api.waitFor("the document's details", () => api.$(".documents__detail"));
      const rows = Object.fromEntries(
        api.$$(".kv__row", detail).map((r) => [api.$(".kv__key", r).textContent, api.$(".kv__value", r).textContent]),
      );
      return {
        name: listed.textContent,
        meta: listed.parentElement.querySelector(".documents__meta")?.textContent ?? null,
        title: api.$(".documents__title", detail)?.textContent ?? null,
        rows,
      };
    },

    // Plans the summary of the open document; answers the plan shown.
    async planSummary() {
      await api.click("Summarise", api.$(".documents__detail"));
      const plan = await api.waitFor("the plan of the summary", () => api.$('[data-testid="documents-plan"]'), 30000);
      return { plan: plan.textContent };
    },

    // Runs the planned summary; `events` collects the documents://task events.
    async runSummary(events) {
      const detail = api.$(".documents__detail");
      await api.click("Run", detail);
      const end = await api.waitFor(
        "the summary to finish",
        () => events.find((e) => e.kind === "finished" || e.kind === "failed" || e.kind === "cancelled"),
        180000,
      );
      if (end.kind !== "finished") throw new Error(`the summary ended ${end.kind}: ${end.message ?? ""}`);
      await api.waitFor("the Run button to come back", () => api.button("Run", detail));
      const result = await api.waitFor("the summary in the result", () => api.$('[data-testid="documents-result"]'));
      return {
        run_id: end.run_id,
        document_id: end.document_id,
        coverage: end.coverage,
        tokens: events.filter((e) => e.kind === "token").length,
        text: end.text,
        shown: result.textContent,
      };
    },

    // A control's text with its blanks folded, as a person reads it.
    lineOf: (element) => element.textContent.replace(/\s+/g, " ").trim(),

    // Grants `folder` (the next dialog answer) read-only in the Agent view.
    async grantFolder(folder) {
      const view = await api.openSection("Agent", "section.agent");
      await api.click("Add folder", view);
      const confirm = await api.waitFor("the read-only question", () => api.$('[role="dialog"]'));
      const asked = api.lineOf(confirm);
      await api.click("Allow read-only access", confirm);
      const grant = await api.waitFor("the folder in the granted list", () =>
        api.$$('[data-testid="agent-grant"]').find((g) => api.$(".agent__path", g)?.textContent === folder),
      );
      return {
        asked,
        label: api.lineOf(api.$(".agent__grant-name", grant)),
        grants: api.$$('[data-testid="agent-grant"]').length,
      };
    },

    // Asks the agent `question` and answers what its answer shows; `progress`
    // collects the agent-progress steps.
    async askAgent(question, progress) {
      const field = await api.waitFor("the question field to accept text", () => {
        const f = api.$('[data-testid="agent-question"]');
        return f && !f.disabled ? f : null;
      });
      api.type(field, question);
      await api.click("Search", api.$("section.agent"));
      const answer = await api.waitFor("the answer", () => api.$('[data-testid="agent-answer"]'), 120000);
      return {
        text: api.$('[data-testid="agent-answer-text"]', answer).textContent,
        hits: api.$$('[data-testid="agent-hit"]', answer).map(api.lineOf),
        sources: api.$$('[data-testid="agent-source"]', answer).map(api.lineOf),
        notices: api.$$(".notice", answer).map(api.lineOf),
        steps: progress.map((s) => s.action),
        stats: api.lineOf(api.$('[data-testid="agent-stats"]', answer)),
      };
    },

    // Installs the plug-in package folder the next dialog answer names from
    // the Plugins view, switches it on and grants what it asks for; answers
    // its card.
    async installPlugin(id) {
      await api.openSection("Plugins", "section.plugins");
      const installedAt = async () =>
        (await api.invoke("list_plugins", {})).find((p) => p.manifest.id === id)?.installed_at ?? null;
      const before = await installedAt();
      const button = () => api.$('[data-testid="plugins-install"]');
      (await api.waitFor("the install button", button)).click();
      // Until the view has read the list again, it may show an earlier card
      // of the same plug-in; the button stays off until then.
      const until = Date.now() + 120000;
      while (!api.$('[data-testid="plugins-error"]')) {
        const now = await installedAt();
        if (now !== null && now !== before) break;
        if (Date.now() > until) throw new Error(`the plug-in ${id} was not installed within 120 s`);
        await sleep(50);
      }
      await api.waitFor("the view to show the install", () => button() && !button().disabled);
      const failed = api.$('[data-testid="plugins-error"]');
      if (failed) throw new Error(`the install failed: ${failed.textContent}`);
      const card = () => api.$(`[data-testid="plugin-card"][data-plugin-id="${id}"]`);
      await api.waitFor(`the card of the plug-in ${id}`, card);
      const toggle = api.$('[data-testid="plugin-enable"] [role="switch"]', card());
      if (toggle.getAttribute("aria-checked") !== "true") toggle.click();
      await api.waitFor("the plug-in to be on", () => api.$('[data-testid="plugin-input"]', card()));
      const grantAll = api.$('[data-testid="plugin-grant-all"]', card());
      if (grantAll) {
        grantAll.click();
        await api.waitFor("every permission to be granted", () => {
          const switches = api.$$('[data-testid^="plugin-permission-"] [role="switch"]', card());
          return switches.length > 0 && switches.every((s) => s.getAttribute("aria-checked") === "true");
        });
        // The switch slides over; the step's snapshot should show where it ends.
        await sleep(400);
      }
      return card();
    },

    // Runs the card's chosen capability on `input` and answers the output
    // shown, or throws with the error shown.
    async runPlugin(card, input) {
      const before = api.$('[data-testid="plugin-output"]', card)?.textContent ?? null;
      api.type(api.$('[data-testid="plugin-input"]', card), input);
      await api.waitFor("the Run button to be usable", () => !api.$('[data-testid="plugin-run"]', card).disabled);
      api.$('[data-testid="plugin-run"]', card).click();
      const shown = await api.waitFor("the run's output or error", () => {
        const output = api.$('[data-testid="plugin-output"]', card);
        if (output && output.textContent !== before) return { output };
        const error = api.$('[data-testid="plugin-run-error"]', card);
        return error ? { error } : null;
      });
      if (shown.error) throw new Error(`the run failed: ${shown.error.textContent}`);
      return shown.output;
    },

    // Records from now on the chat's answer events, the page's frame count at
    // each, and whether an answer ever showed streaming in; `fields` are kept
    // in the record too.
    async watchAnswer(fields = {}) {
      const answer = { ...fields, events: [], frames: [], streamingShown: false };
      const frames = api.countFrames();
      await api.listen("ai://chat", (event) => {
        answer.events.push(event);
        answer.frames.push(frames());
      });
      new MutationObserver(() => {
        if (api.$(".message--streaming")) answer.streamingShown = true;
      }).observe(api.$(".chat__column"), { childList: true, subtree: true, characterData: true });
      return answer;
    },

    // Counts the frames the page draws from now on; the function it answers
    // says how many so far.
    countFrames() {
      let drawn = 0;
      const tick = () => {
        drawn += 1;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      return () => drawn;
    },

    // Whether the page drew frames between an answer's first piece and its
    // end (`answer` holds the events and the frame count at each). A small
    // model on an idle machine can send a whole answer between two frames,
    // and then there is no frame to see it stream in.
    drawableWhileStreaming(answer, end) {
      const first = answer.events.findIndex((e) => e.kind === "token");
      const last = answer.events.indexOf(end);
      return first >= 0 && last > first && answer.frames[last] - answer.frames[first] >= 2;
    },

    // The page's own bridge, for what no view offers yet.
    invoke: (command, args) => window.__SORVANEL__.invoke(command, args),
    listen: (event, handler) => window.__SORVANEL__.listen(event, handler),
  };
  globalThis.__sorvanelJourney = api;
  return api;
})();
