// A code task's history as the activity panel lists it: command and tool runs, changed files, check
// results and the engine's rollbacks, newest first, with the texts each row shows.
import type { Entry } from "../api/types";
import type { TaskLog } from "../state/taskLog";
import { isPlanFile, relativePath } from "../plan/planFile";

export type Group = "all" | "command" | "change" | "tool" | "mcp" | "search";

export const GROUPS: readonly { id: Group; label: string }[] = [
  { id: "all", label: "전체" },
  { id: "command", label: "명령어" },
  { id: "change", label: "변경" },
  { id: "tool", label: "도구" },
  { id: "mcp", label: "MCP" },
  { id: "search", label: "검색" },
];

const COLLECTED_MARKERS = new Set(["baseline", "checkpoint", "rollback", "demoted"]);
export const SHOWN_MARKERS: Readonly<Record<string, string>> = {
  rollback: "롤백 · 직전 체크포인트로",
  demoted: "자동→수락 강등",
};

export interface Artifact {
  diff?: string;
  files?: string[];
  [key: string]: unknown;
}

export interface Row {
  kind: "tool-run" | "file-edit" | "diff";
  id: string;
  file: string;
  turn: number;
  time: string;
  group: string;
  failed: boolean;
  // A tool run cut short by the turn's end (the user's stop, a limit): neither fine nor failed.
  stopped?: boolean;
  tool?: string;
  input?: string;
  durationMs?: number;
  exit?: number;
  lines?: number;
  callId?: string;
  artifact?: Artifact;
}

export interface CheckResult {
  name?: string;
  cmd?: string;
  pass?: boolean;
  output?: string;
}

export interface Check {
  id: string;
  turn: number;
  time: string;
  pass: boolean;
  regression: boolean;
  checks: CheckResult[];
}

export interface Marker {
  id: string;
  turn: number;
  time: string;
  kind: string;
  detail: string;
}

