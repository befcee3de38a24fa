// The first start of a drill: a large plug-in package is being installed
// from the Plugins view when the test kills the program.
journey.step("install-starts", async () => {
  const view = await journey.openSection("Plugins", "section.plugins");
  journey.$('[data-testid="plugins-install"]', view).click();
  return {};
});

// Held by a global, so that the promise is never collected while the
// program waits for the kill.
journey.step("killed-while-installing", () => new Promise((resolve) => (globalThis.drillHold = resolve)));
