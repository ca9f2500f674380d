// The engine's facts and the settings that change them: the settings dialog, the work folder and
// the user's own provider key. Facts of an engine that is not configured, or whose coding agent is
// still starting, are read again until that changes. One opening of the dialog keeps its own copy of
// the settings answer and its saves in a SettingsSession.
import type { EngineFacts, Provider, SettingsSave } from "../api/types";
import type { SavePatch, SettingsApi } from "../settings/api";
import { serversOf, type McpServer } from "../settings/mcp";
import { catalogOf, discoveryOf, firstKeyChanges, providersOf, type CatalogProvider, type DiscoveryView } from "../settings/models";
import { enabledCount, skillsOf } from "../settings/skills/rules";
import { WorkspaceSwitcher } from "../sidebar/WorkspaceSwitcher";
import type { Navigation } from "./navigation";
import type { RootState } from "./root";
import { errorText, type Store } from "./store";

export const ENGINE_UNCONFIGURED_POLL_MS = 2000;
export const DEFAULT_KEY_NAME = "기본 키";

export interface FolderSwitch {
  to: string;
  from: string;
}

export interface SettingsState {
  engine: EngineFacts | null;
  // Decided once, by the first facts: an unconfigured engine starts the onboarding.
  onboarding: boolean | null;
  settingsOpen: boolean;
  settingsSection: string;
  folderSwitch: FolderSwitch | null;
}

export function initialSettings(): SettingsState {
  return { engine: null, onboarding: null, settingsOpen: false, settingsSection: "models", folderSwitch: null };
}

function trimSep(p: string): string {
  return p.replace(/[\\/]+$/, "");
}

export class Settings {
  private engineTimer: unknown = null;
  private readonly switcher: WorkspaceSwitcher<EngineFacts | null>;

  constructor(
    private readonly store: Store,
    private readonly nav: Navigation,
  ) {
    this.switcher = new WorkspaceSwitcher((folder) => store.api.saveSettings({ repo_dir: folder }));
  }

  reloadEngine = async (): Promise<void> => {
    const { store } = this;
    if (!store.alive) return;
    try {
      const e = await store.api.getSettings();
      if (!store.alive) return;
      if (e) this.setEngine(e);
    } catch {
      // keep the previous facts
    }
    this.scheduleEnginePoll();
  };

  private scheduleEnginePoll(): void {
    const { store } = this;
    store.cancel(this.engineTimer);
    this.engineTimer = null;
    const e = store.state.engine;
    if (e && (e.configured === false || e.producer_starting === true)) {
      this.engineTimer = store.later(() => void this.reloadEngine(), ENGINE_UNCONFIGURED_POLL_MS);
    }
  }

  // Facts from any source (a save's answer, a folder switch, the stream) that say the engine is
  // not ready yet are followed until it is: otherwise the "starting" line would outlive the start.
  setEngine(engine: EngineFacts): void {
    const patch: Partial<RootState> = { engine };
    if (this.store.state.onboarding === null) patch.onboarding = engine.configured === false;
    this.store.set(patch);
    if (this.store.alive) this.scheduleEnginePoll();
  }

  // The caps of a code turn, saved at once; the answer's facts show them.
  saveTurnCaps = async (c: { requests: number; costUSD: number; taskCostUSD?: number }): Promise<void> => {
    const { store } = this;
    try {
      const e = await store.api.saveSettings({
        turn_max_requests: c.requests,
        turn_max_cost_usd: c.costUSD,
        ...(c.taskCostUSD ? { task_max_cost_usd: c.taskCostUSD } : {}),
      });
      if (store.alive && e) this.setEngine(e);
    } catch (err) {
      if (store.alive) store.set({ actionError: "턴 한도를 저장하지 못했어요 — " + errorText(err) });
    }
  };

