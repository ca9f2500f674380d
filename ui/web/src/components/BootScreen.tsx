import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { markCommittedOnce, markDrawnOnce } from "../boot/marks";
import { STEP_MARK, type BootStep } from "../boot/startup";
import { DotField } from "./DotField";
import { Wordmark } from "./Wordmark";

// While steps are still running, each settled one shows this long after the one before; once all
// are done the screen shows them at once and leaves.
export const REVEAL_MS = 300;
export const LEAVE_MS = 450;
const REDUCED_LEAVE_MS = 100;

export function useReducedMotion(): boolean {
  const query = "(prefers-reduced-motion: reduce)";
  const [reduced, setReduced] = useState(() => {
    try {
      return window.matchMedia(query).matches;
    } catch {
      return false;
    }
  });
  useEffect(() => {
    let mq: MediaQueryList;
    try {
      mq = window.matchMedia(query);
    } catch {
      return;
    }
    const on = () => setReduced(mq.matches);
    mq.addEventListener("change", on);
    return () => mq.removeEventListener("change", on);
  }, []);
  return reduced;
}

export function stepLine(s: BootStep): string {
  return STEP_MARK[s.state] + " " + s.label + (s.detail ? " — " + s.detail : "");
}

export interface BootScreenProps {
  steps: BootStep[];
  failed: boolean;
  done: boolean;
  onDone: () => void;
  // The closing animation began.
  onLeaving?: () => void;
  onRetry: () => void;
}

export function BootScreen({ steps, failed, done, onDone, onLeaving, onRetry }: BootScreenProps) {
  const reduced = useReducedMotion();
  const [revealed, setRevealed] = useState(0);
  // Leaving begins in the very commit that brings the last step: a state of its own set from an
  // effect cost the hand-over one more render and frame.
  const leaving = done && !failed;
  const handedOver = useRef(false);
  const onDoneRef = useRef(onDone);
  onDoneRef.current = onDone;
  const onLeavingRef = useRef(onLeaving);
  onLeavingRef.current = onLeaving;

  useLayoutEffect(() => markCommittedOnce("start-screen"), []);
  useEffect(() => markDrawnOnce("start-screen"), []);

  const settledCount = steps.filter((s) => s.state === "ok" || s.state === "fail").length;

  useEffect(() => {
    if (failed || revealed >= settledCount) return;
    const t = window.setTimeout(() => setRevealed((n) => n + 1), REVEAL_MS);
    return () => window.clearTimeout(t);
  }, [failed, revealed, settledCount]);

  const allRevealed = done || revealed >= steps.length;

  useEffect(() => {
    if (!leaving) return;
    const finish = () => {
      if (handedOver.current) return;
      handedOver.current = true;
      onDoneRef.current();
    };
    if (reduced) {
      // Without the fade, still once a frame has said it is ready: handed over in the commit that
      // brings the last step, the screen would go before it was ever drawn so. A window not drawn
      // (hidden) has no frames: a short timer hands over all the same.
      let next = 0;
      const first = requestAnimationFrame(() => (next = requestAnimationFrame(finish)));
      const late = window.setTimeout(finish, REDUCED_LEAVE_MS);
      return () => {
        cancelAnimationFrame(first);
        cancelAnimationFrame(next);
        window.clearTimeout(late);
      };
    }
    const t = window.setTimeout(finish, LEAVE_MS);
    onLeavingRef.current?.();
    return () => window.clearTimeout(t);
  }, [leaving, reduced]);

  const retry = () => {
    setRevealed(0);
    handedOver.current = false;
    onRetry();
  };

  let caption: React.ReactNode;
  if (failed) {
    caption = (
      <div className="boot-fail">
        <ul className="boot-steps">
          {steps.map((s, i) => (
            <li key={i} className={"boot-step s-" + (s.state === "ok" ? "ok" : s.state === "fail" ? "fail" : "run")}>
              {stepLine(s)}
            </li>
          ))}
        </ul>
        <button type="button" className="btn boot-retry" onClick={retry}>
          [→] 다시 시도
        </button>
      </div>
    );
  } else if (allRevealed && done) {
    caption = (
      <div className="boot-caption">
        <span className="boot-dot" aria-hidden="true" /> 준비 완료
      </div>
    );
  } else {
    const cur = steps.length ? steps[Math.min(revealed, steps.length - 1)] : undefined;
    caption = (
      <div className="boot-caption" aria-live="polite">
        <span className="boot-dot" aria-hidden="true" /> {cur ? cur.label : "시스템 상태 확인 중"}
        {cur?.detail ? " — " + cur.detail : ""}
      </div>
    );
  }

  // Leaving, it is only a picture fading over the main screen drawn beneath: that one takes the
  // keyboard, the pointer and the screen reader at once.
  return (
    <div
      className={"boot-screen" + (failed ? " failed" : "") + (leaving ? " leaving" : "")}
      inert={leaving}
      aria-hidden={leaving || undefined}
    >
      <DotField leaving={leaving} failed={failed} reduced={reduced} />
      <div className="boot-center">
        <Wordmark label className="wordmark boot-wordmark" />
        {caption}
      </div>
    </div>
  );
}
