// The status lines above the composer: why the coding agent is not running, that it runs without
// its sandbox, which work folder the orchestrator had to skip at start, and a settings file it had
// to move aside, and a history folder it could not open.
import type { EngineFacts, Task } from "../api/types";
import { folderKey, lastPathPart } from "../sidebar/tree";

export function laneStatusText(e: EngineFacts | null): string {
  if (!e || !e.configured || e.producer_live) return "";
  if (sandboxRefused(e))
    return "코딩 에이전트를 가둘 샌드박스를 이 컴퓨터에서 만들 수 없어 에이전트를 띄우지 않았어요 — 설정 > 일반에서 샌드박스 없이 실행을 허용할 수 있어요.";
  if (e.producer_starting) return "코딩 에이전트(OpenCode)를 시작하는 중이에요 — 준비되면 code 태스크가 바로 이어서 돌아요.";
  if (e.code_lane_blocked_by_plan)
    return "현재 요금제에는 code 레인이 없어요 — 지금은 데모로 돕니다. 설정 > 구독에서 요금제를 올리면 열려요.";
  if (e.opencode_detected)
    return "OpenCode가 실행되고 있지 않아요 — code 태스크를 시작할 수 없어요. 설정을 한 번 저장하거나 앱을 재시작하면 재기동됩니다.";
  return "OpenCode 미설치 — code 태스크는 데모로 돕니다.";
}

// The sandbox cannot be made here and the user has not let the agent run without it.
export function sandboxRefused(e: EngineFacts | null): boolean {
  return !!e && typeof e.sandbox_unavailable === "string" && e.sandbox_unavailable !== "" && e.agent_unsandboxed !== true;
}

// Shown for as long as the agent runs without its sandbox.
export function unsandboxedText(e: EngineFacts | null): string {
  return e?.agent_unsandboxed === true
    ? "코딩 에이전트가 샌드박스 없이 돌고 있어요 — 에이전트가 돌리는 명령이 내 키와 파일을 읽을 수 있어요."
    : "";
}

export function skippedFolderLines(e: EngineFacts | null, tasks: readonly Task[]): string[] {
  const skipped = e?.repo_dir_skipped;
  if (!skipped || typeof skipped.dir !== "string" || !skipped.dir) return [];
  const dir = skipped.dir;
  const reason = typeof skipped.reason === "string" ? skipped.reason : "";
  const def = lastPathPart(e?.repo_dir ?? "");
  if (!reason.startsWith("폴더가 지금 없어요"))
    return [`[!] 지난번 작업 폴더 ${dir} 를 열 수 없어서 기본 폴더(${def})에서 열었어요 — ${reason}`];
  const key = folderKey(dir);
  const known = tasks.some((t) => t.kind === "code" && folderKey(t.repo_dir) === key);
  return [
    `[!] 지난번 작업 폴더 ${dir} 가 지금 없어서 기본 폴더(${def})에서 열었어요.`,
    known
      ? `디스크를 다시 연결하면 왼쪽 ${lastPathPart(dir)} 의 [+] 로 돌아갈 수 있어요.`
      : "디스크를 다시 연결하고 앱을 다시 열면 그 폴더로 돌아가요.",
  ];
}

// Told while this run of the orchestrator lasts: the settings file was damaged and moved aside.
export function settingsNoticeText(e: EngineFacts | null): string {
  return typeof e?.settings_notice === "string" ? e.settings_notice : "";
}

// Told while this run of the orchestrator lasts: the history folder could not be opened, so the
// old conversations are out of sight and new work is refused.
export function historyNoticeText(e: EngineFacts | null): string {
  return typeof e?.history_notice === "string" ? e.history_notice : "";
}
