import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setup } from "./testing";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("navigation", () => {
  it("implement opens a new code task with the text; the same text again is a new draft", async () => {
    const t = setup();
    t.setState({ tasks: [{ id: "c", kind: "chat" }] });
    await vi.advanceTimersByTimeAsync(1000);
    t.root.nav.selectTask("c");
    t.root.nav.implement("만들어 줘");
    const first = t.root.state.prefill;
    expect(t.root.state).toMatchObject({ lane: "code", composing: true, selected: null, prefill: { text: "만들어 줘" } });
    t.root.nav.implement("만들어 줘");
    expect(t.root.state.prefill?.nonce).not.toBe(first?.nonce);
    t.stop();
  });
});
