// The whole log of a chat conversation, with the bubble of a reply still streaming.
import { useEffect, useMemo, useState, type ReactNode } from "react";
import type { Entry } from "../api/types";
import { AssembleMessage } from "../assemble/views";
import type { TaskLog } from "../state/taskLog";
import { MarkdownView } from "./MarkdownView";
import { EntryView, MessageActions, type MessageActionsSpec } from "./entries";
import {
  CUT_NOTE,
  FLASH_NOTICE,
  SLOW_ANSWER_MS,
  SLOW_ANSWER_TEXT,
  activityMaps,
  chatItems,
  chatNotice,
  itemText,
  streamBlocks,
} from "./format";
import { WindowedRows, type Row } from "./WindowedRows";
import { useSteadyText } from "./steadyText";

import type { PreviewTarget } from "../sidepanel/tabs";
export type { PreviewTarget };

export function ImplementCard({
  entry,
  onImplement,
  busy = false,
  superseded,
}: {
  entry: Entry;
  onImplement?: (brief: string) => void;
  busy?: boolean;
  superseded: boolean;
}): ReactNode {
  const [open, setOpen] = useState(false);
  const brief = typeof entry.payload?.brief === "string" ? entry.payload.brief : "";
  if (!brief) return null;
  return (
    <div className={"entry implement-card" + (superseded ? " superseded" : "")} data-entry-id={entry.id}>
      <div className="ic-head">
        <span>{superseded ? "[×] 이전 구현 제안" : "[→] 구현 준비가 된 것 같아요"}</span>
        <button type="button" className="btn-link" onClick={() => setOpen(!open)} aria-expanded={open}>
          {open ? "브리프 접기" : "브리프 보기"}
        </button>
      </div>
      {open ? <MarkdownView text={brief} /> : null}
      {superseded ? (
        <div className="muted">이후 대화가 반영된 새 제안으로 대체되었습니다.</div>
      ) : (
        <>
          <button
            type="button"
            className="btn"
            title="이 브리프로 code 태스크를 시작합니다 (전송 전에 수정할 수 있어요)"
            disabled={busy || !onImplement}
            onClick={() => onImplement?.(brief)}
          >
            {busy ? "[~] 여는 중…" : "[→] 이 브리프로 구현 시작"}
          </button>
          <div className="muted">code 레인은 파일을 수정하고 명령을 실행합니다.</div>
        </>
      )}
    </div>
  );
}

export interface ChatTranscriptProps {
  group: TaskLog | undefined;
  working: boolean;
  streamingText: string;
  onImplement?: (brief: string) => void;
  implementBusy?: boolean;
  onPreview?: (t: PreviewTarget) => void;
  flashFallback?: boolean;
  onFork?: (entry: Entry, inclusive: boolean) => void;
  onRewind?: (entry: Entry, files: boolean) => void;
  // Text of replies cut off before their message, by the id of the marker that ended them.
  cutTexts?: ReadonlyMap<string, string>;
}

const NO_CUTS: ReadonlyMap<string, string> = new Map();
const NO_ACTIONS: MessageActionsSpec = {};

// What a stopped or failed reply had streamed: kept in view, marked as not the final answer.
function CutReply({ entry, text }: { entry: Entry; text: string }) {
  return (
    <div className="entry assistant-msg cut-reply">
      <MarkdownView text={text} />
      <div className="cut-note muted">{CUT_NOTE}</div>
      <MessageActions entry={entry} text={text} actions={NO_ACTIONS} mine={false} />
    </div>
  );
}

// The reply while it streams: finished paragraphs keep their drawing, the growing one is parsed
// again only as often as its length allows.
function StreamingReply({ text }: { text: string }) {
  const shown = useSteadyText(text);
  const blocks = useMemo(() => streamBlocks(shown), [shown]);
  return (
    <div className="entry assistant-msg streaming">
      <div className="stream-blocks">
        {blocks.map((b, i) => (
          <MarkdownView key={i} text={b} plain />
        ))}
      </div>
      <span className="stream-cursor">▍</span>
    </div>
  );
}

