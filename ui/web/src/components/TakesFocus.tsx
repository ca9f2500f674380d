// A question that waits on the user (a decision banner) takes the keyboard focus when it appears,
// so its answers are the next Tab stops, and gives it back to where it was once it is answered.
// Its first element is focused itself, not one of its buttons: a key meant for the composer must
// not answer the question.
import { useEffect, useRef, type ReactNode } from "react";

export function TakesFocus({ children }: { children: ReactNode }) {
  const wrap = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    const target = wrap.current?.firstElementChild;
    if (!(target instanceof HTMLElement)) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (!target.hasAttribute("tabindex")) target.tabIndex = -1;
    target.focus();
    return () => {
      const now = document.activeElement;
      const lost = !now || now === document.body || target.contains(now) || !now.isConnected;
      if (lost && before?.isConnected) before.focus();
    };
  }, []);
  return (
    <div ref={wrap} className="takes-focus">
      {children}
    </div>
  );
}
