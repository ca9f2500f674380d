#!/usr/bin/env node
// The page in a real browser: Debian's chromium driven by playwright-core, the built `dist` served
// with the exact policy at http://dovrik.localhost, against the real orchestrator (behind a proxy
// that presents that origin as the shell's dovrik://localhost) and against a scripted fake. Usage: node e2e/run.mjs [name-filter]
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { randomBytes } from "node:crypto";
import { createServer, request as httpRequest } from "node:http";
import { chromium } from "playwright-core";
import { startStatic } from "./static-server.mjs";
import { defaultRoutes, folderSettings, startFake } from "./fake-orchestrator.mjs";
import { makeHome, orchestratorBin, seedEntries, seedTasks, startOrchestrator } from "./real-orchestrator.mjs";
import { startFakeProvider } from "./fake-provider.mjs";
import { makePdf } from "./make-pdf.mjs";
import { chatEntries } from "./chat-corpus.mjs";
import { settingsCases } from "./settings.mjs";
import { onboardingCases } from "./onboarding.mjs";
import { liveOutputCases } from "./liveoutput.mjs";
import { layoutCases } from "./layout.mjs";
import { a11yCases } from "./a11y.mjs";

const here = import.meta.dirname;

// Port 43117 is the one address the page may reach; a network namespace of our own keeps it from
// colliding with a running Dovrik or another suite. Without namespaces the suite runs as is.
// Inside it, the fixed ports (the page's 43117, the real orchestrator's 43118) are kept out of the
// ephemeral range, so that no outgoing connection's own end can hold one when a case binds it.
if (!process.env.DOVRIK_E2E_IN_NETNS && process.env.DOVRIK_E2E_NETNS !== "0") {
  const up =
    "PATH=$PATH:/usr/sbin:/sbin; ip link set lo up && { echo 43117-43119 > /proc/sys/net/ipv4/ip_local_reserved_ports || true; } 2>/dev/null";
  const probe = spawnSync("unshare", ["-rn", "sh", "-c", up], { stdio: "ignore" });
  if (probe.status === 0) {
    const r = spawnSync("unshare", ["-rn", "sh", "-c", `${up} && exec "$@"`, "sh", process.execPath, ...process.argv.slice(1)], {
      stdio: "inherit",
      env: { ...process.env, DOVRIK_E2E_IN_NETNS: "1" },
    });
    process.exit(r.status ?? 1);
  }
  console.error("e2e: no private network namespace available; using the host's port 43117");
}

const DIST = resolve(here, "../dist");
const CHROMIUM = process.env.CHROMIUM_BIN || "/usr/bin/chromium";
const ORIGIN = "http://dovrik.localhost";
const API = "http://127.0.0.1:43117";
const WAIT = 30_000;

const TEXT = {
  otherInstance: "다른 도브릭이 이미 실행 중입니다 — 그 창을 사용하세요",
  refused: "연결이 거부됐습니다 — 앱을 다시 시작해 주세요",
  retry: "[→] 다시 시도",
  fallback: "화면을 그리지 못했어요",
  ready: "준비 완료",
  codeSub: "작업 폴더의 코드를 고치고, 한 턴마다 검사와 검토로 확인하는 코딩 에이전트. 아래에 지시를 입력해 첫 작업을 시작하세요.",
};

function assert(cond, msg) {
  if (!cond) throw new Error("assertion failed: " + msg);
}

function eq(a, b, msg) {
  const ja = JSON.stringify(a);
  const jb = JSON.stringify(b);
  if (ja !== jb) throw new Error(`${msg}: got ${ja}, want ${jb}`);
}

const newToken = () => randomBytes(32).toString("hex");
// A 3×2 RGB picture.
const PNG_3X2 = "iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEElEQVR4nGP4z8DAAMFwFgA72AX73hA3ZQAAAABJRU5ErkJggg==";
const id32 = (n) => n.toString(16).padStart(32, "0");

function entry(n, task, turn, type = "assistant-message", text = "entry " + n) {
  return {
    id: id32(n),
    task_id: task,
    turn,
    lane: type === "user-instruction" ? "user" : "assistant",
    type,
    at: "2026-01-02T03:04:05+09:00",
    payload: { text },
  };
}

// Test-side instruments, installed before any page script: policy violations and the times at
// which sockets are made, opened and closed (page clock).
const INSTRUMENT = `(() => {
  const rec = { violations: [], ws: [], captions: [] };
  Object.defineProperty(window, "__e2e", { value: rec, enumerable: false });
  // Every caption the checklist shows, however briefly.
  new MutationObserver(() => {
    const c = document.querySelector(".boot-caption");
    const text = c ? c.textContent.trim() : "";
    if (text && rec.captions.at(-1)?.text !== text) rec.captions.push({ text, t: performance.now() });
  }).observe(document, { subtree: true, childList: true, characterData: true });
  document.addEventListener("securitypolicyviolation", (e) => rec.violations.push(e.violatedDirective + " " + e.blockedURI));
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(url, protocols) {
      super(url, protocols);
      rec.ws.push({ ev: "new", t: performance.now(), url, protocols });
      this.addEventListener("open", () => rec.ws.push({ ev: "open", t: performance.now() }));
      this.addEventListener("close", () => rec.ws.push({ ev: "close", t: performance.now() }));
    }
  };
})();`;

let browser;
let staticServer;

// The desktop shell's page-world bridge, recording what the page asks of it.
const FAKE_BRIDGE = `(() => {
  const calls = [];
  Object.defineProperty(window, "__bridgeCalls", { value: calls });
  Object.defineProperty(window, "__DOVRIK_BRIDGE__", { value: Object.freeze({
    chrome: "frameless",
    invoke(cmd, args) { calls.push({ cmd, args: args ?? null }); return Promise.resolve(cmd === "window_is_maximized" ? false : null); },
  }) });
})();`;

// The shell's bridge with an update on offer: the download sends its progress in steps the test
// releases one by one (window.__updateStep()), as the shell's events would arrive.
const UPDATE_BRIDGE = `(() => {
  const calls = [];
  let step = null;
  Object.defineProperty(window, "__bridgeCalls", { value: calls });
  Object.defineProperty(window, "__updateStep", { value: () => step && step() });
  const progress = (d) => window.dispatchEvent(new CustomEvent("dovrik:update-progress", { detail: JSON.stringify(d) }));
  Object.defineProperty(window, "__DOVRIK_BRIDGE__", { value: Object.freeze({
    chrome: "frameless",
    invoke(cmd, args) {
      calls.push({ cmd, args: args ?? null });
      if (cmd === "window_is_maximized") return Promise.resolve(false);
      if (cmd === "update_check") return Promise.resolve({ current: "0.4.11", version: "0.5.0", notes: "", pub_date: "" });
      if (cmd === "update_download") {
        const MB = 1048576;
        const steps = [{ event: "started", total: 4 * MB }, { event: "progress", chunk: MB }, { event: "progress", chunk: 2 * MB }, { event: "progress", chunk: MB }];
        return new Promise((resolve) => {
          step = () => {
            const next = steps.shift();
            if (next) progress(next);
            else { step = null; resolve(null); }
          };
        });
      }
      if (cmd === "update_install")
        return new Promise((resolve, reject) => {
          step = () => {
            step = null;
            if (window.__e2eInstallFails) reject(new Error("서명이 맞지 않습니다"));
            else resolve(null);
          };
        });
      return Promise.resolve(null);
    },
  }) });
})();`;

async function openPage({ token, bridge = false, reducedMotion, installFails = false } = {}) {
  const context = await browser.newContext(reducedMotion ? { reducedMotion } : {});
  await context.addInitScript(INSTRUMENT);
  if (installFails) await context.addInitScript("window.__e2eInstallFails = true;");
  if (bridge === "update") await context.addInitScript(UPDATE_BRIDGE);
  else if (bridge) await context.addInitScript(FAKE_BRIDGE);
  // What the shell's user script does, before any page script runs.
  if (token !== undefined) await context.addInitScript(`window.__DOVRIK_TOKEN__ = ${JSON.stringify(token)};`);
  const page = await context.newPage();
  const apiRequests = [];
  const consoleErrors = [];
  page.on("request", (r) => {
    if (r.url().startsWith(API)) apiRequests.push({ url: r.url(), method: r.method(), headers: r.headers(), body: r.postData() });
  });
  // The last answer's status by path, heard from before the first request: the page's first
  // questions can be answered before the load ends.
  const apiStatuses = {};
  page.on("response", (r) => {
    if (r.url().startsWith(API)) apiStatuses[new URL(r.url()).pathname] = r.status();
  });
  page.on("console", (m) => {
    if (m.type() === "error" && /Content Security Policy/i.test(m.text())) consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => consoleErrors.push("pageerror: " + e.message));
  const loadedAt = Date.now();
  await page.goto(ORIGIN + "/", { timeout: WAIT });
  const record = () => page.evaluate(() => window.__e2e);
  return {
    page,
    apiRequests,
    apiStatuses,
    record,
    loadedAt,
    async noViolations() {
      const r = await record();
      eq(r.violations, [], "policy violations");
      eq(
        consoleErrors.filter((e) => /Content Security Policy/i.test(e)),
        [],
        "policy errors in the console",
      );
    },
    close: () => context.close(),
  };
}

// What the page showed, for the failure message.
async function shown(page) {
  try {
    return (await page.locator("body").innerText({ timeout: 2000 })).slice(0, 2000);
  } catch (e) {
    return "(unreadable: " + e.message.split("\n")[0] + ")";
  }
}

async function waitText(page, text, timeout = WAIT) {
  try {
    await page.getByText(text, { exact: false }).first().waitFor({ state: "visible", timeout });
  } catch (e) {
    throw new Error(`"${text}" not shown: ${e.message.split("\n")[0]}\npage shows:\n${await shown(page)}`);
  }
}

async function waitFor(fn, what, timeout = WAIT) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The page draws in steps: a count taken once can land between two drawings, so a count the case
// asserts is waited for, and a miss names what was last seen.
async function waitCount(locator, want, what, timeout = WAIT) {
  let got;
  try {
    await waitFor(async () => (got = await locator.count()) === want, what, timeout);
  } catch {
    throw new Error(`${what}: got ${got}, want ${want}`);
  }
}

// A call of the local API as the page makes it (its origin and token), for a test's own set-up.
function apiCall(token, method, path, body) {
  return new Promise((resolveCall, reject) => {
    const data = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    const headers = { Origin: ORIGIN, "X-Dovrik-Token": token };
    if (data) Object.assign(headers, { "Content-Type": "application/json", "Content-Length": data.length });
    const req = httpRequest({ host: "127.0.0.1", port: 43117, method, path, headers }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (c) => (text += c));
      res.on("end", () => resolveCall({ status: res.statusCode, text }));
    });
    req.on("error", reject);
    req.end(data);
  });
}

// A conversation's row in the sidebar, in whichever lane lists it, the current lane first. A row can
// change lanes between being seen and being clicked: a conversation whose entries come before the
// task list counts as code until the list names its kind. So the lanes are looked at in turn until
// a click lands.
async function clickRow(page, id) {
  const row = page.locator(`.task-row[data-task-id="${id}"]`);
  const done = (p) =>
    p.then(
      () => true,
      () => false,
    );
  const end = Date.now() + WAIT;
  for (let i = 0; ; i++) {
    const lane = i === 0 ? "" : i % 2 ? "chat" : "code";
    if (lane) await page.getByRole("button", { name: lane, exact: true }).click();
    if ((await done(row.waitFor({ timeout: 3000 }))) && (await done(row.click({ timeout: 3000 })))) return;
    if (Date.now() > end) throw new Error(`the row of ${id} is in neither lane; page shows:\n${await shown(page)}`);
  }
}

// Tab from the page's current focus until the target holds it; the focus must be drawn.
async function tabTo(page, target, what, limit = 60) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press("Tab");
    if (await target.evaluate((el) => el === document.activeElement).catch(() => false)) {
      const ring = await target.evaluate((el) => {
        const cs = getComputedStyle(el);
        return el.matches(":focus-visible") && ((cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) > 0) || cs.boxShadow !== "none");
      });
      assert(ring, what + ": focus is visible");
      return;
    }
  }
  throw new Error(what + ": not reached with Tab");
}

async function entryIds(page) {
  return page.$$eval("[data-entry-id]", (els) => els.map((e) => e.getAttribute("data-entry-id")));
}

const ARTIFACTS = resolve(here, "artifacts");

const PLACEHOLDER = {
  code: "지시를 입력하세요…  (⌘/Ctrl+⏎ 전송)",
  chat: "메시지를 입력하세요… (⌘/Ctrl+⏎ 전송)",
};

// The shared corpora of real office files: DOVRIK_CORPORA, else the nearest shared/corpora above
// the project.
function corporaDir() {
  if (process.env.DOVRIK_CORPORA) return process.env.DOVRIK_CORPORA;
  for (let d = resolve(here, "../../.."); ; d = dirname(d)) {
    if (existsSync(join(d, "shared", "corpora"))) return join(d, "shared", "corpora");
    if (d === dirname(d)) throw new Error("the shared corpora are not here (set DOVRIK_CORPORA)");
  }
}

// The pinned coding agent of the project.
function codingAgent() {
  const bin = process.env.OPENCODE_BIN || resolve(here, "../../../third_party/opencode/node_modules/opencode-linux-x64/bin/opencode");
  assert(existsSync(bin), "the coding agent is missing at " + bin);
  return bin;
}

// A real orchestrator whose DeepSeek provider is the loopback fake.
async function startWithProvider(token, extraEnv = {}) {
  const provider = await startFakeProvider();
  const home = makeHome();
  let orch;
  try {
    orch = await startOrchestrator({
      home,
      token,
      env: { DEEPSEEK_API_KEY: "sk-e2e-fake-provider-key", DEEPSEEK_BASE_URL: provider.baseURL + "/v1", ...extraEnv },
    });
  } catch (e) {
    await provider.stop();
    throw e;
  }
  return {
    provider,
    orch,
    home,
    stop: async () => {
      await orch.stop();
      await provider.stop();
    },
  };
}

// A stored DeepSeek key (its provider address a closed loopback port): the first engine facts are
// configured, so the page opens on the main screen rather than the first-run flow.
async function storeKey(token, key = "sk-e2e-stored-key") {
  const r = await apiCall(token, "POST", "/api/settings", {
    providers: [{ id: "deepseek", keys: [{ name: "기본 키", key }] }],
  });
  if (r.status !== 200) throw new Error("the key was not saved: " + r.text);
}

// A folder added through the sidebar's path prompt (the browser has no native picker).
async function addFolderByPath(page, typed) {
  await page.getByRole("button", { name: "[+] 폴더 추가" }).click();
  const field = page.getByPlaceholder("/absolute/path/to/folder");
  await field.waitFor({ timeout: WAIT });
  await field.fill(typed);
  await field.press("Enter");
}
const CLOSED_PROVIDER = { DEEPSEEK_BASE_URL: "http://127.0.0.1:9/v1" };

// Model requests whose body holds the text.
async function providerRequestsWith(provider, text) {
  return (await provider.requests()).filter((r) => r.path.endsWith("/chat/completions") && r.body.includes(text));
}

// A scripted orchestrator holding one chat conversation whose entries it replays on connect.
function fakeWithChat(token, id, title, entries) {
  return startFake({
    token,
    routes: { "GET /api/state": () => [200, { tasks: [{ id, kind: "chat", instruction: title }] }] },
    onConnect: (ws) => entries.forEach((e) => ws.send(JSON.stringify({ kind: "entry", entry: e }))),
  });
}

