// The official MCP client against the orchestrator's /mcp over Streamable HTTP, with the
// code-lane token as the coding agent sends it: connect, list, call, and abort a call in flight.
// Exits non-zero with a reason on the first expectation that fails; never prints the token.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const url = new URL(process.env.DOVRIK_MCP_URL);
const token = process.env.DOVRIK_MCP_TOKEN;
const expected = JSON.parse(process.env.DOVRIK_MCP_TOOLS);

function check(ok, what) {
  if (!ok) {
    console.error(`FAIL: ${what}`);
    process.exit(1);
  }
}

// Every exchange as the wire saw it, so the test can look at what the client does not show.
const exchanges = [];
async function recordingFetch(input, init) {
  const entry = { method: init?.method ?? "GET", body: String(init?.body ?? ""), status: 0, text: null };
  exchanges.push(entry);
  const res = await fetch(input, init);
  entry.status = res.status;
  entry.text = await res.clone().text();
  return res;
}

const transport = new StreamableHTTPClientTransport(url, {
  requestInit: { headers: { "X-Dovrik-Token": token } },
  fetch: recordingFetch,
});
const client = new Client({ name: "dovrik-blackbox", version: "1.0.0" });
await client.connect(transport);
check(/^[0-9a-f]{32}$/.test(transport.sessionId ?? ""), `session id ${transport.sessionId}`);
check(client.getServerVersion()?.name === "dovrik-preview", "server name");

const { tools } = await client.listTools();
const names = tools.map((t) => t.name);
check(JSON.stringify(names) === JSON.stringify(expected), `tools ${JSON.stringify(names)}`);
check(tools.every((t) => t.inputSchema?.type === "object"), "every schema is an object");

const made = await client.callTool({
  name: "create_document",
  arguments: { path: "sdk/보고서.docx", markdown: "# 분기 보고\n\n- 매출 증가\n- 비용 감소\n" },
});
check(!made.isError, `create_document failed: ${JSON.stringify(made)}`);
check(made.content?.[0]?.text?.startsWith("created sdk/보고서.docx (Word 문서, "),
      `create_document said ${JSON.stringify(made.content)}`);
check(!("isError" in made) || made.isError === undefined, "a success carries no isError");

const refused = await client.callTool({ name: "sub_list", arguments: { colour: "red" } });
check(refused.isError === true, "an unknown argument is refused");
check(refused.content?.[0]?.text?.startsWith("넣을 수 없는 값이 있습니다"), `sub_list said ${JSON.stringify(refused.content)}`);

// A call still being worked on when the client gives up: the client sends notifications/cancelled
// and the server answers the call itself with an empty 202. The client may give up before the
// server has even read the long call; the same cancellation sent again until the call answers
// keeps the test from depending on that moment (a cancellation never starts anything).
const lines = [];
for (let i = 0; i < 100000; i++) lines.push(`## 항목 ${i}\n\n- 내용 ${i} **굵게** _기울임_\n`);
const controller = new AbortController();
const slow = client.callTool(
  { name: "create_document", arguments: { path: "sdk/big.docx", markdown: lines.join("") } },
  undefined,
  { signal: controller.signal, timeout: 600000 },
);
const call = () => exchanges.find((e) => e.body.includes("sdk/big.docx"));
const cancel = () => exchanges.find((e) => e.body.includes("notifications/cancelled"));
const startedAt = Date.now();
while (!call() && Date.now() - startedAt < 60000) await new Promise((r) => setTimeout(r, 10));
controller.abort("the user moved on");
let aborted = false;
try {
  await slow;
} catch {
  aborted = true;
}
check(aborted, "the aborted call did not reject");

const until = Date.now() + 300000;
while (!cancel() && Date.now() < until) await new Promise((r) => setTimeout(r, 10));
check(cancel(), "the client sent no notifications/cancelled");
const again = cancel().body;
while (call().text === null && Date.now() < until) {
  await fetch(url, {
    method: "POST",
    headers: { "X-Dovrik-Token": token, "Mcp-Session-Id": transport.sessionId, "Content-Type": "application/json" },
    body: again,
  });
  await new Promise((r) => setTimeout(r, 50));
}
while (cancel().text === null && Date.now() < until) await new Promise((r) => setTimeout(r, 10));
check(cancel().status === 202 && cancel().text === "", `cancel answered ${JSON.stringify(cancel())}`);
const cancelled = JSON.parse(cancel().body);
check(cancelled.params?.requestId === JSON.parse(call().body).id, "the cancel names the call");
check(call().status === 202 && call().text === "", `the call answered ${call()?.status} ${call()?.text?.slice(0, 200)}`);

await client.close();
console.log("ok");
