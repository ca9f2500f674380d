// The page's whole wire layer to the local API: one function per route, the token header on every
// request, and failed answers turned into ApiError.
import {
  ABANDONED_TEXT,
  ApiError,
  NoAnswerError,
  TIMED_OUT_TEXT,
  bytesErrorMessage,
  jsonErrorMessage,
  paymentErrorMessage,
  textErrorMessage,
} from "./errors";
import { apiHost } from "./address";
import { knockingHeld, orchestratorView } from "./orchestrator";
import { launchToken } from "./token";
import { StateMerge } from "./stateMerge";
import type {
  AuthStatus,
  ClientLogRecord,
  CreateTaskRequest,
  DeviceRecord,
  EngineFacts,
  Gate,
  MessageRequest,
  ReportPreview,
  Restore,
  SettingsSave,
  State,
  SubsessionPolicy,
  ToolFrame,
  VersionInfo,
  WorkplanSnapshot,
} from "./types";

export const API_HOST = apiHost();
export const HTTP_BASE = "http://" + API_HOST;
export const WS_BASE = "ws://" + API_HOST;
export const TOKEN_HEADER = "X-Dovrik-Token";

type Method = "GET" | "POST" | "DELETE";
type Body = Record<string, unknown> | undefined;

// Members left undefined are not sent, so a partial save carries only what the caller gave.
function encodeBody(body: Body): string | undefined {
  if (body === undefined) return undefined;
  return JSON.stringify(body);
}

function headers(extra?: Record<string, string>, withContentType = true): Record<string, string> {
  const h: Record<string, string> = {};
  if (withContentType) h["Content-Type"] = "application/json";
  if (extra) Object.assign(h, extra);
  // The token always wins over a caller's header of the same name.
  for (const k of Object.keys(h)) if (k.toLowerCase() === TOKEN_HEADER.toLowerCase()) delete h[k];
  h[TOKEN_HEADER] = launchToken();
  return h;
}

