// The licence inventory the settings dialog shows, made at build time: the coding agent shipped
// beside the program, the font faces built into the page, every npm package the page bundles (the
// lock's non-development packages) and the Debian packages the desktop program and the server are
// built with, read from their copyright files. Served to the page as a module loaded on demand.
import { spawnSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join, resolve } from "node:path";

const VIRTUAL = "virtual:licenses";
const RESOLVED = "\0" + VIRTUAL;
// A licence text this long is a whole source tree's notice file; the head says what matters.
const TEXT_LIMIT = 64 * 1024;

// Debian packages whose libraries (or headers) go into the two programs.
export const DEBIAN_PACKAGES = [
  "libboost1.81-dev",
  "nlohmann-json3-dev",
  "libcurl4",
  "libssl3",
  "libzip4",
  "zlib1g",
  "libpugixml1v5",
  "libre2-9",
  "libutf8proc2",
  "libfmt9",
  "libbrotli1",
  "libwebkit2gtk-4.1-0",
  "libgtk-3-0",
];

// Font faces built into the page, by the package that carries them.
const FONT_PACKAGES = [
  { pkg: "@fontsource/jetbrains-mono", name: "JetBrains Mono" },
  { pkg: "pretendard", name: "Pretendard" },
];

function bounded(text) {
  if (text.length <= TEXT_LIMIT) return text;
  return text.slice(0, TEXT_LIMIT) + "\n…";
}

function readJson(path) {
  try {
    return JSON.parse(readFileSync(path, "utf8"));
  } catch {
    return null;
  }
}

function licenseField(pkg) {
  const l = pkg?.license ?? pkg?.licenses;
  if (typeof l === "string") return l;
  if (l && typeof l.type === "string") return l.type;
  if (Array.isArray(l))
    return l
      .map((x) => (typeof x === "string" ? x : x?.type))
      .filter(Boolean)
      .join(" OR ");
  return "";
}

