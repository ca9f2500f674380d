import { describe, expect, it } from "vitest";
import type { ModelInfo } from "../api/types";
import { defaultAssemble } from "../state/assemble";
import { popoverPlace } from "./AssemblePicker";
import { assembleInvalid, canSend, formatContext, imageNotice, placeholder, steeringState, summaryParts, turnCapsOf } from "./rules";

describe("placeholder", () => {
  it.each([
    { o: { gateOpen: true, answering: true, kind: "code" as const }, want: "다른 방향을 적으면 수정 반영으로 보냅니다… (⌘/Ctrl+⏎ 전송)" },
    { o: { answering: true, kind: "code" as const, followup: true }, want: "답을 입력하세요… (⌘/Ctrl+⏎ 전송)" },
    { o: { kind: "code" as const, followup: true }, want: "이어서 지시를 입력하세요… (⌘/Ctrl+⏎ 전송)" },
    { o: { kind: "chat" as const }, want: "메시지를 입력하세요… (⌘/Ctrl+⏎ 전송)" },
    { o: { kind: "code" as const }, want: "지시를 입력하세요…  (⌘/Ctrl+⏎ 전송)" },
  ])("$want", ({ o, want }) => expect(placeholder(o)).toBe(want));
});

describe("steering and sending", () => {
  const base = { running: true, gateOpen: false, steer: true, hasInterrupt: false, text: "go on", chips: 0 };
  it.each([
    { name: "idle", o: { ...base, running: false }, want: "none" },
    { name: "gate open", o: { ...base, gateOpen: true }, want: "none" },
    { name: "another task runs", o: { ...base, steer: false }, want: "none" },
    { name: "with an interrupt handler", o: { ...base, hasInterrupt: true }, want: "none" },
    { name: "blank text", o: { ...base, text: "  " }, want: "none" },
    { name: "with chips", o: { ...base, chips: 1 }, want: "blocked" },
    { name: "plain text", o: base, want: "send" },
  ])("$name: $want", ({ o, want }) => expect(steeringState(o)).toBe(want));

  const send = {
    text: "hi",
    chips: 0,
    running: false,
    gateOpen: false,
    steering: "none" as const,
    interrupt: false,
    extracting: false,
    busy: false,
    invalid: false,
  };
  it.each([
    { name: "idle with text", o: send, want: true },
    { name: "nothing to send", o: { ...send, text: " " }, want: false },
    { name: "chips alone", o: { ...send, text: "", chips: 1 }, want: true },
    { name: "another task runs", o: { ...send, running: true }, want: false },
    { name: "steerable", o: { ...send, running: true, steering: "send" as const }, want: true },
    { name: "interrupt button", o: { ...send, running: true, interrupt: true }, want: true },
    { name: "a gate is open", o: { ...send, running: true, gateOpen: true }, want: true },
    { name: "a PDF is extracting", o: { ...send, extracting: true }, want: false },
    { name: "a send is under way", o: { ...send, busy: true }, want: false },
    { name: "collaboration invalid", o: { ...send, invalid: true }, want: false },
  ])("$name: $want", ({ o, want }) => expect(canSend(o)).toBe(want));
});

describe("collaboration check", () => {
  const allowed: ModelInfo[] = [{ id: "a" }, { id: "b" }];
  const on = (models: string[]) => ({ ...defaultAssemble(), enabled: true, models });
  it.each([
    { name: "off", a: defaultAssemble(), want: false },
    { name: "no model chosen", a: on([]), want: true },
    { name: "the lead model chosen", a: on(["a"]), want: true },
    { name: "a model that may not take part", a: on(["z"]), want: true },
    { name: "another allowed model", a: on(["b"]), want: false },
  ])("$name: invalid $want", ({ a, want }) => expect(assembleInvalid(a, "a", allowed)).toBe(want));
});

