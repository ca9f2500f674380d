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
    expect(await pickFile("고르기", ["zip", "md"])).toBe("/home/u/skill.zip");
    await pickFile("고르기");
    await pickFile("고르기", []);
    expect(calls.map((c) => c.args)).toEqual([
      { directory: false, title: "고르기", filters: [{ name: "스킬", extensions: ["zip", "md"] }] },
      { directory: false, title: "고르기", filters: undefined },
      { directory: false, title: "고르기", filters: undefined },
    ]);
  });

  it("answers an empty path when the dialog is cancelled", async () => {
    const calls = fakeBridge(null);
    expect(await pickFolder("작업할 폴더 고르기", "/home/u/work")).toBe("");
    expect(await pickFile("파일 고르기", ["zip"])).toBe("");
    expect(calls[0]).toEqual({ cmd: "dialog_open", args: { directory: true, title: "작업할 폴더 고르기", default_path: "/home/u/work" } });
  });

  it("fails without a desktop host, so the caller can offer a typed path", async () => {
    await expect(pickFolder("폴더 고르기")).rejects.toThrow("desktop bridge unavailable");
  });
});
