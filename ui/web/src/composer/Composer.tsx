// The message box: text, attachments (picked, dropped or pasted; PDFs read in the page), the
// input settings that travel with a message, and the send, steer, interrupt and stop buttons.
import { useEffect, useLayoutEffect, useRef, useState, type ClipboardEvent, type DragEvent, type KeyboardEvent } from "react";
import { postClientLog } from "../api/client";
import type { AssembleConfig, Attachment, ModelInfo, SubsessionPolicy } from "../api/types";
import { sourceLabel } from "../state/assemble";
import { AssemblePicker } from "./AssemblePicker";
import {
  MAX_FILE_BYTES,
  bytesToBase64,
  chipLabel,
  extracting as anyExtracting,
  isPdfFile,
  isTextFile,
  mergeChips,
  pastedImageName,
  toWire,
  tooLargeText,
  type Chip,
} from "./attachments";
import {
  ASSEMBLE_INVALID,
  GATE_MODES,
  assembleInvalid,
  canSend,
  formatContext,
  levelsOf,
  placeholder,
  reasoningLabel,
  steeringState,
  summaryParts,
} from "./rules";

export const PDF_TIMEOUT_MS = 30_000;
const MAX_LINES = 12;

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
  onInterrupt?: SubmitFn;
  steer?: boolean;
  assemble?: AssembleConfig;
  assembleModels?: readonly ModelInfo[];
  onAssembleChange?: (a: AssembleConfig) => void;
  reasoning?: string;
  onReasoningChange?: (level: string) => void;
  subsessions?: SubsessionPolicy;
  subModels?: readonly ModelInfo[];
  onSubsessionsChange?: (p: SubsessionPolicy) => void;
  pendingNote?: string;
  waiting?: boolean;
  answering?: boolean;
}

let nextKey = 1;

function withTimeout<T>(p: Promise<T>, ms: number): Promise<T> {
  let t: ReturnType<typeof setTimeout> | undefined;
  return Promise.race([
    p,
    new Promise<never>((_, reject) => {
      t = setTimeout(() => reject(new Error(`pdf extract timeout after ${ms}ms`)), ms);
    }),
  ]).finally(() => clearTimeout(t));
}

async function readChip(file: File, name: string): Promise<Chip> {
  const mime = file.type || "";
  const key = nextKey++;
  if (isTextFile(name, mime)) return { key, name, text: await file.text(), is_text: true, mime };
  const bytes = new Uint8Array(await file.arrayBuffer());
  const chip: Chip = { key, name, base64: bytesToBase64(bytes), is_text: false, mime };
  if (mime.startsWith("image/")) chip.image = true;
  if (isPdfFile(name, mime)) {
    chip.pdf = { kind: "extracting", startedAt: Date.now() };
    chip.bytes = bytes;
  }
  return chip;
}

