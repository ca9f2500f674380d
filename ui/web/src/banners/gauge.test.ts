import { describe, expect, it } from "vitest";
import { costText, gaugeOf } from "./gauge";
import { cardLines, cardTexts, isChangeRequest, isDecisionGate } from "./changeRequest";

describe("context gauge", () => {
  it.each([
    [100, 200_000, "<1%", "ok", 0.02],
    [180_000, 200_000, "90%", "danger", 0.9],
    [120_000, 200_000, "60%", "warn", 0.6],
    [170_000, 200_000, "85%", "danger", 0.85],
    [300_000, 200_000, "100%", "danger", 1],
    [5_000, undefined, "<1%", "unknown", 0],
  ])("%d of %s: %s %s", (used, limit, pct, tone, drawn) => {
    const g = gaugeOf(used, limit);
    expect(g.percentText).toBe(pct);
    expect(g.tone).toBe(tone);
    expect(g.drawn).toBeCloseTo(drawn);
    expect(g.hasLimit).toBe(limit !== undefined);
  });

  it.each([
    [0.5, undefined, "$0.5000"],
    [0.5, 0, "$0.5000"],
    [0.5, 0.125, "$0.5000 (추정 $0.1250 포함)"],
    [0.125, 0.125, "$0.1250 (추정)"],
  ])("a cost of %d with %s estimated reads %s", (cost, estimated, want) => {
    expect(costText(cost, estimated)).toBe(want);
  });
});

describe("change requests", () => {
  it("an MCP update takes its mode into the badge and out of the lines", () => {
    const c = {
      kind: "mcp",
      action: "update",
      lines: [
        { label: "이름", value: "x" },
        { label: "방식", value: "remote" },
      ],
    };
    expect(cardTexts(c)).toMatchObject({ title: "MCP 서버 변경 요청", badge: "수정 · remote", confirm: "수정" });
    expect(cardLines(c).map((l) => l.label)).toEqual(["이름"]);
    expect(cardLines({ ...c, kind: "skill" })).toHaveLength(2);
  });

  it.each([
    ["skill", "create", "새 스킬", "저장"],
    ["skill", "delete", "스킬 삭제", "삭제"],
    ["skill", "toggle", "스킬 설정", "변경"],
    ["mcp", "create", "추가", "추가"],
    ["mcp", "delete", "삭제", "삭제"],
  ])("%s %s", (kind, action, badge, confirm) => expect(cardTexts({ kind, action })).toMatchObject({ badge, confirm }));

  it("only settings-change kinds with a change become cards; only non-permission reasons are decisions", () => {
    expect(isChangeRequest({ permission: "skill_write", change: { kind: "skill" } })).toBe(true);
    expect(isChangeRequest({ permission: "skill_write" })).toBe(false);
    expect(isChangeRequest({ permission: "bash", change: { kind: "skill" } })).toBe(false);
    expect([undefined, "", "permission", "accept-gate", "cap-fallback"].map(isDecisionGate)).toEqual([false, false, false, true, true]);
  });
});
