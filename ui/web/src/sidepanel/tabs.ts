// The side panel's tabs: at most one activity tab and any number of previews, the reducer the app
// dispatches to, and the small helpers the previews share. Pure, so the tests run it as functions.
import type { PreviewCmd } from "../api/types";
import type { Hunk } from "../code/gitDiff";

export interface PreviewTarget {
  path: string;
  dir?: string;
  url?: string;
  title?: string;
  before?: string;
  beforeTruncated?: boolean;
  // A code turn's change to the file: the earlier text is recovered from it and the text read.
  change?: readonly Hunk[];
  // A file held by the page alone (an attachment not sent yet): drawn from these bytes.
  local?: Uint8Array;
  openedAt: number;
}

export type Tab = { id: "activity"; kind: "activity" } | { id: string; kind: "preview"; target: PreviewTarget };

export interface SidePanelTabs {
  tabs: Tab[];
  activeId: string | null;
  history: string[];
}

export type SidePanelAction =
  | { type: "toggle-activity" }
  | { type: "open-preview"; target: PreviewTarget }
  | { type: "select"; id: string }
  | { type: "close"; id: string }
  | { type: "preview-command"; command: PreviewCmd; openedAt: number };

export const ACTIVITY_ID = "activity";
const ACTIVITY_TAB: Tab = { id: ACTIVITY_ID, kind: "activity" };

export function initialTabs(activityOpen: boolean): SidePanelTabs {
  return activityOpen ? { tabs: [ACTIVITY_TAB], activeId: ACTIVITY_ID, history: [ACTIVITY_ID] } : { tabs: [], activeId: null, history: [] };
}

function parseUrl(raw: string): URL | null {
  try {
    return new URL(raw);
  } catch {
    return null;
  }
}

export function tabIdOf(t: PreviewTarget): string {
  if (t.url !== undefined) return "url:" + (parseUrl(t.url)?.href ?? t.url);
  if (t.local) return "local:" + t.path;
  return t.dir ? "file:" + t.dir + ":" + t.path : "file:" + t.path;
}

export function tabLabel(tab: Tab): string {
  if (tab.kind === "activity") return "기록";
  const t = tab.target;
  if (t.title) return t.title;
  if (t.url !== undefined) {
    const u = parseUrl(t.url);
    if (!u) return t.url;
    return u.host + (u.pathname === "/" ? "" : u.pathname);
  }
  const last = t.path.split(/[\\/]/).pop();
  return last || t.path;
}

function portOf(t: PreviewTarget): number {
  if (t.url === undefined) return 0;
  const u = parseUrl(t.url);
  if (!u) return 0;
  if (u.port) return Number(u.port);
  return u.protocol === "http:" ? 80 : u.protocol === "https:" ? 443 : 0;
}

function activate(s: SidePanelTabs, id: string): SidePanelTabs {
  if (!s.tabs.some((t) => t.id === id)) return s;
  return { ...s, activeId: id, history: [...s.history.filter((h) => h !== id), id] };
}

function closeIds(s: SidePanelTabs, ids: ReadonlySet<string>): SidePanelTabs {
  if (!s.tabs.some((t) => ids.has(t.id))) return s;
  const history = s.history.filter((h) => !ids.has(h));
  const activeId = s.activeId !== null && !ids.has(s.activeId) ? s.activeId : (history.at(-1) ?? null);
  return { tabs: s.tabs.filter((t) => !ids.has(t.id)), activeId, history };
}

function openPreview(s: SidePanelTabs, target: PreviewTarget): SidePanelTabs {
  const id = tabIdOf(target);
  const at = s.tabs.findIndex((t) => t.id === id);
  let tabs: Tab[];
  if (at >= 0) {
    const old = s.tabs[at];
    const openedAt = old.kind === "preview" ? Math.max(target.openedAt, old.target.openedAt + 1) : target.openedAt;
    tabs = s.tabs.slice();
    tabs[at] = { id, kind: "preview", target: { ...target, openedAt } };
  } else tabs = [...s.tabs, { id, kind: "preview", target }];
  return activate({ ...s, tabs }, id);
}

function previewCommand(s: SidePanelTabs, cmd: PreviewCmd, openedAt: number): SidePanelTabs {
  if (cmd.action === "open") {
    if (!cmd.url) return s;
    return openPreview(s, { path: cmd.url, url: cmd.url, title: cmd.title || undefined, openedAt });
  }
  if (cmd.action !== "close") return s;
  const previews = s.tabs.filter((t): t is Extract<Tab, { kind: "preview" }> => t.kind === "preview");
  if (typeof cmd.port === "number" && cmd.port > 0) {
    return closeIds(s, new Set(previews.filter((t) => portOf(t.target) === cmd.port).map((t) => t.id)));
  }
  const ids = new Set(previews.map((t) => t.id));
  const current = [...s.history].reverse().find((h) => ids.has(h));
  return current ? closeIds(s, new Set([current])) : s;
}

export function sidePanelReducer(s: SidePanelTabs, a: SidePanelAction): SidePanelTabs {
  switch (a.type) {
    case "toggle-activity":
      if (s.activeId === ACTIVITY_ID) return closeIds(s, new Set([ACTIVITY_ID]));
      return activate(s.tabs.some((t) => t.id === ACTIVITY_ID) ? s : { ...s, tabs: [...s.tabs, ACTIVITY_TAB] }, ACTIVITY_ID);
    case "open-preview":
      return openPreview(s, a.target);
    case "select":
      return activate(s, a.id);
    case "close":
      return closeIds(s, new Set([a.id]));
    case "preview-command":
      return previewCommand(s, a.command, a.openedAt);
    default:
      return s;
  }
}

// What the strip shows while the app does not let the activity tab show.
export function visibleTabs(s: SidePanelTabs, activityAllowed: boolean): SidePanelTabs {
  if (activityAllowed || !s.tabs.some((t) => t.id === ACTIVITY_ID)) return s;
  const tabs = s.tabs.filter((t) => t.id !== ACTIVITY_ID);
  const history = s.history.filter((h) => h !== ACTIVITY_ID);
  const activeId = s.activeId !== null && s.activeId !== ACTIVITY_ID ? s.activeId : (history.at(-1) ?? null);
  return { tabs, activeId, history };
}

// ---- helpers shared with the plan view and the skills settings ----

const IMAGE_TYPES: Readonly<Record<string, string>> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  webp: "image/webp",
  bmp: "image/bmp",
  svg: "image/svg+xml",
  avif: "image/avif",
};

function lastExt(name: string): string {
  const at = name.lastIndexOf(".");
  return at < 0 ? "" : name.slice(at + 1).toLowerCase();
}

export function isImage(name: string): boolean {
  return Object.hasOwn(IMAGE_TYPES, lastExt(name));
}

export function imageMime(name: string): string {
  const ext = lastExt(name);
  return Object.hasOwn(IMAGE_TYPES, ext) ? IMAGE_TYPES[ext] : "application/octet-stream";
}

export function fileManagerName(userAgent: string): string {
  if (/Mac OS X|Macintosh/.test(userAgent)) return "Finder";
  if (/Windows/.test(userAgent)) return "파일 탐색기";
  return "파일 관리자";
}

// The split: the panel's share of the width, strictly between 0 and 1.
export function parseRatio(stored: string | null | undefined): number {
  const n = stored == null || stored.trim() === "" ? NaN : Number(stored);
  return Number.isFinite(n) && n > 0 && n < 1 ? n : 0.5;
}