export function Composer(props: ComposerProps) {
  const {
    kind = "code",
    running,
    followup = false,
    models,
    model,
    onModelChange,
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
    onAssembleChange,
    reasoning,
    onReasoningChange,
    subsessions,
    subModels = [],
    onSubsessionsChange,
    pendingNote,
    waiting = false,
    answering = false,
  } = props;
  const [text, setText] = useState("");
  const [chips, setChips] = useState<Chip[]>([]);
  const [mode, setMode] = useState(initialMode);
  const [busy, setBusy] = useState(false);
  const [panel, setPanel] = useState(false);
  const [notice, setNotice] = useState("");
  const [now, setNow] = useState(() => Date.now());
  const box = useRef<HTMLTextAreaElement>(null);
  const picker = useRef<HTMLInputElement>(null);
  const settings = useRef<HTMLDivElement>(null);
  const summary = useRef<HTMLButtonElement>(null);
  const busyRef = useRef(false);
  const alive = useRef(true);
  const chipsRef = useRef(chips);
  chipsRef.current = chips;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  useEffect(() => setMode(initialMode), [initialMode]);

  const resize = () => {
    const el = box.current;
    if (!el) return;
    el.style.height = "auto";
    const cs = window.getComputedStyle(el);
    const line = parseFloat(cs.lineHeight) || 20;
    const max = line * MAX_LINES + (parseFloat(cs.paddingTop) || 0) + (parseFloat(cs.paddingBottom) || 0) + 2;
    const h = Math.min(el.scrollHeight, max);
    el.style.height = h + "px";
    el.style.overflowY = el.scrollHeight > max ? "auto" : "hidden";
  };
  useLayoutEffect(resize, [text]);

  const marker = prefill?.marker;
  useEffect(() => {
    if (!prefill) return;
    setText(prefill.text);
    box.current?.focus();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [marker]);

  const isExtracting = anyExtracting(chips);
  useEffect(() => {
    if (!isExtracting) return;
    const t = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(t);
  }, [isExtracting]);

  const extract = async (key: number, bytes: Uint8Array | undefined) => {
    const began = Date.now();
    const nameOf = () => chipsRef.current.find((c) => c.key === key)?.name ?? "";
    const settle = (patch: Partial<Chip>) => {
      if (!alive.current) return;
      setChips((prev) =>
        prev.map((c) => (c.key === key && c.pdf?.kind === "extracting" ? { ...c, ...patch, bytes: undefined } : c)),
      );
    };
    try {
      if (!bytes || bytes.length === 0) throw new Error("no bytes");
      const run = async () => {
        const [{ extractPdf }, { PDF_SETTINGS }] = await Promise.all([import("../pdf/extractPdf"), import("../pdf/settings")]);
        return extractPdf(bytes, { ...PDF_SETTINGS });
      };
      const r = await withTimeout(run(), PDF_TIMEOUT_MS);
      const ms = Date.now() - began;
      const patch: Partial<Chip> = {
        extract_note: r.note ?? "",
        pages: r.pages,
        text_chars: r.textChars,
        pages_without_text: r.pagesWithoutText,
        images: r.images,
        pdf: { kind: "done", pages: r.pages, chars: r.textChars, note: r.note },
      };
      if (r.text) patch.extracted = r.text;
      if (r.stalledAt) {
        postClientLog({
          kind: "error",
          where: "Composer.extractPdfInto",
          message: `pdf extract stalled: ${nameOf()} at ${r.stalledAt} (${ms}ms, ${r.pages}p, ${r.textChars}자, note=${r.note || "-"})`,
        });
      }
      settle(patch);
    } catch (e) {
      const ms = Date.now() - began;
      postClientLog({
        kind: "error",
        where: "Composer.extractPdfInto",
        message: `pdf extract failed: ${nameOf()} (${ms}ms) — ${e instanceof Error ? e.message : String(e)}`,
      });
      settle({ extract_note: "failed", pdf: { kind: "failed" } });
    }
  };

  const addFiles = async (list: FileList | File[], pasted: boolean) => {
    const files = Array.from(list);
    if (files.length === 0) return;
    const refused: string[] = [];
    const taken = new Set(chipsRef.current.map((c) => c.name));
    const at = new Date();
    const named: { file: File; name: string }[] = [];
    for (const f of files) {
      let name = f.name || "file";
      if (pasted && (f.type || "").startsWith("image/")) {
        name = pastedImageName(f.type, at, taken);
        taken.add(name);
      }
      // Refused before anything is read: the server would refuse it anyway.
      if (f.size > MAX_FILE_BYTES) {
        refused.push(tooLargeText(name, f.size));
        continue;
      }
      named.push({ file: f, name });
    }
    setNotice(refused.join("\n"));
    const read = await Promise.all(
      named.map(({ file, name }) =>
        readChip(file, name).catch(() => {
          refused.push(`첨부 "${name}" 를 읽지 못했어요`);
          return null;
        }),
      ),
    );
    if (!alive.current) return;
    if (refused.length) setNotice(refused.join("\n"));
    const fresh = read.filter((c): c is Chip => c !== null);
    setChips((prev) => mergeChips(prev, fresh).chips);
    for (const c of fresh) if (c.pdf) void extract(c.key, c.bytes);
  };

  const models_ = models;
  const selected = models_.find((m) => m.id === model) ?? (model ? undefined : models_[0]);
  const invalid = assembleInvalid(assemble, model, assembleModels);
  const steering = steeringState({
    running,
    gateOpen,
    steer,
    hasInterrupt: !!onInterrupt,
    text,
    chips: chips.length,
  });
  const allowed = (interrupt: boolean) =>
    canSend({
      text,
      chips: chips.length,
      running,
      gateOpen,
      steering,
      interrupt,
      extracting: isExtracting,
      busy,
      invalid,
    });

  const submit = async (interrupt: boolean) => {
    if (busyRef.current || !allowed(interrupt)) return;
    const fn = interrupt ? onInterrupt : onSubmit;
    if (!fn) return;
    busyRef.current = true;
    setBusy(true);
    try {
      const r = await fn(text.trim(), mode, chips.map(toWire));
      if (r !== false && alive.current) {
        setText("");
        setChips([]);
        setNotice("");
      }
    } finally {
      busyRef.current = false;
      if (alive.current) setBusy(false);
    }
  };

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      void submit(false);
    }
  };
  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = e.clipboardData?.files;
    if (files && files.length > 0) {
      e.preventDefault();
      void addFiles(files, true);
    }
  };
  const onDrop = (e: DragEvent<HTMLDivElement>) => {
    if (!e.dataTransfer?.files?.length) return;
    e.preventDefault();
    void addFiles(e.dataTransfer.files, false);
  };

  // The settings panel closes on a press outside it, and on Escape unless the popover is open.
  useEffect(() => {
    if (!panel) return;
    const down = (ev: PointerEvent) => {
      if (settings.current && !settings.current.contains(ev.target as Node)) setPanel(false);
    };
    const key = (ev: globalThis.KeyboardEvent) => {
      if (ev.key !== "Escape") return;
      if (settings.current?.querySelector(".assemble-picker[data-open]")) return;
      setPanel(false);
      summary.current?.focus();
    };
    document.addEventListener("pointerdown", down);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("pointerdown", down);
      document.removeEventListener("keydown", key);
    };
  }, [panel]);

  const images = chips.some((c) => c.image);
  let imageNotice: { text: string; ok: boolean } | null = null;
  if (images) {
    if (kind === "code") imageNotice = { text: "[i] 이미지는 워크스페이스에 파일로 저장됩니다.", ok: true };
    else if (selected?.vision) imageNotice = { text: `[i] ${selected.label || selected.id}에 이미지가 함께 전송됩니다.`, ok: true };
    else
      imageNotice = {
        text: `[!] ${selected ? selected.label || selected.id : "이 모델"}은(는) 텍스트 전용 — 이미지 내용은 전달되지 않습니다.`,
        ok: false,
      };
  }

  const parts = summaryParts({ kind, mode, model: selected, reasoning, assemble });
  const { levels, def } = levelsOf(selected);
  const shownLevel = reasoning && levels.includes(reasoning) ? reasoning : def;
  const runningBar = running && !gateOpen;
  const disabledSend = !allowed(false);
  const extractTitle = "PDF 텍스트를 뽑는 중… 너무 오래 걸리면 칩의 × 로 첨부를 빼고 보낼 수 있어요";

  return (
    <div
      className="composer"
      onDragOver={(e) => {
        if (e.dataTransfer?.types?.includes("Files")) e.preventDefault();
      }}
      onDrop={onDrop}
    >
      {imageNotice ? <div className={"composer-notice " + (imageNotice.ok ? "ok" : "warn")}>{imageNotice.text}</div> : null}
      {chips.length ? (
        <div className="composer-chips">
          {chips.map((c) => (
            <span className="file-chip att-chip" key={c.key} data-name={c.name}>
              {c.image && c.base64 ? (
                <img className="att-thumb" alt="" src={`data:${c.mime || "image/png"};base64,${c.base64}`} />
              ) : (
                <span className="att-label">{chipLabel(c, now)}</span>
              )}{" "}
              <span className="att-name">{c.name}</span>
              <button
                type="button"
                className="btn-link att-remove"
                aria-label={c.name + " 빼기"}
                onClick={() => setChips((prev) => prev.filter((x) => x.key !== c.key))}
              >
                ×
              </button>
            </span>
          ))}
        </div>
      ) : null}
      <textarea
        ref={box}
        className="composer-input"
        rows={1}
        value={text}
        disabled={busy}
        placeholder={placeholder({ gateOpen, answering, kind, followup })}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKey}
        onPaste={onPaste}
      />
      {invalid ? (
        <div className="composer-alert" role="alert">
          {ASSEMBLE_INVALID}
        </div>
      ) : null}
      {notice ? (
        <div className="composer-alert" role="alert">
          [!] {notice}
        </div>
      ) : null}
      <div className="composer-toolbar">
        <button
          type="button"
          className="btn-link attach-btn"
          title="파일 첨부 (끌어다 놓기·붙여넣기도 돼요)"
          aria-label="파일 첨부"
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
            void addFiles(files, false);
          }}
        />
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
            <div className="settings-panel" role="dialog" aria-label="입력 설정">
              {kind === "code" ? (
                <section>
                  <h4>
                    게이트 <span className="muted">{followup ? "다음 턴부터 적용" : "Task별"}</span>
                  </h4>
                  {GATE_MODES.map((g) => {
                    const locked = g.id === "auto" && autoLocked;
                    return (
                      <label key={g.id} className={"radio-row" + (locked ? " disabled" : "")}>
                        <input
                          type="radio"
                          name="gate-mode"
                          checked={mode === g.id}
                          disabled={locked}
                          onChange={() => setMode(g.id)}
                        />
                        {mode === g.id ? "[x]" : "[ ]"} {g.id}{" "}
                        <span className="muted">{locked ? "이 작업은 자동 진행으로 돌아갈 수 없습니다" : g.description}</span>
                      </label>
                    );
                  })}
                </section>
              ) : null}
              {models_.length >= 2 && onModelChange ? (
                <section>
                  <h4>
                    모델 {followup ? <span className="muted">다음 메시지부터 적용</span> : null}
                  </h4>
                  {models_.map((m) => (
                    <label key={m.id} className="radio-row">
                      <input type="radio" name="model" checked={m.id === selected?.id} onChange={() => onModelChange(m.id)} />
                      {m.id === selected?.id ? "[x]" : "[ ]"} {m.label || m.id}{" "}
                      <span className="muted">{formatContext(m.context_window)}</span>{" "}
                      <span className="muted">
                        텍스트{m.vision ? " · 이미지" : ""}
                        {m.audio ? (
                          <span className="unsendable" title="모델은 지원하지만 앱에서 아직 전송할 수 없어요">
                            {" "}
                            · 오디오
                          </span>
                        ) : null}
                        {m.video ? (
                          <span className="unsendable" title="모델은 지원하지만 앱에서 아직 전송할 수 없어요">
                            {" "}
                            · 비디오
                          </span>
                        ) : null}
                      </span>
                    </label>
                  ))}
                </section>
              ) : null}
              {levels.length && onReasoningChange ? (
                <section>
                  <h4>
                    추론 <span className="muted">기본 {def ? reasoningLabel(def) : ""}</span>
                  </h4>
                  {levels.map((l) => (
                    <label key={l} className="radio-row">
                      <input type="radio" name="reasoning" checked={shownLevel === l} onChange={() => onReasoningChange(l)} />
                      {shownLevel === l ? "[x]" : "[ ]"} {reasoningLabel(l)}
                    </label>
                  ))}
                </section>
              ) : null}
              {kind === "code" && onSubsessionsChange ? (
                <section>
                  <h4>
                    하위 세션 <span className="muted">기본 허용</span>
                  </h4>
                  <label className="radio-row">
                    <input
                      type="checkbox"
                      checked={!subsessions?.disabled}
                      disabled={gateOpen}
                      onChange={() =>
                        onSubsessionsChange({ ...(subsessions ?? {}), disabled: subsessions?.disabled ? undefined : true })
                      }
                    />{" "}
                    허용 <span className="muted">모델이 일을 나눠 다른 모델에게 맡김</span>
                  </label>
                  {subModels.length ? (
                    <>
                      <div className="muted">모델이 고를 수 있는 모델</div>
                      {subModels.map((m) => {
                        const denied = !!subsessions?.deny?.includes(m.id);
                        return (
                          <label key={m.id} className="radio-row">
                            <input
                              type="checkbox"
                              checked={!denied}
                              disabled={gateOpen || !!subsessions?.disabled}
                              onChange={() => {
                                const deny = subsessions?.deny ?? [];
                                onSubsessionsChange({
                                  ...(subsessions ?? {}),
                                  deny: denied ? deny.filter((d) => d !== m.id) : [...deny, m.id],
                                });
                              }}
                            />{" "}
                            {m.label || m.id} <span className="muted">{sourceLabel(m.source)}</span>
                          </label>
                        );
                      })}
                    </>
                  ) : null}
                </section>
              ) : null}
              {assemble && onAssembleChange ? (
                <section>
                  <h4>어셈블</h4>
                  <AssemblePicker
                    value={assemble}
                    models={assembleModels}
                    leader={model}
                    onChange={onAssembleChange}
                    disabled={gateOpen}
                  />
                </section>
              ) : null}
            </div>
          ) : null}
        </div>
        {runningBar ? (
          <>
            {onInterrupt && text.trim() ? (
              <button
                type="button"
                className="btn secondary sm"
                title="진행 중인 작업을 중단하고 이 지시로 이어갑니다"
                disabled={busy || isExtracting || invalid}
                onClick={() => void submit(true)}
              >
                [↳] 방향 변경
              </button>
            ) : null}
            {steering !== "none" ? (
              <button
                type="button"
                className="btn send-btn"
                aria-label="보내기"
                disabled={steering === "blocked" || busy || isExtracting}
                title={
                  steering === "blocked"
                    ? "첨부가 있는 지시는 작업이 끝난 뒤 보낼 수 있어요"
                    : "보내기 — 지금 하던 일이 한 단계 끝나는 자리에 반영 (⌘/Ctrl+⏎)"
                }
                onClick={() => void submit(false)}
              >
                →
              </button>
            ) : null}
            <button type="button" className="btn danger sm" title="실행 중인 작업 중단" onClick={() => onStop?.()}>
              [■] 중단
            </button>
          </>
        ) : gateOpen ? (
          <button
            type="button"
            className="btn send-btn"
            aria-label="수정 반영"
            title={isExtracting ? extractTitle : "이 내용을 수정 지시로 보냅니다"}
            disabled={disabledSend}
            onClick={() => void submit(false)}
          >
            [~] 수정 반영
          </button>
        ) : (
          <button
            type="button"
            className="btn send-btn"
            aria-label={waiting ? "준비되면 보내기" : "보내기"}
            title={isExtracting ? extractTitle : waiting ? "작업 폴더가 준비되면 바로 시작합니다 (⌘/Ctrl+⏎)" : "보내기 (⌘/Ctrl+⏎)"}
            disabled={disabledSend}
            onClick={() => void submit(false)}
          >
            →
          </button>
        )}
      </div>
    </div>
  );
}