describe("settings figures", () => {
  it.each([
    { n: 1_000_000, want: "1M" },
    { n: 1_048_576, want: "1.0M" },
    { n: 2_000_000, want: "2M" },
    { n: 1_500_000, want: "1.5M" },
    { n: 128_000, want: "128K" },
    { n: 131_072, want: "131K" },
    { n: 512, want: "512" },
    { n: 999, want: "999" },
    { n: undefined, want: "" },
  ])("context window $n reads $want", ({ n, want }) => expect(formatContext(n)).toBe(want));

  const reasoner: ModelInfo = { id: "r", label: "Reasoner", reasoning: { levels: ["low", "high"], default: "high" } };
  it.each([
    {
      name: "code lane with a level not offered",
      o: { kind: "code" as const, mode: "auto", model: reasoner, reasoning: "max" },
      want: "auto · Reasoner · 추론 높음",
    },
    {
      name: "chat lane, model without levels, collaboration on",
      o: {
        kind: "chat" as const,
        mode: "auto",
        model: { id: "plain" },
        assemble: { ...defaultAssemble(), enabled: true, models: ["x", "y"] },
      },
      want: "plain · 어셈블 2",
    },
    {
      name: "code lane with the turn caps the settings name",
      o: {
        kind: "code" as const,
        mode: "accept",
        model: { id: "m" },
        turnCaps: turnCapsOf({ turn_max_requests: 150, turn_max_cost_usd: 2.5 }),
      },
      want: "accept · m · 턴당 모델 요청 150회·$2.50",
    },
    {
      name: "code lane with the task's cost cap beside the turn's",
      o: {
        kind: "code" as const,
        mode: "auto",
        model: { id: "m" },
        turnCaps: turnCapsOf({ turn_max_requests: 150, turn_max_cost_usd: 5, task_max_cost_usd: 20 }),
      },
      want: "auto · m · 턴당 모델 요청 150회·$5 · 작업 한도 $20",
    },
    {
      name: "chat lane leaves the turn caps out",
      o: { kind: "chat" as const, mode: "auto", model: { id: "m" }, turnCaps: { requests: 150, costUSD: 5 } },
      want: "m",
    },
    {
      name: "caps not known yet are not shown",
      o: { kind: "code" as const, mode: "auto", model: { id: "m" }, turnCaps: turnCapsOf({ turn_max_requests: 0 }) },
      want: "auto · m",
    },
  ])("$name", ({ o, want }) =>
    expect(
      summaryParts(o)
        .map((p) => p.text)
        .join(" · "),
    ).toBe(want),
  );

  // A 1280×820 window; the button sits 12 px high.
  const win = { width: 1280, height: 820 };
  it.each([
    { name: "room above", at: { left: 100, top: 600 }, want: { left: 100, width: 320, bottom: 226, maxHeight: 582 } },
    { name: "near the right edge", at: { left: 1100, top: 600 }, want: { left: 948, width: 320, bottom: 226, maxHeight: 582 } },
    { name: "past the left edge", at: { left: 4, top: 600 }, want: { left: 12, width: 320, bottom: 226, maxHeight: 582 } },
    // A button scrolled near the top of the window opens below, and the rest scrolls inside.
    { name: "more room below", at: { left: 100, top: 100 }, want: { left: 100, width: 320, top: 118, maxHeight: 690 } },
  ])("popover place: $name", ({ at, want }) => expect(popoverPlace({ ...at, bottom: at.top + 12 }, 320, win)).toEqual(want));

  it("a window narrower than the popover gets it whole, inside both edges", () =>
    expect(popoverPlace({ left: 200, top: 500, bottom: 512 }, 320, { width: 300, height: 600 })).toEqual({
      left: 12,
      width: 276,
      bottom: 106,
      maxHeight: 482,
    }));
});

describe("image notice", () => {
  const vision: ModelInfo = { id: "v", label: "Vision", vision: true };
  const plain: ModelInfo = { id: "t" };
  it.each([
    { name: "no images", kind: "chat" as const, images: false, model: plain, want: null },
    {
      name: "code keeps files",
      kind: "code" as const,
      images: true,
      model: plain,
      want: { text: "[i] 이미지는 워크스페이스에 파일로 저장됩니다.", ok: true },
    },
    {
      name: "vision model",
      kind: "chat" as const,
      images: true,
      model: vision,
      want: { text: "[i] Vision에 이미지가 함께 전송됩니다.", ok: true },
    },
    {
      name: "text-only model",
      kind: "chat" as const,
      images: true,
      model: plain,
      want: { text: "[!] t은(는) 텍스트 전용 — 이미지 내용은 전달되지 않습니다.", ok: false },
    },
    {
      name: "no model",
      kind: "chat" as const,
      images: true,
      model: undefined,
      want: { text: "[!] 이 모델은(는) 텍스트 전용 — 이미지 내용은 전달되지 않습니다.", ok: false },
    },
  ])("$name", ({ kind, images, model, want }) => expect(imageNotice(kind, images, model)).toEqual(want));
});
