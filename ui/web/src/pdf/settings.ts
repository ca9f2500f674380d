// The page's settings for the PDF library: its worker among the page's own files, and the
// character maps and standard fonts served from the page's own origin. Nothing is fetched from
// anywhere else.
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";

export const PDF_SETTINGS = {
  workerSrc: workerUrl,
  cMapUrl: "/pdfjs/cmaps/",
  cMapPacked: true,
  standardFontDataUrl: "/pdfjs/standard_fonts/",
} as const;
