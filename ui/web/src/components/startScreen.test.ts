import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { TEXT } from "../boot/startup";
import { WORDMARK } from "./Wordmark";

// The page document carries the start screen as the app's first frame draws it, so the window
// shows it before any script has run; the two must not drift apart.
describe("the start screen in the page document", () => {
  const html = readFileSync(new URL("../../index.html", import.meta.url), "utf8");
  const root = /<div id="root">([\s\S]*)<\/div>\s*<script/.exec(html)?.[1] ?? "";

  it("is the boot screen's wordmark and first step", () => {
    expect(root).toContain('class="boot-screen"');
    expect(/<pre class="wordmark boot-wordmark"[^>]*>([\s\S]*?)<\/pre>/.exec(root)?.[1]).toBe(WORDMARK);
    expect(root).toContain("</span> " + TEXT.connect + "</div>");
  });
});
