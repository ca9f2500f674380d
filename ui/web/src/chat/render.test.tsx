import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import type { Entry } from "../api/types";
import type { TaskLog } from "../state/taskLog";
import { ChatTranscript } from "./ChatTranscript";
import { EntryView } from "./entries";
import { MarkdownView } from "./MarkdownView";

const md = (text: string, plain = false) => renderToStaticMarkup(<MarkdownView text={text} plain={plain} />);

describe("MarkdownView keeps model output inert", () => {
  it("shows raw HTML as text", () => {
    const html = md('hi <img src=x onerror="alert(1)"> <script>alert(2)</script>');
    expect(html).not.toMatch(/<img|<script/i);
    expect(html).toContain("&lt;img src=x onerror=&quot;alert(1)&quot;&gt;");
    expect(html).toContain("&lt;script&gt;");
  });

  it("shows images as their alt text and fetches nothing", () => {
    const html = md("![a chart](https://example.com/c.png)");
    expect(html).not.toMatch(/<img/i);
    expect(html).toContain(">a chart<");
  });

  it.each([
    { name: "a javascript: link", text: "[click](javascript:alert(1))", title: "" },
    { name: "a data: link", text: "[d](data:text/html,x)", title: "" },
    { name: "an https link", text: "[site](https://example.com/a?b=1)", title: "https://example.com/a?b=1" },
    { name: "a mailto link", text: "[mail](mailto:a@b.c)", title: "mailto:a@b.c" },
    { name: "an autolink", text: "see https://example.com", title: "https://example.com" },
  ])("$name is text with its filtered address as a tooltip", ({ text, title }) => {
    const html = md(text);
    expect(html).not.toMatch(/<a[\s>]|href=/i);
    expect(html).toContain(`<span class="md-link" title="${title.replace(/&/g, "&amp;")}">`);
  });

  it("wraps tables in a scrollable region", () => {
    const html = md("| a | b |\n|---|---|\n| 1 | 2 |");
    expect(html).toContain('<div class="markdown-table-scroll" tabindex="0" role="region" aria-label="표"><table>');
  });

  it("highlights code with a copy button, and plain mode does neither", () => {
    const src = "```python\ndef f():\n    return 1\n```";
    const rich = md(src);
    expect(rich).toContain('class="code-block"');
    expect(rich).toContain('title="코드 복사"');
    expect(rich).toContain("hljs-keyword");
    const plain = md(src, true);
    expect(plain).not.toContain("code-block");
    expect(plain).not.toContain("hljs");
    expect(md("```nonsense-lang\nx = 1\n```")).toContain("x = 1");
    expect(md("```no-highlight\nif (x) return\n```")).not.toContain("hljs-keyword");
  });

  it("renders the GitHub extensions", () => {
    const html = md("~~gone~~\n\n- [x] done\n\nnote[^1]\n\n[^1]: the note");
    expect(html).toContain("<del>gone</del>");
    expect(html).toMatch(/<input[^>]*type="checkbox"[^>]*checked/);
    expect(html).toContain("the note");
  });
});

