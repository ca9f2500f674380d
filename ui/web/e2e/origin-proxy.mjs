// The desktop shell serves the page from dovrik://localhost, the one origin the orchestrator
// admits; a test browser can only serve it over http. This proxy stands where the orchestrator
// listens for the page and translates that one origin both ways, so every other origin, token
// and host check of the real orchestrator still applies unchanged.
import { createServer, request } from "node:http";
import { connect } from "node:net";

export function startOriginProxy({ listenPort, targetPort, pageOrigin, appOrigin }) {
  const mapHost = (h) =>
    h === `127.0.0.1:${listenPort}` ? `127.0.0.1:${targetPort}` : h === `localhost:${listenPort}` ? `localhost:${targetPort}` : h;
  const inbound = (headers) => {
    const out = { ...headers };
    if (out.origin === pageOrigin) out.origin = appOrigin;
    if (out.host) out.host = mapHost(out.host);
    return out;
  };
  const server = createServer((req, res) => {
    const up = request(
      { host: "127.0.0.1", port: targetPort, method: req.method, path: req.url, headers: inbound(req.headers) },
      (upRes) => {
        const headers = { ...upRes.headers };
        if (headers["access-control-allow-origin"] === appOrigin) headers["access-control-allow-origin"] = pageOrigin;
        res.writeHead(upRes.statusCode ?? 502, headers);
        upRes.pipe(res);
      },
    );
    up.on("error", () => {
      res.destroy();
    });
    req.pipe(up);
  });
  // WebSocket upgrades: the head with the translated headers, then bytes both ways unchanged.
  const tunnels = new Set();
  server.on("upgrade", (req, socket, head) => {
    tunnels.add(socket);
    socket.on("close", () => tunnels.delete(socket));
    const upstream = connect(targetPort, "127.0.0.1", () => {
      const headers = inbound(req.headers);
      let text = `${req.method} ${req.url} HTTP/1.1\r\n`;
      for (const [k, v] of Object.entries(headers)) {
        for (const one of Array.isArray(v) ? v : [v]) text += `${k}: ${one}\r\n`;
      }
      upstream.write(text + "\r\n");
      if (head?.length) upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    const end = () => {
      upstream.destroy();
      socket.destroy();
    };
    upstream.on("error", end);
    socket.on("error", end);
    upstream.on("close", end);
    socket.on("close", end);
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(listenPort, "127.0.0.1", () =>
      resolve({
        close: () =>
          new Promise((r) => {
            server.close(() => r());
            // A stopped orchestrator drops its sockets; so does its stand-in.
            server.closeAllConnections?.();
            for (const t of tunnels) t.destroy();
          }),
      }),
    );
  });
}
