import { useSyncExternalStore } from "react";
import { orchestratorView, retryOrchestrator, subscribeOrchestrator } from "../api/orchestrator";

export const RESTARTING_TEXT = "오케스트레이터가 멈춰서 다시 시작하는 중입니다…";
export const GAVE_UP_TEXT = "오케스트레이터를 다시 시작하지 못했습니다. 다시 시도하거나 앱을 다시 실행해 주세요.";

// The line above the composer about the connection: the shell restarting the orchestrator, the
// shell having given up on it, or a failed state poll.
export function ConnectionLine({ stateError }: { stateError: string }) {
  const o = useSyncExternalStore(subscribeOrchestrator, orchestratorView);
  if (o.cause) {
    return (
      <div className="error-banner state-error" role="alert">
        [!] {o.cause}{" "}
        <button type="button" className="btn sm" onClick={retryOrchestrator}>
          [→] 다시 시도
        </button>
      </div>
    );
  }
  if (o.state === "failed") {
    return (
      <div className="error-banner state-error" role="alert">
        [!] {GAVE_UP_TEXT}{" "}
        <button type="button" className="btn sm" onClick={retryOrchestrator}>
          [→] 다시 시도
        </button>
      </div>
    );
  }
  if (o.reconnecting) {
    return (
      <div className="warn-banner state-restarting" role="status">
        [~] {RESTARTING_TEXT}
      </div>
    );
  }
  return stateError ? <div className="error-banner state-error">[!] 오케스트레이터 응답 없음: {stateError}</div> : null;
}
