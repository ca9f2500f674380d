// A page of another origin inside the app (as a preview would be): even holding the real token it
// must not get through to the orchestrator or the shell.
const say = (k, v) => parent.postMessage({ k, v }, "*");
say("token", typeof window.__DOVRIK_TOKEN__);
say("bridge", typeof window.__DOVRIK_BRIDGE__);
say("handler", typeof window.webkit?.messageHandlers?.dovrik);
try {
  parent.dispatchEvent(new CustomEvent("dovrik:invoke", { detail: "{}" }));
  say("parent-dispatch", "allowed");
} catch (e) {
  say("parent-dispatch", "blocked");
}
window.addEventListener("message", async (e) => {
  const { token, api } = e.data;
  try {
    const r = await fetch(`http://${api}/api/health`, { headers: { "X-Dovrik-Token": token } });
    say("fetch", String(r.status));
  } catch (err) {
    say("fetch", "refused");
  }
  await new Promise((resolve) => {
    const ws = new WebSocket(`ws://${api}/ws`, ["dovrik.v1", token]);
    ws.onopen = () => { say("ws", "open"); ws.close(); resolve(); };
    ws.onclose = (ev) => { say("ws", `closed ${ev.code}`); resolve(); };
  });
  say("done", "1");
});