  // The user's answer to a refused code task: the agent may run without its sandbox. The save
  // starts the agent again; the answer's facts carry the lasting warning.
  allowUnsandboxed = async (): Promise<boolean> => {
    const { store } = this;
    try {
      const e = await store.api.saveSettings({ agent_without_sandbox: true });
      if (store.alive && e) this.setEngine(e);
      return true;
    } catch (err) {
      if (store.alive) store.set({ actionError: "샌드박스 없이 실행을 허용하지 못했어요 — " + errorText(err) });
      return false;
    }
  };

  onboardingDone = (): void => {
    this.store.set({ onboarding: false });
  };

  openSettings = (section = "models"): void => {
    this.store.set({ settingsOpen: true, settingsSection: section });
    if (this.store.state.engine?.git_available === false) void this.reloadEngine();
  };

  closeSettings = (): void => {
    this.store.set({ settingsOpen: false });
    if (this.store.state.engine?.git_available === false) void this.reloadEngine();
  };

  // While git is missing, a run starting or ending reloads the facts.
  reloadWhenRunChanges = (_s: RootState, prev: RootState): void => {
    const s = this.store.state;
    if (s.engine?.git_available === false && (s.state.running_task ?? "") !== (prev.state.running_task ?? "")) {
      void this.reloadEngine();
    }
  };

  // A switch overtaken by a newer one leaves the record and the facts to that one.
  switchFolder = async (folder: string): Promise<boolean> => {
    const { store } = this;
    const prev = store.state.folderSwitch;
    store.set({ folderSwitch: { to: folder, from: prev ? prev.from : (store.state.engine?.repo_dir ?? "") } });
    const r = await this.switcher.switchTo(folder);
    if (!store.alive || (!r.ok && r.superseded)) return false;
    if (r.ok) {
      store.set({ folderSwitch: null });
      if (r.info) this.setEngine(r.info);
      return true;
    }
    store.set({ folderSwitch: null, actionError: errorText(r.error) });
    return false;
  };

  // Settles when every folder switch asked for so far has; false when the last one failed.
  switched(): Promise<boolean> {
    return this.switcher.waitCurrent();
  }

  newInFolder = (folder: string): void => {
    this.nav.newConversation();
    const s = this.store.state;
    const target = trimSep(s.folderSwitch?.to ?? "");
    const current = trimSep(s.engine?.repo_dir ?? "");
    const want = trimSep(folder);
    if (want !== current && want !== target) void this.switchFolder(folder);
  };

  // The first-run flow shows a failure itself, so it is thrown rather than kept as the action error.
  saveOwnKey = async (provider: string, key: string): Promise<void> => {
    const { store } = this;
    const stored = (store.state.engine?.settings?.providers ?? []) as Provider[];
    const providers: Provider[] = [];
    let found = false;
    for (const p of stored) {
      if (p.id !== provider) {
        providers.push(p);
        continue;
      }
      found = true;
      const others = (p.keys ?? []).filter((k) => k.name !== DEFAULT_KEY_NAME);
      providers.push({ ...p, keys: [{ name: DEFAULT_KEY_NAME, key }, ...others] });
    }
    if (!found) providers.push({ id: provider, keys: [{ name: DEFAULT_KEY_NAME, key }] });
    const facts = await store.api.saveSettings({ providers });
    if (store.alive && facts) this.setEngine(facts);
  };
}

// The dialog's copy of the last settings answer, read once per answer for its sections.
export interface SettingsCopy {
  settings: Record<string, unknown>;
  catalog: CatalogProvider[];
  discovery: Record<string, DiscoveryView>;
  mcp: McpServer[];
}

export function settingsCopyOf(f: EngineFacts | null): SettingsCopy {
  const settings = (f?.settings ?? {}) as Record<string, unknown>;
  return { settings, catalog: catalogOf(f?.catalog), discovery: discoveryOf(f?.discovery), mcp: serversOf(settings.mcp_servers) };
}

const textOf = (v: unknown) => (typeof v === "string" ? v : "");

export interface SessionState {
  facts: EngineFacts | null;
  copy: SettingsCopy;
  // The profile's fields as typed; every answer puts back what it stored.
  callname: string;
  instructions: string;
  // Saves still waiting for their answer.
  saving: number;
  error: string;
  // Providers whose first key is being checked against their model list.
  checking: ReadonlySet<string>;
  skillsOn: number;
}

