// Reports, as console lines, when the page first painted and when the orchestrator first answered
// it (milliseconds since the epoch), so the run can measure from the program's start.
const token = window.__DOVRIK_TOKEN__ ?? new URLSearchParams(location.search).get("token") ?? "";
delete window.__DOVRIK_TOKEN__;
const say = (k, v) => console.log(`DOVRIK-BENCH ${k}=${v}`);

requestAnimationFrame(() => requestAnimationFrame(() => {
  const fcp = performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint");
  say("paint", Math.round(performance.timeOrigin + (fcp ? fcp.startTime : performance.now())));
}));

async function ask() {
  for (;;) {
    try {
      const r = await fetch("http://127.0.0.1:43117/api/health", { headers: { "X-Dovrik-Token": token } });
      if (r.ok) {
        say("answer", Date.now());
        document.getElementById("out").textContent = "오케스트레이터 연결됨";
        return;
      }
    } catch (_) {}
    await new Promise((res) => setTimeout(res, 20));
  }
}
ask().then(() => say("loaded", "1"));
