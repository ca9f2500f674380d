// Models and keys: which source goes first, each provider's ordered keys (added, removed, dragged
// into a new order), the key check against the provider's model list and the model switches. The
// section draws the dialog's copy of the last answer, so a refused save shows the stored state again.
import { useEffect, useRef, useState, type Dispatch, type KeyboardEvent, type SetStateAction } from "react";
import type { Provider } from "../api/types";
import { formatContext } from "../composer/rules";
import type { SavePatch } from "./api";
import {
  addKey,
  catalogModelOn,
  discoverLine,
  discoveredModelOn,
  isMissing,
  keysOf,
  listedView,
  moveKey,
  removeKey,
  type CatalogModel,
  type CatalogProvider,
  type DiscoveryView,
  type EnabledModels,
} from "./models";
import { enterPressed } from "../components/keys";

export interface KeyInput {
  name: string;
  key: string;
}

export interface ModelsSectionProps {
  catalog: CatalogProvider[];
  providers: Provider[];
  enabled: EnabledModels;
  sourcePriority: string;
  discovery: Record<string, DiscoveryView>;
  saving: boolean;
  checking: ReadonlySet<string>;
  inputs: Record<string, KeyInput>;
  onInputs: Dispatch<SetStateAction<Record<string, KeyInput>>>;
  onError: (text: string) => void;
  onSave: (patch: SavePatch) => Promise<boolean>;
  onRecheck: (provider: string) => void;
}

interface Drag {
  provider: string;
  index: number;
}

export function ModelsSection(p: ModelsSectionProps) {
  const [drag, setDrag] = useState<Drag | null>(null);
  const byok = p.sourcePriority === "byok";
  const toggle = (id: string, on: boolean) => void p.onSave({ enabled_models: { ...p.enabled, [id]: !on } });
  return (
    <section className="settings-section">
      <div className="settings-section-title">모델 설정</div>
      <div className="card">
        <div className="card-title">모델 소스 우선순위</div>
        <div className="radio-group" role="radiogroup" aria-label="모델 소스 우선순위">
          <label className="radio-row">
            <input type="radio" name="source-priority" checked={!byok} onChange={() => void p.onSave({ source_priority: "plan" })} />
            {!byok ? "[x]" : "[ ]"} 요금제 우선
          </label>
          <label className="radio-row">
            <input type="radio" name="source-priority" checked={byok} onChange={() => void p.onSave({ source_priority: "byok" })} />
            {byok ? "[x]" : "[ ]"} 내 키 우선
          </label>
        </div>
        <p className="settings-note">같은 모델이 요금제와 내 키 양쪽에 있으면 어느 쪽으로 호출할지 결정합니다.</p>
      </div>
      {p.catalog.map((c) => (
        <ProviderCard key={c.id} c={c} p={p} drag={drag} setDrag={setDrag} toggle={toggle} />
      ))}
      <p className="settings-note muted">
        활성화된 모델만 chat·code 컴포저의 모델 드롭다운에 표시됩니다. 호출은 1번 키로 나가고, 실패(만료·쿼터) 시 다음 순위 키로 자동
        폴백합니다. 평가자(DeepSeek Flash)는 code 검증용으로 고정 — DeepSeek 키가 있어야 동작합니다.
      </p>
    </section>
  );
}

