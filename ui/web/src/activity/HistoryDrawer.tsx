// The activity panel ("기록"): a code task's runs, changes, checks and rollbacks, newest first, with
// a page per item, the commands that are still running and their live output.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { useCopiedFlag } from "../chat/useCopiedFlag";
import { WindowedRows, type Row as WRow } from "../chat/WindowedRows";
import { OutputView } from "./outputView";
import { elapsedText, lastLine, lineCount, runningOf, type LiveOutput, type LiveRecord } from "./toolOutput";
import {
  GROUPS,
  SHOWN_MARKERS,
  STOPPED_TEXT,
  checkText,
  clockText,
  commandView,
  durationText,
  fileView,
  filterCounts,
  listItems,
  rowFine,
  rowMark,
  rowStatus,
  shownChips,
  withDays,
  type Artifact,
  type Group,
  type Item,
  type Row,
  type Timeline,
} from "./timeline";

const CLAMP = 150;
const FOLLOW_SLACK = 8;
export const CUT_NOTICE = "앞부분은 에이전트가 잘라 냈어요";

export interface HistoryDrawerProps {
  timeline: Timeline;
  onClose: () => void;
  collab?: ReactNode;
  embedded?: boolean;
  focus?: boolean;
  onFocusChange?: (focus: boolean) => void;
  taskId: string;
  live: LiveOutput;
  missing: ReadonlySet<string>;
  onLoadOutput: (callId: string) => void;
  now?: number;
  // The diff of one file of a turn's artifact, drawn by the code transcript's diff card.
  renderDiff?: (artifact: Artifact, file: string) => ReactNode;
}

type Open = { kind: "item"; key: string } | { kind: "live"; call: string } | null;

const STATE_TEXT: Readonly<Record<string, string>> = { running: "실행 중", done: "끝남", failed: "오류", stopped: STOPPED_TEXT };

function startMs(r: LiveRecord): number {
  const t = Date.parse(r.startedAt);
  return Number.isNaN(t) ? NaN : t;
}

function elapsedOf(r: LiveRecord, now: number): number {
  const s = startMs(r);
  if (Number.isNaN(s)) return 0;
  const end = r.state === "running" ? now : Date.parse(r.endedAt);
  return Math.max(0, (Number.isNaN(end) ? now : end) - s);
}

function CopyButton({ text, disabled }: { text: string; disabled?: boolean }) {
  const [copied, setCopied] = useCopiedFlag(1200);
  const copy = () => {
    navigator.clipboard?.writeText(text).then(
      () => setCopied(true),
      () => undefined,
    );
  };
  return (
    <button type="button" className="hx-copy" disabled={disabled} onClick={copy}>
      {copied ? "복사됨" : "복사"}
    </button>
  );
}

function Clamped({ text, className }: { text: string; className?: string }) {
  const [whole, setWhole] = useState(false);
  const long = [...text].length > CLAMP;
  return (
    <>
      <pre className={(className ?? "hx-pre") + (long && !whole ? " clamped" : "")}>{text}</pre>
      {long ? (
        <button type="button" className="hx-more" onClick={() => setWhole(!whole)}>
          {whole ? "접기 ▴" : "전체 보기 ▾"}
        </button>
      ) : null}
    </>
  );
}

// The output follows its end while the reader is at the bottom; scrolled up, it stays and counts.
function OutputSection({ record, grow }: { record: LiveRecord; grow?: boolean }) {
  const output = record.output;
  const box = useRef<HTMLDivElement>(null);
  const view = useRef<OutputView | null>(null);
  const following = useRef(true);
  const lines = record.lines;
  const seenLines = useRef(lines);
  const [added, setAdded] = useState(0);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    view.current ??= new OutputView(el);
    view.current.set(output, record.epoch);
    if (following.current) {
      el.scrollTop = el.scrollHeight;
      seenLines.current = lines;
      setAdded(0);
    } else {
      setAdded(Math.max(0, lines - seenLines.current));
    }
  }, [output, lines, record.epoch]);
  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    const atEnd = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_SLACK;
    following.current = atEnd;
    if (atEnd) {
      seenLines.current = lines;
      setAdded(0);
    }
  };
  const toEnd = () => {
    const el = box.current;
    if (!el) return;
    following.current = true;
    el.scrollTop = el.scrollHeight;
    seenLines.current = lines;
    setAdded(0);
  };
  return (
    <div className={"hx-output" + (grow ? " grow" : "")}>
      <div className="hx-output-head">
        <span>출력 · {lines}줄</span>
        <CopyButton text={output} disabled={output === ""} />
      </div>
      {record.cut ? <div className="hx-cut">{CUT_NOTICE}</div> : null}
      <div className="hx-out" ref={box} onScroll={onScroll} tabIndex={0} role="log" aria-label="출력" />
      {added > 0 ? (
        <button type="button" className="hx-jump" onClick={toEnd}>
          ↓ 새 출력 {added}줄
        </button>
      ) : null}
    </div>
  );
}

