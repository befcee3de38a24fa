// A page that mounts the kit's interactive components on their own, so the
// page tests can drive them in a real browser before any view uses them.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import "../../../src/styles.css";
import { Button } from "../../../src/kit/Button";
import { ConfirmDialog } from "../../../src/kit/ConfirmDialog";
import { CopyButton } from "../../../src/kit/CopyButton";
import { Icon } from "../../../src/kit/Icon";
import { Modal } from "../../../src/kit/Modal";
import { PromptDialog } from "../../../src/kit/PromptDialog";
import { Switch } from "../../../src/kit/Switch";

declare global {
  interface Window {
    kitLog: string[];
  }
}

window.kitLog = [];
const log = (entry: string) => window.kitLog.push(entry);

// Stands for any view's own key handler: Escape taken by a dialog must not
// reach it.
document.addEventListener("keydown", (event) => log(`page-key:${event.key}`));

function Harness() {
  const [dialog, setDialog] = useState<"confirm" | "prompt" | "nested" | null>(null);
  const [on, setOn] = useState(false);
  const close = (entry: string) => () => {
    log(entry);
    setDialog(null);
  };
  return (
    <div className="view__body">
      <div className="button-row">
        <Button onClick={() => setDialog("confirm")}>Open confirm</Button>
        <Button onClick={() => setDialog("prompt")}>Open prompt</Button>
        <Button onClick={() => setDialog("nested")}>Open nested</Button>
        <Button variant="primary" small icon="plus">
          Primary
        </Button>
        <Button variant="danger" icon="trash">
          Danger
        </Button>
      </div>
      <CopyButton value="text to copy" label="Copy" copiedLabel="Copied" showLabel />
      <Switch checked={on} onChange={(next) => { log(`switch:${next}`); setOn(next); }} label="Think first" />
      <span id="unknown-icon">
        <Icon name="no-such-icon" />
      </span>
      {dialog === "confirm" ? (
        <ConfirmDialog
          title="Delete this chat?"
          body="It cannot be restored."
          confirmLabel="Delete"
          cancelLabel="Cancel"
          onConfirm={close("confirm")}
          onCancel={close("cancel")}
        />
      ) : null}
      {dialog === "prompt" ? (
        <PromptDialog
          title="Rename chat"
          label="Title"
          initialValue="Old title"
          submitLabel="Rename"
          cancelLabel="Cancel"
          maxLength={12}
          onSubmit={(value) => {
            log(`submit:${value}`);
            setDialog(null);
          }}
          onCancel={close("prompt-cancel")}
        />
      ) : null}
      {dialog === "nested" ? (
        <>
          <Modal title="Lower" labelledBy="lower-title" onClose={close("lower-close")}>
            <p>Below</p>
          </Modal>
          <Modal title="Upper" labelledBy="upper-title" onClose={() => log("upper-close")}>
            <p>Above</p>
          </Modal>
        </>
      ) : null}
    </div>
  );
}

createRoot(document.getElementById("root")!).render(<Harness />);
