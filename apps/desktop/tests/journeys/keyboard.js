// The first start with the keyboard alone: every key below is pressed in the
// window by the program, as a keyboard would, from the first-run guide to a
// streamed answer. After each action the step checks where focus is, and at
// the end what the live regions said.

// The focused element as "tag:accessible text", enough to tell controls apart.
function focusedName() {
  const at = document.activeElement;
  if (at === null || at === document.body) return "body";
  const name = at.getAttribute("aria-label") ?? at.textContent ?? "";
  return `${at.tagName.toLowerCase()}:${name.replace(/\s+/g, " ").trim()}`;
}

const focusIs = (what, matches) =>
  journey.waitFor(`focus on ${what} (it is on ${focusedName()})`, () => matches(focusedName()), 10000);

// What each live region held, every time it changed.
const heard = [];
function listenToLiveRegions() {
  const record = () => {
    for (const region of journey.$$('[role="status"], [role="alert"], [aria-live]')) {
      const text = region.textContent.replace(/\s+/g, " ").trim();
      const last = heard.filter((h) => h.region === region).at(-1);
      if (text !== "" && last?.text !== text) heard.push({ region, text });
    }
  };
  new MutationObserver(record).observe(document.body, { childList: true, subtree: true, characterData: true });
  record();
}
const said = () => heard.map((h) => h.text);

// One Tab press at a time until `name` holds focus, as a person would.
function tabTo(step, name) {
  let presses = 0;
  journey.step(
    step,
    async () => {
      presses += 1;
      await journey.sleep(120);
      if (focusedName() === name) return { focus: name, presses };
      if (presses >= 40) throw new Error(`no Tab stop named ${name} within 40 presses`);
      return { again: true };
    },
    { keys: ["Tab"] },
  );
}

// `keys`, then focus checked against `expected` (a text or a pattern).
function pressThen(step, keys, expected) {
  journey.step(
    step,
    async () => {
      const matches = typeof expected === "string" ? (n) => n === expected : (n) => expected.test(n);
      await focusIs(String(expected), matches);
      return { focus: focusedName(), place: journey.onboardingPlace() };
    },
    { keys },
  );
}

// Every key the page sees, and whether it came from the keyboard (trusted)
// or from a script.
const keysSeen = { trusted: 0, scripted: 0 };
document.addEventListener("keydown", (event) => (keysSeen[event.isTrusted ? "trusted" : "scripted"] += 1), true);

journey.step("guide-opens", async () => {
  const place = await journey.onboardingOpens();
  listenToLiveRegions();
  return { ...place, focus: focusedName() };
});

tabTo("tab-to-get-started", "button:Get started");
pressThen("machine-step", ["Return"], "h1:Your machine");
tabTo("tab-to-continue-machine", "button:Continue");
pressThen("model-step", ["Return"], "h1:A model for this machine");
journey.step("model-proposed", async () => {
  await journey.waitFor("the proposed model to be usable", () => {
    const next = journey.button("Continue", journey.$('[data-testid="onboarding"]'));
    return next && !next.disabled;
  });
  return { focus: focusedName() };
});
tabTo("tab-to-continue-model", "button:Continue");
pressThen("ready-step", ["Return"], /^h1:.*Ready$/);
tabTo("tab-to-start", "button:Start a conversation");
pressThen("chat-opens", ["Return"], "h1:Chat");

journey.step("model-ready", async () => {
  // The model chosen last loads on its own; the badge says so as a live region.
  const badge = journey.$(".sidebar__status");
  await journey.waitFor("the badge to say the model is ready", () => badge.textContent.startsWith("Ready"), 90000);
  return { badge: badge.textContent, role: badge.getAttribute("role"), focus: focusedName() };
});

pressThen("new-chat", ["ctrl+n"], "textarea:Send a message…");

journey.step(
  "question-typed",
  async () => {
    const box = journey.$(".chat__composer textarea");
    await journey.waitFor(`the typed question (the box holds "${box.value}")`, () => box.value === "hello", 10000);
    return { text: box.value, focus: focusedName() };
  },
  { keys: ["h", "e", "l", "l", "o"] },
);

let answer;
journey.step("listening", async () => {
  answer = await journey.watchAnswer();
  return { focus: focusedName() };
});

journey.step(
  "answer-streams",
  async () => {
    const end = await journey.waitFor(
      "the answer to finish",
      () => answer.events.find((e) => e.kind === "finished" || e.kind === "failed"),
      120000,
    );
    if (end.kind === "failed") throw new Error(`the answer failed: ${end.message}`);
    await journey.waitFor("the send button to come back", () => journey.button("Send", journey.$(".chat__composer")));
    await focusIs("the message box", (n) => n === "textarea:Send a message…");
    const announcer = journey.$('[data-testid="chat-announcer"]');
    await journey.waitFor("the answer to be announced", () => announcer.textContent.startsWith("Answer finished:"));
    const pieces = answer.events.filter((e) => e.kind === "token").map((e) => e.text);
    return {
      tokens: pieces.length,
      streaming_shown: answer.streamingShown,
      streaming_drawable: journey.drawableWhileStreaming(answer, end),
      answer: end.message.content,
      announced: announcer.textContent,
      focus: focusedName(),
      // What a live region held that was the answer cut short: a piece read out.
      partial_heard: said().filter(
        (text) => text.length < end.message.content.length && end.message.content.startsWith(text),
      ),
      heard: said(),
      keys: keysSeen,
    };
  },
  { keys: ["Return"] },
);
