import { Wordmark } from "./Wordmark";

export const HERO_SUB = {
  code: "작업 폴더의 코드를 고치고, 한 턴마다 검사와 검토로 확인하는 코딩 에이전트. 아래에 지시를 입력해 첫 작업을 시작하세요.",
  chat: "미렐와의 가벼운 대화 레인. 계획·질문·초안 작성에 쓰세요 (평가자 미경유 — 출력 미검증).",
} as const;

export function Hero({ modelId, code = true }: { modelId?: string; code?: boolean }) {
  return (
    <div className="tui-hero">
      <Wordmark />
      <div className="tui-hero-prompt">
        <span className="tui-hero-bar">|</span> <span className="tui-hero-mode">{code ? "Build" : "Chat"}</span>{" "}
        <span className="tui-hero-model">[{modelId || "model"}]</span>
      </div>
      <div className="tui-hero-hint">
        <kbd>tab</kbd> switch mode{"  "}
        <kbd>Ctrl+⏎</kbd> send
      </div>
      <p className="tui-hero-sub">{code ? HERO_SUB.code : HERO_SUB.chat}</p>
    </div>
  );
}
