// The window's drag strip and, in the frameless desktop window, its three buttons. The mode comes
// from the desktop bridge, never from the user agent.
import { useEffect, useState } from "react";
import { windowControls, windowMode } from "../bridge";
import { reportError } from "../api/clientLog";

export function DragStrip({ dark = false }: { dark?: boolean }) {
  if (windowMode() !== "frameless") return null;
  return <div className={"drag-strip" + (dark ? " dark" : "")} data-window-drag="" aria-hidden="true" />;
}

function act(name: "minimize" | "toggleMaximize" | "close") {
  windowControls[name]().catch((e) => reportError("error", e, "windowControls." + name));
}

// Read when the buttons appear and after every resize, so the middle button names what it does.
function useMaximized(): boolean {
  const [max, setMax] = useState(false);
  useEffect(() => {
    let alive = true;
    const read = () =>
      windowControls.isMaximized().then(
        (m) => alive && setMax(m === true),
        (e) => reportError("error", e, "windowControls.maximized"),
      );
    void read();
    window.addEventListener("resize", read);
    return () => {
      alive = false;
      window.removeEventListener("resize", read);
    };
  }, []);
  return max;
}

function Buttons({ dark }: { dark: boolean }) {
  const max = useMaximized();
  const maxLabel = max ? "이전 크기로" : "최대화";
  // The buttons take no keyboard focus, like the system's own title bar buttons.
  return (
    <div className={"window-controls" + (dark ? " on-dark dark" : "")} role="group" aria-label="창">
      <button type="button" tabIndex={-1} className="wc-btn wc-min" aria-label="최소화" title="최소화" onClick={() => act("minimize")}>
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
          <path d="M0 5h10" stroke="currentColor" />
        </svg>
      </button>
      <button
        type="button"
        tabIndex={-1}
        className="wc-btn wc-max"
        aria-label={maxLabel}
        title={maxLabel}
        onClick={() => act("toggleMaximize")}
      >
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
          {max ? (
            <>
              <rect x="0.5" y="2.5" width="7" height="7" fill="none" stroke="currentColor" />
              <path d="M2.5 2.5v-2h7v7h-2" fill="none" stroke="currentColor" />
            </>
          ) : (
            <rect x="0.5" y="0.5" width="9" height="9" fill="none" stroke="currentColor" />
          )}
        </svg>
      </button>
      <button type="button" tabIndex={-1} className="wc-btn wc-close" aria-label="닫기" title="닫기" onClick={() => act("close")}>
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
          <path d="M0 0l10 10M10 0L0 10" stroke="currentColor" />
        </svg>
      </button>
    </div>
  );
}

export function WindowButtons({ dark = false }: { dark?: boolean }) {
  if (windowMode() !== "frameless") return null;
  return <Buttons dark={dark} />;
}