function RowLine({ row }: { row: Row }) {
  if (row.kind !== "tool-run") {
    const f = fileView(row.file);
    return (
      <>
        <span className="hx-mark chg">[+]</span>
        <span className="hx-text">
          {f.name} <span className="dim">{f.folder}</span>
        </span>
        {row.artifact?.diff ? <span className="hx-status dim">diff</span> : null}
      </>
    );
  }
  const fine = rowFine(row);
  let text: ReactNode;
  if (row.group === "command") {
    const c = commandView(row.input || row.file, row.lines);
    text = (
      <>
        {c.command}
        {c.script ? <span className="dim"> {c.script}</span> : null}
      </>
    );
  } else {
    text = row.input ? `${row.tool ?? ""} ${row.input}` : row.file;
  }
  // A stopped run is neither fine nor a failure.
  return (
    <>
      <span className={"hx-mark" + (fine || row.stopped ? "" : " bad")}>{rowMark(row)}</span>
      <span className="hx-text">{text}</span>
      <span className={"hx-status" + (fine ? " ok" : row.stopped ? "" : " no")}>{rowStatus(row)}</span>
    </>
  );
}

// A row's words in its light form (a block far from view): what find reaches.
function itemText(it: Item): string {
  let body: string;
  if (it.type === "row") {
    const r = it.row;
    if (r.kind !== "tool-run") {
      const f = fileView(r.file);
      body = "[+] " + f.name + " " + f.folder;
    } else if (r.group === "command") {
      const c = commandView(r.input || r.file, r.lines);
      body = rowMark(r) + " " + c.command + (c.script ? " " + c.script : "") + " " + rowStatus(r);
    } else {
      body = rowMark(r) + " " + (r.input ? `${r.tool ?? ""} ${r.input}` : r.file) + " " + rowStatus(r);
    }
  } else if (it.type === "check") body = (it.check.pass ? "[#] " : "[!] ") + checkText(it.check);
  else body = "[↺] " + SHOWN_MARKERS[it.marker.kind];
  return clockText(it.time) + " " + body;
}

// About one line a row, for the scrollbar until a block is drawn.
const historyBlockHeight = (rows: readonly WRow[]) => Math.max(1, rows.length * 30);
const HISTORY_FIRST_ROWS = 48;

function itemFailed(it: Item): boolean {
  if (it.type === "row") return !rowFine(it.row) && !it.row.stopped;
  if (it.type === "check") return !it.check.pass;
  return true;
}

const ListRow = memo(function ListRow({ item, selected, onOpen }: { item: Item; selected: boolean; onOpen: (key: string) => void }) {
  let body: ReactNode;
  if (item.type === "row") body = <RowLine row={item.row} />;
  else if (item.type === "check")
    body = (
      <>
        <span className={"hx-mark " + (item.check.pass ? "chk" : "bad")}>{item.check.pass ? "[#]" : "[!]"}</span>
        <span className="hx-text">{checkText(item.check)}</span>
      </>
    );
  else
    body = (
      <>
        <span className="hx-mark bad">[↺]</span>
        <span className="hx-text">{SHOWN_MARKERS[item.marker.kind]}</span>
      </>
    );
  return (
    <button
      type="button"
      className={"hx-row" + (itemFailed(item) ? " failed" : "") + (selected ? " sel" : "")}
      title="자세히 보기"
      aria-current={selected ? "true" : undefined}
      data-key={item.key}
      onClick={() => onOpen(item.key)}
    >
      <span className="hx-time">{clockText(item.time)}</span>
      {body}
    </button>
  );
});

function PageHead({ mark, label, time, turn }: { mark: string; label: string; time: string; turn: number }) {
  return (
    <div className="hx-page-head">
      <span className="hx-page-title">
        {mark} {label}
      </span>
      <span className="hx-page-when">
        {clockText(time, true)} · Turn {turn}
      </span>
    </div>
  );
}

