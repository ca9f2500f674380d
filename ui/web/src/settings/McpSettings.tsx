// MCP servers: the list with the coding agent's live connection state, an editor per server and a
// pasted-snippet import. Stored env and header values arrive as "***" and go back as "***" until
// the user replaces them, so they are never shown or held here.
import { Fragment, useEffect, useState } from "react";
import { OnOffToggle, TextField } from "./Field";
import type { SettingsApi } from "./api";
import {
  commandLine,
  formOf,
  importSummary,
  mergeImport,
  parseImport,
  serverFromForm,
  statusOf,
  statusText,
  withServer,
  type McpForm,
  type McpServer,
  type McpStatus,
} from "./mcp";

export const MCP_STATUS_POLL_MS = 4000;

const EXAMPLE = `{
  "mcpServers": {
    "context7": {
      "command": "npx",
      "args": ["-y", "@upstash/context7-mcp"]
    },
    "docs": {
      "url": "https://example.com/mcp",
      "headers": { "Authorization": "Bearer …" }
    }
  }
}`;

export function McpSettings({
  servers,
  saving,
  onSave,
  api,
}: {
  servers: McpServer[];
  saving: boolean;
  onSave: (list: McpServer[]) => Promise<boolean>;
  api: Pick<SettingsApi, "getMcpStatus">;
}) {
  const [status, setStatus] = useState<McpStatus>({ live: false, servers: {} });
  // null: no editor; "": a new server; otherwise the stored name being edited.
  const [editing, setEditing] = useState<string | null>(null);
  const [form, setForm] = useState<McpForm>(() => formOf(null));
  const [formError, setFormError] = useState("");
  const [json, setJson] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    const tick = () =>
      api.getMcpStatus().then(
        (r) => {
          if (alive) setStatus(statusOf(r));
        },
        () => undefined,
      );
    void tick();
    const t = window.setInterval(() => void tick(), MCP_STATUS_POLL_MS);
    return () => {
      alive = false;
      window.clearInterval(t);
    };
  }, [api]);

  const open = (s: McpServer | null) => {
    setJson(null);
    setFormError("");
    setForm(formOf(s));
    setEditing(s ? s.name : "");
  };
  const close = () => {
    setEditing(null);
    setFormError("");
  };
  const submit = async () => {
    const stored = editing === "" ? null : editing;
    const r = serverFromForm(form, servers, stored);
    if ("error" in r) {
      setFormError(r.error);
      return;
    }
    setFormError("");
    if (await onSave(withServer(servers, r.server, stored))) close();
  };

  const editor = (
    <Editor
      form={form}
      setForm={setForm}
      isNew={editing === ""}
      saving={saving}
      error={formError}
      onSubmit={() => void submit()}
      onCancel={close}
    />
  );

  return (
    <section className="settings-section mcp-section">
      <div className="settings-section-title mcp-head">
        MCP 서버 <span className="muted">— 미렐에게 외부 도구 추가</span>
        <span className="mcp-head-actions">
          <button type="button" className="btn sm secondary" disabled={saving} onClick={() => open(null)}>
            [+] 서버 추가
          </button>{" "}
          <button
            type="button"
            className="btn sm secondary"
            disabled={saving}
            onClick={() => {
              close();
              setJson(json === null ? "" : null);
            }}
          >
            [{"{}"}] JSON 붙여넣기
          </button>
        </span>
      </div>
      <p className="settings-note">여기 넣은 서버의 도구를 code 레인의 미렐가 쓸 수 있어요. 바꾼 것은 도는 작업이 끝난 뒤에 적용돼요.</p>
      {json !== null ? <JsonImport text={json} setText={setJson} servers={servers} saving={saving} onSave={onSave} /> : null}
      {servers.length === 0 && editing !== "" ? <p className="muted">[ ] 등록된 MCP 서버 없음</p> : null}
      <div className="mcp-list">
        {servers.map((s) => {
          const st = statusText(s, status);
          const target = s.type === "remote" ? (s.url ?? "") : commandLine(s.command ?? []);
          return (
            <Fragment key={s.name}>
              <div className="mcp-row" data-server={s.name}>
                <OnOffToggle
                  className="mcp-toggle"
                  on={s.enabled}
                  disabled={saving}
                  onClick={() => void onSave(servers.map((x) => (x.name === s.name ? { ...x, enabled: !x.enabled } : x)))}
                />
                <span className="mcp-name">{s.name}</span>
                <span className="mcp-type muted">{s.type}</span>
                <code className="mcp-target" title={target}>
                  {target}
                </code>
                <span className={"mcp-state" + (st?.cls ? " " + st.cls : "")} title={st?.title}>
                  {st?.text ?? ""}
                </span>
                <span className="mcp-actions">
                  <button type="button" className="btn-link" disabled={saving} onClick={() => (editing === s.name ? close() : open(s))}>
                    {editing === s.name ? "[접기]" : "[편집]"}
                  </button>
                  <button
                    type="button"
                    className="btn-link mcp-remove"
                    title="삭제"
                    aria-label={s.name + " 삭제"}
                    disabled={saving}
                    onClick={() => void onSave(servers.filter((x) => x.name !== s.name))}
                  >
                    [-]
                  </button>
                </span>
              </div>
              {editing === s.name ? editor : null}
            </Fragment>
          );
        })}
        {editing === "" ? editor : null}
      </div>
    </section>
  );
}

