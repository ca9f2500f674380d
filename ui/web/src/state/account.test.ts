import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../api/errors";
import { AUTH_RECHECK_MS } from "./account";
import { setup } from "./testing";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("account", () => {
  it("the auth poll runs every 2 s while a sign-in is pending, else every 6 s", async () => {
    const t = setup();
    await vi.advanceTimersByTimeAsync(0);
    const base = t.api.getAuthStatus.mock.calls.length;
    await vi.advanceTimersByTimeAsync(6000);
    expect(t.api.getAuthStatus.mock.calls.length).toBe(base + 1);
    t.api.getAuthStatus.mockImplementation(async () => ({ configured: true, logged_in: false, pending: true }));
    await vi.advanceTimersByTimeAsync(6000);
    const pendingBase = t.api.getAuthStatus.mock.calls.length;
    await vi.advanceTimersByTimeAsync(4000);
    expect(t.api.getAuthStatus.mock.calls.length).toBe(pendingBase + 2);
    t.stop();
  });

  it("idle, the status is asked only when the ping names a new account tag, and now and then all the same", async () => {
    let auth = { configured: true, logged_in: false };
    let tag = "a1";
    const t = setup({
      getAuthStatus: vi.fn(async () => auth),
      pingOrchestrator: vi.fn(async () => ({ status: "ok", auth_tag: tag })),
    });
    await vi.advanceTimersByTimeAsync(0);
    t.socket().onOpenChange(true);
    const asks = () => t.api.getAuthStatus.mock.calls.length;
    // The first tag heard is not yet the one the status in hand was asked under.
    await vi.advanceTimersByTimeAsync(12_000);
    let before = asks();
    await vi.advanceTimersByTimeAsync(12_000);
    expect([asks() - before, "asks in 12 s with the tag unchanged"]).toEqual([0, "asks in 12 s with the tag unchanged"]);

    // Signed in elsewhere (the browser's sign-in ended in the orchestrator): the next ping says so.
    auth = { configured: true, logged_in: true };
    tag = "a2";
    await vi.advanceTimersByTimeAsync(4000);
    expect(t.root.state.auth?.logged_in).toBe(true);

    before = asks();
    await vi.advanceTimersByTimeAsync(AUTH_RECHECK_MS + 6000);
    expect([asks() - before, "asks until the recheck"]).toEqual([1, "asks until the recheck"]);

    // A new tag whose question fails: the status in hand is not taken for that tag's.
    t.api.getAuthStatus.mockImplementationOnce(async () => Promise.reject(new Error("no answer")));
    tag = "a3";
    await vi.advanceTimersByTimeAsync(4000);
    before = asks();
    await vi.advanceTimersByTimeAsync(6000);
    expect([asks() - before, "asks after the failed one"]).toEqual([1, "asks after the failed one"]);

    // Without the pings (a run keeps the page asking for the state instead) it polls as before.
    t.api.pingOrchestrator.mockImplementation(async () => ({ status: "ok" }));
    t.socket().onOpenChange(false);
    await vi.advanceTimersByTimeAsync(7000);
    before = asks();
    await vi.advanceTimersByTimeAsync(12_000);
    expect(asks() - before).toBe(2);
    t.stop();
  });

  it("a sign-in is pending only once the orchestrator took it; a refusal keeps the status and its text", async () => {
    const t = setup({
      startLogin: vi.fn(async () => Promise.reject(new ApiError("로그인이 이미 진행 중이에요 — 브라우저를 확인하세요", 409))),
    });
    await vi.advanceTimersByTimeAsync(0);
    await t.root.account.signIn();
    expect(t.root.state.auth?.pending).toBeFalsy();
    expect(t.root.state.actionError).toBe("로그인이 이미 진행 중이에요 — 브라우저를 확인하세요");

    t.api.startLogin.mockImplementation(async () => ({}));
    await t.root.account.signIn();
    expect(t.root.state.auth?.pending).toBe(true);
    expect(t.root.state.actionError).toBe("");
    t.api.getAuthStatus.mockImplementation(async () => ({ configured: true, logged_in: false, pending: true }));
    const base = t.api.getAuthStatus.mock.calls.length;
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.api.getAuthStatus.mock.calls.length).toBe(base + 1);
    t.stop();
  });
});
