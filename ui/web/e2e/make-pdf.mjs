// Small PDF files made at test time: pages of text in a standard font, pages that only draw an
// image (a scanned page), and a file that asks for a password.
function pdfString(s) {
  return "(" + s.replace(/\\/g, "\\\\").replace(/\(/g, "\\(").replace(/\)/g, "\\)") + ")";
}

// pages: a list of pages; each page is a list of {text, x, y, size} runs, or {image: true} for a
// page that only draws a 2x2 grey image. encrypted: the file needs a password to open.
// ascii: every byte of the file below 0x80, as a PDF of plain text written by some tools is.
export function makePdf(pages, { encrypted = false, ascii = false } = {}) {
  const objects = [];
  const add = (body) => {
    objects.push(body);
    return objects.length;
  };
  const catalog = add(null);
  const pagesObj = add(null);
  const font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  const imageData = ascii ? "\x60\x60\x60\x60" : "\x80\x80\x80\x80";
  const image = add(
    `<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8 /Length ${imageData.length} >>\nstream\n${imageData}\nendstream`,
  );
  const kids = [];
  for (const page of pages) {
    let content = "";
    for (const run of page) {
      if (run.image) content += "q 200 0 0 200 100 400 cm /Im1 Do Q\n";
      else content += `BT /F1 ${run.size ?? 12} Tf ${run.x ?? 72} ${run.y ?? 720} Td ${pdfString(run.text)} Tj ET\n`;
    }
    const stream = add(`<< /Length ${content.length} >>\nstream\n${content}endstream`);
    kids.push(
      add(
        `<< /Type /Page /Parent ${pagesObj} 0 R /MediaBox [0 0 612 792] /Contents ${stream} 0 R ` +
          `/Resources << /Font << /F1 ${font} 0 R >> /XObject << /Im1 ${image} 0 R >> >> >>`,
      ),
    );
  }
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${pagesObj} 0 R >>`;
  objects[pagesObj - 1] = `<< /Type /Pages /Kids [${kids.map((k) => k + " 0 R").join(" ")}] /Count ${kids.length} >>`;
  let encrypt = 0;
  if (encrypted) {
    // Owner and user entries that no empty password matches: readers must ask for one.
    const o = "<" + "11".repeat(32) + ">";
    const u = "<" + "22".repeat(32) + ">";
    encrypt = add(`<< /Filter /Standard /V 1 /R 2 /Length 40 /P -4 /O ${o} /U ${u} >>`);
  }
  let out = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += String(off).padStart(10, "0") + " 00000 n \n";
  const id = "<" + "ab".repeat(16) + ">";
  out +=
    `trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R` +
    (encrypt ? ` /Encrypt ${encrypt} 0 R /ID [${id} ${id}]` : "") +
    ` >>\nstartxref\n${xref}\n%%EOF\n`;
  return Uint8Array.from(out, (c) => c.charCodeAt(0) & 0xff);
}
