// Reports, as console lines the test reads, what the page can see and reach from the shell.
const say = (k, v) => console.log(`DOVRIK-TEST ${k}=${v}`);
const token = window.__DOVRIK_TOKEN__;
delete window.__DOVRIK_TOKEN__;
// The orchestrator's address as the shell handed it over (DOVRIK_ADDR, or the default).
const api = window.__DOVRIK_API__;
say("api", String(api));
// What the page's policy refused, as "directive blocked-address".
document.addEventListener("securitypolicyviolation", (e) =>
  say("csp-refused", `${e.effectiveDirective} ${e.blockedURI}`));
const back = sessionStorage.getItem("left") === "1";
say("token", typeof token === "string" && /^[0-9a-f]{64}$/.test(token) ? "hex64" : String(token));
say("token-gone", typeof window.__DOVRIK_TOKEN__);
say("bridge", typeof window.__DOVRIK_BRIDGE__);
say("raw-handler", typeof window.webkit?.messageHandlers?.dovrik);

async function sha256(text) {
  const d = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return [...new Uint8Array(d)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// The shell tells the page about an orchestrator that ended on its own; a new one comes with a
// new token, handed over as the first one was.
window.addEventListener("dovrik:orchestrator", async (e) => {
  const fresh = window.__DOVRIK_TOKEN__;
  delete window.__DOVRIK_TOKEN__;
  const state = JSON.parse(e.detail).state;
  say("orchestrator", state);
  if (typeof fresh === "string") say("new-token-sha256", await sha256(fresh));
  if (state === "failed") {
    // As the page's retry button does.
    await window.__DOVRIK_BRIDGE__.invoke("orchestrator_restart");
    say("restart-asked", "1");
  }
});

let serverUp = false;

async function run() {
  say("token-sha256", await sha256(String(token)));
  // The orchestrator starts beside the page and may not listen yet; the fake one never does, so
  // the tries end after a while as the app's own page would keep waiting.
  let status = "error";
  for (let tries = 0; tries < 50 && status === "error"; tries++) {
    try {
      const r = await fetch(`http://${api}/api/health`, { headers: { "X-Dovrik-Token": token } });
      status = r.status;
      serverUp = r.ok;
      document.getElementById("out").textContent = `오케스트레이터 응답 ${r.status}`;
    } catch (e) {
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
  say("fetch", status);
  await new Promise((resolve) => {
    const ws = new WebSocket(`ws://${api}/ws`, ["dovrik.v1", token]);
    ws.onopen = () => { say("ws", `open ${ws.protocol}`); ws.close(); resolve(); };
    ws.onclose = (e) => { say("ws", `closed ${e.code}`); resolve(); };
  });
  const bridge = window.__DOVRIK_BRIDGE__;
  say("maximized", await bridge.invoke("window_is_maximized"));
  try {
    await bridge.invoke("fs_read", { path: "/etc/passwd" });
    say("forbidden", "accepted");
  } catch (e) {
    say("forbidden", e.message);
  }
  if (!serverUp) {
    // Beside the fake orchestrator: the native picker opens, and closing it answers null.
    try {
      await bridge.invoke("dialog_open", { directory: "yes" });
      say("dialog-bad", "accepted");
    } catch (e) {
      say("dialog-bad", e.message);
    }
    say("dialog-open", "1");
    const picked = await bridge.invoke("dialog_open", { directory: true, title: "폴더 고르기", default_path: "/" });
    say("dialog", JSON.stringify(picked));
    return;
  }
  if (serverUp && api !== "127.0.0.1:43117") {
    // The policy follows the address: the default port is no longer one the page may reach.
    try {
      await fetch("http://127.0.0.1:43117/api/health");
      say("default-port", "reached");
    } catch (e) {
      say("default-port", "refused");
    }
  }
  if (back) {
    // As before an update: both calls answer null after their pause; the first one kills.
    const t0 = performance.now();
    const first = await bridge.invoke("stop_orchestrator_for_update");
    const t1 = performance.now();
    const second = await bridge.invoke("stop_orchestrator_for_update");
    const t2 = performance.now();
    say("stop", `${first} ${second} ${t1 - t0 >= 790 && t2 - t1 >= 790}`);
    say("returned", "1");
    // Start again in place: a new shell process image, a new orchestrator, a new token.
    sessionStorage.removeItem("left");
    await bridge.invoke("process_restart");
    return;
  }
  const frame = document.createElement("iframe");
  frame.src = "http://127.0.0.1:43118/frame.html";
  window.addEventListener("message", (e) => {
    if (e.origin !== "http://127.0.0.1:43118") return;
    say(`frame-${e.data.k}`, e.data.v);
    if (e.data.k === "done") {
      // The window must not leave the app: this comes back to index.html.
      sessionStorage.setItem("left", "1");
      location.href = "http://127.0.0.1:43118/frame.html";
    }
  });
  frame.onload = () => frame.contentWindow.postMessage({ token, api }, "http://127.0.0.1:43118");
  document.body.appendChild(frame);
}
run();
