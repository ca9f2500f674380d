// The left column: the lane switch, the lane's conversations (code ones grouped by work folder,
// sub-sessions folded under the conversation that started them), new conversations in any folder,
// deletion with a confirmation, and the settings and account buttons.
import { memo, useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import type { AuthStatus, Task, VersionInfo } from "../api/types";
import { pickFolder } from "../bridge";
import { focusComposerNow } from "../composer/focus";
import { UpdateBanner } from "../update/UpdateBanner";
import type { UpdateState } from "../update/updateFlow";
import type { Lane } from "../state/navigation";
import type { TaskLogStore } from "../state/taskLog";
import {
  buildTree,
  conversationTitle,
  folderGroups,
  folderKey,
  homeShorten,
  isRunning,
  lastPathPart,
  laneIds,
  pendingChildren,
  type FolderGroup,
  type PendingChild,
  type TreeNode,
} from "./tree";
import { enterPressed } from "../components/keys";

export type Wordmark = "full" | "icon" | "none";

export interface SidebarProps {
  log: TaskLogStore;
  tasksById: ReadonlyMap<string, Task>;
  selected: string | null;
  lane: Lane;
  runningId: string | undefined;
  auth: AuthStatus | null;
  repoDir: string;
  switchTarget: string | null;
  composing: boolean;
  locked: boolean;
  wordmark: Wordmark;
  onSelect: (id: string) => void;
  onKindChange: (lane: Lane) => void;
  onNew: () => void;
  onNewInFolder: (folder: string) => void;
  onDelete: (id: string) => void;
  onSettings: (section: string) => void;
  onLogin: () => void;
  versionInfo: VersionInfo | null;
  updateState: UpdateState;
  onUpdateStart: () => void;
  onUpdateCancel: () => void;
  onUpdateRestart: () => void;
}

const LOCKED = "실행 중에는 다른 폴더로 바꿀 수 없어요";

interface RowCtx {
  tasksById: ReadonlyMap<string, Task>;
  pending: ReadonlyMap<string, PendingChild>;
  selected: string | null;
  runningId: string | undefined;
  confirming: string | null;
  setConfirming: (id: string | null) => void;
  onSelect: (id: string) => void;
  onDelete: (id: string) => void;
}

function rowRuns(id: string, c: RowCtx): boolean {
  const p = c.pending.get(id);
  if (p) return p.running && p.parent === c.runningId;
  return isRunning(id, c.tasksById.get(id), c.runningId);
}

// Where the keyboard goes once the confirmation is gone: back to the row's delete button on a cancel;
// after a deletion, to the next row (or the one before), else to the composer, never to the page.
function focusAfterConfirm(id: string, box: HTMLElement | null, deleted: boolean): void {
  const list = box?.closest(".task-list");
  const after: HTMLElement[] = [];
  const before: HTMLElement[] = [];
  if (list && box) {
    for (const r of list.querySelectorAll<HTMLElement>(".task-row")) {
      if (r.dataset.taskId === id) continue;
      if (box.compareDocumentPosition(r) & Node.DOCUMENT_POSITION_FOLLOWING) after.push(r);
      else before.push(r);
    }
  }
  requestAnimationFrame(() => {
    if (!deleted) {
      const row = document.querySelector<HTMLElement>(`.task-row[data-task-id="${CSS.escape(id)}"]`);
      const del = row?.parentElement?.querySelector<HTMLElement>(".task-row-del");
      if (del ?? row) return (del ?? row)?.focus();
    }
    const next = [...after, ...before.reverse()].find((r) => r.isConnected);
    if (next) next.focus();
    else focusComposerNow();
  });
}

function DeleteConfirm({ id, running, children, c }: { id: string; running: boolean; children: number; c: RowCtx }) {
  const box = useRef<HTMLDivElement>(null);
  // The confirmation starts on the choice that loses nothing: two Enters never delete.
  const safe = useRef<HTMLButtonElement>(null);
  useEffect(() => safe.current?.focus(), []);
  const cancel = () => {
    focusAfterConfirm(id, box.current, false);
    c.setConfirming(null);
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") cancel();
  };
  return (
    <div className="task-confirm" role="alertdialog" aria-label="대화 삭제 확인" onKeyDown={onKey} ref={box}>
      {running ? (
        <>
          <p>
            지금 돌고 있는 대화예요. <strong>끝나거나 멈춘 뒤에</strong> 지울 수 있어요.
          </p>
          <button type="button" className="btn sm" ref={safe} onClick={cancel}>
            알겠어요
          </button>
        </>
      ) : (
        <>
          <p>{children > 0 ? `이 대화와 하위 세션 ${children}개를 이 기기에서 지울까요?` : "이 대화를 이 기기에서 지울까요?"}</p>
          <p>되돌릴 수 없어요.</p>
          <button
            type="button"
            className="btn danger sm"
            onClick={() => {
              focusAfterConfirm(id, box.current, true);
              c.setConfirming(null);
              c.onDelete(id);
            }}
          >
            지우기
          </button>{" "}
          <button type="button" className="btn secondary sm" ref={safe} onClick={cancel}>
            취소
          </button>
        </>
      )}
    </div>
  );
}

function Row({
  id,
  node,
  child,
  folded,
  onFold,
  c,
}: {
  id: string;
  node?: TreeNode;
  child: boolean;
  folded?: boolean;
  onFold?: () => void;
  c: RowCtx;
}) {
  const task = c.tasksById.get(id);
  const pend = c.pending.get(id);
  const title = pend ? pend.title || id : conversationTitle(task, id);
  const running = rowRuns(id, c);
  const parent = task?.parent_id ?? pend?.parent;
  const underRunning = child && !!parent && parent === c.runningId;
  const kids = node?.children.length ?? 0;
  if (c.confirming === id) return <DeleteConfirm id={id} running={running} children={kids} c={c} />;
  const cls =
    "task-row" +
    (c.selected === id ? " active" : "") +
    (running ? " is-running" : "") +
    (task?.kind === "chat" ? " chat" : "") +
    (kids > 0 ? " has-children" : "");
  return (
    <div className="task-row-wrap">
      <button
        type="button"
        className={cls}
        data-task-id={id}
        aria-current={c.selected === id ? "true" : undefined}
        onClick={() => c.onSelect(id)}
      >
        <span className="task-row-title">{title}</span>
      </button>
      {kids > 0 && onFold ? (
        <button
          type="button"
          className="task-row-caret"
          aria-label={folded ? "하위 세션 펼치기" : "하위 세션 접기"}
          title={folded ? "하위 세션 펼치기" : "하위 세션 접기"}
          aria-expanded={!folded}
          onClick={onFold}
        >
          {folded ? "▸" : "▾"}
        </button>
      ) : null}
      {!running && !underRunning && !pend ? (
        <button
          type="button"
          className="task-row-del"
          aria-label="이 대화 지우기"
          title="이 대화 지우기"
          onClick={() => c.setConfirming(id)}
        >
          x
        </button>
      ) : null}
    </div>
  );
}

function Tree({
  roots,
  folded,
  toggleFold,
  c,
}: {
  roots: TreeNode[];
  folded: ReadonlySet<string>;
  toggleFold: (id: string) => void;
  c: RowCtx;
}) {
  return (
    <>
      {roots.map((n) => (
        <div key={n.id} className="task-node">
          <Row id={n.id} node={n} child={false} folded={folded.has(n.id)} onFold={() => toggleFold(n.id)} c={c} />
          {n.children.length > 0 && !folded.has(n.id) ? (
            <div className="task-children">
              {n.children.map((k) => (
                <Row key={k} id={k} child c={c} />
              ))}
            </div>
          ) : null}
        </div>
      ))}
    </>
  );
}

function Group({
  g,
  collapsed,
  onToggle,
  busy,
  locked,
  composing,
  onNewInFolder,
  children,
}: {
  g: FolderGroup;
  collapsed: boolean;
  onToggle: () => void;
  busy: boolean;
  locked: boolean;
  composing: boolean;
  onNewInFolder: (folder: string) => void;
  children: ReactNode;
}) {
  const none = g.key === "";
  const name = none ? "폴더 모름" : lastPathPart(g.path);
  const count = g.roots.reduce((n, r) => n + 1 + r.children.length, 0);
  const disabledWhy = g.missing ? "이 폴더가 지금 없어요 (지워졌거나 옮겨짐)" : locked && !g.current ? LOCKED : "";
  return (
    <section
      className={"wsg" + (g.current ? " on" : "") + (collapsed ? " collapsed" : "") + (g.missing ? " wsg-missing" : "")}
      data-folder={g.key}
    >
      <div className="wsg-head">
        <button
          type="button"
          className="wsg-toggle"
          aria-expanded={!collapsed}
          title={none ? "폴더 기록이 생기기 전 대화 — 한 번 이어가면 채워져요" : g.path}
          onClick={onToggle}
        >
          <span className="wsg-caret">{collapsed ? "▸" : "▾"}</span> <span className="wsg-name">{name}</span>
          {busy ? (
            <span className="wsg-busy" title="엔진 준비 중">
              {" "}
              ⟳
            </span>
          ) : null}
        </button>
        {collapsed ? <span className="wsg-count">{count}</span> : null}
        {none ? null : (
          <button
            type="button"
            className="wsg-add"
            aria-label={`${name} 에서 새 작업`}
            title={disabledWhy || `${name} 에서 새 작업`}
            disabled={!!disabledWhy}
            onClick={() => onNewInFolder(g.path)}
          >
            [+]
          </button>
        )}
      </div>
      {!collapsed && !none ? (
        <div className="wsg-path" title={g.path}>
          {g.missing ? "지금 없음 · " : ""}
          {homeShorten(g.path)}
        </div>
      ) : null}
      {!collapsed ? (
        <div className="wsg-rows">
          {g.current && composing ? (
            <div className="task-row ghost" aria-current="true">
              <span className="task-row-marker">[+]</span> 새 작업 (작성 중)
            </div>
          ) : null}
          {children}
        </div>
      ) : null}
    </section>
  );
}

function AddFolder({ repoDir, locked, onNewInFolder }: { repoDir: string; locked: boolean; onNewInFolder: (folder: string) => void }) {
  const [manual, setManual] = useState<string | null>(null);
  const pick = async () => {
    try {
      const path = await pickFolder("작업할 폴더 고르기", repoDir || undefined);
      if (path) onNewInFolder(path);
    } catch {
      // No picker (a plain browser, or the dialog failed): the path is typed instead.
      setManual("");
    }
  };
  if (manual !== null) {
    const apply = () => {
      const p = manual.trim();
      if (!p) return;
      setManual(null);
      onNewInFolder(p);
    };
    return (
      <div className="wsg-manual">
        <input
          className="wsg-input"
          autoFocus
          placeholder="/absolute/path/to/folder"
          aria-label="작업 폴더 경로"
          value={manual}
          maxLength={4096}
          onChange={(e) => setManual(e.target.value)}
          onKeyDown={(e) => {
            if (enterPressed(e)) apply();
            else if (e.key === "Escape") setManual(null);
          }}
        />
        <button type="button" className="btn sm" onClick={apply}>
          적용
        </button>
        <button type="button" className="btn secondary sm" onClick={() => setManual(null)}>
          취소
        </button>
      </div>
    );
  }
  return (
    <button
      type="button"
      className="btn-link sidebar-add"
      disabled={locked}
      title={locked ? LOCKED : "다른 폴더에서 새 작업"}
      onClick={() => void pick()}
    >
      [+] 폴더 추가
    </button>
  );
}

function Account({ auth, onSettings, onLogin }: { auth: AuthStatus | null; onSettings: (s: string) => void; onLogin: () => void }) {
  if (auth?.logged_in) {
    return (
      <button
        type="button"
        className="sidebar-account"
        title={`${auth.email ?? ""} · 클릭하면 프로필 열기`}
        onClick={() => onSettings("profile")}
      >
        [@] {auth.nickname || "미렐 계정"}
      </button>
    );
  }
  if (auth?.pending) return <span className="sidebar-account pending">브라우저에서 로그인 중…</span>;
  return (
    <button
      type="button"
      className="sidebar-account"
      title={auth && auth.configured === false ? "구글 데스크톱 클라이언트 미설정 — 클릭하면 안내" : "미렐 계정으로 로그인"}
      onClick={onLogin}
    >
      [→] 로그인
    </button>
  );
}

// Folding: a sub-session selected under a folded conversation unfolds it once for that selection.
function useFolds(selected: string | null, rootOf: (id: string) => string | null) {
  const [folded, setFolded] = useState<ReadonlySet<string>>(new Set());
  const adjustedFor = useRef<string | null>(null);
  const root = selected ? rootOf(selected) : null;
  useEffect(() => {
    if (!selected || !root) {
      adjustedFor.current = null;
      return;
    }
    if (adjustedFor.current === selected) return;
    adjustedFor.current = selected;
    setFolded((f) => {
      if (!f.has(root)) return f;
      const next = new Set(f);
      next.delete(root);
      return next;
    });
  }, [selected, root]);
  const toggle = (id: string) =>
    setFolded((f) => {
      const next = new Set(f);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  return { folded, toggle };
}

export const Sidebar = memo(function Sidebar(p: SidebarProps) {
  const [confirming, setConfirming] = useState<string | null>(null);
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());

  const running = p.runningId;
  const runningTurns = running ? p.log.tasks.get(running)?.turns : undefined;
  const pendingList = useMemo(() => pendingChildren(runningTurns, running, p.tasksById), [runningTurns, running, p.tasksById]);
  const { roots, pending } = useMemo(() => {
    const pending = new Map(pendingList.map((c) => [c.id, c]));
    const listed = laneIds(p.log, p.tasksById, p.lane);
    const ids = p.lane === "code" ? [...pendingList.map((c) => c.id).filter((id) => !listed.includes(id)), ...listed] : listed;
    const roots = buildTree(ids, (id) => p.tasksById.get(id)?.parent_id ?? pending.get(id)?.parent);
    return { roots, pending };
  }, [p.log, p.tasksById, p.lane, pendingList]);
  const childRoot = useMemo(() => {
    const m = new Map<string, string>();
    for (const r of roots) for (const k of r.children) m.set(k, r.id);
    return m;
  }, [roots]);
  const folds = useFolds(p.selected, (id) => childRoot.get(id) ?? null);

  const current = p.switchTarget ?? p.repoDir;
  const groups = useMemo(() => (p.lane === "code" ? folderGroups(roots, p.tasksById, current) : []), [p.lane, roots, p.tasksById, current]);
  const switchKey = p.switchTarget ? folderKey(p.switchTarget) : null;

  const c: RowCtx = {
    tasksById: p.tasksById,
    pending,
    selected: p.selected,
    runningId: running,
    confirming,
    setConfirming,
    onSelect: p.onSelect,
    onDelete: p.onDelete,
  };
  const toggleGroup = (key: string) =>
    setCollapsed((s) => {
      const next = new Set(s);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });

  return (
    <aside className="sidebar" aria-label="대화 목록">
      <div className="sidebar-title" data-window-drag="deep">
        {p.wordmark === "full" ? (
          <span className="wordmark-line">
            <span className="wordmark">▞▚</span> <span className="wordmark-name">도브릭</span>
          </span>
        ) : p.wordmark === "icon" ? (
          <span className="wordmark" aria-label="도브릭" title="도브릭">
            ▞▚
          </span>
        ) : null}
        <span className="lane-toggle" role="group" title="새 작업 레인 — code는 평가자 루프, chat은 미검증 대화">
          {(["chat", "code"] as const).map((l) => (
            <button
              key={l}
              type="button"
              className={"lane" + (p.lane === l ? " on" : "")}
              aria-pressed={p.lane === l}
              onClick={() => p.onKindChange(l)}
            >
              {l}
            </button>
          ))}
        </span>
      </div>
      <div className="sidebar-add-row">
        {p.lane === "chat" ? (
          <button type="button" className="btn-link sidebar-add" onClick={p.onNew}>
            [+] New chat
          </button>
        ) : (
          <AddFolder repoDir={p.repoDir} locked={p.locked} onNewInFolder={p.onNewInFolder} />
        )}
      </div>
      <nav className="task-list">
        {p.lane === "chat" ? (
          roots.length === 0 ? (
            <div className="task-list-empty">[ ] no chats yet</div>
          ) : (
            <Tree roots={roots} folded={folds.folded} toggleFold={folds.toggle} c={c} />
          )
        ) : groups.length === 0 ? (
          <div className="task-list-empty">[ ] 폴더를 추가하면 그 폴더에서 작업을 시작해요</div>
        ) : (
          groups.map((g) => (
            <Group
              key={g.key}
              g={g}
              collapsed={collapsed.has(g.key)}
              onToggle={() => toggleGroup(g.key)}
              busy={switchKey !== null && switchKey === g.key}
              locked={p.locked}
              composing={p.composing}
              onNewInFolder={p.onNewInFolder}
            >
              <Tree roots={g.roots} folded={folds.folded} toggleFold={folds.toggle} c={c} />
            </Group>
          ))
        )}
      </nav>
      <UpdateBanner
        info={p.versionInfo}
        update={p.updateState}
        onStart={p.onUpdateStart}
        onCancel={p.onUpdateCancel}
        onRestart={p.onUpdateRestart}
      />
      <div className="sidebar-foot">
        <button type="button" className="sidebar-settings" title="설정" onClick={() => p.onSettings("models")}>
          [=] 설정
        </button>
        <Account auth={p.auth} onSettings={p.onSettings} onLogin={p.onLogin} />
      </div>
    </aside>
  );
});
