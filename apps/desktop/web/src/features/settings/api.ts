// The backend commands this section calls; each is typed once, in the
// command bridge.
export {
  cancelSpeechModelDownload,
  deleteSpeechModel,
  downloadSpeechModel,
  getHardwareReport,
  getModelRecommendations,
  getSettings,
  runBenchmark,
  saveSettings,
  speechModels,
  voiceStatus,
} from "../../bridge/commands";
