import { useEffect, useMemo, useSyncExternalStore } from "react";
import { bridgeUpdater } from "./bridgePort";
import { UpdateFlow, type UpdaterPort } from "./updateFlow";

// One flow for the page's life; its check runs once, when the page mounts.
export function useUpdateFlow(port: UpdaterPort = bridgeUpdater) {
  const flow = useMemo(() => new UpdateFlow(port), [port]);
  useEffect(() => flow.mount(), [flow]);
  const state = useSyncExternalStore(flow.subscribe, flow.getSnapshot);
  return { state, start: flow.start, cancel: flow.cancel, restart: flow.restart, setRunning: flow.setRunning };
}
