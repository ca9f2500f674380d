import { describe, expect, it } from "vitest";
import type { Entry } from "../api/types";
import { chatItems, distinctRows, errorAdvice, formatBytes, markerView, sourceLine } from "./format";

describe("markers", () => {
  const long = (n: number) => "가".repeat(n);
  it.each([
    { name: "a hidden kind", p: { kind: "checkpoint", detail: "abc" }, want: { kind: "hidden" } },
    { name: "a labelled kind", p: { kind: "baseline", detail: "abc123" }, want: { kind: "row", label: "baseline 체크포인트", detail: "abc123" } },
    { name: "an unknown kind keeps its text", p: { kind: "chat-notice" }, want: { kind: "row", label: "chat-notice", detail: "" } },
    { name: "the assemble notice", p: { kind: "assemble-notice" }, want: { kind: "row", label: "어셈블", detail: "" } },
    { name: "120 characters stay whole", p: { kind: "x", detail: long(120) }, want: { kind: "row", label: "x", detail: long(120) } },
    { name: "121 characters are cut", p: { kind: "x", detail: long(121) }, want: { kind: "row", label: "x", detail: long(117) + "…" } },
    {
      name: "a login error on a producer error",
      p: { kind: "producer-error", error: { kind: "login_required", message: "세션 만료" } },
      want: { kind: "login", message: "세션 만료" },
    },
    {
      name: "an error marker without its error",
      p: { kind: "task-error", detail: "boom" },
      want: { kind: "error", error: { kind: "unknown", message: "boom", retryable: true } },
    },
    {
      name: "an error marker without anything",
      p: { kind: "producer-error" },
      want: { kind: "error", error: { kind: "unknown", message: "오류의 상세 정보를 받지 못했습니다.", retryable: true } },
    },
  ])("$name", ({ p, want }) => expect(markerView(p)).toEqual(want));
});

describe("error advice", () => {
  it.each([
    { e: { kind: "credits_exhausted", source: "plan" }, title: "도브릭 요금제 한도 도달", section: "usage" },
    { e: { kind: "credits_exhausted", source: "byok" }, title: "개인 API 계정 잔액 부족", section: "models" },
    { e: { kind: "credits_exhausted" }, title: "한도 또는 잔액 부족", section: undefined },
    { e: { kind: "limit_week", source: "plan" }, title: "주간 사용 한도 초과", section: "usage" },
    { e: { kind: "usage_limit", code: "flash_lane_exhausted" }, title: "무료 Flash 한도 도달", section: undefined },
    { e: { kind: "permission", source: "plan" }, title: "모델 사용 권한 없음", section: "subscription" },
    { e: { kind: "rate_limit", source: "plan" }, title: "요청 제한", section: undefined },
    { e: { kind: "strange" }, title: "작업 오류 · 원인 확인 필요", section: undefined },
  ])("$e.kind from $e.source", ({ e, title, section }) => {
    const a = errorAdvice(e);
    expect(a.title).toBe(title);
    expect(a.section).toBe(section);
  });

  it("says where the failed call went and whether the run stopped", () => {
    expect(sourceLine({ source: "plan", retryable: false })).toBe("도브릭 요금제 · 자동 진행 중단");
    expect(sourceLine({ source: "byok", retryable: true })).toBe("개인 API 키 (BYOK)");
    expect(sourceLine({})).toBe("요청 경로 미확인");
  });
});

describe("sizes and rows", () => {
  it.each([
    { n: 1023, want: "1023 B" },
    { n: 1536, want: "1.5 KB" },
    { n: 1048576, want: "1.0 MB" },
  ])("$n bytes read $want", ({ n, want }) => expect(formatBytes(n)).toBe(want));

  it("keeps one row per path at the first place with the last data", () => {
    const rows = distinctRows([
      { path: "a", binary: false },
      { path: "b", binary: false },
      { path: "a", binary: true },
    ]);
    expect(rows).toEqual([
      { path: "a", binary: true },
      { path: "b", binary: false },
    ]);
  });
});

describe("chat transcript items", () => {
  let n = 0;
  const e = (type: string, payload: Record<string, unknown> = {}): Entry => ({
    id: "e" + ++n,
    task_id: "t",
    turn: 0,
    lane: "assistant",
    type,
    at: "",
    payload,
  });
  it("keeps the chat's own kinds and only the newest proposal live", () => {
    const list = [
      e("user-instruction", { text: "hi" }),
      e("implement-proposal", { brief: "one" }),
      e("activity", { kind: "web-search", detail: "q" }),
      e("activity", { kind: "read_file", detail: "x" }),
      e("producer-reasoning", { text: "r" }),
      e("assistant-message", { text: "ok" }),
      e("implement-proposal", { brief: "two" }),
      e("engine-marker", { kind: "chat-notice" }),
    ];
    const items = chatItems(list);
    expect(items.map((i) => (i.type === "assemble" ? "group" : i.entry.type))).toEqual([
      "user-instruction",
      "implement-proposal",
      "activity",
      "assistant-message",
      "implement-proposal",
      "engine-marker",
    ]);
    expect(items.filter((i) => i.type === "proposal").map((i) => (i as { superseded: boolean }).superseded)).toEqual([true, false]);
  });
});
