// A streamed answer is parsed as Markdown again each time it is drawn, which costs in proportion to
// its length. Drawn on every frame, a long answer would leave the page little time for the keys the
// user types meanwhile; so each drawing waits in proportion to what the last one cost: every frame
// while that is little, a few times a second once the answer runs to pages or the machine is busy.
// A text that does not continue the one shown (a new answer, a stop) is drawn at once.
import { useEffect, useLayoutEffect, useRef, useState } from "react";

// A drawing may take this share of the time at most, and waits no longer than MAX_WAIT_MS.
const SHARE = 0.1;
const MAX_WAIT_MS = 250;

// How long after the last drawing, which took `cost` ms, `text` may be drawn: 0 draws now.
export function drawWait(shown: string, text: string, sinceLast: number, cost: number): number {
  if (text === shown || !text.startsWith(shown)) return 0;
  return Math.max(0, Math.min(MAX_WAIT_MS, cost / SHARE) - sinceLast);
}

// Runs fn in a task of its own, after the one running now. A drawing made in an animation frame
// is styled, laid out and painted in that frame's task, so fn runs once that is done too.
function afterThisTask(fn: () => void): void {
  if (typeof MessageChannel === "undefined") {
    setTimeout(fn, 0);
    return;
  }
  const ch = new MessageChannel();
  ch.port1.onmessage = () => {
    ch.port1.close();
    fn();
  };
  ch.port2.postMessage(null);
}

// The text to draw now. A drawing is timed from its render to the end of its task: the browser's
// style, layout and paint of the new text cost several times what rendering it does, and timed
// to the layout effects alone the answer was drawn on every frame whatever the machine.
export function useSteadyText(text: string): string {
  const [shown, setShown] = useState(text);
  const drawnAt = useRef(0);
  const cost = useRef(0);
  const start = performance.now();
  const wait = drawWait(shown, text, start - drawnAt.current, cost.current);
  const now = wait <= 0 ? text : shown;
  const measured = useRef(now);
  useLayoutEffect(() => {
    if (measured.current === now) return;
    measured.current = now;
    drawnAt.current = performance.now();
    afterThisTask(() => {
      drawnAt.current = performance.now();
      cost.current = drawnAt.current - start;
    });
  });
  useEffect(() => {
    if (wait <= 0) {
      if (shown !== text) setShown(text);
      return;
    }
    const t = setTimeout(() => setShown(text), wait);
    return () => clearTimeout(t);
  }, [text, shown, wait]);
  return now;
}
