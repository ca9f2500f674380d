// The update flow's door to the desktop shell.
import { reportError } from "../api/clientLog";
import { hasBridge, invoke, restartApp, restartOrchestrator, stopOrchestratorForUpdate } from "../bridge";
import type { DownloadEvent, UpdaterPort } from "./updateFlow";

function parseEvent(detail: unknown): DownloadEvent | null {
  if (typeof detail !== "string") return null;
  try {
    const e = JSON.parse(detail) as { event?: unknown; total?: unknown; chunk?: unknown };
    if (e.event === "started") return { event: "started", total: typeof e.total === "number" ? e.total : null };
    if (e.event === "progress" && typeof e.chunk === "number") return { event: "progress", chunk: e.chunk };
  } catch {
    // not ours
  }
  return null;
}

export const bridgeUpdater: UpdaterPort = {
  inShell: hasBridge,
  async check() {
    const offer = await invoke<{ version?: unknown } | null>("update_check");
    return offer && typeof offer.version === "string" ? { version: offer.version } : null;
  },
  async download(onEvent) {
    let failure: unknown = null;
    const listener = (ev: Event) => {
      const e = parseEvent((ev as CustomEvent).detail);
      if (!e || failure) return;
      try {
        onEvent(e);
      } catch (err) {
        // The handler refused (cancelled): the shell drops the download.
        failure = err;
        invoke("update_cancel").catch(() => undefined);
      }
    };
    window.addEventListener("dovrik:update-progress", listener);
    try {
      await invoke("update_download");
    } finally {
      window.removeEventListener("dovrik:update-progress", listener);
    }
    if (failure) throw failure;
  },
  abandon: () => invoke("update_cancel"),
  stopSidecar: stopOrchestratorForUpdate,
  startSidecar: restartOrchestrator,
  async install() {
    await invoke("update_install");
  },
  restart: restartApp,
  report: (error, where) => reportError("error", error, where),
};
