// For tests of drawn markup: the shown texts in order, one between bars, blank pieces between
// elements left out, so a case can match a run of texts without the markup around them.
export function shownText(html: string): string {
  return (
    "|" +
    html
      .split(/<[^>]+>/)
      .filter((p) => p.trim() !== "")
      .join("|") +
    "|"
  );
}
