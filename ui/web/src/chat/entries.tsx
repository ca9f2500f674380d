// The view of one task-log entry and the rows it is made of: markers, error blocks, written files
// and the copy / rewind / fork actions under messages.
import { memo, useEffect, useState, type ReactNode } from "react";
import type { Entry, FileStat, MarkerPayload, RunError } from "../api/types";
import { openWorkspaceFile, statWorkspaceFile } from "../api/client";
import { AssembleMessage } from "../assemble/views";
import { callOf } from "../state/assemble";
import { opensAsDocument, savedPathOf } from "../composer/attachments";
import { CheckCard, DiffCard, ReportCard } from "../code/cards";
import { ALLOW_UNSANDBOXED, AllowUnsandboxedConfirm } from "../settings/SandboxChoice";
import { MarkdownView } from "./MarkdownView";
import { useCopiedFlag } from "./useCopiedFlag";
import {
  CUT_NOTE,
  SECTION_BUTTON,
  distinctRows,
  errorAdvice,
  formatBytes,
  isOfficeOrPdf,
  markerView,
  sourceLine,
  activityRowText,
  type FileRow,
  reasonLine,
} from "./format";

export interface MessageActionsSpec {
  onFork?: (entry: Entry, inclusive: boolean) => void;
  onRewind?: (entry: Entry, files: boolean) => void;
  rewindFiles?: boolean;
}

function payloadOf(e: Entry): Record<string, unknown> {
  return e.payload && typeof e.payload === "object" ? (e.payload as Record<string, unknown>) : {};
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

const COPIED_MS = 1500;

export function MessageActions({ entry, text, actions, mine }: { entry: Entry; text: string; actions: MessageActionsSpec; mine: boolean }) {
  const [copied, setCopied] = useCopiedFlag(COPIED_MS);
  const [confirm, setConfirm] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
    } catch {
      // a refused clipboard changes nothing
    }
  };
  const { onFork, onRewind, rewindFiles } = actions;
  if (confirm && mine && onRewind) {
    const done = (files?: boolean) => {
      setConfirm(false);
      if (files !== undefined) onRewind(entry, files);
    };
    return (
      <div className="msg-actions confirm" role="alertdialog" aria-label="되돌리기 확인">
        {rewindFiles ? (
          <>
            <span className="msg-confirm-text">
              이 지시부터 뒤를 지우고 원문을 입력창에 되살립니다. 대화는 되돌릴 수 없어요. 작업 폴더까지 되돌리면 그 시점 뒤의 변경이
              폴더에서 사라지지만, 지금 상태를 git 의 refs/dovrik/rewind/ 아래에 저장해 두어 git checkout 으로 되살릴 수 있어요.
            </span>
            <button type="button" className="btn sm secondary" onClick={() => done(false)}>
              대화만 되돌리기
            </button>
            <button type="button" className="btn sm danger" onClick={() => done(true)}>
              대화와 작업 폴더 되돌리기
            </button>
          </>
        ) : (
          <>
            <span className="msg-confirm-text">이 메시지부터 뒤를 지우고 원문을 입력창에 되살립니다. 되돌릴 수 없어요.</span>
            <button type="button" className="btn sm danger" onClick={() => done(false)}>
              되돌리기
            </button>
          </>
        )}
        <button type="button" className="btn sm secondary" onClick={() => done()}>
          취소
        </button>
      </div>
    );
  }
  return (
    <div className="msg-actions">
      <button type="button" className="btn-link" title="본문을 클립보드에 복사" onClick={() => void copy()}>
        {copied ? "[c] 복사됨" : "[c] 복사"}
      </button>
      {mine && onRewind ? (
        <button
          type="button"
          className="btn-link"
          title="이 메시지부터 뒤를 지우고 원문을 입력창에 되살립니다"
          onClick={() => setConfirm(true)}
        >
          [&lt;] 되돌리기
        </button>
      ) : null}
      {onFork ? (
        <button
          type="button"
          className="btn-link"
          title={mine ? "이 메시지 앞까지로 새 대화를 만들고, 원문을 입력창에 둡니다" : "이 답변까지로 새 대화를 만듭니다"}
          onClick={() => onFork(entry, !mine)}
        >
          [y] 분기
        </button>
      ) : null}
    </div>
  );
}

function fireWindowEvent(type: string, detail?: string): void {
  window.dispatchEvent(detail === undefined ? new Event(type) : new CustomEvent(type, { detail }));
}

// What the window answers to the choice below: whether the setting was saved.
export interface AllowUnsandboxedDetail {
  done: (saved: boolean) => void;
}

