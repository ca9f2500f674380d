import { describe, expect, it } from "vitest";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createHash } from "node:crypto";
import { brotliDecompressSync } from "node:zlib";
// @ts-expect-error plain ES module without types
import { writeEmbed } from "./embed-manifest.mjs";
// @ts-expect-error plain ES module without types
import { CSP } from "../csp.mjs";

describe("embed table", () => {
  it("every dist file compressed, hashed and listed; one policy source per script", () => {
    const root = mkdtempSync(join(tmpdir(), "embed-"));
    const dist = join(root, "dist");
    mkdirSync(join(dist, "assets"), { recursive: true });
    const files: Record<string, string> = {
      "index.html": "<!doctype html><div id=root></div>",
      "assets/index-x.js": "console.log('안녕')",
      "assets/index-x.css": "body{margin:0}",
    };
    for (const [p, text] of Object.entries(files)) writeFileSync(join(dist, p), text);
    const embed = join(root, "embed");
    writeEmbed(dist, embed);
    const m = JSON.parse(readFileSync(join(embed, "manifest.json"), "utf8"));
    expect(m.format).toBe(1);
    expect(m.csp).toBe(CSP);
    expect(CSP.length).toBe(267);
    expect(m.files.map((f: { path: string }) => f.path)).toEqual(["/assets/index-x.css", "/assets/index-x.js", "/index.html"]);
    for (const f of m.files) {
      const plain = Buffer.from(files[f.path.slice(1)]);
      const br = readFileSync(join(embed, f.br));
      expect(br.length).toBe(f.br_size);
      expect(brotliDecompressSync(br).equals(plain)).toBe(true);
      expect(f.size).toBe(plain.length);
      expect(f.sha256).toBe(createHash("sha256").update(plain).digest("hex"));
    }
    expect(m.files.find((f: { path: string }) => f.path === "/index.html").type).toBe("text/html; charset=utf-8");
    const js = Buffer.from(files["assets/index-x.js"]);
    expect(m.script_hashes).toEqual(["'sha256-" + createHash("sha256").update(js).digest("base64") + "'"]);
  });
});
