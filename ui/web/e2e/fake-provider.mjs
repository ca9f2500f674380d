// The loopback model provider of the C++ test build (tests/fakes/provider), as a program: started
// beside the orchestrator, scripted and read back over its control routes.
import { spawn } from "node:child_process";
import { request } from "node:http";
import { testBuildBin } from "./real-orchestrator.mjs";

export function fakeProviderBin() {
  return testBuildBin("DOVRIK_FAKE_PROVIDER_BIN", ["tests", "fakes", "provider", "fake-provider"], "fake provider");
}

function call(port, method, path, body) {
  return new Promise((resolveCall, reject) => {
    const data = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    const req = request(
      { host: "127.0.0.1", port, method, path, headers: data ? { "Content-Type": "application/json", "Content-Length": data.length } : {} },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (text += c));
        res.on("end", () => (res.statusCode === 200 ? resolveCall(text) : reject(new Error(`${path}: ${res.statusCode} ${text}`))));
      },
    );
    req.on("error", reject);
    req.end(data);
  });
}

export async function startFakeProvider() {
  const child = spawn(fakeProviderBin(), ["--port", "0"], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, ASAN_OPTIONS: "detect_leaks=0" },
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const port = await new Promise((resolvePort, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const line = out.split("\n")[0];
      if (out.includes("\n")) resolvePort(Number(line));
    });
    child.once("exit", (code) => reject(new Error(`fake provider exited (${code}): ${stderr}`)));
  });
  const exited = new Promise((r) => child.once("exit", r));
  return {
    port,
    baseURL: `http://127.0.0.1:${port}`,
    enqueue: (steps) => call(port, "POST", "/_fake/enqueue", steps),
    setDefault: (step) => call(port, "POST", "/_fake/default", step),
    setModels: (models) => call(port, "POST", "/_fake/models", { models }),
    requests: async () => JSON.parse(await call(port, "GET", "/_fake/requests")),
    stop: async () => {
      if (child.exitCode === null) child.kill("SIGTERM");
      await exited;
    },
  };
}