// The choice a refused code task offers: asked with its warning, then saved as the setting, which
// holds for the whole app. A save that failed offers the choice again (the window says why).
function AllowUnsandboxed() {
  const [step, setStep] = useState<"offer" | "confirm" | "saving" | "saved">("offer");
  const allow = () => {
    setStep("saving");
    const detail: AllowUnsandboxedDetail = { done: (saved) => setStep(saved ? "saved" : "offer") };
    window.dispatchEvent(new CustomEvent("dovrik:allow-unsandboxed", { detail }));
  };
  switch (step) {
    case "confirm":
      return <AllowUnsandboxedConfirm onAllow={allow} onCancel={() => setStep("offer")} />;
    case "saving":
      return <div className="em-next">[~] 저장하는 중…</div>;
    case "saved":
      return <div className="em-next">허용했어요 — 다시 시도하면 에이전트가 샌드박스 없이 돌아요.</div>;
    default:
      return (
        <button type="button" className="btn sm danger" onClick={() => setStep("confirm")}>
          [!] {ALLOW_UNSANDBOXED}…
        </button>
      );
  }
}

export function ErrorMarker({ error, chat = false }: { error: RunError; chat?: boolean }) {
  const advice = errorAdvice(error, chat);
  const hasInfo = !!error.status || !!error.code;
  const shown = reasonLine(error.message);
  const source = sourceLine(error);
  return (
    <div className="entry error-marker" role="alert" aria-label={advice.title}>
      <div className="em-title">
        :: <strong>{advice.title}</strong>
      </div>
      {source ? <div className="em-source muted">{source}</div> : null}
      {shown ? <div className="em-message">{shown}</div> : null}
      <div className="em-next">{advice.next}</div>
      {error.kind === "sandbox_unavailable" ? <AllowUnsandboxed /> : null}
      {advice.retry ? (
        <button type="button" className="btn sm secondary" onClick={() => fireWindowEvent("dovrik:error-retry")}>
          [→] 다시 시도
        </button>
      ) : null}
      {advice.section ? (
        <button type="button" className="btn sm secondary" onClick={() => fireWindowEvent("dovrik:error-settings", advice.section)}>
          [→] {SECTION_BUTTON[advice.section]}
        </button>
      ) : null}
      {hasInfo ? (
        <details className="em-info">
          <summary>오류 정보</summary>
          {error.status ? <span>HTTP {error.status}</span> : null}
          {error.status && error.code ? " · " : null}
          {error.code ? <code>{error.code}</code> : null}
        </details>
      ) : null}
    </div>
  );
}

export function EngineMarker({ payload }: { payload: MarkerPayload | null | undefined }) {
  const v = markerView(payload);
  switch (v.kind) {
    case "hidden":
      return null;
    case "login":
      return (
        <div className="entry engine-marker login-marker">
          :: 미렐 로그인 필요{v.message ? " — " + v.message : ""}{" "}
          <button type="button" className="btn sm" onClick={() => fireWindowEvent("dovrik:login")}>
            [→] 미렐 계정으로 로그인
          </button>
        </div>
      );
    case "error":
      return <ErrorMarker error={v.error} chat={v.chat} />;
    default:
      return (
        <div className="entry engine-marker">
          :: {v.label}
          {v.detail ? " — " + v.detail : ""}
        </div>
      );
  }
}

type SizeState = { path: string; text: string };

function BinarySize({ path }: { path: string }) {
  const [size, setSize] = useState<SizeState>({ path, text: "측정 중…" });
  useEffect(() => {
    let live = true;
    setSize({ path, text: "측정 중…" });
    statWorkspaceFile(path).then(
      (r) => live && setSize({ path, text: typeof r?.size === "number" ? formatBytes(r.size) : "크기 미측정" }),
      () => live && setSize({ path, text: "크기 미측정" }),
    );
    return () => {
      live = false;
    };
  }, [path]);
  return <span className="fr-size muted">{size.path === path ? size.text : "측정 중…"}</span>;
}

function OpenChip({ path }: { path: string }) {
  const [failed, setFailed] = useState(false);
  const open = (ev: React.MouseEvent) => {
    ev.stopPropagation();
    setFailed(false);
    openWorkspaceFile(path).catch(() => setFailed(true));
  };
  return (
    <button
      type="button"
      className={"file-chip open-chip" + (failed ? " failed" : "")}
      title={failed ? "열지 못했어요" : "앱에서 열기"}
      onClick={open}
    >
      {failed ? "✕ 열기 실패" : "↗ 열기"}
    </button>
  );
}

function RowInfo({ row }: { row: FileRow }): ReactNode {
  if (row.binary) return <BinarySize path={row.path} />;
  if (row.stats) {
    return (
      <span className="fr-stats">
        <span className="fr-add">+{row.stats.added ?? 0}</span> <span className="fr-del">−{row.stats.removed ?? 0}</span>
        {row.stats.new_file ? <span className="fr-new"> 새 파일</span> : null}
      </span>
    );
  }
  return <span className="fr-size muted">크기 미측정</span>;
}

