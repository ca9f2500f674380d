export type Run = { text: string; x?: number; y?: number; size?: number } | { image: true };
export function makePdf(pages: Run[][], options?: { encrypted?: boolean; ascii?: boolean }): Uint8Array;
