#!/usr/bin/env node
// Page benchmarks (numbers to watch, not pass/fail): the bundle's gzip size, the time from load to
// the main screen against a real orchestrator holding 1,000 tasks, the sidebar with 1,000
// conversations in 50 folders, a replay of 100,000 entries
// from /ws into the task log with the longest frame gap the page saw meanwhile, and a chat of 1,000
// messages: opening it, scrolling through it and typing while an answer streams; a code task of 200
// turns with 2,000 tool steps: opening it and scrolling through it.
import { spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import { readdirSync, readFileSync, statSync, writeFileSync, mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { gzipSync } from "node:zlib";
import { randomBytes } from "node:crypto";

const WEB = resolve(import.meta.dirname, "../../ui/web");

if (!process.env.DOVRIK_E2E_IN_NETNS && process.env.DOVRIK_E2E_NETNS !== "0") {
  const up = "PATH=$PATH:/usr/sbin:/sbin; ip link set lo up";
  if (spawnSync("unshare", ["-rn", "sh", "-c", up], { stdio: "ignore" }).status === 0) {
    const r = spawnSync("unshare", ["-rn", "sh", "-c", `${up} && exec "$@"`, "sh", process.execPath, ...process.argv.slice(1)], {
      stdio: "inherit",
      env: { ...process.env, DOVRIK_E2E_IN_NETNS: "1" },
    });
    process.exit(r.status ?? 1);
  }
}

const { chromium } = createRequire(join(WEB, "package.json"))("playwright-core");
const { startStatic } = await import(join(WEB, "e2e/static-server.mjs"));
const { startFake } = await import(join(WEB, "e2e/fake-orchestrator.mjs"));
const { makeHome, seedTasks, startOrchestrator } = await import(join(WEB, "e2e/real-orchestrator.mjs"));
const { startFakeProvider } = await import(join(WEB, "e2e/fake-provider.mjs"));
const { chatEntries, codeEntries } = await import(join(WEB, "e2e/chat-corpus.mjs"));

const DIST = join(WEB, "dist");
// `node bench/page/run.mjs chat` runs only the named cases (bundle, probe, tasks, sidebar, replay, chat, code, liveout, plan).
const only = new Set(process.argv.slice(2));
const runs = (name) => only.size === 0 || only.has(name);
const token = randomBytes(32).toString("hex");
const id32 = (n) => n.toString(16).padStart(32, "0");
// A provider key, so the page opens on the main screen instead of the first-run flow; these cases
// never reach the provider.
const KEYED = { DEEPSEEK_API_KEY: "sk-bench-unused-provider-key" };

function bundleSize() {
  const walk = (d) => readdirSync(d).flatMap((n) => (statSync(join(d, n)).isDirectory() ? walk(join(d, n)) : [join(d, n)]));
  let js = 0;
  let css = 0;
  let all = 0;
  for (const f of walk(DIST)) {
    const gz = gzipSync(readFileSync(f), { level: 9 }).length;
    all += gz;
    if (f.endsWith(".js")) js += gz;
    if (f.endsWith(".css")) css += gz;
  }
  return { js, css, all };
}

// Half chat, half code; or, with folders, every task a code task in one of that many folders.
function seedManyTasks(home, n, folders = 0) {
  const tasks = [];
  const entries = [];
  for (let i = 0; i < n; i++) {
    const id = id32(i + 1);
    const kind = folders || i % 2 === 0 ? "code" : "chat";
    const repo_dir = folders ? join(home, "work", "folder-" + (i % folders)) : undefined;
    tasks.push({ id, kind, instruction: "과제 " + i, repo_dir, mode: "auto", final_outcome: "approved", turns: [] });
    entries.push({ id: id32(1_000_000 + i), task_id: id, turn: 0, lane: "user", type: "user-instruction", at: "2026-01-02T03:04:05+09:00", payload: { text: "과제 " + i } });
  }
  seedTasks(home, tasks, entries);
}

const FRAMES = `(() => {
  const rec = { gaps: [], last: 0, ready: 0 };
  Object.defineProperty(window, "__bench", { value: rec });
  new MutationObserver(() => {
    const c = document.querySelector(".boot-caption");
    if (!rec.ready && c && c.textContent.includes("준비 완료")) rec.ready = performance.now();
  }).observe(document, { subtree: true, childList: true, characterData: true });
  const tick = (t) => { if (rec.last) rec.gaps.push(t - rec.last); rec.last = t; requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
})();`;

async function page(browser) {
  const ctx = await browser.newContext();
  await ctx.addInitScript(`window.__DOVRIK_TOKEN__ = ${JSON.stringify(token)};`);
  await ctx.addInitScript(FRAMES);
  return { ctx, page: await ctx.newPage() };
}

// Key latency in the composer, two figures per key, both from the key event's time stamp (taken as
// the key arrives, so a busy main thread that holds it back counts):
// - "key handled": until the page has handled it: every listener of its keydown and input events,
//   React's synchronous render of the box, the microtasks they queue and the layout this forces.
//   It is read in listeners on window, which run after the page's own (bubble phase, registered
//   last), in a microtask queued after them. Work a key leaves for later holds the next key back.
// - "key to next frame": until a timeout queued from the keydown has run with layout forced.
//   Chromium runs that timeout only after the next frame, so this adds up to a frame's idle wait
//   for the display to the page's own lag, and no page can bring it much under a frame.
function watchTyping(p) {
  return p.evaluate(() => {
    const rec = (window.__typing = { handled: [], frame: [], busy: 0, since: performance.now() });
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) rec.busy += e.duration;
    }).observe({ type: "longtask" });
    const box = document.querySelector(".composer-input");
    const layout = () => {
      void box.scrollHeight;
      void document.querySelector(".chatlog")?.scrollHeight;
    };
    let down = null;
    window.addEventListener(
      "keydown",
      (e) => {
        if (e.target === box) down = e.timeStamp;
      },
      true,
    );
    window.addEventListener("input", (e) => {
      if (e.target !== box || down === null) return;
      const t0 = down;
      down = null;
      queueMicrotask(() => {
        layout();
        rec.handled.push(performance.now() - t0);
      });
    });
    box.addEventListener("keydown", (e) => {
      const t0 = e.timeStamp;
      setTimeout(() => {
        layout();
        rec.frame.push(performance.now() - t0);
      }, 0);
    });
  });
}

