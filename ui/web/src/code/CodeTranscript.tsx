// The log of a code task, turn by turn: the agent's tool steps folded into groups, its messages
// between them, and the report, written files and decision that close a finished turn.
import { memo, useMemo, useState, type ReactNode } from "react";
import type { Entry, Task } from "../api/types";
import { AssembleMessage } from "../assemble/views";
import { EntryView, FileRows, MessageActions, type MessageActionsSpec } from "../chat/entries";
import { CUT_NOTE, statusMark } from "../chat/format";
import { MarkdownView } from "../chat/MarkdownView";
import { BLOCK_ROWS, WindowedRows, type Row } from "../chat/WindowedRows";
import type { Hunk } from "./gitDiff";
import { useSteadyText } from "../chat/steadyText";
import { reasoningLabel } from "../composer/rules";
import { conversationTitle, subMarkText, subResultBlock, subStateText, subView, type SubRow } from "../sidebar/tree";
import type { ProducerStream, TaskLog, Turn } from "../state/taskLog";
import {
  decisionText,
  groupCounts,
  groupDuration,
  lastStepText,
  layoutTurn,
  turnText,
  type Step,
  type StepGroup as GroupData,
} from "./steps";

// Opens a file of the work folder, with the turn's change to it when the turn's diff has one.
export type FilePreview = (path: string, change?: readonly Hunk[]) => void;

export interface SubsLookup {
  tasks: ReadonlyMap<string, Task>;
  modelLabel: (id: string) => string;
  onOpen?: (taskId: string) => void;
}

function ToolStep({ step }: { step: Step }) {
  return (
    <div className={"step s-" + (step.status || "pending")} data-entry-id={step.id}>
      <span className="marker">{statusMark(step.status)}</span> <span className="verb">{step.verb}</span>{" "}
      <span className="what" title={step.what}>
        {step.what}
      </span>
    </div>
  );
}

function ThinkStep({ step }: { step: Step }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="step-think" data-entry-id={step.id}>
      <button type="button" className="step think clickable" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="marker">{open ? "[-]" : "[+]"}</span> <span className="verb">생각</span> <span className="what">{step.what}</span>
      </button>
      {open ? (
        <div className="reasoning-body">
          <MarkdownView text={step.text} />
        </div>
      ) : null}
    </div>
  );
}

function StepView({ step }: { step: Step }) {
  return step.kind === "think" ? <ThinkStep step={step} /> : <ToolStep step={step} />;
}

function StepList({ steps }: { steps: readonly Step[] }) {
  return (
    <div className="step-body">
      {steps.map((s) => (
        <StepView key={s.id} step={s} />
      ))}
    </div>
  );
}

export function StepGroup({ group, live }: { group: GroupData; live: boolean }) {
  const [open, setOpen] = useState(false);
  const counts = groupCounts(group.steps);
  if (live) {
    return (
      <div className="step-group live">
        <div className="step-head">
          <span className="marker">[~]</span> <span className="counts">{counts}</span> <span className="took">진행 중</span>
        </div>
        <StepList steps={group.steps} />
      </div>
    );
  }
  if (group.steps.length === 1) return <StepView step={group.steps[0]} />;
  const last = lastStepText(group.steps);
  const took = groupDuration(group);
  return (
    <div className="step-group">
      <button type="button" className="step-head clickable" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="marker">{open ? "[-]" : "[+]"}</span> <span className="counts">{counts}</span>
        {last ? <span className="last"> — 마지막: {last}</span> : null}
        {took ? <span className="took">{took}</span> : null}
      </button>
      {open ? <StepList steps={group.steps} /> : null}
    </div>
  );
}

