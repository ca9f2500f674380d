// Stand-in page until the front end is built: takes the token, asks the orchestrator whether it
// is there, and wires the window buttons to the shell.
const token = window.__DOVRIK_TOKEN__;
delete window.__DOVRIK_TOKEN__;
const bridge = window.__DOVRIK_BRIDGE__;
const status = document.getElementById("status");

async function check() {
  try {
    const res = await fetch("http://127.0.0.1:43117/api/health", {
      headers: { "X-Dovrik-Token": token ?? "" },
    });
    status.textContent = res.ok ? "오케스트레이터 연결됨" : `오케스트레이터 응답 ${res.status}`;
    status.className = res.ok ? "ok" : "fail";
    if (!res.ok) setTimeout(check, 1000);
  } catch (e) {
    status.textContent = "오케스트레이터에 연결하지 못했습니다 — 다시 시도하는 중";
    status.className = "fail";
    setTimeout(check, 1000);
  }
}
check();

if (bridge) {
  for (const [id, cmd] of [["min", "window_minimize"], ["max", "window_toggle_maximize"], ["close", "window_close"]]) {
    document.getElementById(id).addEventListener("click", () => bridge.invoke(cmd));
  }
  document.getElementById("bar").addEventListener("mousedown", (e) => {
    if (e.button === 0 && e.target.tagName !== "BUTTON") bridge.invoke("window_start_dragging");
  });
} else {
  document.querySelector(".buttons").hidden = true;
}