// Types text on the typist's own clock: a key goes down every 40 ms and comes up 30 ms later,
// whether or not the page has handled the one before. Playwright's typing sends each key event only
// once the page has handled the last, so a key that a busy page holds back makes the next one go
// down just after the busy moment, and keys seldom land in one: its keys cannot show such lag.
const KEYS = "typing while the answer streams, one key at a time ".repeat(2);
async function typeOnOwnClock(p, text = KEYS) {
  const cdp = await p.context().newCDPSession(p);
  const sent = [];
  const start = performance.now();
  const at = (ms) => new Promise((r) => setTimeout(r, Math.max(0, start + ms - performance.now())));
  for (let i = 0; i < text.length; i++) {
    const key = text[i];
    if (!/^[a-z ,]$/.test(key)) throw new Error(`no key for ${JSON.stringify(key)}`);
    const code = key === " " ? "Space" : key === "," ? "Comma" : "Key" + key.toUpperCase();
    const windowsVirtualKeyCode = key === "," ? 188 : key.toUpperCase().charCodeAt(0);
    await at(i * 40);
    sent.push(cdp.send("Input.dispatchKeyEvent", { type: "keyDown", key, code, windowsVirtualKeyCode, text: key, unmodifiedText: key }));
    await at(i * 40 + 30);
    sent.push(cdp.send("Input.dispatchKeyEvent", { type: "keyUp", key, code, windowsVirtualKeyCode }));
  }
  await Promise.all(sent);
  await cdp.detach();
}

function typingFigures(p) {
  return p.evaluate(() => {
    const r = window.__typing;
    const figures = (all) => {
      const keys = all.slice().sort((a, b) => a - b);
      const q = (f) => keys[Math.min(keys.length - 1, Math.floor(keys.length * f))] ?? 0;
      return { n: keys.length, p50: q(0.5), p95: q(0.95), max: keys.at(-1) ?? 0, over: keys.filter((k) => k > 50).length };
    };
    return { handled: figures(r.handled), frame: figures(r.frame), busy: r.busy, span: performance.now() - r.since };
  });
}