export interface Timeline {
  latest: Check | null;
  rows: Row[];
  markers: Marker[];
  checks: Check[];
  changedFiles: number;
  runningTurn: number;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const byTimeDesc = <T extends { time: string }>(a: T, b: T) => (a.time < b.time ? 1 : a.time > b.time ? -1 : 0);

// Artifacts and check results are the panel's to show; the transcripts leave them out.
export function isPanelEntry(e: Entry): boolean {
  return e.type === "artifact" || e.type === "exec-result";
}

function checkOf(e: Entry, turn: number): Check {
  const p = e.payload ?? {};
  const checks = Array.isArray(p.checks) ? (p.checks as CheckResult[]).filter((c) => c && typeof c === "object") : [];
  return { id: e.id, turn, time: str(e.at), pass: p.pass === true, regression: p.regression === true, checks };
}

function rowOf(e: Entry, turn: number, folder: string | undefined): Row | null {
  const p = e.payload ?? {};
  const kind = p.kind;
  const failed = p.status === "failed";
  if (kind === "file-edit") {
    const file = relativePath(str(p.path) || str(p.detail), folder);
    return { kind, id: e.id, file, turn, time: str(e.at), group: str(p.group) || "change", failed };
  }
  if (kind !== "tool-run") return null;
  const detail = str(p.detail);
  const tool = str(p.tool) || detail.split(" ")[0];
  const input = str(p.full) || (detail.startsWith(tool + " ") ? detail.slice(tool.length + 1) : detail === tool ? "" : detail);
  const duration = num(p.duration_ms);
  const lines = num(p.lines);
  return {
    kind,
    id: e.id,
    file: relativePath(detail, folder),
    turn,
    time: str(e.at),
    group: str(p.group) || "tool",
    failed,
    ...(p.status === "stopped" ? { stopped: true } : {}),
    tool,
    input,
    durationMs: duration !== undefined && duration > 0 ? duration : undefined,
    exit: num(p.exit),
    lines: lines !== undefined && lines > 1 ? lines : undefined,
    callId: str(p.call_id) || undefined,
  };
}

export function buildTimeline(log: TaskLog | undefined, folder: string | undefined): Timeline {
  const rows: Row[] = [];
  const checks: Check[] = [];
  const markers: Marker[] = [];
  const artifacts = new Map<number, { artifact: Artifact; time: string }>();
  let latest: Check | null = null;
  let runningTurn = 0;
  for (const t of log?.turns ?? []) {
    runningTurn = Math.max(runningTurn, t.n);
    for (const e of t.entries) {
      const p = e.payload ?? {};
      if (e.type === "artifact") artifacts.set(t.n, { artifact: p as Artifact, time: str(e.at) });
      else if (e.type === "exec-result") {
        const c = checkOf(e, t.n);
        if (c.checks.length > 0) checks.push(c);
        if (!latest || t.n >= latest.turn) latest = c;
      } else if (e.type === "engine-marker" && COLLECTED_MARKERS.has(str(p.kind))) {
        markers.push({ id: e.id, turn: t.n, time: str(e.at), kind: str(p.kind), detail: str(p.detail) });
      } else if (e.type === "activity") {
        const r = rowOf(e, t.n, folder);
        if (r) rows.push(r);
      }
    }
  }
  for (const [turn, { artifact, time }] of artifacts) {
    const files = Array.isArray(artifact.files) ? artifact.files.filter((f): f is string => typeof f === "string") : [];
    for (const path of files) {
      const file = relativePath(path, folder);
      if (isPlanFile(file) || rows.some((r) => r.turn === turn && r.file === file)) continue;
      rows.push({ kind: "diff", id: turn + ":" + file, file, turn, time, group: "change", failed: false });
    }
  }
  // One change row per turn and file: the latest, the first of equal times.
  const keep = new Map<string, Row>();
  for (const r of rows) {
    if (r.kind === "tool-run") continue;
    const k = r.turn + "\u0000" + r.file;
    const held = keep.get(k);
    if (!held || r.time > held.time) keep.set(k, r);
  }
  const kept = rows.filter((r) => r.kind === "tool-run" || keep.get(r.turn + "\u0000" + r.file) === r);
  const out = kept.map((r) => (r.kind === "tool-run" ? r : { ...r, artifact: artifacts.get(r.turn)?.artifact }));
  out.sort(byTimeDesc);
  const files = new Set(out.filter((r) => r.kind !== "tool-run").map((r) => r.file));
  return { latest, rows: out, markers, checks, changedFiles: files.size, runningTurn };
}

export type Item =
  | { type: "row"; key: string; time: string; turn: number; row: Row }
  | { type: "check"; key: string; time: string; turn: number; check: Check }
  | { type: "marker"; key: string; time: string; turn: number; marker: Marker };

export type ListItem = Item | { type: "day"; key: string; label: string };

export function listItems(tl: Timeline, filter: Group): Item[] {
  const items: Item[] = [];
  for (const r of tl.rows)
    if (filter === "all" || r.group === filter) items.push({ type: "row", key: "row:" + r.id, time: r.time, turn: r.turn, row: r });
  if (filter === "all") {
    for (const c of tl.checks) items.push({ type: "check", key: "check:" + c.id, time: c.time, turn: c.turn, check: c });
    for (const m of tl.markers)
      if (m.kind in SHOWN_MARKERS) items.push({ type: "marker", key: "marker:" + m.id, time: m.time, turn: m.turn, marker: m });
  }
  return items.sort((a, b) => byTimeDesc(a, b) || b.turn - a.turn);
}

export function filterCounts(tl: Timeline): Map<Group, number> {
  const counts = new Map<Group, number>([["all", listItems(tl, "all").length]]);
  for (const g of GROUPS) if (g.id !== "all") counts.set(g.id, tl.rows.filter((r) => r.group === g.id).length);
  return counts;
}

export function shownChips(counts: ReadonlyMap<Group, number>, chosen: Group): Group[] {
  return GROUPS.map((g) => g.id).filter((g) => g === "all" || g === chosen || (counts.get(g) ?? 0) > 0);
}

function localDate(time: string): Date | null {
  const d = new Date(time);
  return Number.isNaN(d.getTime()) ? null : d;
}

const dayOf = (d: Date) => d.getFullYear() * 10000 + (d.getMonth() + 1) * 100 + d.getDate();

export function withDays(items: readonly Item[], now: Date): ListItem[] {
  const out: ListItem[] = [];
  let prev = dayOf(now);
  for (const it of items) {
    const d = localDate(it.time);
    if (d && dayOf(d) !== prev) {
      const label =
        (d.getFullYear() !== now.getFullYear() ? d.getFullYear() + "년 " : "") + (d.getMonth() + 1) + "월 " + d.getDate() + "일";
      out.push({ type: "day", key: "day:" + dayOf(d) + ":" + it.key, label });
    }
    if (d) prev = dayOf(d);
    out.push(it);
  }
  return out;
}

// A home folder becomes "~" where it starts a path inside a command line.
export function homeShortenIn(s: string): string {
  return s.replace(/(^|[\s'"=:(])\/(?:Users|home)\/[^/\s'"]+(?=\/|['"]|$)/g, "$1~");
}

export interface CommandView {
  command: string;
  folder: string;
  script: string;
}

const CD = /^cd\s+(?:"([^"]*)"|'([^']*)'|([^\s;&|]+))\s*(?:&&|;)\s*/;
const HEREDOC = /<<-?\s*(["']?)[A-Za-z_][A-Za-z0-9_]*\1/;

export function commandView(command: string, lines?: number): CommandView {
  let c = command.trim();
  let folder = "";
  const cd = CD.exec(c);
  if (cd) {
    folder = cd[1] ?? cd[2] ?? cd[3] ?? "";
    c = c.slice(cd[0].length);
  }
  let script = "";
  const hd = HEREDOC.exec(c);
  if (hd) {
    c = c.slice(0, hd.index + hd[0].length);
    script = lines !== undefined && lines > 2 ? `스크립트 ${lines - 2}줄` : "스크립트";
  }
  return { command: homeShortenIn(c), folder: homeShortenIn(folder), script };
}

export function fileView(file: string): { name: string; folder: string } {
  const at = file.lastIndexOf("/");
  return at < 0 ? { name: file, folder: "" } : { name: file.slice(at + 1), folder: homeShortenIn(file.slice(0, at + 1)) };
}

export function durationText(ms: number): string {
  const tenths = Math.round(ms / 100) / 10;
  if (tenths < 60) return tenths.toFixed(1) + "s";
  const s = Math.round(ms / 1000);
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

export function rowFine(r: Row): boolean {
  return !r.failed && !r.stopped && (r.exit === undefined || r.exit === 0);
}

// The state of a stopped tool call, as its live output names it too.
export const STOPPED_TEXT = "멈춤";

export function rowStatus(r: Row): string {
  const mark = r.stopped
    ? STOPPED_TEXT
    : r.failed && (r.exit === undefined || r.exit === 0)
      ? "✗"
      : r.exit !== undefined && r.exit !== 0
        ? "✗ " + r.exit
        : "✓";
  return r.durationMs !== undefined ? mark + " " + durationText(r.durationMs) : mark;
}

export function rowMark(r: Row): string {
  if (r.kind !== "tool-run") return "[+]";
  return r.group === "command" ? "$" : r.group === "mcp" ? "◆" : "▸";
}

export function checkText(c: Check): string {
  let t = c.pass ? "검증 통과" : "검증 실패";
  if (c.checks.length) t += " · " + (c.pass ? c.checks.length : c.checks.filter((x) => x.pass).length + "/" + c.checks.length) + "개";
  if (c.regression) t += " · 회귀";
  return t;
}

const two = (n: number) => String(n).padStart(2, "0");

export function clockText(time: string, seconds = false): string {
  const d = localDate(time);
  if (!d) return "";
  return two(d.getHours()) + ":" + two(d.getMinutes()) + (seconds ? ":" + two(d.getSeconds()) : "");
}