function Editor({
  form,
  setForm,
  isNew,
  saving,
  error,
  onSubmit,
  onCancel,
}: {
  form: McpForm;
  setForm: (f: McpForm) => void;
  isNew: boolean;
  saving: boolean;
  error: string;
  onSubmit: () => void;
  onCancel: () => void;
}) {
  const remote = form.type === "remote";
  const rowsLabel = remote ? "헤더" : "환경변수";
  const setRow = (i: number, patch: Partial<McpForm["rows"][number]>) =>
    setForm({ ...form, rows: form.rows.map((r, j) => (j === i ? { ...r, ...patch } : r)) });
  return (
    <div className="mc-editor" role="group" aria-label="MCP 서버 편집">
      <TextField prefix="mc" label="이름" placeholder="예: context7" value={form.name} onChange={(name) => setForm({ ...form, name })} />
      <div className="mc-field">
        <span className="mc-label">방식</span>
        {(["local", "remote"] as const).map((t) => (
          <button
            key={t}
            type="button"
            className={"btn-link mc-type" + (form.type === t ? " on" : "")}
            aria-pressed={form.type === t}
            onClick={() => {
              if (form.type !== t) setForm({ ...form, type: t, rows: [] });
            }}
          >
            {(form.type === t ? "[x] " : "[ ] ") + t}
          </button>
        ))}
        <span className="muted mc-hint">{remote ? "주소로 붙는 서버" : "이 컴퓨터에서 명령으로 띄우는 서버"}</span>
      </div>
      {remote ? (
        <TextField prefix="mc" label="주소" placeholder="https://…" value={form.url} onChange={(url) => setForm({ ...form, url })} />
      ) : (
        <TextField
          prefix="mc"
          label="명령"
          spellCheck={false}
          placeholder="예: npx -y @modelcontextprotocol/server-everything"
          value={form.command}
          onChange={(command) => setForm({ ...form, command })}
        />
      )}
      <div className="mc-field mc-rows">
        <span className="mc-label">{rowsLabel}</span>
        <div className="mc-row-list">
          {form.rows.map((r, i) => (
            <div key={i} className="mc-row">
              {r.masked ? (
                <>
                  <code className="mc-key">{r.key}</code>
                  <span className="mc-masked">••••••••••••</span>
                  <button type="button" className="btn-link" onClick={() => setRow(i, { masked: false, value: "" })}>
                    [바꾸기]
                  </button>
                </>
              ) : (
                <>
                  <input
                    className="settings-input mc-key"
                    type="text"
                    placeholder="이름"
                    value={r.key}
                    onChange={(e) => setRow(i, { key: e.target.value })}
                  />
                  <input
                    className="settings-input mc-value"
                    type="password"
                    autoComplete="off"
                    placeholder="값"
                    value={r.value}
                    onChange={(e) => setRow(i, { value: e.target.value })}
                  />
                </>
              )}
              <button
                type="button"
                className="btn-link"
                title="이 줄 빼기"
                onClick={() => setForm({ ...form, rows: form.rows.filter((_, j) => j !== i) })}
              >
                [-]
              </button>
            </div>
          ))}
          <button
            type="button"
            className="btn-link"
            onClick={() => setForm({ ...form, rows: [...form.rows, { key: "", value: "", masked: false }] })}
          >
            {"[+] " + rowsLabel + " 추가"}
          </button>
        </div>
      </div>
      <div className="mc-actions">
        <button type="button" className="btn sm" disabled={saving} onClick={onSubmit}>
          {"[x] " + (isNew ? "추가" : "저장")}
        </button>{" "}
        <button type="button" className="btn sm secondary" onClick={onCancel}>
          취소
        </button>
        {error ? <span className="mc-error">[!] {error}</span> : null}
      </div>
    </div>
  );
}

function JsonImport({
  text,
  setText,
  servers,
  saving,
  onSave,
}: {
  text: string;
  setText: (t: string | null) => void;
  servers: McpServer[];
  saving: boolean;
  onSave: (list: McpServer[]) => Promise<boolean>;
}) {
  const blank = !text.trim();
  const result = blank ? null : parseImport(text);
  const ok = result && "servers" in result ? result : null;
  return (
    <div className="mc-json">
      <div className="mc-json-title">JSON 붙여넣기 — 다른 도구의 설정 조각(mcpServers)을 그대로</div>
      <textarea
        className="settings-textarea"
        rows={8}
        spellCheck={false}
        autoFocus
        aria-label="MCP 설정 JSON"
        placeholder={EXAMPLE}
        value={text}
        onChange={(e) => setText(e.target.value)}
      />
      <p className={"mc-json-result" + (result && "error" in result ? " bad" : "")}>
        {blank
          ? "command 나 url 이 있는 항목을 서버로 읽어요."
          : ok
            ? importSummary(ok.servers)
            : result && "error" in result
              ? result.error
              : ""}
      </p>
      <button
        type="button"
        className="btn sm"
        disabled={saving || !ok}
        onClick={async () => {
          if (ok && (await onSave(mergeImport(servers, ok.servers)))) setText(null);
        }}
      >
        [+] 추가
      </button>{" "}
      <button type="button" className="btn sm secondary" onClick={() => setText(null)}>
        취소
      </button>
    </div>
  );
}
