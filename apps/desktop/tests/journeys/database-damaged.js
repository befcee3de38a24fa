// A start on a database whose messages are damaged: the window opens, says so
// once above every view, and keeps saying it when another view is shown.
journey.step("notice-shown", async () => {
  const notice = await journey.waitFor("the damage notice", () => journey.$('[data-testid="database-problem"]'));
  return { text: notice.textContent };
});

journey.step("notice-stays", async () => {
  await journey.openSection("Settings");
  await journey.openSection("Models", "section.models");
  return { notices: journey.$$('[data-testid="database-problem"]').length };
});