// One line for both figures of watchTyping.
function typingLine(t) {
  const f = (x) => `p50 ${x.p50.toFixed(1)} ms, p95 ${x.p95.toFixed(1)} ms, longest ${x.max.toFixed(1)} ms, over 50 ms: ${x.over}`;
  return `key handled (${t.handled.n} keys): ${f(t.handled)}; key to next frame (${t.frame.n} keys): ${f(t.frame)}; long tasks ${t.busy.toFixed(0)} of ${t.span.toFixed(0)} ms`;
}

// Scrolls the conversation from its bottom to the top a screen at a time, one frame per step.
function scrollToTop(p) {
  return p.evaluate(async () => {
    const log = document.querySelector(".chatlog");
    const gaps = [];
    let last = performance.now();
    while (log.scrollTop > 0) {
      log.scrollTop = Math.max(0, log.scrollTop - log.clientHeight * 0.8);
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      gaps.push(now - last);
      last = now;
    }
    gaps.sort((a, b) => a - b);
    return { steps: gaps.length, p95: gaps[Math.floor(gaps.length * 0.95)] ?? 0, max: gaps.at(-1) ?? 0, over: gaps.filter((g) => g > 50).length };
  });
}

const stat = await startStatic(DIST);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_BIN || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-dev-shm-usage", `--host-resolver-rules=MAP dovrik.localhost:80 127.0.0.1:${stat.port}`],
});

// What the first load fetches: the files the page document names (the editor, the viewers and the
// PDF library load later, on first use).
function initialSize() {
  const html = readFileSync(join(DIST, "index.html"), "utf8");
  let total = 0;
  for (const m of html.matchAll(/(?:src|href)="\/(assets\/[^"]+\.(?:js|css))"/g)) total += gzipSync(readFileSync(join(DIST, m[1])), { level: 9 }).length;
  return total;
}

if (runs("bundle")) {
  const size = bundleSize();
  console.log(`bundle gzip: scripts ${size.js} B, stylesheet ${size.css} B, all files ${size.all} B; first load (scripts and stylesheet the page names) ${initialSize()} B`);
}

// What the key probes give on a page with a text box alone (the probe's own floor), and with a
// 40 ms busy loop every 100 ms (lag the probe must show: about two keys in five wait for it).
if (runs("probe")) {
  for (const busy of [false, true]) {
    const p = await browser.newPage();
    await p.setContent('<textarea class="composer-input" rows="3" cols="60"></textarea><div class="chatlog"></div>');
    if (busy)
      await p.evaluate(() =>
        setInterval(() => {
          const end = performance.now() + 40;
          while (performance.now() < end);
        }, 100),
      );
    await watchTyping(p);
    await p.locator(".composer-input").click();
    await typeOnOwnClock(p);
    console.log(`key probes on a text box alone${busy ? " with a 40 ms busy loop every 100 ms" : ""}: ${typingLine(await typingFigures(p))}`);
    await p.close();
  }
}

if (runs("tasks")) {
  const home = makeHome();
  seedManyTasks(home, 1000);
  const orch = await startOrchestrator({ home, token, env: KEYED });
  const state = await (await fetch("http://127.0.0.1:43117/api/state", { headers: { "X-Dovrik-Token": token } })).json();
  if (state.tasks?.length !== 1000) throw new Error(`the orchestrator holds ${state.tasks?.length} tasks, not 1000`);
  const { ctx, page: p } = await page(browser);
  await p.goto("http://dovrik.localhost/");
  await p.locator(".tui-hero").waitFor({ timeout: 60_000 });
  const main = await p.evaluate(() => performance.now());
  // The code lane lists the 500 code tasks; the chat ones are in the other lane.
  await p.locator(".task-row").nth(499).waitFor({ timeout: 60_000 });
  const listed = await p.evaluate(() => performance.now());
  const ready = await p.evaluate(() => window.__bench.ready);
  console.log(`1,000 tasks (page clock from navigation): checklist done ${ready.toFixed(0)} ms, main screen by ${main.toFixed(0)} ms (the checklist stays at least 1.65 s), the code lane's 500 rows by ${listed.toFixed(0)} ms`);
  await ctx.close();
  await orch.stop();
}

