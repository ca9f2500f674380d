// The input settings that travel with a message: each lane's model, the reasoning level per model,
// the sub-session policy and the collaboration settings, and the rules that keep them valid as the
// engine facts, the tasks and the selection change.
import type { AssembleConfig, EngineFacts, ModelInfo, SubsessionPolicy } from "../api/types";
import { candidates, defaultAssemble, withoutLeader } from "./assemble";
import type { Lane } from "./navigation";
import { effectiveReasoning, readPolicy, readReasoningPrefs, resolveModel, writePolicy, writeReasoningPrefs } from "./prefs";
import type { RootState } from "./root";
import { KEYS, readStored, writeStored } from "./storage";
import type { Store } from "./store";

export interface ModelsState {
  chatModel: string;
  codeModel: string;
  reasoningPrefs: Record<string, string>;
  subsessions: SubsessionPolicy;
  assemble: AssembleConfig;
}

export function initialModels(): ModelsState {
  return {
    chatModel: "",
    codeModel: "",
    reasoningPrefs: readReasoningPrefs(),
    subsessions: readPolicy(),
    assemble: defaultAssemble(),
  };
}

export function laneModels(engine: EngineFacts | null, lane: Lane): ModelInfo[] {
  const list = lane === "chat" ? engine?.chat_models : engine?.code_models;
  return Array.isArray(list) ? list : [];
}

// Instants, never texts: "…+09:00" and "…Z" of the same moment compare equal.
export function instant(t: unknown): number {
  if (typeof t !== "string") return NaN;
  return Date.parse(t);
}

const modelKey = (lane: Lane) => (lane === "chat" ? "chatModel" : "codeModel");

function modelPatch(lane: Lane, id: string): Partial<RootState> {
  return lane === "chat" ? { chatModel: id } : { codeModel: id };
}

export class Models {
  private lastChatTaskModel = "";
  private selectedModelApplied: string | null = null;

  constructor(private readonly store: Store) {}

  modelOf(lane: Lane): string {
    return this.store.state[modelKey(lane)];
  }

  reasoningOf(lane: Lane): string | undefined {
    const s = this.store.state;
    const m = resolveModel(laneModels(s.engine, lane), this.modelOf(lane));
    return effectiveReasoning(m, s.reasoningPrefs);
  }

  chooseModel = (lane: Lane, id: string): void => {
    writeStored(lane === "chat" ? KEYS.chatModel : KEYS.codeModel, id);
    this.store.set(modelPatch(lane, id));
  };

  chooseReasoning = (model: string, level: string): void => {
    const reasoningPrefs = { ...this.store.state.reasoningPrefs, [model]: level };
    writeReasoningPrefs(reasoningPrefs);
    this.store.set({ reasoningPrefs });
  };

  setSubsessions = (p: SubsessionPolicy): void => {
    writePolicy(p);
    this.store.set({ subsessions: readPolicy() });
  };

  setAssemble = (a: AssembleConfig): void => {
    this.store.set({ assemble: withoutLeader(a, this.modelOf(this.store.state.lane)) });
  };

  // A lane's model stays while the facts offer it; else the stored choice, the default, the first.
  followFacts = (s: RootState, prev: RootState): void => {
    if (s.engine === prev.engine) return;
    const patch: Partial<RootState> = {};
    for (const lane of ["chat", "code"] as Lane[]) {
      const list = laneModels(s.engine, lane);
      if (list.length === 0) continue;
      if (list.some((m) => m.id === s[modelKey(lane)])) continue;
      const stored = readStored(lane === "chat" ? KEYS.chatModel : KEYS.codeModel);
      const def = lane === "chat" ? s.engine?.chat_default : s.engine?.code_default;
      let pick = list[0].id;
      if (stored && list.some((m) => m.id === stored)) pick = stored;
      else if (def && list.some((m) => m.id === def)) pick = def;
      Object.assign(patch, modelPatch(lane, pick));
    }
    if (Object.keys(patch).length) this.store.set(patch);
  };

  // The chat lane follows the newest chat task that names a model.
  followNewestChat = (s: RootState, prev: RootState): void => {
    if (s.state === prev.state) return;
    let newest = "";
    let newestAt = -Infinity;
    for (const t of s.state.tasks) {
      if (t.kind !== "chat" || typeof t.model !== "string" || !t.model) continue;
      // Later in creation order wins ties and tasks without a readable time.
      const at = instant(t.updated_at ?? t.created_at);
      const when = Number.isNaN(at) ? newestAt : at;
      if (when >= newestAt) {
        newest = t.model;
        newestAt = when;
      }
    }
    if (newest && newest !== this.lastChatTaskModel) {
      this.lastChatTaskModel = newest;
      if (newest !== s.chatModel) this.store.set({ chatModel: newest });
    }
  };

  // A selected top-level task's model becomes its lane's, once per selection, so a later choice
  // in the composer is not undone by the next poll.
  followSelection = (): void => {
    const s = this.store.state;
    if (s.composing || !s.selected || this.selectedModelApplied === s.selected) return;
    const t = this.store.taskById(s.selected);
    if (!t) return;
    this.selectedModelApplied = s.selected;
    if (t.parent_id || !t.model) return;
    const lane: Lane = t.kind === "chat" ? "chat" : "code";
    if (laneModels(s.engine, lane).some((m) => m.id === t.model)) this.store.set(modelPatch(lane, t.model));
  };

  // The lead model is never its own participant. A participant chosen to lead trades places with
  // the model that led before, where that one may take part: the collaboration stays as it was
  // set up instead of being left without a participant, which would stop every send.
  leaderLeavesAssemble = (s: RootState, prev: RootState): void => {
    const leader = this.modelOf(s.lane);
    let cleaned = withoutLeader(s.assemble, leader);
    if (cleaned === s.assemble) return;
    const before = prev.lane === s.lane ? prev[modelKey(s.lane)] : "";
    const list = laneModels(s.engine, "chat");
    if (before && before !== leader && !cleaned.models.includes(before) && candidates(list, leader).some((m) => m.id === before))
      cleaned = { ...cleaned, models: s.assemble.models.map((m) => (m === leader ? before : m)) };
    this.store.set({ assemble: cleaned });
  };
}
