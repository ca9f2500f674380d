// A scripted stand-in for the orchestrator on 127.0.0.1:43117, for what a real one cannot be made
// to do on cue (a refusal now and an answer later, a frame sent twice, a body that breaks a view).
// It keeps the real one's request checks: origin, then host, then token.
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { WebSocketServer } from "ws";

export const ALLOWED_ORIGINS = ["dovrik://localhost", "http://dovrik.localhost", "https://dovrik.localhost"];
export const PORT = 43117;

function send(res, status, body, headers = {}) {
  const bytes = Buffer.isBuffer(body);
  const text = typeof body === "string" || bytes ? body : JSON.stringify(body) + "\n";
  res.writeHead(status, {
    "Content-Type": bytes ? "application/octet-stream" : typeof body === "string" ? "text/plain; charset=utf-8" : "application/json",
    ...headers,
  });
  res.end(text);
}

export function defaultRoutes() {
  return {
    "GET /api/health": () => [200, { status: "ok", version: "0.4.11" }],
    "GET /api/version": () => [200, { current: "0.4.11", status: "ok" }],
    "GET /api/state": () => [200, { tasks: [] }],
    "GET /api/settings": () => [
      200,
      {
        configured: true,
        producer_live: false,
        git_available: true,
        chat_models: [{ id: "deepseek-chat" }],
        code_models: [{ id: "deepseek-coder" }],
        chat_default: "deepseek-chat",
        code_default: "deepseek-coder",
      },
    ],
    "GET /api/auth/status": () => [200, { configured: true, logged_in: false, nickname: "", email: "", pending: false }],
    "POST /api/clientlog": () => [200, { status: "ok" }],
    "GET /api/report": () => [
      200,
      { can_send: false, reason: "not_logged_in", log_path: "/tmp/orchestrator.log", body: "", truncated: false },
    ],
  };
}

// The settings route of an engine with a key and a running coding agent, working in `dir`.
export function folderSettings(dir, facts = {}) {
  return () => [
    200,
    {
      configured: true,
      producer_live: true,
      git_available: true,
      repo_dir: dir,
      code_models: [{ id: "deepseek-coder" }],
      chat_models: [{ id: "deepseek-chat" }],
      ...facts,
    },
  ];
}

export async function startFake({ token, routes = {}, onConnect, port = PORT } = {}) {
  const table = { ...defaultRoutes(), ...routes };
  // As the orchestrator's, the state answer carries its tag, and the health answer the tag of the
  // state the state route would give now.
  const stateTag = (state) => createHash("sha256").update(JSON.stringify(state)).digest("hex").slice(0, 16);
  const isObject = (v) => typeof v === "object" && v !== null && !Array.isArray(v) && !Buffer.isBuffer(v);
  const untagged = table["GET /api/state"];
  table["GET /api/state"] = (r) => {
    const [status, body] = untagged(r);
    return [status, status === 200 && isObject(body) ? { ...body, state_tag: stateTag(body) } : body];
  };
  if (!routes["GET /api/health"]) {
    const plain = table["GET /api/health"];
    table["GET /api/health"] = (r) => {
      const [status, body] = plain(r);
      const [, state] = table["GET /api/state"](r);
      return [status, isObject(state) && state.state_tag ? { ...body, state_tag: state.state_tag } : body];
    };
  }
  const requests = [];
  const handshakes = [];
  const sockets = new Set();
  let hosts = new Set();

  // Returns an error [status, body] or null.
  const check = (req) => {
    const origin = req.headers.origin ?? "";
    if (origin && !ALLOWED_ORIGINS.includes(origin)) return [403, { error: "origin not allowed" }];
    if (!hosts.has((req.headers.host ?? "").toLowerCase())) return [403, { error: "host not allowed" }];
    let t = req.headers["x-dovrik-token"];
    if (req.url?.startsWith("/ws")) {
      const protos = (req.headers["sec-websocket-protocol"] ?? "")
        .split(",")
        .map((s) => s.trim())
        .filter(Boolean);
      t = protos.length === 2 && protos[0] === "dovrik.v1" ? protos[1] : t;
    }
    if (!token || t !== token) return [401, { error: "unauthorized" }];
    return null;
  };

  const server = createServer((req, res) => {
    const origin = req.headers.origin ?? "";
    const cors = origin && ALLOWED_ORIGINS.includes(origin) ? { "Access-Control-Allow-Origin": origin, Vary: "Origin" } : {};
    if (origin && !ALLOWED_ORIGINS.includes(origin)) return send(res, 403, { error: "origin not allowed" });
    if (req.method === "OPTIONS") {
      res.writeHead(204, {
        ...cors,
        "Access-Control-Allow-Methods": "GET, POST, DELETE, OPTIONS",
        "Access-Control-Allow-Headers": "Content-Type, X-Dovrik-Token",
      });
      return res.end();
    }
    let body = "";
    req.on("data", (c) => {
      body += c;
      if (body.length > 1 << 20) req.destroy();
    });
    req.on("end", () => {
      const url = new URL(req.url ?? "/", "http://x");
      const rec = { method: req.method, path: url.pathname, query: url.search, headers: req.headers, body, at: Date.now() };
      requests.push(rec);
      const refused = check(req);
      if (refused) return send(res, refused[0], refused[1], cors);
      const route = table[`${req.method} ${url.pathname}`];
      if (!route) return send(res, 404, "404 page not found", cors);
      let parsed = null;
      try {
        parsed = body ? JSON.parse(body) : null;
      } catch {
        parsed = null;
      }
      // A route may answer later (a promise), as a busy orchestrator does.
      Promise.resolve(route({ ...rec, json: parsed })).then(([status, out]) => send(res, status, out, cors));
    });
  });

  const wss = new WebSocketServer({ noServer: true, handleProtocols: (protos) => (protos.has("dovrik.v1") ? "dovrik.v1" : false) });
  server.on("upgrade", (req, socket, head) => {
    handshakes.push({ protocols: req.headers["sec-websocket-protocol"] ?? "", origin: req.headers.origin ?? "", at: Date.now() });
    const refused = check(req);
    if (refused || !req.url?.startsWith("/ws")) {
      const [status, body] = refused ?? [404, { error: "not found" }];
      const text = JSON.stringify(body);
      socket.end(
        `HTTP/1.1 ${status} x\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n\r\n${text}`,
      );
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      sockets.add(ws);
      ws.on("close", () => sockets.delete(ws));
      onConnect?.(ws);
    });
  });

  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  const bound = server.address().port;
  hosts = new Set([`127.0.0.1:${bound}`, `localhost:${bound}`, `[::1]:${bound}`]);

  return {
    port: bound,
    requests,
    handshakes,
    routes: table,
    broadcast: (frame) => {
      for (const ws of sockets) ws.send(JSON.stringify(frame));
    },
    dropSockets: () => {
      for (const ws of sockets) ws.close(1001, "bye");
    },
    openSockets: () => sockets.size,
    close: async () => {
      for (const ws of sockets) ws.terminate();
      wss.close();
      server.closeAllConnections?.();
      await new Promise((r) => server.close(() => r()));
    },
  };
}
