// The composer's attachments: files picked, dropped or pasted become chips; a PDF's text is read in
// the page in the background, and its chip says how far that got.
import { useEffect, useRef, useState, type RefObject } from "react";
import { postClientLog } from "../api/client";
import {
  MAX_FILE_BYTES,
  bytesToBase64,
  extracting as anyExtracting,
  isPdfFile,
  isTextFile,
  mergeChips,
  pastedImageName,
  tooLargeText,
  type Chip,
} from "./attachments";

export const PDF_TIMEOUT_MS = 30_000;

let nextKey = 1;

function withTimeout<T>(p: Promise<T>, ms: number): Promise<T> {
  let t: ReturnType<typeof setTimeout> | undefined;
  return Promise.race([
    p,
    new Promise<never>((_, reject) => {
      t = setTimeout(() => reject(new Error(`pdf extract timeout after ${ms}ms`)), ms);
    }),
  ]).finally(() => clearTimeout(t));
}

async function readChip(file: File, name: string): Promise<Chip> {
  const mime = file.type || "";
  const key = nextKey++;
  if (isTextFile(name, mime)) return { key, name, text: await file.text(), is_text: true, mime };
  const bytes = new Uint8Array(await file.arrayBuffer());
  const chip: Chip = { key, name, base64: bytesToBase64(bytes), is_text: false, mime };
  if (mime.startsWith("image/")) chip.image = true;
  if (isPdfFile(name, mime)) {
    chip.pdf = { kind: "extracting", startedAt: Date.now() };
    chip.bytes = bytes;
  }
  return chip;
}

export interface Attachments {
  chips: Chip[];
  // Files refused or unreadable, one line each.
  notice: string;
  // Ticks each second while a PDF is read, for the chip's elapsed time.
  now: number;
  extracting: boolean;
  add: (list: FileList | File[], pasted: boolean) => Promise<void>;
  remove: (key: number) => void;
  clear: () => void;
}

export function useAttachments(alive: RefObject<boolean>): Attachments {
  const [chips, setChips] = useState<Chip[]>([]);
  const [notice, setNotice] = useState("");
  const [now, setNow] = useState(() => Date.now());
  const chipsRef = useRef(chips);
  chipsRef.current = chips;

  const isExtracting = anyExtracting(chips);
  useEffect(() => {
    if (!isExtracting) return;
    const t = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(t);
  }, [isExtracting]);

  const extract = async (key: number, bytes: Uint8Array | undefined) => {
    const began = Date.now();
    const nameOf = () => chipsRef.current.find((c) => c.key === key)?.name ?? "";
    const settle = (patch: Partial<Chip>) => {
      if (!alive.current) return;
      setChips((prev) => prev.map((c) => (c.key === key && c.pdf?.kind === "extracting" ? { ...c, ...patch, bytes: undefined } : c)));
    };
    try {
      if (!bytes || bytes.length === 0) throw new Error("no bytes");
      const run = async () => {
        const [{ extractPdf }, { PDF_SETTINGS }] = await Promise.all([import("../pdf/extractPdf"), import("../pdf/settings")]);
        return extractPdf(bytes, { ...PDF_SETTINGS });
      };
      const r = await withTimeout(run(), PDF_TIMEOUT_MS);
      const ms = Date.now() - began;
      const patch: Partial<Chip> = {
        extract_note: r.note ?? "",
        pages: r.pages,
        text_chars: r.textChars,
        pages_without_text: r.pagesWithoutText,
        images: r.images,
        pdf: { kind: "done", pages: r.pages, chars: r.textChars, note: r.note },
      };
      if (r.text) patch.extracted = r.text;
      if (r.stalledAt) {
        postClientLog({
          kind: "error",
          where: "Composer.extractPdfInto",
          message: `pdf extract stalled: ${nameOf()} at ${r.stalledAt} (${ms}ms, ${r.pages}p, ${r.textChars}자, note=${r.note || "-"})`,
        });
      }
      settle(patch);
    } catch (e) {
      const ms = Date.now() - began;
      postClientLog({
        kind: "error",
        where: "Composer.extractPdfInto",
        message: `pdf extract failed: ${nameOf()} (${ms}ms) — ${e instanceof Error ? e.message : String(e)}`,
      });
      settle({ extract_note: "failed", pdf: { kind: "failed" } });
    }
  };

  const add = async (list: FileList | File[], pasted: boolean) => {
    const files = Array.from(list);
    if (files.length === 0) return;
    const refused: string[] = [];
    const taken = new Set(chipsRef.current.map((c) => c.name));
    const at = new Date();
    const named: { file: File; name: string }[] = [];
    for (const f of files) {
      let name = f.name || "file";
      if (pasted && (f.type || "").startsWith("image/")) {
        name = pastedImageName(f.type, at, taken);
        taken.add(name);
      }
      // Refused before anything is read: the server would refuse it anyway.
      if (f.size > MAX_FILE_BYTES) {
        refused.push(tooLargeText(name, f.size));
        continue;
      }
      named.push({ file: f, name });
    }
    setNotice(refused.join("\n"));
    const read = await Promise.all(
      named.map(({ file, name }) =>
        readChip(file, name).catch(() => {
          refused.push(`첨부 "${name}" 를 읽지 못했어요`);
          return null;
        }),
      ),
    );
    if (!alive.current) return;
    if (refused.length) setNotice(refused.join("\n"));
    const fresh = read.filter((c): c is Chip => c !== null);
    setChips((prev) => mergeChips(prev, fresh).chips);
    for (const c of fresh) if (c.pdf) void extract(c.key, c.bytes);
  };

  return {
    chips,
    notice,
    now,
    extracting: isExtracting,
    add,
    remove: (key) => setChips((prev) => prev.filter((x) => x.key !== key)),
    clear: () => {
      setChips([]);
      setNotice("");
    },
  };
}