// One opening of the settings dialog: its copy of the settings answer and one save that sends only
// the fields a section gives. The dialog makes one afresh on every opening and closes it when it
// goes, so an answer arriving after that changes nothing, not even the root's facts.
export class SettingsSession {
  private s: SessionState;
  private alive = true;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly api: SettingsApi,
    facts: EngineFacts | null,
    private readonly onSaved: (facts: EngineFacts) => void,
  ) {
    const copy = settingsCopyOf(facts);
    this.s = {
      facts,
      copy,
      callname: textOf(copy.settings.user_callname),
      instructions: textOf(copy.settings.user_instructions),
      saving: 0,
      error: "",
      checking: new Set(),
      skillsOn: 0,
    };
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getSnapshot = (): SessionState => this.s;

  private set(patch: Partial<SessionState>): void {
    this.s = { ...this.s, ...patch };
    for (const l of this.listeners) l();
  }

  // Reads the settings and the skills afresh; the returned function closes the session.
  open = (): (() => void) => {
    this.alive = true;
    this.api.getSettings().then(
      (f) => {
        if (this.alive && f) this.apply(f);
      },
      () => undefined,
    );
    this.api.listSkills().then(
      (a) => {
        if (this.alive) this.set({ skillsOn: enabledCount(skillsOf(a)) });
      },
      () => undefined,
    );
    return () => {
      this.alive = false;
    };
  };

  private apply(f: EngineFacts): void {
    const copy = settingsCopyOf(f);
    this.set({ facts: f, copy, callname: textOf(copy.settings.user_callname), instructions: textOf(copy.settings.user_instructions) });
  }

  setCallname = (callname: string): void => this.set({ callname });
  setInstructions = (instructions: string): void => this.set({ instructions });
  setError = (error: string): void => this.set({ error });
  setSkillsOn = (skillsOn: number): void => this.set({ skillsOn });

  // Saves overlap (a reorder while a switch saves): every answer is applied as it arrives.
  save = async (patch: SavePatch): Promise<boolean> => {
    const checked = patch.providers ? firstKeyChanges(providersOf(this.s.copy.settings), patch.providers) : [];
    this.set({ saving: this.s.saving + 1, error: "", ...(checked.length ? { checking: new Set([...this.s.checking, ...checked]) } : {}) });
    try {
      const f = await this.api.saveSettings(patch as SettingsSave);
      if (!this.alive) return false;
      if (f) {
        this.apply(f);
        this.onSaved(f);
      }
      return true;
    } catch (e) {
      if (this.alive) this.set({ error: errorText(e) });
      return false;
    } finally {
      if (this.alive) {
        this.set({
          saving: this.s.saving - 1,
          ...(checked.length ? { checking: new Set([...this.s.checking].filter((id) => !checked.includes(id))) } : {}),
        });
      }
    }
  };

  saveProfile = (): Promise<boolean> => this.save({ user_callname: this.s.callname, user_instructions: this.s.instructions });

  recheck = async (provider: string): Promise<void> => {
    this.set({ checking: new Set(this.s.checking).add(provider), error: "" });
    try {
      const r = await this.api.discoverModels(provider);
      if (this.alive) this.set({ copy: { ...this.s.copy, discovery: discoveryOf(r?.discovery) } });
    } catch (e) {
      if (this.alive) this.set({ error: errorText(e) });
    } finally {
      if (this.alive) {
        const checking = new Set(this.s.checking);
        checking.delete(provider);
        this.set({ checking });
      }
    }
  };

  // Shown at once; a refused save puts back the list it replaced, unless another change came since.
  saveMcp = async (list: McpServer[]): Promise<boolean> => {
    const before = this.s.copy.mcp;
    this.set({ copy: { ...this.s.copy, mcp: list } });
    const ok = await this.save({ mcp_servers: list });
    if (!ok && this.alive && this.s.copy.mcp === list) this.set({ copy: { ...this.s.copy, mcp: before } });
    return ok;
  };
}
