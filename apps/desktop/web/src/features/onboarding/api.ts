// The backend commands this section calls; each is typed once, in the
// command bridge.
export {
  cancelDownload,
  downloadModel,
  getHardwareReport,
  getSettings,
  listModels,
  saveSettings,
} from "../../bridge/commands";
