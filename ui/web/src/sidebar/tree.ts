// The conversation helpers the page shares: titles, paths, the parent/child tree of a lane's
// conversations, their folder groups and the sub-session rows a conversation's entries announce.
import type { Entry, Task } from "../api/types";
import type { TaskLogStore, Turn } from "../state/taskLog";

const FENCE_OR_RULE = /^(-{3,}|={3,}|`{3,})/;

// The first line of an instruction that still says something once Markdown marks are gone.
export function titleFromInstruction(text: string | undefined): string {
  if (typeof text !== "string") return "";
  for (const raw of text.split("\n")) {
    let line = raw.trim();
    if (!line || FENCE_OR_RULE.test(line)) continue;
    line = line
      .replace(/^#{1,6}\s*/, "")
      .replace(/^> /, "")
      .replace(/^([-*+]|\d{1,3}\.)\s+/, "")
      .replace(/^\[[ xX]\]\s*/, "");
    line = line.replace(/[*_`~]/g, "").trim();
    if (line) return line;
  }
  return "";
}

export function conversationTitle(task: Task | undefined, fallback: string): string {
  if (task?.parent_id && typeof task.title === "string" && task.title.trim()) return task.title.trim();
  return titleFromInstruction(task?.instruction) || fallback;
}

export function lastPathPart(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const cut = trimmed.slice(Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\")) + 1);
  return cut || path;
}

export function homeShorten(path: string): string {
  return path.replace(/^\/(Users|home)\/[^/]+(?=\/|$)/, "~").replace(/^[A-Za-z]:\\Users\\[^\\]+(?=\\|$)/, "~");
}

export function folderKey(path: string | undefined): string {
  if (!path) return "";
  return path.replace(/[\\/]+$/, "") || path;
}

export function isRunning(id: string, task: Task | undefined, runningId: string | undefined): boolean {
  if (!runningId) return false;
  if (task?.parent_id) return task.sub_state === "running" && task.parent_id === runningId;
  return id === runningId;
}

// The lane's conversations, newest first; a task the list does not know yet counts as code. A
// listed task without entries yet (a fork made before the first message) is the newest.
export function laneIds(log: TaskLogStore, tasks: ReadonlyMap<string, Task>, lane: string): string[] {
  const out: string[] = [];
  const empty = [...tasks.values()].filter((t) => (t.kind ?? "code") === lane && !log.tasks.has(t.id));
  for (let i = empty.length - 1; i >= 0; i--) out.push(empty[i].id);
  for (let i = log.order.length - 1; i >= 0; i--) {
    const id = log.order[i];
    if ((tasks.get(id)?.kind ?? "code") === lane) out.push(id);
  }
  return out;
}

// ---- sub-session rows ----

interface SubRef {
  task_id?: string;
  title?: string;
  model?: string;
  instruction?: string;
  result?: string;
  result_truncated?: boolean;
  error?: string;
  stopped?: boolean;
}

export interface SubMark {
  at: string;
  status: string;
  detail: string;
  sub: SubRef;
}

export interface SubRow {
  key: string;
  taskId: string;
  start: SubMark;
  end?: SubMark;
}

function subMark(e: Entry): SubMark | null {
  if (e.type !== "activity") return null;
  const p = e.payload ?? {};
  const sub = p.sub as SubRef | undefined;
  if (p.kind !== "sub-session" || !sub || typeof sub !== "object" || typeof sub.task_id !== "string" || !sub.task_id) return null;
  return { at: e.at, status: typeof p.status === "string" ? p.status : "", detail: typeof p.detail === "string" ? p.detail : "", sub };
}

// One row per sub-session, keyed by the entry that opened it; `merged` holds the ids of the later
// entries that only add to a row.
export function subSessionRows(entries: readonly Entry[]): { rows: SubRow[]; merged: Set<string> } {
  const rows: SubRow[] = [];
  const byTask = new Map<string, SubRow>();
  const merged = new Set<string>();
  for (const e of entries) {
    const m = subMark(e);
    if (!m) continue;
    const id = m.sub.task_id!;
    const row = byTask.get(id);
    if (!row) {
      const r: SubRow = { key: e.id, taskId: id, start: m, end: m.status !== "running" ? m : undefined };
      byTask.set(id, r);
      rows.push(r);
      continue;
    }
    merged.add(e.id);
    if (m.status !== "running") row.end = m;
  }
  return { rows, merged };
}

export type SubState = "running" | "done" | "failed" | "stopped";

export interface SubView {
  taskId: string;
  state: SubState;
  title: string;
  model: string;
  instruction: string;
  result: string;
  resultCut: boolean;
  error: string;
  duration: string;
}

const firstText = (...v: (string | undefined)[]): string => v.find((s) => typeof s === "string" && s.trim() !== "") ?? "";

export function formatDuration(ms: number): string {
  const s = Math.floor(ms / 1000);
  if (!(s >= 1)) return "";
  if (s < 60) return s + "초";
  if (s < 3600) return Math.floor(s / 60) + "분 " + (s % 60) + "초";
  return Math.floor(s / 3600) + "시간 " + Math.floor((s % 3600) / 60) + "분";
}

export function subView(row: SubRow, stillRuns: boolean): SubView {
  const { start, end } = row;
  let state: SubState;
  if (end) state = end.status === "done" ? "done" : end.sub.stopped ? "stopped" : "failed";
  else state = stillRuns ? "running" : "stopped";
  const separate = !!end && end !== start;
  return {
    taskId: row.taskId,
    state,
    title: firstText(end?.sub.title, end?.detail, start.sub.title, start.detail),
    model: firstText(end?.sub.model, start.sub.model),
    instruction: firstText(end?.sub.instruction, start.sub.instruction),
    result: (end?.sub.result ?? "").trim(),
    resultCut: !!end?.sub.result_truncated,
    error: (end?.sub.error ?? "").trim(),
    duration: state === "done" && separate ? formatDuration(Date.parse(end!.at) - Date.parse(start.at)) : "",
  };
}

export function subMarkText(v: SubView, open: boolean): string {
  if (v.state === "running") return "[~]";
  if (v.state === "done") return open ? "[-]" : "[+]";
  return "[!]";
}

export function subStateText(v: SubView): string {
  return v.state === "running" ? "진행 중" : v.state === "failed" ? "실패" : v.state === "stopped" ? "중단됨" : v.duration;
}

export function subResultBlock(v: SubView): { label: string; text: string } | null {
  if (v.state === "failed" && v.error) return { label: "오류", text: v.error };
  if (v.result) return { label: "결과", text: v.result };
  if (v.error) return { label: "오류", text: v.error };
  return null;
}

// ---- the tree ----

export interface PendingChild {
  id: string;
  parent: string;
  title: string;
  running: boolean;
}

// Sub-sessions the running task's entries announce before the task list holds them.
export function pendingChildren(
  turns: readonly Turn[] | undefined,
  runningId: string | undefined,
  tasks: ReadonlyMap<string, Task>,
): PendingChild[] {
  if (!turns || !runningId) return [];
  const out: PendingChild[] = [];
  const seen = new Set<string>();
  for (const t of turns) {
    for (const row of subSessionRows(t.entries).rows) {
      if (row.taskId === runningId || tasks.has(row.taskId) || seen.has(row.taskId)) continue;
      seen.add(row.taskId);
      const v = subView(row, true);
      out.push({ id: row.taskId, parent: runningId, title: v.title, running: !row.end });
    }
  }
  return out;
}

export interface TreeNode {
  id: string;
  children: string[];
}

// Roots in list order; every other listed id hangs directly under its top-most listed ancestor,
// oldest first. A cycle makes the id a root.
export function buildTree(ids: readonly string[], parentOf: (id: string) => string | undefined): TreeNode[] {
  const listed = new Set(ids);
  const rootOf = (id: string): string => {
    let root = id;
    const seen = new Set([id]);
    for (let p = parentOf(id); p && listed.has(p); p = parentOf(p)) {
      if (seen.has(p)) return id;
      seen.add(p);
      root = p;
    }
    return root;
  };
  const nodes = new Map<string, TreeNode>();
  const roots: TreeNode[] = [];
  const kids: [string, string][] = [];
  for (const id of ids) {
    const r = rootOf(id);
    if (r === id) {
      const n = { id, children: [] };
      nodes.set(id, n);
      roots.push(n);
    } else kids.push([r, id]);
  }
  for (let k = kids.length - 1; k >= 0; k--) nodes.get(kids[k][0])?.children.push(kids[k][1]);
  return roots;
}

export interface FolderGroup {
  key: string;
  path: string;
  roots: TreeNode[];
  current: boolean;
  missing: boolean;
}

export function folderGroups(roots: readonly TreeNode[], tasks: ReadonlyMap<string, Task>, currentFolder: string): FolderGroup[] {
  const currentKey = folderKey(currentFolder);
  const groups = new Map<string, FolderGroup>();
  const make = (key: string, path: string): FolderGroup => ({
    key,
    path,
    roots: [],
    current: key !== "" && key === currentKey,
    missing: false,
  });
  groups.set(currentKey, make(currentKey, currentFolder));
  for (const r of roots) {
    const t = tasks.get(r.id);
    const path = typeof t?.repo_dir === "string" ? t.repo_dir : "";
    const key = folderKey(path);
    let g = groups.get(key);
    if (!g) {
      g = make(key, path);
      groups.set(key, g);
    }
    g.roots.push(r);
    if (t?.repo_dir_missing || r.children.some((c) => tasks.get(c)?.repo_dir_missing)) g.missing = true;
  }
  const out = [...groups.values()].filter((g) => g.key !== "" || g.roots.length > 0);
  const none = out.findIndex((g) => g.key === "");
  if (none >= 0) out.push(...out.splice(none, 1));
  return out;
}
