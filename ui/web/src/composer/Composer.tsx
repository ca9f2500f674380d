// The message box: text, attachments (picked, dropped or pasted; PDFs read in the page), the
// input settings that travel with a message, and the send, steer, interrupt and stop buttons.
import { useEffect, useLayoutEffect, useRef, useState, type ClipboardEvent, type DragEvent, type KeyboardEvent } from "react";
import type { AssembleConfig, Attachment, ModelInfo, SubsessionPolicy } from "../api/types";
import { AttachmentChips } from "./AttachmentChips";
import { base64ToBytes, toWire } from "./attachments";
import { draftOf, keepDraft } from "./drafts";
import { composerLeaving, focusComposerNext, takeComposerFocus } from "./focus";
import { useAlive, useAutoGrow, usePanelDismiss } from "./hooks";
import {
  ASSEMBLE_INVALID,
  SEND_STALL_MS,
  assembleInvalid,
  canSend,
  imageNotice,
  levelsOf,
  placeholder,
  steeringState,
  summaryParts,
  type TurnCaps,
} from "./rules";
import { SendControls } from "./SendControls";
import { SettingsPanel } from "./SettingsPanel";
import { useAttachments } from "./useAttachments";
import { enterPressed } from "../components/keys";

export type SubmitFn = (text: string, mode: string, attachments: Attachment[]) => Promise<boolean | void> | boolean | void;

export interface ComposerProps {
  kind?: "chat" | "code";
  running: boolean;
  followup?: boolean;
  models: readonly ModelInfo[];
  model: string;
  onModelChange?: (id: string) => void;
  initialMode?: string;
  autoLocked?: boolean;
  prefill?: { text: string; marker: unknown } | null;
  gateOpen?: boolean;
  onSubmit: SubmitFn;
  onStop?: () => void;
  // Gives up on the send the composer waits on (its requests); the text stays.
  onAbandon?: () => void;
  onInterrupt?: SubmitFn;
  steer?: boolean;
  assemble?: AssembleConfig;
  assembleModels?: readonly ModelInfo[];
  onAssembleChange?: (a: AssembleConfig) => void;
  reasoning?: string;
  onReasoningChange?: (level: string) => void;
  subsessions?: SubsessionPolicy;
  subModels?: readonly ModelInfo[];
  subsessionsUnavailable?: boolean;
  onSubsessionsChange?: (p: SubsessionPolicy) => void;
  // What one code turn may spend before it stops and asks; shown once the settings are known.
  turnCaps?: TurnCaps;
  onTurnCapsChange?: (c: TurnCaps) => void;
  pendingNote?: string;
  waiting?: boolean;
  answering?: boolean;
  // Where the unsent text is kept while this box is away (see drafts.ts).
  draftKey?: string;
  // Shows an attached document in the side panel before it is sent.
  onOpenAttachment?: (name: string, bytes: Uint8Array) => void;
}

// What stays in the box once a send went out: what was typed after it; a sent text the user
// changed meanwhile stays whole, as it is no longer what was sent.
function afterSent(now: string, sent: string | null): string {
  if (sent === null) return now;
  return now.startsWith(sent) ? now.slice(sent.length) : now;
}

