import { describe, expect, it } from "vitest";
import { ApiError } from "../api/errors";
import { readErrorText } from "./PreviewPanel";

describe("a file the preview cannot read", () => {
  it.each([
    {
      name: "missing: the user's words and path",
      e: new ApiError("stat /home/u/Dovrik/workspace/.dovrik/plan/step-2.md: no such file or directory", 404),
      want: "[!] 파일이 없어요 — 아직 만들어지지 않았거나 옮겨졌을 수 있어요: .dovrik/plan/step-2.md",
    },
    { name: "any other refusal as the orchestrator words it", e: new ApiError("path is a folder", 400), want: "path is a folder" },
    { name: "a failed connection", e: new Error("Failed to fetch"), want: "Failed to fetch" },
  ])("$name", ({ e, want }) => expect(readErrorText(e, ".dovrik/plan/step-2.md")).toBe(want));
});
