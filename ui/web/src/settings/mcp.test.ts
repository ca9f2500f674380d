import { describe, expect, it } from "vitest";
import {
  commandLine,
  formOf,
  importSummary,
  mergeImport,
  parseCommandLine,
  parseImport,
  serverFromForm,
  serversOf,
  statusOf,
  statusText,
  type McpServer,
} from "./mcp";

describe("command line", () => {
  it.each([
    { line: 'npx -y "my server"', args: ["npx", "-y", "my server"] },
    { line: "  a   b ", args: ["a", "b"] },
    { line: `say 'it "is"' "a \\"q\\" \\\\ \\n"`, args: ["say", 'it "is"', 'a "q" \\ \\n'] },
    { line: "x \"\" ''", args: ["x", "", ""] },
    { line: 'pre"mid dle"post', args: ["premid dlepost"] },
    { line: "C:\\tools\\srv.exe --flag", args: ["C:\\tools\\srv.exe", "--flag"] },
  ])("$line parses", ({ line, args }) => expect(parseCommandLine(line)).toEqual({ args }));

  it("an unclosed quote is refused", () => {
    expect(parseCommandLine('npx "open')).toEqual({ error: "명령의 따옴표가 닫히지 않았어요" });
    expect(parseCommandLine("npx 'open")).toEqual({ error: "명령의 따옴표가 닫히지 않았어요" });
  });

  it.each([
    { args: ["npx", "-y", "two words"], line: 'npx -y "two words"' },
    { args: ['say "hi"'], line: `'say "hi"'` },
    { args: [`it's "x"`], line: `"it's \\"x\\""` },
    { args: ["C:\\dir\\a.exe"], line: "C:\\dir\\a.exe" },
    { args: ["a\\b c"], line: "'a\\b c'" },
    { args: [""], line: '""' },
    { args: ["it's"], line: `"it's"` },
  ])("$args writes as $line and reads back", ({ args, line }) => {
    expect(commandLine(args)).toBe(line);
    expect(parseCommandLine(line)).toEqual({ args });
  });
});

describe("editor", () => {
  const stored: McpServer[] = serversOf([
    { name: "ctx", type: "local", command: ["npx", "ctx"], env: { TOKEN: "***", MODE: "x" }, enabled: true },
    { name: "web", type: "remote", url: "https://a/mcp", headers: { Authorization: "***" }, enabled: false },
  ]);

  it("a masked row stays masked and goes back as ***; once replaced, an empty value is refused", () => {
    const f = formOf(stored[0]);
    expect(f.rows).toEqual([
      { key: "MODE", value: "x", masked: false },
      { key: "TOKEN", value: "", masked: true },
    ]);
    expect(serverFromForm(f, stored, "ctx")).toEqual({
      server: { name: "ctx", type: "local", command: ["npx", "ctx"], enabled: true, env: { MODE: "x", TOKEN: "***" } },
    });
    const unmasked = { ...f, rows: f.rows.map((r) => ({ ...r, masked: false })) };
    expect(serverFromForm(unmasked, stored, "ctx")).toEqual({ error: "TOKEN 의 값이 비어 있어요" });
  });

  it("a renamed server with masked values asks for them again", () => {
    const f = { ...formOf(stored[1]), name: "web2" };
    expect(serverFromForm(f, stored, "web")).toEqual({
      error: "Authorization 의 값을 다시 넣어 주세요 — 이름을 바꾸면 저장된 값은 옮겨지지 않아요",
    });
  });

  it.each([
    { f: { name: " " }, want: "서버 이름이 필요해요" },
    { f: { name: "my server" }, want: "서버 이름은 영문 · 숫자 · - · _ 만 쓸 수 있어요" },
    { f: { name: "dovrik" }, want: "dovrik 는 앱이 쓰는 이름이에요" },
    { f: { name: "a", command: "" }, want: "로컬 MCP 는 실행 명령이 필요해요 (예: npx -y @modelcontextprotocol/server-everything)" },
    { f: { name: "a", command: '"" x' }, want: "로컬 MCP 는 실행 명령이 필요해요 (예: npx -y @modelcontextprotocol/server-everything)" },
    { f: { name: "a", type: "remote" as const, url: "ftp://x" }, want: "원격 MCP 는 http(s) URL 이 필요해요" },
    { f: { name: "web", command: "x" }, want: "같은 이름의 서버가 이미 있어요: web" },
    // Two rows of one name: one typed value would be dropped without a word.
    {
      f: {
        name: "a",
        command: "x",
        rows: [
          { key: "TOKEN", value: "one", masked: false },
          { key: " TOKEN ", value: "two", masked: false },
        ],
      },
      want: '"TOKEN" 이름이 두 번 있어요 — 한 이름에 값 하나만 쓸 수 있어요',
    },
    {
      f: {
        name: "a",
        type: "remote" as const,
        url: "https://x",
        rows: [
          { key: "Authorization", value: "", masked: true },
          { key: "Authorization", value: "Bearer new", masked: false },
        ],
      },
      want: '"Authorization" 이름이 두 번 있어요 — 한 이름에 값 하나만 쓸 수 있어요',
    },
  ])("$f is refused: $want", ({ f, want }) => expect(serverFromForm({ ...formOf(null), ...f }, stored, null)).toEqual({ error: want }));
});