// The sidebar with 1,000 code conversations in 50 folders: the time until every row is drawn and the
// frame gaps while the list scrolls from top to bottom (goal: none over 50 ms).
if (runs("sidebar")) {
  const home = makeHome();
  seedManyTasks(home, 1000, 50);
  const orch = await startOrchestrator({ home, token, env: KEYED });
  const { ctx, page: p } = await page(browser);
  await p.goto("http://dovrik.localhost/");
  await p.locator(".tui-hero").waitFor({ timeout: 60_000 });
  const main = await p.evaluate(() => performance.now());
  await p.locator(".task-row[data-task-id]").nth(999).waitFor({ timeout: 60_000 });
  const listed = await p.evaluate(() => performance.now());
  const groups = await p.locator(".wsg").count();
  const scroll = await p.evaluate(async () => {
    const list = document.querySelector(".task-list");
    const gaps = [];
    let last = performance.now();
    while (list.scrollTop + list.clientHeight < list.scrollHeight - 1) {
      list.scrollTop += list.clientHeight * 0.8;
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      gaps.push(now - last);
      last = now;
    }
    gaps.sort((a, b) => a - b);
    return { steps: gaps.length, p95: gaps[Math.floor(gaps.length * 0.95)] ?? 0, max: gaps.at(-1) ?? 0, over: gaps.filter((g) => g > 50).length };
  });
  console.log(
    `sidebar of 1,000 conversations in ${groups} folder groups: all rows ${(listed - main).toFixed(0)} ms after the main screen; scrolling in ${scroll.steps} steps: frame p95 ${scroll.p95.toFixed(1)} ms, longest ${scroll.max.toFixed(1)} ms, gaps over 50 ms: ${scroll.over}`,
  );
  await ctx.close();
  await orch.stop();
}

if (runs("replay")) {
  const N = 100_000;
  const TASKS = 100;
  const fake = await startFake({
    token,
    onConnect: (ws) => {
      for (let i = 0; i < N; i++) {
        const e = { id: id32(i + 1), task_id: "task-" + (i % TASKS), turn: 1 + Math.floor(i / (TASKS * 50)), lane: "assistant", type: "assistant-message", at: "2026-01-02T03:04:05Z", payload: { text: "줄 " + i } };
        ws.send(JSON.stringify({ kind: "entry", entry: e }));
      }
      ws.send(JSON.stringify({ kind: "entry", entry: { id: "f".repeat(32), task_id: "last", turn: 1, lane: "user", type: "user-instruction", at: "2026-01-02T03:04:05Z", payload: { text: "끝" } } }));
    },
  });
  const { ctx, page: p } = await page(browser);
  await p.goto("http://dovrik.localhost/");
  await p.locator(".tui-hero").waitFor({ timeout: 60_000 });
  await p.evaluate(() => {
    window.__bench.gaps.length = 0;
  });
  const t0 = Date.now();
  await p.locator('.task-row[data-task-id="last"]').waitFor({ timeout: 300_000 });
  const took = Date.now() - t0;
  await p.locator('.task-row[data-task-id="task-7"]').click();
  // The task's last entry, in its last turn: the transcript draws the turns near the view.
  await p.locator(`[data-entry-id="${id32(N - TASKS + 8)}"]`).waitFor({ timeout: 60_000 });
  const shown = await p.locator(".code-transcript [data-entry-id]").count();
  const gaps = await p.evaluate(() => window.__bench.gaps.slice());
  const long = gaps.filter((g) => g > 50).length;
  const max = Math.max(0, ...gaps);
  console.log(`replay ${N} entries: all in the log ${took} ms after the main screen; task-7 draws ${shown} entries; frames ${gaps.length}, longest gap ${max.toFixed(0)} ms, gaps over 50 ms: ${long}`);
  await ctx.close();
  await fake.close();
}

