// The input settings of the next message: the gate, the model, the reasoning level, sub-sessions
// and collaboration. A section shows only where its choice exists and someone listens to it.
import type { AssembleConfig, ModelInfo, SubsessionPolicy } from "../api/types";
import { sourceLabel } from "../state/assemble";
import { AssemblePicker } from "./AssemblePicker";
import { useState } from "react";
import { GATE_MODES, formatContext, reasoningLabel, type TurnCaps } from "./rules";

export interface SettingsPanelProps {
  kind: "chat" | "code";
  followup: boolean;
  gateOpen: boolean;
  mode: string;
  autoLocked: boolean;
  onModeChange: (mode: string) => void;
  models: readonly ModelInfo[];
  model: string;
  selected: ModelInfo | undefined;
  onModelChange?: (id: string) => void;
  levels: readonly string[];
  defaultLevel: string | undefined;
  shownLevel: string | undefined;
  onReasoningChange?: (level: string) => void;
  subsessions?: SubsessionPolicy;
  subModels: readonly ModelInfo[];
  // The agent cannot start sub-agents: the choice is shown, switched off.
  subsessionsUnavailable?: boolean;
  onSubsessionsChange?: (p: SubsessionPolicy) => void;
  assemble?: AssembleConfig;
  assembleModels: readonly ModelInfo[];
  onAssembleChange?: (a: AssembleConfig) => void;
  turnCaps?: TurnCaps;
  onTurnCapsChange?: (c: TurnCaps) => void;
}

const UNSENDABLE = "모델은 지원하지만 앱에서 아직 전송할 수 없어요";
export const SUBSESSIONS_UNAVAILABLE = "이 에이전트에서는 하위 세션을 쓸 수 없어요";

function GateSection({
  followup,
  mode,
  autoLocked,
  onModeChange,
}: Pick<SettingsPanelProps, "followup" | "mode" | "autoLocked" | "onModeChange">) {
  return (
    <section>
      <h4>
        게이트 <span className="muted">{followup ? "다음 턴부터 적용" : "Task별"}</span>
      </h4>
      {GATE_MODES.map((g) => {
        const locked = g.id === "auto" && autoLocked;
        return (
          <label key={g.id} className={"radio-row" + (locked ? " disabled" : "")}>
            <input type="radio" name="gate-mode" checked={mode === g.id} disabled={locked} onChange={() => onModeChange(g.id)} />
            {mode === g.id ? "[x]" : "[ ]"} {g.id}{" "}
            <span className="muted">{locked ? "이 작업은 자동 진행으로 돌아갈 수 없습니다" : g.description}</span>
          </label>
        );
      })}
    </section>
  );
}

function ModelSection({
  followup,
  models,
  selected,
  onModelChange,
}: Pick<SettingsPanelProps, "followup" | "models" | "selected"> & { onModelChange: (id: string) => void }) {
  return (
    <section>
      <h4>모델 {followup ? <span className="muted">다음 메시지부터 적용</span> : null}</h4>
      {models.map((m) => (
        <label key={m.id} className="radio-row">
          <input type="radio" name="model" checked={m.id === selected?.id} onChange={() => onModelChange(m.id)} />
          {m.id === selected?.id ? "[x]" : "[ ]"} {m.label || m.id} <span className="muted">{formatContext(m.context_window)}</span>{" "}
          <span className="muted">
            텍스트{m.vision ? " · 이미지" : ""}
            {m.audio ? (
              <span className="unsendable" title={UNSENDABLE}>
                {" "}
                · 오디오
              </span>
            ) : null}
            {m.video ? (
              <span className="unsendable" title={UNSENDABLE}>
                {" "}
                · 비디오
              </span>
            ) : null}
          </span>
        </label>
      ))}
    </section>
  );
}

