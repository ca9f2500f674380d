// Which permission questions are settings changes, and how a change-request card names them.
import type { ChangeLine, ChangeRequest, PermissionRequest } from "../api/types";

export const UI_ONLY_PERMISSIONS: ReadonlySet<string> = new Set(["skill_write", "skill_state", "skill_delete", "mcp_write", "mcp_delete"]);

// An answer the composer gives (a reason other than a permission question).
export const isDecisionGate = (reason: string | undefined): boolean => !!reason && reason !== "permission";

export function isChangeRequest(p: PermissionRequest | undefined): p is PermissionRequest & { change: ChangeRequest } {
  return !!p && !!p.change && typeof p.permission === "string" && UI_ONLY_PERMISSIONS.has(p.permission);
}

export interface CardTexts {
  title: string;
  badge: string;
  question: string;
  confirm: string;
}

const MODE_LABEL = "방식";

export function cardTexts(c: ChangeRequest): CardTexts {
  if (c.kind === "mcp") {
    const mode = (c.lines ?? []).find((l) => l?.label === MODE_LABEL)?.value;
    const suffix = mode ? " · " + mode : "";
    const title = "MCP 서버 변경 요청";
    if (c.action === "delete")
      return {
        title,
        badge: "삭제" + suffix,
        question: "미렐가 이 서버를 설정에서 빼려 합니다. 빼면 이 작업이 끝난 뒤부터 쓰이지 않아요.",
        confirm: "삭제",
      };
    if (c.action === "update")
      return {
        title,
        badge: "수정" + suffix,
        question: "미렐가 이 서버의 설정을 바꾸려 합니다. 바꾸면 이 작업이 끝난 뒤부터 적용돼요.",
        confirm: "수정",
      };
    return {
      title,
      badge: "추가" + suffix,
      question: "미렐가 이 서버를 추가하려 합니다. 추가하면 이 작업이 끝난 뒤부터 쓸 수 있어요.",
      confirm: "추가",
    };
  }
  const title = "스킬 변경 요청";
  if (c.action === "create")
    return {
      title,
      badge: "새 스킬",
      question: "미렐가 이 스킬을 보관함에 저장하려 합니다. 저장하면 다음 작업부터 쓰여요.",
      confirm: "저장",
    };
  if (c.action === "update")
    return { title, badge: "스킬 수정", question: "미렐가 이 스킬을 고치려 합니다. 저장하면 다음 작업부터 쓰여요.", confirm: "저장" };
  if (c.action === "delete")
    return {
      title,
      badge: "스킬 삭제",
      question: "미렐가 이 스킬을 보관함에서 빼려 합니다. 뺀 스킬은 보관함의 휴지통 폴더에 남아요.",
      confirm: "삭제",
    };
  return { title, badge: "스킬 설정", question: "미렐가 이 스킬의 설정을 바꾸려 합니다. 바꾸면 다음 작업부터 적용돼요.", confirm: "변경" };
}

export function cardLines(c: ChangeRequest): ChangeLine[] {
  const lines = Array.isArray(c.lines) ? c.lines.filter((l) => l && typeof l === "object") : [];
  return c.kind === "mcp" ? lines.filter((l) => l.label !== MODE_LABEL) : lines;
}
