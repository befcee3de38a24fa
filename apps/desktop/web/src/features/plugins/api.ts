// The backend commands this section calls; each is typed once, in the
// command bridge.
export {
  installPlugin,
  listPlugins,
  pluginLogs,
  pluginRuntimeInfo,
  runPluginCapability,
  setPluginEnabled,
  setPluginGrant,
  uninstallPlugin,
} from "../../bridge/commands";