function SubsessionSection({
  gateOpen,
  subsessions,
  subModels,
  subsessionsUnavailable,
  onSubsessionsChange,
}: Pick<SettingsPanelProps, "gateOpen" | "subsessions" | "subModels" | "subsessionsUnavailable"> & {
  onSubsessionsChange: (p: SubsessionPolicy) => void;
}) {
  const off = !!subsessionsUnavailable;
  return (
    <section>
      <h4>하위 세션 {off ? null : <span className="muted">기본 허용</span>}</h4>
      <label className={"radio-row" + (off ? " disabled" : "")}>
        <input
          type="checkbox"
          checked={!off && !subsessions?.disabled}
          disabled={gateOpen || off}
          onChange={() => onSubsessionsChange({ ...(subsessions ?? {}), disabled: subsessions?.disabled ? undefined : true })}
        />{" "}
        허용 <span className="muted">{off ? SUBSESSIONS_UNAVAILABLE : "모델이 일을 나눠 다른 모델에게 맡김"}</span>
      </label>
      {subModels.length && !off ? (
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
  );
}

// The caps of one code turn and of a task; a value is taken when the field is left or Enter is
// pressed, and only when it is a positive number.
function TurnCapsSection({ caps, onChange }: { caps: TurnCaps; onChange: (c: TurnCaps) => void }) {
  const [requests, setRequests] = useState(String(caps.requests));
  const [cost, setCost] = useState(String(caps.costUSD));
  const [taskCost, setTaskCost] = useState(caps.taskCostUSD ? String(caps.taskCostUSD) : "");
  const commit = () => {
    const r = Math.floor(Number(requests));
    const c = Number(cost);
    const t = caps.taskCostUSD === undefined ? undefined : Number(taskCost);
    if (!(r > 0) || !(c > 0) || (t !== undefined && !(t > 0))) {
      setRequests(String(caps.requests));
      setCost(String(caps.costUSD));
      setTaskCost(caps.taskCostUSD ? String(caps.taskCostUSD) : "");
      return;
    }
    if (r !== caps.requests || c !== caps.costUSD || t !== caps.taskCostUSD) {
      onChange(t === undefined ? { requests: r, costUSD: c } : { requests: r, costUSD: c, taskCostUSD: t });
    }
  };
  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === "Enter") commit();
  };
  return (
    <section>
      <h4>
        턴 한도 <span className="muted">넘으면 멈추고 물어봐요</span>
      </h4>
      <label className="radio-row">
        모델 요청{" "}
        <input
          type="number"
          min={1}
          aria-label="턴당 모델 요청 한도"
          value={requests}
          onChange={(e) => setRequests(e.target.value)}
          onBlur={commit}
          onKeyDown={onKey}
        />
        회
      </label>
      <label className="radio-row">
        비용 ${" "}
        <input
          type="number"
          min={0.01}
          step={0.5}
          aria-label="턴당 비용 한도(달러)"
          value={cost}
          onChange={(e) => setCost(e.target.value)}
          onBlur={commit}
          onKeyDown={onKey}
        />
      </label>
      {caps.taskCostUSD !== undefined ? (
        <label className="radio-row" title="지시나 답을 받은 뒤 작업이 쓴 비용이 넘으면 멈추고 물어봐요">
          작업 비용 ${" "}
          <input
            type="number"
            min={0.01}
            step={1}
            aria-label="작업당 비용 한도(달러)"
            value={taskCost}
            onChange={(e) => setTaskCost(e.target.value)}
            onBlur={commit}
            onKeyDown={onKey}
          />
        </label>
      ) : null}
    </section>
  );
}

export function SettingsPanel(p: SettingsPanelProps) {
  const { onModelChange, onReasoningChange, onSubsessionsChange, assemble, onAssembleChange } = p;
  return (
    <div className="settings-panel" role="dialog" aria-label="입력 설정">
      {p.kind === "code" ? (
        <GateSection followup={p.followup} mode={p.mode} autoLocked={p.autoLocked} onModeChange={p.onModeChange} />
      ) : null}
      {p.models.length >= 2 && onModelChange ? (
        <ModelSection followup={p.followup} models={p.models} selected={p.selected} onModelChange={onModelChange} />
      ) : null}
      {p.levels.length && onReasoningChange ? (
        <section>
          <h4>
            추론 <span className="muted">기본 {p.defaultLevel ? reasoningLabel(p.defaultLevel) : ""}</span>
          </h4>
          {p.levels.map((l) => (
            <label key={l} className="radio-row">
              <input type="radio" name="reasoning" checked={p.shownLevel === l} onChange={() => onReasoningChange(l)} />
              {p.shownLevel === l ? "[x]" : "[ ]"} {reasoningLabel(l)}
            </label>
          ))}
        </section>
      ) : null}
      {p.kind === "code" && onSubsessionsChange ? (
        <SubsessionSection
          gateOpen={p.gateOpen}
          subsessions={p.subsessions}
          subModels={p.subModels}
          subsessionsUnavailable={p.subsessionsUnavailable}
          onSubsessionsChange={onSubsessionsChange}
        />
      ) : null}
      {p.kind === "code" && p.turnCaps && p.onTurnCapsChange ? (
        <TurnCapsSection
          key={`${p.turnCaps.requests}:${p.turnCaps.costUSD}:${p.turnCaps.taskCostUSD ?? ""}`}
          caps={p.turnCaps}
          onChange={p.onTurnCapsChange}
        />
      ) : null}
      {assemble && onAssembleChange ? (
        <section>
          <h4>어셈블</h4>
          <AssemblePicker value={assemble} models={p.assembleModels} leader={p.model} onChange={onAssembleChange} disabled={p.gateOpen} />
        </section>
      ) : null}
    </div>
  );
}
