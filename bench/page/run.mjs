#!/usr/bin/env node
// Page benchmarks (numbers to watch, not pass/fail): the bundle's gzip size, the time from load to
// the main screen against a real orchestrator holding 1,000 tasks, and a replay of 100,000 entries
// from /ws into the task log, with the longest frame gap the page saw meanwhile.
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
const { makeHome, seedEntries, startOrchestrator } = await import(join(WEB, "e2e/real-orchestrator.mjs"));

const DIST = join(WEB, "dist");
const token = randomBytes(32).toString("hex");
const id32 = (n) => n.toString(16).padStart(32, "0");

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

function seedTasks(home, n) {
  const dir = join(home, "config", "dovrik", "history");
  mkdirSync(join(dir, "tasks"), { recursive: true, mode: 0o700 });
  const ids = [];
  const entries = [];
  for (let i = 0; i < n; i++) {
    const id = id32(i + 1);
    ids.push(id);
    const task = { id, kind: i % 2 ? "chat" : "code", instruction: "과제 " + i, mode: "auto", final_outcome: "approved", turns: [] };
    writeFileSync(join(dir, "tasks", id + ".json"), JSON.stringify(task), { mode: 0o600 });
    entries.push({ id: id32(1_000_000 + i), task_id: id, turn: 0, lane: "user", type: "user-instruction", at: "2026-01-02T03:04:05+09:00", payload: { text: "과제 " + i } });
  }
  writeFileSync(join(dir, "order.json"), JSON.stringify(ids), { mode: 0o600 });
  seedEntries(home, entries);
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

const stat = await startStatic(DIST);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_BIN || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-dev-shm-usage", `--host-resolver-rules=MAP dovrik.localhost:80 127.0.0.1:${stat.port}`],
});

const size = bundleSize();
console.log(`bundle gzip: scripts ${size.js} B, stylesheet ${size.css} B, all files ${size.all} B`);

{
  const home = makeHome();
  seedTasks(home, 1000);
  const orch = await startOrchestrator({ home, token });
  const state = await (await fetch("http://127.0.0.1:43117/api/state", { headers: { "X-Dovrik-Token": token } })).json();
  if (state.tasks?.length !== 1000) throw new Error(`the orchestrator holds ${state.tasks?.length} tasks, not 1000`);
  const { ctx, page: p } = await page(browser);
  await p.goto("http://dovrik.localhost/");
  await p.locator(".tui-hero").waitFor({ timeout: 60_000 });
  const main = await p.evaluate(() => performance.now());
  await p.locator(".conv-row").nth(999).waitFor({ timeout: 60_000 });
  const listed = await p.evaluate(() => performance.now());
  const ready = await p.evaluate(() => window.__bench.ready);
  console.log(`1,000 tasks (page clock from navigation): checklist done ${ready.toFixed(0)} ms, main screen by ${main.toFixed(0)} ms (the checklist stays at least 1.65 s), all rows by ${listed.toFixed(0)} ms`);
  await ctx.close();
  await orch.stop();
}

{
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
  await p.locator('.conv-row[data-task-id="last"]').waitFor({ timeout: 300_000 });
  const took = Date.now() - t0;
  await p.locator('.conv-row[data-task-id="task-7"]').click();
  await p.locator(".plain-entry").nth(999).waitFor({ timeout: 60_000 });
  const shown = await p.locator(".plain-entry").count();
  const gaps = await p.evaluate(() => window.__bench.gaps.slice());
  const long = gaps.filter((g) => g > 50).length;
  const max = Math.max(0, ...gaps);
  console.log(`replay ${N} entries: all in the log ${took} ms after the main screen; task-7 shows ${shown} entries; frames ${gaps.length}, longest gap ${max.toFixed(0)} ms, gaps over 50 ms: ${long}`);
  await ctx.close();
  await fake.close();
}

await browser.close();
await stat.close();
