// The plan view's rules that need no screen: the status vocabulary, the snapshot store, which start
// card to show while a plan has no box yet, and the texts of the head, the cards and the ticker.
import type { Entry, Task, WorkplanSnapshot } from "../api/types";
import type { PreviewTarget } from "../sidepanel/tabs";
import type { TaskLogStore } from "../state/taskLog";
import type { Box } from "./layout";

export const STATUS_VIEW: Readonly<Record<string, { mark: string; label: string; cls: string }>> = {
  done: { mark: "[#]", label: "완료", cls: "st-done" },
  doing: { mark: "[~]", label: "진행", cls: "st-doing" },
  blocked: { mark: "[!]", label: "막힘", cls: "st-blocked" },
  todo: { mark: "[ ]", label: "대기", cls: "st-todo" },
};

export interface Survey {
  docs?: { path?: string; size?: number; plan?: boolean }[];
  doc_count?: number;
  doc_bytes?: number;
  files?: number;
  commits?: number;
  sessions?: number;
  truncated?: boolean;
}

export interface Started {
  taskId: string;
  survey?: Survey;
}

export type Snapshots = ReadonlyMap<string, WorkplanSnapshot>;

const str = (v: unknown): string => (typeof v === "string" ? v : "");
export const trimSeparators = (dir: string) => dir.replace(/[/\\]+$/, "");

// A plan document opens as a preview of the plan's folder; the folder goes with it only when it
// is not the engine's work folder, which the file route reads by default.
export function planDocTarget(path: string, folder: string, workFolder: string | undefined, openedAt: number): PreviewTarget {
  const other = !!folder && trimSeparators(folder) !== trimSeparators(workFolder ?? "");
  return other ? { path, dir: folder, openedAt } : { path, openedAt };
}

export function snapshotFor(store: Snapshots, folder: string): WorkplanSnapshot | undefined {
  return store.get(folder) ?? store.get(trimSeparators(folder));
}

// A late, older snapshot never overwrites a newer one of the same folder.
export function mergeSnapshot(store: Snapshots, snap: WorkplanSnapshot | null | undefined): Snapshots {
  if (!snap || typeof snap !== "object" || typeof snap.dir !== "string" || snap.dir === "") return store;
  const held = store.get(snap.dir);
  const seq = typeof snap.seq === "number" ? snap.seq : 0;
  if (held && held.dir === snap.dir && typeof held.seq === "number" && seq < held.seq) return store;
  const next = new Map(store);
  next.set(snap.dir, snap);
  return next;
}

export function planBoxes(snap: WorkplanSnapshot | undefined): Box[] {
  const plan = snap?.plan as { boxes?: unknown } | undefined;
  return Array.isArray(plan?.boxes) ? (plan.boxes as Box[]).filter((b) => b && typeof b === "object" && typeof b.id === "string") : [];
}

export function sessionStateLabel(task: Task | undefined, live: boolean): string {
  if (live) return "작업 중";
  if (task?.parent_id) {
    if (task.sub_state === "done") return "끝남";
    if (task.sub_state === "failed") return "실패";
    if (task.sub_state === "stopped") return "중단됨";
  }
  return "멈춤";
}

export type StartView =
  | { kind: "reading"; taskId: string; model: string; survey?: Survey; doing: string }
  | { kind: "building"; taskId: string; model: string; doing: string }
  | { kind: "ask"; taskId: string; model: string; text: string; read: string[]; at?: number; here: boolean }
  | { kind: "deferred"; runningId?: string };

export const START_STATE_TEXT: Readonly<Record<StartView["kind"], string>> = {
  reading: "기존 자료를 읽는 중",
  ask: "모델이 답을 기다립니다",
  building: "계획을 만드는 중",
  deferred: "도는 대화가 끝나면 읽습니다",
};

// The verb and object of a step (the code transcript's step helper).
export type StepOf = (e: Entry) => { verb: string; what: string } | null;

export const stepText = (s: { verb: string; what: string }) => (s.what ? s.verb + " · " + s.what : s.verb);

export interface StartInputs {
  folder: string;
  snapshot: WorkplanSnapshot | undefined;
  tasks: readonly Task[];
  tasksById: ReadonlyMap<string, Task>;
  logs: TaskLogStore;
  runningId?: string;
  planPending?: string;
  started?: Started;
  selectedId: string | null;
  stepOf: StepOf;
}

const isWork = (e: Entry) => e.type === "activity" && (e.payload?.kind === "tool-run" || e.payload?.kind === "file-edit");

