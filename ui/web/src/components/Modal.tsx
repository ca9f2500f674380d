// Every modal dialog of the page: it takes the focus when it opens, keeps Tab and Shift+Tab inside
// it, closes on Escape (unless something inside took that key first, or it was pressed in a text
// field) and on a press on the dimmed page around it, and hands the focus back to where it was
// when it closes.
import { useEffect, useRef, type ReactNode, type RefObject } from "react";

const TABBABLE = "a[href], button, input, select, textarea, summary, iframe, [tabindex], [contenteditable]";

function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (el) =>
      el.tabIndex >= 0 &&
      !el.classList.contains("focus-guard") &&
      !(el as HTMLButtonElement).disabled &&
      !el.closest("[inert]") &&
      el.getClientRects().length > 0,
  );
}

const TEXT_INPUTS = new Set(["text", "password", "search", "url", "email", "number", "tel"]);

function typingIn(t: EventTarget | null): boolean {
  if (t instanceof HTMLTextAreaElement) return !t.readOnly;
  if (t instanceof HTMLInputElement) return TEXT_INPUTS.has(t.type) && !t.readOnly;
  return t instanceof HTMLElement && t.isContentEditable;
}

function useModal(ref: RefObject<HTMLElement | null>, onClose: () => void): void {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const box = ref.current;
    if (!box) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    box.focus();
    const onKey = (e: KeyboardEvent) => {
      // Inner parts that answer Escape themselves (a prompt, a menu) mark it as taken. An Escape in
      // a text field (often an input method's own) must not close the dialog over what is typed.
      if (e.key !== "Escape" || e.defaultPrevented || typingIn(e.target)) return;
      e.preventDefault();
      close.current();
    };
    // Focus sent out by anything else (a banner, a prefilled composer) comes back in.
    const onFocusIn = (e: FocusEvent) => {
      if (e.target instanceof Node && !box.contains(e.target)) box.focus();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("focusin", onFocusIn);
      if (opener?.isConnected) opener.focus();
    };
  }, [ref]);
}

export function Modal({
  label,
  className,
  onClose,
  children,
}: {
  label: string;
  className?: string;
  onClose: () => void;
  children: ReactNode;
}) {
  const box = useRef<HTMLDivElement | null>(null);
  useModal(box, onClose);
  // Tab past either end lands on a guard, which passes the focus round to the other end: the
  // browser's own order decides what lies between (radio groups, scrolled areas).
  const wrap = (to: "first" | "last") => {
    const el = box.current;
    if (!el) return;
    const all = tabbables(el);
    (all.length ? all[to === "first" ? 0 : all.length - 1] : el).focus();
  };
  return (
    <div className="modal-overlay" onClick={onClose}>
      <div
        ref={box}
        className={"modal" + (className ? " " + className : "")}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        onClick={(e) => e.stopPropagation()}
      >
        <span className="focus-guard" tabIndex={0} onFocus={() => wrap("last")} />
        {children}
        <span className="focus-guard" tabIndex={0} onFocus={() => wrap("first")} />
      </div>
    </div>
  );
}
