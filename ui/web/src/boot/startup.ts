// The start-up checklist's sequence: connection, version, account, engine, and a one-time wait
// for the history migration. It only reports; the root decides what to draw.
import { ApiError } from "../api/errors";
import { holdKnocking, orchestratorReached, orchestratorView } from "../api/orchestrator";
import type { AuthStatus, EngineFacts, VersionInfo } from "../api/types";
import { markMoment } from "./marks";

export type StepState = "wait" | "run" | "ok" | "fail";

export interface BootStep {
  label: string;
  state: StepState;
  detail?: string;
}

export const STEP_MARK: Record<StepState, string> = { wait: "[ ]", run: "[~]", ok: "[#]", fail: "[!]" };

export const TEXT = {
  connect: "오케스트레이터 연결",
  version: "버전 확인",
  account: "계정 확인",
  engine: "엔진 준비",
  migrate: "대화 내역 업데이트",
  otherInstance: "다른 도브릭이 이미 실행 중입니다 — 그 창을 사용하세요",
  refused: "연결이 거부됐습니다 — 앱을 다시 시작해 주세요",
  noAnswer: "응답 없음 — 재시도하거나 앱을 재시작하세요",
  noVersion: "버전 정보 없음",
  migrating: "처음 한 번만 · 이전 대화를 옮기는 중",
} as const;

export function initialSteps(): BootStep[] {
  return [
    { label: TEXT.connect, state: "run" },
    { label: TEXT.version, state: "wait" },
    { label: TEXT.account, state: "wait" },
    { label: TEXT.engine, state: "wait" },
  ];
}

export const CONNECT_DEADLINE_MS = 30_000;
export const CONNECT_RETRY_MS = 400;
// One health question waits at most this long, and never past the deadline: a program that takes
// the connection and stays silent is asked again, and the start ends by the deadline all the same.
export const HEALTH_WAIT_MS = 4000;
export const MIGRATION_POLL_MS = 1000;
export const MIGRATION_MAX_FAILURES = 5;

export interface StartupApi {
  // Fails as unanswered after timeoutMs.
  getHealth: (timeoutMs: number) => Promise<{ version?: string } | null>;
  getVersion: () => Promise<VersionInfo | null>;
  getAuthStatus: () => Promise<AuthStatus | null>;
  getSettings: () => Promise<EngineFacts | null>;
}

export interface StartupSink {
  // Update step i (appending when i is the next index).
  step: (i: number, s: BootStep) => void;
  failed: () => void;
  done: () => void;
  version: (v: VersionInfo) => void;
  auth: (a: AuthStatus) => void;
  engine: (e: EngineFacts) => void;
}

export interface Clock {
  now: () => number;
  sleep: (ms: number) => Promise<void>;
}

export const realClock: Clock = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
};

function versionDetail(v: VersionInfo | null): string {
  const base = v && v.current ? "v" + v.current : TEXT.noVersion;
  if (v?.status === "ok") return base + " · 지원됨";
  if (v?.status === "unsupported") return base + " · 지원 종료 — 업데이트 필요";
  return base;
}

