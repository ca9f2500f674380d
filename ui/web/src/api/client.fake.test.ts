// Every ApiClient function over real HTTP against the scripted fake orchestrator: the routes the
// orchestrator does not serve yet are held to their wire form here.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import * as api from "./client";
import { ApiError } from "./errors";
import { setTokenForTest } from "./token";
// @ts-expect-error plain ES module without types
import { startFake } from "../../e2e/fake-orchestrator.mjs";

interface Rec {
  method: string;
  path: string;
  query: string;
  headers: Record<string, string>;
  body: string;
}
interface Fake {
  port: number;
  requests: Rec[];
  routes: Record<string, (r: Rec & { json: unknown }) => [number, unknown]>;
  close(): Promise<void>;
}

const TOKEN = "c".repeat(64);
let fake: Fake;

beforeAll(async () => {
  fake = await startFake({ token: TOKEN, port: 0 });
  setTokenForTest(TOKEN);
  const real = globalThis.fetch;
  vi.stubGlobal("fetch", (url: string, init: RequestInit) => real(url.replace("127.0.0.1:43117", "127.0.0.1:" + fake.port), init));
});

afterAll(async () => {
  vi.unstubAllGlobals();
  await fake.close();
});

// One row per function: the call, the route it must reach, the body it must send (undefined for
// none), and the answer the fake gives back.
const rows: [string, () => Promise<unknown>, string, string, unknown, unknown][] = [
  ["getHealth", () => api.getHealth(), "GET /api/health", "", undefined, { status: "ok", version: "1" }],
  ["pingOrchestrator", () => api.pingOrchestrator(), "GET /api/health", "", undefined, { status: "ok", version: "1" }],
  ["getVersion", () => api.getVersion(), "GET /api/version", "", undefined, { current: "1", status: "ok" }],
  ["openVersionDownload", () => api.openVersionDownload(), "POST /api/version/open", "", undefined, { opened: "https://x" }],
  ["getSettings", () => api.getSettings(), "GET /api/settings", "", undefined, { configured: true }],
  ["saveSettings", () => api.saveSettings({ providers: [] }), "POST /api/settings", "", { providers: [], deepseek_api_key: "" }, {}],
  ["discoverModels", () => api.discoverModels("openai"), "POST /api/models/discover", "", { provider: "openai" }, { discovery: {} }],
  [
    "createTask",
    () => api.createTask({ kind: "chat", instruction: "안녕", reasoning: "high" }),
    "POST /api/tasks",
    "",
    { kind: "chat", instruction: "안녕", reasoning: "high" },
    { task_id: "t" },
  ],
  ["deleteAllTasks", () => api.deleteAllTasks(), "DELETE /api/tasks", "", undefined, { deleted: 2 }],
  ["deleteTask", () => api.deleteTask("t1"), "DELETE /api/tasks/t1", "", undefined, { deleted: 1 }],
  [
    "sendMessage",
    () => api.sendMessage("t1", { text: "x", mode: "auto" }),
    "POST /api/tasks/t1/message",
    "",
    { text: "x", mode: "auto" },
    { task_id: "t1" },
  ],
  ["forkTask", () => api.forkTask("t1", "e1", true), "POST /api/tasks/t1/fork", "", { at: "e1", inclusive: true }, { task_id: "t2" }],
  ["rewindTask", () => api.rewindTask("t1", "e1", true), "POST /api/tasks/t1/rewind", "", { at: "e1", files: true }, { removed: 1 }],
  ["stopTask", () => api.stopTask("t1"), "POST /api/tasks/t1/stop", "", undefined, { status: "stopping" }],
  ["getGate", () => api.getGate("t1"), "GET /api/tasks/t1/gate", "", undefined, { reason: "accept-gate", turn: 1 }],
  [
    "sendDecision",
    () => api.sendDecision("t1", "once", "", "p1"),
    "POST /api/tasks/t1/decision",
    "",
    { choice: "once", note: "", permission_id: "p1" },
    { status: "accepted" },
  ],
  [
    "getToolOutput",
    () => api.getToolOutput("t1", "c1"),
    "GET /api/tasks/t1/toolout/c1",
    "",
    undefined,
    { call_id: "c1", seq: 3, mode: "replace", text: "x" },
  ],
  ["getAuthStatus", () => api.getAuthStatus(), "GET /api/auth/status", "", undefined, { configured: true, logged_in: false }],
  ["startLogin", () => api.startLogin(), "POST /api/auth/login", "", undefined, { status: "pending" }],
  ["logout", () => api.logout(), "POST /api/auth/logout", "", undefined, { status: "ok" }],
  [
    "readWorkspaceFile",
    () => api.readWorkspaceFile("docs/a b.md", "/w"),
    "GET /api/workspace/file",
    "?path=docs%2Fa%20b.md&dir=%2Fw",
    undefined,
    { path: "docs/a b.md", size: 1 },
  ],
  [
    "statWorkspaceFile",
    () => api.statWorkspaceFile("a.md"),
    "GET /api/workspace/file",
    "?path=a.md&stat=1",
    undefined,
    { path: "a.md", size: 1 },
  ],
  [
    "openWorkspaceFile",
    () => api.openWorkspaceFile("a.docx"),
    "POST /api/workspace/open",
    "",
    { path: "a.docx" },
    { path: "a.docx", kind: "Word 문서" },
  ],
  [
    "revealWorkspaceFile",
    () => api.revealWorkspaceFile("a.docx"),
    "POST /api/workspace/reveal",
    "",
    { path: "a.docx" },
    { path: "a.docx" },
  ],
  ["getReportPreview", () => api.getReportPreview(), "GET /api/report", "", undefined, { can_send: false }],
  [
    "sendReport",
    () => api.sendReport("render", "TypeError: x"),
    "POST /api/report",
    "",
    { kind: "render", summary: "TypeError: x" },
    { sent: true },
  ],
  ["getWorkplan", () => api.getWorkplan("/w"), "GET /api/workplan", "?dir=%2Fw", undefined, { dir: "/w", exists: false, seq: 1 }],
  [
    "startWorkplan",
    () => api.startWorkplan("/w", { model: "m" }),
    "POST /api/workplan",
    "",
    { dir: "/w", model: "m" },
    { start: { branch: "empty" } },
  ],
  [
    "probePreview",
    () => api.probePreview("http://localhost:5173/"),
    "GET /api/preview/probe",
    "?url=http%3A%2F%2Flocalhost%3A5173%2F",
    undefined,
    { reachable: true },
  ],
  ["listSkills", () => api.listSkills(), "GET /api/skills", "", undefined, { groups: [] }],
  [
    "saveSkill",
    () => api.saveSkill({ name: "n", description: "d", content: "c" }),
    "POST /api/skills",
    "",
    { folder: "", name: "n", description: "d", content: "c" },
    {},
  ],
  ["setSkillState", () => api.setSkillState("n", true), "POST /api/skills/state", "", { name: "n", enabled: true }, {}],
  ["deleteSkill", () => api.deleteSkill("f"), "POST /api/skills/delete", "", { folder: "f" }, {}],
  ["readSkillFile", () => api.readSkillFile("/s", "a.md"), "GET /api/skills/file", "?dir=%2Fs&path=a.md", undefined, {}],
  [
    "writeSkillFile",
    () => api.writeSkillFile("f", "a.sh", "x", true),
    "POST /api/skills/file",
    "",
    { folder: "f", path: "a.sh", content: "x", executable: true },
    {},
  ],
  ["deleteSkillFile", () => api.deleteSkillFile("f", "a.sh"), "POST /api/skills/file/delete", "", { folder: "f", path: "a.sh" }, {}],
  ["addSkillFile", () => api.addSkillFile("f", "/tmp/x"), "POST /api/skills/file/add", "", { folder: "f", source: "/tmp/x" }, {}],
  ["previewSkillImport", () => api.previewSkillImport("/tmp/s.zip"), "POST /api/skills/import/preview", "", { path: "/tmp/s.zip" }, {}],
  ["importSkills", () => api.importSkills("/tmp/s.zip", ["a"]), "POST /api/skills/import", "", { path: "/tmp/s.zip", picks: ["a"] }, {}],
  ["revealSkills", () => api.revealSkills("/s"), "POST /api/skills/reveal", "", { dir: "/s" }, {}],
  [
    "getMcpStatus",
    () => api.getMcpStatus(),
    "GET /api/mcp/status",
    "",
    undefined,
    { live: true, servers: { echo: { status: "connected" } } },
  ],
  ["getPlanUsage", () => api.getPlanUsage(), "GET /api/plan/usage", "", undefined, { unlimited: true }],
  ["getPlanSubscription", () => api.getPlanSubscription(), "GET /api/plan/subscription", "", undefined, {}],
  ["getPlanTiers", () => api.getPlanTiers(), "GET /api/plan/tiers", "", undefined, { tiers: [] }],
  ["getPlanPayments", () => api.getPlanPayments(), "GET /api/plan/payments", "", undefined, { payments: [], hasMore: false }],
  ["openSubscriptionPortal", () => api.openSubscriptionPortal(), "POST /api/plan/subscription/portal", "", undefined, {}],
  ["getGrobleStatus", () => api.getGrobleStatus(), "GET /api/plan/groble", "", undefined, {}],
  ["previewCheckout", () => api.previewCheckout("pro"), "GET /api/plan/checkout/preview", "?plan=pro", undefined, {}],
  ["checkout", () => api.checkout("pro"), "POST /api/plan/checkout", "", { plan: "pro" }, { plan: "pro", amount: 9900 }],
  ["requestRefund", () => api.requestRefund(7), "POST /api/plan/groble/refund", "", { payment: 7 }, {}],
  ["openOrders", () => api.openOrders(), "POST /api/plan/groble/open", "", { target: "orders" }, {}],
  ["getDevices", () => api.getDevices(), "GET /api/device", "", undefined, { devices: [] }],
  ["resendDeviceCode", () => api.resendDeviceCode(), "POST /api/device/resend", "", undefined, {}],
  ["confirmDevice", () => api.confirmDevice("123456"), "POST /api/device/confirm", "", { code: "123456" }, { result: "ok" }],
  ["removeDevice", () => api.removeDevice("d1"), "DELETE /api/device/d1", "", undefined, {}],
];