export function SubsessionRow({ row, turnRunning, subs }: { row: SubRow; turnRunning: boolean; subs?: SubsLookup }) {
  const [open, setOpen] = useState(false);
  const child = subs?.tasks.get(row.taskId);
  const v = subView(row, turnRunning && (!child || child.sub_state === "running"));
  const label = v.model ? subs?.modelLabel(v.model) || v.model : "";
  const block = subResultBlock(v);
  return (
    <div className={"sub-row" + (v.state === "running" ? " live" : "")} data-entry-id={row.key}>
      <button type="button" className="sub-head clickable" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="marker">{subMarkText(v, open)}</span> <span className="who">{label ? "하위 세션 · " + label : "하위 세션"}</span>
        {v.title ? <span className="title"> — {v.title}</span> : null}
        <span className="took">{subStateText(v)}</span>
      </button>
      {open ? (
        <div className="sub-body">
          <div className="sub-field">
            <span className="k">맡긴 일</span> <span className="v">{v.instruction}</span>
          </div>
          {block ? (
            <div className="sub-field">
              <span className="k">{block.label}</span> <span className="v">{block.text}</span>
            </div>
          ) : null}
          {block?.label === "결과" && v.resultCut ? <div className="sub-note muted">(길어서 줄임 — 전체는 하위 세션에서)</div> : null}
          {child && subs?.onOpen ? (
            <button type="button" className="sub-open btn-link" onClick={() => subs.onOpen?.(row.taskId)}>
              하위 세션 열기 →
            </button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

export function ParentButton({ parent, onSelect }: { parent: Task; onSelect: (id: string) => void }) {
  const title = conversationTitle(parent, parent.id);
  return (
    <button type="button" className="parent-button btn-link" title={title} onClick={() => onSelect(parent.id)}>
      ↰ {title}
    </button>
  );
}

export function SubsessionBar({
  model,
  reasoning,
  running,
  onStop,
}: {
  model: string;
  reasoning: string;
  running: boolean;
  onStop: () => void;
}) {
  return (
    <div className="composer composer-shell sub-bar">
      <span className="sub-bar-text">
        {model ? (
          <>
            <strong>{model}</strong> ·{" "}
          </>
        ) : null}
        추론 {reasoningLabel(reasoning)}
      </span>
      {running ? (
        <button type="button" className="btn sm secondary" title="이 하위 세션 중단" onClick={onStop}>
          [■] 중단
        </button>
      ) : null}
    </div>
  );
}

const NO_ACTIONS: MessageActionsSpec = {};
const SUB_FROM = "부모 세션이 맡긴 일";

export interface TurnViewProps {
  turn: Turn;
  pending: boolean;
  settled: boolean;
  onPreview?: FilePreview;
  actions: MessageActionsSpec;
  repoDir?: string;
  subSession: boolean;
  subs?: SubsLookup;
  // Text of the agent's messages a run's error cut off before they were recorded, by the error's id.
  cutTexts: ReadonlyMap<string, string>;
}

const NO_CUTS: ReadonlyMap<string, string> = new Map();

// What the agent's message had streamed when an error ended the run: kept in view above the error,
// marked as not the final result.
function CutMessage({ text }: { text: string }) {
  return (
    <div className="entry assistant-msg cut-reply">
      <MarkdownView text={text} />
      <div className="cut-note muted">{CUT_NOTE}</div>
    </div>
  );
}

function messageText(e: Entry): string {
  const d = e.payload?.detail;
  return typeof d === "string" ? d : "";
}

// Memoised per turn: the transcript redraws for every streamed piece of text.
export const TurnView = memo(function TurnView({ turn, settled, onPreview, actions, repoDir, subSession, subs, cutTexts }: TurnViewProps) {
  const layout = useMemo(() => layoutTurn(turn.entries, settled, repoDir), [turn.entries, settled, repoDir]);
  const { digest, items, closing, live, lastMessage } = layout;
  const out: ReactNode[] = [];
  for (const it of items) {
    if (it.type === "step-group") out.push(<StepGroup key={"g:" + it.id} group={it} live={it === live} />);
    else if (it.type === "assemble-group") {
      out.push(<AssembleMessage key={"a:" + it.id} payload={it.calls[it.calls.length - 1]} calls={it.calls} />);
    } else if (it.type === "sub") out.push(<SubsessionRow key={it.entry.id} row={it.row} turnRunning={!settled} subs={subs} />);
    else {
      const e = it.entry;
      const mine = e.type === "user-instruction";
      const cut = cutTexts.get(e.id);
      if (cut) out.push(<CutMessage key={"cut:" + e.id} text={cut} />);
      out.push(
        <EntryView
          key={e.id}
          entry={e}
          onPreview={onPreview}
          actions={mine ? actions : undefined}
          bubbleFrom={mine && subSession ? SUB_FROM : undefined}
        />,
      );
    }
  }
  if (settled) {
    if (digest.reportMessage) out.push(<EntryView key="report-message" entry={digest.reportMessage} />);
    if (digest.report) out.push(<EntryView key="report" entry={digest.report} />);
    out.push(<FileRows key="files" rows={digest.files} onPreview={onPreview} />);
  }
  if (lastMessage && (settled || lastMessage !== digest.reportMessage)) {
    out.push(
      <div key="turn-actions" className="entry assistant-msg turn-actions">
        <MessageActions entry={lastMessage} text={messageText(lastMessage)} actions={{ onFork: actions.onFork }} mine={false} />
      </div>,
    );
  }
  if (digest.decision && !subSession) {
    const d = decisionText(digest.decision);
    out.push(
      <div key="decision" className="verdict-line" data-entry-id={digest.decisionId}>
        <span className="badge">{d.badge}</span> <span className="vl-note">{d.text}</span>
        <span className="vl-rule" />
      </div>,
    );
  }
  for (const e of closing) {
    const cut = cutTexts.get(e.id);
    if (cut) out.push(<CutMessage key={"cut:" + e.id} text={cut} />);
    out.push(<EntryView key={e.id} entry={e} />);
  }
  return (
    <div className="turn" data-turn={turn.n}>
      {out}
    </div>
  );
});

function StreamBlock({ stream }: { stream: ProducerStream }) {
  const [open, setOpen] = useState(true);
  const text = useSteadyText(stream.text);
  if (!stream.reasoning && !stream.text) return null;
  return (
    <div className="task-block streaming-msg">
      {stream.reasoning ? (
        <div className="stream-reasoning">
          <button type="button" className="reasoning-toggle btn-link" aria-expanded={open} onClick={() => setOpen(!open)}>
            [~] 생각
          </button>
          {open ? <div className="reasoning-body">{stream.reasoning}</div> : null}
        </div>
      ) : null}
      {text ? (
        <div className="entry assistant-msg streaming">
          <MarkdownView text={text} />
        </div>
      ) : null}
    </div>
  );
}

export interface CodeTranscriptProps {
  group: TaskLog | undefined;
  streaming?: ProducerStream;
  pendingVerdictTurn?: number;
  onPreview?: FilePreview;
  working?: boolean;
  onFork?: (entry: Entry, inclusive: boolean) => void;
  onRewind?: (entry: Entry, files: boolean) => void;
  canRewindFiles?: boolean;
  repoDir?: string;
  subs?: SubsLookup;
  subSession?: boolean;
  cutTexts?: ReadonlyMap<string, string>;
}

export function CodeTranscript({
  group,
  streaming,
  pendingVerdictTurn,
  onPreview,
  working = false,
  onFork,
  onRewind,
  canRewindFiles = false,
  repoDir,
  subs,
  subSession = false,
  cutTexts = NO_CUTS,
}: CodeTranscriptProps) {
  const actions = useMemo<MessageActionsSpec>(
    () => (working ? NO_ACTIONS : { onFork, onRewind, rewindFiles: canRewindFiles }),
    [working, onFork, onRewind, canRewindFiles],
  );
  const turns = group?.turns;
  const rows = useMemo(() => {
    const out: Row[] = [];
    if (!turns) return out;
    turns.forEach((turn, i) => {
      const pending = turn.n === pendingVerdictTurn;
      const settled = !(working && i === turns.length - 1 && !pending);
      out.push({
        key: "turn:" + turn.n,
        text: turnText(turn.entries),
        deps: [turn, pending, settled, onPreview, actions, repoDir, subSession, subs, cutTexts],
        render: () => (
          <TurnView
            turn={turn}
            pending={pending}
            settled={settled}
            onPreview={onPreview}
            actions={actions}
            repoDir={repoDir}
            subSession={subSession}
            subs={subs}
            cutTexts={cutTexts}
          />
        ),
      });
    });
    return out;
  }, [turns, pendingVerdictTurn, working, onPreview, actions, repoDir, subSession, subs, cutTexts]);
  return (
    <>
      <div className="task-block code-transcript">
        {/* A turn is at least a screen's share: one full block of them covers the view on opening. */}
        <WindowedRows rows={rows} initialRows={BLOCK_ROWS} />
      </div>
      {streaming ? <StreamBlock stream={streaming} /> : null}
    </>
  );
}
