// Starts the orchestrator built from this repository, the way the desktop shell does: no
// arguments, private HOME and XDG folders, the launch token on its standard input.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { request } from "node:http";
import { startOriginProxy } from "./origin-proxy.mjs";

// The page reaches 43117; the orchestrator itself listens beside it, behind the origin proxy.
const PAGE_PORT = 43117;
const ORCH_PORT = 43118;

export function orchestratorBin() {
  const bin = process.env.DOVRIK_ORCHESTRATOR_BIN || resolve(import.meta.dirname, "../../../build/test/orchestrator/orchestrator");
  if (!existsSync(bin)) throw new Error(`orchestrator not built: ${bin} (set DOVRIK_ORCHESTRATOR_BIN)`);
  return bin;
}

// A program of the test build beside the orchestrator (path under the build folder), or the one
// the named variable gives.
export function testBuildBin(variable, relative, what) {
  const bin = process.env[variable] || join(dirname(dirname(resolve(orchestratorBin()))), ...relative);
  if (!existsSync(bin)) throw new Error(`${what} not built: ${bin} (set ${variable})`);
  return bin;
}

export function makeHome() {
  const home = mkdtempSync(join(tmpdir(), "dovrik-page-e2e-"));
  mkdirSync(join(home, "config", "dovrik", "history"), { recursive: true });
  return home;
}

// Entries stored as the history store keeps them; replayed on every /ws connect.
export function seedEntries(home, entries) {
  const file = join(home, "config", "dovrik", "history", "entries.jsonl");
  writeFileSync(file, entries.map((e) => JSON.stringify(e)).join("\n") + "\n", { mode: 0o600 });
}

function probe(token) {
  return new Promise((resolve) => {
    const req = request(
      { host: "127.0.0.1", port: ORCH_PORT, path: "/api/health", headers: { "X-Dovrik-Token": token ?? "" }, timeout: 2000 },
      (res) => {
        res.resume();
        resolve(res.statusCode ?? 0);
      },
    );
    req.on("error", () => resolve(0));
    req.on("timeout", () => {
      req.destroy();
      resolve(0);
    });
    req.end();
  });
}

export async function startOrchestrator({ home, token, env: extra = {} }) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (k === "HOME" || k.startsWith("XDG_") || k.startsWith("DOVRIK_") || k.startsWith("DEEPSEEK_")) continue;
    env[k] = v;
  }
  Object.assign(env, {
    HOME: home,
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    DOVRIK_ADDR: `127.0.0.1:${ORCH_PORT}`,
    ASAN_OPTIONS: "detect_leaks=0",
    ...extra,
  });
  const child = spawn(orchestratorBin(), [], { env, stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => {
    stderr += d;
    if (stderr.length > 1 << 20) stderr = stderr.slice(-(1 << 19));
  });
  child.stdout.resume();
  // The shell writes the token once and never reads back; no token means "serve, refuse all".
  child.stdin.end(token ? token + "\n" : "");
  const exited = new Promise((r) => child.once("exit", (code, sig) => r({ code, sig })));
  const deadline = Date.now() + 60_000;
  for (;;) {
    const status = await probe(token);
    if (status === (token ? 200 : 401)) break;
    if (child.exitCode !== null) throw new Error("orchestrator exited early:\n" + stderr);
    if (Date.now() > deadline) {
      child.kill("SIGKILL");
      throw new Error("orchestrator did not listen within 60 s:\n" + stderr);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  const proxy = await startOriginProxy({
    listenPort: PAGE_PORT,
    targetPort: ORCH_PORT,
    pageOrigin: "http://dovrik.localhost",
    appOrigin: "dovrik://localhost",
  });
  return {
    pid: child.pid,
    stderr: () => stderr,
    stop: async () => {
      await proxy.close();
      if (child.exitCode === null) child.kill("SIGTERM");
      const t = setTimeout(() => child.kill("SIGKILL"), 10_000);
      await exited;
      clearTimeout(t);
    },
  };
}

// Stored tasks (records as the history store keeps them, in this order) and their entries.
export function seedTasks(home, tasks, entries) {
  const dir = join(home, "config", "dovrik", "history");
  mkdirSync(join(dir, "tasks"), { recursive: true, mode: 0o700 });
  for (const t of tasks) writeFileSync(join(dir, "tasks", t.id + ".json"), JSON.stringify(t), { mode: 0o600 });
  writeFileSync(join(dir, "order.json"), JSON.stringify(tasks.map((t) => t.id)), { mode: 0o600 });
  seedEntries(home, entries);
}