// A chat of 1,000 messages against the real orchestrator: the time from the click on it to its
// last answer drawn, what the transcript holds in the DOM, frame gaps while scrolling through it,
// and the time each key takes while an answer streams (both figures of watchTyping) with the page's
// busy share meanwhile.
if (runs("chat")) {
  const MESSAGES = 1000;
  const provider = await startFakeProvider();
  const home = makeHome();
  const chat = "c".repeat(32);
  const entries = chatEntries(chat, MESSAGES);
  seedTasks(home, [{ id: chat, kind: "chat", instruction: "긴 대화", model: "deepseek-chat", mode: "auto", final_outcome: "pending", turns: [] }], entries);
  const orch = await startOrchestrator({
    home,
    token,
    env: { DEEPSEEK_API_KEY: "sk-bench-fake-provider-key", DEEPSEEK_BASE_URL: provider.baseURL + "/v1" },
  });
  // ASCII: the fake cuts streamed text into byte pieces.
  const words = "Streaming answers arrive a few characters at a time while the user keeps typing. ";
  await provider.enqueue([{ match: "BENCH-STREAM", reply: { text: words.repeat(60) + "END.", chunk_bytes: 6 }, chunk_delay_ms: 12 }]);
  const { ctx, page: p } = await page(browser);
  await p.goto("http://dovrik.localhost/");
  await p.locator(".tui-hero").waitFor({ timeout: 60_000 });
  await p.getByRole("button", { name: "chat", exact: true }).click();
  await p.locator(`.task-row[data-task-id="${chat}"]`).waitFor({ timeout: 60_000 });
  const last = entries.at(-1).id;
  const open = await p.evaluate(
    async ({ chat, last }) => {
      const t0 = performance.now();
      document.querySelector(`.task-row[data-task-id="${chat}"]`).click();
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      while (!document.querySelector(`[data-entry-id="${last}"] .markdown-body`)) await frame();
      await frame();
      const took = performance.now() - t0;
      const log = document.querySelector(".chatlog");
      return {
        took,
        nodes: log.querySelectorAll("*").length,
        atBottom: log.scrollHeight - log.clientHeight - log.scrollTop <= 48,
      };
    },
    { chat, last },
  );
  console.log(`chat of ${MESSAGES} messages: open ${open.took.toFixed(0)} ms (goal under 500), ${open.nodes} elements in the transcript, at the bottom: ${open.atBottom}`);

  const scroll = await scrollToTop(p);
  console.log(`scrolling to the top in ${scroll.steps} steps: frame p95 ${scroll.p95.toFixed(1)} ms, longest ${scroll.max.toFixed(1)} ms`);
  await p.evaluate(() => {
    const log = document.querySelector(".chatlog");
    log.scrollTop = log.scrollHeight;
  });

  const box = p.locator(".composer-input");
  await box.fill("BENCH-STREAM 이어서 설명해 줘");
  await box.press("Control+Enter");
  await p.locator(".assistant-msg.streaming").waitFor({ timeout: 60_000 });
  await watchTyping(p);
  await box.click();
  await typeOnOwnClock(p);
  const typing = await typingFigures(p);
  const streaming = await p.locator(".assistant-msg.streaming").count();
  console.log(
    `typing while an answer streams (still streaming at the end: ${streaming > 0}; goal: key handled p95 under 16 ms): ${typingLine(typing)}`,
  );
  await p.locator(".assistant-msg:not(.streaming)", { hasText: "END." }).waitFor({ timeout: 120_000 });
  await ctx.close();
  await orch.stop();
  await provider.stop();
}

// Live output of 10,000 lines at 1,000 lines a second into the activity panel's live page, while the
// user types in the composer (goal: every key under 50 ms).
if (runs("liveout")) {
  const T = "bench-live";
  const started = new Date().toISOString();
  let sockets = [];
  const fake = await startFake({
    token,
    routes: {
      "GET /api/state": () => [200, { tasks: [{ id: T, kind: "code", instruction: "긴 출력", repo_dir: "/tmp/b" }], running_task: T }],
      "GET /api/settings": () => [200, { configured: true, producer_live: true, git_available: true, repo_dir: "/tmp/b", code_models: [{ id: "m" }], chat_models: [{ id: "c" }] }],
    },
    onConnect: (ws) => {
      sockets.push(ws);
      ws.send(JSON.stringify({ kind: "entry", entry: { id: id32(1), task_id: T, turn: 1, lane: "user", type: "user-instruction", at: started, payload: { text: "긴 출력" } } }));
    },
  });
  const frame = (seq, text) => JSON.stringify({ kind: "tool", tool: { task_id: T, call_id: "m:c", tool: "bash", command: "yes | head", state: "running", started_at: started, seq, mode: "append", text } });
  const { ctx, page: p } = await page(browser);
  await p.goto("http://dovrik.localhost/");
  await p.locator(".tui-hero").waitFor({ timeout: 60_000 });
  await p.locator(`.task-row[data-task-id="${T}"]`).click();
  await p.getByRole("button", { name: /^\[≡\] 기록/ }).click();
  for (const ws of sockets) ws.send(frame(1, "line 0\n"));
  await p.locator(".hx-run").click();
  await p.locator(".hx-out").waitFor();
  await watchTyping(p);
  // 10 lines every 10 ms for 10 s.
  let seq = 1;
  let line = 1;
  const timer = setInterval(() => {
    if (line >= 10_000) return clearInterval(timer);
    let text = "";
    for (let k = 0; k < 10 && line < 10_000; k++, line++) text += `line ${line} ${"x".repeat(40)}\n`;
    seq++;
    for (const ws of sockets) ws.send(frame(seq, text));
  }, 10);
  await p.locator(".composer-input").click();
  // About 9 s of keys.
  await typeOnOwnClock(p, "typing while the output streams ".repeat(7));
  await new Promise((r) => setTimeout(r, 1500));
  clearInterval(timer);
  const typing = await typingFigures(p);
  const shown = await p.locator(".hx-output-head").innerText();
  console.log(
    `typing while 10,000 lines stream at 1,000 a second (panel: ${shown.split("\n")[0]}; goal: no key handled over 50 ms): ${typingLine(typing)}`,
  );
  await ctx.close();
  await fake.close();
}