describe("ChatTranscript while a reply streams", () => {
  const entry = (id: string, type: string, payload: Record<string, unknown>): Entry => ({
    id,
    task_id: "t",
    turn: 0,
    lane: type === "user-instruction" ? "user" : "assistant",
    type,
    at: "",
    payload,
  });
  const log = (...entries: Entry[]): TaskLog => ({ taskId: "t", turns: [{ n: 0, entries }] });
  const user = entry("u", "user-instruction", { text: "질문", attachments: ["a.pdf"] });
  const reply = entry("r", "assistant-message", { text: "답" });
  const view = (g: TaskLog, working: boolean, streamingText: string) =>
    renderToStaticMarkup(<ChatTranscript group={g} working={working} streamingText={streamingText} />);

  it.each([
    {
      name: "an empty stream shows the working line",
      g: log(user),
      working: true,
      text: "",
      has: ['<span class="dots" aria-hidden="true">···</span> 응답 생성 중…'],
      not: ["▍"],
    },
    {
      name: "streamed text shows with a cursor",
      g: log(user),
      working: true,
      text: "부분 답",
      has: ["부분 답", "▍"],
      not: ["응답 생성 중"],
    },
    { name: "a recorded answer closes the list", g: log(user, reply), working: true, text: "", has: ["답"], not: ["▍", "응답 생성 중"] },
    { name: "nothing while not working", g: log(user), working: false, text: "late", has: [], not: ["late", "응답 생성 중"] },
  ])("$name", ({ g, working, text, has, not }) => {
    const html = view(g, working, text);
    expect(html).toContain(":: 채팅 모드 — 응답은 평가자를 거치지 않습니다. 파일은 생성/덮어쓰기만 가능(수정·삭제·실행 없음).");
    expect(html).toContain("[+] a.pdf");
    for (const h of has) expect(html).toContain(h);
    for (const h of not) expect(html).not.toContain(h);
  });

  it("a stopped reply keeps what it streamed before its marker; a failed one reads as advice, without addresses", () => {
    const stop = entry("m", "engine-marker", {
      kind: "chat-error",
      detail: 'deepseek chat stream recv: Post "http://127.0.0.1:5/v1/chat/completions": context canceled',
    });
    const html = renderToStaticMarkup(
      <ChatTranscript group={log(user, stop)} working={false} streamingText="" cutTexts={new Map([["m", "반쯤 온 **답**"]])} />,
    );
    const at = (t: string) => html.indexOf(t);
    expect(at("<strong>답</strong>")).toBeGreaterThan(at("질문"));
    expect(at("중단 전 수신 내용 · 최종 결과 아님")).toBeGreaterThan(at("<strong>답</strong>"));
    expect(at(":: 중단됨")).toBeGreaterThan(at("중단 전 수신 내용"));
    expect(html).not.toMatch(/127\.0\.0\.1|context canceled|chat-error/);

    const failed = entry("f", "engine-marker", {
      kind: "chat-error",
      detail: 'deepseek chat: Post "http://127.0.0.1:5/v1/chat/completions": status 401: Authentication Fails',
    });
    const err = renderToStaticMarkup(<ChatTranscript group={log(user, failed)} working={false} streamingText="" />);
    expect(err).toContain('role="alert" aria-label="API 인증 실패"');
    expect(err).toContain("모델 설정에서 키의 유효기간과 연결할 계정을 확인해 주세요.");
    // The provider's own reason, under its name, without our call path or its address.
    expect(err).toContain("DeepSeek: status 401: Authentication Fails");
    expect(err).not.toMatch(/127\.0\.0\.1|deepseek chat|chat-error/);
  });

  it.each([
    { name: "a stored stop", end: { kind: "chat-stopped" }, after: ":: 중단됨" },
    {
      name: "a run cut off with the app",
      end: { kind: "chat-error", detail: "도브릭이 실행 도중에 종료되어 작업이 중단됐어요" },
      after: "도브릭이 실행 도중 종료됨",
    },
  ])("$name shows the message it kept as received before the cut, after a reload too", ({ end, after }) => {
    const kept = entry("k", "assistant-message", { text: "반쯤 온 **답**" });
    const html = renderToStaticMarkup(
      <ChatTranscript group={log(user, kept, entry("s", "engine-marker", end))} working={false} streamingText="" />,
    );
    const at = (t: string) => html.indexOf(t);
    expect(at("중단 전 수신 내용 · 최종 결과 아님")).toBeGreaterThan(at("<strong>답</strong>"));
    expect(at(after)).toBeGreaterThan(at("중단 전 수신 내용"));
    expect(html).not.toContain(end.kind);
  });

  it("offers the implement button only on the newest proposal", () => {
    const g = log(user, entry("p1", "implement-proposal", { brief: "old" }), entry("p2", "implement-proposal", { brief: "new" }));
    const html = renderToStaticMarkup(<ChatTranscript group={g} working={false} streamingText="" onImplement={() => undefined} />);
    expect(html).toContain("[×] 이전 구현 제안");
    expect(html.match(/\[→\] 이 브리프로 구현 시작/g)?.length).toBe(1);
  });
});

describe("a code turn's message", () => {
  const message = (status: string): Entry =>
    ({ id: "m1", type: "activity", payload: { kind: "message", detail: "부분 응답", status } }) as unknown as Entry;

  it.each([
    { name: "that ended the turn", status: "done", cut: false },
    { name: "cut off by a failure", status: "failed", cut: true },
  ])("$name is marked as not final only when cut", ({ status, cut }) => {
    const html = renderToStaticMarkup(<EntryView entry={message(status)} />);
    expect(html).toContain("부분 응답");
    expect(html.includes("중단 전 수신 내용 · 최종 결과 아님")).toBe(cut);
  });
});
