// Small controls the settings forms share. A labelled one-line text field; the class prefix keeps
// each form's own layout: "mc" for the MCP-server editor, "sk" for skills.
export function TextField(p: {
  prefix: "mc" | "sk";
  label: string;
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  readOnly?: boolean;
  title?: string;
  spellCheck?: boolean;
}) {
  return (
    <label className={p.prefix + "-field"}>
      <span className={p.prefix + "-label"}>{p.label}</span>
      <input
        className="settings-input"
        type="text"
        spellCheck={p.spellCheck}
        placeholder={p.placeholder}
        readOnly={p.readOnly}
        title={p.title}
        value={p.value}
        onChange={(e) => p.onChange(e.target.value)}
      />
    </label>
  );
}

// The "[x]" / "[ ]" switch that turns one listed server or skill on and off.
export function OnOffToggle(p: { className: "mcp-toggle" | "sk-toggle"; on: boolean; disabled: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      className={p.className + (p.on ? " on" : "")}
      title={p.on ? "끄기" : "켜기"}
      aria-pressed={p.on}
      disabled={p.disabled}
      onClick={p.onClick}
    >
      {p.on ? "[x]" : "[ ]"}
    </button>
  );
}
