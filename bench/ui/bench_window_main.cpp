// The product shell with the product page, its console on standard output, and an observer that
// reports the page's own marks and its loads as console lines (milliseconds since the epoch), so
// that the run can time the way from the start screen to the main screen.
#include "shell.h"

namespace {

constexpr const char* kWindowObserver = R"js(
(() => {
  const say = (line) => console.log("DOVRIK-BENCH " + line);
  const at = (t) => Math.round(performance.timeOrigin + t);
  const path = (url) => { try { const u = new URL(url); return u.pathname + u.search; } catch { return url; } };
  say("origin=" + Math.round(performance.timeOrigin));
  const dump = () => {
    const n = performance.getEntriesByType("navigation")[0];
    if (n) {
      for (const k of ["responseEnd", "domInteractive", "domContentLoadedEventEnd", "loadEventEnd"]) {
        say("nav " + k + " " + at(n[k]));
      }
    }
    for (const r of performance.getEntriesByType("resource")) {
      say("load " + at(r.startTime) + " " + at(r.responseEnd) + " " + r.initiatorType + " " + path(r.name));
    }
  };
  const seen = (e) => {
    if (e.entryType === "paint") say(e.name + "=" + at(e.startTime));
    if (e.entryType !== "mark" || !e.name.startsWith("dovrik:")) return;
    say(e.name.slice(7) + "=" + at(e.startTime));
    if (e.name === "dovrik:main-screen") dump();
  };
  try {
    new PerformanceObserver((list) => list.getEntries().forEach(seen)).observe({ entryTypes: ["mark", "paint"] });
  } catch {
    new PerformanceObserver((list) => list.getEntries().forEach(seen)).observe({ entryTypes: ["mark"] });
  }
  // The first frame that holds the start screen (index.html draws it before any script runs).
  const first = () => {
    if (document.querySelector(".boot-screen")) setTimeout(() => say("first-frame=" + Date.now()), 0);
    else requestAnimationFrame(first);
  };
  requestAnimationFrame(first);
})();
)js";

}  // namespace

int main(int argc, char** argv) {
  return dovrik::ui::RunShell(argc, argv,
                              {.console_to_stdout = true, .page_script = kWindowObserver});
}