// Layout and routing of a 300-box plan, on the layer's own code (goal: under 200 ms).
if (runs("plan")) {
  const r = spawnSync("npx", ["vitest", "bench", "--run", "--dir", resolve(import.meta.dirname)], { cwd: WEB, encoding: "utf8" });
  const rows = (r.stdout ?? "")
    .split("\n")
    .map((l) => l.replace(/\x1b\[[0-9;]*m/g, "").trim())
    .filter((l) => l.startsWith("·") && /layout and routing/.test(l));
  if (r.status !== 0 || rows.length === 0) throw new Error("plan bench failed: " + r.stdout + r.stderr);
  // name, hz, min, max, mean, ...
  for (const row of rows) {
    const cells = row.replace(/^·\s*/, "").split(/\s{2,}/);
    const ms = (i) => Number(cells[i]).toFixed(1);
    console.log(`plan of 300 boxes, ${cells[0]}: mean ${ms(4)} ms, p99 ${ms(6)} ms, longest ${ms(3)} ms (goal under 200)`);
  }
}

// A code task of 200 turns with 2,000 tool steps against the real orchestrator: the time from the
// click on it to its last turn drawn (goal under 1 s), and frame gaps while scrolling through it
// (goal: none over 50 ms).
if (runs("code")) {
  const TURNS = 200;
  const home = makeHome();
  const task = "d".repeat(32);
  const entries = codeEntries(task, TURNS, 10);
  seedTasks(home, [{ id: task, kind: "code", instruction: "긴 코드 작업", mode: "accept", final_outcome: "approved", turns: [] }], entries);
  const orch = await startOrchestrator({ home, token, env: KEYED });
  const { ctx, page: p } = await page(browser);
  await p.goto("http://dovrik.localhost/");
  await p.locator(".tui-hero").waitFor({ timeout: 60_000 });
  await p.locator(`.task-row[data-task-id="${task}"]`).waitFor({ timeout: 60_000 });
  const last = entries.findLast((e) => e.type === "user-instruction").id;
  const open = await p.evaluate(
    async ({ task, last }) => {
      const t0 = performance.now();
      document.querySelector(`.task-row[data-task-id="${task}"]`).click();
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      while (!document.querySelector(`[data-entry-id="${last}"]`) || !document.querySelector(`.turn[data-turn="200"] .verdict-line`)) await frame();
      await frame();
      const log = document.querySelector(".chatlog");
      return { took: performance.now() - t0, nodes: log.querySelectorAll("*").length, groups: log.querySelectorAll(".step-group").length };
    },
    { task, last },
  );
  console.log(`code task of ${TURNS} turns, ${TURNS * 10} tool steps: open ${open.took.toFixed(0)} ms (goal under 1000), ${open.nodes} elements, ${open.groups} step groups drawn`);
  await p.evaluate(() => {
    window.__bench.gaps.length = 0;
  });
  const scroll = await scrollToTop(p);
  console.log(
    `scrolling the code task to the top in ${scroll.steps} steps: frame p95 ${scroll.p95.toFixed(1)} ms, longest ${scroll.max.toFixed(1)} ms, gaps over 50 ms: ${scroll.over}`,
  );
  await ctx.close();
  await orch.stop();
}

await browser.close();
await stat.close();
