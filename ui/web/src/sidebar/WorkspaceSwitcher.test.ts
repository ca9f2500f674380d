import { describe, expect, it } from "vitest";
import { deferred } from "../state/testing";
import { WorkspaceSwitcher } from "./WorkspaceSwitcher";

describe("WorkspaceSwitcher", () => {
  it("of three quick requests the first runs, the second never calls, the third's answer wins", async () => {
    const calls: string[] = [];
    const answers = new Map([
      ["/a", deferred<string>()],
      ["/c", deferred<string>()],
    ]);
    const w = new WorkspaceSwitcher((f: string) => {
      calls.push(f);
      return answers.get(f)!.promise;
    });
    const a = w.switchTo("/a");
    await Promise.resolve();
    await Promise.resolve();
    const b = w.switchTo("/b");
    const c = w.switchTo("/c");
    expect(w.busy()).toBe(true);
    answers.get("/a")!.resolve("facts a");
    expect(await a).toEqual({ ok: false, superseded: true });
    expect(await b).toEqual({ ok: false, superseded: true });
    const waited = w.waitCurrent();
    answers.get("/c")!.resolve("facts c");
    expect(await c).toEqual({ ok: true, info: "facts c" });
    expect(await waited).toBe(true);
    expect(calls).toEqual(["/a", "/c"]);
    expect(w.busy()).toBe(false);
  });

  it("the newest request's failure is its error; waitCurrent answers false", async () => {
    const w = new WorkspaceSwitcher(async () => {
      throw new Error("no folder");
    });
    const r = await w.switchTo("/x");
    expect(r).toMatchObject({ ok: false, superseded: false });
    expect(await w.waitCurrent()).toBe(true);
    const p = w.switchTo("/y");
    expect(await w.waitCurrent()).toBe(false);
    await p;
  });
});
