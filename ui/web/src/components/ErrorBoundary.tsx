import { Component, type ErrorInfo, type ReactNode } from "react";
import { getReportPreview, sendReport } from "../api/client";
import { reportError } from "../api/clientLog";
import type { ReportPreview } from "../api/types";
import { DragStrip } from "./WindowChrome";

type Send = { kind: "idle" } | { kind: "sending" } | { kind: "sent"; stored: boolean } | { kind: "failed"; detail: string };

interface State {
  error: Error | null;
  preview: ReportPreview | null;
  expanded: boolean;
  send: Send;
}

// The innermost component line of a render stack, which names where drawing failed.
export function innermostComponent(stack: string | null | undefined): string {
  if (!stack) return "";
  for (const line of stack.split("\n")) {
    const t = line.trim();
    if (t) return t;
  }
  return "";
}

function errorText(e: unknown): string {
  if (e instanceof Error) return e.name + ": " + e.message;
  return String(e);
}

export function sendLabel(s: State["send"], preview: ReportPreview | null): string {
  if (s.kind === "sending") return "보내는 중…";
  if (s.kind === "sent") return "보냈어요";
  if (s.kind === "failed") return "다시 보내기";
  if (preview && preview.can_send === false) return "로그인이 필요해요";
  return "로그 전송";
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, preview: null, expanded: false, send: { kind: "idle" } };
  private gen = 0;

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    reportError("render", error, innermostComponent(info.componentStack));
    const gen = ++this.gen;
    getReportPreview()
      .then((p) => {
        if (gen === this.gen) this.setState({ preview: p ?? null });
      })
      .catch(() => undefined);
  }

  private retry = () => {
    this.gen++;
    this.setState({ error: null, preview: null, expanded: false, send: { kind: "idle" } });
  };

  private send = async () => {
    const { error, send } = this.state;
    if (!error || send.kind === "sending") return;
    this.setState({ send: { kind: "sending" } });
    try {
      const r = await sendReport("render", errorText(error));
      if (r?.sent) this.setState({ send: { kind: "sent", stored: r.stored !== false } });
      else this.setState({ send: { kind: "failed", detail: r?.reason === "not_logged_in" ? "로그인이 필요해요" : "" } });
    } catch (e) {
      this.setState({ send: { kind: "failed", detail: e instanceof Error && e.message ? e.message : "알 수 없는 오류" } });
    }
  };

  render() {
    const { error, preview, expanded, send } = this.state;
    if (!error) return this.props.children;
    const disabled = send.kind === "sending" || send.kind === "sent" || !preview || preview.can_send === false;
    let note = "";
    if (send.kind === "sent") {
      note = send.stored
        ? "고맙습니다 — 원인을 찾는 데 쓰겠습니다."
        : "오늘 보낸 보고가 많아 이번 건은 저장되지 않았어요. 앞서 보낸 것으로 확인하겠습니다.";
    } else if (send.kind === "failed") note = "보내지 못했어요 — " + send.detail;
    return (
      <div className="errfallback">
        <DragStrip />
        <h1>화면을 그리지 못했어요</h1>
        <p>이 오류는 로그 파일에 기록됐어요. 다시 시도해도 같은 증상이면 로그를 보내주세요.</p>
        <p>하던 대화는 저장돼 있어요.</p>
        {preview?.log_path ? <p className="errfallback-path">{preview.log_path}</p> : null}
        <div className="errfallback-actions">
          <button type="button" className="btn" onClick={this.retry}>
            다시 시도
          </button>
          <button type="button" className="btn secondary" disabled={disabled} onClick={this.send}>
            {sendLabel(send, preview)}
          </button>
          <button type="button" className="btn-link" onClick={() => this.setState({ expanded: !expanded })}>
            {expanded ? "접기" : "무엇이 담기나요?"}
          </button>
        </div>
        {note ? <p className="errfallback-note">{note}</p> : null}
        {expanded ? (
          <div className="errfallback-preview">
            <p>
              아래 글이 그대로 보내져요. 어떤 문서에서 문제가 났는지 알 수 있도록 파일 경로와 첨부한 문서의 이름이 들어갈 수 있어요. 대화
              내용과 문서 내용은 담기지 않아요.
            </p>
            {preview?.truncated ? <p>기록이 길어 최근 부분만 담았어요.</p> : null}
            <pre>{preview?.body ? preview.body : "(보낼 기록이 없어요)"}</pre>
          </div>
        ) : null}
        <pre className="errfallback-error">{errorText(error)}</pre>
      </div>
    );
  }
}