async function readJson(res: Response): Promise<unknown> {
  let text = "";
  try {
    text = await res.text();
  } catch {
    return null;
  }
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// How long the state poll (and the question it reads) waits: a stopped orchestrator keeps its
// sockets open, so without a limit a poll would wait for as long as it stays stopped.
export const POLL_TIMEOUT_MS = 4000;
// The start's own questions: a program that takes the connection and never answers must still end
// the start (as "응답 없음" with a retry) rather than hold it for ever. The version comes over the
// network behind the orchestrator, so it gets longer.
export const HEALTH_TIMEOUT_MS = POLL_TIMEOUT_MS;
export const START_TIMEOUT_MS = 15_000;
export const VERSION_TIMEOUT_MS = 30_000;

interface RequestOptions {
  // The request fails as unanswered after this long, its body included.
  timeoutMs?: number;
  // A send the composer waits on: `abandonSends` gives up on it.
  abandonable?: boolean;
}

const waitingSends = new Set<AbortController>();

// Told whenever the orchestrator took a request that asks it to change something: what the user
// just did (a new conversation, a message, a deletion, a saved setting) is then asked for at once,
// whether or not a frame on the event socket announces it. A refusal changed nothing.
const changeListeners = new Set<() => void>();

export function onChangeTaken(fn: () => void): () => void {
  changeListeners.add(fn);
  return () => changeListeners.delete(fn);
}

function changeTaken(method: Method): void {
  if (method === "GET") return;
  for (const fn of [...changeListeners]) fn();
}

// Gives up on every send the user is waiting on. The orchestrator may still have read the request
// and act on it when it answers again; only the page stops waiting.
export function abandonSends(): void {
  for (const c of waitingSends) c.abort(new NoAnswerError(ABANDONED_TEXT));
  waitingSends.clear();
}

// Runs one request, its body included, under the options' time-out and abandon signal.
async function guarded<T>(opts: RequestOptions, run: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const ctl = new AbortController();
  const timer = opts.timeoutMs ? setTimeout(() => ctl.abort(new NoAnswerError(TIMED_OUT_TEXT)), opts.timeoutMs) : undefined;
  if (opts.abandonable) waitingSends.add(ctl);
  try {
    const v = await run(ctl.signal);
    if (ctl.signal.aborted) throw ctl.signal.reason;
    return v;
  } catch (e) {
    if (ctl.signal.aborted) throw ctl.signal.reason instanceof Error ? ctl.signal.reason : new NoAnswerError();
    throw e;
  } finally {
    if (timer !== undefined) clearTimeout(timer);
    waitingSends.delete(ctl);
  }
}

async function send(path: string, init: RequestInit): Promise<Response> {
  // The address is another program's: the token is not offered to it, and the cause is the answer.
  if (knockingHeld()) throw new NoAnswerError(orchestratorView().cause);
  try {
    return await fetch(HTTP_BASE + path, init);
  } catch {
    throw new NoAnswerError();
  }
}

function jsonRequest<T = unknown>(method: Method, path: string, body?: Body, opts: RequestOptions = {}): Promise<T> {
  return guarded(opts, async (signal) => {
    const res = await send(path, { method, headers: headers(), body: encodeBody(body), signal });
    const data = await readJson(res);
    if (!res.ok) throw new ApiError(jsonErrorMessage(data, res.status), res.status);
    changeTaken(method);
    return data as T;
  });
}

async function paymentRequest<T = unknown>(method: Method, path: string, body?: Body): Promise<T> {
  const res = await send(path, { method, headers: headers(), body: encodeBody(body) });
  const data = await readJson(res);
  if (!res.ok) throw new ApiError(paymentErrorMessage(data, res.status), res.status);
  changeTaken(method);
  return data as T;
}

function textRequest(method: Method, path: string, opts: RequestOptions = {}): Promise<string> {
  return guarded(opts, async (signal) => {
    const res = await send(path, { method, headers: headers(), signal });
    let text = "";
    try {
      text = await res.text();
    } catch {
      text = "";
    }
    if (!res.ok) throw new ApiError(textErrorMessage(text, res.status), res.status);
    return text;
  });
}

async function bytesRequest(path: string): Promise<ArrayBuffer> {
  const res = await send(path, { method: "GET", headers: headers(undefined, false) });
  if (!res.ok) throw new ApiError(bytesErrorMessage(res.status), res.status);
  return res.arrayBuffer();
}

function query(params: Record<string, string | undefined>): string {
  const parts: string[] = [];
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined) continue;
    parts.push(encodeURIComponent(k) + "=" + encodeURIComponent(v));
  }
  return parts.length ? "?" + parts.join("&") : "";
}

const enc = encodeURIComponent;

async function nullOn404<T>(p: Promise<T>): Promise<T | null> {
  try {
    return await p;
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) return null;
    throw e;
  }
}

// ---- core and conversations ----

const stateMerge = new StateMerge();

export const getHealth = (timeoutMs = HEALTH_TIMEOUT_MS) =>
  jsonRequest<{ status?: string; version?: string }>("GET", "/api/health", undefined, { timeoutMs });
export const getVersion = () => jsonRequest<VersionInfo>("GET", "/api/version", undefined, { timeoutMs: VERSION_TIMEOUT_MS });
export async function openVersionDownload(): Promise<void> {
  try {
    await jsonRequest("POST", "/api/version/open");
  } catch {
    // the banner has nothing to show for it
  }
}
// Whether the orchestrator still answers at all, and the tags of its state and of the account
// status: the cheapest question it takes.
export const pingOrchestrator = () =>
  jsonRequest<{ status?: string; state_tag?: string; auth_tag?: string }>("GET", "/api/health", undefined, {
    timeoutMs: POLL_TIMEOUT_MS,
  });