export function FileRows({
  rows,
  onPreview,
}: {
  rows: readonly FileRow[];
  onPreview?: (path: string, change?: FileRow["change"]) => void;
}) {
  if (rows.length === 0) return null;
  return (
    <div className="file-rows">
      {distinctRows(rows).map((r) => {
        const body = (
          <>
            <span className="fr-name">{r.path}</span> <RowInfo row={r} />
          </>
        );
        return (
          <div className="file-row" key={r.path}>
            {onPreview ? (
              <button type="button" className="fr-main clickable" title="미리보기" onClick={() => onPreview(r.path, r.change)}>
                {body}
              </button>
            ) : (
              <span className="fr-main">{body}</span>
            )}
            {isOfficeOrPdf(r.path) ? <OpenChip path={r.path} /> : null}
          </div>
        );
      })}
    </div>
  );
}

export function fileRowsOf(files: unknown, fileStats?: ReadonlyMap<string, FileStat>): FileRow[] {
  if (!Array.isArray(files)) return [];
  const out: FileRow[] = [];
  for (const f of files) {
    if (typeof f !== "string" || !f) continue;
    const stats = fileStats?.get(f);
    out.push({ path: f, stats, binary: !stats && isOfficeOrPdf(f) });
  }
  return out;
}

function ReasoningToggle({ text }: { text: string }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="entry producer-reasoning">
      <button type="button" className="btn-link" onClick={() => setOpen(!open)} aria-expanded={open}>
        {open ? "[-]" : "[+]"} 생산자 추론
      </button>
      {open ? <MarkdownView text={text} /> : null}
    </div>
  );
}

export interface EntryViewProps {
  entry: Entry;
  onPreview?: (path: string) => void;
  fileStats?: ReadonlyMap<string, FileStat>;
  actions?: MessageActionsSpec;
  bubbleFrom?: string;
}

// Memoised: a transcript redraws for every streamed piece, and an entry never changes once recorded.
export const EntryView = memo(function EntryView({ entry, onPreview, fileStats, actions, bubbleFrom }: EntryViewProps): ReactNode {
  const p = payloadOf(entry);
  const idAttr = { "data-entry-id": entry.id };
  switch (entry.type) {
    case "assemble": {
      const c = callOf(entry);
      return c ? <AssembleMessage payload={c} /> : null;
    }
    case "user-instruction": {
      const names = Array.isArray(p.attachments) ? p.attachments : [];
      const text = str(p.text);
      return (
        <div className="entry user-msg" {...idAttr}>
          {bubbleFrom ? <div className="bubble-from">{bubbleFrom}</div> : null}
          <div className="bubble">
            <div className="bubble-text">{text}</div>
            {names.length ? (
              <div className="bubble-chips">
                {names.map((n, i) => {
                  const name = typeof n === "string" ? n : str((n as { name?: unknown })?.name);
                  const saved = onPreview && opensAsDocument(name) ? savedPathOf(names, p.attachment_paths, i) : "";
                  return saved ? (
                    <button type="button" className="file-chip clickable" key={i} title="문서 보기" onClick={() => onPreview?.(saved)}>
                      [+] {name}
                    </button>
                  ) : (
                    <span className="file-chip" key={i}>
                      [+] {name}
                    </span>
                  );
                })}
              </div>
            ) : null}
          </div>
          {actions ? <MessageActions entry={entry} text={text} actions={actions} mine /> : null}
        </div>
      );
    }
    case "producer-reasoning":
      return <ReasoningToggle text={str(p.text)} />;
    case "activity": {
      const kind = str(p.kind);
      if (kind === "message") {
        const text = str(p.detail);
        const cut = p.status === "failed";
        return (
          <div className={"entry assistant-msg" + (cut ? " cut-reply" : "")} {...idAttr}>
            <MarkdownView text={text} />
            {cut ? <div className="cut-note muted">{CUT_NOTE}</div> : null}
            {actions ? <MessageActions entry={entry} text={text} actions={actions} mine={false} /> : null}
          </div>
        );
      }
      return (
        <div className={"entry activity" + (kind === "web-search" ? " web-search" : "")} {...idAttr}>
          {activityRowText(p)}
        </div>
      );
    }
    case "engine-marker":
      return (
        <div {...idAttr} className="marker-wrap">
          <EngineMarker payload={p as MarkerPayload} />
        </div>
      );
    case "assistant-message": {
      const text = str(p.text);
      const rows = fileRowsOf(p.files, fileStats);
      return (
        <div className="entry assistant-msg" {...idAttr}>
          {text ? <MarkdownView text={text} /> : null}
          {rows.length ? <FileRows rows={rows} onPreview={onPreview} /> : null}
          {actions ? <MessageActions entry={entry} text={text} actions={actions} mine={false} /> : null}
        </div>
      );
    }
    case "artifact":
    case "completion-report":
    case "exec-result":
      return (
        <div {...idAttr}>
          {entry.type === "artifact" ? (
            <DiffCard payload={p} />
          ) : entry.type === "exec-result" ? (
            <CheckCard result={p} />
          ) : (
            <ReportCard report={p} />
          )}
        </div>
      );
    default:
      // Decisions and proposals are placed by the transcripts themselves.
      return null;
  }
});