function repositoryField(pkg) {
  const r = pkg?.repository;
  let url = typeof r === "string" ? r : typeof r?.url === "string" ? r.url : "";
  url = url
    .replace(/^git\+/, "")
    .replace(/\.git$/, "")
    .replace(/^git:\/\//, "https://")
    .replace(/^git@github\.com:/, "https://github.com/");
  if (/^[\w.-]+\/[\w.-]+$/.test(url)) url = "https://github.com/" + url;
  if (url.startsWith("github:")) url = "https://github.com/" + url.slice(7);
  return url;
}

function licenseFile(dir) {
  let names;
  try {
    names = readdirSync(dir);
  } catch {
    return "";
  }
  const file = names.find((n) => /^(licen[cs]e|copying)(\.(md|txt|markdown))?$/i.test(n)) ?? names.find((n) => /^licen[cs]e/i.test(n));
  if (!file) return "";
  try {
    const p = join(dir, file);
    return statSync(p).isFile() ? readFileSync(p, "utf8") : "";
  } catch {
    return "";
  }
}

function holderOf(text, pkg) {
  const line = text.split("\n").find((l) => /^\s*(\(c\)|©|copyright\b)/i.test(l) && /\d{4}|\(c\)|©/i.test(l));
  if (line) return line.trim();
  const a = pkg?.author;
  const name = typeof a === "string" ? a.replace(/\s*[<(].*$/, "") : typeof a?.name === "string" ? a.name : "";
  return name ? "Copyright (c) " + name : "";
}

function npmRecord(dir, fallbackName) {
  const pkg = readJson(join(dir, "package.json"));
  if (!pkg) return null;
  const text = licenseFile(dir);
  return {
    name: pkg.name || fallbackName,
    version: pkg.version || "",
    license: licenseField(pkg),
    notice: holderOf(text, pkg),
    repository: repositoryField(pkg),
    text: bounded(text),
  };
}

export function npmPackages(webDir) {
  const lock = readJson(join(webDir, "package-lock.json"));
  const out = [];
  for (const [path, entry] of Object.entries(lock?.packages ?? {})) {
    if (!path.startsWith("node_modules/") || entry.dev) continue;
    const dir = join(webDir, path);
    // Optional packages for other platforms are in the lock but not on disk, and not bundled.
    if (!existsSync(join(dir, "package.json"))) continue;
    const r = npmRecord(dir, path.slice(path.lastIndexOf("node_modules/") + 13));
    if (r) out.push(r);
  }
  const seen = new Set();
  return out
    .filter((r) => {
      const k = r.name + "@" + r.version;
      if (seen.has(k)) return false;
      seen.add(k);
      return true;
    })
    .sort((a, b) => a.name.localeCompare(b.name) || a.version.localeCompare(b.version));
}

// An older free-form copyright file names its licence only through the licence's own wording.
function freeFormLicense(text) {
  if (/Redistribution and use in source and binary forms/i.test(text)) {
    return /neither the name|names? of (its|the) (contributors|authors|copyright holders?)[^.]*may (not )?be used/i.test(text)
      ? "BSD-3-Clause"
      : "BSD-2-Clause";
  }
  const gpl = text.match(/\b(L?GPL)[- ]?(v?\d(\.\d)?)?/);
  return gpl ? gpl[0] : "";
}

// One machine-readable copyright file: the licence of "Files: *", its first copyright line, and as
// text that stanza with the licence paragraphs it names. Other files are kept whole.
export function parseDebianCopyright(text) {
  const stanzas = text.split(/\n\s*\n/);
  const field = (stanza, name) => {
    const m = stanza.match(new RegExp("^" + name + ":[ \\t]*(.*(?:\\n[ \\t]+.*)*)", "mi"));
    return m ? m[1] : null;
  };
  const files = stanzas.find((s) => /^Files:\s*\*\s*$/m.test(s));
  if (!/^Format:/m.test(text) || !files) {
    const holder = text.split("\n").find((l) => /copyright/i.test(l) && /\d{4}/.test(l));
    return { license: freeFormLicense(text), notice: holder?.trim() ?? "", text: bounded(text) };
  }
  const license = (field(files, "License") ?? "").split("\n")[0].trim();
  const holder =
    (field(files, "Copyright") ?? "")
      .split("\n")
      .map((l) => l.trim())
      .find(Boolean) ?? "";
  const ids = license
    .split(/\s+(?:or|and|with)\s+|[(),]/i)
    .map((s) => s.trim())
    .filter(Boolean);
  const paragraphs = stanzas.filter((s) => {
    if (/^Files:/m.test(s)) return false;
    const l = field(s, "License");
    return l !== null && ids.includes(l.split("\n")[0].trim());
  });
  return { license, notice: holder, text: bounded([files, ...paragraphs].join("\n\n")) };
}

export function debianPackages(packages = DEBIAN_PACKAGES, docRoot = "/usr/share/doc") {
  const out = [];
  for (const name of packages) {
    const file = join(docRoot, name, "copyright");
    if (!existsSync(file)) continue;
    const q = spawnSync("dpkg-query", ["-W", "-f=${Version}\n${Homepage}", name], { encoding: "utf8" });
    const [version = "", homepage = ""] = q.status === 0 ? q.stdout.split("\n") : [];
    const c = parseDebianCopyright(readFileSync(file, "utf8"));
    const source = readFileSync(file, "utf8").match(/^Source:\s*(\S+)/m)?.[1] ?? "";
    out.push({ name, version, license: c.license, notice: c.notice, repository: homepage || source, text: c.text });
  }
  return out;
}

// The platform package of the coding agent carries no licence field; its meta package
// (opencode-ai, same version) declares MIT.
const OPENCODE_LICENSE = "MIT";

export function executables(repoRoot) {
  const dir = join(repoRoot, "third_party", "opencode", "node_modules", "opencode-linux-x64");
  const r = npmRecord(dir, "opencode");
  return r ? [{ ...r, name: "opencode", license: r.license || OPENCODE_LICENSE }] : [];
}

// The PDF reader's character maps and standard fonts are copied into the page beside its code,
// each with its own licence file.
const PDF_DATA = [
  { file: "cmaps/LICENSE", name: "PDF character maps (Adobe)", license: "BSD-3-Clause" },
  { file: "standard_fonts/LICENSE_FOXIT", name: "PDF standard fonts (Foxit)", license: "BSD-3-Clause" },
  { file: "standard_fonts/LICENSE_LIBERATION", name: "PDF standard fonts (Liberation)", license: "OFL-1.1" },
];

export function dataAssets(webDir) {
  const out = [];
  for (const f of FONT_PACKAGES) {
    const r = npmRecord(join(webDir, "node_modules", f.pkg), f.pkg);
    if (r) out.push({ ...r, name: f.name });
  }
  const pdf = join(webDir, "node_modules", "pdfjs-dist");
  const version = readJson(join(pdf, "package.json"))?.version ?? "";
  for (const d of PDF_DATA) {
    const p = join(pdf, d.file);
    if (!existsSync(p)) continue;
    const text = readFileSync(p, "utf8");
    out.push({
      name: d.name,
      version,
      license: d.license,
      notice: holderOf(text.replace(/^(%%Copyright:|\/\/) ?/gm, ""), null),
      repository: "",
      text: bounded(text),
    });
  }
  return out;
}

export function buildInventory(webDir, now = new Date()) {
  return {
    generatedAt: now.toISOString().slice(0, 10),
    executables: executables(resolve(webDir, "..", "..")),
    assets: dataAssets(webDir),
    npm: npmPackages(webDir),
    debian: debianPackages(),
  };
}

export function licenseInventory({ webDir }) {
  return {
    name: "dovrik-licenses",
    resolveId(id) {
      return id === VIRTUAL ? RESOLVED : null;
    },
    load(id) {
      if (id !== RESOLVED) return null;
      return "export default " + JSON.stringify(buildInventory(webDir)) + ";";
    },
  };
}
