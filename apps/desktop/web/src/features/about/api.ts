// The backend commands this section calls; each is typed once, in the
// command bridge.
export {
  checkForUpdate,
  exportDiagnostics,
  saveTextFile,
  thirdPartyNotices,
} from "../../bridge/commands";
