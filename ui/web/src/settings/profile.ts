// The profile's standing instructions go into every prompt of both lanes: they are held to a size
// that leaves the conversation its room, and a longer text is refused with a word instead of stored.
export const INSTRUCTIONS_MAX = 10_000;

// Characters as the user counts them (a Korean syllable or an emoji is one).
export function charCount(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

// "" while the text fits; else what to tell the user.
export function instructionsTooLong(text: string): string {
  const n = charCount(text.trim());
  if (n <= INSTRUCTIONS_MAX) return "";
  return `[!] 지침은 ${INSTRUCTIONS_MAX.toLocaleString("ko-KR")}자까지 쓸 수 있어요 — 지금 ${n.toLocaleString("ko-KR")}자예요. 모든 대화와 작업의 프롬프트에 붙으니 줄여 주세요.`;
}
