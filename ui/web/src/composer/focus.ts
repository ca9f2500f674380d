// Where the keyboard goes after the user's own step (a send, an answered decision, a removed
// attachment, a started plan): into the composer, so that the next message is one key away instead
// of dozens of Tabs from the top of the page. The composer may be drawn anew by that step (a new
// conversation's, the one that replaces a decision's box), so the wish waits for it; any focus the
// user or a question moves elsewhere first cancels it.
let wanted = false;
let watching = false;

function cancel(): void {
  wanted = false;
}

export function focusComposerNext(): void {
  if (!watching) {
    watching = true;
    document.addEventListener("focusin", cancel);
  }
  wanted = true;
  // A composer already drawn and enabled takes it once this step's drawing is done.
  requestAnimationFrame(() => takeComposerFocus(document.querySelector<HTMLTextAreaElement>(".composer-input")));
}

// The composer's box takes the focus when a step asked for it; true when it did.
export function takeComposerFocus(box: HTMLTextAreaElement | null): boolean {
  if (!wanted || !box || box.disabled || !box.isConnected) return false;
  box.focus();
  wanted = false;
  return true;
}
