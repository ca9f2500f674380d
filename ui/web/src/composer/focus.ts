// Where the keyboard goes after the user's own step (a send, an answered decision, a removed
// attachment, a started plan): into the composer, so that the next message is one key away instead
// of dozens of Tabs from the top of the page. The composer may be drawn anew by that step (a new
// conversation's, the one that replaces a decision's box), so the wish waits for it; any focus the
// user or a question moves elsewhere first cancels it.
let wanted = false;
let watching = false;

function cancel(): void {
  wanted = false;
  handoverUntil = 0;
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

// How long a box that held the focus when it was taken away waits for the one drawn in its place.
export const HANDOVER_MS = 1000;
let handoverUntil = 0;

// The composer's box takes the focus when a step asked for it, or when the box that had it was just
// replaced (a new conversation's first send draws the conversation's own box in place of the
// start screen's); true when it did.
export function takeComposerFocus(box: HTMLTextAreaElement | null): boolean {
  const handover = handoverUntil > 0 && performance.now() <= handoverUntil;
  if ((!wanted && !handover) || !box || box.disabled || !box.isConnected) return false;
  box.focus();
  wanted = false;
  handoverUntil = 0;
  return true;
}

// A box about to leave the page: if the keyboard is in it, the next box drawn takes it over, so the
// focus does not fall to the page's body. Nothing moves the focus when the user had put it elsewhere.
export function composerLeaving(box: HTMLTextAreaElement | null): void {
  if (!box || document.activeElement !== box) return;
  if (!watching) {
    watching = true;
    document.addEventListener("focusin", cancel);
  }
  handoverUntil = performance.now() + HANDOVER_MS;
}

// The skip link's and the composer key's way in: the box now, wherever the focus was.
export const COMPOSER_KEY_TEXT = "Ctrl+L";

export function focusComposerNow(): boolean {
  const box = document.querySelector<HTMLTextAreaElement>(".composer-input");
  if (!box || box.disabled) return false;
  box.focus();
  return true;
}

// Ctrl+L from anywhere on the main screen, except inside a dialog that holds the keyboard.
export function isComposerKey(e: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }): boolean {
  return (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "l";
}