describe("JSON import", () => {
  it("reads a map under mcp; a disabled entry comes in off; an entry without command or url is skipped", () => {
    const r = parseImport(
      JSON.stringify({
        mcp: {
          fs: { command: ["npx", "-y"], args: ["@x/fs", 3], environment: { ROOT: "/tmp", N: 2, BAD: true } },
          docs: { url: " https://d/mcp ", headers: { A: "b" }, disabled: true },
          one: { command: "C:\\Program Files\\srv.exe" },
          none: { note: "nothing to run" },
        },
      }),
    );
    expect(r).toEqual({
      servers: [
        { name: "fs", type: "local", command: ["npx", "-y", "@x/fs", "3"], enabled: true, env: { ROOT: "/tmp", N: "2" } },
        { name: "docs", type: "remote", url: "https://d/mcp", enabled: false, headers: { A: "b" } },
        { name: "one", type: "local", command: ["C:\\Program Files\\srv.exe"], enabled: true },
      ],
    });
    if ("servers" in r)
      expect(importSummary(r.servers)).toBe("읽은 서버 3개 — fs · local · 환경변수2개 , docs · remote · 헤더1개 , one · local");
  });

  it.each([
    { text: "{ not json", want: "JSON 으로 읽을 수 없어요 — 중괄호부터 끝까지 그대로 붙여 넣어 주세요" },
    { text: "[1]", want: "서버 설정이 든 JSON 객체가 아니에요" },
    { text: '{"mcpServers": {"x": {}}}', want: "여기서 MCP 서버를 찾지 못했어요 — command 나 url 이 있는 항목이 필요해요" },
    { text: '{"bad name": {"command": "x"}}', want: "서버 이름은 영문 · 숫자 · - · _ 만 쓸 수 있어요: bad name" },
    { text: '{"dovrik": {"command": "x"}}', want: "dovrik 는 앱이 쓰는 이름이에요" },
  ])("$text is refused", ({ text, want }) => expect(parseImport(text)).toEqual({ error: want }));

  it("an imported server replaces the stored one of its name and moves to the end", () => {
    const s = (name: string, url = "https://" + name): McpServer => ({ name, type: "remote", url, enabled: true });
    expect(mergeImport([s("a"), s("b"), s("c")], [s("b", "https://new"), s("d")]).map((x) => x.name + " " + x.url)).toEqual([
      "a https://a",
      "c https://c",
      "b https://new",
      "d https://d",
    ]);
  });
});

describe("status text", () => {
  const on: McpServer = { name: "x", type: "local", command: ["x"], enabled: true };
  const st = (status: string, error = "") => ({ live: true, servers: { x: { status, error } } });
  it.each([
    { s: on, st: st("connected"), want: "● 연결됨" },
    { s: { ...on, enabled: false }, st: st("connected"), want: "꺼짐" },
    { s: on, st: { live: false, servers: st("connected").servers }, want: null },
    { s: on, st: { live: true, servers: {} }, want: null },
    { s: on, st: st("failed", "  spawn\n  ENOENT   npx  "), want: "[!] 연결 실패 — spawn ENOENT npx" },
    { s: on, st: st("failed", "가".repeat(70)), want: "[!] 연결 실패 — " + "가".repeat(60) + "…" },
    { s: on, st: st("needs_client_registration"), want: "[!] 로그인이 필요한 서버" },
    { s: on, st: st("starting"), want: "starting" },
  ])("$st.servers.x.status → $want", ({ s, st: status, want }) => expect(statusText(s, status)?.text ?? null).toBe(want));

  it("reads the route's answer, a map from name to state, and nothing from another shape", () => {
    const wire = { live: true, servers: { echo: { status: "connected" }, bad: { status: "failed", error: "ENOENT" } } };
    expect(statusOf(wire)).toEqual({
      live: true,
      servers: { echo: { status: "connected", error: "" }, bad: { status: "failed", error: "ENOENT" } },
    });
    expect(statusText(on, statusOf({ live: true, servers: { x: { status: "connected" } } }))?.text).toBe("● 연결됨");
    expect(statusOf({ live: true, servers: [{ name: "x", status: { status: "connected" } }] })).toEqual({ live: true, servers: {} });
    expect(statusOf(null)).toEqual({ live: false, servers: {} });
  });
});
