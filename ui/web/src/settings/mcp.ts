// The rules of the MCP-server section: the command line both ways, the editor's form and checks,
// the pasted-snippet import and the status text.
export interface McpServer {
  name: string;
  type: "local" | "remote";
  command?: string[];
  url?: string;
  env?: Record<string, string>;
  headers?: Record<string, string>;
  enabled: boolean;
}

export interface McpRow {
  key: string;
  value: string;
  masked: boolean;
}

export interface McpForm {
  name: string;
  type: "local" | "remote";
  command: string;
  url: string;
  rows: McpRow[];
  enabled: boolean;
}

export const MASK = "***";
export const RESERVED = "dovrik";
const NAME_RE = /^[A-Za-z0-9_-]{1,64}$/;

export const TEXTS = {
  unclosedQuote: "명령의 따옴표가 닫히지 않았어요",
  nameRequired: "서버 이름이 필요해요",
  nameChars: "서버 이름은 영문 · 숫자 · - · _ 만 쓸 수 있어요",
  reserved: "dovrik 는 앱이 쓰는 이름이에요",
  emptyValue: " 의 값이 비어 있어요",
  needUrl: "원격 MCP 는 http(s) URL 이 필요해요",
  needCommand: "로컬 MCP 는 실행 명령이 필요해요 (예: npx -y @modelcontextprotocol/server-everything)",
  duplicate: "같은 이름의 서버가 이미 있어요: ",
  duplicateKey: " 이름이 두 번 있어요 — 한 이름에 값 하나만 쓸 수 있어요",
  renameMasked: " 의 값을 다시 넣어 주세요 — 이름을 바꾸면 저장된 값은 옮겨지지 않아요",
  notJson: "JSON 으로 읽을 수 없어요 — 중괄호부터 끝까지 그대로 붙여 넣어 주세요",
  notObject: "서버 설정이 든 JSON 객체가 아니에요",
  noneFound: "여기서 MCP 서버를 찾지 못했어요 — command 나 url 이 있는 항목이 필요해요",
} as const;

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function stringMap(v: unknown): Record<string, string> | undefined {
  if (!isObj(v)) return undefined;
  const out: Record<string, string> = {};
  for (const [k, x] of Object.entries(v)) {
    if (typeof x === "string") out[k] = x;
    else if (typeof x === "number" && Number.isFinite(x)) out[k] = String(x);
  }
  return Object.keys(out).length ? out : undefined;
}

// The stored servers as the settings answer gives them.
export function serversOf(v: unknown): McpServer[] {
  if (!Array.isArray(v)) return [];
  const out: McpServer[] = [];
  for (const s of v) {
    if (!isObj(s) || typeof s.name !== "string") continue;
    const remote = s.type === "remote";
    const server: McpServer = { name: s.name, type: remote ? "remote" : "local", enabled: s.enabled !== false };
    if (remote) {
      server.url = typeof s.url === "string" ? s.url : "";
      const h = stringMap(s.headers);
      if (h) server.headers = h;
    } else {
      server.command = Array.isArray(s.command) ? s.command.filter((a): a is string => typeof a === "string") : [];
      const e = stringMap(s.env);
      if (e) server.env = e;
    }
    out.push(server);
  }
  return out;
}