function ToolRunPage({
  row,
  record,
  missing,
  onLoadOutput,
}: {
  row: Row;
  record?: LiveRecord;
  missing: boolean;
  onLoadOutput: (c: string) => void;
}) {
  const callId = row.callId;
  const asked = useRef(false);
  useEffect(() => {
    if (callId && !record && !missing && !asked.current) {
      asked.current = true;
      onLoadOutput(callId);
    }
  }, [callId, record, missing, onLoadOutput]);
  const command = row.group === "command";
  const label = command ? "명령" : row.group === "mcp" ? "MCP · " + (row.tool ?? "") : "도구 · " + (row.tool ?? "");
  const raw = row.input || row.file;
  const c = command ? commandView(raw, row.lines) : { command: raw, folder: "", script: "" };
  const fine = rowFine(row);
  let meta = row.stopped
    ? STOPPED_TEXT
    : fine
      ? "✓ " + (row.exit !== undefined ? "종료 " + row.exit : "끝남")
      : row.exit !== undefined && row.exit !== 0
        ? "✗ 종료 " + row.exit
        : "✗ 도구 오류";
  if (row.durationMs !== undefined) meta += " · " + durationText(row.durationMs);
  return (
    <>
      <PageHead mark={rowMark(row)} label={label} time={row.time} turn={row.turn} />
      <div className="hx-block">
        <div className="hx-block-head">
          <span>{row.failed ? "오류" : command ? "명령" : "입력"}</span>
          <CopyButton text={raw} />
        </div>
        <Clamped text={raw} />
      </div>
      <div className={"hx-meta" + (fine ? " ok" : row.stopped ? "" : " no")}>
        {meta}
        {c.folder ? <span className="dim"> · 폴더 {c.folder}</span> : null}
        {c.script ? <span className="dim"> · {c.script}</span> : null}
      </div>
      {record ? <OutputSection record={record} /> : null}
    </>
  );
}

function ChangePage({ row, renderDiff }: { row: Row; renderDiff?: HistoryDrawerProps["renderDiff"] }) {
  const f = fileView(row.file);
  return (
    <>
      <PageHead mark="[+]" label={"변경 · " + f.name} time={row.time} turn={row.turn} />
      <div className="hx-path">
        <span className="dim">{f.folder}</span>
        {f.name}
      </div>
      {row.artifact?.diff && renderDiff ? renderDiff(row.artifact, row.file) : null}
    </>
  );
}

function DetailPage(props: {
  item: Item;
  live: LiveOutput;
  missing: ReadonlySet<string>;
  onLoadOutput: (c: string) => void;
  renderDiff?: HistoryDrawerProps["renderDiff"];
}) {
  const { item } = props;
  if (item.type === "row") {
    const r = item.row;
    if (r.kind === "tool-run")
      return (
        <ToolRunPage
          row={r}
          record={r.callId ? props.live.get(r.callId) : undefined}
          missing={!!r.callId && props.missing.has(r.callId)}
          onLoadOutput={props.onLoadOutput}
        />
      );
    return <ChangePage row={r} renderDiff={props.renderDiff} />;
  }
  if (item.type === "check") {
    const c = item.check;
    return (
      <>
        <PageHead mark={c.pass ? "[#]" : "[!]"} label={c.pass ? "검증 통과" : "검증 실패"} time={c.time} turn={c.turn} />
        {c.checks.map((x, i) => (
          <div key={i} className={"hx-check " + (x.pass ? "pass" : "fail")}>
            <div className="hx-check-head">
              {x.pass ? "[#]" : "[!]"} {x.name ?? ""}
              {c.regression && !x.pass ? " [REGRESSION]" : ""}
            </div>
            <pre className="hx-pre">{x.output ?? ""}</pre>
          </div>
        ))}
      </>
    );
  }
  return (
    <>
      <PageHead mark="[↺]" label={SHOWN_MARKERS[item.marker.kind]} time={item.marker.time} turn={item.marker.turn} />
      {item.marker.detail ? <p className="hx-note">{item.marker.detail}</p> : null}
    </>
  );
}

