import { describe, expect, it } from "vitest";
import { droppedPath, formError, skillSize, skillsOf, splitPath, visibleSkills, type SkillForm } from "./rules";

const form = (o: Partial<SkillForm>): SkillForm => ({ name: "배포", description: "언제 쓰는지", alwaysOn: false, content: "# 절차", ...o });

describe("skill form", () => {
  it.each([
    { name: "64 Hangul syllables", f: form({ name: "가".repeat(64) }), want: null },
    { name: "65 Hangul syllables", f: form({ name: "가".repeat(65) }), want: "스킬 이름은 64자까지예요" },
    { name: "a blank name", f: form({ name: "  " }), want: "스킬 이름이 필요해요" },
    {
      name: "a leading dot",
      f: form({ name: ".draft" }),
      want: '스킬 이름에 쓸 수 없는 글자가 있어요 ( / \\ * ? [ ] { } < > | " · 맨 앞의 점 )',
    },
    { name: "a slash", f: form({ name: "a/b" }), want: '스킬 이름에 쓸 수 없는 글자가 있어요 ( / \\ * ? [ ] { } < > | " · 맨 앞의 점 )' },
    { name: "a blank body", f: form({ content: " \n " }), want: "스킬 내용이 비어 있어요" },
    { name: "always on without a description", f: form({ alwaysOn: true, description: "" }), want: null },
    {
      name: "on demand without a description",
      f: form({ description: " " }),
      want: "「필요할 때」로 쓰려면 설명이 필요해요 — 미렐가 설명을 보고 언제 쓸지 정해요",
    },
  ])("$name", ({ f, want }) => expect(formError(f)).toBe(want));
});

describe("skill figures", () => {
  it.each([
    { n: 1023, want: "1023B" },
    { n: 1536, want: "1.5KB" },
    { n: 10240, want: "10KB" },
    { n: 1048064, want: "1.0MB" },
    { n: -1, want: "" },
    { n: Number.NaN, want: "" },
  ])("size $n reads $want", ({ n, want }) => expect(skillSize(n)).toBe(want));

  it.each([
    { path: "/home/u/proj/.claude/skills", parts: 3, want: { head: "/home/u", tail: "/proj/.claude/skills" } },
    { path: "/home/u/.codex/skills/", parts: 2, want: { head: "/home/u", tail: "/.codex/skills/" } },
    { path: "C:\\Users\\u\\skills\\deploy", parts: 1, want: { head: "C:\\Users\\u\\skills", tail: "\\deploy" } },
    { path: "skills", parts: 2, want: { head: "", tail: "skills" } },
  ])("$path keeps $parts parts", ({ path, parts, want }) => expect(splitPath(path, parts)).toEqual(want));

  it("a long group shows 3 and the rest count, unless the selected skill would be hidden", () => {
    const group = (n: number) =>
      skillsOf({ groups: [{ skills: Array.from({ length: n }, (_, i) => ({ name: "s" + i, dir: "/d" + i })) }] }).groups[0].skills;
    expect(visibleSkills(group(4), false, null).shown).toHaveLength(4);
    expect(visibleSkills(group(5), false, null)).toMatchObject({ rest: 2 });
    expect(visibleSkills(group(5), false, null).shown).toHaveLength(3);
    expect(visibleSkills(group(5), false, "/d3").shown).toHaveLength(5);
  });

  it.each([
    { uri: "file:///home/u/My%20Skills\r\n", plain: "", want: "/home/u/My Skills" },
    { uri: "# comment\nfile:///C:/Users/u/s.zip", plain: "", want: "C:/Users/u/s.zip" },
    { uri: "", plain: " /tmp/skill ", want: "/tmp/skill" },
    { uri: "https://example.com/x", plain: "hello", want: "" },
  ])("a drop of $uri $plain opens $want", ({ uri, plain, want }) => expect(droppedPath(uri, plain)).toBe(want));
});
