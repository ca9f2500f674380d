// Guarded local storage: any failure falls back to the default.
export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // storage full or denied: the choice lasts for this page only
  }
}

export function readStoredJson<T>(key: string, fallback: T): T {
  const raw = readStored(key);
  if (raw === null) return fallback;
  try {
    const v = JSON.parse(raw) as unknown;
    return v === null || v === undefined ? fallback : (v as T);
  } catch {
    return fallback;
  }
}

export const KEYS = {
  chatModel: "dovrik.chatModel",
  codeModel: "dovrik.codeModel",
  reasoning: "dovrik.reasoning",
  subsessions: "dovrik.subsessions",
  updateDismissed: "dovrik.updateDismissed",
  drawer: "qm.drawer",
  sidePanelRatio: "qm.side-panel-ratio",
} as const;
