// What a tool run or file edit of a code conversation is doing, as the plan's cards and ticker say
// it: a verb and its object.
import type { Entry } from "../api/types";
import { relativePath } from "../activity/timeline";

const VERBS: Readonly<Record<string, string>> = {
  read: "읽기",
  grep: "검색",
  glob: "검색",
  bash: "명령",
  shell: "명령",
  edit: "수정",
  write: "수정",
  patch: "수정",
  create_document: "수정",
  todowrite: "할 일",
  webfetch: "웹",
  web_search: "웹",
  task: "하위 작업",
  subagent: "하위 작업",
};
const SUB: Readonly<Record<string, [string, string]>> = {
  plan_read: ["계획", "읽기"],
  plan_start: ["계획", "맡기"],
  plan_edit: ["계획", "고치기"],
  plan_report: ["계획", "보고"],
  plan_delete: ["계획", "지우기"],
  skill: ["스킬", "불러오기"],
  skill_list: ["스킬", "목록"],
  skill_save: ["스킬", "저장"],
  skill_set: ["스킬", "설정"],
  skill_delete: ["스킬", "삭제"],
  mcp_list: ["MCP", "목록"],
  mcp_save: ["MCP", "저장"],
  mcp_delete: ["MCP", "삭제"],
};

const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function planStep(e: Entry, folder?: string): { verb: string; what: string } | null {
  const p = e.payload ?? {};
  if (e.type !== "activity") return null;
  const detail = str(p.detail).trim();
  if (p.kind === "file-edit") return { verb: "수정", what: relativePath(str(p.path) || detail, folder) };
  if (p.kind !== "tool-run") return null;
  const first = detail.split(/\s+/)[0] ?? "";
  const tool = (str(p.tool) || first).replace(/^dovrik_/, "");
  const args = typeof p.full === "string" ? p.full.trim() : detail.slice(first.length).trim();
  const name = tool.toLowerCase();
  const sub = SUB[name];
  if (sub) {
    const rest = name === "skill" ? args.replace(/^\s*loaded skill:\s*/i, "") : args;
    return { verb: sub[0], what: rest ? sub[1] + " · " + rest : sub[1] };
  }
  const verb = VERBS[name] ?? "도구";
  if (verb === "명령") return { verb, what: args.split("\n")[0] };
  if (verb === "읽기" || verb === "수정") return { verb, what: relativePath(args, folder) };
  if (name === "todowrite") {
    const m = /^\s*(\d+)\s*todos?\s*$/i.exec(args);
    return { verb, what: m ? m[1] + "개 항목" : args };
  }
  if (verb === "도구") return { verb, what: (tool + " " + args).trim() };
  return { verb, what: args };
}
