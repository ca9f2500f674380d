import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setup } from "./testing";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("lane models", () => {
  it("lane models come from the facts: keep, else default, else first", async () => {
    const t = setup();
    t.api.getSettings.mockImplementation(async () => ({
      configured: true,
      chat_models: [{ id: "c1" }, { id: "c2" }],
      chat_default: "c2",
      code_models: [{ id: "k1" }],
    }));
    await t.root.settings.reloadEngine();
    expect([t.root.state.chatModel, t.root.state.codeModel]).toEqual(["c2", "k1"]);
    t.root.models.chooseModel("chat", "c1");
    await t.root.settings.reloadEngine();
    expect(t.root.state.chatModel).toBe("c1");
    t.stop();
  });

  it("the chat lane follows the newest chat task by time, not by text", async () => {
    const t = setup();
    t.api.getSettings.mockImplementation(async () => ({ configured: true, chat_models: [{ id: "x" }, { id: "y" }] }));
    await t.root.settings.reloadEngine();
    t.setState({
      tasks: [
        // 03:00 UTC written with an offset sorts after 02:30Z as text but is the earlier instant.
        { id: "b", kind: "chat", model: "y", updated_at: "2026-01-01T02:30:00Z" },
        { id: "a", kind: "chat", model: "x", updated_at: "2026-01-01T11:00:00+09:00" },
      ],
    });
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.root.state.chatModel).toBe("y");
    t.stop();
  });

  it("selecting a task sets its lane and, once, its model; the lead leaves the collaborators", async () => {
    const t = setup();
    t.api.getSettings.mockImplementation(async () => ({ configured: true, code_models: [{ id: "k1" }, { id: "k2" }] }));
    await t.root.settings.reloadEngine();
    t.setState({
      tasks: [
        {
          id: "a",
          kind: "code",
          model: "k2",
          assemble: { enabled: true, models: ["k2", "z"], max_calls: 0, max_cost_usd: 1, max_week_percent: 2 },
        },
      ],
    });
    await vi.advanceTimersByTimeAsync(1000);
    t.root.nav.changeLane("chat");
    t.root.nav.selectTask("a");
    expect(t.root.state.lane).toBe("code");
    expect(t.root.state.codeModel).toBe("k2");
    expect(t.root.state.assemble.models).toEqual(["z"]);
    t.root.models.chooseModel("code", "k1");
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.root.state.codeModel).toBe("k1");
    t.stop();
  });

  it.each([
    { name: "trades places with the model that led", models: ["b"], want: ["a"] },
    { name: "keeps the other participant beside the one that led", models: ["c", "b"], want: ["c", "a"] },
    { name: "leaves when the one that led cannot take part", models: ["b"], unverified: true, want: [] },
  ])("a participant chosen to lead $name", async ({ models, unverified, want }) => {
    const t = setup();
    t.api.getSettings.mockImplementation(async () => ({
      configured: true,
      chat_models: [{ id: "a", unverified: !!unverified }, { id: "b" }, { id: "c" }],
      chat_default: "a",
    }));
    await t.root.settings.reloadEngine();
    t.root.nav.changeLane("chat");
    t.root.models.setAssemble({ enabled: true, models, max_calls: 0, max_cost_usd: 1, max_week_percent: 2 });
    t.root.models.chooseModel("chat", "b");
    expect(t.root.state.chatModel).toBe("b");
    expect(t.root.state.assemble.models).toEqual(want);
    t.stop();
  });
});