function ProviderCard({
  c,
  p,
  drag,
  setDrag,
  toggle,
}: {
  c: CatalogProvider;
  p: ModelsSectionProps;
  drag: Drag | null;
  setDrag: (d: Drag | null) => void;
  toggle: (id: string, on: boolean) => void;
}) {
  const keys = keysOf(p.providers, c.id);
  const hasKey = keys.length > 0;
  const view = listedView(hasKey, p.checking.has(c.id), p.discovery[c.id]);
  const input = p.inputs[c.id] ?? { name: "", key: "" };
  const setInput = (v: KeyInput) => p.onInputs((all) => ({ ...all, [c.id]: v }));
  const add = async () => {
    const r = addKey(p.providers, c.id, input.name, input.key);
    if (!r) return;
    if ("error" in r) {
      p.onError(r.error);
      return;
    }
    // The typed key stays in the row until the orchestrator has taken it.
    if (await p.onSave({ providers: r.providers })) p.onInputs((all) => ({ ...all, [c.id]: { name: "", key: "" } }));
  };
  const [confirming, setConfirming] = useState<string | null>(null);
  const [moved, setMoved] = useState("");
  const nameInput = useRef<HTMLInputElement>(null);
  // A key moved from the keyboard keeps the focus on its grip once the answer has redrawn the list.
  const move = async (name: string, from: number, to: number) => {
    const next = moveKey(p.providers, c.id, from, to);
    if (!next || !(await p.onSave({ providers: next }))) return;
    setMoved(`${name}: ${keys.length}개 중 ${to + 1}번째`);
    requestAnimationFrame(() =>
      document.querySelector<HTMLElement>(`.provider-card[data-provider="${c.id}"] .key-grip[data-key="${CSS.escape(name)}"]`)?.focus(),
    );
  };
  const remove = async (index: number) => {
    setConfirming(null);
    nameInput.current?.focus();
    await p.onSave({ providers: removeKey(p.providers, c.id, index) });
  };
  const drop = (index: number) => {
    const d = drag;
    setDrag(null);
    if (!d || d.provider !== c.id) return;
    const next = moveKey(p.providers, c.id, d.index, index);
    if (next) void p.onSave({ providers: next });
  };
  return (
    <div className="provider-card" data-provider={c.id}>
      <div className="provider-head">
        <span className="card-title">{c.label}</span>{" "}
        {hasKey ? <span className="badge ok">[#] 키 {keys.length}개</span> : <span className="badge muted-badge">키 없음</span>}
      </div>
      {hasKey || p.checking.has(c.id) ? (
        <DiscoverLineView view={view} checking={p.checking.has(c.id)} onRecheck={() => p.onRecheck(c.id)} />
      ) : null}
      {keys.map((k, i) => (
        <KeyRow
          key={k.name}
          name={k.name}
          masked={k.key}
          index={i}
          last={i === keys.length - 1}
          dragging={!!drag && drag.provider === c.id && drag.index === i}
          confirming={confirming === k.name}
          onConfirm={(on) => setConfirming(on ? k.name : null)}
          onDragStart={() => setDrag({ provider: c.id, index: i })}
          onDragEnd={() => setDrag(null)}
          canDrop={drag?.provider === c.id}
          onDrop={() => drop(i)}
          onMove={(to) => void move(k.name, i, to)}
          onRemove={() => void remove(i)}
        />
      ))}
      <div className="sr-only" role="status" aria-live="polite">
        {moved}
      </div>
      <div className="key-add-row">
        <input
          ref={nameInput}
          className="settings-input key-name-input"
          type="text"
          placeholder="키 이름"
          aria-label={c.label + " 키 이름"}
          value={input.name}
          onChange={(e) => setInput({ ...input, name: e.target.value })}
        />
        <input
          className="settings-input"
          type="password"
          autoComplete="off"
          spellCheck={false}
          placeholder={c.key_hint}
          aria-label={c.label + " API 키"}
          value={input.key}
          onChange={(e) => setInput({ ...input, key: e.target.value })}
          onKeyDown={(e) => {
            if (enterPressed(e)) void add();
          }}
        />
        <button type="button" className="btn sm" disabled={p.saving || !input.key.trim()} onClick={() => void add()}>
          [+] 추가
        </button>
      </div>
      <div className="model-rows">
        {c.models.map((m) => (
          <CatalogRow key={m.id} m={m} hasKey={hasKey} view={view} enabled={p.enabled} saving={p.saving} toggle={toggle} />
        ))}
      </div>
      {hasKey && view?.status === "ok" && view.extra.length > 0 ? (
        <Discovered view={view} enabled={p.enabled} saving={p.saving} toggle={toggle} />
      ) : null}
    </div>
  );
}

// One stored key: its grip (dragged, or moved with Alt+↑/↓), its place, name and masked form, and
// its delete button, which asks first: a stored key is never shown again, so a slip cannot be undone.
function KeyRow(k: {
  name: string;
  masked: string;
  index: number;
  last: boolean;
  dragging: boolean;
  confirming: boolean;
  onConfirm: (on: boolean) => void;
  onDragStart: () => void;
  onDragEnd: () => void;
  canDrop: boolean;
  onDrop: () => void;
  onMove: (to: number) => void;
  onRemove: () => void;
}) {
  const cancel = useRef<HTMLButtonElement>(null);
  const opener = useRef<HTMLButtonElement>(null);
  const wasConfirming = useRef(false);
  useEffect(() => {
    if (k.confirming) cancel.current?.focus();
    else if (wasConfirming.current && document.activeElement === document.body) opener.current?.focus();
    wasConfirming.current = k.confirming;
  }, [k.confirming]);
  const onGripKey = (e: KeyboardEvent) => {
    if (!e.altKey || (e.key !== "ArrowUp" && e.key !== "ArrowDown")) return;
    e.preventDefault();
    const to = e.key === "ArrowUp" ? k.index - 1 : k.index + 1;
    if (to >= 0 && !(e.key === "ArrowDown" && k.last)) k.onMove(to);
  };
  return (
    <div
      className={"key-row" + (k.dragging ? " dragging" : "")}
      draggable
      onDragStart={(e) => {
        e.dataTransfer.effectAllowed = "move";
        e.dataTransfer.setData("text/plain", String(k.index));
        k.onDragStart();
      }}
      onDragEnd={k.onDragEnd}
      onDragOver={(e) => {
        if (k.canDrop) e.preventDefault();
      }}
      onDrop={(e) => {
        e.preventDefault();
        k.onDrop();
      }}
    >
      <button
        type="button"
        className="btn-link key-grip"
        data-key={k.name}
        title="드래그나 Alt+↑/↓ 로 순위 변경"
        aria-label={`${k.name} 키 순위 ${k.index + 1} — Alt+위·아래 화살표로 옮기기`}
        onKeyDown={onGripKey}
      >
        ≡≡
      </button>
      <span className="key-pos">{k.index + 1}</span>
      <span className="key-name">{k.name}</span>
      <code className="key-mask">{k.masked}</code>
      {k.confirming ? (
        <span
          className="key-confirm"
          role="alertdialog"
          aria-label={k.name + " 키 삭제 확인"}
          onKeyDown={(e) => {
            if (e.key !== "Escape") return;
            // Only the question closes, not the settings dialog around it.
            e.preventDefault();
            k.onConfirm(false);
          }}
        >
          <span>지운 키는 다시 볼 수 없어요.</span>
          <button type="button" className="btn danger sm" onClick={k.onRemove}>
            지우기
          </button>
          <button type="button" className="btn secondary sm" ref={cancel} onClick={() => k.onConfirm(false)}>
            취소
          </button>
        </span>
      ) : (
        <button
          type="button"
          ref={opener}
          className="btn-link key-remove"
          title="키 삭제"
          aria-label={"[x] " + k.name + " 키 삭제"}
          onClick={() => k.onConfirm(true)}
        >
          [x]
        </button>
      )}
    </div>
  );
}

// A key being checked says so: the check can take many seconds.
function DiscoverLineView({ view, checking, onRecheck }: { view: DiscoveryView | undefined; checking: boolean; onRecheck: () => void }) {
  if (checking) {
    return (
      <div className="discover-line" role="status">
        <span className="discover-head">[~] 키 확인 중…</span>
        <span className="discover-tail muted"> 공급자에게 이 키로 쓸 수 있는 모델을 묻고 있어요</span>
      </div>
    );
  }
  const line = discoverLine(view, new Date());
  if (!line) return null;
  return (
    <div className="discover-line">
      {line.head ? <span className={"discover-head " + line.tone}>{line.head}</span> : null}
      {line.tail ? <span className="discover-tail muted">{line.tail}</span> : null}
      {line.recheck ? (
        <button type="button" className="btn-link discover-recheck" onClick={onRecheck}>
          [↻] 다시 확인
        </button>
      ) : null}
    </div>
  );
}

function CatalogRow({
  m,
  hasKey,
  view,
  enabled,
  saving,
  toggle,
}: {
  m: CatalogModel;
  hasKey: boolean;
  view: DiscoveryView | undefined;
  enabled: EnabledModels;
  saving: boolean;
  toggle: (id: string, on: boolean) => void;
}) {
  const on = hasKey && catalogModelOn(enabled, m);
  const missing = isMissing(hasKey, view, m.id);
  const tip = !hasKey ? "키를 먼저 추가하세요" : on ? "비활성화" : "활성화";
  return (
    <div className={"model-row" + (missing ? " dim" : "")} data-model={m.id}>
      <button
        type="button"
        role="switch"
        aria-checked={on}
        aria-label={m.label}
        className={"switch " + (on ? "on" : "off")}
        title={tip}
        disabled={saving || !hasKey}
        onClick={() => toggle(m.id, catalogModelOn(enabled, m))}
      />
      <span className={"model-name" + (hasKey ? "" : " muted")}>{m.label}</span>
      {m.chat ? <span className="lane-chip">chat</span> : null}
      {m.code ? <span className="lane-chip">code</span> : null}
      {missing ? (
        <span className="missing-chip" title="키 #1 의 모델 목록에 이 모델이 없어요 — 은퇴했거나 이 키에 권한이 없어요">
          키 목록에 없음
        </span>
      ) : (
        <span className="lane-chip input-chip" title="이 모델이 받는 입력 종류">
          {m.vision ? "텍스트·이미지" : "텍스트"}
        </span>
      )}
      {hasKey ? (
        missing ? (
          <span className="src-badge off">확인 필요</span>
        ) : (
          <span className="src-badge">내 키 #1</span>
        )
      ) : (
        <span className="src-badge off">키 필요</span>
      )}
    </div>
  );
}

function Discovered({
  view,
  enabled,
  saving,
  toggle,
}: {
  view: DiscoveryView;
  enabled: EnabledModels;
  saving: boolean;
  toggle: (id: string, on: boolean) => void;
}) {
  const [more, setMore] = useState(false);
  const rows = more ? view.extra : view.extra.slice(0, 3);
  const rest = view.extra.length - 3;
  return (
    <div className="discover-extra">
      <div className="discover-head-row">
        이 키로 찾은 다른 모델 <span className="muted">{view.extra.length}개</span>
      </div>
      <p className="settings-note muted">chat 에서만 쓸 수 있어요. 켠 것만 입력폼에 떠요.</p>
      {rows.map((m) => {
        const on = discoveredModelOn(enabled, m.id);
        const ctx = formatContext(m.context_window);
        return (
          <div key={m.id} className="model-row discovered-row" data-model={m.id}>
            <button
              type="button"
              role="switch"
              aria-checked={on}
              aria-label={m.label || m.id}
              className={"switch " + (on ? "on" : "off")}
              title={on ? "비활성화" : "활성화"}
              disabled={saving}
              onClick={() => toggle(m.id, on)}
            />
            <span className="model-name" title={m.id}>
              {m.label || m.id}
            </span>
            <span className="lane-chip">chat</span>
            <span className="lane-chip input-chip" title="이 모델이 받는 입력 종류(목록 API 가 밝힌 것만)">
              {m.vision ? "텍스트·이미지" : "텍스트"}
            </span>
            {ctx ? <span className="lane-chip">{ctx}</span> : null}
            <span className="src-badge">내 키 #1</span>
          </div>
        );
      })}
      {rest > 0 ? (
        <button type="button" className="btn-link more-row" onClick={() => setMore(!more)}>
          {more ? "[-] 접기" : "[+] " + rest + "개 더 보기"}
        </button>
      ) : null}
    </div>
  );
}