describe("every ApiClient function against the scripted fake", () => {
  it("covers the whole client", () => {
    const tested = new Set(rows.map((r) => r[0]));
    const exported = Object.entries(api)
      .filter(([, v]) => typeof v === "function")
      .map(([k]) => k)
      // abandonSends is no route: client.test.ts gives it a hung fetch.
      // onChangeTaken is no route: each row below checks that it hears of every change taken.
      .filter((k) => !["fetchState", "readWorkspaceBytes", "postClientLog", "abandonSends", "onChangeTaken"].includes(k));
    expect(exported.filter((k) => !tested.has(k))).toEqual([]);
  });

  for (const [name, call, route, query, body, answer] of rows) {
    it(name, async () => {
      fake.routes[route] = () => [200, answer];
      const before = fake.requests.length;
      let changes = 0;
      const off = api.onChangeTaken(() => changes++);
      const out = await call().finally(off);
      // A change the orchestrator took is asked for at once; a question changes nothing.
      expect([route, changes]).toEqual([route, route.startsWith("GET ") ? 0 : 1]);
      const [method, path] = route.split(" ");
      const rec = fake.requests.slice(before).find((r) => r.method === method && r.path === path);
      expect(rec, route).toBeDefined();
      expect(rec!.query).toBe(query);
      expect(rec!.headers["x-dovrik-token"]).toBe(TOKEN);
      expect(rec!.body === "" ? undefined : JSON.parse(rec!.body)).toEqual(body);
      if (name === "getPlanTiers") expect(out).toEqual([]);
      else if (name !== "openVersionDownload") expect(out).toEqual(answer);
    });
  }

  it("state, bytes and the client log over the wire", async () => {
    fake.routes["GET /api/state"] = () => [200, { tasks: [{ id: "a" }], running_task: "a" }];
    const s = await api.fetchState();
    expect(s.running_task).toBe("a");
    expect(await api.fetchState()).toBe(s);
    fake.routes["GET /api/workspace/file"] = () => [404, { error: "missing" }];
    await expect(api.readWorkspaceBytes("x.pdf")).rejects.toMatchObject({ status: 404, message: "파일을 읽지 못했어요 (404)" });
    const before = fake.requests.length;
    api.postClientLog({ kind: "error", message: "m", where: "w" });
    await vi.waitFor(() => expect(fake.requests.slice(before).some((r) => r.path === "/api/clientlog")).toBe(true));
  });

  it("refusals keep their status and the server's text", async () => {
    fake.routes["DELETE /api/tasks/t9"] = () => [409, { error: "task is running" }];
    fake.routes["POST /api/plan/checkout"] = () => [402, { error: "x", detail: { code: "ALREADY_SUBSCRIBED" } }];
    fake.routes["GET /api/tasks/t9/gate"] = () => [404, { error: "no pending decision for task t9" }];
    let changes = 0;
    const off = api.onChangeTaken(() => changes++);
    await expect(api.deleteTask("t9")).rejects.toEqual(new ApiError("task is running", 409));
    off();
    expect(changes).toBe(0);
    await expect(api.checkout("pro")).rejects.toMatchObject({ status: 402, message: "ALREADY_SUBSCRIBED" });
    expect(await api.getGate("t9")).toBeNull();
    setTokenForTest("");
    await expect(api.getHealth()).rejects.toMatchObject({ status: 401, message: "unauthorized" });
    setTokenForTest(TOKEN);
  });
});
