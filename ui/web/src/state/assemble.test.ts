import { describe, expect, it } from "vitest";
import {
  displayText,
  formatMoney,
  groupEntries,
  normalizeAssemble,
  planBudget,
  statusLabel,
  taskCalls,
  withoutLeader,
  defaultAssemble,
  type AssembleGroup,
} from "./assemble";
import type { AssembleCall } from "../api/types";

let n = 0;
const call = (p: AssembleCall) => ({ id: "e" + ++n, type: "assemble", payload: p });
const other = (type: string) => ({ id: "e" + ++n, type, payload: {} });

describe("grouping", () => {
  it("shows one message per call with its newest record, and joins a worker's calls", () => {
    const user = other("user-instruction");
    const list = [
      user,
      call({ call_id: "c1", worker_id: "w1", status: "running" }),
      other("assistant-message"),
      call({ call_id: "c1", worker_id: "w1", status: "running", text: "half" }),
      call({ call_id: "c1", worker_id: "w1", status: "done", text: "all" }),
      call({ call_id: "c2", worker_id: "w1", status: "done", step: "tool" }),
      call({ call_id: "c3", status: "failed" }),
    ];
    const out = groupEntries(list);
    expect(out.map((x) => x.type)).toEqual(["user-instruction", "assemble-group", "assistant-message", "assemble-group"]);
    const g = out[1] as AssembleGroup;
    expect(g.id).toBe("worker:w1");
    expect(g.calls.map((c) => [c.call_id, c.status])).toEqual([
      ["c1", "done"],
      ["c2", "done"],
    ]);
    expect((out[3] as AssembleGroup).id).toBe("call:c3");
  });

  it("gathers a task's calls over its turns, newest record each", () => {
    const calls = taskCalls([
      { entries: [call({ call_id: "a", status: "running" }), call({ call_id: "b", status: "running" })] },
      { entries: [call({ call_id: "a", status: "done" })] },
    ]);
    expect(calls.map((c) => [c.call_id, c.status])).toEqual([
      ["a", "done"],
      ["b", "running"],
    ]);
  });
});

describe("configuration", () => {
  it.each([
    { name: "week share 0", v: { max_week_percent: 0 }, want: { max_week_percent: 2 } },
    { name: "week share missing", v: {}, want: { max_week_percent: 2 } },
    { name: "enabled as text", v: { enabled: "true", models: ["x"] }, want: { enabled: false, models: ["x"] } },
    { name: "not an object", v: "x", want: defaultAssemble() },
  ])("$name", ({ v, want }) => expect(normalizeAssemble(v)).toMatchObject(want));

  it("drops the lead model from the participants", () => {
    expect(withoutLeader({ ...defaultAssemble(), enabled: true, models: ["A", "B"] }, "A").models).toEqual(["B"]);
  });
});

describe("plan budget and money", () => {
  const usage = { week: { cap_milli: 100_000, spent_milli: 25_000 }, pricing: { milli_credits_per_usd: 1000 } };
  it.each([
    { name: "a usable reading", u: usage, pct: 2, want: { usd: 2, remainingPercent: 75 } },
    { name: "an unlimited plan", u: { ...usage, unlimited: true }, pct: 2, want: null },
    { name: "a cap that is no integer", u: { ...usage, week: { cap_milli: 1.5, spent_milli: 0 } }, pct: 2, want: null },
    { name: "no rate", u: { week: usage.week }, pct: 2, want: null },
    { name: "a share above 100", u: usage, pct: 101, want: null },
    {
      name: "overspent holds at 0 remaining",
      u: { ...usage, week: { cap_milli: 100_000, spent_milli: 150_000 } },
      pct: 50,
      want: { usd: 50, remainingPercent: 0 },
    },
  ])("$name", ({ u, pct, want }) => expect(planBudget(u, pct)).toEqual(want));

  it.each([
    { usd: 0.0512, want: "$0.0512" },
    { usd: 0.5123, want: "$0.51" },
    { usd: 2, want: "$2.00" },
  ])("$usd reads $want", ({ usd, want }) => expect(formatMoney(usd)).toBe(want));
});

describe("labels and texts", () => {
  it.each([
    { c: { status: "failed", error_code: "budget_limit" }, want: "협업 실패" },
    { c: { status: "failed", error_code: "rate_limit" }, want: "이용 제한" },
    { c: { status: "failed", decision: "version_conflict" }, want: "변경 충돌" },
    { c: { step: "handoff", status: "done" }, want: "리더에게 결과 전달" },
    { c: { step: "tool", status: "done", decision: "tool_batch_limit" }, want: "다음 응답에서 재요청 필요" },
    { c: { step: "tool", status: "running" }, want: "도구 실행 중" },
    { c: { status: "done", finish_reason: "tool_calls", role: "implement" }, want: "도구 요청 완료" },
    { c: { status: "done", phase: "planning", role: "coordination" }, want: "계획 응답 완료" },
    { c: { status: "running", role: "implement" }, want: "협업 중" },
    { c: { status: "running", role: "review" }, want: "검토 중" },
    { c: { status: "limited", role: "review" }, want: "한도 도달" },
    { c: { status: "odd", role: "review" }, want: "" },
  ])("$want", ({ c, want }) => expect(statusLabel({ call_id: "x", ...c })).toBe(want));

  it.each([
    { c: { step: "tool", tool: "list_files", text: ". · 12개 결과" }, want: "작업 폴더에서 파일·폴더 12개 확인" },
    { c: { step: "tool", tool: "grep_files", text: "src · 3개 결과" }, want: "src에서 일치하는 줄 3개 확인" },
    { c: { text: "plain", handoff: { result: "handed" } }, want: "handed" },
    { c: { text: "plain", handoff_error: "broke" }, want: "broke" },
    { c: {}, want: "" },
  ])("display text $want", ({ c, want }) => expect(displayText({ call_id: "x", ...c })).toBe(want));
});
