// The buttons at the end of the toolbar. While a run holds the slot: change direction, steer and
// stop; while a gate waits: send the revision; else: send.
import type { Steering } from "./rules";

const EXTRACT_TITLE = "PDF 텍스트를 뽑는 중… 너무 오래 걸리면 칩의 × 로 첨부를 빼고 보낼 수 있어요";

export interface SendControlsProps {
  runningBar: boolean;
  gateOpen: boolean;
  // Offered while running when the text is not empty.
  canInterrupt: boolean;
  steering: Steering;
  busy: boolean;
  extracting: boolean;
  invalid: boolean;
  sendDisabled: boolean;
  waiting: boolean;
  onSend: () => void;
  onInterrupt: () => void;
  onStop: () => void;
}

export function SendControls(p: SendControlsProps) {
  if (p.runningBar) {
    return (
      <>
        {p.canInterrupt ? (
          <button
            type="button"
            className="btn secondary sm"
            title="진행 중인 작업을 중단하고 이 지시로 이어갑니다"
            disabled={p.busy || p.extracting || p.invalid}
            onClick={p.onInterrupt}
          >
            [↳] 방향 변경
          </button>
        ) : null}
        {p.steering !== "none" ? (
          <button
            type="button"
            className="btn send-btn"
            aria-label="보내기"
            disabled={p.steering === "blocked" || p.busy || p.extracting}
            title={
              p.steering === "blocked"
                ? "첨부가 있는 지시는 작업이 끝난 뒤 보낼 수 있어요"
                : "보내기 — 지금 하던 일이 한 단계 끝나는 자리에 반영 (⌘/Ctrl+⏎)"
            }
            onClick={p.onSend}
          >
            →
          </button>
        ) : null}
        <button type="button" className="btn danger sm" title="실행 중인 작업 중단" onClick={p.onStop}>
          [■] 중단
        </button>
      </>
    );
  }
  if (p.gateOpen) {
    return (
      <button
        type="button"
        className="btn send-btn"
        aria-label="수정 반영"
        title={p.extracting ? EXTRACT_TITLE : "이 내용을 수정 지시로 보냅니다"}
        disabled={p.sendDisabled}
        onClick={p.onSend}
      >
        [~] 수정 반영
      </button>
    );
  }
  return (
    <button
      type="button"
      className="btn send-btn"
      aria-label={p.waiting ? "준비되면 보내기" : "보내기"}
      title={p.extracting ? EXTRACT_TITLE : p.waiting ? "작업 폴더가 준비되면 바로 시작합니다 (⌘/Ctrl+⏎)" : "보내기 (⌘/Ctrl+⏎)"}
      disabled={p.sendDisabled}
      onClick={p.onSend}
    >
      →
    </button>
  );
}
