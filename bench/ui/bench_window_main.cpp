// The product shell with the product page, its console on standard output, and an observer that
// reports the page's own marks and its loads as console lines (milliseconds since the epoch), so
// that the run can time the way from the start screen to the main screen.
#include "shell.h"

namespace {

// The script runs in the page and turns what it sees there into console lines beginning with
// DOVRIK-BENCH. Performance entries count from the page's time origin, so the script adds the
// origin to put them on the same clock as Date.now(): origin 1000000.4 plus start 250.3 prints
// 1000251. Marks lose their seven-character "dovrik:" prefix, and the main-screen mark also dumps
// the navigation and resource timings gathered so far. A load event that has not ended by then
// reads as zero and prints as the origin itself. The first-frame check repeats each animation
// frame until the start screen exists.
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
  // What the page itself changes and starts to move, as it happens (nothing here runs on a timer,
  // so an idle page stays idle): the idle measure names the page's part in what still wakes.
  const nameOf = (n) => {
    const e = n && n.nodeType === 1 ? n : n && n.parentElement;
    return e ? String(e.className || e.tagName).trim().split(/\s+/)[0].slice(0, 40) || e.tagName : "?";
  };
  new MutationObserver((list) => {
    say("page-change " + Date.now() + " " + list.length + " " + [...new Set(list.map((m) => nameOf(m.target)))].slice(0, 4).join(","));
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  for (const type of ["animationstart", "transitionrun"]) {
    document.addEventListener(type, (e) => {
      say("page-motion " + Date.now() + " " + (e.animationName || e.propertyName || "?") + "@" + nameOf(e.target));
    }, true);
  }
})();
)js";

}  // namespace

int main(int argc, char** argv) {
  // The two options work together: the observer only writes to the page's console, so without
  // console_to_stdout its lines would not reach the run reading standard output. The script is a
  // string literal, so its pointer stays valid for the whole call.
  return dovrik::ui::RunShell(argc, argv,
                              {.console_to_stdout = true, .page_script = kWindowObserver});
}
