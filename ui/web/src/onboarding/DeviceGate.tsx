// The banner that asks for the six-digit code the service e-mailed, while this device is not yet
// verified for the account. It keeps its own view and resend countdown; the shell's device poll
// decides when it goes.
import { useEffect, useRef, useState, type ClipboardEvent } from "react";
import * as client from "../api/client";
import "./onboarding.css";
import { enterPressed } from "../components/keys";

export type DeviceGateApi = Pick<typeof client, "confirmDevice" | "resendDeviceCode">;

export const RESEND_COOLDOWN_S = 60;
export const VERIFIED_HOLD_MS = 3000;

type View =
  | { kind: "input" }
  | { kind: "mismatch"; left: number }
  | { kind: "expired" }
  | { kind: "no_attempts" }
  | { kind: "done" }
  | { kind: "error" };

export function codeDigits(text: string): string {
  return text.replace(/\D/g, "").slice(0, 6);
}

export function DeviceGate({
  email,
  reverify,
  onVerified,
  api = client,
}: {
  email?: string;
  reverify: boolean;
  onVerified: () => void;
  api?: DeviceGateApi;
}) {
  const [code, setCode] = useState("");
  const [view, setView] = useState<View>({ kind: "input" });
  const [busy, setBusy] = useState(false);
  const [cooldown, setCooldown] = useState(RESEND_COOLDOWN_S);
  const alive = useRef(true);
  const verified = useRef(onVerified);
  verified.current = onVerified;
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  useEffect(() => {
    if (cooldown <= 0) return;
    const t = setTimeout(() => setCooldown((c) => c - 1), 1000);
    return () => clearTimeout(t);
  }, [cooldown]);
  useEffect(() => {
    if (view.kind !== "done") return;
    const t = setTimeout(() => verified.current(), VERIFIED_HOLD_MS);
    return () => clearTimeout(t);
  }, [view.kind]);

  const type = (text: string) => {
    setCode(codeDigits(text));
    if (view.kind === "mismatch") setView({ kind: "input" });
  };
  // A pasted code may carry blanks or a dash; the field's length limit must not cut its digits.
  const paste = (e: ClipboardEvent<HTMLInputElement>) => {
    e.preventDefault();
    const el = e.currentTarget;
    const start = el.selectionStart ?? code.length;
    const end = el.selectionEnd ?? code.length;
    type(code.slice(0, start) + e.clipboardData.getData("text") + code.slice(end));
  };

  const confirm = async () => {
    if (busy || !/^\d{6}$/.test(code)) return;
    setBusy(true);
    try {
      const r = await api.confirmDevice(code);
      if (!alive.current) return;
      const result = r?.result;
      if (result === "ok") setView({ kind: "done" });
      else if (result === "expired" || result === "no_attempts") {
        setView({ kind: result });
        setCode("");
      } else setView({ kind: "mismatch", left: typeof r?.attempts_left === "number" ? r.attempts_left : 0 });
    } catch {
      if (alive.current) setView({ kind: "error" });
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const resend = async () => {
    if (busy || cooldown > 0) return;
    setBusy(true);
    try {
      await api.resendDeviceCode();
      if (!alive.current) return;
      setCooldown(RESEND_COOLDOWN_S);
      setView({ kind: "input" });
      setCode("");
    } catch {
      // a failed resend changes nothing the user sees
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const bad = view.kind === "mismatch" || view.kind === "expired" || view.kind === "no_attempts";
  let title: string;
  let summary: string;
  switch (view.kind) {
    case "input":
      title = reverify ? "이 기기를 다시 확인해 주세요" : "이 기기 확인이 필요해요";
      summary = reverify
        ? "한동안 쓰지 않아 기기 확인이 만료됐어요. 방금 보낸 코드를 한 번 더 입력하면 됩니다."
        : "처음 쓰는 기기예요. " + (email ? email + " 으로 " : "") + "6자리 코드를 보냈어요. 10분 안에 입력해 주세요.";
      break;
    case "mismatch":
      title = "코드가 맞지 않아요";
      summary = view.left + "번 더 시도할 수 있어요.";
      break;
    case "expired":
      title = "코드가 만료됐어요";
      summary = "10분이 지났어요. 새 코드를 받아 주세요.";
      break;
    case "no_attempts":
      title = "시도 횟수를 넘었어요";
      summary = "새 코드를 받으면 다시 5번 시도할 수 있어요.";
      break;
    case "done":
      title = "이 기기가 확인됐어요";
      summary = "이제 이 기기에서 계속 쓸 수 있어요.";
      break;
    case "error":
      title = "확인하지 못했어요";
      summary = "서버에 연결하지 못했어요. 잠시 후 다시 시도해 주세요.";
      break;
  }

  let actions = null;
  if (view.kind === "input" || view.kind === "mismatch") {
    actions = (
      <div className="gb-actions">
        <input
          className={"code-input" + (view.kind === "mismatch" ? " err" : "")}
          inputMode="numeric"
          autoComplete="one-time-code"
          maxLength={6}
          placeholder="••••••"
          aria-label="6자리 확인 코드"
          aria-invalid={view.kind === "mismatch"}
          value={code}
          onChange={(e) => type(e.target.value)}
          onPaste={paste}
          onKeyDown={(e) => {
            if (enterPressed(e)) void confirm();
          }}
        />
        <button type="button" className="btn" disabled={busy || code.length !== 6} onClick={() => void confirm()}>
          확인
        </button>
        {cooldown > 0 ? (
          <span className="gb-resend">다시 보내기 ({cooldown}초)</span>
        ) : (
          <button type="button" className="btn-link gb-resend" disabled={busy} onClick={() => void resend()}>
            다시 보내기
          </button>
        )}
      </div>
    );
  } else if (view.kind === "expired" || view.kind === "no_attempts") {
    actions = (
      <div className="gb-actions">
        <button type="button" className="btn" disabled={busy || cooldown > 0} onClick={() => void resend()}>
          {cooldown > 0 ? "코드 다시 받기 (" + cooldown + "초)" : "코드 다시 받기"}
        </button>
      </div>
    );
  } else if (view.kind === "error") {
    actions = (
      <div className="gb-actions">
        <button type="button" className="btn secondary" onClick={() => setView({ kind: "input" })}>
          다시 입력
        </button>
      </div>
    );
  }

  return (
    <section className={"gate-banner device" + (bad ? " bad" : view.kind === "done" ? " ok" : "")} role="region" aria-label="기기 확인">
      <div className="gb-head">
        <span className={"gb-badge" + (view.kind === "done" ? " ok" : bad ? "" : " warn")}>{view.kind === "done" ? "[done]" : "[!]"}</span>
        <span className="gb-title">{title}</span>
      </div>
      <div className="gb-summary">{summary}</div>
      {actions}
    </section>
  );
}
