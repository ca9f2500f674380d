// What the user typed into a composer and has not sent, per conversation, for the life of the page:
// the box drawn in its place (the revision box of a decision, the same conversation opened again)
// starts from it instead of from nothing.
const drafts = new Map<string, string>();

export function draftOf(key: string | undefined): string {
  return (key && drafts.get(key)) || "";
}

// An empty text forgets the draft.
export function keepDraft(key: string | undefined, text: string): void {
  if (!key) return;
  if (text) drafts.set(key, text);
  else drafts.delete(key);
}
