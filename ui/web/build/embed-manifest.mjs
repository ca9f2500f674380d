// Writes what the desktop shell embeds: every file of `dist` compressed with Brotli under
// `embed/files/`, and `embed/manifest.json` listing them with the policy and the script hashes.
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync, renameSync } from "node:fs";
import { join, relative, sep, dirname, extname } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { CSP } from "../csp.mjs";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".ttf": "font/ttf",
  ".map": "application/json",
  ".txt": "text/plain; charset=utf-8",
  ".wasm": "application/wasm",
  ".bcmap": "application/octet-stream",
  ".pfb": "application/octet-stream",
};

export function contentType(path) {
  return TYPES[extname(path).toLowerCase()] ?? "application/octet-stream";
}

function walk(dir) {
  const out = [];
  for (const name of readdirSync(dir).sort()) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...walk(p));
    else out.push(p);
  }
  return out;
}

function writeAtomic(path, data) {
  mkdirSync(dirname(path), { recursive: true });
  const tmp = path + ".tmp";
  writeFileSync(tmp, data);
  renameSync(tmp, path);
}

export function writeEmbed(distDir, embedDir) {
  rmSync(embedDir, { recursive: true, force: true });
  const files = [];
  const scriptHashes = [];
  for (const abs of walk(distDir)) {
    const rel = relative(distDir, abs).split(sep).join("/");
    const path = "/" + rel;
    const plain = readFileSync(abs);
    const br = brotliCompressSync(plain, {
      params: {
        [constants.BROTLI_PARAM_QUALITY]: 11,
        [constants.BROTLI_PARAM_SIZE_HINT]: plain.length,
      },
    });
    const brRel = "files/" + rel + ".br";
    writeAtomic(join(embedDir, brRel), br);
    const type = contentType(rel);
    files.push({
      path,
      type,
      size: plain.length,
      sha256: createHash("sha256").update(plain).digest("hex"),
      br: brRel,
      br_size: br.length,
    });
    if (type.startsWith("text/javascript")) {
      scriptHashes.push("'sha256-" + createHash("sha256").update(plain).digest("base64") + "'");
    }
  }
  const manifest = { format: 1, csp: CSP, script_hashes: scriptHashes, files };
  writeAtomic(join(embedDir, "manifest.json"), JSON.stringify(manifest, null, 2) + "\n");
  return manifest;
}

// Vite plugin form: runs once the bundle is on disk.
export function embedManifest({ distDir, embedDir }) {
  return {
    name: "dovrik-embed-manifest",
    apply: "build",
    closeBundle() {
      const m = writeEmbed(distDir, embedDir);
      const plain = m.files.reduce((n, f) => n + f.size, 0);
      const br = m.files.reduce((n, f) => n + f.br_size, 0);
      this.info?.(`embed: ${m.files.length} files, ${plain} bytes, ${br} compressed`);
    },
  };
}
