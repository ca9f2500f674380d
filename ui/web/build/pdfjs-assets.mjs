// The PDF library's character maps and standard fonts, served from the page's own origin under
// /pdfjs/ so that reading a PDF never fetches anything from elsewhere.
import { readdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";

const FOLDERS = ["cmaps", "standard_fonts"];

export function pdfjsRoot() {
  const require = createRequire(import.meta.url);
  return dirname(require.resolve("pdfjs-dist/package.json"));
}

export function pdfjsAssets() {
  return {
    name: "dovrik-pdfjs-assets",
    apply: "build",
    generateBundle() {
      const root = pdfjsRoot();
      for (const folder of FOLDERS) {
        for (const name of readdirSync(join(root, folder)).sort()) {
          this.emitFile({ type: "asset", fileName: `pdfjs/${folder}/${name}`, source: readFileSync(join(root, folder, name)) });
        }
      }
    },
  };
}