export function Composer(props: ComposerProps) {
  const {
    kind = "code",
    running,
    followup = false,
    models,
    model,
    initialMode = "auto",
    autoLocked = false,
    prefill,
    gateOpen = false,
    onSubmit,
    onStop,
    onInterrupt,
    steer = false,
    assemble,
    assembleModels = [],
    reasoning,
    subModels = [],
    pendingNote,
    waiting = false,
    answering = false,
    draftKey,
  } = props;
  const [text, setText] = useState(() => draftOf(draftKey));
  const [mode, setMode] = useState(initialMode);
  const [busy, setBusy] = useState(false);
  // The send has waited past the state poll's time-out: it may be given up.
  const [stalled, setStalled] = useState(false);
  const giveUp = useRef<(() => void) | null>(null);
  const [panel, setPanel] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);
  const picker = useRef<HTMLInputElement>(null);
  const settings = useRef<HTMLDivElement>(null);
  const summary = useRef<HTMLButtonElement>(null);
  const busyRef = useRef(false);
  // The text of the send on its way. The box stays open meanwhile: what is typed right after
  // Ctrl+Enter follows it, and is all that remains once the send went out.
  const sentRef = useRef<string | null>(null);
  const alive = useAlive();
  const att = useAttachments(alive);
  const chips = att.chips;

  useEffect(() => setMode(initialMode), [initialMode]);
  useEffect(() => keepDraft(draftKey, afterSent(text, sentRef.current)), [draftKey, text]);
  // A box drawn for the user's last step, or enabled again once a send went out, takes the focus.
  useEffect(() => {
    if (!busy) takeComposerFocus(box.current);
  }, [busy]);
  // Runs before the box leaves the page, while it still knows whether it held the focus.
  useLayoutEffect(() => {
    const el = box.current;
    return () => composerLeaving(el);
  }, []);
  useAutoGrow(box, text);
  usePanelDismiss(panel, settings, summary, () => setPanel(false));

  const marker = prefill?.marker;
  useEffect(() => {
    if (!prefill) return;
    setText(prefill.text);
    box.current?.focus();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [marker]);

  const selected = models.find((m) => m.id === model) ?? (model ? undefined : models[0]);
  const invalid = assembleInvalid(assemble, model, assembleModels);
  const steering = steeringState({ running, gateOpen, steer, hasInterrupt: !!onInterrupt, text, chips: chips.length });
  const allowed = (interrupt: boolean) =>
    canSend({ text, chips: chips.length, running, gateOpen, steering, interrupt, extracting: att.extracting, busy, invalid });

  const submit = async (interrupt: boolean) => {
    if (busyRef.current || !allowed(interrupt)) return;
    const fn = interrupt ? onInterrupt : onSubmit;
    if (!fn) return;
    busyRef.current = true;
    setBusy(true);
    focusComposerNext();
    const stall = setTimeout(() => alive.current && setStalled(true), SEND_STALL_MS);
    const abandoned = new Promise<false>((resolve) => (giveUp.current = () => resolve(false)));
    // A box drawn in this one's place while the text goes out (a decision's box replaced) starts
    // empty; a send that fails or is given up keeps the text as the draft again.
    const sent = text;
    sentRef.current = sent;
    let ok = false;
    keepDraft(draftKey, "");
    try {
      const r = await Promise.race([fn(text.trim(), mode, chips.map(toWire)), abandoned]);
      ok = r !== false;
      if (ok && alive.current) {
        setText((now) => afterSent(now, sent));
        att.clear();
      }
    } finally {
      clearTimeout(stall);
      giveUp.current = null;
      sentRef.current = null;
      if (!ok) keepDraft(draftKey, box.current?.value ?? sent);
      busyRef.current = false;
      if (alive.current) {
        setBusy(false);
        setStalled(false);
      }
    }
  };

  const abandon = () => {
    props.onAbandon?.();
    giveUp.current?.();
    // The box is enabled again on the next draw; the user goes on in it.
    setTimeout(() => box.current?.focus(), 0);
  };

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (enterPressed(e) && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      void submit(false);
    }
  };
  // A send on its way (a new code task may wait seconds for its folder) carries the chips it
  // was given: the list holds still until it is sent, as the text does.
  // A revision under a decision goes out as its text alone, so that box takes no files at all.
  const attach = (files: FileList | File[], pasted: boolean) => {
    if (!busyRef.current && !gateOpen) void att.add(files, pasted);
  };
  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = e.clipboardData?.files;
    if (files && files.length > 0) {
      e.preventDefault();
      attach(files, true);
    }
  };
  const onDrop = (e: DragEvent<HTMLDivElement>) => {
    if (!e.dataTransfer?.files?.length) return;
    e.preventDefault();
    attach(e.dataTransfer.files, false);
  };

  const images = imageNotice(
    kind,
    chips.some((c) => c.image),
    selected,
  );
  const parts = summaryParts({ kind, mode, model: selected, reasoning, assemble, turnCaps: props.turnCaps });
  const { levels, def } = levelsOf(selected);

  return (
    <div
      className="composer"
      onDragOver={(e) => {
        if (e.dataTransfer?.types?.includes("Files")) e.preventDefault();
      }}
      onDrop={onDrop}
    >
      {images ? <div className={"composer-notice " + (images.ok ? "ok" : "warn")}>{images.text}</div> : null}
      <AttachmentChips
        chips={chips}
        now={att.now}
        sending={busy}
        onRemove={(key) => {
          att.remove(key);
          box.current?.focus();
        }}
        onOpen={
          props.onOpenAttachment ? (c) => c.base64 && props.onOpenAttachment?.(c.name, c.bytes ?? base64ToBytes(c.base64)) : undefined
        }
      />
      <textarea
        ref={box}
        className="composer-input"
        rows={1}
        value={text}
        aria-busy={busy || undefined}
        placeholder={placeholder({ gateOpen, answering, kind, followup })}
        aria-label={kind === "chat" ? "메시지 입력" : "지시 입력"}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKey}
        onPaste={onPaste}
      />
      {invalid ? (
        <div className="composer-alert" role="alert">
          {ASSEMBLE_INVALID}
        </div>
      ) : null}
      {busy && stalled ? (
        <div className="composer-alert" role="alert">
          [~] 보낸 요청에 아직 답이 없어요.{" "}
          <button type="button" className="btn-link" onClick={abandon}>
            [×] 보내기 취소
          </button>
        </div>
      ) : null}
      {att.notice ? (
        <div className="composer-alert" role="alert">
          [!] {att.notice}
        </div>
      ) : null}
      <div className="composer-toolbar">
        {gateOpen ? null : (
          <>
            <button
              type="button"
              className="btn-link attach-btn"
              title="파일 첨부 (끌어다 놓기·붙여넣기도 돼요)"
              aria-label="파일 첨부"
              disabled={busy}
              onClick={() => picker.current?.click()}
            >
              [+]
            </button>
            <input
              ref={picker}
              type="file"
              multiple
              hidden
              onChange={(e) => {
                const files = e.target.files ? Array.from(e.target.files) : [];
                e.target.value = "";
                attach(files, false);
              }}
            />
          </>
        )}
        <span className="toolbar-spacer" />
        {pendingNote ? <span className="pending-note muted">{pendingNote}</span> : null}
        <div className="composer-settings" ref={settings}>
          {parts.length ? (
            <button
              type="button"
              ref={summary}
              className="btn-link settings-summary"
              title="게이트·모델·추론·어셈블 설정"
              aria-expanded={panel}
              onClick={() => setPanel(!panel)}
            >
              {parts.map((p, i) => (
                <span key={i}>
                  {i ? " · " : ""}
                  {p.strong ? <strong>{p.text}</strong> : p.text}
                </span>
              ))}
              {panel ? " ▴" : " ▾"}
            </button>
          ) : null}
          {panel ? (
            <SettingsPanel
              kind={kind}
              followup={followup}
              gateOpen={gateOpen}
              mode={mode}
              autoLocked={autoLocked}
              onModeChange={setMode}
              models={models}
              model={model}
              selected={selected}
              onModelChange={props.onModelChange}
              levels={levels}
              defaultLevel={def}
              shownLevel={reasoning && levels.includes(reasoning) ? reasoning : def}
              onReasoningChange={props.onReasoningChange}
              subsessions={props.subsessions}
              subModels={subModels}
              subsessionsUnavailable={props.subsessionsUnavailable}
              onSubsessionsChange={props.onSubsessionsChange}
              turnCaps={props.turnCaps}
              onTurnCapsChange={props.onTurnCapsChange}
              assemble={assemble}
              assembleModels={assembleModels}
              onAssembleChange={props.onAssembleChange}
            />
          ) : null}
        </div>
        <SendControls
          runningBar={running && !gateOpen}
          gateOpen={gateOpen}
          canInterrupt={!!onInterrupt && !!text.trim()}
          steering={steering}
          busy={busy}
          extracting={att.extracting}
          invalid={invalid}
          sendDisabled={!allowed(false)}
          waiting={waiting}
          onSend={() => void submit(false)}
          onInterrupt={() => void submit(true)}
          onStop={() => onStop?.()}
        />
      </div>
    </div>
  );
}
