// The backend commands this section calls; each is typed once, in the
// command bridge.
export {
  cancelDocumentTask,
  closeDocument,
  listDocuments,
  openDocument,
  planDocumentTask,
  runDocumentTask,
  saveTextFile,
} from "../../bridge/commands";