// Runs until done or failed; stops silently once `alive()` turns false.
export async function runStartup(api: StartupApi, sink: StartupSink, alive: () => boolean, clock: Clock = realClock) {
  // 1. Connection.
  markMoment("boot-start");
  const deadline = clock.now() + CONNECT_DEADLINE_MS;
  let healthVersion: string | undefined;
  for (;;) {
    try {
      const h = await api.getHealth(Math.max(CONNECT_RETRY_MS, Math.min(HEALTH_WAIT_MS, deadline - clock.now())));
      if (!alive()) return;
      orchestratorReached();
      healthVersion = typeof h?.version === "string" && h.version ? h.version : undefined;
      break;
    } catch (e) {
      if (!alive()) return;
      let detail: string | null = null;
      // The shell heard from the orchestrator why it could not start: no use waiting any longer.
      const cause = orchestratorView().cause;
      if (cause) detail = cause;
      else if (e instanceof ApiError && e.status === 401) detail = TEXT.otherInstance;
      else if (e instanceof ApiError && e.status === 403) detail = TEXT.refused;
      else if (clock.now() >= deadline) detail = TEXT.noAnswer;
      if (detail !== null) {
        if (cause) holdKnocking();
        sink.step(0, { label: TEXT.connect, state: "fail", detail });
        sink.failed();
        return;
      }
      markMoment("connect-retry");
      await clock.sleep(CONNECT_RETRY_MS);
      if (!alive()) return;
    }
  }
  sink.step(0, { label: TEXT.connect, state: "ok" });
  markMoment("connected");

  // 2–4. Version, account and engine, asked at once. The version is the service's answer over
  // the network: the start does not wait for it; the orchestrator's own version stands in until
  // it comes, and whenever it comes it is kept.
  for (const [i, label] of [TEXT.version, TEXT.account, TEXT.engine].entries()) sink.step(i + 1, { label, state: "run" });
  let versionSettled = false;
  void api.getVersion().then(
    (v) => {
      if (!alive()) return;
      versionSettled = true;
      if (v) sink.version(v);
      sink.step(1, { label: TEXT.version, state: "ok", detail: versionDetail(v) });
      markMoment("version");
    },
    () => {
      if (!alive()) return;
      versionSettled = true;
      if (healthVersion) sink.step(1, { label: TEXT.version, state: "ok", detail: "v" + healthVersion });
      else sink.step(1, { label: TEXT.version, state: "fail", detail: TEXT.noVersion });
      markMoment("version");
    },
  );

  const account = api.getAuthStatus().then(
    (a) => {
      if (!alive()) return;
      if (a) sink.auth(a);
      const detail = a?.logged_in ? "[@] " + (a.nickname || a.email || "로그인됨") : "미로그인 — 사이드바에서 로그인 가능";
      sink.step(2, { label: TEXT.account, state: "ok", detail });
      markMoment("account");
    },
    () => {
      if (!alive()) return;
      sink.step(2, { label: TEXT.account, state: "fail", detail: "확인 실패" });
    },
  );

  let facts: EngineFacts | null = null;
  const engine = api.getSettings().then(
    (f) => {
      if (!alive()) return;
      facts = f;
      if (f) sink.engine(f);
      const n = Array.isArray(f?.chat_models) ? f.chat_models.length : 0;
      const what = f?.producer_live
        ? "OpenCode 실행 중"
        : f?.producer_starting
          ? "OpenCode 시작 중"
          : f?.configured
            ? "생산자 대기"
            : "연결 필요";
      sink.step(3, { label: TEXT.engine, state: "ok", detail: "모델 " + n + "개 · " + what });
      markMoment("engine");
    },
    () => {
      if (!alive()) return;
      sink.step(3, { label: TEXT.engine, state: "fail", detail: "설정 확인 실패" });
    },
  );
  await Promise.all([account, engine]);
  if (!alive()) return;
  if (!versionSettled) {
    sink.step(1, { label: TEXT.version, state: "ok", detail: healthVersion ? "v" + healthVersion : TEXT.noVersion });
  }

  // 5. Migration, only while the orchestrator reports one.
  if ((facts as EngineFacts | null)?.producer_migrating) {
    sink.step(4, { label: TEXT.migrate, state: "run", detail: TEXT.migrating });
    const began = clock.now();
    let failures = 0;
    for (;;) {
      await clock.sleep(MIGRATION_POLL_MS);
      if (!alive()) return;
      try {
        const f = await api.getSettings();
        if (!alive()) return;
        failures = 0;
        if (!f?.producer_migrating) {
          if (f) sink.engine(f);
          sink.step(4, { label: TEXT.migrate, state: "ok", detail: "끝" });
          break;
        }
        const secs = Math.floor((clock.now() - began) / 1000);
        sink.step(4, {
          label: TEXT.migrate,
          state: "run",
          detail: secs >= 1 ? TEXT.migrating + " · " + secs + "초" : TEXT.migrating,
        });
      } catch {
        if (!alive()) return;
        failures++;
        if (failures >= MIGRATION_MAX_FAILURES) {
          sink.step(4, { label: TEXT.migrate, state: "fail", detail: "확인 실패 — 첫 대화가 늦게 시작할 수 있음" });
          break;
        }
      }
    }
  }

  sink.done();
}
