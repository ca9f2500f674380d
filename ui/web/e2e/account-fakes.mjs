// The loopback account service and Google sign-in of the C++ test build (tests/fakes/account), as
// a program beside the orchestrator: scripted and read back over its control routes, with the
// desktop's opener replaced by one that records what it is handed.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { testBuildBin } from "./real-orchestrator.mjs";

export function accountFakesBin() {
  return testBuildBin("DOVRIK_ACCOUNT_FAKES_BIN", ["tests", "fakes", "account", "dovrik-account-fakes"], "account fakes");
}

async function call(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (res.status !== 200) throw new Error(`${path}: ${res.status} ${text}`);
  return JSON.parse(text);
}

// home: the orchestrator's private home, where the recording opener lives.
export async function startAccountFakes(home) {
  const child = spawn(accountFakesBin(), [], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, ASAN_OPTIONS: "detect_leaks=0" },
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const ready = await new Promise((resolveReady, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolveReady(JSON.parse(out.split("\n")[0]));
    });
    child.once("exit", (code) => reject(new Error(`account fakes exited (${code}): ${stderr}`)));
  });
  const exited = new Promise((r) => child.once("exit", r));
  const bin = join(home, "opener-bin");
  const opened = join(home, "opened");
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o700 });
  return {
    ...ready,
    // What the orchestrator needs to sign in against these fakes and open pages with the opener.
    env: {
      DOVRIK_BACKEND_URL: ready.mirel,
      DOVRIK_TEST_GOOGLE_AUTH_URL: ready.google_auth,
      DOVRIK_TEST_GOOGLE_TOKEN_URL: ready.google_token,
      DOVRIK_GOOGLE_CLIENT_ID: ready.client_id,
      DOVRIK_GOOGLE_CLIENT_SECRET: ready.client_secret,
      PATH: bin + ":/usr/bin:/bin",
      DBUS_SESSION_BUS_ADDRESS: "unix:path=" + join(home, "no-bus"),
    },
    opened: () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []),
    set: (name, value) => call(ready.mirel, "POST", "/_fake/set", { name, value }),
    googleUser: (name, email) => call(ready.mirel, "POST", "/_fake/google-user", { name, email }),
    requests: () => call(ready.mirel, "GET", "/_fake/requests"),
    stop: async () => {
      if (child.exitCode === null) child.kill("SIGTERM");
      await exited;
    },
  };
}
