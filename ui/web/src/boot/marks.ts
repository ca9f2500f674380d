// Named moments of the way to the main screen on the page's timeline ("dovrik:<name>"), read by
// the window benchmark; nothing in the page reads them.
const drawn = new Set<string>();

export function markMoment(name: string): void {
  try {
    performance.mark("dovrik:" + name);
  } catch {
    // a page without a timeline has nothing to mark
  }
}

// Once per page, when the frame holding what was just committed has been drawn.
export function markDrawnOnce(name: string): void {
  if (drawn.has(name)) return;
  drawn.add(name);
  requestAnimationFrame(() => setTimeout(() => markMoment(name), 0));
}

// Once per page, when React has committed it (before the frame is drawn).
export function markCommittedOnce(name: string): void {
  if (drawn.has(name + "@commit")) return;
  drawn.add(name + "@commit");
  markMoment(name + "-commit");
}
