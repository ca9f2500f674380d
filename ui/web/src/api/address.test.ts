import { afterEach, describe, expect, it, vi } from "vitest";
import { apiHostFrom, DEFAULT_API_HOST } from "./address";

describe("apiHostFrom", () => {
  it.each([
    ["127.0.0.1:43118", "127.0.0.1:43118"],
    ["127.3.2.1:1", "127.3.2.1:1"],
    ["127.255.255.254:65535", "127.255.255.254:65535"],
  ])("takes %s", (given, want) => {
    expect(apiHostFrom(given)).toBe(want);
  });

  it.each([
    undefined,
    null,
    43118,
    "",
    "127.0.0.1:65536",
    "127.0.0.1:0",
    "127.0.0.1:043118",
    "127.0.0.256:43118",
    "127.0.0.01:43118",
    "localhost:43118",
    "evil.example:43118",
    "127.0.0.1:43118/x",
    "127.0.0.1:43118@evil.example",
    "[::1]:43118",
  ])("falls back to the default for %s", (given) => {
    expect(apiHostFrom(given)).toBe(DEFAULT_API_HOST);
  });
});

describe("the client", () => {
  afterEach(() => {
    delete (globalThis as { window?: unknown }).window;
    vi.resetModules();
  });

  it("reaches the address the shell handed over, and the default without one", async () => {
    (globalThis as { window?: unknown }).window = { __DOVRIK_API__: "127.0.0.1:43118" };
    vi.resetModules();
    const moved = await import("./client");
    expect(moved.HTTP_BASE).toBe("http://127.0.0.1:43118");
    expect(moved.WS_BASE).toBe("ws://127.0.0.1:43118");

    (globalThis as { window?: unknown }).window = {};
    vi.resetModules();
    const plain = await import("./client");
    expect(plain.HTTP_BASE).toBe("http://127.0.0.1:43117");
  });
});
