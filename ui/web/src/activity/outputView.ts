// Draws a growing command output into an element without laying the whole text out again on every
// change: complete lines go into blocks that are never touched again, the unfinished last line
// into one open block, and text cut from the head removes whole blocks.
export class OutputView {
  private shown = "";
  private lengths: number[] = [];
  private open: HTMLElement | null = null;
  private epoch: number | undefined;

  constructor(private readonly host: HTMLElement) {}

  // Within one epoch the output only grows at its end, so the new part is taken without comparing
  // the whole text again; any other change is looked at in full.
  set(output: string, epoch?: number): void {
    if (output === this.shown) return;
    const grew = epoch !== undefined && epoch === this.epoch && output.length >= this.shown.length;
    this.epoch = epoch;
    if (grew || output.startsWith(this.shown)) {
      this.append(output.slice(this.shown.length));
    } else {
      const cut = this.headCut(output);
      if (cut < 0) this.reset(output);
      else {
        this.dropHead(cut);
        this.append(output.slice(this.shown.length - cut));
      }
    }
    this.shown = output;
  }

  // Where the output starts inside what is shown, when the change only cut text from the head.
  private headCut(output: string): number {
    // The output's first line (or its beginning) is looked up; what follows it may be new.
    const nl = output.indexOf("\n");
    const probe = output.slice(0, Math.min(nl >= 0 ? nl + 1 : output.length, 256));
    if (!probe) return -1;
    for (let i = this.shown.indexOf(probe, 1); i > 0; i = this.shown.indexOf(probe, i + 1)) {
      if (output.startsWith(this.shown.slice(i))) return i;
    }
    return -1;
  }

  private reset(output: string): void {
    this.host.replaceChildren();
    this.shown = "";
    this.lengths = [];
    this.open = null;
    this.shown = "";
    this.append(output);
  }

  private dropHead(n: number): void {
    let left = n;
    const blocks = [...this.host.children] as HTMLElement[];
    let k = 0;
    while (k < this.lengths.length && this.lengths[k] <= left) {
      left -= this.lengths[k];
      if (blocks[k] === this.open) this.open = null;
      blocks[k].remove();
      k++;
    }
    this.lengths = this.lengths.slice(k);
    if (left > 0 && this.lengths.length) {
      const first = blocks[k];
      first.textContent = (first.textContent ?? "").slice(left);
      this.lengths[0] -= left;
    }
  }

  private append(text: string): void {
    if (!text) return;
    const doc = this.host.ownerDocument;
    let pending = text;
    if (this.open) {
      pending = (this.open.textContent ?? "") + text;
      this.open.remove();
      this.lengths.pop();
      this.open = null;
    }
    const nl = pending.lastIndexOf("\n");
    const whole = nl >= 0 ? pending.slice(0, nl + 1) : "";
    const rest = pending.slice(nl + 1);
    if (whole) this.block(doc, whole);
    if (rest) this.open = this.block(doc, rest);
  }

  private block(doc: Document, text: string): HTMLElement {
    const el = doc.createElement("div");
    el.textContent = text;
    this.host.appendChild(el);
    this.lengths.push(text.length);
    return el;
  }
}
