import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { keepDatesAsText } from "./dateLines";
import { MarkdownView } from "./MarkdownView";

// The rendered body, without the wrapper every Markdown text has.
const md = (text: string) =>
  renderToStaticMarkup(<MarkdownView text={text} plain />).replace(/^<div class="markdown-body">([^]*)<\/div>$/, "$1");

describe("a line opening with a full date", () => {
  it("is a paragraph of its own, never a list numbered from the year", () => {
    const html = md("2024. 3. 4. 착수 보고\n2024. 4. 15. 중간 보고\n2024. 6. 28. 최종 보고");
    expect(html).not.toMatch(/<ol|<li/);
    expect(html).toBe("<p>2024. 3. 4. 착수 보고</p>\n<p>2024. 4. 15. 중간 보고</p>\n<p>2024. 6. 28. 최종 보고</p>");
  });

  it.each([
    { name: "after a paragraph line", text: "일정\n2024. 3. 4. 착수", html: "<p>일정</p>\n<p>2024. 3. 4. 착수</p>" },
    {
      name: "inside a quote",
      text: "> 일정\n> 2024. 3. 4. 착수",
      html: "<blockquote>\n<p>일정</p>\n<p>2024. 3. 4. 착수</p>\n</blockquote>",
    },
    { name: "a date alone", text: "2024. 12. 1.", html: "<p>2024. 12. 1.</p>" },
  ])("$name", ({ text, html }) => {
    expect(md(text)).toBe(html);
  });

  it.each([
    { name: "a fenced code block", text: "```\n2024. 3. 4. x\n```" },
    { name: "a month that is none", text: "2024. 13. 4. x" },
    { name: "an indented line", text: "    2024. 3. 4. x" },
    { name: "a year of five digits", text: "12024. 3. 4. x" },
    { name: "a year with no day", text: "2024. 3. x" },
  ])("leaves $name alone", ({ text }) => {
    expect(keepDatesAsText(text)).toBe(text);
  });

  it("ends a fence only with a fence as long as its own", () => {
    const text = "````\n```\n2024. 3. 4. x\n````\n2024. 3. 4. y";
    expect(keepDatesAsText(text)).toBe("````\n```\n2024. 3. 4. x\n````\n\n2024\\. 3. 4. y");
  });
});

describe("strikethrough", () => {
  it("takes two tildes, so that ranges stay text", () => {
    const html = md("~~취소~~ 3~5일, 7~9일");
    expect(html).toBe("<p><del>취소</del> 3~5일, 7~9일</p>");
  });
});
