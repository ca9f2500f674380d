// Drives the shell's update commands as the app's update flow does, reporting each step as a
// console line the test reads: check, download with progress, stop the orchestrator, install,
// restart. After the restart the same page reports the orchestrator's version.
const say = (k, v) => console.log(`DOVRIK-TEST ${k}=${v}`);
let token = window.__DOVRIK_TOKEN__;
delete window.__DOVRIK_TOKEN__;
// An orchestrator the shell starts again comes with a new token, put where the first one was.
window.addEventListener("dovrik:orchestrator", (ev) => {
  if (window.__DOVRIK_TOKEN__) token = window.__DOVRIK_TOKEN__;
  delete window.__DOVRIK_TOKEN__;
  say("orchestrator", JSON.parse(ev.detail).state);
});
const api = window.__DOVRIK_API__;
const bridge = window.__DOVRIK_BRIDGE__;

async function version() {
  for (let tries = 0; tries < 300; tries++) {
    try {
      const r = await fetch(`http://${api}/api/version`, { headers: { "X-Dovrik-Token": token } });
      if (r.ok) return (await r.json()).current;
    } catch (e) {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  return "unreachable";
}

async function run() {
  say("version", await version());
  let offer;
  try {
    offer = await bridge.invoke("update_check");
  } catch (e) {
    say("check-error", e.message);
    return;
  }
  say("offer", offer ? `${offer.current} -> ${offer.version}` : "null");
  if (!offer) return;
  let total = "unset";
  let received = 0;
  let events = 0;
  window.addEventListener("dovrik:update-progress", (ev) => {
    const e = JSON.parse(ev.detail);
    if (e.event === "started") total = e.total;
    if (e.event === "progress") {
      received += e.chunk;
      events++;
    }
  });
  try {
    await bridge.invoke("update_download");
  } catch (e) {
    say("download-error", e.message);
    return;
  }
  say("downloaded", `${received} of ${total} in ${events > 1 ? "several" : "one"} events`);
  say("stop", String(await bridge.invoke("stop_orchestrator_for_update")));
  try {
    await bridge.invoke("update_install");
  } catch (e) {
    say("install-error", e.message);
    // As the app does: the orchestrator stopped for the install is asked back.
    say("restart", String(await bridge.invoke("orchestrator_restart")));
    say("version", await version());
    return;
  }
  say("installed", "yes");
  await bridge.invoke("process_restart");
}
run();
