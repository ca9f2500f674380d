// The product name in block characters; it heads the checklist, the hero and the first-run flow.
export const WORDMARK = ["█▀▄ █▀█ █ █ █▀▄ █ █▄▀", "█▄▀ █▄█ ▀▄▀ █▀▄ █ █ █"].join("\n");

export function Wordmark({ label = false, className = "wordmark" }: { label?: boolean; className?: string }) {
  return label ? (
    <pre className={className} role="img" aria-label="DOVRIK">
      {WORDMARK}
    </pre>
  ) : (
    <pre className={className} aria-hidden="true">
      {WORDMARK}
    </pre>
  );
}
