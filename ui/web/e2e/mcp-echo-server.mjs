#!/usr/bin/env node
// A minimal MCP server over standard input and output (newline-delimited JSON-RPC), offering one
// tool: what the coding agent connects to when a browser case adds a local MCP server.
import { createInterface } from "node:readline";

const send = (msg) => process.stdout.write(JSON.stringify({ jsonrpc: "2.0", ...msg }) + "\n");

createInterface({ input: process.stdin }).on("line", (line) => {
  let req;
  try {
    req = JSON.parse(line);
  } catch {
    return;
  }
  if (req.id === undefined) return;
  switch (req.method) {
    case "initialize":
      send({
        id: req.id,
        result: {
          protocolVersion: req.params?.protocolVersion ?? "2024-11-05",
          capabilities: { tools: {} },
          serverInfo: { name: "echo", version: "1.0.0" },
        },
      });
      break;
    case "tools/list":
      send({
        id: req.id,
        result: {
          tools: [
            { name: "echo", description: "Echo the text back", inputSchema: { type: "object", properties: { text: { type: "string" } } } },
          ],
        },
      });
      break;
    case "tools/call":
      send({ id: req.id, result: { content: [{ type: "text", text: String(req.params?.arguments?.text ?? "") }] } });
      break;
    case "ping":
      send({ id: req.id, result: {} });
      break;
    default:
      send({ id: req.id, error: { code: -32601, message: "method not found" } });
  }
});