export async function fetchState(): Promise<State> {
  return stateMerge.merge(await textRequest("GET", "/api/state", { timeoutMs: POLL_TIMEOUT_MS }));
}
export const getSettings = () => jsonRequest<EngineFacts>("GET", "/api/settings", undefined, { timeoutMs: START_TIMEOUT_MS });
export function saveSettings(s: SettingsSave) {
  const body: Record<string, unknown> = { ...s };
  // The key member is always present: empty means "keep the stored one".
  body.deepseek_api_key = s.deepseek_api_key ?? "";
  return jsonRequest<EngineFacts>("POST", "/api/settings", body);
}
export const discoverModels = (provider: string) => jsonRequest<{ discovery?: unknown }>("POST", "/api/models/discover", { provider });
export function createTask(r: CreateTaskRequest) {
  return jsonRequest<{ task_id: string }>(
    "POST",
    "/api/tasks",
    {
      kind: r.kind ?? "code",
      instruction: r.instruction,
      mode: r.mode,
      attachments: r.attachments,
      model: r.model,
      assemble: r.assemble,
      reasoning: r.reasoning,
      subsessions: r.subsessions,
      start_plan: r.start_plan ? true : undefined,
    },
    { abandonable: true },
  );
}
export const deleteAllTasks = () => jsonRequest("DELETE", "/api/tasks");
export const deleteTask = (id: string) => jsonRequest("DELETE", "/api/tasks/" + enc(id));
export function sendMessage(id: string, m: MessageRequest) {
  return jsonRequest(
    "POST",
    "/api/tasks/" + enc(id) + "/message",
    {
      text: m.text,
      attachments: m.attachments,
      model: m.model,
      mode: m.mode,
      assemble: m.assemble,
      reasoning: m.reasoning,
      subsessions: m.subsessions,
      start_plan: m.start_plan ? true : undefined,
    },
    { abandonable: true },
  );
}
export const forkTask = (id: string, at: string, inclusive: boolean) =>
  jsonRequest<{ task_id: string; copied?: number; restore?: Restore }>("POST", "/api/tasks/" + enc(id) + "/fork", { at, inclusive });
export const rewindTask = (id: string, at: string, files = false) =>
  jsonRequest<{
    removed?: number;
    restore?: Restore;
    files_rewound?: boolean;
    files_saved?: string;
    files_saved_note?: string;
  }>("POST", "/api/tasks/" + enc(id) + "/rewind", { at, files });
export const stopTask = (id: string) => jsonRequest("POST", "/api/tasks/" + enc(id) + "/stop", undefined, { abandonable: true });
export const getGate = (id: string) =>
  nullOn404(jsonRequest<Gate>("GET", "/api/tasks/" + enc(id) + "/gate", undefined, { timeoutMs: POLL_TIMEOUT_MS }));
export const sendDecision = (id: string, choice: string, note?: string, permission_id?: string) =>
  jsonRequest("POST", "/api/tasks/" + enc(id) + "/decision", { choice, note, permission_id }, { abandonable: true });
export const getToolOutput = (id: string, call: string) =>
  nullOn404(jsonRequest<ToolFrame>("GET", "/api/tasks/" + enc(id) + "/toolout/" + enc(call)));
export const getAuthStatus = () => jsonRequest<AuthStatus>("GET", "/api/auth/status", undefined, { timeoutMs: START_TIMEOUT_MS });
export const startLogin = () => jsonRequest("POST", "/api/auth/login");
export const logout = () => jsonRequest("POST", "/api/auth/logout");
export const readWorkspaceFile = (path: string, dir?: string) =>
  jsonRequest<{
    path: string;
    content?: string;
    size: number;
    truncated?: boolean;
    binary?: boolean;
    document?: string;
    document_error?: string;
  }>("GET", "/api/workspace/file" + query({ path, dir: dir || undefined }));
export const statWorkspaceFile = (path: string) =>
  jsonRequest<{ path: string; size: number }>("GET", "/api/workspace/file" + query({ path, stat: "1" }));
export const readWorkspaceBytes = (path: string, dir?: string) =>
  bytesRequest("/api/workspace/file" + query({ path, raw: "1", dir: dir || undefined }));
export const openWorkspaceFile = (path: string) => jsonRequest("POST", "/api/workspace/open", { path });
export const revealWorkspaceFile = (path: string) => jsonRequest("POST", "/api/workspace/reveal", { path });

// Fire and forget; allowed to outlive the page; never throws.
export function postClientLog(rec: ClientLogRecord): void {
  if (knockingHeld()) return;
  try {
    fetch(HTTP_BASE + "/api/clientlog", {
      method: "POST",
      headers: headers(),
      body: JSON.stringify(rec),
      keepalive: true,
    }).catch(() => undefined);
  } catch {
    // swallowed on purpose
  }
}

export const getReportPreview = () => jsonRequest<ReportPreview>("GET", "/api/report");
export const sendReport = (kind: string, summary: string) =>
  jsonRequest<{ sent: boolean; stored?: boolean; reason?: string }>("POST", "/api/report", { kind, summary });

