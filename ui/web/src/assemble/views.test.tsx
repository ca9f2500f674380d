import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import type { AssembleCall } from "../api/types";
import { candidates } from "../state/assemble";
import { AssembleMessage, AssembleStreamContext, usageLines } from "./views";

const render = (calls: AssembleCall[], live: boolean, texts: Map<string, string> = new Map()) =>
  renderToStaticMarkup(
    <AssembleStreamContext.Provider value={{ texts, live }}>
      <AssembleMessage payload={calls[calls.length - 1]} calls={calls} />
    </AssembleStreamContext.Provider>,
  );

describe("assemble message", () => {
  const running: AssembleCall = {
    call_id: "c1",
    model: "m-b",
    label: "Model B",
    source: "byok",
    role: "review",
    status: "running",
    question: "봐 줘",
  };

  it("streams a running model call while the run is live", () => {
    const html = render([running], true, new Map([["c1", "부분 검토"]]));
    expect(html).toContain("[~]");
    expect(html).toContain("부분 검토");
    expect(html).toContain('aria-label="협업 응답 생성 중"');
  });

  it("shows [!] and no spinner once the run ended without a final record", () => {
    const html = render([running], false, new Map([["c1", "부분 검토"]]));
    expect(html).toContain("[!]");
    expect(html).toContain("완료 기록 없음");
    expect(html).not.toContain("협업 응답 생성 중");
  });

  it("lists a worker's other calls under the step history", () => {
    const calls: AssembleCall[] = [
      { call_id: "c1", worker_id: "w", model: "m", role: "implement", status: "done", text: "1차" },
      {
        call_id: "c2",
        worker_id: "w",
        model: "m",
        role: "implement",
        status: "done",
        step: "tool",
        tool: "read_file",
        resource: "a.md",
        text: "읽음",
      },
      { call_id: "c3", worker_id: "w", model: "m", role: "implement", status: "done", step: "handoff", handoff: { result: "최종 결과" } },
    ];
    const html = render(calls, false);
    expect(html).toContain("진행 내역 · 모델 2회 · 도구 1회");
    expect(html).toContain("리더에게 전달한 결과");
    expect(html).toContain("최종 결과");
  });
});

describe("collaboration usage", () => {
  it("sums model calls per source, skips limited and tool calls, and marks unknown costs", () => {
    const lines = usageLines([
      { call_id: "a", source: "byok", status: "done", usage: { prompt: 100, completion: 20 }, cost_usd: 0.01 },
      { call_id: "b", source: "byok", status: "done", usage: { prompt: 5, completion: 5 } },
      { call_id: "c", source: "byok", status: "limited", usage: { prompt: 1000, completion: 0 }, cost_usd: 9 },
      { call_id: "d", source: "plan", status: "done", step: "tool", usage: { prompt: 7, completion: 0 }, cost_usd: 1 },
      { call_id: "e", status: "done", usage: { prompt: 1, completion: 1 }, cost_usd: 0.5 },
    ]);
    expect(lines).toEqual([
      { source: "byok", tokens: 130, cost: 0.01, unknown: true },
      { source: "", tokens: 2, cost: 0.5, unknown: false },
    ]);
  });

  it("offers neither the lead, demo nor unverified models as participants", () => {
    const list = [
      { id: "lead", source: "byok" },
      { id: "demo", source: "demo" },
      { id: "new", source: "byok", unverified: true },
      { id: "ok", source: "plan" },
    ];
    expect(candidates(list, "lead").map((m) => m.id)).toEqual(["ok"]);
  });
});