export function startView(i: StartInputs): StartView | null {
  if (!i.snapshot?.exists || planBoxes(i.snapshot).length > 0) return null;
  const folder = trimSeparators(i.folder);
  let id = "";
  const st = i.started;
  if (st && !i.tasksById.has(st.taskId) && (st.taskId === i.runningId || i.logs.tasks.has(st.taskId))) id = st.taskId;
  if (!id) {
    for (const t of i.tasks) if (t.plan_bootstrap && !t.parent_id && trimSeparators(str(t.repo_dir)) === folder) id = t.id;
  }
  const task = id ? i.tasksById.get(id) : undefined;
  const entries = id ? (i.logs.tasks.get(id)?.turns ?? []).flatMap((t) => t.entries) : [];
  let instructions = 0;
  let lastInstruction = -1;
  let lastDone = -1;
  let doneDetail = "";
  entries.forEach((e, k) => {
    if (e.type === "user-instruction") {
      instructions++;
      lastInstruction = k;
    } else if (e.type === "engine-marker" && e.payload?.kind === "task-done") {
      lastDone = k;
      doneDetail = str(e.payload?.detail);
    }
  });
  const inProgress = lastInstruction > lastDone;
  const model = str(task?.model);
  if (id && (inProgress || entries.length === 0)) {
    if (id === i.runningId || (inProgress && (!task || task.final_outcome !== "pending"))) {
      let doing = "";
      for (let k = entries.length - 1; k > lastInstruction; k--) {
        const s = isWork(entries[k]) ? i.stepOf(entries[k]) : null;
        if (s) {
          doing = stepText(s);
          break;
        }
      }
      return instructions <= 1
        ? { kind: "reading", taskId: id, model, survey: st?.survey, doing }
        : { kind: "building", taskId: id, model, doing };
    }
  }
  if (i.planPending && trimSeparators(i.planPending) === folder) return { kind: "deferred", runningId: i.runningId };
  if (id && instructions === 1 && (doneDetail === "approved" || doneDetail === "forced-approved")) {
    const msg = [...entries].reverse().find((e) => e.type === "activity" && e.payload?.kind === "message");
    const text = str(msg?.payload?.detail).trim();
    if (msg && text) {
      const read: string[] = [];
      for (const e of entries) {
        const s = isWork(e) ? i.stepOf(e) : null;
        if (s && s.verb === "읽기" && s.what && !read.includes(s.what)) read.push(s.what);
      }
      const at = Date.parse(str(msg.at));
      return { kind: "ask", taskId: id, model, text, read, at: Number.isNaN(at) ? undefined : at, here: i.selectedId === id };
    }
  }
  return null;
}

export function updatedText(boxes: readonly Box[], now: number): string {
  let newest = NaN;
  for (const b of boxes) {
    const t = Date.parse(str(b.updated_at));
    if (!Number.isNaN(t) && !(t <= newest)) newest = t;
  }
  if (Number.isNaN(newest)) return "";
  const s = Math.max(0, Math.floor((now - newest) / 1000));
  if (s < 5) return "방금 갱신";
  if (s < 60) return `${s}초 전 갱신`;
  if (s < 3600) return `${Math.floor(s / 60)}분 전 갱신`;
  if (s < 86400) return `${Math.floor(s / 3600)}시간 전 갱신`;
  return `${Math.floor(s / 86400)}일 전 갱신`;
}

export function questionAge(at: number, now: number): string {
  const s = Math.max(0, Math.floor((now - at) / 1000));
  if (s < 60) return "방금";
  if (s < 3600) return `${Math.floor(s / 60)}분 전`;
  if (s < 86400) return `${Math.floor(s / 3600)}시간 전`;
  return `${Math.floor(s / 86400)}일 전`;
}

export function surveyLines(sv: Survey | undefined): { label: string; text: string }[] {
  if (!sv) return [];
  const suffix = sv.truncated ? " 이상" : "";
  const out: { label: string; text: string }[] = [];
  const count = sv.doc_count ?? 0;
  if (count > 0) {
    const paths = (sv.docs ?? []).map((d) => str(d?.path)).filter(Boolean);
    const shown = paths.slice(0, 4);
    const rest = count - shown.length;
    out.push({ label: `글 ${count}${suffix}`, text: shown.join(" · ") + (rest > 0 ? ` 외 ${rest}개` : "") });
  }
  const parts: string[] = [];
  if (sv.files) parts.push(`파일 ${sv.files}개${suffix}`);
  if (sv.commits) parts.push(`커밋 ${sv.commits}개`);
  if (sv.sessions) parts.push(`이 폴더의 지난 대화 ${sv.sessions}개`);
  if (parts.length) out.push({ label: "그 밖", text: parts.join(" · ") });
  return out;
}

export function firstLine(message: string): string {
  for (const raw of message.split("\n")) {
    const t = raw.trim();
    if (/^(-{3,}|={3,}|`{3,})/.test(t) || t.startsWith("{")) continue;
    const clean = raw
      .replace(/^\s*#{1,6}[ \t]*/, "")
      .replace(/[*_`~]/g, "")
      .trim();
    if (!clean) continue;
    const chars = [...clean];
    return chars.length > 140 ? chars.slice(0, 139).join("") + "…" : clean;
  }
  return "";
}

export interface Ticker {
  mark: string;
  text: string;
  showButton: boolean;
}

export function tickerOf(args: {
  start: StartView | null;
  selectedId: string | null;
  composing: boolean;
  running: boolean;
  entries: readonly Entry[];
  stepOf: StepOf;
}): Ticker | null {
  const { start, selectedId, composing, running } = args;
  let startTicker: { mark: string; text: string } | null = null;
  if (start && start.kind !== "deferred" && start.taskId === selectedId) {
    startTicker =
      start.kind === "ask" ? { mark: "?", text: START_STATE_TEXT.ask } : { mark: "⟳", text: start.doing || START_STATE_TEXT[start.kind] };
  }
  let activity = "";
  if (selectedId && !composing) {
    for (let k = args.entries.length - 1; k >= 0; k--) {
      const e = args.entries[k];
      if (e.type !== "activity") continue;
      const kind = e.payload?.kind;
      if (kind === "message") {
        activity = firstLine(str(e.payload?.detail));
        break;
      }
      if (!running) continue;
      if (kind === "tool-run" || kind === "file-edit") {
        const s = args.stepOf(e);
        if (s) {
          activity = stepText(s);
          break;
        }
      } else if (kind === "web-search" || kind === "sub-session") {
        const head = kind === "web-search" ? "웹 검색" : "하위 세션";
        const line = firstLine(str(e.payload?.detail));
        activity = line ? head + " · " + line : head;
        break;
      }
    }
  }
  const selected = !!selectedId;
  if (!startTicker && !activity && !selected) return null;
  return {
    mark: startTicker?.mark ?? (running ? "⟳" : ""),
    text: startTicker?.text ?? (activity || (running ? "실행 중…" : "")),
    showButton: selected && !composing,
  };
}