const cases = [
  {
    name: "fake: token read once, on every request and in the socket handshake; reconnect after 1 s",
    async run() {
      const token = newToken();
      const fake = await startFake({ token });
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        const captions = (await p.record()).captions.map((c) => c.text);
        assert(captions.includes(TEXT.ready), "checklist captions: " + JSON.stringify(captions));
        eq(
          await p.page.evaluate(() => [typeof window.__DOVRIK_TOKEN__, "__DOVRIK_TOKEN__" in window]),
          ["undefined", false],
          "token global after load",
        );
        const hero = await p.page.locator(".tui-hero").innerText();
        assert(hero.includes("Build") && hero.includes("[deepseek-coder]") && hero.includes(TEXT.codeSub), "hero text: " + hero);
        const seen = fake.requests.filter((r) => r.method !== "OPTIONS");
        for (const path of ["/api/health", "/api/version", "/api/auth/status", "/api/settings", "/api/state"]) {
          assert(
            seen.some((r) => r.path === path),
            "request to " + path,
          );
        }
        for (const r of seen) eq(r.headers["x-dovrik-token"], token, "token header of " + r.method + " " + r.path);
        eq(fake.handshakes[0]?.protocols, "dovrik.v1, " + token, "offered subprotocols");
        eq(fake.handshakes[0]?.origin, ORIGIN, "socket origin");
        await waitFor(async () => (await p.record()).ws.some((w) => w.ev === "open"), "socket open");
        fake.dropSockets();
        const ws = await waitFor(async () => {
          const r = (await p.record()).ws;
          return r.filter((w) => w.ev === "new").length >= 2 ? r : null;
        }, "a reconnect");
        const closedAt = ws.find((w) => w.ev === "close").t;
        const reopenedAt = ws.filter((w) => w.ev === "new")[1].t;
        const gap = reopenedAt - closedAt;
        console.log(`  reconnect ${gap.toFixed(0)} ms after the close`);
        assert(gap >= 700 && gap <= 1300, "reconnect gap " + gap);
        await waitFor(() => fake.openSockets() === 1, "the new socket");
        await p.noViolations();
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: window buttons only when the desktop bridge says the window is frameless",
    async run() {
      const token = newToken();
      const fake = await startFake({ token });
      const plain = await openPage({ token });
      const framed = await openPage({ token, bridge: true });
      try {
        await plain.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await framed.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        eq(await plain.page.locator(".window-controls").count(), 0, "window buttons in a plain browser");
        eq(await plain.page.locator(".app.has-window-controls").count(), 0, "frameless class in a plain browser");
        eq(await framed.page.locator(".app.has-window-controls").count(), 1, "frameless class with the bridge");
        await framed.page.locator(".wc-min").click();
        await framed.page.locator(".wc-close").waitFor();
        await framed.page.locator(".wc-close").click();
        const calls = (await framed.page.evaluate(() => window.__bridgeCalls)).map((c) => c.cmd);
        eq(
          calls.filter((c) => c !== "window_is_maximized" && c !== "update_check"),
          ["window_minimize", "window_close"],
          "bridge commands",
        );
        assert(calls.includes("window_is_maximized"), "the maximized state is read");
        const group = framed.page.getByRole("group", { name: "창" });
        eq(
          await group.getByRole("button").evaluateAll((bs) => bs.map((b) => [b.getAttribute("aria-label"), b.tabIndex])),
          [
            ["최소화", -1],
            ["최대화", -1],
            ["닫기", -1],
          ],
          "the window buttons, out of the tab order",
        );
        eq(await framed.page.locator(".sidebar .wordmark-name").innerText(), "도브릭", "the frameless window's wordmark");
        eq(await plain.page.locator(".sidebar .wordmark").count(), 0, "no wordmark in a plain browser");
        await plain.noViolations();
        await framed.noViolations();
      } finally {
        await plain.close();
        await framed.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: the shell's update offer: banner, progress, install after stopping the orchestrator, restart",
    async run() {
      const token = newToken();
      const fake = await startFake({ token });
      const p = await openPage({ token, bridge: "update" });
      try {
        const banner = p.page.locator(".sidebar .update-banner");
        await banner.getByText("새 버전 0.5.0").waitFor({ timeout: WAIT });
        await banner.getByRole("button", { name: "업데이트" }).click();
        await banner.getByText("받는 중 0.5.0").waitFor({ timeout: WAIT });
        eq(await banner.getByRole("progressbar").count(), 0, "no bar before the size is known");
        const bar = banner.getByRole("progressbar");
        const seen = [];
        for (let i = 0; i < 4; i++) {
          await p.page.evaluate(() => window.__updateStep());
          await waitFor(
            async () => (await banner.innerText()).includes(["0.0 / 4.0 MB", "1.0 / 4.0 MB", "3.0 / 4.0 MB", "4.0 / 4.0 MB"][i]),
            "amount " + i,
          );
          seen.push(await bar.getAttribute("aria-valuenow"));
        }
        eq(seen, ["0", "25", "75", "100"], "the bar moves with the pieces");
        await p.page.evaluate(() => window.__updateStep());
        await banner.getByText("설치 중").waitFor({ timeout: WAIT });
        await p.page.evaluate(() => window.__updateStep());
        await banner.getByText("0.5.0 준비됨").waitFor({ timeout: WAIT });
        await banner.getByRole("button", { name: "다시 시작" }).click();
        const calls = (await p.page.evaluate(() => window.__bridgeCalls))
          .map((c) => c.cmd)
          .filter((c) => c.startsWith("update_") || c.startsWith("stop_") || c.startsWith("process_"));
        eq(
          calls,
          ["update_check", "update_download", "stop_orchestrator_for_update", "update_install", "process_restart"],
          "the shell was asked in this order",
        );
        await p.noViolations();
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: an update waits for the running task to end before it stops the orchestrator; an install that fails starts it again and says so",
    async run() {
      const token = newToken();
      let running = true;
      const fake = await startFake({
        token,
        routes: {
          "GET /api/state": () => [
            200,
            { tasks: [{ id: "t1", kind: "chat", instruction: "긴 답" }], running_task: running ? "t1" : undefined },
          ],
        },
      });
      const p = await openPage({ token, bridge: "update", installFails: true });
      const shellCalls = async () =>
        (await p.page.evaluate(() => window.__bridgeCalls))
          .map((c) => c.cmd)
          .filter((c) => c.startsWith("update_") || c.startsWith("stop_") || c.startsWith("orchestrator_"));
      try {
        const banner = p.page.locator(".sidebar .update-banner");
        await banner.getByText("새 버전 0.5.0").waitFor({ timeout: WAIT });
        await banner.getByRole("button", { name: "업데이트" }).click();
        // Four pieces, then the download's end.
        for (let i = 0; i < 5; i++) await p.page.evaluate(() => window.__updateStep());
        await banner.getByText("작업이 끝나면 설치해요").waitFor({ timeout: WAIT });
        // Two more state polls that still see the task running change nothing.
        const polls = fake.requests.filter((r) => r.path === "/api/state").length;
        await waitFor(() => fake.requests.filter((r) => r.path === "/api/state").length >= polls + 2, "two more state polls");
        eq(await shellCalls(), ["update_check", "update_download"], "nothing stopped under the running task");
        running = false;
        await banner.getByText("설치 중").waitFor({ timeout: WAIT });
        await p.page.evaluate(() => window.__updateStep());
        await banner.getByText("설치하지 못했어요 — 지금 버전으로 계속 써요").waitFor({ timeout: WAIT });
        eq(await banner.getByText("받지 못했어요").count(), 0, "the download's failure text");
        eq(await banner.getByRole("button", { name: "다시 시도" }).count(), 0, "a retry that would download again");
        eq(
          await shellCalls(),
          ["update_check", "update_download", "stop_orchestrator_for_update", "update_install", "orchestrator_restart"],
          "the orchestrator is asked back at once after the failed install",
        );
        await p.noViolations();
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: the policy admits only the orchestrator's address and local preview frames",
    async run() {
      const token = newToken();
      const fake = await startFake({ token });
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        const outcome = await p.page.evaluate(async () => {
          const tryFetch = (u) =>
            fetch(u).then(
              () => "ok",
              (e) => e.name,
            );
          return [await tryFetch("http://127.0.0.1:43117/api/health"), await tryFetch("http://localhost:43117/api/health")];
        });
        // The first answers 401 without the header, which still is an answer.
        eq(outcome, ["ok", "TypeError"], "fetch to 127.0.0.1 and to localhost");
        const frames = await p.page.evaluate(
          (port) =>
            Promise.all(
              [`http://127.0.0.1:${port}/`, "http://example.com/"].map(
                (src) =>
                  new Promise((resolve) => {
                    const f = document.createElement("iframe");
                    f.src = src;
                    f.onload = () => resolve(src);
                    document.body.appendChild(f);
                    setTimeout(() => resolve(src), 3000);
                  }),
              ),
            ),
          staticServer.port,
        );
        eq(frames.length, 2, "frames settled");
        const violations = (await p.record()).violations;
        assert(
          violations.some((v) => v.startsWith("connect-src http://localhost:43117")),
          "connect-src violation: " + violations,
        );
        assert(
          violations.some((v) => v.startsWith("frame-src http://example.com")),
          "frame-src violation: " + violations,
        );
        eq(
          violations.filter((v) => v.includes("127.0.0.1")),
          [],
          "violations for local addresses",
        );
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: with reduced motion the checklist still says it is ready and hands over to the main screen",
    async run() {
      const token = newToken();
      const fake = await startFake({ token });
      const p = await openPage({ token, reducedMotion: "reduce" });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await p.page.locator(".boot-screen").waitFor({ state: "detached", timeout: WAIT });
        const captions = (await p.record()).captions.map((c) => c.text);
        assert(captions.includes(TEXT.ready), "checklist captions: " + JSON.stringify(captions));
        await p.noViolations();
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: the sweeps and blinks stop with reduced motion: a running conversation's title, live plan cards and questions, the working dots",
    async run() {
      const token = newToken();
      const fake = await startFake({
        token,
        routes: {
          "GET /api/state": () => [200, { tasks: [{ id: "run", kind: "chat", instruction: "도는 중" }], running_task: "run" }],
        },
      });
      // The plan's cards and the working line need a whole scene each; their looks come from the
      // stylesheet alone, so copies of their markup are drawn into the page beside the real row.
      const look = (page) =>
        page.evaluate(() => {
          const probe = document.createElement("div");
          probe.innerHTML =
            '<div class="pcard live"></div><div class="pq live"></div><div class="working-line"><span class="dots">···</span></div>';
          document.body.append(probe);
          const title = document.querySelector(".task-row.is-running .task-row-title");
          const of = (el) => getComputedStyle(el).animationName;
          const out = {
            title: title ? of(title) : "(no running row)",
            titleColor: title ? getComputedStyle(title).color : "",
            card: of(probe.querySelector(".pcard")),
            question: of(probe.querySelector(".pq")),
            dots: of(probe.querySelector(".dots")),
          };
          probe.remove();
          return out;
        });
      for (const [motion, want] of [
        ["no-preference", { title: "row-shimmer", card: "row-shimmer", question: "row-shimmer", dots: "chat-blink" }],
        ["reduce", { title: "none", titleColor: "rgb(153, 95, 6)", card: "none", question: "none", dots: "none" }],
      ]) {
        const p = await openPage({ token, reducedMotion: motion });
        try {
          await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
          await p.page.getByRole("button", { name: "chat", exact: true }).click();
          await p.page.locator(".task-row.is-running").waitFor({ timeout: WAIT });
          const got = await look(p.page);
          if (!want.titleColor) delete got.titleColor;
          eq(got, want, motion + ": animations");
        } finally {
          await p.close();
        }
      }
      await fake.close();
    },
  },
  {
    name: "fake: an answer is drawn as the visual system says: Markdown, the bubble, message actions on hover or focus, the history's faces and no resize handle when it takes the window",
    async run() {
      const token = newToken();
      const md = "# 제목\n\n첫 문단.\n\n둘째 문단 `x`.\n\n- 하나\n- 둘\n\n1. 첫째\n\n> 인용\n\n---\n\n| 가 | 나 |\n|---|---|\n| 1 | 2 |\n";
      const entries = [
        entry(1, "md", 0, "user-instruction", "보여줘"),
        entry(2, "md", 0, "assistant-message", md),
        { ...entry(3, "cd", 1, "user-instruction", "테스트 돌려"), task_id: "cd" },
        {
          ...entry(4, "cd", 1, "activity"),
          lane: "producer",
          payload: { kind: "tool-run", tool: "bash", detail: "bash npm test", status: "ok", exit: 0 },
        },
      ];
      const fake = await startFake({
        token,
        routes: {
          "GET /api/state": () => [
            200,
            {
              tasks: [
                { id: "md", kind: "chat", instruction: "보여줘" },
                { id: "cd", kind: "code", instruction: "테스트 돌려", repo_dir: "/tmp/e2e-look" },
              ],
            },
          ],
          "GET /api/settings": folderSettings("/tmp/e2e-look"),
        },
        onConnect: (ws) => entries.forEach((e) => ws.send(JSON.stringify({ kind: "entry", entry: e }))),
      });
      const p = await openPage({ token });
      try {
        const page = p.page;
        await clickRow(page, "md");
        const body = page.locator(".assistant-msg .markdown-body");
        await body.locator("h1").waitFor({ timeout: WAIT });
        const looks = await page.evaluate(() => {
          const q = (sel) => document.querySelector(sel);
          const cs = (sel) => getComputedStyle(q(sel));
          const em = parseFloat(cs(".assistant-msg .markdown-body").fontSize);
          return {
            h1: [
              parseFloat(cs(".markdown-body h1").fontSize) / em,
              cs(".markdown-body h1").fontWeight,
              cs(".markdown-body h1").lineHeight === parseFloat(cs(".markdown-body h1").fontSize) * 1.35 + "px",
            ],
            paragraphGap: cs(".markdown-body p + p").marginTop,
            listIndent: [parseFloat(cs(".markdown-body ul").paddingLeft) / em, parseFloat(cs(".markdown-body ol").paddingLeft) / em],
            inlineCode: [cs(".markdown-body p code").borderRadius, cs(".markdown-body p code").padding],
            quote: [
              cs(".markdown-body blockquote").borderLeftWidth,
              cs(".markdown-body blockquote").marginLeft,
              cs(".markdown-body blockquote").color,
            ],
            rule: [cs(".markdown-body hr").borderTopWidth, cs(".markdown-body hr").borderBottomStyle],
            header: cs(".markdown-body th").backgroundColor,
            bubble: cs(".user-msg .bubble").borderTopWidth,
          };
        });
        eq(
          looks,
          {
            h1: [1.25, "600", true],
            paragraphGap: "10px",
            listIndent: [1.4, 2],
            inlineCode: ["4px", "1px 5px"],
            quote: ["2px", "0px", "rgb(100, 98, 98)"],
            rule: ["1px", "none"],
            header: "rgb(248, 247, 247)",
            bubble: "1px",
          },
          "the drawn looks",
        );

        // The actions wait out of sight until the message is pointed at or holds the focus.
        const actions = page.locator(".assistant-msg .msg-actions");
        const opacity = () => actions.evaluate((el) => getComputedStyle(el).opacity);
        await page.mouse.move(1, 1);
        await waitFor(async () => (await opacity()) === "0", "the actions hidden");
        await page.locator(".assistant-msg").hover();
        await waitFor(async () => (await opacity()) === "1", "the actions shown on hover");
        await page.mouse.move(1, 1);
        await waitFor(async () => (await opacity()) === "0", "the actions hidden again");
        await actions.getByRole("button", { name: "[c] 복사" }).focus();
        await waitFor(async () => (await opacity()) === "1", "the actions shown while one holds the focus");
        eq(
          await actions.getByRole("button", { name: "[c] 복사" }).evaluate((el) => getComputedStyle(el).fontSize),
          "12px",
          "the actions' size",
        );

        await clickRow(page, "cd");
        await page.getByRole("button", { name: /^\[≡\] 기록/ }).click();
        const history = page.getByRole("region", { name: "기록", exact: true });
        const row = history.locator(".hx-row").first();
        await row.waitFor({ timeout: WAIT });
        eq(
          await row.evaluate((el) => getComputedStyle(el).fontFamily.split(",")[0].trim()),
          '"Pretendard Space"',
          "the history's label face",
        );
        const handle = page.locator(".side-panel-resizer");
        eq(await handle.isVisible(), true, "the resize handle beside the conversation");
        await history.getByRole("button", { name: "⤢ 크게" }).click();
        await page.locator(".app.history-focus").waitFor({ timeout: WAIT });
        eq(await handle.isVisible(), false, "the resize handle with the history taking the window");
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: idle with the socket open, the page asks for the state only when a frame comes and otherwise only pings, seconds apart",
    async run() {
      const token = newToken();
      let socket = null;
      const fake = await startFake({ token, onConnect: (ws) => (socket = ws) });
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await waitFor(() => socket, "the event socket");
        await new Promise((r) => setTimeout(r, 1500));
        const count = (path) => fake.requests.filter((r) => r.method === "GET" && r.path === path).length;
        const states = count("/api/state");
        const pings = count("/api/health");
        await new Promise((r) => setTimeout(r, 9000));
        eq(count("/api/state") - states, 0, "state requests in 9 idle seconds");
        const pinged = count("/api/health") - pings;
        assert(pinged >= 2 && pinged <= 3, "pings in 9 idle seconds: " + pinged);
        socket.send(JSON.stringify({ kind: "entry", entry: entry(1, "x", 0, "user-instruction", "다른 창에서") }));
        await waitFor(() => count("/api/state") > states, "the state asked for after a frame", 2000);
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: an entry that arrives twice is shown once",
    async run() {
      const token = newToken();
      const a = [entry(1, "task-a", 0, "user-instruction", "첫 지시"), entry(2, "task-a", 1), entry(3, "task-a", 1)];
      const b = [entry(4, "task-b", 0, "user-instruction", "둘째")];
      const fake = await startFake({
        token,
        routes: {
          "GET /api/state": () => [
            200,
            {
              tasks: [
                { id: "task-a", kind: "chat", instruction: "첫 지시" },
                { id: "task-b", kind: "code", instruction: "둘째" },
              ],
            },
          ],
        },
        onConnect: (ws) => {
          // Replay, then the same entries again as live frames.
          for (const e of [...a, ...b, a[1], a[2]]) ws.send(JSON.stringify({ kind: "entry", entry: e }));
        },
      });
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await clickRow(p.page, "task-a");
        await waitFor(async () => (await entryIds(p.page)).length === 3, "three entries");
        eq(
          await entryIds(p.page),
          a.map((e) => e.id),
          "entries of task-a",
        );
        fake.broadcast({ kind: "entry", entry: a[2] });
        fake.broadcast({ kind: "entry", entry: entry(5, "task-a", 2) });
        await waitFor(async () => (await entryIds(p.page)).length === 4, "the new entry");
        eq(await entryIds(p.page), [...a.map((e) => e.id), id32(5)], "entries after a repeat and a new one");
        eq(await p.page.locator(".topbar-title").innerText(), "첫 지시", "title of the shown task");
        await p.noViolations();
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: a view that fails to draw shows the fallback, reports it and sends the log",
    async run() {
      const token = newToken();
      let canSend = false;
      const fake = await startFake({
        token,
        routes: {
          "GET /api/state": () => [200, { tasks: [{ id: "bad", kind: "code", instruction: "깨진 기록" }] }],
          "GET /api/report": () => [
            200,
            {
              can_send: canSend,
              reason: canSend ? "" : "not_logged_in",
              log_path: "/home/u/.config/dovrik/logs/orchestrator.log",
              body: "2026/01/02 03:04:05 server: listening",
              truncated: false,
            },
          ],
          "POST /api/report": () => [200, { sent: true, stored: true }],
        },
        // An error marker whose message is not text cannot be drawn.
        onConnect: (ws) =>
          ws.send(
            JSON.stringify({
              kind: "entry",
              entry: {
                ...entry(9, "bad", 1),
                type: "engine-marker",
                payload: { kind: "producer-error", error: { kind: "x", message: { odd: true } } },
              },
            }),
          ),
      });
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await clickRow(p.page, "bad");
        await waitText(p.page, TEXT.fallback);
        await waitText(p.page, "/home/u/.config/dovrik/logs/orchestrator.log");
        const send = p.page.locator(".errfallback-actions .btn.secondary");
        eq(await send.innerText(), "로그인이 필요해요", "send button without a session");
        assert(await send.isDisabled(), "send is disabled without a session");
        const logged = await waitFor(() => fake.requests.find((r) => r.path === "/api/clientlog"), "client log report");
        const body = JSON.parse(logged.body);
        eq(body.kind, "render", "client log kind");
        assert(typeof body.where === "string" && body.where.length > 0, "where tag of the render report");
        await p.page.getByText("무엇이 담기나요?").click();
        await waitText(p.page, "2026/01/02 03:04:05 server: listening");
        canSend = true;
        // Retry draws the page again from the start; the broken view fails again.
        await p.page.getByText("다시 시도", { exact: true }).click();
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await clickRow(p.page, "bad");
        await waitText(p.page, TEXT.fallback);
        await waitFor(async () => (await send.innerText()) === "로그 전송", "send enabled after the new preview");
        await send.click();
        await waitText(p.page, "고맙습니다 — 원인을 찾는 데 쓰겠습니다.");
        eq(await send.innerText(), "보냈어요", "send button after sending");
        const report = fake.requests.find((r) => r.method === "POST" && r.path === "/api/report");
        eq(JSON.parse(report.body).kind, "render", "report kind");
        await p.noViolations();
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: the evaluator's banner, a settings-change card and the context gauge, each reached and answered from the keyboard",
    async run() {
      const token = newToken();
      const task = {
        id: "task-g",
        kind: "code",
        instruction: "게이지 작업",
        repo_dir: "/tmp/g",
        context_tokens: 91_000,
        context_limit: 100_000,
        model: "deepseek-coder",
      };
      const change = {
        kind: "skill",
        action: "update",
        name: "보고서",
        target: "/tmp/g/.skills/report",
        lines: [{ label: "TOKEN", value: "", masked: true }],
        files: [
          { path: "SKILL.md", status: "changed", lines: 2, before: "a\nb\n", after: "a\nc\n" },
          { path: "run.sh", status: "new", lines: 1, exec: true, after: "echo hi\n" },
        ],
      };
      const gates = [
        { reason: "accept-gate" },
        { reason: "permission", permission: { id: "perm-7", permission: "skill_write", patterns: [], change } },
      ];
      const fake = await startFake({
        token,
        routes: {
          "GET /api/state": () => [200, { tasks: [task], ...(gates.length ? { running_task: "task-g" } : {}) }],
          "GET /api/tasks/task-g/gate": () => (gates.length ? [200, gates[0]] : [404, { error: "no gate" }]),
          "POST /api/tasks/task-g/decision": () => (gates.shift(), [200, { status: "ok" }]),
        },
        onConnect: (ws) => ws.send(JSON.stringify({ kind: "entry", entry: entry(1, "task-g", 1, "user-instruction", "게이지 작업") })),
      });
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await clickRow(p.page, "task-g");

        const gauge = p.page.locator(".ctx-gauge");
        await gauge.waitFor({ timeout: WAIT });
        eq(await gauge.getAttribute("aria-label"), "컨텍스트 91% (91,000 / 100,000)", "the gauge's label");
        assert(
          await gauge.evaluate((el) => el.classList.contains("danger") || el.classList.contains("warn")),
          "a nearly full context is drawn in a warning tone",
        );
        await p.page.locator(".topbar-title").click();
        await tabTo(p.page, gauge, "the gauge");
        await p.page.keyboard.press("Enter");
        const pop = p.page.getByRole("dialog", { name: "사용량 상세" });
        await pop.waitFor({ timeout: WAIT });
        await waitText(p.page, "91,000 / 100,000 tok");
        await p.page.keyboard.press("Escape");
        await pop.waitFor({ state: "detached", timeout: WAIT });

        const evaluator = p.page.getByRole("region", { name: "평가자 · 수정 요청" });
        await evaluator.waitFor({ timeout: WAIT });
        await tabTo(p.page, evaluator.getByRole("button", { name: "수락" }), "the evaluator's accept");
        await p.page.keyboard.press("Enter");

        const card = p.page.locator(".rq");
        await card.waitFor({ timeout: WAIT });
        await waitText(p.page, "스킬 변경 요청");
        eq(await card.locator(".rq-file-head").count(), 2, "one toggle per file");
        eq(await card.locator(".rq-file-head").first().getAttribute("aria-expanded"), "true", "the first file open");
        assert((await card.innerText()).includes("••••••••"), "the masked value stays hidden");
        const second = card.locator(".rq-file-head").nth(1);
        await tabTo(p.page, second, "the second file's toggle");
        await p.page.keyboard.press("Enter");
        eq(await second.getAttribute("aria-expanded"), "true", "the second file opened from the keyboard");
        await waitText(p.page, "echo hi");
        await tabTo(p.page, card.getByRole("button", { name: "저장" }), "the card's save");
        await p.page.keyboard.press("Enter");
        await card.waitFor({ state: "detached", timeout: WAIT });

        const sent = fake.requests.filter((r) => r.method === "POST" && r.path.endsWith("/decision")).map((r) => JSON.parse(r.body));
        eq(sent.length, 2, "decisions sent");
        eq(sent[0].choice, "accept", "the evaluator's answer");
        eq(sent[0].permission_id, undefined, "no question id for the evaluator");
        eq(sent[1].choice, "once", "the card's save answers the question once");
        eq(sent[1].permission_id, "perm-7", "the card names its question");
        await p.noViolations();
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: a running command's output streams into the activity panel, a missed frame is fetched whole, and the view follows the end until scrolled up",
    async run() {
      const token = newToken();
      const T = "task-live";
      const started = new Date(Date.now() - 3000).toISOString();
      // As the orchestrator sends them: a running call's later appends carry only what changes.
      const frame = (seq, text, o = {}) => {
        const whole = {
          task_id: T,
          call_id: "m:c1",
          tool: "bash",
          command: "cd /home/kim/app && npm test",
          state: "running",
          started_at: started,
          timeout_ms: 120000,
          seq,
          mode: "append",
          text,
          ...o,
        };
        const later = seq > 1 && whole.mode === "append" && whole.state === "running";
        const { task_id, call_id, state, mode } = whole;
        return { kind: "tool", tool: later ? { task_id, call_id, state, seq, mode, text } : whole };
      };
      let kept = "";
      const fake = await startFake({
        token,
        routes: {
          "GET /api/state": () => [
            200,
            { tasks: [{ id: T, kind: "code", instruction: "테스트 돌리기", repo_dir: "/home/kim/app" }], running_task: T },
          ],
          "GET /api/tasks/task-live/toolout/m%3Ac1": () => [200, frame(5, kept, { mode: "replace" }).tool],
          "GET /api/tasks/task-live/toolout/m:c1": () => [200, frame(5, kept, { mode: "replace" }).tool],
        },
        onConnect: (ws) => ws.send(JSON.stringify({ kind: "entry", entry: entry(1, T, 1, "user-instruction", "테스트 돌리기") })),
      });
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await clickRow(p.page, T);
        await p.page.getByRole("button", { name: /^\[≡\] 기록/ }).click();
        const panel = p.page.getByRole("region", { name: "기록", exact: true });
        await waitText(p.page, "[ ] 아직 기록 없음");
        fake.broadcast(frame(1, "line 1\n"));
        const card = panel.locator(".hx-run");
        await card.waitFor({ timeout: WAIT });
        await waitText(p.page, "실행 중 1");
        eq(await card.locator(".hx-run-cmd").innerText(), "npm test", "the command without its change of folder");
        await waitFor(async () => (await card.locator(".hx-run-tail").innerText()) === "line 1", "the first line on the card");
        fake.broadcast(frame(2, "line 2\n"));
        await waitFor(async () => (await card.locator(".hx-run-tail").innerText()) === "line 2", "the second line on the card");
        await card.click();
        const out = panel.locator(".hx-out");
        await waitFor(async () => (await out.textContent()) === "line 1\nline 2\n", "the live page's output");
        await waitText(p.page, "폴더 ~/app");
        // Frame 3 never arrives: frame 4 asks for the whole kept output.
        kept = Array.from({ length: 200 }, (_, i) => `line ${i + 1}`).join("\n") + "\n";
        fake.broadcast(frame(4, "line 200\n"));
        await waitFor(async () => (await out.textContent()).startsWith("line 1\nline 2\nline 3\n"), "the fetched output");
        await waitText(p.page, "출력 · 200줄");
        assert(
          fake.requests.some((r) => r.path.includes("/toolout/")),
          "the whole output was fetched",
        );
        const atEnd = () => out.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 8);
        await waitFor(atEnd, "the view at the end");
        await out.evaluate((el) => el.scrollTo(0, 0));
        await out.dispatchEvent("scroll");
        fake.broadcast(frame(6, "line 201\nline 202\n"));
        const jump = panel.getByRole("button", { name: "↓ 새 출력 2줄" });
        await jump.waitFor({ timeout: WAIT });
        assert(!(await atEnd()), "scrolled up, the view stays");
        await jump.click();
        await waitFor(atEnd, "back at the end");
        fake.broadcast(frame(7, "", { state: "done", exit: 0, ended_at: new Date().toISOString() }));
        await waitText(p.page, "명령 · 끝남");
        await p.noViolations();
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: the plan layer draws the folder's boxes as cards with routed arrows, follows newer workplan frames and ignores older ones",
    async run() {
      const token = newToken();
      const W = "/home/kim/app";
      const at = (m) => `2026-12-15T01:0${m}:00Z`;
      const boxes = [
        { id: "A", title: "설계", status: "done", after: [], created_at: at(1), updated_at: at(1) },
        { id: "B", title: "구현", status: "doing", after: ["A"], session: "task-b", created_at: at(2) },
        { id: "C", title: "검증", status: "todo", after: ["A", "B"], docs: [{ path: "docs/test-plan.md" }], created_at: at(3) },
      ];
      const snap = (seq, bs, o = {}) => ({ dir: W, exists: true, seq, plan: { schema: "dovrik.plan/1", boxes: bs }, ...o });
      const fake = await startFake({
        token,
        routes: {
          "GET /api/settings": folderSettings(W),
          "GET /api/state": () => [
            200,
            { tasks: [{ id: "task-b", kind: "code", instruction: "구현하기", repo_dir: W }], running_task: "task-b" },
          ],
          "GET /api/workplan": () => [200, snap(3, boxes)],
          "GET /api/workspace/file": () => [
            200,
            { path: "docs/test-plan.md", content: "# 검증 계획\n", size: 16, truncated: false, binary: false },
          ],
        },
        onConnect: (ws) => ws.send(JSON.stringify({ kind: "entry", entry: entry(1, "task-b", 1, "user-instruction", "구현하기") })),
      });
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        const toggle = p.page.getByRole("button", { name: "[≡] 계획" });
        await toggle.waitFor({ timeout: WAIT });
        await p.page.locator(".topbar-title").click();
        await tabTo(p.page, toggle, "the plan toggle");
        await p.page.keyboard.press("Enter");
        const layer = p.page.getByRole("region", { name: "계획", exact: true });
        await layer.waitFor({ timeout: WAIT });
        eq(
          fake.requests.filter((r) => r.path === "/api/workplan").map((r) => r.query),
          ["?dir=" + encodeURIComponent(W)],
          "the plan read for the folder",
        );
        const cards = layer.locator("article.pcard");
        await waitFor(async () => (await cards.count()) === 3, "three cards");
        eq(
          await cards.evaluateAll((els) => els.map((e) => e.getAttribute("aria-label"))),
          ["완료: 설계", "진행: 구현", "대기: 검증"],
          "the cards in column order",
        );
        assert((await layer.locator(".plan-head").innerText()).includes("완료 1"), "the counts in the head");
        const paths = layer.locator(".plan-lines path[data-edge]");
        await waitFor(async () => (await paths.count()) === 3, "three arrows");
        const drawn = () =>
          paths.evaluateAll((els) =>
            els.map((e) => [e.getAttribute("data-edge"), e.getAttribute("class"), e.getAttribute("d"), e.getAttribute("marker-end")]),
          );
        const first = await drawn();
        eq(
          first.map((x) => x.slice(0, 2)),
          [
            ["A>B", "e-ok"],
            ["A>C", "e-ok"],
            ["B>C", "e-wait"],
          ],
          "the arrows and their styles",
        );
        assert(
          first.every((x) => /^M[\d.]+,[\d.]+ /.test(x[2]) && x[3] === `url(#plan-ah-${x[1] === "e-ok" ? "ok" : "wait"})`),
          "path texts and markers: " + JSON.stringify(first),
        );
        const slot = await layer.locator('.pslot[data-edge="A>C"]').boundingBox();
        assert(slot, "a slot for the skipping arrow");
        await waitText(p.page, "▸ 구현하기 작업 중");
        await waitText(p.page, "[md] test-plan.md");
        // A document opens as a preview tab of the plan's folder, here the work folder itself.
        const doc = layer.locator("button.pc-doc");
        await doc.click();
        await p.page.getByRole("tab", { name: "test-plan.md", selected: true }).waitFor({ timeout: WAIT });
        await waitFor(async () => fake.requests.some((r) => r.path === "/api/workspace/file"), "the document read");
        eq(
          fake.requests.filter((r) => r.path === "/api/workspace/file").map((r) => r.query),
          ["?path=" + encodeURIComponent("docs/test-plan.md")],
          "the document read without a folder",
        );
        await waitFor(async () => (await doc.getAttribute("class"))?.split(" ").includes("on"), "the chip marked as the shown document");
        // The same plan drawn again gives the same path texts.
        await toggle.click();
        await layer.waitFor({ state: "detached", timeout: WAIT });
        await toggle.click();
        await waitFor(async () => (await paths.count()) === 3, "the arrows again");
        eq(await drawn(), first, "the same path texts");

        const more = [...boxes, { id: "D", title: "배포", status: "blocked", after: ["C"], session: "gone", created_at: at(4) }];
        fake.broadcast({ kind: "workplan", workplan: snap(5, more) });
        await waitFor(async () => (await cards.count()) === 4, "the new box within 3 s", 3000);
        fake.broadcast({ kind: "workplan", workplan: snap(4, boxes) });
        fake.broadcast({
          kind: "workplan",
          workplan: snap(
            6,
            more.map((b) => (b.id === "D" ? { ...b, status: "doing" } : b)),
            { error: "invalid character" },
          ),
        });
        await waitText(
          p.page,
          "[!] 계획 파일(.dovrik/plan.json)이 양식에 맞지 않아 마지막으로 읽은 내용을 보여 줍니다. 파일을 고치면 바로 돌아옵니다 — invalid character",
        );
        eq(await cards.count(), 4, "the older frame did not take the box away");
        await waitText(p.page, "▸ 지워진 세션");
        await waitFor(async () => (await paths.count()) === 4, "four arrows");
        await layer.getByRole("button", { name: /구현하기/ }).click();
        await layer.waitFor({ state: "detached", timeout: WAIT });
        eq(await p.page.locator(".topbar-title").innerText(), "구현하기", "opening the session selects it and leaves the plan");
        await p.noViolations();
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: another program on the address: once the shell hears the server could not listen, the window names the cause and DOVRIK_ADDR, and knocks there no more until a retry",
    async run() {
      const token = newToken();
      // Not an orchestrator: whatever holds the port answers every request with its own 404, and
      // counts what it is sent (socket handshakes included).
      const seen = [];
      // It lets any page ask, so the token header reaches it whenever the page sends one.
      const other = createServer((req, res) => {
        seen.push(req.method + " " + req.url);
        const cors = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*", "Access-Control-Allow-Methods": "*" };
        res.writeHead(req.method === "OPTIONS" ? 204 : 404, { "Content-Type": "text/plain", ...cors });
        res.end(req.method === "OPTIONS" ? undefined : "not here");
      });
      other.on("upgrade", (req, sock) => {
        seen.push("GET " + req.url);
        sock.end("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      });
      await new Promise((r) => other.listen(43117, "127.0.0.1", r));
      const p = await openPage({ token, bridge: true });
      try {
        await waitText(p.page, "오케스트레이터 연결");
        await new Promise((r) => setTimeout(r, 1500));
        // What the shell's script does when the orchestrator's line says the address is taken.
        await p.page.evaluate(() =>
          window.dispatchEvent(
            new CustomEvent("dovrik:orchestrator", {
              detail: JSON.stringify({ state: "restarting", cause: "address-in-use", addr: "127.0.0.1:43117" }),
            }),
          ),
        );
        // Well before the 30 s the checklist would otherwise wait for an answer.
        await waitText(p.page, "다른 프로그램이 주소 127.0.0.1:43117 를 쓰고 있어서", 5000);
        await waitText(p.page, "DOVRIK_ADDR=127.0.0.1:43200");
        await waitText(p.page, TEXT.retry);
        assert(seen.includes("GET /ws"), "the socket knocked before the cause was known: " + JSON.stringify(seen));
        // The shell tries again with a fresh token and says so; the address is still the other's.
        await p.page.evaluate((t) => {
          window.__DOVRIK_TOKEN__ = t;
          window.dispatchEvent(new CustomEvent("dovrik:orchestrator", { detail: JSON.stringify({ state: "running" }) }));
        }, newToken());
        // A request already on its way may still land; after that the address hears nothing.
        await new Promise((r) => setTimeout(r, 500));
        const known = seen.length;
        await new Promise((r) => setTimeout(r, 4000));
        eq(seen.slice(known), [], "requests to the other program after the cause was shown");
        // The retry asks the shell for a new orchestrator; the new start meets the program again
        // and the shell says so, as it did the first time.
        await p.page.getByText(TEXT.retry).click();
        await waitFor(
          () => p.page.evaluate(() => window.__bridgeCalls.some((c) => c.cmd === "orchestrator_restart")),
          "the shell asked to start it again",
        );
        await waitFor(() => seen.slice(known).includes("GET /api/health"), "the retry's knock");
        await p.page.evaluate(() =>
          window.dispatchEvent(
            new CustomEvent("dovrik:orchestrator", {
              detail: JSON.stringify({ state: "running", cause: "address-in-use", addr: "127.0.0.1:43117" }),
            }),
          ),
        );
        await waitText(p.page, "다른 프로그램이 주소 127.0.0.1:43117 를 쓰고 있어서", 5000);
        await waitText(p.page, TEXT.retry);
      } finally {
        await p.close();
        await new Promise((r) => other.close(r));
      }
    },
  },
  {
    name: "fake: a program that takes the connection and never answers ends the start with no answer and a retry",
    async run() {
      const token = newToken();
      // A hung program: it reads every request and answers none.
      const held = [];
      const other = createServer((req, res) => held.push(res));
      other.on("upgrade", (req, sock) => held.push(sock));
      await new Promise((r) => other.listen(43117, "127.0.0.1", r));
      const p = await openPage({ token });
      try {
        await waitText(p.page, "오케스트레이터 연결");
        await waitText(p.page, "응답 없음 — 재시도하거나 앱을 재시작하세요", 45_000);
        await waitText(p.page, TEXT.retry);
        assert(held.length > 0, "the program was asked");
      } finally {
        await p.close();
        for (const h of held) h.destroy();
        other.closeAllConnections?.();
        await new Promise((r) => other.close(r));
      }
    },
  },
  {
    name: "fake: a refused connection fails at once, and retry reaches the main screen",
    async run() {
      const token = newToken();
      let refuse = true;
      const fake = await startFake({
        token,
        routes: { "GET /api/health": () => (refuse ? [403, { error: "host not allowed" }] : [200, { status: "ok", version: "0.4.11" }]) },
      });
      const p = await openPage({ token });
      try {
        await waitText(p.page, TEXT.refused);
        await waitText(p.page, TEXT.retry);
        eq(fake.requests.filter((r) => r.path === "/api/health").length, 1, "health requests before the refusal");
        refuse = false;
        await p.page.getByText(TEXT.retry).click();
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await p.noViolations();
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "real: without this page's token the checklist stops at once with the other-instance text",
    real: true,
    async run() {
      const home = makeHome();
      // Started by another desktop instance: it holds a token this page never saw.
      const orch = await startOrchestrator({ home, token: newToken() });
      const p = await openPage();
      try {
        const began = Date.now();
        await waitText(p.page, TEXT.otherInstance);
        await waitText(p.page, TEXT.retry);
        const took = Date.now() - began;
        console.log(`  failed step shown ${took} ms after load`);
        // Far below the 30 s of retries a silent server gets.
        assert(took < 10_000, "shown after " + took + " ms");
        eq(p.apiRequests.filter((r) => r.url.endsWith("/api/health")).length, 1, "health requests");
        for (const r of p.apiRequests) eq(r.headers["x-dovrik-token"], "", "empty token header on " + r.url);
        eq((await p.record()).ws, [], "sockets opened without a token");
        await p.page.waitForTimeout(1500);
        eq(await p.page.getByText(TEXT.fallback).count(), 0, "render fallback shown");
        await p.noViolations();
      } finally {
        await p.close();
        await orch.stop();
      }
    },
  },
  {
    name: "real: with the token the page reaches the main screen and the replayed log has no duplicates",
    real: true,
    async run() {
      const home = makeHome();
      const token = newToken();
      const t1 = [entry(1, "t1", 0, "user-instruction", "첫 지시"), entry(2, "t1", 1), entry(3, "t1", 1), entry(4, "t1", 2)];
      const t2 = [entry(5, "t2", 0, "user-instruction", "둘째 지시")];
      seedEntries(home, [t1[0], t2[0], t1[1], t1[2], t1[3]]);
      let orch = await startOrchestrator({ home, token, env: CLOSED_PROVIDER });
      await storeKey(token);
      const p = await openPage({ token });
      const statuses = p.apiStatuses;
      const frames = [];
      p.page.on("websocket", (ws) => {
        const mine = [];
        frames.push(mine);
        ws.on("framereceived", (f) => mine.push(f.payload));
      });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        // The start does not wait for the version, which the main screen may come before.
        await waitFor(() => statuses["/api/version"] !== undefined, "the version answer");
        eq([statuses["/api/health"], statuses["/api/version"]], [200, 200], "connection and version answers");
        console.log(`  account ${statuses["/api/auth/status"]}, engine ${statuses["/api/settings"]}`);
        for (const r of p.apiRequests) eq(r.headers["x-dovrik-token"], token, "token header on " + r.url);
        const opened = await waitFor(async () => (await p.record()).ws.find((w) => w.ev === "new"), "socket");
        eq(opened.protocols, ["dovrik.v1", token], "offered subprotocols");
        await waitFor(async () => (await p.record()).ws.some((w) => w.ev === "open"), "socket accepted");
        await clickRow(p.page, "t1");
        await waitFor(async () => (await entryIds(p.page)).length === 4, "four entries of t1");
        eq(
          await entryIds(p.page),
          t1.map((e) => e.id),
          "entries of t1",
        );

        // A restarted orchestrator replays every stored entry to the reconnected page.
        const sockets = frames.length;
        await orch.stop();
        await waitText(p.page, "[!] 오케스트레이터 응답 없음: 연결이 끊겼습니다");
        orch = await startOrchestrator({ home, token, env: CLOSED_PROVIDER });
        await waitFor(() => frames.length > sockets && frames.at(-1).length >= 5, "the replay after reconnecting", 60_000);
        eq(
          await entryIds(p.page),
          t1.map((e) => e.id),
          "entries of t1 after the replay",
        );
        await p.page.getByText("오케스트레이터 응답 없음").waitFor({ state: "detached", timeout: WAIT });
        await clickRow(p.page, "t2");
        await waitFor(async () => (await entryIds(p.page)).length === 1, "t2");
        await p.noViolations();
      } finally {
        await p.close();
        await orch.stop();
      }
    },
  },
  {
    name: "real: a history folder that cannot be opened is told in the window, and a new chat is refused with why and where",
    real: true,
    async run() {
      const home = makeHome();
      const token = newToken();
      const hist = join(home, "config", "dovrik", "history");
      rmSync(hist, { recursive: true, force: true });
      writeFileSync(hist, "not a folder");
      const orch = await startOrchestrator({ home, token, env: CLOSED_PROVIDER });
      await storeKey(token);
      const p = await openPage({ token });
      const refused = "새 대화와 작업도 기록할 수 없어 받지 않아요";
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        const banner = p.page.locator(".lane-status", { hasText: `대화 기록 폴더(${hist})를 열 수 없어` });
        await banner.waitFor({ timeout: WAIT });
        assert((await banner.innerText()).includes(refused), "the banner says new work waits: " + (await banner.innerText()));
        await p.page.getByRole("button", { name: "chat", exact: true }).click();
        const box = p.page.locator(".composer-input");
        await waitFor(async () => (await box.getAttribute("placeholder")) === PLACEHOLDER.chat, "the chat composer");
        await box.fill("기록이 안 되면 어떻게 돼?");
        await box.press("Control+Enter");
        await waitFor(
          async () => (await p.page.locator("body").innerText()).split(refused).length - 1 >= 2,
          "the refusal beside the banner",
        );
        eq(readFileSync(hist, "utf8"), "not a folder", "the file in the history's place");
        await p.noViolations();
      } finally {
        await p.close();
        await orch.stop();
      }
    },
  },
  {
    name: "real: a stopped orchestrator is reported within 10 s, a send waiting on it is given up with its text kept, and the page recovers when it resumes",
    real: true,
    async run() {
      const home = makeHome();
      const token = newToken();
      const orch = await startOrchestrator({ home, token, env: CLOSED_PROVIDER });
      await storeKey(token);
      const p = await openPage({ token });
      const resume = () => {
        try {
          process.kill(orch.pid, "SIGCONT");
        } catch {
          // already gone
        }
      };
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await p.page.getByRole("button", { name: "chat", exact: true }).click();
        // Alive but not answering: its sockets stay open and nothing comes back.
        process.kill(orch.pid, "SIGSTOP");
        const stopped = Date.now();
        await waitText(p.page, "[!] 오케스트레이터 응답 없음", 10_000);
        console.log(`  no answer shown ${Date.now() - stopped} ms after the stop`);
        const box = p.page.locator(".composer-input");
        await box.fill("멈춘 사이에 쓴 글");
        await box.press("Control+Enter");
        await waitFor(async () => (await box.getAttribute("aria-busy")) === "true", "the composer waiting on the send");
        await p.page.getByRole("button", { name: "[×] 보내기 취소" }).click({ timeout: 10_000 });
        await waitFor(async () => (await box.getAttribute("aria-busy")) === null, "the composer done waiting");
        eq(await box.inputValue(), "멈춘 사이에 쓴 글", "the draft after giving up");
        await waitText(p.page, "보내기를 멈췄어요");
        await box.fill("멈춘 사이에 고친 글");
        resume();
        await p.page.getByText("오케스트레이터 응답 없음").waitFor({ state: "detached", timeout: WAIT });
        await p.page.getByText("보내기를 멈췄어요").waitFor({ state: "detached", timeout: WAIT });
        eq(await box.inputValue(), "멈춘 사이에 고친 글", "the draft after the orchestrator resumed");
        await p.noViolations();
      } finally {
        resume();
        await p.close();
        await orch.stop();
      }
    },
  },
  {
    name: "fake: the composer's placeholders and keys; Ctrl+Enter sends once, never while another run holds the slot",
    async run() {
      const token = newToken();
      let running = false;
      const fake = await startFake({
        token,
        routes: {
          "GET /api/state": () => [
            200,
            running ? { tasks: [{ id: "other", kind: "code", instruction: "다른 작업" }], running_task: "other" } : { tasks: [] },
          ],
          "GET /api/tasks/other/gate": () => [404, { error: "no pending decision for task other" }],
          "POST /api/tasks": () => [202, { task_id: "new-1" }],
        },
      });
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        const box = p.page.locator(".composer-input");
        eq(await box.getAttribute("placeholder"), PLACEHOLDER.code, "placeholder of a new task");
        await p.page.getByRole("button", { name: "chat", exact: true }).click();
        await waitFor(async () => (await box.getAttribute("placeholder")) === PLACEHOLDER.chat, "the chat placeholder");
        await p.page.getByRole("button", { name: "code", exact: true }).click();
        await waitFor(async () => (await box.getAttribute("placeholder")) === PLACEHOLDER.code, "the code placeholder again");

        await box.click();
        await p.page.keyboard.type("first line");
        await p.page.keyboard.press("Enter");
        await p.page.keyboard.type("second");
        await p.page.keyboard.press("Shift+Enter");
        await p.page.keyboard.type("third  ");
        eq(await box.inputValue(), "first line\nsecond\nthird  ", "text after Enter and Shift+Enter");

        running = true;
        await waitText(p.page, "[■] 중단");
        await box.press("Control+Enter");
        eq(await box.inputValue(), "first line\nsecond\nthird  ", "text kept while another run holds the slot");

        running = false;
        await p.page.getByText("[■] 중단").waitFor({ state: "detached", timeout: WAIT });
        await box.press("Control+Enter");
        await box.press("Control+Enter");
        await waitFor(async () => (await box.inputValue()) === "", "the box cleared after the send");
        const posts = fake.requests.filter((r) => r.method === "POST" && r.path === "/api/tasks");
        eq(posts.length, 1, "task creations");
        const body = JSON.parse(posts[0].body);
        eq(
          [body.kind, body.instruction, body.mode, body.model],
          ["code", "first line\nsecond\nthird", "auto", "deepseek-coder"],
          "the new task",
        );
        await p.noViolations();
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: keys typed right after Ctrl+Enter, while the send is on its way, are kept for the next message",
    async run() {
      const token = newToken();
      let release = () => undefined;
      const answered = new Promise((r) => (release = r));
      const fake = await startFake({
        token,
        routes: { "POST /api/tasks": () => answered.then(() => [202, { task_id: "typed-1" }]) },
      });
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await p.page.getByRole("button", { name: "chat", exact: true }).click();
        const box = p.page.locator(".composer-input");
        await box.click();
        await p.page.keyboard.type("첫 질문");
        await p.page.keyboard.press("Control+Enter");
        await waitFor(() => fake.requests.some((r) => r.method === "POST" && r.path === "/api/tasks"), "the send on its way");
        await p.page.keyboard.type("next one");
        release();
        await waitFor(async () => (await box.inputValue()) === "next one", "only the keys typed after the send");
        eq(JSON.parse(fake.requests.find((r) => r.path === "/api/tasks").body).instruction, "첫 질문", "what was sent");
        eq(await box.evaluate((el) => el === document.activeElement), true, "the box keeps the keyboard");
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: the first send of a new conversation, chat and code, leaves the keyboard in the conversation's own box",
    async run() {
      const token = newToken();
      const tasks = [];
      const fake = await startFake({
        token,
        routes: {
          "GET /api/state": () => [200, { tasks }],
          "GET /api/settings": folderSettings("/tmp/e2e-focus"),
          "GET /api/tasks/chat-1/log": () => [200, { entries: [] }],
          "GET /api/tasks/code-1/log": () => [200, { entries: [] }],
          "POST /api/tasks": ({ json }) => {
            const id = json.kind + "-1";
            tasks.push({ id, kind: json.kind, instruction: json.instruction, repo_dir: "/tmp/e2e-focus" });
            return [202, { task_id: id }];
          },
        },
      });
      const p = await openPage({ token });
      try {
        for (const lane of ["chat", "code"]) {
          await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
          await p.page.getByRole("button", { name: lane, exact: true }).click();
          const box = p.page.locator(".composer-input");
          await waitFor(async () => (await box.getAttribute("placeholder")) === PLACEHOLDER[lane], lane + " composer");
          await box.fill(lane + " 첫 메시지");
          await box.press("Control+Enter");
          await p.page.locator(".task-row", { hasText: lane + " 첫 메시지" }).waitFor({ timeout: WAIT });
          // The start screen's box is replaced by the one drawn for the conversation; that one
          // must hold the focus, and keep it once the page has settled.
          await new Promise((r) => setTimeout(r, 1500));
          eq(
            await p.page.evaluate(() => document.activeElement?.classList.contains("composer-input") ?? false),
            true,
            lane + ": the conversation's box has the focus",
          );
          await p.page.keyboard.type("다음");
          eq(await box.inputValue(), "다음", lane + ": typing goes into the box");
          await box.fill("");
        }
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: a send refused while the history folder cannot be opened shows the folder's notice once",
    async run() {
      const token = newToken();
      const notice =
        "대화 기록 폴더(/home/u/.local/share/dovrik/history)를 열 수 없어 지난 대화를 보여 줄 수 없고, 새 대화와 작업도 기록할 수 " +
        "없어 받지 않아요(permission denied). 기록 파일은 건드리지 않았어요. 폴더를 고치거나 드라이브를 연결한 뒤 앱을 다시 시작해 주세요.";
      const routes = defaultRoutes();
      const settings = routes["GET /api/settings"];
      const fake = await startFake({
        token,
        routes: {
          "GET /api/settings": () => {
            const [status, body] = settings();
            return [status, { ...body, history_notice: notice }];
          },
          "POST /api/tasks": () => [503, { error: notice }],
        },
      });
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await waitText(p.page, notice);
        const box = p.page.locator(".composer-input");
        await box.fill("기록이 안 되는데 보내기");
        await box.press("Control+Enter");
        await waitFor(() => fake.requests.find((r) => r.method === "POST" && r.path === "/api/tasks"), "the refused send");
        // Screen readers are told of the refusal in the same commit that would draw it.
        await waitFor(async () => (await p.page.locator("[data-announcer]").innerText()).includes("대화 기록 폴더"), "the refusal told");
        const drawn = await p.page.locator(".bottombar").evaluate((el, n) => el.innerText.split(n).length - 1, notice);
        eq(drawn, 1, "the notice drawn above the composer once");
        eq(await box.inputValue(), "기록이 안 되는데 보내기", "the refused text kept in the box");
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: attachments keep distinct names, and a file over the limit is refused before it is read",
    async run() {
      const token = newToken();
      const fake = await startFake({ token, routes: { "POST /api/tasks": () => [202, { task_id: "new-2" }] } });
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        const input = p.page.locator('.composer input[type="file"]');
        await input.setInputFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("first file") });
        await p.page.locator('.att-chip[data-name="notes.txt"]').waitFor({ timeout: WAIT });
        // The same file again replaces its chip; another file of that name gets its own.
        await input.setInputFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("first file") });
        await input.setInputFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("second file") });
        await p.page.locator('.att-chip[data-name="notes-2.txt"]').waitFor({ timeout: WAIT });
        eq(await p.page.$$eval(".att-chip", (els) => els.map((e) => e.getAttribute("data-name"))), ["notes.txt", "notes-2.txt"], "chips");
        await input.setInputFiles({ name: "huge.bin", mimeType: "application/octet-stream", buffer: Buffer.alloc(11 * 1024 * 1024 + 5) });
        await waitText(p.page, '첨부 "huge.bin" 가 10MB 를 넘어요(11MB). 줄여서 보내주세요');
        eq(await p.page.locator(".att-chip").count(), 2, "chips after the refusal");
        eq(await p.page.locator(".att-chip .att-label").first().innerText(), "[txt]", "text chip label");
        // The PDF library runs in the page, its worker and fonts from the page's own files.
        const pdf = Buffer.from(makePdf([[{ text: "Alpha page" }], [{ image: true }]]));
        await input.setInputFiles({ name: "scan.pdf", mimeType: "application/pdf", buffer: pdf });
        const label = p.page.locator('.att-chip[data-name="scan.pdf"] .att-label');
        await waitFor(async () => (await label.innerText()) === "[pdf 2p · 텍스트 9자]", "the extracted PDF chip");
        const box = p.page.locator(".composer-input");
        await box.fill("첨부 세 개");
        await box.press("Control+Enter");
        const post = await waitFor(() => fake.requests.find((r) => r.method === "POST" && r.path === "/api/tasks"), "the task creation");
        const sent = JSON.parse(post.body).attachments;
        eq(
          sent.slice(0, 2),
          [
            { name: "notes.txt", text: "first file", is_text: true },
            { name: "notes-2.txt", text: "second file", is_text: true },
          ],
          "text attachments sent",
        );
        eq(
          { ...sent[2], base64: sent[2].base64 === pdf.toString("base64") },
          {
            name: "scan.pdf",
            base64: true,
            extracted: "--- p.1 ---\nAlpha page\n\n--- p.2 ---",
            extract_note: "",
            pages: 2,
            text_chars: 9,
            pages_without_text: [2],
            images: 1,
          },
          "PDF attachment sent",
        );
        await p.noViolations();
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: Markdown from a model stays inert: raw HTML as text, images as alt text, links never navigate",
    async run() {
      const token = newToken();
      const text = [
        'hello <img src=x onerror="window.__pwned = 1"> there',
        "",
        "![차트 그림](http://127.0.0.1:43117/api/health?from=img)",
        "",
        "[눌러 보기](javascript:window.__pwned=2) and [사이트](https://example.com/a)",
      ].join("\n");
      const entries = [
        entry(1, "md", 0, "user-instruction", "마크다운 보여줘"),
        { ...entry(2, "md", 0, "assistant-message"), payload: { text } },
      ];
      const fake = await fakeWithChat(token, "md", "마크다운 보여줘", entries);
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await clickRow(p.page, "md");
        await waitText(p.page, 'hello <img src=x onerror="window.__pwned = 1"> there');
        const body = p.page.locator(".assistant-msg .markdown-body");
        eq(await body.locator("img, a, script").count(), 0, "images, anchors and scripts in the message");
        await waitText(p.page, "차트 그림");
        const bad = p.page.locator(".md-link", { hasText: "눌러 보기" });
        eq(await bad.getAttribute("title"), "", "tooltip of the javascript: link");
        eq(
          await p.page.locator(".md-link", { hasText: "사이트" }).getAttribute("title"),
          "https://example.com/a",
          "tooltip of the https link",
        );
        const before = p.page.url();
        await bad.click();
        await p.page.locator(".md-link", { hasText: "사이트" }).click();
        eq(await p.page.evaluate(() => window.__pwned ?? null), null, "script run by the message");
        eq(p.page.url(), before, "page address after clicking the links");
        eq(fake.requests.filter((r) => r.query.includes("from=img")).length, 0, "image fetches");
        eq(await p.page.locator(".stream-cursor, .working-line").count(), 0, "streaming parts of a finished chat");
        await p.noViolations();
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: error cards name their cause: a stop reads as a stop, a crash and a held git lock have their own titles, a 401 names its provider, a 429 offers a retry that sends the last message again",
    async run() {
      const token = newToken();
      const marker = (n, task, turn, payload) => ({ ...entry(n, task, turn, "engine-marker"), payload });
      const unknown = (message) => ({ kind: "unknown", message, retryable: true });
      const lock =
        "continue: baseline: checkpoint: 작업 폴더의 git 잠금 파일 /w/.git/index.lock 을 지금 실행 중인 git (pid 4242) 이 쓰고 있어서 그대로 두었어요";
      const code = [
        entry(1, "code1", 1, "user-instruction", "첫 지시"),
        marker(2, "code1", 1, { kind: "task-error", detail: "context canceled", error: unknown("context canceled") }),
        entry(3, "code1", 2, "user-instruction", "둘째 지시"),
        marker(4, "code1", 2, {
          kind: "task-error",
          detail: "도브릭이 실행 도중에 종료되어 작업이 중단됐어요",
          error: unknown("도브릭이 실행 도중에 종료되어 작업이 중단됐어요"),
        }),
        entry(5, "code1", 3, "user-instruction", "셋째 지시"),
        marker(6, "code1", 3, { kind: "task-error", detail: lock, error: unknown(lock) }),
      ];
      const chat = [
        entry(11, "chat1", 0, "user-instruction", "안녕"),
        marker(12, "chat1", 0, {
          kind: "chat-error",
          detail: "deepseek chat stream: status 401: Authentication Fails, Your api key: sk-abcdef1234567890 is invalid",
        }),
        entry(13, "chat1", 0, "user-instruction", "다시 안녕"),
        marker(14, "chat1", 0, { kind: "chat-error", detail: "deepseek chat stream: HTTP 429: Rate limit reached for requests" }),
      ];
      const fake = await startFake({
        token,
        routes: {
          "GET /api/state": () => [
            200,
            {
              tasks: [
                { id: "code1", kind: "code", instruction: "첫 지시" },
                { id: "chat1", kind: "chat", instruction: "안녕" },
              ],
            },
          ],
          "POST /api/tasks/chat1/message": () => [202, {}],
        },
        onConnect: (ws) => [...code, ...chat].forEach((e) => ws.send(JSON.stringify({ kind: "entry", entry: e }))),
      });
      const p = await openPage({ token });
      try {
        await clickRow(p.page, "code1");
        await waitText(p.page, "도브릭이 실행 도중 종료됨");
        await waitText(p.page, "다른 git 명령이 작업 폴더를 쓰는 중");
        const codeLog = await p.page.locator(".main-col").innerText();
        assert(/:: 중단됨/.test(codeLog), "the stop as a stop:\n" + codeLog.slice(0, 1500));
        assert(codeLog.includes("pid 4242"), "the lock's holder named");
        for (const hidden of ["원인을 특정하지 못했습니다", "context canceled", "continue:", "checkpoint:", "요청 경로 미확인"])
          assert(!codeLog.includes(hidden), `"${hidden}" shown:\n${codeLog.slice(0, 1500)}`);

        await clickRow(p.page, "chat1");
        await waitText(p.page, "API 인증 실패");
        const chatLog = await p.page.locator(".main-col").innerText();
        assert(
          chatLog.includes("DeepSeek: status 401: Authentication Fails"),
          "the provider's reason under its name:\n" + chatLog.slice(0, 1500),
        );
        for (const hidden of ["deepseek chat stream", "sk-abcdef1234567890"]) assert(!chatLog.includes(hidden), `"${hidden}" shown`);
        const cards = p.page.locator(".error-marker");
        eq(await cards.nth(0).getByRole("button", { name: "[→] 다시 시도" }).count(), 0, "a retry on the 401 card");
        await cards.nth(1).getByRole("button", { name: "[→] 다시 시도" }).click();
        const post = await waitFor(
          () => fake.requests.find((r) => r.method === "POST" && r.path === "/api/tasks/chat1/message"),
          "the retry",
        );
        eq(JSON.parse(post.body).text, "다시 안녕", "the retried message");
        await p.noViolations();
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: after a folder switch the starting line follows the coding agent until it serves; the empty task names the key that sends and the turn cap reads as model requests",
    async run() {
      const token = newToken();
      let live = false;
      const facts = (dir) => ({
        configured: true,
        git_available: true,
        repo_dir: dir,
        code_models: [{ id: "deepseek-coder" }],
        code_default: "deepseek-coder",
        settings: { turn_max_requests: 150, turn_max_cost_usd: 5 },
      });
      let dir = "/tmp/e2e-one";
      const fake = await startFake({
        token,
        routes: {
          "GET /api/state": () => [200, { tasks: [{ id: "t2", kind: "code", instruction: "둘째 폴더 일", repo_dir: "/tmp/e2e-two" }] }],
          "GET /api/settings": () => [
            200,
            { ...facts(dir), ...(dir === "/tmp/e2e-two" && !live ? { producer_starting: true } : { producer_live: true }) },
          ],
          "POST /api/settings": ({ json }) => {
            dir = json?.repo_dir ?? dir;
            return [200, { ...facts(dir), producer_starting: true }];
          },
        },
      });
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await waitText(p.page, "Ctrl+⏎");
        eq(await p.page.locator(".tui-hero-hint kbd").allInnerTexts(), ["tab", "Ctrl+⏎"], "the hint's keys");
        await waitText(p.page, "턴당 모델 요청 150회·$5");
        await p.page.getByRole("button", { name: "e2e-two 에서 새 작업" }).click();
        const starting = p.page.getByText("코딩 에이전트(OpenCode)를 시작하는 중이에요");
        await starting.first().waitFor({ timeout: WAIT });
        await p.page.waitForTimeout(2500);
        eq(await starting.count(), 1, "the line while the agent starts");
        live = true;
        await starting.first().waitFor({ state: "detached", timeout: 10_000 });
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: a code task's wait before its first step says what it waits for",
    async run() {
      const token = newToken();
      const fake = await startFake({
        token,
        routes: {
          "GET /api/state": () => [
            200,
            { tasks: [{ id: "w1", kind: "code", instruction: "기다려", repo_dir: "/tmp/e2e-w" }], running_task: "w1" },
          ],
          "GET /api/settings": folderSettings("/tmp/e2e-w"),
          "GET /api/tasks/w1/gate": () => [404, { error: "no pending decision for task w1" }],
        },
        onConnect: (ws) => ws.send(JSON.stringify({ kind: "entry", entry: entry(1, "w1", 0, "user-instruction", "기다려") })),
      });
      const p = await openPage({ token });
      try {
        await clickRow(p.page, "w1");
        const line = p.page.locator(".running-line");
        await waitFor(
          async () => (await line.innerText().catch(() => "")) === "⟳ 작업 폴더의 기준 체크포인트를 만드는 중…",
          "the baseline wait",
        );
        fake.broadcast({
          kind: "entry",
          entry: { ...entry(2, "w1", 0, "engine-marker"), payload: { kind: "baseline", detail: "abc123" } },
        });
        await waitFor(async () => (await line.innerText()) === "⟳ 모델의 첫 응답을 기다리는 중…", "the first answer's wait");
        fake.broadcast({
          kind: "entry",
          entry: {
            ...entry(3, "w1", 0, "activity"),
            lane: "producer",
            payload: { kind: "tool-run", tool: "read", detail: "read a.ts", status: "running" },
          },
        });
        await waitFor(async () => (await line.innerText()) === "⟳ 실행 중…", "the plain line once a step came");
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: a code task refused for want of a sandbox asks with the warning before the agent may run without it, and the warning stays",
    async run() {
      const token = newToken();
      const cause = "bwrap not found (Debian package bubblewrap)";
      const refused = {
        kind: "sandbox_unavailable",
        message:
          "코딩 에이전트를 가둘 샌드박스(bubblewrap)를 이 컴퓨터에서 만들 수 없어 에이전트를 띄우지 않았어요 — bubblewrap 패키지를 설치하고 사용자 네임스페이스를 허용한 뒤 앱을 다시 시작하거나, 설정 > 일반에서 샌드박스 없이 실행을 허용해 주세요",
        retryable: false,
      };
      const facts = { configured: true, git_available: true, code_models: [{ id: "deepseek-coder" }], code_default: "deepseek-coder" };
      const fake = await startFake({
        token,
        routes: {
          "GET /api/state": () => [200, { tasks: [{ id: "code1", kind: "code", instruction: "정리해 줘" }] }],
          "GET /api/settings": () => [200, { ...facts, producer_live: false, opencode_detected: true, sandbox_unavailable: cause }],
          "POST /api/settings": () => [
            200,
            {
              ...facts,
              producer_live: true,
              sandbox_unavailable: cause,
              agent_unsandboxed: true,
              settings: { agent_without_sandbox: true },
            },
          ],
        },
        onConnect: (ws) =>
          [
            entry(1, "code1", 1, "user-instruction", "정리해 줘"),
            { ...entry(2, "code1", 1, "engine-marker"), payload: { kind: "task-error", detail: refused.message, error: refused } },
          ].forEach((e) => ws.send(JSON.stringify({ kind: "entry", entry: e }))),
      });
      const p = await openPage({ token });
      try {
        await clickRow(p.page, "code1");
        await waitText(p.page, "샌드박스를 만들 수 없어 코딩 에이전트를 띄우지 않음");
        await waitText(p.page, "설정 > 일반에서 샌드박스 없이 실행을 허용할 수 있어요");
        const card = p.page.locator(".error-marker");
        await card.getByRole("button", { name: "[!] 샌드박스 없이 실행 허용…" }).click();
        const ask = card.getByRole("alertdialog", { name: "샌드박스 없이 실행 확인" });
        await ask.waitFor({ timeout: WAIT });
        assert((await ask.innerText()).includes("SSH 키, API 키"), "the warning in the question");
        eq(fake.requests.filter((r) => r.method === "POST" && r.path === "/api/settings").length, 0, "saves before the answer");
        await ask.getByRole("button", { name: "샌드박스 없이 실행 허용", exact: true }).click();
        const post = await waitFor(() => fake.requests.find((r) => r.method === "POST" && r.path === "/api/settings"), "the save");
        eq(JSON.parse(post.body).agent_without_sandbox, true, "what was saved");
        await waitText(p.page, "허용했어요");
        await waitText(p.page, "코딩 에이전트가 샌드박스 없이 돌고 있어요");
        await p.noViolations();
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: Korean words never break inside, a long unbroken string wraps, and the keyboard scrolls the conversation",
    async run() {
      const token = newToken();
      const prose = "작업 폴더의 파일을 확인하기 전에 변경 내용을 꼼꼼하게 검토하고 필요한 부분만 안전하게 고쳐 주세요. ".repeat(6);
      const long = "sha256-" + "0123456789abcdef".repeat(40);
      const entries = [entry(1, "kr", 0, "user-instruction", prose + long)];
      for (let i = 2; i < 40; i++) entries.push(entry(i, "kr", 0, i % 2 ? "user-instruction" : "assistant-message", prose));
      entries.push(entry(40, "kr", 0, "assistant-message", prose + "\n\n" + long));
      const fake = await fakeWithChat(token, "kr", "한국어 줄바꿈", entries);
      const p = await openPage({ token });
      try {
        await p.page.setViewportSize({ width: 900, height: 700 });
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await clickRow(p.page, "kr");
        const last = p.page.locator(`[data-entry-id="${id32(40)}"] .markdown-body`);
        await last.waitFor({ timeout: WAIT });
        // Every word of the prose sits on one line, and nothing overflows its message.
        const layout = (id) =>
          p.page.evaluate((id) => {
            const row = document.querySelector(`[data-entry-id="${id}"]`);
            const el = row.querySelector(".bubble-text, .markdown-body p");
            const broken = [];
            const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
            for (let n = walker.nextNode(); n; n = walker.nextNode()) {
              const re = /[가-힣]+/g;
              for (let m = re.exec(n.data); m; m = re.exec(n.data)) {
                const r = document.createRange();
                r.setStart(n, m.index);
                r.setEnd(n, m.index + m[0].length);
                if (new Set([...r.getClientRects()].map((c) => Math.round(c.top))).size > 1) broken.push(m[0]);
              }
            }
            return { broken, overflow: row.scrollWidth - row.clientWidth };
          }, id);
        eq(await layout(id32(40)), { broken: [], overflow: 0 }, "the answer's layout");

        const log = p.page.locator(".chatlog");
        await waitFor(async () => (await log.evaluate((el) => el.scrollHeight - el.clientHeight - el.scrollTop)) <= 48, "the bottom");
        // In the tab order, so it is reached without a pointer.
        eq(await log.evaluate((el) => el.tabIndex), 0, "tab index of the conversation");
        await log.focus();
        const bottom = await log.evaluate((el) => el.scrollTop);
        await p.page.keyboard.press("PageUp");
        await waitFor(async () => (await log.evaluate((el) => el.scrollTop)) < bottom, "a page up");
        await p.page.keyboard.press("Home");
        await waitFor(async () => (await log.evaluate((el) => el.scrollTop)) === 0, "the top");
        await p.page.locator(`[data-entry-id="${id32(1)}"] .bubble-text`).waitFor({ timeout: WAIT });
        eq(await layout(id32(1)), { broken: [], overflow: 0 }, "the first message's layout");
        await p.noViolations();
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: a long chat draws only what is near the view, finds any message, keeps a selection, and follows a streaming answer to the exact bottom until the user scrolls up",
    async run() {
      const token = newToken();
      const id = "long";
      // Ends with a question, so the streamed answer shows below it.
      const entries = chatEntries(id, 1001);
      const sockets = [];
      const fake = await startFake({
        token,
        routes: { "GET /api/state": () => [200, { tasks: [{ id, kind: "chat", instruction: "긴 대화" }], running_task: id }] },
        onConnect: (ws) => {
          sockets.push(ws);
          for (const e of entries) ws.send(JSON.stringify({ kind: "entry", entry: e }));
        },
      });
      const p = await openPage({ token });
      let streaming = null;
      try {
        await p.page.setViewportSize({ width: 1000, height: 800 });
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await clickRow(p.page, id);
        await p.page.locator(`[data-entry-id="${entries.at(-2).id}"] .markdown-body`).waitFor({ timeout: WAIT });
        const log = p.page.locator(".chatlog");
        const distance = () => log.evaluate((el) => el.scrollHeight - el.clientHeight - el.scrollTop);
        await waitFor(async () => (await distance()) <= 1, "the bottom");

        // Messages drawn are those near the view; the rest is plain text, one element a block.
        const dom = await log.evaluate((el) => ({
          elements: el.querySelectorAll("*").length,
          drawn: el.querySelectorAll("[data-entry-id]").length,
          text: el.textContent,
        }));
        assert(dom.drawn > 0 && dom.drawn <= 64, `${dom.drawn} of 1,001 messages drawn`);
        assert(dom.elements <= 2000, `${dom.elements} elements in the transcript of 1,001 messages`);
        for (const k of [0, 1, 500])
          assert(dom.text.includes(entries[k].payload.text.split("\n")[0]), `message ${k} missing from the page's text`);

        // A selection keeps its messages drawn however far the view goes, so copying it works.
        const selected = await p.page.evaluate((last) => {
          const r = document.createRange();
          r.selectNodeContents(document.querySelector(`[data-entry-id="${last}"] .markdown-body`));
          const sel = document.getSelection();
          sel.removeAllRanges();
          sel.addRange(r);
          return sel.toString();
        }, entries.at(-2).id);
        assert(selected.includes("끝-499."), "the selection: " + selected.slice(-80));
        await log.evaluate((el) => (el.scrollTop = 0));
        await p.page.locator(`[data-entry-id="${entries[0].id}"] .bubble-text`).waitFor({ timeout: WAIT });
        eq(await p.page.evaluate(() => document.getSelection().toString()), selected, "the selection after scrolling away");
        await p.page.evaluate(() => document.getSelection().removeAllRanges());

        // The browser's find reaches a message far below, and the message is drawn where it lands.
        const far = entries[600];
        const needle = far.payload.text.split(". ")[0];
        assert(await p.page.evaluate((t) => window.find(t), needle), "find of a message far from the view");
        // As the find bar does: bring the match into view.
        await p.page.evaluate(() => {
          const v = document.querySelector(".chatlog");
          const r = document.getSelection().getRangeAt(0).getBoundingClientRect();
          v.scrollTop += r.top - v.getBoundingClientRect().top - v.clientHeight / 2;
        });
        await waitFor(
          () =>
            p.page.evaluate((id) => {
              const el = document.querySelector(`[data-entry-id="${id}"]`);
              const v = document.querySelector(".chatlog").getBoundingClientRect();
              const r = el?.getBoundingClientRect();
              return r && r.bottom > v.top && r.top < v.bottom;
            }, far.id),
          "the found message drawn in view",
        );

        // Back at the bottom, every size change of a streaming answer ends at the exact bottom.
        await log.focus();
        await p.page.keyboard.press("End");
        await waitFor(async () => (await distance()) <= 1, "the bottom again");
        // A part drawn on the way down can move the view up under the key's scroll: not the user's move.
        // Made once the key's own scroll is over, which would carry the view down anyway.
        await new Promise((r) => setTimeout(r, 1000));
        await log.evaluate((el) => (el.scrollTop -= 400));
        await waitFor(async () => (await distance()) <= 1, "the bottom kept after a move up of the page's own");
        await log.evaluate((el) => {
          const rec = (window.__follow = { gaps: [] });
          new ResizeObserver(() => rec.gaps.push(el.scrollHeight - el.clientHeight - el.scrollTop)).observe(
            el.querySelector(".chatlog-inner"),
          );
        });
        let n = 0;
        streaming = setInterval(() => {
          n++;
          const text =
            n % 5 === 0
              ? "\n\n" + "| a | b |\n|---|---|\n| " + n + " | " + n + " |\n\n"
              : "줄 " + n + " 스트리밍 답변이 조금씩 이어집니다. ";
          for (const ws of sockets) ws.send(JSON.stringify({ kind: "delta", delta: { task_id: id, text } }));
        }, 15);
        const bubble = p.page.locator(".assistant-msg.streaming");
        const seen = () => p.page.evaluate(() => window.__follow.gaps.length);
        await waitFor(
          async () =>
            (await bubble.count()) && (await bubble.evaluate((el) => el.getBoundingClientRect().height)) > 900 && (await seen()) >= 20,
          "a long streaming answer",
        );
        eq(
          (await p.page.evaluate(() => window.__follow.gaps)).filter((d) => d > 1),
          [],
          "distances from the bottom while following",
        );

        // Scrolling up lets go: what the user reads stays put while the answer grows below.
        const box = await log.boundingBox();
        await p.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await p.page.mouse.wheel(0, -600);
        await waitFor(async () => (await distance()) > 300, "the view let go of the bottom");
        const reading = () =>
          p.page.evaluate(() => {
            const top = document.querySelector(".chatlog").getBoundingClientRect().top;
            const el = [...document.querySelectorAll(".chatlog [data-entry-id], .chatlog .streaming")].find(
              (e) => e.getBoundingClientRect().bottom > top + 1,
            );
            return { id: el.getAttribute("data-entry-id") ?? "streaming", top: Math.round(el.getBoundingClientRect().top) };
          });
        await new Promise((r) => setTimeout(r, 300));
        const before = await reading();
        const grown = await bubble.evaluate((el) => el.getBoundingClientRect().height);
        await waitFor(async () => (await bubble.evaluate((el) => el.getBoundingClientRect().height)) > grown + 300, "the answer growing");
        eq(await reading(), before, "what the user reads while the answer grows below");
        mkdirSync(ARTIFACTS, { recursive: true });
        await p.page.screenshot({ path: resolve(ARTIFACTS, "long-chat-scrolled-up.png") });
        assert((await distance()) > 600, "the view followed the answer after the user scrolled up");

        // Coming back down takes hold again.
        await p.page.keyboard.press("End");
        await waitFor(async () => (await distance()) <= 1, "the bottom after End");
        const mark = await seen();
        await waitFor(async () => (await seen()) > mark + 10, "more of the answer");
        eq(
          (await p.page.evaluate((m) => window.__follow.gaps.slice(m), mark)).filter((d) => d > 1),
          [],
          "distances from the bottom after End",
        );
        await p.noViolations();
      } finally {
        clearInterval(streaming);
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "fake: a long chat of short messages opens with its view filled by drawn messages, none shown as plain text",
    async run() {
      const token = newToken();
      const id = "short";
      const entries = chatEntries(id, 400).map((e, k) => ({ ...e, payload: { text: (k % 2 ? "답 " : "질문 ") + k } }));
      const fake = await startFake({
        token,
        routes: { "GET /api/state": () => [200, { tasks: [{ id, kind: "chat", instruction: "짧은 대화" }], running_task: null }] },
        onConnect: (ws) => {
          for (const e of entries) ws.send(JSON.stringify({ kind: "entry", entry: e }));
        },
      });
      const p = await openPage({ token });
      try {
        await p.page.setViewportSize({ width: 1000, height: 2000 });
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await p.page.getByRole("button", { name: "chat", exact: true }).click();
        await p.page.locator(`.task-row[data-task-id="${id}"]`).waitFor({ timeout: WAIT });
        // What the first painted frame shows: looked at after the view has gone to the bottom, before paint.
        const first = await p.page.evaluate(
          ({ id, last }) =>
            new Promise((done) => {
              const log = document.querySelector(".chatlog");
              const ro = new ResizeObserver(() => {
                if (!document.querySelector(`[data-entry-id="${last}"]`)) return;
                ro.disconnect();
                const view = log.getBoundingClientRect();
                const inView = (el) => {
                  const r = el.getBoundingClientRect();
                  return r.bottom > view.top && r.top < view.bottom;
                };
                done({
                  light: [...log.querySelectorAll(".tr-light")].filter(inView).length,
                  drawn: [...log.querySelectorAll("[data-entry-id]")].filter(inView).length,
                  atBottom: log.scrollHeight - log.clientHeight - log.scrollTop <= 1,
                });
              });
              ro.observe(document.querySelector(".chatlog-inner"));
              document.querySelector(`.task-row[data-task-id="${id}"]`).click();
            }),
          { id, last: entries.at(-1).id },
        );
        assert(first.atBottom, "the first frame shows the bottom");
        eq(first.light, 0, `blocks in plain text in the first frame's view (${first.drawn} messages drawn there)`);
        assert(first.drawn > 8, `${first.drawn} messages drawn in the first frame's view`);
      } finally {
        await p.close();
        await fake.close();
      }
    },
  },
  {
    name: "real: a chat message streams its answer, shows the tool-call marker, then the final message once",
    real: true,
    async run() {
      const token = newToken();
      const env = await startWithProvider(token);
      // ASCII: the fake cuts streamed text into byte pieces.
      const answer = "Search is off right now, so from what I know: Dovrik works inside your own folder. END.";
      await env.provider.setDefault({ reply: { text: "default answer" } });
      await env.provider.enqueue([
        {
          match: "E2E-CHAT-1",
          unless: "web search is not configured",
          reply: { tool_calls: [{ id: "call_e2e_1", name: "web_search", arguments: '{"query":"도브릭 소식"}' }] },
        },
        { match: "web search is not configured", reply: { text: answer, chunk_bytes: 3 }, chunk_delay_ms: 100 },
      ]);
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await p.page.getByRole("button", { name: "chat", exact: true }).click();
        const box = p.page.locator(".composer-input");
        await waitFor(async () => (await box.getAttribute("placeholder")) === PLACEHOLDER.chat, "the chat composer");
        await box.fill("E2E-CHAT-1 도브릭 소식 알려줘");
        await box.press("Control+Enter");
        await waitText(p.page, "E2E-CHAT-1 도브릭 소식 알려줘");
        await waitText(p.page, ":: 채팅 모드 — 응답은 평가자를 거치지 않습니다.");
        // The reply shows while it streams, before its entry is recorded.
        await p.page.locator(".assistant-msg.streaming").waitFor({ timeout: WAIT });
        await waitText(p.page, "웹 검색 실패:");
        await p.page.locator(".assistant-msg:not(.streaming)", { hasText: "END." }).waitFor({ timeout: WAIT });
        await p.page.locator(".assistant-msg.streaming").waitFor({ state: "detached", timeout: WAIT });
        await p.page.locator(".working-line").waitFor({ state: "detached", timeout: WAIT });
        eq(await p.page.locator(".assistant-msg", { hasText: "END." }).count(), 1, "the answer shown");
        eq(
          (await p.page.locator(".chatlog").innerText()).split("works inside your own folder").length - 1,
          1,
          "times the answer's text appears",
        );
        mkdirSync(ARTIFACTS, { recursive: true });
        await p.page.screenshot({ path: resolve(ARTIFACTS, "chat-after-one-exchange.png") });
        await p.noViolations();
      } finally {
        await p.close();
        await env.stop();
      }
    },
  },
  {
    name: "real: an orchestrator killed mid-answer and started again leaves the chat at its end: the kept part of the answer and the crash card in view",
    real: true,
    async run() {
      const token = newToken();
      const env = await startWithProvider(token);
      const paragraphs = Array.from({ length: 60 }, (_, i) => `Paragraph ${i}: the answer keeps going so it fills more than one screen.`);
      await env.provider.setDefault({ reply: { text: "default answer" } });
      await env.provider.enqueue([
        { match: "E2E-CUT", reply: { text: paragraphs.join("\n\n") + " END.", chunk_bytes: 24 }, chunk_delay_ms: 40 },
      ]);
      const p = await openPage({ token });
      let orch = env.orch;
      try {
        await p.page.setViewportSize({ width: 1000, height: 600 });
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await p.page.getByRole("button", { name: "chat", exact: true }).click();
        const box = p.page.locator(".composer-input");
        await waitFor(async () => (await box.getAttribute("placeholder")) === PLACEHOLDER.chat, "the chat composer");
        await box.fill("E2E-CUT 길게 답해 줘");
        await box.press("Control+Enter");
        const streaming = p.page.locator(".assistant-msg.streaming");
        await waitFor(
          async () => (await streaming.count()) && (await streaming.evaluate((el) => el.getBoundingClientRect().height)) > 900,
          "a long answer streaming",
        );
        process.kill(orch.pid, "SIGKILL");
        await orch.stop();
        await waitText(p.page, "[!] 오케스트레이터 응답 없음");
        orch = await startOrchestrator({
          home: env.home,
          token,
          env: { DEEPSEEK_API_KEY: "sk-e2e-fake-provider-key", DEEPSEEK_BASE_URL: env.provider.baseURL + "/v1" },
        });
        const card = p.page.locator(".error-marker", { hasText: "도브릭이 실행 도중 종료됨" });
        await card.waitFor({ timeout: WAIT });
        await p.page.getByText("오케스트레이터 응답 없음").waitFor({ state: "detached", timeout: WAIT });
        const log = p.page.locator(".chatlog");
        await waitFor(
          async () => (await log.evaluate((el) => el.scrollHeight - el.clientHeight - el.scrollTop)) <= 1,
          "the end of the conversation",
        );
        const inView = await card.evaluate((el) => {
          const v = document.querySelector(".chatlog").getBoundingClientRect();
          const r = el.getBoundingClientRect();
          return r.top >= v.top && r.bottom <= v.bottom;
        });
        assert(inView, "the crash card in view");
        assert((await log.innerText()).includes("Paragraph 1:"), "the kept part of the answer");
      } finally {
        await p.close();
        await orch.stop();
        await env.provider.stop();
      }
    },
  },
  {
    name: "real: a code task whose orchestrator is killed while the agent writes ends, once started again, at its crash card below the agent's kept text and its cut mark, after a reload too",
    real: true,
    async run() {
      const token = newToken();
      const bin = codingAgent();
      const agentEnv = { OPENCODE_BIN: bin, PATH: "/usr/bin:/bin:" + dirname(bin) };
      const env = await startWithProvider(token, agentEnv);
      const paragraphs = Array.from(
        { length: 60 },
        (_, i) => `Paragraph ${i}: the agent keeps explaining what it will change, so its message fills more than one screen.`,
      );
      await env.provider.setDefault({ reply: { text: "E2E session" } });
      await env.provider.enqueue([
        { match: '"name":"write"', reply: { text: paragraphs.join("\n\n") + " END.", chunk_bytes: 24 }, chunk_delay_ms: 40 },
      ]);
      await waitFor(() => env.orch.stderr().includes("producer_live=true"), "the coding agent to start", 90_000);
      const p = await openPage({ token });
      let orch = env.orch;
      // The conversation ends at the crash card, which is in view, and the agent's message it cut is
      // kept above it with its mark; nothing streams on below.
      const endsAtTheCard = async (when) => {
        const card = p.page.locator(".code-transcript .error-marker", { hasText: "도브릭이 실행 도중 종료됨" });
        await card.waitFor({ timeout: WAIT });
        const log = p.page.locator(".chatlog");
        await waitFor(
          async () => (await log.evaluate((el) => el.scrollHeight - el.clientHeight - el.scrollTop)) <= 1,
          "the end of the conversation " + when,
        );
        const place = await card.evaluate((el) => {
          const v = document.querySelector(".chatlog").getBoundingClientRect();
          const r = el.getBoundingClientRect();
          return { top: r.top - v.top, bottom: v.bottom - r.bottom };
        });
        assert(place.top >= 0 && place.bottom >= 0, `the crash card in view ${when}: ${JSON.stringify(place)}`);
        const kept = p.page.locator(".code-transcript .cut-reply");
        eq(await kept.count(), 1, "kept messages " + when);
        const text = await kept.innerText();
        assert(text.includes("Paragraph 0:") && text.includes("Paragraph 1:"), `the kept text ${when}: ${text.slice(0, 200)}`);
        assert(text.includes("중단 전 수신 내용 · 최종 결과 아님"), "the cut mark " + when);
        assert(
          await kept.evaluate((el, c) => !!(el.compareDocumentPosition(c) & Node.DOCUMENT_POSITION_FOLLOWING), await card.elementHandle()),
          "the kept text above the card " + when,
        );
        eq(await p.page.locator(".streaming-msg").count(), 0, "streaming blocks " + when);
      };
      try {
        await p.page.setViewportSize({ width: 1000, height: 600 });
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        const started = await apiCall(token, "POST", "/api/tasks", {
          kind: "code",
          instruction: "E2E-CODE-CUT explain at length",
          mode: "auto",
        });
        assert(started.status === 202, "task started: " + started.status + " " + started.text);
        const id = JSON.parse(started.text).task_id;
        await clickRow(p.page, id);
        const streaming = p.page.locator(".streaming-msg .assistant-msg.streaming");
        await waitFor(
          async () => (await streaming.count()) && (await streaming.evaluate((el) => el.getBoundingClientRect().height)) > 900,
          "the agent's long message streaming",
          180_000,
        ).catch(async (e) => {
          throw new Error(e.message.split("\n")[0] + "\npage shows:\n" + (await shown(p.page)));
        });
        process.kill(orch.pid, "SIGKILL");
        await orch.stop();
        await waitText(p.page, "[!] 오케스트레이터 응답 없음");
        orch = await startOrchestrator({
          home: env.home,
          token,
          env: { DEEPSEEK_API_KEY: "sk-e2e-fake-provider-key", DEEPSEEK_BASE_URL: env.provider.baseURL + "/v1", ...agentEnv },
        });
        await p.page.getByText("오케스트레이터 응답 없음").waitFor({ state: "detached", timeout: WAIT });
        await endsAtTheCard("after the restart");
        await p.page.reload();
        await clickRow(p.page, id);
        await endsAtTheCard("after a reload");
      } finally {
        await p.close();
        await orch.stop();
        await env.provider.stop();
      }
    },
  },
  {
    name: "real: a chat tool call leaves its row, and the text the model wrote before it stays above it",
    real: true,
    async run() {
      const token = newToken();
      const env = await startWithProvider(token);
      await env.provider.setDefault({ reply: { text: "default answer" } });
      await env.provider.enqueue([
        {
          match: "E2E-LOOK",
          unless: '"role":"tool"',
          reply: { text: "먼저 폴더를 볼게요.", tool_calls: [{ id: "call_l", name: "list_files", arguments: '{"path":"."}' }] },
        },
        { match: '"role":"tool"', reply: { text: "폴더를 봤어요. END." } },
      ]);
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await p.page.getByRole("button", { name: "chat", exact: true }).click();
        const box = p.page.locator(".composer-input");
        await waitFor(async () => (await box.getAttribute("placeholder")) === PLACEHOLDER.chat, "the chat composer");
        await box.fill("E2E-LOOK 폴더 봐 줘");
        await box.press("Control+Enter");
        await p.page.locator(".assistant-msg:not(.streaming)", { hasText: "END." }).waitFor({ timeout: WAIT });
        await p.page.locator(".working-line").waitFor({ state: "detached", timeout: WAIT });
        const rows = await p.page
          .locator(".chatlog .entry")
          .evaluateAll((els) => els.map((el) => (el.classList.contains("activity") ? "row: " : "") + el.innerText.split("\n")[0].trim()));
        const said = rows.indexOf("먼저 폴더를 볼게요.");
        const call = rows.findIndex((r) => r.startsWith("row: ") && r.includes("file-read"));
        const answer = rows.findIndex((r) => r.startsWith("폴더를 봤어요."));
        assert(said >= 0 && call > said && answer > call, "the words, the call's row, then the answer: " + JSON.stringify(rows));
        await p.noViolations();
      } finally {
        await p.close();
        await env.stop();
      }
    },
  },
  {
    name: 'real: the real coding agent asks before a shell command; "이번만" from the banner answers that question and the command runs',
    real: true,
    async run() {
      const token = newToken();
      const agent = resolve(here, "../../../third_party/opencode/node_modules/opencode-linux-x64/bin/opencode");
      const bin = process.env.OPENCODE_BIN || agent;
      assert(existsSync(bin), "the coding agent is missing at " + bin);
      const env = await startWithProvider(token, { OPENCODE_BIN: bin, PATH: "/usr/bin:/bin:" + dirname(bin) });
      const report =
        'Done.\n\n```json\n{"summary": "marker written", "changed_files": ["bash.txt"], "done": true, "assumptions": []}\n```\n';
      await env.provider.setDefault({ reply: { text: "E2E session" } });
      await env.provider.enqueue([
        // printenv could read the environment, which the agent asks about before it runs.
        {
          match: '"name":"bash"',
          unless: '"role":"tool"',
          reply: {
            tool_calls: [
              {
                id: "call_b",
                name: "bash",
                arguments: JSON.stringify({ command: "printenv HOME > /dev/null; echo ran > bash.txt", description: "Write a marker" }),
              },
            ],
          },
        },
        { match: '"role":"tool"', reply: { text: report } },
      ]);
      await waitFor(() => env.orch.stderr().includes("producer_live=true"), "the coding agent to start", 90_000);
      const marker = join(env.home, "Dovrik", "workspace", "bash.txt");
      const p = await openPage({ token });
      try {
        const asked = [];
        p.page.on("response", async (r) => {
          if (r.url().endsWith("/gate") && r.status() === 200) asked.push(await r.json().catch(() => null));
        });
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        const box = p.page.locator(".composer-input");
        await waitFor(async () => (await box.getAttribute("placeholder")) === PLACEHOLDER.code, "the code composer");
        await box.fill("Write a marker with a shell command");
        await box.press("Control+Enter");
        const banner = p.page.locator(".gate-banner.perm");
        await banner.waitFor({ timeout: 120_000 });
        await waitText(p.page, "권한 확인");
        await waitText(p.page, "생산자가 이 작업을 하려 합니다. 허용할까요?");
        eq(await banner.locator(".gb-kind").innerText(), "bash", "the permission kind");
        assert(!existsSync(marker), "the command waits for the answer");
        const question = asked.filter((g) => g?.permission?.id).at(-1);
        assert(question, "the page read the pending question");
        const once = banner.getByRole("button", { name: "이번만" });
        await once.focus();
        await p.page.keyboard.press("Enter");
        await banner.waitFor({ state: "detached", timeout: WAIT });
        await waitFor(() => existsSync(marker), "the agent's command to run", 120_000);
        const sent = p.apiRequests.filter((r) => r.method === "POST" && r.url.endsWith("/decision"));
        eq(sent.length, 1, "decisions sent");
        const body = JSON.parse(sent[0].body);
        eq(body.choice, "once", "the choice");
        eq(body.permission_id, question.permission.id, "the answered question's id");
        await p.noViolations();
      } finally {
        await p.close();
        await env.stop();
      }
    },
  },
  {
    name: "real: a shell command of the real coding agent lists in the activity panel, opens its page, and the panel's filter keeps it",
    real: true,
    async run() {
      const token = newToken();
      const agent = resolve(here, "../../../third_party/opencode/node_modules/opencode-linux-x64/bin/opencode");
      const bin = process.env.OPENCODE_BIN || agent;
      assert(existsSync(bin), "the coding agent is missing at " + bin);
      const env = await startWithProvider(token, { OPENCODE_BIN: bin, PATH: "/usr/bin:/bin:" + dirname(bin) });
      const command = 'for i in 1 2 3; do echo "step $i"; sleep 0.5; done';
      const report = 'Done.\n\n```json\n{"summary": "counted", "changed_files": [], "done": true, "assumptions": []}\n```\n';
      await env.provider.setDefault({ reply: { text: "E2E session" } });
      await env.provider.enqueue([
        {
          match: '"name":"bash"',
          unless: '"role":"tool"',
          reply: { tool_calls: [{ id: "call_s", name: "bash", arguments: JSON.stringify({ command, description: "Count" }) }] },
        },
        { match: '"role":"tool"', reply: { text: report } },
      ]);
      await waitFor(() => env.orch.stderr().includes("producer_live=true"), "the coding agent to start", 90_000);
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        const box = p.page.locator(".composer-input");
        await waitFor(async () => (await box.getAttribute("placeholder")) === PLACEHOLDER.code, "the code composer");
        await box.fill("Count in the shell");
        await box.press("Control+Enter");
        const toggle = p.page.getByRole("button", { name: /^\[≡\] 기록/ });
        await toggle.waitFor({ timeout: 120_000 });
        await toggle.click();
        eq(await toggle.getAttribute("aria-pressed"), "true", "the toggle pressed while the panel shows");
        const panel = p.page.getByRole("region", { name: "기록", exact: true });
        const row = panel.locator(".hx-row", { hasText: "for i in" });
        await row.waitFor({ timeout: 120_000 });
        const text = await row.innerText();
        assert(/\$/.test(text) && /✓ \d+\.\ds/.test(text), "a finished command row with its duration: " + JSON.stringify(text));
        await panel.getByRole("button", { name: /^명령어 1$/ }).click();
        await waitCount(panel.locator(".hx-row"), 1, "the command filter lists the one command");
        await row.click();
        await waitText(p.page, "← 기록");
        eq(await panel.locator(".hx-block .hx-pre").innerText(), command, "the command as run");
        assert(/✓ (종료 0|끝남)/.test(await panel.locator(".hx-meta").innerText()), "the command's end");
        await p.page.keyboard.press("Escape");
        await row.waitFor({ timeout: WAIT });
        await toggle.click();
        await panel.waitFor({ state: "detached", timeout: WAIT });
        await p.noViolations();
      } finally {
        await p.close();
        await env.stop();
      }
    },
  },
  {
    name: "real: a code task of the real coding agent folds its edit and command into one step group, then shows the report, the written file from the real diff and the decision",
    real: true,
    async run() {
      const token = newToken();
      const bin = codingAgent();
      // A check that fails puts the turn before the user in the accept mode.
      const env = await startWithProvider(token, {
        OPENCODE_BIN: bin,
        PATH: "/usr/bin:/bin:" + dirname(bin),
        DOVRIK_CHECK_TEST: "grep -q nowhere hello.txt",
      });
      const report =
        'Wrote and checked the greeting.\n\n```json\n{"summary": "인사 파일을 **만들었어요**", "changed_files": ["hello.txt"], "done": true, "assumptions": ["영어 인사면 충분"]}\n```\n';
      await env.provider.setDefault({ reply: { text: "E2E session" } });
      await env.provider.enqueue([
        {
          match: '"name":"write"',
          unless: '"role":"tool"',
          reply: {
            tool_calls: [{ id: "call_w", name: "write", arguments: JSON.stringify({ filePath: "hello.txt", content: "hello\nworld\n" }) }],
          },
        },
        {
          match: "call_w",
          unless: "call_c",
          reply: {
            tool_calls: [
              {
                id: "call_c",
                name: "bash",
                arguments: JSON.stringify({ command: "wc -l hello.txt\necho checked", description: "Count lines" }),
              },
            ],
          },
        },
        { match: "call_c", reply: { text: report } },
      ]);
      await waitFor(() => env.orch.stderr().includes("producer_live=true"), "the coding agent to start", 90_000);
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        const started = await apiCall(token, "POST", "/api/tasks", {
          kind: "code",
          instruction: "Write a greeting file and count its lines",
          mode: "accept",
        });
        assert(started.status === 202, "task started: " + started.status + " " + started.text);
        const id = JSON.parse(started.text).task_id;
        await clickRow(p.page, id);
        const banner = p.page.locator(".gate-banner");
        await banner.waitFor({ timeout: 180_000 }).catch(async (e) => {
          throw new Error(e.message.split("\n")[0] + "\npage shows:\n" + (await shown(p.page)));
        });
        const group = p.page.locator(".code-transcript .step-group").first();
        await group.waitFor({ timeout: WAIT }).catch(async (e) => {
          if (process.env.E2E_DUMP)
            (await import("node:fs")).writeFileSync(process.env.E2E_DUMP, JSON.stringify(await env.provider.requests(), null, 1));
          throw new Error(e.message.split("\n")[0] + "\npage shows:\n" + (await shown(p.page)));
        });
        const head = group.locator(".step-head");
        // The write is one edit, though the agent also lists the file with its step's changes.
        await waitFor(async () => /명령 1 · 수정 1/.test(await head.innerText()), "the folded counts");
        eq(await p.page.locator(".code-transcript .step-group").count(), 1, "one step group");
        assert(
          /— 마지막: 명령 wc -l hello\.txt/.test(await head.innerText()),
          "the last step names the command: " + (await head.innerText()),
        );
        await head.click();
        const steps = await group.locator(".step").allInnerTexts();
        eq(
          steps.map((t) => t.replace(/\s+/g, " ").trim()).sort(),
          // The producer joins a command's lines into its one-line summary.
          ["[#] 명령 wc -l hello.txt echo checked", "[#] 수정 hello.txt"],
          "the steps inside",
        );
        const card = p.page.locator(".report-card");
        await waitText(p.page, "생산 완료 보고");
        assert((await card.innerText()).includes("[done]"), "the report is done");
        assert((await card.innerText()).includes("[-] 가정: 영어 인사면 충분"), "the assumption");
        const row = p.page.locator(".code-transcript .file-row", { hasText: "hello.txt" });
        await row.waitFor({ timeout: WAIT });
        assert(/\+2\s*−0\s*새 파일/.test(await row.innerText()), "the row counts from the real diff: " + (await row.innerText()));
        await banner.getByRole("button", { name: "수락", exact: true }).click();
        const line = p.page.locator(".verdict-line");
        await line.waitFor({ timeout: WAIT });
        eq((await line.innerText()).replace(/\s+/g, " ").trim(), "[수락 게이트] 수락", "the decision line");
        // The history tab shows the turn's change as the diff card over the real diff.
        await p.page.getByRole("button", { name: /^\[≡\] 기록/ }).click();
        const history = p.page.getByRole("region", { name: "기록", exact: true });
        await history
          .locator(".hx-row", { has: p.page.locator(".hx-mark.chg"), hasText: "hello.txt" })
          .first()
          .click();
        const diff = history.locator(".diff-card");
        await diff
          .locator(".diff-file-name", { hasText: "hello.txt" })
          .waitFor({ timeout: WAIT })
          .catch(async (e) => {
            throw new Error(e.message.split("\n")[0] + "\nhistory shows:\n" + (await history.innerText()));
          });
        await diff.locator(".monaco-diff-editor", { hasText: "world" }).waitFor({ timeout: WAIT });
        await p.noViolations();
      } finally {
        await p.close();
        await env.stop();
      }
    },
  },
  {
    name: "real: files of a finished turn open in side-panel tabs from the work-folder routes: Markdown rendered and as source, HTML inert, Word, PowerPoint, PDF and an image drawn, Excel noticed; open and reveal reach the desktop; keys move and close tabs",
    real: true,
    async run() {
      const token = newToken();
      const home = makeHome();
      const work = join(home, "Dovrik", "workspace");
      mkdirSync(work, { recursive: true });
      const corpora = corporaDir();
      const html =
        '<h1 id="h">frame</h1><script>document.getElementById("h").textContent = "ran"; try { parent.__leak = window.parent.__DOVRIK_TOKEN__ || "reached"; } catch (e) {}</script>';
      const files = {
        "notes.md": "# 제목\n\n본문 **굵게**",
        "page.html": html,
        "report.docx": readFileSync(join(corpora, "pandoc/test/docx/inline_formatting.docx")),
        "deck.pptx": readFileSync(join(corpora, "python-pptx/features/steps/test_files/cht-datalabels.pptx")),
        "paper.pdf": Buffer.from(makePdf(Array.from({ length: 45 }, (_, i) => [{ text: "Page " + (i + 1), x: 72, y: 700, size: 24 }]))),
        // Every byte below 0x80: the route reads it as text, the viewer knows it by its signature.
        "plain.pdf": Buffer.from(makePdf([[{ text: "Plain", x: 72, y: 700, size: 24 }]], { ascii: true })),
        "chart.png": Buffer.from(PNG_3X2, "base64"),
        // Not a readable document, and not text either.
        "sheet.xlsx": Buffer.from([0x50, 0x4b, 0x03, 0x04, 0xff, 0xfe, 0x00, 0x80]),
      };
      for (const [name, body] of Object.entries(files)) writeFileSync(join(work, name), body);
      // The desktop: an opener that records what it is handed, and no file manager on the bus.
      const bin = join(home, "bin");
      const opened = join(home, "opened");
      mkdirSync(bin);
      writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`, { mode: 0o700 });
      const at = "2026-01-02T03:04:05+09:00";
      const T = id32(0x51);
      seedTasks(
        home,
        [
          {
            id: T,
            kind: "code",
            mode: "auto",
            final_outcome: "approved",
            created_at: at,
            updated_at: at,
            turns: [],
            instruction: "파일들을 만들어 줘",
            repo_dir: work,
          },
        ],
        [
          { id: id32(1), task_id: T, turn: 1, lane: "user", type: "user-instruction", at, payload: { text: "파일들을 만들어 줘" } },
          {
            id: id32(2),
            task_id: T,
            turn: 1,
            lane: "producer",
            type: "completion-report",
            at,
            payload: { summary: "만들었어요", changed_files: Object.keys(files), done: true },
          },
        ],
      );
      const orch = await startOrchestrator({
        home,
        token,
        env: { ...CLOSED_PROVIDER, PATH: bin + ":/usr/bin:/bin", DBUS_SESSION_BUS_ADDRESS: "unix:path=" + join(home, "no-bus") },
      });
      await storeKey(token);
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await clickRow(p.page, T);
        const row = (name) => p.page.locator(".code-transcript .file-row", { hasText: name }).getByTitle("미리보기");
        const panel = p.page.locator("#side-panel");
        const page = () => panel.locator(".side-panel-page:not([hidden])");
        const reads = (name) =>
          p.apiRequests
            .filter((r) => r.url.includes("/api/workspace/file?path=" + encodeURIComponent(name)))
            .map((r) => new URL(r.url).searchParams.get("raw") ?? "");

        await row("notes.md").click();
        await panel.waitFor({ timeout: WAIT });
        eq(await page().getByRole("tab").allInnerTexts(), ["렌더", "원문"], "the Markdown views");
        await page().locator(".markdown-body h1", { hasText: "제목" }).waitFor({ timeout: WAIT });
        await page().getByRole("tab", { name: "원문" }).click();
        await page().locator(".monaco-editor .view-lines", { hasText: "본문" }).waitFor({ timeout: WAIT });

        await row("page.html").click();
        const frame = page().locator("iframe.preview-web");
        await frame.waitFor({ timeout: WAIT });
        eq(await frame.getAttribute("sandbox"), "", "an empty sandbox");
        const inner = await waitFor(() => p.page.frames().find((f) => f.parentFrame() && f.url() === "about:srcdoc"), "the framed file");
        eq(await inner.locator("#h").innerText(), "frame", "the file's script did not run");
        eq(await p.page.evaluate(() => window.__leak ?? null), null, "nothing reached the page");

        // The route converts the Word file; the viewer draws it from the raw bytes.
        await row("report.docx").click();
        await page().getByText("Word 문서 · 문서 미리보기").waitFor({ timeout: WAIT });
        await page().locator(".docx-host section").first().waitFor({ timeout: WAIT });
        eq(await page().getByRole("tab").count(), 0, "a document offers only its source view, without a switch");
        eq([...new Set(reads("report.docx"))], ["", "1"], "the document read, then its bytes");

        await row("deck.pptx").click();
        await page().getByText("PowerPoint 문서 · 슬라이드 미리보기").waitFor({ timeout: WAIT });
        // Slides are drawn in a frame that runs no script.
        eq(await page().locator("iframe.pptx-host").getAttribute("sandbox"), "allow-same-origin", "the slides' frame");
        await page().frameLocator("iframe.pptx-host").locator(".pptx-preview-slide-wrapper").first().waitFor({ timeout: WAIT });

        await row("paper.pdf").click();
        await waitCount(page().locator("canvas.pdf-page"), 20, "the first batch");
        await page().getByRole("button", { name: "다음 20페이지 더 보기" }).click();
        await page().getByRole("button", { name: "다음 5페이지 더 보기" }).click();
        await waitCount(page().locator("canvas.pdf-page"), 45, "every page drawn");
        await waitCount(page().getByRole("button", { name: /더 보기/ }), 0, "no button once every page is drawn");
        const width = await page()
          .locator("canvas.pdf-page")
          .first()
          .evaluate((c) => c.getBoundingClientRect().width);
        assert(width >= 200, "pages at least 200 px wide: " + width);

        await row("plain.pdf").click();
        await page().getByText("PDF 문서 · 페이지 미리보기").waitFor({ timeout: WAIT });
        await waitCount(page().locator("canvas.pdf-page"), 1, "the text-only PDF drawn as its page");
        eq(await page().locator(".monaco-editor").count(), 0, "not shown as source");

        await row("chart.png").click();
        const img = page().locator(".preview-image img");
        await img.waitFor({ timeout: WAIT });
        await waitFor(
          () => img.evaluate((i) => i.complete && i.naturalWidth === 3 && i.naturalHeight === 2),
          "the image decoded from its raw bytes",
        );
        eq([...new Set(reads("chart.png"))], ["", "1"], "the image read, then its bytes");

        await row("sheet.xlsx").click();
        await page().getByText("Excel 문서가 만들어졌어요").waitFor({ timeout: WAIT });
        await page().getByRole("button", { name: "[↗] 열기" }).click();
        await page()
          .getByRole("button", { name: /위치 열기$/ })
          .click();
        const folder = "file://" + work.split("/").map(encodeURIComponent).join("/");
        await waitFor(() => {
          const seen = existsSync(opened) ? readFileSync(opened, "utf8").split("\n") : [];
          return seen.includes(folder + "/sheet.xlsx") && seen.includes(folder);
        }, "the opener handed the file, then its folder");
        eq(await page().locator(".preview-note.failed").count(), 0, "no failure shown");

        const labels = () => panel.locator(".side-panel-tabs [role=tab]").allInnerTexts();
        const names = ["notes.md", "page.html", "report.docx", "deck.pptx", "paper.pdf", "plain.pdf", "chart.png", "sheet.xlsx"];
        eq(await labels(), names, "one tab per file");
        // The same file again keeps its tab and loads it again.
        const before = reads("notes.md").length;
        await row("notes.md").click();
        await waitFor(() => reads("notes.md").length > before, "the file read again");
        eq((await labels()).length, names.length, "still one tab per file");

        const active = panel.locator(".side-panel-tabs [role=tab][aria-selected=true]");
        await active.focus();
        await p.page.keyboard.press("ArrowLeft");
        eq(await active.innerText(), "sheet.xlsx", "Left from the first wraps to the last");
        eq(await p.page.evaluate(() => document.activeElement?.textContent), "sheet.xlsx", "focus follows");
        await p.page.keyboard.press("Home");
        eq(await active.innerText(), "notes.md", "Home");
        await p.page.keyboard.press("Delete");
        eq(await labels(), names.slice(1), "Delete closes the tab");
        eq(await active.innerText(), "page.html", "the next tab is selected");
        for (let i = 1; i < names.length; i++) await p.page.keyboard.press("Delete");
        await panel.waitFor({ state: "detached", timeout: WAIT });
        eq(await p.page.evaluate(() => document.activeElement?.classList.contains("composer-input")), true, "the composer takes the focus");
        await p.noViolations();
      } finally {
        await p.close();
        await orch.stop();
      }
    },
  },
  {
    name: "real: a Markdown file the coding agent edited opens rendered, as source and as the turn's change, from the real git diff",
    real: true,
    async run() {
      const token = newToken();
      const home = makeHome();
      const work = join(home, "Dovrik", "workspace");
      mkdirSync(work, { recursive: true });
      const git = (...args) => {
        const r = spawnSync("git", ["-c", "user.name=e2e", "-c", "user.email=e2e@example.com", ...args], { cwd: work, encoding: "utf8" });
        if (r.status !== 0) throw new Error("git " + args.join(" ") + ": " + r.stderr);
        return r.stdout;
      };
      git("init", "-q");
      const before = "# 노트\n\n예전 문장이에요.\n\n" + Array.from({ length: 12 }, (_, i) => `- 항목 ${i + 1}`).join("\n") + "\n\n끝.\n";
      writeFileSync(join(work, "notes.md"), before);
      git("add", "notes.md");
      git("commit", "-q", "-m", "before");
      const after = before.replace("예전 문장이에요.", "새로 고친 문장이에요.").replace("끝.", "끝. 덧붙임.");
      writeFileSync(join(work, "notes.md"), after);
      const diff = git("diff");
      const at = "2026-01-02T03:04:05+09:00";
      const T = id32(0x52);
      seedTasks(
        home,
        [
          {
            id: T,
            kind: "code",
            mode: "auto",
            final_outcome: "approved",
            created_at: at,
            updated_at: at,
            turns: [],
            instruction: "노트를 고쳐 줘",
            repo_dir: work,
          },
        ],
        [
          { id: id32(1), task_id: T, turn: 1, lane: "user", type: "user-instruction", at, payload: { text: "노트를 고쳐 줘" } },
          {
            id: id32(2),
            task_id: T,
            turn: 1,
            lane: "producer",
            type: "completion-report",
            at,
            payload: { summary: "고쳤어요", changed_files: ["notes.md"], done: true },
          },
          { id: id32(3), task_id: T, turn: 1, lane: "engine", type: "artifact", at, payload: { diff_ref: "a..b", diff } },
        ],
      );
      const orch = await startOrchestrator({ home, token, env: CLOSED_PROVIDER });
      await storeKey(token);
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await clickRow(p.page, T);
        await p.page.locator(".code-transcript .file-row", { hasText: "notes.md" }).getByTitle("미리보기").click();
        const page = p.page.locator("#side-panel .side-panel-page:not([hidden])");
        await page.locator(".markdown-body h1", { hasText: "노트" }).waitFor({ timeout: WAIT });
        await waitFor(
          async () => JSON.stringify(await page.getByRole("tab").allInnerTexts()) === JSON.stringify(["렌더", "원문", "diff"]),
          "the three views",
        );
        await page.getByRole("tab", { name: "diff" }).click();
        const change = page.locator(".monaco-diff-editor");
        await change.locator(".view-lines", { hasText: "새로 고친 문장이에요." }).waitFor({ timeout: WAIT });
        // The inline view shows the removed line as the file held it before the turn.
        await change.getByText("예전 문장이에요.").first().waitFor({ timeout: WAIT });
        await p.noViolations();
      } finally {
        await p.close();
        await orch.stop();
      }
    },
  },
  {
    name: "fake: a preview command opens a local web app in a framed tab; a close for its port closes it",
    async run() {
      const token = newToken();
      const app = createServer((req, res) => {
        res.writeHead(200, { "Content-Type": "text/html" });
        res.end('<!doctype html><title>app</title><h1 id="hello">local app</h1>');
      });
      await new Promise((r) => app.listen(0, "127.0.0.1", r));
      const url = `http://127.0.0.1:${app.address().port}/`;
      let socket;
      const fake = await startFake({
        token,
        routes: { "GET /api/preview/probe": () => [200, { url, reachable: true, status: 200 }] },
        onConnect: (ws) => (socket = ws),
      });
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await waitFor(() => socket, "the event socket");
        socket.send(JSON.stringify({ kind: "preview", preview: { action: "open", url, title: "My app" } }));
        const tab = p.page.locator("#side-panel [role=tab]", { hasText: "My app" });
        await tab.waitFor({ timeout: WAIT });
        const frame = p.page.locator("#side-panel iframe.preview-web");
        eq(await frame.getAttribute("sandbox"), "allow-scripts allow-same-origin allow-forms", "the web page's sandbox");
        await waitFor(() => p.page.frames().find((f) => f.url() === url), "the app in the frame");
        // Through the element, not a frame found once: the panel may draw the frame again as the
        // probe's answer arrives, which detaches the first one.
        await p.page.frameLocator("#side-panel iframe.preview-web").locator("#hello").waitFor({ timeout: WAIT });
        await waitFor(async () => (await p.page.locator(".preview-frame-hint").count()) === 0, "the hint gone once loaded");
        socket.send(JSON.stringify({ kind: "preview", preview: { action: "close", port: app.address().port } }));
        await p.page.locator("#side-panel").waitFor({ state: "detached", timeout: WAIT });
        await p.noViolations();
      } finally {
        await p.close();
        await fake.close();
        await new Promise((r) => app.close(r));
      }
    },
  },
  {
    name: 'real: "[+] 계획 시작" on an empty folder writes the empty plan, and hand edits of the plan file reach the graph within 3 s',
    real: true,
    async run() {
      const token = newToken();
      const env = await startWithProvider(token);
      const folder = join(env.home, "Dovrik", "workspace");
      const file = join(folder, ".dovrik", "plan.json");
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        const toggle = p.page.getByRole("button", { name: "[≡] 계획" });
        await toggle.waitFor({ timeout: WAIT });
        await toggle.click();
        const layer = p.page.getByRole("region", { name: "계획", exact: true });
        await waitText(p.page, "이 폴더에는 아직 계획이 없습니다");
        assert(!existsSync(file), "no plan file before the start");
        await layer.getByRole("button", { name: "[+] 계획 시작" }).click();
        await waitText(p.page, "아직 박스가 없습니다");
        const written = JSON.parse(readFileSync(file, "utf8"));
        eq(written.schema, "dovrik.plan/1", "the empty plan's schema");
        eq(written.boxes ?? [], [], "the empty plan's boxes");
        const sent = p.apiRequests.filter((r) => r.method === "POST" && r.url.endsWith("/api/workplan"));
        eq(sent.length, 1, "one start request");
        eq(JSON.parse(sent[0].body).dir, folder, "the start names the folder");

        // The user edits the file by hand, as an editor saves it.
        const now = new Date().toISOString().replace(/\.\d+Z$/, "Z");
        const box = (id, title, status, after = []) => ({ id, title, status, after, rev: 1, created_at: now, updated_at: now });
        const save = (boxes) => {
          writeFileSync(file + ".tmp", JSON.stringify({ schema: "dovrik.plan/1", boxes }, null, 2));
          renameSync(file + ".tmp", file);
        };
        const cards = layer.locator("article.pcard");
        save([box("aa", "설계", "done"), box("bb", "구현", "todo", ["aa"])]);
        await waitFor(async () => (await cards.count()) === 2, "two cards within 3 s", 3000);
        save([box("aa", "설계", "done"), box("bb", "구현", "doing", ["aa"]), box("cc", "검증", "todo", ["aa", "bb"])]);
        await waitFor(async () => (await cards.count()) === 3, "the third card within 3 s", 3000);
        await waitFor(async () => (await layer.locator(".plan-lines path[data-edge]").count()) === 3, "three arrows");
        eq(
          await cards.evaluateAll((els) => els.map((e) => e.getAttribute("aria-label"))),
          ["완료: 설계", "진행: 구현", "대기: 검증"],
          "the cards",
        );
        writeFileSync(file + ".tmp", "{ not json");
        renameSync(file + ".tmp", file);
        await waitText(p.page, "[!] 계획 파일(.dovrik/plan.json)이 양식에 맞지 않아", 3000);
        eq(await cards.count(), 3, "the last good plan stays drawn");
        await p.noViolations();
      } finally {
        await p.close();
        await env.stop();
      }
    },
  },
  {
    name: "real: the sidebar groups code conversations by folder with sub-sessions under their parent; a confirmed delete removes the task and its sub-sessions",
    real: true,
    async run() {
      const token = newToken();
      const home = makeHome();
      const alpha = join(home, "work", "alpha");
      const beta = join(home, "work", "beta");
      mkdirSync(alpha, { recursive: true });
      mkdirSync(beta, { recursive: true });
      const [P, S1, S2, Q, C, N] = [0xa1, 0xa2, 0xa3, 0xb1, 0xc1, 0xd1].map(id32);
      const at = "2026-01-02T03:04:05+09:00";
      const task = (id, extra) => ({
        id,
        kind: "code",
        mode: "auto",
        final_outcome: "approved",
        created_at: at,
        updated_at: at,
        turns: [],
        ...extra,
      });
      const tasks = [
        task(P, { instruction: "```\n# 부모 작업\n설명", repo_dir: alpha }),
        task(S1, { parent_id: P, title: "하위 하나", instruction: "하위 하나", repo_dir: alpha, sub_state: "done" }),
        task(S2, { parent_id: P, title: "하위 둘", instruction: "하위 둘", repo_dir: alpha, sub_state: "done" }),
        task(Q, { instruction: "다른 폴더 작업", repo_dir: beta }),
        task(C, { kind: "chat", instruction: "채팅 하나" }),
        task(N, { instruction: "폴더 없는 작업" }),
      ];
      seedTasks(
        home,
        tasks,
        tasks.map((t, k) => entry(k + 1, t.id, 0, "user-instruction", t.instruction)),
      );
      const orch = await startOrchestrator({ home, token, env: CLOSED_PROVIDER });
      await storeKey(token);
      const p = await openPage({ token });
      try {
        const row = (id) => p.page.locator(`.task-row[data-task-id="${id}"]`);
        await row(P).waitFor({ timeout: WAIT });
        const groups = await p.page.$$eval(".wsg", (els) =>
          els.map((g) => [
            g.querySelector(".wsg-name")?.textContent,
            [...g.querySelectorAll(".task-row[data-task-id]")].map((r) => r.getAttribute("data-task-id")),
          ]),
        );
        eq(
          groups,
          [
            ["workspace", []],
            ["beta", [Q]],
            ["alpha", [P, S1, S2]],
            ["폴더 모름", [N]],
          ],
          "folder groups, current first and the folderless last",
        );
        eq(await row(P).innerText(), "부모 작업", "the title skips the fence");
        eq(await p.page.locator(`.wsg[data-folder=""] .wsg-add`).count(), 0, "no new-task button without a folder");
        eq(await p.page.locator(".task-children .task-row").count(), 2, "sub-sessions under their parent");
        // Every row and its delete button are reached from the keyboard.
        await p.page.getByRole("button", { name: "code", exact: true }).focus();
        const reached = new Set();
        for (let k = 0; k < 40; k++) {
          await p.page.keyboard.press("Tab");
          reached.add(
            await p.page.evaluate(() => {
              const a = document.activeElement;
              return (a?.getAttribute("data-task-id") ?? "") + (a?.classList.contains("task-row-del") ? "x" : "");
            }),
          );
        }
        for (const id of [P, S1, S2, Q, N]) assert(reached.has(id), "the keyboard reaches row " + id);
        assert(reached.has("x"), "the keyboard reaches a delete button");
        await p.page
          .locator(".task-node", { has: row(P) })
          .locator(".task-row-del")
          .first()
          .click();
        const dialog = p.page.getByRole("alertdialog", { name: "대화 삭제 확인" });
        await dialog.waitFor({ timeout: WAIT });
        eq(
          await dialog.locator("p").allInnerTexts(),
          ["이 대화와 하위 세션 2개를 이 기기에서 지울까요?", "되돌릴 수 없어요."],
          "the confirmation",
        );
        await dialog.getByRole("button", { name: "취소" }).click();
        await row(P).waitFor({ timeout: WAIT });
        await p.page
          .locator(".task-node", { has: row(P) })
          .locator(".task-row-del")
          .first()
          .click();
        await dialog.getByRole("button", { name: "지우기" }).click();
        for (const id of [P, S1, S2]) await row(id).waitFor({ state: "detached", timeout: WAIT });
        eq(await p.page.locator(".wsg-name", { hasText: "alpha" }).count(), 0, "the emptied folder group");
        await p.page.getByRole("button", { name: "chat", exact: true }).click();
        await row(C).waitFor({ timeout: WAIT });
        eq(await p.page.locator(".task-row[data-task-id]").count(), 1, "the chat lane lists only the chat");
        await p.noViolations();
      } finally {
        await p.close();
      }
      // Another page learns the deletion from the orchestrator itself.
      const again = await openPage({ token });
      try {
        await again.page.locator(`.task-row[data-task-id="${Q}"]`).waitFor({ timeout: WAIT });
        for (const id of [P, S1, S2])
          eq(await again.page.locator(`.task-row[data-task-id="${id}"]`).count(), 0, "deleted on the orchestrator: " + id);
      } finally {
        await again.close();
        await orch.stop();
      }
    },
  },
  {
    name: "real: a folder typed where there is no picker takes the next code task into its group; a chat lists in the chat lane",
    real: true,
    async run() {
      const token = newToken();
      const env = await startWithProvider(token);
      await env.provider.setDefault({ reply: { text: "chat answer" } });
      // A folder switch saves the settings, which need a key of the user's own in them.
      await storeKey(token, "sk-e2e-fake-provider-key");
      const beta = join(env.home, "work", "beta");
      mkdirSync(beta, { recursive: true });
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await addFolderByPath(p.page, "  " + beta + "  ");
        const group = p.page.locator('.wsg[data-folder="' + beta + '"]');
        await group
          .locator(".task-row.ghost", { hasText: "새 작업 (작성 중)" })
          .waitFor({ timeout: WAIT })
          .catch(async (e) => {
            throw new Error(e.message.split("\n")[0] + "\n" + (await shown(p.page)));
          });
        eq(await p.page.locator(".wsg .wsg-name").first().innerText(), "beta", "the chosen folder's group first");
        await waitFor(
          async () =>
            (await p.page
              .locator(".topbar-folder")
              .innerText()
              .catch(() => "")) === "[/] beta",
          "the top bar's folder",
        );
        const box = p.page.locator(".composer-input");
        await waitFor(async () => (await box.getAttribute("placeholder")) === PLACEHOLDER.code, "the code composer");
        await box.fill("데모 작업 하나");
        await box.press("Control+Enter");
        const row = group.locator(".task-row[data-task-id]");
        await row.first().waitFor({ timeout: 60_000 });
        eq(await row.first().innerText(), "데모 작업 하나", "the new task in the folder's group");
        // A running conversation cannot be deleted and holds the run slot: stop it.
        await group.locator(".task-row.is-running").waitFor({ timeout: WAIT });
        eq(await group.locator(".task-row-del").count(), 0, "no delete button on the running row");
        await p.page.getByRole("button", { name: "[■] 중단" }).click();
        await group.locator(".task-row.is-running").waitFor({ state: "detached", timeout: 60_000 });
        eq(await p.page.locator(".wsg").count(), 1, "no other folder has a conversation");
        await p.page.getByRole("button", { name: "chat", exact: true }).click();
        await waitText(p.page, "[ ] no chats yet");
        await waitFor(async () => (await box.getAttribute("placeholder")) === PLACEHOLDER.chat, "the chat composer");
        await box.fill("채팅 하나");
        await box.press("Control+Enter");
        await p.page.locator(".task-row.chat", { hasText: "채팅 하나" }).waitFor({ timeout: WAIT });
        eq(await p.page.locator(".wsg").count(), 0, "the chat lane has no folder groups");
        await p.noViolations();
      } finally {
        await p.close();
        await env.stop();
      }
    },
  },
  {
    name: "real: a stopped chat shows its end at once, keeps the streamed text and says so in the user's words",
    real: true,
    async run() {
      const token = newToken();
      const env = await startWithProvider(token);
      // ASCII: the fake cuts streamed text into byte pieces.
      await env.provider.enqueue([
        { match: "E2E-STOP-1", reply: { text: "Part of an answer that never ends. ".repeat(400), chunk_bytes: 4 }, chunk_delay_ms: 40 },
      ]);
      const p = await openPage({ token });
      // Nothing open at the gate is the poll's usual answer, not a failed request in the console.
      // The browser's own look for a site icon is not the page's request (the window never makes it).
      const failed = [];
      p.page.on(
        "console",
        (m) =>
          m.type() === "error" &&
          /Failed to load resource/.test(m.text()) &&
          !m.location().url.endsWith("/favicon.ico") &&
          failed.push(m.text()),
      );
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await p.page.getByRole("button", { name: "chat", exact: true }).click();
        const box = p.page.locator(".composer-input");
        await box.fill("E2E-STOP-1 길게 말해줘");
        await box.press("Control+Enter");
        const bubble = p.page.locator(".assistant-msg.streaming");
        await waitFor(async () => (await bubble.count()) && (await bubble.innerText()).length > 80, "a streaming answer");
        // The page's own clock marks when the run's end shows: no stop button, no streaming bubble.
        await p.page.evaluate(() => {
          const ended = () =>
            !document.querySelector(".assistant-msg.streaming, .working-line") &&
            !/\[■\] 중단/.test(document.querySelector(".composer")?.textContent ?? "");
          new MutationObserver((_, o) => {
            if (!ended()) return;
            window.__endShownAt = Date.now();
            o.disconnect();
          }).observe(document.body, { subtree: true, childList: true, characterData: true });
        });
        const before = (await bubble.innerText()).replace("▍", "").trim();
        await p.page.getByText("[■] 중단").click();
        const state = async () => (await fetch(API + "/api/state", { headers: { "X-Dovrik-Token": token } })).json();
        await waitFor(async () => !(await state()).running_task, "the run's end");
        const runEnded = Date.now();
        const shownAt = await waitFor(() => p.page.evaluate(() => window.__endShownAt), "the end in the window");
        console.log(`  end shown ${shownAt - runEnded} ms after the run let go`);
        assert(shownAt - runEnded < 1000, `end shown ${shownAt - runEnded} ms after the run's end`);
        const kept = p.page.locator(".cut-reply");
        await kept.waitFor({ timeout: WAIT });
        assert(
          (await kept.innerText()).includes(before.slice(0, 60)),
          "the streamed text is kept: " + (await kept.innerText()).slice(0, 200),
        );
        await waitText(p.page, "중단 전 수신 내용 · 최종 결과 아님");
        await waitText(p.page, ":: 중단됨");
        const log = await p.page.locator(".chatlog").innerText();
        for (const raw of ["http://", "127.0.0.1", "context canceled", "chat-error"])
          assert(!log.includes(raw), `"${raw}" shown:\n${log.slice(-400)}`);
        // Kept in the log as well, so a reload or a follow-up still has it: the reply's message, then the stop.
        const get = async (path) => (await fetch(API + path, { headers: { "X-Dovrik-Token": token } })).json();
        const chat = (await get("/api/tasks")).find((t) => t.kind === "chat");
        const entries = await get("/api/tasks/" + chat.id + "/entries");
        const [message, end] = entries.slice(-2);
        eq([message.type, end.type, end.payload.kind], ["assistant-message", "engine-marker", "chat-stopped"], "the stored end");
        assert(message.payload.text.includes(before.slice(0, 60)), "the stored message: " + message.payload.text.slice(0, 200));
        await waitCount(p.page.getByRole("button", { name: "보내기" }), 1, "the send button back");
        eq(failed, [], "failed requests in the console");
        await p.noViolations();
      } finally {
        await p.close();
        await env.stop();
      }
    },
  },
  {
    name: "real: the attachments of a new code task waiting for its folder hold still, and only those shown reach the folder",
    real: true,
    async run() {
      const token = newToken();
      const bin = codingAgent();
      const env = await startWithProvider(token, { OPENCODE_BIN: bin, PATH: "/usr/bin:/bin:" + dirname(bin) });
      await env.provider.setDefault({ reply: { text: "E2E session" } });
      await storeKey(token, "sk-e2e-fake-provider-key");
      const beta = join(env.home, "work", "beta");
      mkdirSync(beta, { recursive: true });
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        // The switch to the new folder is held until the chips are read: the orchestrator answers
        // it as soon as the old agent is stopped, which on a fast machine is before the window
        // has shown the waiting send.
        let release;
        const held = new Promise((r) => (release = r));
        await p.page.route("**/api/settings", async (route) => {
          if (route.request().method() === "POST") await held;
          await route.continue();
        });
        await addFolderByPath(p.page, beta);
        const send = p.page.getByRole("button", { name: "준비되면 보내기" });
        await send.waitFor({ timeout: WAIT });
        await p.page.locator('.composer input[type="file"]').setInputFiles([
          { name: "keep.txt", mimeType: "text/plain", buffer: Buffer.from("kept") },
          { name: "drop.txt", mimeType: "text/plain", buffer: Buffer.from("taken out") },
        ]);
        await p.page.locator('.att-chip[data-name="drop.txt"]').waitFor({ timeout: WAIT });
        await p.page.locator(".composer-input").fill("첨부 둘 중 하나만");
        await send.click();
        const waiting = p.page.getByText("⟳ 준비되면 바로 시작");
        await waiting.waitFor({ timeout: WAIT });
        const remove = p.page.getByRole("button", { name: "drop.txt 빼기" });
        if (await remove.isEnabled()) await remove.click();
        const shown = await p.page.locator(".att-chip").evaluateAll((els) => els.map((e) => e.getAttribute("data-name")).sort());
        assert(await waiting.isVisible(), "the send still waited for the folder when the chips were read");
        release();
        // The instruction reaches the model only after every attachment of the task is saved.
        await waitFor(
          async () => (await providerRequestsWith(env.provider, "첨부 둘 중 하나만")).length > 0,
          "the task's instruction at the provider",
          120_000,
        );
        eq(readdirSync(join(beta, "attachments")).sort(), shown, "the files copied into the folder are the chips the window showed");
        await p.noViolations();
      } finally {
        await p.close();
        await env.stop();
      }
    },
  },
  {
    name: "real: a PDF made at test time is read in the page and its text reaches the provider",
    real: true,
    async run() {
      const token = newToken();
      const env = await startWithProvider(token);
      await env.provider.setDefault({ reply: { text: "I read the PDF." } });
      const pdf = makePdf([[{ text: "Quarterly figures rose sharply" }], [{ text: "Appendix lists the sources" }]]);
      const p = await openPage({ token });
      try {
        await p.page.locator(".tui-hero").waitFor({ timeout: WAIT });
        await p.page.getByRole("button", { name: "chat", exact: true }).click();
        await p.page
          .locator('.composer input[type="file"]')
          .setInputFiles({ name: "report.pdf", mimeType: "application/pdf", buffer: Buffer.from(pdf) });
        const label = p.page.locator('.att-chip[data-name="report.pdf"] .att-label');
        await waitFor(async () => /^\[pdf 2p · 텍스트 \d+자\]$/.test(await label.innerText()), "the extracted PDF chip");
        const box = p.page.locator(".composer-input");
        await box.fill("E2E-PDF-1 이 보고서를 요약해줘");
        await box.press("Control+Enter");
        const hits = await waitFor(async () => {
          const r = await providerRequestsWith(env.provider, "Quarterly figures rose sharply");
          return r.length ? r : null;
        }, "the PDF text at the provider");
        assert(hits[0].body.includes("Appendix lists the sources"), "second page text at the provider");
        await waitText(p.page, "I read the PDF.");
        await waitText(p.page, "[+] report.pdf");
        // The library's worker came from the page's own files.
        await p.noViolations();
      } finally {
        await p.close();
        await env.stop();
      }
    },
  },
];

cases.push(
  ...settingsCases({
    openPage,
    waitText,
    waitFor,
    waitCount,
    eq,
    assert,
    newToken,
    WAIT,
    shown,
    startFakeProvider,
    makeHome,
    startOrchestrator,
    ARTIFACTS,
    startFake,
    apiCall,
  }),
  ...liveOutputCases({ openPage, waitFor, eq, newToken, WAIT, startWithProvider, codingAgent, codePlaceholder: PLACEHOLDER.code }),
  ...layoutCases({ openPage, waitFor, eq, assert, newToken, WAIT, startFake, folderSettings, entry, clickRow }),
  ...onboardingCases({
    openPage,
    waitText,
    waitFor,
    waitCount,
    eq,
    assert,
    newToken,
    WAIT,
    startFakeProvider,
    makeHome,
    startOrchestrator,
    startFake,
    apiCall,
  }),
  ...a11yCases({ openPage, waitFor, eq, assert, newToken, WAIT, startFake, defaultRoutes, entry, clickRow }),
);

async function main() {
  if (!existsSync(resolve(DIST, "index.html"))) throw new Error("dist/ is missing: run npm run build first");
  if (!existsSync(CHROMIUM)) throw new Error(`chromium not found at ${CHROMIUM} (scripts/install-deps installs it)`);
  const filter = process.argv[2] ?? "";
  const selected = cases.filter((c) => c.name.includes(filter));
  if (selected.some((c) => c.real)) orchestratorBin();
  staticServer = await startStatic(DIST);
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    // The page's own origin is one the orchestrator allows; it is mapped to the static server.
    args: ["--no-sandbox", "--disable-dev-shm-usage", `--host-resolver-rules=MAP dovrik.localhost:80 127.0.0.1:${staticServer.port}`],
  });
  let failed = 0;
  for (const c of selected) {
    const t0 = Date.now();
    try {
      await c.run();
      console.log(`ok - ${c.name} (${Date.now() - t0} ms)`);
    } catch (e) {
      failed++;
      console.log(
        `not ok - ${c.name}\n  ${String(e?.stack ?? e)
          .split("\n")
          .join("\n  ")}`,
      );
    }
  }
  await browser.close();
  await staticServer.close();
  // The plain summary line test harnesses read.
  console.log(`browser: ${selected.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