export function ChatTranscript({
  group,
  working,
  streamingText,
  onImplement,
  implementBusy = false,
  onPreview,
  flashFallback = false,
  onFork,
  onRewind,
  cutTexts = NO_CUTS,
}: ChatTranscriptProps) {
  const entries = useMemo(() => (group ? group.turns.flatMap((t) => t.entries) : []), [group]);
  const items = useMemo(() => chatItems(entries), [entries]);
  const maps = useMemo(() => activityMaps(entries), [entries]);
  const preview = useMemo(
    () =>
      onPreview
        ? (path: string) => {
            const b = maps.before.get(path);
            onPreview({ path, before: b?.before, beforeTruncated: b?.truncated, openedAt: Date.now() });
          }
        : undefined,
    [onPreview, maps],
  );
  const actions = useMemo<MessageActionsSpec>(() => (working ? NO_ACTIONS : { onFork, onRewind }), [working, onFork, onRewind]);
  const hasAssemble = items.some((i) => i.type === "assemble");
  const last = items.at(-1);
  const closed = last?.type === "entry" && last.entry.type === "assistant-message";
  const rows = useMemo(() => {
    const out: Row[] = [];
    for (const it of items) {
      if (it.type === "assemble") {
        const calls = it.group.calls;
        out.push({
          key: "g:" + it.group.id,
          text: itemText(it),
          deps: calls,
          render: () => <AssembleMessage payload={calls[calls.length - 1]} calls={calls} />,
        });
        continue;
      }
      const entry = it.entry;
      if (it.type === "proposal") {
        const superseded = it.superseded;
        out.push({
          key: entry.id,
          text: itemText(it),
          deps: [entry, superseded, onImplement, implementBusy],
          render: () => <ImplementCard entry={entry} onImplement={onImplement} busy={implementBusy} superseded={superseded} />,
        });
        continue;
      }
      if (it.type === "cut") {
        const text = typeof entry.payload?.text === "string" ? entry.payload.text : "";
        out.push({ key: entry.id, text: itemText(it), deps: [entry], render: () => <CutReply entry={entry} text={text} /> });
        continue;
      }
      const cut = entry.type === "engine-marker" ? cutTexts.get(entry.id) : undefined;
      if (cut) {
        out.push({ key: "cut:" + entry.id, text: cut, deps: [entry, cut], render: () => <CutReply entry={entry} text={cut} /> });
      }
      out.push({
        key: entry.id,
        text: itemText(it),
        deps: [entry, preview, maps.stats, actions],
        render: () => <EntryView entry={entry} onPreview={preview} fileStats={maps.stats} actions={actions} />,
      });
    }
    return out;
  }, [items, cutTexts, onImplement, implementBusy, preview, maps, actions]);
  return (
    <div className="task-block chat-block">
      <div className="chat-notice muted">{chatNotice(hasAssemble)}</div>
      {flashFallback ? <div className="chat-notice muted">{FLASH_NOTICE}</div> : null}
      <WindowedRows rows={rows} />
      {working && !closed ? streamingText ? <StreamingReply text={streamingText} /> : <WorkingLine key={items.length} /> : null}
    </div>
  );
}

// Waiting for the answer's first piece. A provider that stays silent is waited for still, but after
// a while the user is told, and that the answer can be stopped. A new row starts the wait anew.
function WorkingLine() {
  const [slow, setSlow] = useState(false);
  useEffect(() => {
    const t = setTimeout(() => setSlow(true), SLOW_ANSWER_MS);
    return () => clearTimeout(t);
  }, []);
  return (
    <div className="working-line muted">
      <span className="dots" aria-hidden="true">
        ···
      </span>{" "}
      응답 생성 중…
      {slow ? (
        <div className="slow-answer" role="status">
          {SLOW_ANSWER_TEXT}
        </div>
      ) : null}
    </div>
  );
}
