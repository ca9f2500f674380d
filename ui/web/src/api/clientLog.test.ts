import { describe, expect, it } from "vitest";
import { ClientLog, describeError } from "./clientLog";

describe("ClientLog", () => {
  it("one report per key within 5 s, a second after", () => {
    let now = 1000;
    const sent: unknown[] = [];
    const log = new ClientLog(
      (r) => sent.push(r),
      () => now,
    );
    const err = new TypeError("x is undefined");
    expect(log.report("error", err, "a.js:1:2")).toBe(true);
    now += 4999;
    expect(log.report("error", err, "a.js:1:2")).toBe(false);
    now += 1;
    expect(log.report("error", err, "a.js:1:2")).toBe(true);
    expect(sent).toHaveLength(2);
    expect(sent[0]).toMatchObject({ kind: "error", message: "TypeError: x is undefined", where: "a.js:1:2" });
  });

  it("kind and where are part of the key; empty messages are dropped", () => {
    const sent: unknown[] = [];
    const log = new ClientLog(
      (r) => sent.push(r),
      () => 0,
    );
    log.report("error", "m");
    log.report("rejection", "m");
    log.report("error", "m", "w");
    log.report("error", "");
    expect(sent).toHaveLength(3);
  });

  it("the table is pruned of old keys only past 64", () => {
    let now = 0;
    const log = new ClientLog(
      () => undefined,
      () => now,
    );
    for (let i = 0; i < 64; i++) log.report("error", "m" + i);
    expect(log.size()).toBe(64);
    now = 5000;
    log.report("error", "fresh");
    expect(log.size()).toBe(1);
  });

  it("a throwing sender does not escape", () => {
    const log = new ClientLog(() => {
      throw new Error("boom");
    });
    expect(() => log.report("error", "m")).not.toThrow();
  });

  it("describes any value", () => {
    expect(describeError("plain").message).toBe("plain");
    expect(describeError({ a: 1 }).message).toBe('{"a":1}');
    expect(describeError(undefined).message).toBe("undefined");
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(describeError(cyclic).message).toBe("[object Object]");
  });
});
