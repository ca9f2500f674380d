import { describe, expect, it } from "vitest";
import { OutputView } from "./outputView";

// Just enough of an element for the view: children, text, append and remove.
class El {
  children: El[] = [];
  parent: El | null = null;
  writes = 0;
  private text = "";
  readonly ownerDocument = { createElement: () => new El() };
  get textContent(): string {
    return this.children.length ? this.children.map((c) => c.textContent).join("") : this.text;
  }
  set textContent(t: string) {
    this.text = t;
    this.writes++;
  }
  appendChild(c: El) {
    c.parent = this;
    this.children.push(c);
  }
  remove() {
    if (this.parent) this.parent.children = this.parent.children.filter((c) => c !== this);
  }
  replaceChildren() {
    this.children = [];
  }
}

function view() {
  const host = new El();
  return { host, v: new OutputView(host as unknown as HTMLElement) };
}

describe("output view", () => {
  it("shows exactly the output through appends, partial lines, head cuts and a replace", () => {
    const { host, v } = view();
    const steps = ["", "a", "ab\nc", "ab\ncd\ne\n", "cd\ne\nf", "e\nfg\n", "e\nfg\nh\n", "other\n", "", "x\ny"];
    for (const out of steps) {
      v.set(out);
      expect(host.textContent).toBe(out);
    }
  });

  it("leaves complete lines alone while more output arrives", () => {
    const { host, v } = view();
    v.set("line 1\nline 2\npart");
    const first = host.children[0];
    for (let i = 3; i < 50; i++) v.set(host.textContent + "ial\nline " + i + "\npart");
    expect(first.writes).toBe(1);
    expect(host.children[0]).toBe(first);
    expect(host.children.at(-1)?.textContent).toBe("part");
  });

  it("drops whole blocks from the head and trims the one the cut falls into", () => {
    const { host, v } = view();
    v.set("aa\nbb\n");
    v.set("aa\nbb\ncc\ndd\n");
    expect(host.children).toHaveLength(2);
    v.set("bb\ncc\ndd\nee\n");
    expect(host.textContent).toBe("bb\ncc\ndd\nee\n");
    v.set("dd\nee\n");
    expect(host.children.map((c) => c.textContent)).toEqual(["dd\n", "ee\n"]);
  });
});
