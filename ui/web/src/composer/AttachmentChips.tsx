// The attached files above the box: an image's thumbnail or a file's label, and its remove button.
import { chipLabel, opensAsDocument, type Chip } from "./attachments";

// While a send is on its way the chips are what it carries: they can no longer be taken out.
export function AttachmentChips({
  chips,
  now,
  sending,
  onRemove,
  onOpen,
}: {
  chips: readonly Chip[];
  now: number;
  sending: boolean;
  onRemove: (key: number) => void;
  // Opens a document chip in the side panel; absent where nothing can show it.
  onOpen?: (c: Chip) => void;
}) {
  if (!chips.length) return null;
  return (
    <div className="composer-chips">
      {chips.map((c) => (
        <span className="file-chip att-chip" key={c.key} data-name={c.name}>
          {c.image && c.base64 ? (
            <img className="att-thumb" alt="" src={`data:${c.mime || "image/png"};base64,${c.base64}`} />
          ) : (
            <span className="att-label">{chipLabel(c, now)}</span>
          )}{" "}
          {onOpen && opensAsDocument(c.name) && c.base64 ? (
            <button type="button" className="btn-link att-name att-open" title="문서 보기" onClick={() => onOpen(c)}>
              {c.name}
            </button>
          ) : (
            <span className="att-name">{c.name}</span>
          )}
          <button
            type="button"
            className="btn-link att-remove"
            aria-label={c.name + " 빼기"}
            disabled={sending}
            onClick={() => onRemove(c.key)}
          >
            ×
          </button>
        </span>
      ))}
    </div>
  );
}