// ---- work plans and previews ----

export const getWorkplan = (dir?: string) => jsonRequest<WorkplanSnapshot>("GET", "/api/workplan" + query({ dir: dir || undefined }));
export const startWorkplan = (dir: string, opts: { model?: string; reasoning?: string; subsessions?: SubsessionPolicy } = {}) =>
  jsonRequest<Record<string, unknown>>("POST", "/api/workplan", {
    dir,
    model: opts.model,
    reasoning: opts.reasoning,
    subsessions: opts.subsessions,
  });
export const probePreview = (url: string) =>
  jsonRequest<{ url: string; reachable: boolean; status?: number; refusal?: string }>("GET", "/api/preview/probe" + query({ url }));

// ---- skills and MCP status ----

export const listSkills = () => jsonRequest<{ library_dir?: string; groups?: unknown[] }>("GET", "/api/skills");
export const saveSkill = (s: { folder?: string; name: string; description: string; content: string; always_on?: boolean }) =>
  jsonRequest("POST", "/api/skills", {
    folder: s.folder ?? "",
    name: s.name,
    description: s.description,
    content: s.content,
    always_on: s.always_on,
  });
export const setSkillState = (name: string, enabled?: boolean, always_on?: boolean) =>
  jsonRequest("POST", "/api/skills/state", { name, enabled, always_on });
export const deleteSkill = (folder: string) => jsonRequest("POST", "/api/skills/delete", { folder });
export const readSkillFile = (dir: string, path: string) => jsonRequest("GET", "/api/skills/file" + query({ dir, path }));
export const writeSkillFile = (folder: string, path: string, content: string, executable?: boolean) =>
  jsonRequest("POST", "/api/skills/file", { folder, path, content, executable });
export const deleteSkillFile = (folder: string, path: string) => jsonRequest("POST", "/api/skills/file/delete", { folder, path });
export const addSkillFile = (folder: string, source: string) => jsonRequest("POST", "/api/skills/file/add", { folder, source });
export const previewSkillImport = (path: string) => jsonRequest("POST", "/api/skills/import/preview", { path });
export const importSkills = (path: string, picks: unknown) => jsonRequest("POST", "/api/skills/import", { path, picks });
export const revealSkills = (dir?: string) => jsonRequest("POST", "/api/skills/reveal", { dir: dir ?? "" });
// `servers` maps a server's name to its state; servers the agent does not report are absent.
export const getMcpStatus = () =>
  jsonRequest<{ live?: boolean; servers?: Record<string, { status?: string; error?: string }> }>("GET", "/api/mcp/status");

// ---- account, plan and device ----

export const getPlanUsage = () => jsonRequest("GET", "/api/plan/usage");
export const getPlanSubscription = () => jsonRequest("GET", "/api/plan/subscription");
export async function getPlanTiers(): Promise<unknown[]> {
  const r = await jsonRequest<{ tiers?: unknown[] } | null>("GET", "/api/plan/tiers");
  return Array.isArray(r?.tiers) ? r.tiers : [];
}
export const getPlanPayments = () => jsonRequest<{ payments?: unknown[]; hasMore?: boolean }>("GET", "/api/plan/payments");
export const openSubscriptionPortal = () => jsonRequest("POST", "/api/plan/subscription/portal");
export const getGrobleStatus = () => jsonRequest("GET", "/api/plan/groble");
export const previewCheckout = (plan: string) => paymentRequest("GET", "/api/plan/checkout/preview" + query({ plan }));
export const checkout = (plan: string) => paymentRequest<{ plan?: string; amount?: number }>("POST", "/api/plan/checkout", { plan });
export const requestRefund = (payment: number) => paymentRequest("POST", "/api/plan/groble/refund", { payment });
export const openOrders = () => paymentRequest("POST", "/api/plan/groble/open", { target: "orders" });
export const getDevices = () => jsonRequest<{ devices?: DeviceRecord[] }>("GET", "/api/device");
export const resendDeviceCode = () => jsonRequest("POST", "/api/device/resend");
export const confirmDevice = (code: string) =>
  jsonRequest<{ result?: string; attempts_left?: number }>("POST", "/api/device/confirm", { code });
export const removeDevice = (id: string) => jsonRequest("DELETE", "/api/device/" + enc(id));
