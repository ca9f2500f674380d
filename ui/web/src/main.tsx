// Importing the client first reads and removes the launch token before anything else runs.
import "./api/token";
import { createRoot } from "react-dom/client";
import { installErrorHooks } from "./api/clientLog";
import { ErrorBoundary } from "./components/ErrorBoundary";
import { App } from "./App";
import { markMoment } from "./boot/marks";
import { EditorSetup } from "./editor/setup";
import "./styles/index.css";
import "./styles/conversation.css";
import "./styles/shell.css";
import "./styles/activity.css";
import "./styles/plan.css";
import "./styles/code.css";
import "./styles/sidepanel.css";
import "./styles/narrow.css";

// Scrolled areas fade their top edge; one capturing listener keeps the marker current.
function installScrollMarker(): void {
  document.addEventListener(
    "scroll",
    (ev) => {
      const el = ev.target;
      if (!(el instanceof HTMLElement) || !el.classList.contains("scroll-fade")) return;
      if (el.scrollTop >= 1) el.setAttribute("data-scrolled", "");
      else el.removeAttribute("data-scrolled");
    },
    { capture: true, passive: true },
  );
}

markMoment("script");
installErrorHooks();
installScrollMarker();
EditorSetup();
const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <ErrorBoundary>
      <App />
    </ErrorBoundary>,
  );
}