function quoteArg(a: string): string {
  if (a !== "" && !/[\s"']/.test(a)) return a;
  if (/["\\]/.test(a)) {
    if (!a.includes("'")) return "'" + a + "'";
    return '"' + a.replace(/["\\]/g, (c) => "\\" + c) + '"';
  }
  return '"' + a + '"';
}

export function commandLine(args: readonly string[]): string {
  return args.map(quoteArg).join(" ");
}

export function parseCommandLine(line: string): { args: string[] } | { error: string } {
  const args: string[] = [];
  let cur = "";
  let inArg = false;
  let i = 0;
  while (i < line.length) {
    const c = line[i];
    if (/\s/.test(c)) {
      if (inArg) args.push(cur);
      cur = "";
      inArg = false;
      i++;
      continue;
    }
    if (c === '"' || c === "'") {
      inArg = true;
      i++;
      let closed = false;
      while (i < line.length) {
        const d = line[i];
        if (d === c) {
          closed = true;
          i++;
          break;
        }
        if (c === '"' && d === "\\" && (line[i + 1] === '"' || line[i + 1] === "\\")) {
          cur += line[i + 1];
          i += 2;
          continue;
        }
        cur += d;
        i++;
      }
      if (!closed) return { error: TEXTS.unclosedQuote };
      continue;
    }
    cur += c;
    inArg = true;
    i++;
  }
  if (inArg) args.push(cur);
  return { args };
}

export function formOf(s: McpServer | null): McpForm {
  if (!s) return { name: "", type: "local", command: "", url: "", rows: [], enabled: true };
  const map = (s.type === "remote" ? s.headers : s.env) ?? {};
  const rows = Object.keys(map)
    .sort()
    .map((key) => (map[key] === MASK ? { key, value: "", masked: true } : { key, value: map[key], masked: false }));
  return {
    name: s.name,
    type: s.type === "remote" ? "remote" : "local",
    command: commandLine(s.command ?? []),
    url: s.url ?? "",
    rows,
    enabled: s.enabled,
  };
}

function nameError(name: string): string | null {
  if (!NAME_RE.test(name)) return TEXTS.nameChars;
  if (name === RESERVED) return TEXTS.reserved;
  return null;
}

// The editor's server, or the first failing rule. `editing` is the stored name being edited
// (null for a new server).
export function serverFromForm(f: McpForm, list: readonly McpServer[], editing: string | null): { server: McpServer } | { error: string } {
  const name = f.name.trim();
  if (!name) return { error: TEXTS.nameRequired };
  const bad = nameError(name);
  if (bad) return { error: bad };
  const map: Record<string, string> = {};
  for (const r of f.rows) {
    const key = r.key.trim();
    if (!key) continue;
    // Two rows of one name would keep one value and drop the other (often a secret) unseen.
    if (Object.hasOwn(map, key)) return { error: '"' + key + '"' + TEXTS.duplicateKey };
    if (r.masked) {
      // Stored values are found by the server's name, so a renamed server cannot keep them.
      if (editing !== null && name !== editing) return { error: key + TEXTS.renameMasked };
      map[key] = MASK;
      continue;
    }
    if (r.value === "") return { error: key + TEXTS.emptyValue };
    map[key] = r.value;
  }
  const hasMap = Object.keys(map).length > 0;
  let server: McpServer;
  if (f.type === "remote") {
    const url = f.url.trim();
    if (!/^https?:\/\//.test(url)) return { error: TEXTS.needUrl };
    server = { name, type: "remote", url, enabled: f.enabled };
    if (hasMap) server.headers = map;
  } else {
    const parsed = parseCommandLine(f.command);
    if ("error" in parsed) return parsed;
    if (!parsed.args.length || parsed.args[0] === "") return { error: TEXTS.needCommand };
    server = { name, type: "local", command: parsed.args, enabled: f.enabled };
    if (hasMap) server.env = map;
  }
  if (list.some((s) => s.name === name && s.name !== editing)) return { error: TEXTS.duplicate + name };
  return { server };
}

// The list after the editor's save: a new server goes last, an edited one keeps its place.
export function withServer(list: readonly McpServer[], server: McpServer, editing: string | null): McpServer[] {
  if (editing === null) return [...list, server];
  return list.map((s) => (s.name === editing ? server : s));
}

export interface McpImport {
  servers: McpServer[];
}

// A pasted snippet in the usual mcpServers form (or a bare server map).
export function parseImport(text: string): McpImport | { error: string } {
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    return { error: TEXTS.notJson };
  }
  if (!isObj(data)) return { error: TEXTS.notObject };
  const map = isObj(data.mcpServers) ? data.mcpServers : isObj(data.mcp) ? data.mcp : isObj(data.servers) ? data.servers : data;
  const servers: McpServer[] = [];
  for (const [name, e] of Object.entries(map)) {
    if (!isObj(e)) continue;
    const enabled = !(e.enabled === false || e.disabled === true);
    if (typeof e.url === "string" && e.url.trim()) {
      const s: McpServer = { name, type: "remote", url: e.url.trim(), enabled };
      const h = stringMap(e.headers);
      if (h) s.headers = h;
      servers.push(s);
      continue;
    }
    const command: string[] = [];
    if (Array.isArray(e.command)) for (const a of e.command) command.push(String(a));
    else if (typeof e.command === "string" && e.command.trim()) command.push(e.command.trim());
    if (Array.isArray(e.args)) for (const a of e.args) command.push(String(a));
    const args = command.filter((a) => a !== "");
    if (!args.length) continue;
    const s: McpServer = { name, type: "local", command: args, enabled };
    const env = stringMap(e.env !== undefined ? e.env : e.environment);
    if (env) s.env = env;
    servers.push(s);
  }
  if (!servers.length) return { error: TEXTS.noneFound };
  for (const s of servers) {
    if (!NAME_RE.test(s.name)) return { error: TEXTS.nameChars + ": " + s.name };
    if (s.name === RESERVED) return { error: TEXTS.reserved };
  }
  return { servers };
}

export function importSummary(servers: readonly McpServer[]): string {
  const parts = servers.map((s) => {
    const map = s.type === "remote" ? s.headers : s.env;
    const n = map ? Object.keys(map).length : 0;
    return s.name + " · " + s.type + (n ? " · " + (s.type === "remote" ? "헤더" : "환경변수") + n + "개" : "");
  });
  return "읽은 서버 " + servers.length + "개 — " + parts.join(" , ");
}

// Imported servers replace stored ones of the same name and go to the end, in their order.
export function mergeImport(list: readonly McpServer[], imported: readonly McpServer[]): McpServer[] {
  const names = new Set(imported.map((s) => s.name));
  return [...list.filter((s) => !names.has(s.name)), ...imported];
}

export interface McpStatusEntry {
  status?: string;
  error?: string;
}

export interface McpStatus {
  live: boolean;
  servers: Record<string, McpStatusEntry>;
}

export function statusOf(v: unknown): McpStatus {
  const out: McpStatus = { live: false, servers: {} };
  if (!isObj(v)) return out;
  out.live = v.live === true;
  if (isObj(v.servers)) {
    for (const [k, e] of Object.entries(v.servers)) {
      if (isObj(e))
        out.servers[k] = { status: typeof e.status === "string" ? e.status : "", error: typeof e.error === "string" ? e.error : "" };
    }
  }
  return out;
}

export function statusText(s: McpServer, st: McpStatus): { text: string; cls: "ok" | "bad" | ""; title?: string } | null {
  if (!s.enabled) return { text: "꺼짐", cls: "" };
  const e = st.live ? st.servers[s.name] : undefined;
  if (!e) return null;
  switch (e.status) {
    case "connected":
      return { text: "● 연결됨", cls: "ok" };
    case "failed": {
      const err = (e.error ?? "").replace(/\s+/g, " ").trim();
      const chars = [...err];
      const cut = chars.length > 60 ? chars.slice(0, 60).join("") + "…" : err;
      return { text: "[!] 연결 실패" + (err ? " — " + cut : ""), cls: "bad", title: e.error || undefined };
    }
    case "needs_auth":
    case "needs_client_registration":
      return { text: "[!] 로그인이 필요한 서버", cls: "bad" };
    case "disabled":
      return { text: "꺼짐", cls: "" };
    default:
      return { text: e.status ?? "", cls: "" };
  }
}
