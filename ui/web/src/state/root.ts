// The page's root state and everything that keeps it current, as slices over one store: the
// connection, the tasks' logs, the open question, what the window shows, the input settings, the
// engine's settings, the account, the start-up checklist and the actions on conversations. React
// only draws it (App.tsx); keeping it here lets the tests drive it as plain functions.
import { Account, initialAccount, type AccountState } from "./account";
import { Boot, initialBoot, type BootState } from "./boot";
import { GateSlice, initialGate, type GateState } from "./gate";
import { Models, initialModels, type ModelsState } from "./models";
import { Navigation, initialNavigation, type NavigationState } from "./navigation";
import { PlanSlice, initialPlan, type PlanState } from "./plan";
import { Settings, initialSettings, type SettingsState } from "./settings";
import { Store, type RootDeps } from "./store";
import { Sync, initialSync, type SyncState } from "./sync";
import { Tasks, initialTasks, type TasksState } from "./tasks";
import { Transcript, initialTranscript, type TranscriptState } from "./transcript";

export type RootState = SyncState &
  TranscriptState &
  GateState &
  NavigationState &
  ModelsState &
  SettingsState &
  AccountState &
  BootState &
  TasksState &
  PlanState & {
    // The last action's failure, shown above the composer until the next action.
    actionError: string;
  };

export function initialRootState(): RootState {
  return {
    ...initialSync(),
    ...initialTranscript(),
    ...initialGate(),
    ...initialNavigation(),
    ...initialModels(),
    ...initialSettings(),
    ...initialAccount(),
    ...initialBoot(),
    ...initialTasks(),
    ...initialPlan(),
    actionError: "",
  };
}

export class RootModel {
  private readonly store: Store;
  readonly transcript: Transcript;
  readonly gate: GateSlice;
  readonly sync: Sync;
  readonly nav: Navigation;
  readonly models: Models;
  readonly settings: Settings;
  readonly account: Account;
  readonly boot: Boot;
  readonly tasks: Tasks;
  readonly plan: PlanSlice;

  constructor(deps: RootDeps, initial: RootState = initialRootState()) {
    const store = new Store(deps, initial);
    this.store = store;
    this.transcript = new Transcript(store);
    this.gate = new GateSlice(store);
    this.nav = new Navigation(store);
    this.models = new Models(store);
    this.settings = new Settings(store, this.nav);
    this.account = new Account(store);
    this.boot = new Boot(store, this.settings);
    this.sync = new Sync(store, {
      transcript: this.transcript,
      gate: this.gate,
      connectionChanged: () => {
        void this.settings.reloadEngine();
        this.account.restartAuthPoll();
      },
      authTag: this.account.noteAuthTag,
    });
    this.tasks = new Tasks(store, {
      sync: this.sync,
      transcript: this.transcript,
      nav: this.nav,
      models: this.models,
      settings: this.settings,
    });
    this.plan = new PlanSlice(store, {
      select: this.nav.selectTask,
      refreshState: this.sync.refresh,
      reasoning: () => this.models.reasoningOf("code"),
    });
    // The order matters: the models settle before a selection is applied, and the collaborators
    // are cleaned against the lane and model the earlier rules left.
    store.derive(
      this.models.followFacts,
      this.models.followNewestChat,
      this.transcript.dropVanished,
      this.nav.applyPendingSelection,
      this.nav.laneFollowsSelection,
      this.models.followSelection,
      this.models.leaderLeavesAssemble,
      this.settings.reloadWhenRunChanges,
      this.plan.follow,
      this.sync.wakeWhenIdleEnds,
    );
  }

  get state(): RootState {
    return this.store.state;
  }

  subscribe = (fn: () => void): (() => void) => this.store.subscribe(fn);

  // Also told of changes to streamed text alone, which `subscribe` is not.
  subscribeStreams = (fn: () => void): (() => void) => this.store.subscribeStreams(fn);

  getSnapshot = (): RootState => this.store.state;

  start(): () => void {
    this.store.start();
    this.sync.start();
    this.account.start();
    void this.settings.reloadEngine();
    this.boot.start();
    return () => this.stop();
  }

  stop(): void {
    this.store.stop();
    this.sync.stop();
  }

  // Window events raised by markers in the transcript.
  onWindowEvent = (type: string, detail?: unknown): void => {
    if (type === "dovrik:login") void this.account.signIn();
    else if (type === "dovrik:allow-unsandboxed") {
      const done = (detail as { done?: unknown } | undefined)?.done;
      void this.settings.allowUnsandboxed().then((saved) => {
        if (typeof done === "function") done(saved);
      });
    } else if (type === "dovrik:error-retry") void this.tasks.retryLast();
    else if (type === "dovrik:error-settings" && (detail === "models" || detail === "usage" || detail === "subscription")) {
      this.settings.openSettings(detail);
    }
  };
}
