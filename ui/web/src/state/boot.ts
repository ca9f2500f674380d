// The start-up checklist the window shows before the workspace, and what it learns on the way (the
// version, the sign-in state, the engine's facts).
import type { VersionInfo } from "../api/types";
import { retryOrchestrator } from "../api/orchestrator";
import { markMoment } from "../boot/marks";
import { initialSteps, runStartup, type BootStep } from "../boot/startup";
import type { Settings } from "./settings";
import type { Store } from "./store";

export interface BootProgress {
  steps: BootStep[];
  failed: boolean;
  done: boolean;
  // The checklist's closing animation began: the workspace is drawn beneath it.
  leaving: boolean;
  // The checklist's closing animation ended: the workspace takes the window.
  finished: boolean;
  attempt: number;
}

export interface BootState {
  boot: BootProgress;
  versionInfo: VersionInfo | null;
}

export function initialBoot(): BootState {
  return { boot: { steps: initialSteps(), failed: false, done: false, leaving: false, finished: false, attempt: 0 }, versionInfo: null };
}

export class Boot {
  // A retry starts a new run; the steps of an older one are dropped.
  private run = 0;

  constructor(
    private readonly store: Store,
    private readonly settings: Settings,
  ) {}

  start(): void {
    const { store } = this;
    const run = ++this.run;
    const alive = () => store.alive && run === this.run;
    const setStep = (i: number, step: BootStep) => {
      const steps = store.state.boot.steps.slice();
      steps[i] = step;
      store.set({ boot: { ...store.state.boot, steps } });
    };
    void runStartup(
      store.api,
      {
        step: setStep,
        failed: () => store.set({ boot: { ...store.state.boot, failed: true } }),
        done: () => {
          markMoment("boot-done");
          store.set({ boot: { ...store.state.boot, done: true } });
        },
        version: (v) => store.set({ versionInfo: v }),
        auth: (a) => store.set({ auth: a }),
        engine: (e) => this.settings.setEngine(e),
      },
      alive,
      { now: store.d.now, sleep: (ms) => store.sleep(ms) },
    );
  }

  // Asks the shell for a new orchestrator first: the page's own start alone would only find the
  // last start's outcome again.
  retry = (): void => {
    retryOrchestrator();
    const b = this.store.state.boot;
    this.store.set({
      boot: { steps: initialSteps(), failed: false, done: false, leaving: false, finished: false, attempt: b.attempt + 1 },
    });
    this.start();
  };

  leaving = (): void => {
    const b = this.store.state.boot;
    if (!b.leaving) this.store.set({ boot: { ...b, leaving: true } });
  };

  finished = (): void => {
    const b = this.store.state.boot;
    if (b.finished) return;
    markMoment("handover");
    this.store.set({ boot: { ...b, finished: true } });
  };
}
