// The backend commands this section calls; each is typed once, in the
// command bridge.
export {
  cancelDownload,
  cancelImport,
  deleteModel,
  discardPartialDownload,
  downloadModel,
  downloadModelLink,
  getHardwareReport,
  getModelRecommendations,
  getPartialDownload,
  getRuntimeDiagnostics,
  getRuntimeStatus,
  importGgufModel,
  inspectGgufFile,
  inspectModelLink,
  listModels,
  planModelLoad,
  verifyModel,
} from "../../bridge/commands";
