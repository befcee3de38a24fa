// The folders the agent may read, and the commands that change them. Every
// change answers with the whole new list; one that arrives after the view
// has gone is dropped.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { agentAddFolder, agentGrants, agentRemoveFolder, agentSetFolderEnabled } from "../api";
import { pickFolder } from "../../../bridge/dialogs";
import type { FolderGrant } from "../types";

export function useFolderGrants(fail: (reason: unknown) => void, clearError: () => void) {
  const { t } = useTranslation();
  const [grants, setGrants] = useState<FolderGrant[]>([]);
  // The folder chosen but not yet confirmed, and the grant asked to go.
  const [adding, setAdding] = useState<string | null>(null);
  const [removing, setRemoving] = useState<FolderGrant | null>(null);

  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  const replace = (list: FolderGrant[]) => {
    if (shown.current) setGrants(list);
  };
  const failShown = (reason: unknown) => {
    if (shown.current) fail(reason);
  };

  useEffect(() => {
    agentGrants().then(replace, failShown);
    // Once, when the view appears.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const add = async () => {
    try {
      const path = await pickFolder(t("agent.addFolderTitle"));
      if (path !== null && shown.current) setAdding(path);
    } catch (reason) {
      failShown(reason);
    }
  };

  const allow = (path: string) => {
    setAdding(null);
    agentAddFolder(path).then((list) => {
      replace(list);
      if (shown.current) clearError();
    }, failShown);
  };

  const remove = (grant: FolderGrant) => {
    setRemoving(null);
    agentRemoveFolder(grant.id).then(replace, failShown);
  };

  const toggle = (grant: FolderGrant) => {
    agentSetFolderEnabled(grant.id, !grant.enabled).then(replace, failShown);
  };

  return {
    grants,
    usable: grants.some((grant) => grant.enabled && grant.available),
    adding,
    removing,
    add,
    allow,
    cancelAdding: () => setAdding(null),
    askRemove: setRemoving,
    remove,
    cancelRemoving: () => setRemoving(null),
    toggle,
  };
}

export type FolderGrants = ReturnType<typeof useFolderGrants>;
