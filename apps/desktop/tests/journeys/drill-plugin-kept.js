// The start after the kill: what the plugins folder lists once the program
// has opened it again.
journey.step("plugins-kept", async () => {
  const plugins = await journey.invoke("list_plugins", {});
  return { plugins: plugins.map((p) => ({ id: p.manifest.id, version: p.manifest.version })) };
});