function LivePage({ record, now }: { record: LiveRecord; now: number }) {
  const c = commandView(record.command, lineCount(record.command));
  const running = record.state === "running";
  return (
    <div className="hx-live">
      <div className="hx-page-head">
        <span className="hx-page-title">
          {running ? "●" : "$"} 명령 · {STATE_TEXT[record.state] ?? record.state}
        </span>
        <span className="hx-page-when">
          {elapsedText(elapsedOf(record, now))}
          {record.timeoutMs ? " / " + elapsedText(record.timeoutMs) : ""}
        </span>
      </div>
      <Clamped text={c.command} />
      {c.folder || c.script ? (
        <div className="hx-meta dim">
          {c.folder ? "폴더 " + c.folder : ""}
          {c.folder && c.script ? " · " : ""}
          {c.script}
        </div>
      ) : null}
      <OutputSection record={record} grow />
    </div>
  );
}

function RunCard({ record, now, onOpen }: { record: LiveRecord; now: number; onOpen: (call: string) => void }) {
  const c = commandView(record.command, lineCount(record.command));
  const elapsed = elapsedOf(record, now);
  const share = record.timeoutMs ? Math.min(100, (elapsed / record.timeoutMs) * 100) : 0;
  return (
    <button type="button" className="hx-run" title="출력 보기" onClick={() => onOpen(record.callId)}>
      <span className="hx-run-head">
        <span className="hx-run-dot">●</span> 명령{" "}
        <span className="hx-run-time">
          {elapsedText(elapsed)}
          {record.timeoutMs ? " / " + elapsedText(record.timeoutMs) : ""}
        </span>
      </span>
      <span className="hx-run-cmd">
        {c.command}
        {c.script ? <span className="dim"> {c.script}</span> : null}
      </span>
      {record.timeoutMs ? (
        <span className="hx-run-bar">
          <span style={{ width: share + "%" }} />
        </span>
      ) : null}
      <span className="hx-run-tail">{lastLine(record.output)}</span>
    </button>
  );
}

