// The engine's facts and the settings that change them: the settings dialog, the work folder and
// the user's own provider key. Facts of an engine that is not configured, or whose coding agent is
// still starting, are read again until that changes.
import type { EngineFacts, Provider } from "../api/types";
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

  setEngine(engine: EngineFacts): void {
    const patch: Partial<RootState> = { engine };
    if (this.store.state.onboarding === null) patch.onboarding = engine.configured === false;
    this.store.set(patch);
  }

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
