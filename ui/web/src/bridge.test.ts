import { afterEach, describe, expect, it } from "vitest";
import { pickFile, pickFolder } from "./bridge";

function fakeBridge(answer: unknown) {
  const calls: { cmd: string; args: unknown }[] = [];
  (globalThis as { window?: unknown }).window = {
    __DOVRIK_BRIDGE__: { invoke: async (cmd: string, args: unknown) => (calls.push({ cmd, args }), answer) },
  };
  return calls;
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("native pickers", () => {
  it("offers the given extensions under the name 스킬, and none without them", async () => {
    const calls = fakeBridge("/home/u/skill.zip");
    expect(await pickFile(["zip", "md"])).toBe("/home/u/skill.zip");
    await pickFile();
    await pickFile([]);
    expect(calls.map((c) => c.args)).toEqual([
      { directory: false, filters: [{ name: "스킬", extensions: ["zip", "md"] }] },
      { directory: false, filters: undefined },
      { directory: false, filters: undefined },
    ]);
  });

  it("answers an empty path when the dialog is cancelled", async () => {
    const calls = fakeBridge(null);
    expect(await pickFolder("/home/u/work")).toBe("");
    expect(await pickFile(["zip"])).toBe("");
    expect(calls[0]).toEqual({ cmd: "dialog_open", args: { directory: true, default_path: "/home/u/work" } });
  });

  it("fails without a desktop host, so the caller can offer a typed path", async () => {
    await expect(pickFolder()).rejects.toThrow("desktop bridge unavailable");
  });
});
