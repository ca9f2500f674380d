// What a screen reader is told when a run of the shown conversation ends: that the answer came,
// with its first words, or what went wrong. Read from the last turn's entries.
import type { Entry, MarkerPayload } from "../api/types";
import { errorAdvice, markerView } from "./format";

export const ANSWER_WORDS = 80;

function firstWords(text: string, max = ANSWER_WORDS): string {
  const plain = text
    .replace(/```[\s\S]*?(```|$)/g, " ")
    .replace(/[#>*_`~|[\]()-]+/g, " ")
    .replace(/\s+/g, " ")
    .trim();
  const chars = [...plain];
  return chars.length > max ? chars.slice(0, max).join("").trimEnd() + "…" : plain;
}

export function endAnnouncement(turn: readonly Entry[] | undefined): string {
  const entries = turn ?? [];
  for (let i = entries.length - 1; i >= 0; i--) {
    const e = entries[i];
    const p = (e.payload && typeof e.payload === "object" ? e.payload : {}) as Record<string, unknown>;
    if (e.type === "engine-marker") {
      const v = markerView(p as MarkerPayload);
      if (v.kind === "error") return "오류: " + errorAdvice(v.error, !!v.chat).title;
      continue;
    }
    if (e.type === "assistant-message") {
      const words = firstWords(typeof p.text === "string" ? p.text : "");
      return words ? "답변 끝: " + words : "답변 끝";
    }
    if (e.type === "user-instruction") break;
  }
  return "답변 끝";
}