export function HistoryDrawer(props: HistoryDrawerProps) {
  const { timeline, embedded, focus, onFocusChange, taskId, live, missing, onLoadOutput } = props;
  const [filter, setFilter] = useState<Group>("all");
  const [open, setOpen] = useState<Open>(null);
  const [tick, setTick] = useState(() => Date.now());
  const now = props.now ?? tick;

  const items = useMemo(() => listItems(timeline, filter), [timeline, filter]);
  const counts = useMemo(() => filterCounts(timeline), [timeline]);
  const chips = useMemo(() => shownChips(counts, filter), [counts, filter]);
  const running = useMemo(() => runningOf(live, taskId), [live, taskId]);
  const liveRecord = open?.kind === "live" ? live.get(open.call) : undefined;
  const ticking = props.now === undefined && (running.length > 0 || liveRecord?.state === "running");
  useEffect(() => {
    if (!ticking) return;
    const t = window.setInterval(() => setTick(Date.now()), 1000);
    return () => window.clearInterval(t);
  }, [ticking]);

  // Day lines are dated against today; the day changes rarely enough that the list's own redraws
  // keep them right.
  const listed = useMemo(() => withDays(items, new Date()), [items]);
  let index = open?.kind === "item" ? items.findIndex((i) => i.key === open.key) : -1;
  if (focus && !open && items.length > 0) index = 0;
  const selected = index >= 0 ? items[index] : undefined;

  const openItem = useCallback((key: string) => setOpen({ kind: "item", key }), []);
  // Drawn as the conversation is: only the blocks near the view in full, the rest as their text.
  const selectedKey = selected?.key;
  const rows = useMemo<WRow[]>(
    () =>
      listed.map((it) =>
        it.type === "day"
          ? { key: it.key, text: it.label, deps: [it.label], render: () => <div className="hx-day">{it.label}</div> }
          : {
              key: it.key,
              text: itemText(it),
              deps: [it, it.key === selectedKey, openItem],
              render: () => <ListRow item={it} selected={it.key === selectedKey} onOpen={openItem} />,
            },
      ),
    [listed, selectedKey, openItem],
  );
  // The row that opened a page leaves the screen with the list: the page takes the focus, so the
  // keyboard (Escape included) stays in the panel, and the list gives it back to the row.
  const detailRef = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const lastOpened = useRef<string | null>(null);
  const openKey = open?.kind === "item" ? open.key : open?.kind === "live" ? "live:" + open.call : null;
  useEffect(() => {
    if (focus) return;
    if (openKey) {
      lastOpened.current = openKey;
      detailRef.current?.focus({ preventScroll: true });
    } else if (lastOpened.current) {
      const key = lastOpened.current;
      lastOpened.current = null;
      // A row far down may be drawn only as text by now: the list itself takes the keyboard then.
      const row =
        listRef.current?.querySelector<HTMLElement>(`[data-key="${CSS.escape(key)}"]`) ??
        listRef.current?.querySelector<HTMLElement>(".hx-row");
      row?.focus({ preventScroll: true });
    }
  }, [openKey, focus]);
  const openLive = useCallback(
    (call: string) => {
      const row = items.find((i) => i.type === "row" && i.row.callId === call);
      setOpen(row ? { kind: "item", key: row.key } : { kind: "live", call });
    },
    [items],
  );
  const choose = (g: Group) => {
    setFilter(g);
    setOpen(null);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "Escape" || e.defaultPrevented) return;
    if (focus) {
      e.preventDefault();
      onFocusChange?.(false);
    } else if (open) {
      e.preventDefault();
      setOpen(null);
    }
  };
  // Enlarged, Escape anywhere leaves the enlarged view unless someone else took it first.
  useEffect(() => {
    if (!focus) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) onFocusChange?.(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [focus, onFocusChange]);

  const list = (
    <div className="hx-list-wrap">
      {running.length ? (
        <div className="hx-running">
          <div className="drawer-section-label">실행 중 {running.length}</div>
          {running.map((r) => (
            <RunCard key={r.callId} record={r} now={now} onOpen={openLive} />
          ))}
        </div>
      ) : null}
      <div className="hx-chips" role="toolbar" aria-label="기록 종류">
        {chips.map((g) => (
          <button
            key={g}
            type="button"
            className={"hx-chip" + (g === filter ? " on" : "")}
            aria-pressed={g === filter}
            onClick={() => choose(g)}
          >
            {GROUPS.find((x) => x.id === g)?.label} {counts.get(g) ?? 0}
          </button>
        ))}
        {embedded && !focus ? (
          <button type="button" className="hx-grow" title="대화 자리까지 펼쳐 크게 보기" onClick={() => onFocusChange?.(true)}>
            ⤢ 크게
          </button>
        ) : null}
        {focus ? (
          <button type="button" className="hx-grow" title="원래 크기로 (esc)" onClick={() => onFocusChange?.(false)}>
            ⤡ 원래 크기 · esc
          </button>
        ) : null}
      </div>
      {listed.length === 0 ? (
        <div className="hx-empty">[ ] 아직 기록 없음</div>
      ) : (
        <div className="hx-list" ref={listRef}>
          <WindowedRows rows={rows} initialRows={HISTORY_FIRST_ROWS} scroller=".hx-list-wrap" from="start" estimate={historyBlockHeight} />
        </div>
      )}
      {props.collab}
    </div>
  );

  const detail = (() => {
    if (open?.kind === "live") {
      const back = focus ? null : (
        <button type="button" className="hx-back" onClick={() => setOpen(null)}>
          ← 기록
        </button>
      );
      return (
        <div className="hx-detail" ref={detailRef} tabIndex={-1}>
          <div className="hx-nav">{back}</div>
          {liveRecord ? <LivePage record={liveRecord} now={now} /> : <div className="hx-empty">[ ] 출력이 남아 있지 않습니다</div>}
        </div>
      );
    }
    if (!selected) return null;
    return (
      <div className="hx-detail" ref={detailRef} tabIndex={-1}>
        <div className="hx-nav">
          {focus ? null : (
            <button type="button" className="hx-back" onClick={() => setOpen(null)}>
              ← 기록
            </button>
          )}
          <span className="hx-nav-spacer" />
          <button type="button" title="더 최근 것" disabled={index <= 0} onClick={() => openItem(items[index - 1].key)}>
            ‹ 이전
          </button>
          <button type="button" title="더 오래된 것" disabled={index >= items.length - 1} onClick={() => openItem(items[index + 1].key)}>
            다음 ›
          </button>
        </div>
        <DetailPage item={selected} live={live} missing={missing} onLoadOutput={onLoadOutput} renderDiff={props.renderDiff} />
      </div>
    );
  })();

  return (
    <section className={"drawer history" + (focus ? " focus" : "") + (embedded ? " embedded" : "")} aria-label="기록" onKeyDown={onKeyDown}>
      {embedded ? null : (
        <div className="drawer-head">
          <span className="drawer-title">기록</span>
          <button type="button" className="drawer-close" title="닫기" onClick={props.onClose}>
            [x]
          </button>
        </div>
      )}
      {focus ? (
        <div className="hx-split">
          {list}
          {detail}
        </div>
      ) : open && detail ? (
        detail
      ) : (
        list
      )}
    </section>
  );
}
