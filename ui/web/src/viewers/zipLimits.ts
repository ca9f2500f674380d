// Limits a document archive must keep before anything in it is inflated: read from its central
// directory alone, so an archive built to blow up on unpacking is refused while still small.

export interface ArchiveLimits {
  entries: number;
  entryBytes: number;
  totalBytes: number;
  mediaBytes: number;
}

const MiB = 1024 * 1024;

export const PPTX_LIMITS: ArchiveLimits = { entries: 4000, entryBytes: 32 * MiB, totalBytes: 256 * MiB, mediaBytes: 192 * MiB };

const EOCD = 0x06054b50;
const CENTRAL = 0x02014b50;
// An end record whose counts or offsets do not fit 32 bits points to a ZIP64 record instead.
const MAX32 = 0xffffffff;

// A Korean reason the archive is refused, or "" when it keeps every limit.
export function checkArchive(buf: ArrayBuffer, limits: ArchiveLimits = PPTX_LIMITS): string {
  const v = new DataView(buf);
  const n = buf.byteLength;
  let end = -1;
  for (let i = n - 22; i >= Math.max(0, n - 22 - 0xffff); i--) {
    if (v.getUint32(i, true) === EOCD) {
      end = i;
      break;
    }
  }
  if (end < 0) return "압축 파일 구조를 읽지 못했어요";
  const cdOffset = v.getUint32(end + 16, true);
  if (cdOffset === MAX32 || cdOffset >= n) return "압축 파일 구조를 읽지 못했어요";
  let pos = cdOffset;
  let count = 0;
  let total = 0;
  let media = 0;
  const dec = new TextDecoder();
  while (pos + 46 <= n && v.getUint32(pos, true) === CENTRAL) {
    if (++count > limits.entries) return `항목이 ${limits.entries.toLocaleString("en-US")}개를 넘어요`;
    const size = v.getUint32(pos + 24, true);
    const nameLen = v.getUint16(pos + 28, true);
    const extraLen = v.getUint16(pos + 30, true);
    const commentLen = v.getUint16(pos + 32, true);
    if (size === MAX32 || size > limits.entryBytes) return `한 항목이 ${limits.entryBytes / MiB} MiB 를 넘어요`;
    total += size;
    if (total > limits.totalBytes) return `압축을 푼 크기가 ${limits.totalBytes / MiB} MiB 를 넘어요`;
    const name = dec.decode(new Uint8Array(buf, pos + 46, Math.min(nameLen, n - pos - 46)));
    if (/^ppt\/media\//i.test(name)) {
      media += size;
      if (media > limits.mediaBytes) return `미디어가 ${limits.mediaBytes / MiB} MiB 를 넘어요`;
    }
    pos += 46 + nameLen + extraLen + commentLen;
  }
  if (count === 0) return "압축 파일 구조를 읽지 못했어요";
  return "";
}
