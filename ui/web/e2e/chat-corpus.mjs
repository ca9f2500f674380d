// A long chat conversation made at test time, shaped like real ones: short Korean questions and
// Markdown answers with lists, code blocks and now and then a table. Deterministic, so figures
// taken on different days compare.
const id32 = (n) => n.toString(16).padStart(32, "0");

const TOPICS = ["배포 스크립트", "테스트 실패", "회의록 정리", "데이터 백업", "문서 번역", "예산 표", "로그 분석", "API 설계"];

const SENTENCES = [
  "먼저 현재 상태를 확인하고 필요한 부분만 바꾸는 것이 좋습니다.",
  "이 방식은 작업 폴더 안에서만 파일을 읽고 씁니다.",
  "변경 전후를 비교하면 어디가 달라졌는지 바로 보입니다.",
  "같은 작업을 여러 번 해도 결과가 같도록 만들어 두면 안전합니다.",
  "오류가 나면 메시지 전체를 붙여 주시면 원인을 더 빨리 찾을 수 있어요.",
  "Keep the original file until the new one has been checked.",
];

const CODE = [
  ["ts", "export function total(rows: { amount: number }[]): number {\n  return rows.reduce((sum, r) => sum + r.amount, 0);\n}"],
  [
    "python",
    "def backup(src, dst):\n    for name in sorted(os.listdir(src)):\n        shutil.copy2(os.path.join(src, name), dst)\n    return len(os.listdir(dst))",
  ],
  ["bash", 'set -euo pipefail\nfor f in logs/*.log; do\n  grep -c ERROR "$f" || true\ndone'],
];

function pick(list, n) {
  return list[n % list.length];
}

export function userText(i) {
  return `${pick(TOPICS, i)} 관련해서 질문이 있어요 (${i}). ${pick(SENTENCES, i + 3)}`;
}

export function answerText(i) {
  const parts = [`## ${pick(TOPICS, i)} (${i})`, `${pick(SENTENCES, i)} ${pick(SENTENCES, i + 1)} ${pick(SENTENCES, i + 2)}`];
  parts.push([1, 2, 3].map((k) => `- 단계 ${k}: ${pick(SENTENCES, i + k)}`).join("\n"));
  if (i % 3 === 0) {
    const [lang, code] = pick(CODE, i);
    parts.push("```" + lang + "\n" + code + "\n```");
  }
  if (i % 7 === 0) parts.push("| 항목 | 값 |\n|---|---|\n| 파일 | " + i * 3 + " |\n| 크기 | " + i * 17 + " KB |");
  parts.push(`${pick(SENTENCES, i + 4)} 끝-${i}.`);
  return parts.join("\n\n");
}

// `messages` entries of one chat task, user and assistant in turn, ids from `base`.
export function chatEntries(taskId, messages, base = 1) {
  const out = [];
  for (let k = 0; k < messages; k++) {
    const i = Math.floor(k / 2);
    const user = k % 2 === 0;
    out.push({
      id: id32(base + k),
      task_id: taskId,
      turn: 0,
      lane: user ? "user" : "assistant",
      type: user ? "user-instruction" : "assistant-message",
      at: "2026-01-02T03:04:05+09:00",
      payload: user ? { text: userText(i), attachments: null, attachment_paths: null } : { text: answerText(i), files: [] },
    });
  }
  return out;
}

const TOOLS = [
  ["read", (t, k) => `/work/proj/src/module-${(t + k) % 40}.ts`],
  ["grep", (t) => `TODO src/ --include=*.ts (${t})`],
  ["bash", (t) => `npm test -- --grep "case ${t}"`],
  ["edit", (t, k) => `/work/proj/src/module-${(t + k) % 40}.ts`],
  ["todowrite", () => "3 todos"],
];

// A code task of `turns` turns with `steps` tool steps each: reasoning, the steps, a message, the
// completion report, the turn's diff and the decision, as the engine records them.
export function codeEntries(taskId, turns, steps, base = 1) {
  const out = [];
  let n = base;
  const at = (t, s) => new Date(Date.UTC(2026, 0, 2, 3, 0, 0) + t * 600_000 + s * 7_000).toISOString();
  const e = (turn, type, lane, payload, s = 0) => out.push({ id: id32(n++), task_id: taskId, turn, lane, type, at: at(turn, s), payload });
  for (let t = 1; t <= turns; t++) {
    e(t, "user-instruction", "user", { text: userText(t), attachments: null, attachment_paths: null });
    e(t, "producer-reasoning", "producer", { text: `${pick(SENTENCES, t)} ${pick(SENTENCES, t + 1)}` }, 1);
    for (let k = 0; k < steps; k++) {
      const [tool, arg] = pick(TOOLS, t + k);
      const full = arg(t, k);
      e(
        t,
        "activity",
        "producer",
        { kind: "tool-run", tool, detail: tool + " " + full, full, status: k % 17 === 5 ? "failed" : "done" },
        2 + k,
      );
    }
    e(t, "activity", "producer", { kind: "message", detail: answerText(t), status: "done", report: true }, steps + 3);
    e(
      t,
      "completion-report",
      "producer",
      { summary: `${pick(TOPICS, t)} 정리 완료`, changed_files: [`src/module-${t % 40}.ts`], done: true, assumptions: [] },
      steps + 3,
    );
    const diff = `diff --git a/src/module-${t % 40}.ts b/src/module-${t % 40}.ts\nindex 1111111..2222222 100644\n--- a/src/module-${t % 40}.ts\n+++ b/src/module-${t % 40}.ts\n@@ -1,3 +1,3 @@\n line one\n-old ${t}\n+new ${t}\n line three\n`;
    e(t, "artifact", "engine", { diff_ref: "HEAD", diff }, steps + 4);
    e(t, "gate-decision", "user", { reason: "accept-gate", choice: "accept" }, steps + 5);
  }
  return out;
}
