// The window's drag strip and, in the frameless desktop window, its three buttons. The mode comes
// from the desktop bridge, never from the user agent.
import { windowControls, windowMode } from "../bridge";
import { reportError } from "../api/clientLog";

export function DragStrip({ dark = false }: { dark?: boolean }) {
  if (windowMode() !== "frameless") return null;
  return <div className={"drag-strip" + (dark ? " dark" : "")} data-window-drag="" />;
}

function act(name: "minimize" | "toggleMaximize" | "close") {
  windowControls[name]().catch((e) => reportError("error", e, "windowControls." + name));
}

export function WindowButtons({ dark = false }: { dark?: boolean }) {
  if (windowMode() !== "frameless") return null;
  return (
    <div className={"window-controls" + (dark ? " dark" : "")}>
      <button type="button" className="wc-btn wc-min" aria-label="최소화" onClick={() => act("minimize")}>
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
          <path d="M0 5h10" stroke="currentColor" />
        </svg>
      </button>
      <button type="button" className="wc-btn wc-max" aria-label="최대화" onClick={() => act("toggleMaximize")}>
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
          <rect x="0.5" y="0.5" width="9" height="9" fill="none" stroke="currentColor" />
        </svg>
      </button>
      <button type="button" className="wc-btn wc-close" aria-label="닫기" onClick={() => act("close")}>
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
          <path d="M0 0l10 10M10 0L0 10" stroke="currentColor" />
        </svg>
      </button>
    </div>
  );
}
