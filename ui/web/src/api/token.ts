// The launch token is read once, when this module is first evaluated, and the global is removed at
// once so that no later script of the page can see it. When the shell has to start the
// orchestrator again, it puts the new token into the same global right before it tells the page
// (the "dovrik:orchestrator" event); this module's listener, registered before any other, takes it
// the same way.
declare global {
  interface Window {
    __DOVRIK_TOKEN__?: unknown;
  }
}

function takeToken(): string {
  if (typeof window === "undefined") return "";
  let value: unknown;
  try {
    value = window.__DOVRIK_TOKEN__;
  } catch {
    value = undefined;
  }
  try {
    delete window.__DOVRIK_TOKEN__;
  } catch {
    // A non-configurable global cannot be deleted; overwrite it instead.
  }
  if (window.__DOVRIK_TOKEN__ !== undefined) {
    try {
      window.__DOVRIK_TOKEN__ = undefined;
    } catch {
      // nothing more can be done
    }
  }
  return typeof value === "string" ? value : "";
}

let token = takeToken();

if (typeof window !== "undefined" && typeof window.addEventListener === "function") {
  window.addEventListener("dovrik:orchestrator", () => {
    const fresh = takeToken();
    if (fresh) token = fresh;
  });
}

export function launchToken(): string {
  return token;
}

// Tests only: the module-level read happens once per page.
export function setTokenForTest(t: string): void {
  token = t;
}
