/*
 * Turns a parsed document into a PowerPoint package held in a string. buildSlides walks the blocks
 * in order and hands them out to slides, opening continuation slides when one is full, and then
 * ties to each slide the notes its text refers to. renderSlide writes a finished slide as XML
 * through the paragraph, table and notes helpers. WritePPTX adds the fixed parts first and then
 * the slides, which long decks render on several threads that share the slide list read-only. Part
 * names and relationship ids are derived from slide positions in several places, so those places
 * must agree.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/thread_start.h"
#include "base/utf8.h"
#include "docgen/list_numbers.h"
#include "docgen/packagewriter.h"
#include "docgen/pptx_slides.h"
#include "docgen/table_shape.h"
#include "docgen/writer.h"

namespace dovrik::docgen {

namespace {

constexpr std::string_view kNamespaces =
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";

// Counts paragraphs, not height: a long bullet and a short one both use one of the twelve places.
constexpr int kBulletsPerSlide = 12;
// Levels run from 0 to this, five in all, which must match the five level styles in slideMaster
// and the size of SlideNumbering's array.
constexpr int kMaxBulletLevel = 4;
constexpr std::string_view kContinued = " (계속)";

// Lengths are in EMU, 914400 to the inch. Left margin and width leave an equal right margin:
// 838200 + 10515600 + 838200 = 12192000, the slide width given in pptxPresentation.
constexpr std::int64_t kLeft = 838200;
constexpr std::int64_t kWidth = 10515600;
constexpr std::int64_t kBodyTop = 1828800;
constexpr std::int64_t kBodyHeight = 4419600;
// Used in two directions: tableFrame never makes a row taller than this, while rowHeight never
// estimates a row lower than this.
constexpr std::int64_t kMaxRowHeight = 370840;
// PowerPoint numbers from at most this; a larger number is written as the paragraph's text.
constexpr std::int64_t kMaxAutoNumber = 32767;

// Position, identity and placeholder role of one text shape. Ids must be unique within a slide:
// the root group has 1, the title 2, the subtitle, body or table 3, and the notes box 4.
struct ShapeTemplate {
  int id;
  std::string_view name;
  std::string_view ph;  // the placeholder element's attributes
  std::int64_t y;
  std::int64_t height;
};

constexpr ShapeTemplate kTitleSlideTitle{2, "Title", "type=\"ctrTitle\"", 2286000, 1143000};
constexpr ShapeTemplate kTitleSlideSubtitle{3, "Subtitle", "type=\"subTitle\" idx=\"1\"", 3429000,
                                            1143000};
constexpr ShapeTemplate kContentTitle{2, "Title", "type=\"title\"", 457200, 1143000};
constexpr ShapeTemplate kContentBody{3, "Body", "type=\"body\" idx=\"1\"", kBodyTop, kBodyHeight};

// Appends formatted text straight to the output. Arguments go in as they are, so text from the
// document has to be escaped before it is passed.
template <class... Args>
void put(std::string& out, fmt::format_string<Args...> f, Args&&... args) {
  fmt::format_to(std::back_inserter(out), f, std::forward<Args>(args)...);
}

// One run per line of the span's text; a "\n" between them breaks the line. A note reference is
// its number, raised; the note itself stands at the slide's foot.
void textRun(std::string& out, const Span& s, int size, bool bold) {
  if (s.Note > 0) {
    out += "<a:r><a:rPr lang=\"ko-KR\" altLang=\"en-US\" sz=\"";
    appendInt(out, size);
    out += "\" baseline=\"30000\" dirty=\"0\"/><a:t>";
    appendInt(out, s.Note);
    out += "</a:t></a:r>";
    return;
  }
  // Splits at line feeds: "a\nb" becomes run "a", a break, run "b". Empty text still gives one
  // empty run, and text ending in a line feed ends with an empty run after the break.
  std::string_view text = s.Text;
  while (true) {
    const std::size_t nl = text.find('\n');
    out += "<a:r><a:rPr lang=\"ko-KR\" altLang=\"en-US\" sz=\"";
    appendInt(out, size);
    out += '"';
    if (s.Bold || bold) out += " b=\"1\"";
    if (s.Italic) out += " i=\"1\"";
    if (s.Strike) out += " strike=\"sngStrike\"";
    out += " dirty=\"0\"";
    if (s.Code) {
      out += "><a:latin typeface=\"Consolas\"/></a:rPr>";
    } else {
      out += "/>";
    }
    out += "<a:t>";
    escAppend(out, text.substr(0, nl));
    out += "</a:t></a:r>";
    if (nl == std::string_view::npos) break;
    out += "<a:br/>";
    text.remove_prefix(nl + 1);
  }
}

// Writes one whole paragraph; size is in hundredths of a point, so 2000 is 20 pt. extra is raw XML
// placed inside the paragraph properties, where the schema fixes the order: bullet colour, then
// bullet font, then the bullet or number itself.
void textPara(std::string& out, int level, const std::vector<Span>& spans, int size,
              std::string_view algn, std::string_view extra, bool bold = false) {
  out += "<a:p><a:pPr lvl=\"";
  appendInt(out, level);
  out += "\" algn=\"";
  out += algn;
  out += "\">";
  if (algn == "ctr") out += "<a:buNone/>";
  out += extra;
  out += "</a:pPr>";
  // An empty span list still yields a valid, visibly blank paragraph, so empty table cells and
  // empty bullets keep their line.
  if (spans.empty()) {
    out += "<a:endParaRPr/>";
  } else {
    for (const Span& s : spans) textRun(out, s, size, bold);
  }
  out += "</a:p>";
}

// The numbering PowerPoint gives a body's paragraphs: a numbered paragraph counts on from the
// one before it at its level, across deeper paragraphs, from its startAt; any other paragraph at
// its level or above ends the count. A bullet whose number differs from that count starts a new
// count with startAt; one that cannot (its count already started there, or the number is too
// large for PowerPoint) shows its number as text.
class SlideNumbering {
 public:
  // kCounted needs no startAt because the count begins at 1, kStartAt has to name its start, and
  // kText has the number written out as ordinary text.
  enum class Kind { kCounted, kStartAt, kText };
  // For kText, start holds the number to print rather than the start of a count.
  struct Choice {
    Kind kind = Kind::kCounted;
    std::int64_t start = 1;  // startAt of the paragraph's count
  };

  // Has to see each bullet of a slide in order, unnumbered ones too, since those end counts.
  // Numbers 3, 4, 5 at one level all return kStartAt with start 3: paragraphs of one count repeat
  // the same startAt, and PowerPoint does the counting.
  Choice Place(const bullet& b) {
    // Clamping keeps the index inside runs_ whatever level the bullet carries.
    const auto l = static_cast<std::size_t>(std::clamp(b.Level, 0, kMaxBulletLevel));
    // A numbered item clears only the deeper levels, so its own count can go on; anything else
    // clears its own level as well. After item 1 with a nested list, item 2 goes on counting,
    // while the next nested list starts afresh.
    for (std::size_t k = b.Ordered && !b.Continuation ? l + 1 : l; k < std::size(runs_); ++k) {
      runs_[k] = Run{};
    }
    if (!b.Ordered || b.Continuation) return {};
    Run& r = runs_[l];
    const std::int64_t want = b.Number;
    // The next number PowerPoint would show is start plus the paragraphs counted so far: start 3
    // with count 2 expects 5.
    if (r.alive && r.start + r.count == want) {
      ++r.count;
      return {r.start == 1 ? Kind::kCounted : Kind::kStartAt, r.start};
    }
    // PowerPoint counts from 1 to kMaxAutoNumber.
    if (want < 1 || want > kMaxAutoNumber || (r.alive && r.start == want)) {
      // Take 3 followed by 3 again: the count expects 4, and a second startAt of 3 would read as
      // the same count and show 4. The number is therefore written as text, and clearing the run
      // lets the following item open a new count.
      r = Run{};
      return {Kind::kText, want};
    }
    r = Run{true, want, 1};
    return {want == 1 ? Kind::kCounted : Kind::kStartAt, want};
  }

 private:
  // The count in progress at one level. While alive, count is at least 1, because opening a run
  // already counts its first paragraph.
  struct Run {
    bool alive = false;
    std::int64_t start = 1;
    std::int64_t count = 0;
  };
  Run runs_[kMaxBulletLevel + 1];
};

// Writes one bullet as a paragraph. The cases are tried in order: quote, continuation, number as
// text, automatic number, and last a plain or boxed bullet, where an unboxed one takes its bullet
// character from the master.
void bulletPara(std::string& out, const bullet& b, SlideNumbering& numbering) {
  // The same sizes as the master's body levels: 20 pt, 18 pt, then 16 pt for the rest.
  const int size = b.Level == 0 ? 2000 : b.Level == 1 ? 1800 : 1600;
  // Asked before any branch returns, because a quote or continuation must also be seen by the
  // numbering to end a count.
  const SlideNumbering::Choice choice = numbering.Place(b);
  std::vector<Span> boxed;
  if (b.Box != TaskBox::kNone) {
    boxed.reserve(b.Spans.size() + 1);
    // The box is ordinary text in front of the item's own spans, so a numbered task shows both its
    // number and its box.
    boxed.push_back(Span{b.Box == TaskBox::kDone ? "\u2611 " : "\u2610 ", false, false, false});
    boxed.insert(boxed.end(), b.Spans.begin(), b.Spans.end());
  }
  // Binds to an existing vector either way, so bullets without a box are not copied.
  const std::vector<Span>& spans = b.Box != TaskBox::kNone ? boxed : b.Spans;
  if (b.Quote) {
    // A grey bar where a bullet would be.
    textPara(out, b.Level, spans, size, "l",
             "<a:buClr><a:srgbClr val=\"BFBFBF\"/></a:buClr><a:buChar char=\"\u2502\"/>");
    return;
  }
  if (b.Continuation) {
    // Under the item's text, without a bullet.
    out += "<a:p><a:pPr lvl=\"";
    appendInt(out, b.Level);
    // The zero indent overrides the master's hanging indent of -285750, so the first line starts
    // at the text margin instead of out where the bullet would stand.
    out += "\" indent=\"0\" algn=\"l\"><a:buNone/></a:pPr>";
    if (b.Spans.empty()) out += "<a:endParaRPr/>";
    for (const Span& s : b.Spans) textRun(out, s, size, false);
    out += "</a:p>";
    return;
  }
  // The number goes in front of the box, if there is one, and automatic numbering is off, so it is
  // not shown twice.
  if (b.Ordered && choice.kind == SlideNumbering::Kind::kText) {
    std::vector<Span> numbered;
    numbered.reserve(spans.size() + 1);
    numbered.push_back(Span{fmt::format("{}. ", choice.start), false, false, false});
    numbered.insert(numbered.end(), spans.begin(), spans.end());
    textPara(out, b.Level, numbered, size, "l", "<a:buNone/>");
    return;
  }
  if (b.Ordered) {
    // The numbers the Markdown shows, at every level.
    if (choice.kind != SlideNumbering::Kind::kStartAt) {
      textPara(out, b.Level, spans, size, "l",
               "<a:buFont typeface=\"+mj-lt\"/><a:buAutoNum type=\"arabicPeriod\"/>");
      return;
    }
    textPara(out, b.Level, spans, size, "l",
             fmt::format("<a:buFont typeface=\"+mj-lt\"/><a:buAutoNum type=\"arabicPeriod\" "
                         "startAt=\"{}\"/>",
                         choice.start));
    return;
  }
  // The box stands where the bullet would.
  textPara(out, b.Level, spans, size, "l", b.Box != TaskBox::kNone ? "<a:buNone/>" : "");
}

// Leaves the text body open after the list style, ready for paragraphs. Each shape carries its own
// position because the layout has no placeholders to inherit one from.
std::string shapeOpening(const ShapeTemplate& t) {
  std::string out = "<p:sp><p:nvSpPr>";
  put(out, "<p:cNvPr id=\"{}\" name=\"{}\"/>", t.id, esc(t.name));
  put(out,
      "<p:cNvSpPr><a:spLocks noGrp=\"1\"/></p:cNvSpPr><p:nvPr><p:ph {}/></p:nvPr></p:nvSpPr>"
      "<p:spPr><a:xfrm><a:off x=\"{}\" y=\"{}\"/><a:ext cx=\"{}\" cy=\"{}\"/></a:xfrm>"
      "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr>"
      "<p:txBody><a:bodyPr wrap=\"square\" lIns=\"0\" tIns=\"45720\" rIns=\"0\" "
      "bIns=\"45720\"><a:normAutofit/>"
      "</a:bodyPr><a:lstStyle/>",
      t.ph, kLeft, t.y, kWidth, t.height);
  return out;
}

// Opens a text shape up to its first paragraph; closeShape ends it. A shape opens alike on every
// slide, so each opening is made once.
void openShape(std::string& out, const ShapeTemplate& t) {
  // Local statics are initialised once even when several threads arrive together, which matters
  // because slide runs call this side by side. Afterwards the strings are only read.
  static const std::string title_slide_title = shapeOpening(kTitleSlideTitle);
  static const std::string title_slide_subtitle = shapeOpening(kTitleSlideSubtitle);
  static const std::string content_title = shapeOpening(kContentTitle);
  static const std::string content_body = shapeOpening(kContentBody);
  // Templates are recognised by address, not by content. A copy of one of them would still give
  // the same XML through the last branch, only built anew each time.
  if (&t == &kTitleSlideTitle) {
    out += title_slide_title;
  } else if (&t == &kTitleSlideSubtitle) {
    out += title_slide_subtitle;
  } else if (&t == &kContentTitle) {
    out += content_title;
  } else if (&t == &kContentBody) {
    out += content_body;
  } else {
    out += shapeOpening(t);
  }
}

void closeShape(std::string& out) { out += "</p:txBody></p:sp>"; }

// Left, right, top, bottom is the order the schema asks for. 6350 EMU is half a point.
std::string cellBordersText() {
  std::string out;
  for (std::string_view side : {"lnL", "lnR", "lnT", "lnB"}) {
    put(out,
        "<a:{0} w=\"6350\" cap=\"flat\" cmpd=\"sng\" algn=\"ctr\"><a:solidFill><a:srgbClr "
        "val=\"BFBFBF\"/>"
        "</a:solidFill><a:prstDash val=\"solid\"/></a:{0}>",
        side);
  }
  return out;
}

void cellBorders(std::string& out) {
  // Made once and then only read, so threads rendering tables can share it.
  static const std::string borders = cellBordersText();
  out += borders;
}

// Columns beyond the alignment list, and those with the default alignment, are set left.
std::string_view cellAlign(const std::vector<Align>& aligns, std::size_t c) {
  const Align a = c < aligns.size() ? aligns[c] : Align::kDefault;
  return a == Align::kRight ? "r" : a == Align::kCenter ? "ctr" : "l";
}

// The notes of a slide, in a small text box under its body.
void notesBox(std::string& out, const std::vector<std::pair<int, std::vector<Span>>>& notes) {
  // Begins where the body ends, at 6248400, and reaches 6797040, still within the slide's height
  // of 6858000.
  constexpr std::int64_t kNotesTop = kBodyTop + kBodyHeight;
  constexpr std::int64_t kNotesHeight = 548640;
  put(out,
      "<p:sp><p:nvSpPr><p:cNvPr id=\"4\" name=\"Notes\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/>"
      "</p:nvSpPr><p:spPr><a:xfrm><a:off x=\"{}\" y=\"{}\"/><a:ext cx=\"{}\" cy=\"{}\"/></a:xfrm>"
      "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr "
      "wrap=\"square\" lIns=\"0\" tIns=\"0\" rIns=\"0\" bIns=\"0\" anchor=\"b\"><a:normAutofit/>"
      "</a:bodyPr><a:lstStyle/>",
      kLeft, kNotesTop, kWidth, kNotesHeight);
  std::vector<Span> spans;
  for (const auto& [number, text] : notes) {
    // One buffer serves all notes; clearing it keeps its capacity but must happen before each
    // note, or texts would pile up.
    spans.clear();
    spans.push_back(Span{fmt::format("{}. ", number), false, false, false});
    for (const Span& sp : text) {
      // A note's reference to another note is its number, as it stands in the text.
      spans.push_back(sp.Note > 0 ? Span{std::to_string(sp.Note), false, false, false} : sp);
    }
    textPara(out, 0, spans, 1100, "l", "<a:buNone/>");
  }
  closeShape(out);
}

void tableFrame(std::string& out, const std::vector<std::vector<Cell>>& rows,
                const std::vector<Align>& aligns) {
  const std::size_t n = TableColumns(rows);
  // A table without rows or columns writes nothing, which also keeps the divisions below from
  // dividing by zero.
  if (rows.empty() || n == 0) return;
  const auto r = static_cast<std::int64_t>(rows.size());
  // Shares the body height among the rows up to the cap: 5 rows would get 883920 each and are held
  // to 370840, while 20 rows get 220980. Programs that draw the table grow a row when its text
  // needs more.
  const std::int64_t row_h = std::min(kBodyHeight / r, kMaxRowHeight);
  // Integer division may leave a few units over: 7 columns of 1502228 fall 4 EMU short of the full
  // width.
  const std::int64_t col_w = kWidth / static_cast<std::int64_t>(n);
  put(out,
      "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"3\" name=\"Table\"/><p:cNvGraphicFramePr>"
      "<a:graphicFrameLocks noGrp=\"1\"/></p:cNvGraphicFramePr><p:nvPr/></p:nvGraphicFramePr>"
      "<p:xfrm><a:off x=\"{}\" y=\"{}\"/><a:ext cx=\"{}\" cy=\"{}\"/></p:xfrm>"
      "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/table\">"
      "<a:tbl><a:tblPr firstRow=\"1\"/><a:tblGrid>",
      kLeft, kBodyTop, kWidth, r * row_h);
  for (std::size_t c = 0; c < n; ++c) {
    out += "<a:gridCol w=\"";
    appendInt(out, col_w);
    out += "\"/>";
  }
  out += "</a:tblGrid>";
  std::vector<Span> joined;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out += "<a:tr h=\"";
    appendInt(out, row_h);
    out += "\">";
    for (std::size_t c = 0; c < n; ++c) {
      out += "<a:tc><a:txBody><a:bodyPr/><a:lstStyle/>";
      // The first row is the header and is set bold, with a grey fill below. Continuation slides
      // get the same look because buildSlides repeats the header as their first row.
      textPara(out, 0, TableCellSpans(rows[i], c, n, joined), 1600, cellAlign(aligns, c),
               "<a:buNone/>", i == 0);
      out +=
          "</a:txBody><a:tcPr marL=\"68580\" marR=\"68580\" marT=\"34290\" marB=\"34290\" "
          "anchor=\"ctr\">";
      // Borders must come before the fill within the cell properties, as the schema orders them.
      cellBorders(out);
      if (i == 0) out += "<a:solidFill><a:srgbClr val=\"F2F2F2\"/></a:solidFill>";
      out += "</a:tcPr></a:tc>";
    }
    out += "</a:tr>";
  }
  out += "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
}

// A rough height of a table row as LibreOffice and PowerPoint draw it at size 1600: lines of the
// fullest cell (a wide character counts two narrow ones) times the line height, plus the cell's
// margins.
std::int64_t rowHeight(const std::vector<Cell>& row, std::size_t cols) {
  constexpr std::int64_t kLine = 256032;        // 16 pt at 1.2 line spacing, rounded up
  constexpr std::int64_t kNarrow = 111760;      // width of a narrow character at 16 pt
  constexpr std::int64_t kCellMargins = 68580;  // marT + marB
  // Column width less the left and right cell margins, but at least one narrow character. From 43
  // columns on this floor applies; without it the width would fall to zero or below, and the line
  // count divides by it.
  const std::int64_t text_w = std::max<std::int64_t>(
      kWidth / static_cast<std::int64_t>(std::max<std::size_t>(cols, 1)) - 2 * 68580, kNarrow);
  std::int64_t lines = 1;
  std::vector<Span> joined;
  for (std::size_t c = 0; c < cols; ++c) {
    std::int64_t units = 0;
    for (const Span& s : TableCellSpans(row, c, cols, joined)) {
      for (unsigned char ch : s.Text) {
        // Counts characters by their UTF-8 lead bytes: ASCII is one unit, any other lead byte two,
        // and continuation bytes nothing. A Hangul syllable of three bytes thus counts 2.
        if (ch < 0x80) {
          ++units;
        } else if ((ch & 0xC0) != 0x80) {
          units += 2;
        }
      }
    }
    // Division rounded up, so a partly filled line counts as a whole one; an empty cell leaves the
    // minimum of one line.
    lines = std::max(lines, (units * kNarrow + text_w - 1) / text_w);
  }
  return std::max(kMaxRowHeight, lines * kLine + kCellMargins);
}

// Where each slide's part of a table begins: as many rows as fit in the body's height, the header
// row counted on every slide; a row taller than a slide still gets a slide of its own.
std::vector<std::size_t> tableCuts(const std::vector<std::vector<Cell>>& rows) {
  // The first part begins at row 0, and that entry is there even for an empty table, so the caller
  // still fills one slide for it.
  std::vector<std::size_t> cuts{0};
  const std::size_t n = TableColumns(rows);
  if (rows.empty() || n == 0) return cuts;
  const std::int64_t header = rowHeight(rows[0], n);
  std::int64_t used = header;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const std::int64_t h = rowHeight(rows[r], n);
    // Each part keeps at least one data row: on the first slide row 1 stays with the header
    // however tall it is. With 25 rows of 370840, eleven fit a slide, header included, so the cuts
    // are 0, 11 and 21.
    if (used + h > kBodyHeight && r > cuts.back() + (cuts.back() == 0 ? 1 : 0)) {
      cuts.push_back(r);
      // The next slide starts with the repeated header's height already spent.
      used = header;
    }
    used += h;
  }
  return cuts;
}

// The root group that a shape tree must begin with. It takes shape id 1, so other shapes on a
// slide start at 2.
constexpr std::string_view kGroupProps =
    "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
    "<p:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/><a:chOff x=\"0\" "
    "y=\"0\"/>"
    "<a:chExt cx=\"0\" cy=\"0\"/></a:xfrm></p:grpSpPr>";

std::string pptxContentTypes(std::size_t n) {
  std::string out(kXMLDecl);
  out +=
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/ppt/presentation.xml\" "
      "ContentType=\"application/"
      "vnd.openxmlformats-officedocument.presentationml.presentation.main+xml\"/>"
      "<Override PartName=\"/ppt/slideMasters/slideMaster1.xml\" "
      "ContentType=\"application/"
      "vnd.openxmlformats-officedocument.presentationml.slideMaster+xml\"/>"
      "<Override PartName=\"/ppt/slideLayouts/slideLayout1.xml\" "
      "ContentType=\"application/"
      "vnd.openxmlformats-officedocument.presentationml.slideLayout+xml\"/>"
      "<Override PartName=\"/ppt/theme/theme1.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.theme+xml\"/>";
  // Each slide needs its own entry, since the default for xml is only the generic type. The names
  // must match those slideParts gives, counted from 1.
  for (std::size_t i = 1; i <= n; ++i) {
    out += "<Override PartName=\"/ppt/slides/slide";
    appendInt(out, static_cast<std::int64_t>(i));
    out +=
        ".xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>";
  }
  out += "</Types>";
  return out;
}

// The master has rId1, so slide i has rId i + 1; this relies on the order of the list in
// pptxPresentationRels. Slide ids begin at 256, the lowest the format allows: the first slide has
// id 256 and rId2.
std::string pptxPresentation(std::size_t n) {
  std::string out(kXMLDecl);
  put(out,
      "<p:presentation {}><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" "
      "r:id=\"rId1\"/></p:sldMasterIdLst>"
      "<p:sldIdLst>",
      kNamespaces);
  for (std::size_t i = 1; i <= n; ++i) {
    out += "<p:sldId id=\"";
    appendInt(out, static_cast<std::int64_t>(255 + i));
    out += "\" r:id=\"rId";
    appendInt(out, static_cast<std::int64_t>(i + 1));
    out += "\"/>";
  }
  out +=
      "</p:sldIdLst><p:sldSz cx=\"12192000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" "
      "cy=\"9144000\"/>"
      "</p:presentation>";
  return out;
}

std::string pptxPresentationRels(std::size_t n) {
  std::vector<std::pair<std::string, std::string>> rels;
  rels.reserve(n + 2);
  rels.emplace_back("slideMaster", "slideMasters/slideMaster1.xml");
  for (std::size_t i = 1; i <= n; ++i)
    rels.emplace_back("slide", fmt::format("slides/slide{}.xml", i));
  // Last on purpose: placed before the slides it would shift their relationship ids away from
  // those in pptxPresentation.
  rels.emplace_back("theme", "theme/theme1.xml");
  return relationshipsPart(rels);
}

std::string slideMaster() {
  std::string out(kXMLDecl);
  put(out,
      "<p:sldMaster {}><p:cSld><p:bg><p:bgPr><a:solidFill><a:schemeClr "
      "val=\"bg1\"/></a:solidFill><a:effectLst/>"
      "</p:bgPr></p:bg><p:spTree>{}</p:spTree></p:cSld>"
      "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" "
      "accent2=\"accent2\" "
      "accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" accent6=\"accent6\" "
      "hlink=\"hlink\" "
      "folHlink=\"folHlink\"/>"
      "<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/></p:sldLayoutIdLst>"
      "<p:txStyles><p:titleStyle><a:lvl1pPr algn=\"l\"><a:defRPr sz=\"3200\" "
      "b=\"1\"/></a:lvl1pPr></p:titleStyle>"
      "<p:bodyStyle>",
      kNamespaces, kGroupProps);
  // Left margins of the five levels. With the indent of -285750 the first level's bullet sits at
  // the box's left edge, and each deeper level moves in by 342900.
  static constexpr int kMarL[] = {285750, 628650, 971550, 1314450, 1657350};
  static constexpr std::string_view kChar[] = {"•", "–", "•", "–", "•"};
  static constexpr int kSize[] = {2000, 1800, 1600, 1600, 1600};
  for (int l = 0; l < 5; ++l) {
    put(out,
        "<a:lvl{0}pPr marL=\"{1}\" indent=\"-285750\"><a:buChar char=\"{2}\"/><a:defRPr "
        "sz=\"{3}\"/></a:lvl{0}pPr>",
        l + 1, kMarL[l], kChar[l], kSize[l]);
  }
  out +=
      "</p:bodyStyle><p:otherStyle><a:lvl1pPr><a:defRPr "
      "sz=\"1800\"/></a:lvl1pPr></p:otherStyle></p:txStyles>"
      "</p:sldMaster>";
  return out;
}

// Only an empty shape tree that follows the master's colours. It is there because a slide has to
// refer to a layout; positions are written on the slides themselves.
std::string slideLayout() {
  std::string out(kXMLDecl);
  put(out,
      "<p:sldLayout {} type=\"obj\" preserve=\"1\"><p:cSld name=\"Title and "
      "Content\"><p:spTree>{}</p:spTree>"
      "</p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>",
      kNamespaces, kGroupProps);
  return out;
}

std::string theme() {
  std::string out(kXMLDecl);
  out +=
      "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "name=\"Dovrik\"><a:themeElements>"
      "<a:clrScheme name=\"Dovrik\"><a:dk1><a:sysClr val=\"windowText\" "
      "lastClr=\"000000\"/></a:dk1>"
      "<a:lt1><a:sysClr val=\"window\" lastClr=\"FFFFFF\"/></a:lt1>";
  // Order matters: the schema wants dk1, lt1, dk2, lt2, the six accents, then the two link
  // colours, and the first two are already written above.
  static constexpr std::pair<std::string_view, std::string_view> kColors[] = {
      {"dk2", "1F1F1F"},     {"lt2", "F2F2F2"},     {"accent1", "2F6FEB"}, {"accent2", "E8710A"},
      {"accent3", "1E9E6A"}, {"accent4", "C2255C"}, {"accent5", "7048E8"}, {"accent6", "F59F00"},
      {"hlink", "2F6FEB"},   {"folHlink", "7048E8"}};
  for (const auto& [name, rgb] : kColors)
    put(out, "<a:{0}><a:srgbClr val=\"{1}\"/></a:{0}>", name, rgb);
  out +=
      "</a:clrScheme><a:fontScheme name=\"Dovrik\">"
      "<a:majorFont><a:latin typeface=\"Calibri Light\"/><a:ea typeface=\"Malgun Gothic\"/><a:cs "
      "typeface=\"\"/>"
      "</a:majorFont><a:minorFont><a:latin typeface=\"Calibri\"/><a:ea typeface=\"Malgun Gothic\"/>"
      "<a:cs typeface=\"\"/></a:minorFont></a:fontScheme><a:fmtScheme "
      "name=\"Dovrik\"><a:fillStyleLst>"
      "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>"
      "<a:solidFill><a:schemeClr val=\"phClr\"><a:tint val=\"60000\"/></a:schemeClr></a:solidFill>"
      "<a:solidFill><a:schemeClr val=\"phClr\"><a:shade val=\"80000\"/></a:schemeClr></a:solidFill>"
      "</a:fillStyleLst><a:lnStyleLst>";
  // Three line styles of 0.5, 1 and 1.5 pt. The format scheme needs at least three entries in each
  // of its fill, line, effect and background lists.
  for (int w : {6350, 12700, 19050}) {
    put(out,
        "<a:ln w=\"{}\" cap=\"flat\" cmpd=\"sng\" algn=\"ctr\"><a:solidFill><a:schemeClr "
        "val=\"phClr\"/>"
        "</a:solidFill><a:prstDash val=\"solid\"/></a:ln>",
        w);
  }
  out +=
      "</a:lnStyleLst><a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle>"
      "<a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle>"
      "</a:effectStyleLst><a:bgFillStyleLst><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>"
      "<a:solidFill><a:schemeClr val=\"phClr\"><a:tint val=\"95000\"/></a:schemeClr></a:solidFill>"
      "<a:solidFill><a:schemeClr val=\"phClr\"><a:shade val=\"90000\"/></a:schemeClr></a:solidFill>"
      "</a:bgFillStyleLst></a:fmtScheme></a:themeElements><a:objectDefaults/><a:extraClrSchemeLst/"
      "></a:theme>";
  return out;
}

// The notes a slide's text refers to, each once, in the order of their numbers.
void attachNotes(const Document& doc, slide& s) {
  std::vector<int> numbers;
  auto scan = [&](const std::vector<Span>& spans) {
    for (const Span& sp : spans) {
      // A reference beyond the document's notes is passed over here, which keeps the lookup below
      // in range; its raised number still appears in the text.
      if (sp.Note > 0 && static_cast<std::size_t>(sp.Note) <= doc.Notes.size())
        numbers.push_back(sp.Note);
    }
  };
  scan(s.TitleSpans);
  scan(s.Subtitle);
  for (const bullet& b : s.Bullets) scan(b.Spans);
  if (s.Table) {
    for (const auto& row : *s.Table) {
      for (const Cell& c : row) scan(c.Spans);
    }
  }
  // Sorted first because unique only drops equal neighbours: 3, 1, 3 becomes 1, 3.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  // Notes are numbered from 1 but stored from 0, so note 3 is doc.Notes[2].
  for (int n : numbers) s.Notes.emplace_back(n, doc.Notes[static_cast<std::size_t>(n) - 1]);
}

}  // namespace

// Works on the last slide in the list: each block either adds to it or opens another. A slide gets
// bullets or a table, not both, and renderSlide relies on that. The result may be empty when there
// is neither a title nor a block that opens a slide.
std::vector<slide> buildSlides(const Document& doc) {
  std::vector<slide> slides;
  const std::string_view title = base::TrimSpace(doc.Title);
  if (!title.empty()) {
    slide s;
    s.Title = std::string(title);
    s.IsTitle = true;
    slides.push_back(std::move(s));
  }
  // The returned reference holds only until the next slide is added, as the vector may then move
  // its elements.
  auto append = [&](std::string t) -> slide& {
    slide s;
    s.Title = std::move(t);
    slides.push_back(std::move(s));
    return slides.back();
  };
  // Adds the suffix once, so a third or fourth slide under one title does not collect several.
  auto continued = [](const std::string& t) {
    return t.ends_with(kContinued) ? t : t + std::string(kContinued);
  };
  // A slide that goes on from the last one under its title; more says " (계속)" after it.
  auto goOn = [&](bool more) -> slide& {
    // Title and spans are copied before append, which may reallocate the vector and leave a
    // reference into the old slide dangling.
    std::string t = slides.back().Title;
    std::vector<Span> spans = slides.back().TitleSpans;
    if (more && !spans.empty() && !t.ends_with(kContinued)) {
      // A last span in code font or struck through would pass that look on to the suffix, so the
      // suffix gets a plain span of its own.
      if (spans.back().Code || spans.back().Strike) {
        spans.push_back(Span{std::string(kContinued), false, false, false});
      } else {
        spans.back().Text += kContinued;
      }
    }
    slide& s = append(more ? continued(t) : t);
    s.TitleSpans = std::move(spans);
    return s;
  };
  // Finds room before adding: 30 bullets under one heading fill slides of 12, 12 and 6. After a
  // title slide the content goes to a new slide under the same title without the suffix, since
  // nothing was cut in two.
  auto placeBullet = [&](bullet b) {
    if (slides.empty()) {
      append(doc.Title);
    } else if (slides.back().IsTitle) {
      goOn(false);
    } else if (slides.back().Table || slides.back().Bullets.size() >= kBulletsPerSlide) {
      goOn(true);
    }
    slides.back().Bullets.push_back(std::move(b));
  };
  auto bold = [](std::vector<Span> spans) {
    for (Span& s : spans) s.Bold = true;
    return spans;
  };

  for (const Block& b : doc.Blocks) {
    // One more than the deepest level is allowed because a quote of depth 1 stands at level 0;
    // depth 5 reaches level 4.
    const int quote = std::clamp(b.Quote, 0, kMaxBulletLevel + 1);
    // A block inside a list item stands under the item's text.
    const int item_level = b.Kind == KindList ? 0 : std::clamp(b.ListDepth, 0, kMaxBulletLevel);
    // Quoted headings are caught here, before the heading branch, so they become bold bullets and
    // never open a slide.
    if (quote > 0 && (b.Kind == KindHeading || b.Kind == KindParagraph)) {
      bullet q{std::min(quote - 1 + item_level, kMaxBulletLevel),
               b.Kind == KindHeading ? bold(b.Spans) : b.Spans, false};
      q.Quote = true;
      placeBullet(std::move(q));
      continue;
    }
    if (b.Kind == KindHeading) {
      if (b.Level <= 2) {
        const std::string text = SpanText(b.Spans);
        // A heading that repeats the document's title right after the title slide is folded into
        // it rather than opening a second slide. The first such heading gives the title its
        // formatting.
        if (!slides.empty() && slides.back().IsTitle &&
            base::TrimSpace(text) == base::TrimSpace(slides.back().Title)) {
          if (slides.back().TitleSpans.empty()) slides.back().TitleSpans = b.Spans;
          continue;
        }
        append(text).TitleSpans = b.Spans;
      } else {
        placeBullet(bullet{0, bold(b.Spans), false});
      }
    } else if (b.Kind == KindParagraph) {
      // Only the first paragraph directly after the title slide becomes its subtitle; the next
      // finds it filled and goes to a content slide.
      if (!slides.empty() && slides.back().IsTitle && slides.back().Subtitle.empty()) {
        slides.back().Subtitle = b.Spans;
      } else {
        placeBullet(bullet{0, b.Spans, false});
      }
    } else if (b.Kind == KindList) {
      const std::vector<std::int64_t> nums = ListNumbers(b);
      for (std::size_t i = 0; i < b.Items.size(); ++i) {
        const ListItem& item = b.Items[i];
        // Quote depth pushes the item deeper: indent 1 inside one quote is level 2, and anything
        // past 4 stays at 4.
        bullet one{std::clamp(item.Indent + quote, 0, kMaxBulletLevel), item.Spans, b.Ordered,
                   nums[i], item.Continuation};
        one.Box = item.Box;
        placeBullet(std::move(one));
      }
    } else if (b.Kind == KindCode) {
      // Each line of code is its own bullet, so a long block can break between slides at any line.
      // Blank lines keep their place as bullets with empty text.
      std::string_view text = b.Text;
      while (true) {
        const std::size_t nl = text.find('\n');
        placeBullet(bullet{std::max(item_level, 1),
                           {Span{std::string(text.substr(0, nl)), false, false, true}},
                           false});
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
      }
    } else if (b.Kind == KindTable) {
      // A slide with only a heading so far is used as it is. A title slide, or one already holding
      // bullets or a table, is followed by another.
      if (slides.empty()) {
        append(doc.Title);
      } else if (slides.back().IsTitle) {
        goOn(false);
      } else if (slides.back().Table || !slides.back().Bullets.empty()) {
        goOn(true);
      }
      // A long table goes on over continuation slides, each with the header row.
      const std::vector<std::size_t> cuts = tableCuts(b.Rows);
      for (std::size_t c = 0; c < cuts.size(); ++c) {
        // With 25 rows and cuts 0, 11, 21 the slides take rows 0 to 10, the header with 11 to 20,
        // and the header with 21 to 24.
        const std::size_t end = c + 1 < cuts.size() ? cuts[c + 1] : b.Rows.size();
        if (c > 0) goOn(true);
        std::vector<std::vector<Cell>> rows;
        rows.reserve(end - cuts[c] + 1);
        if (c > 0) rows.push_back(b.Rows[0]);
        rows.insert(rows.end(), b.Rows.begin() + static_cast<std::ptrdiff_t>(cuts[c]),
                    b.Rows.begin() + static_cast<std::ptrdiff_t>(end));
        slides.back().Table = std::move(rows);
        slides.back().Aligns = b.Aligns;
      }
    } else if (b.Kind == KindRule) {
      // A rule splits a slide only when there are bullets before it, so rules in a row, or one
      // straight after a heading, add no slides.
      if (!slides.empty() && !slides.back().Bullets.empty()) {
        goOn(false).fromRule = true;
      }
    }
  }
  // Drops slides opened by a rule that nothing followed, for example when a heading or the end of
  // the document came next.
  std::erase_if(slides, [](const slide& s) { return s.fromRule && s.Bullets.empty() && !s.Table; });
  // Done once the slides are final, so continuation slides that repeat a title or header row with
  // a note reference carry that note as well.
  if (!doc.Notes.empty()) {
    for (slide& s : slides) attachNotes(doc, s);
  }
  return slides;
}

// Appends to out without clearing it; the caller empties the buffer between slides.
void renderSlide(const slide& s, std::string& out) {
  out += kXMLDecl;
  out += "<p:sld ";
  out += kNamespaces;
  out += "><p:cSld><p:spTree>";
  out += kGroupProps;
  std::vector<Span> plain;
  // Without title spans the plain title text stands in as a single span.
  if (s.TitleSpans.empty()) plain.push_back(Span{s.Title, false, false, false});
  const std::vector<Span>& title = s.TitleSpans.empty() ? plain : s.TitleSpans;
  if (s.IsTitle) {
    openShape(out, kTitleSlideTitle);
    textPara(out, 0, title, 4000, "ctr", "", true);
    closeShape(out);
    if (!s.Subtitle.empty()) {
      openShape(out, kTitleSlideSubtitle);
      textPara(out, 0, s.Subtitle, 2000, "ctr", "");
      closeShape(out);
    }
  } else {
    openShape(out, kContentTitle);
    textPara(out, 0, title, 3200, "l", "<a:buNone/>", true);
    closeShape(out);
    if (s.Table) {
      tableFrame(out, *s.Table, s.Aligns);
    } else {
      openShape(out, kContentBody);
      // A text body must hold at least one paragraph, so an empty slide gets a blank one.
      if (s.Bullets.empty()) out += "<a:p/>";
      // Counting begins anew on each slide. A list of 15 that breaks after 12 items goes on with
      // startAt 13 on the second slide.
      SlideNumbering numbering;
      for (const bullet& b : s.Bullets) bulletPara(out, b, numbering);
      closeShape(out);
    }
  }
  if (!s.Notes.empty()) notesBox(out, s.Notes);
  out += "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
}

namespace {

// Slides below this many in a deck are not worth a thread; at most this many runs at once.
constexpr std::size_t kSlidesPerRun = 64;
constexpr std::size_t kMaxSlideRuns = 4;

using SlideParts = base::Result<std::vector<compressedPart>>;

// Slides [from, to) as compressed parts.
SlideParts slideParts(const std::vector<slide>& slides, std::size_t from, std::size_t to) {
  // Each run has its own deflater and XML buffer, so runs share nothing they write to.
  Deflater deflater;
  std::vector<compressedPart> parts;
  parts.reserve(to - from);
  std::string xml;
  for (std::size_t i = from; i < to; ++i) {
    xml.clear();
    renderSlide(slides[i], xml);
    std::string name = "ppt/slides/slide";
    appendInt(name, static_cast<std::int64_t>(i + 1));
    name += ".xml";
    auto part = deflater.Part(std::move(name), xml);
    // The first slide that fails ends the run, and the parts made so far are dropped.
    if (!part) return base::Fail(part.error());
    parts.push_back(std::move(*part));
  }
  return parts;
}

}  // namespace

base::Result<std::string> WritePPTX(const Document& doc) {
  std::vector<slide> slides = buildSlides(doc);
  // An empty document still gives a deck of one title slide. This comes before n is taken, since
  // the fixed parts list exactly n slides.
  if (slides.empty()) {
    slide s;
    s.Title = doc.Title;
    s.IsTitle = true;
    slides.push_back(std::move(s));
  }
  const std::size_t n = slides.size();
  // Slides are compressed as they are rendered: a long document has hundreds of them.
  ZipWriter zip;
  auto add = [&](std::string_view name, std::string_view body) { return zip.Add(name, body); };
  const std::pair<std::string, std::string> fixed[] = {
      {"[Content_Types].xml", pptxContentTypes(n)},
      {"_rels/.rels", relationshipsPart({{"officeDocument", "ppt/presentation.xml"}})},
      {"ppt/presentation.xml", pptxPresentation(n)},
      {"ppt/_rels/presentation.xml.rels", pptxPresentationRels(n)},
      {"ppt/slideMasters/slideMaster1.xml", slideMaster()},
      {"ppt/slideMasters/_rels/slideMaster1.xml.rels",
       relationshipsPart({{"slideLayout", "../slideLayouts/slideLayout1.xml"},
                          {"theme", "../theme/theme1.xml"}})},
      {"ppt/slideLayouts/slideLayout1.xml", slideLayout()},
      {"ppt/slideLayouts/_rels/slideLayout1.xml.rels",
       relationshipsPart({{"slideMaster", "../slideMasters/slideMaster1.xml"}})},
      {"ppt/theme/theme1.xml", theme()},
  };
  for (const auto& [name, body] : fixed) {
    if (auto st = add(name, body); !st) return base::Fail(st.error());
  }
  const std::string slide_rels =
      relationshipsPart({{"slideLayout", "../slideLayouts/slideLayout1.xml"}});
  // A long deck's slides are rendered and compressed in runs of consecutive slides side by side,
  // and written in order as each run is done; a short one on this thread alone.
  const std::size_t runs = std::clamp<std::size_t>(n / kSlidesPerRun, 1, kMaxSlideRuns);
  // Declared after slides and so destroyed before it; the runs hold a reference to slides, which
  // must not change once they start.
  std::vector<std::unique_ptr<base::SideRun<SlideParts>>> side;
  side.reserve(runs - 1);
  for (std::size_t r = 1; r < runs; ++r) {
    // Bounds are n * r / runs, so neighbouring runs meet without gap or overlap: 200 slides in 3
    // runs split at 66 and 133.
    side.push_back(std::make_unique<base::SideRun<SlideParts>>(
        [&slides, from = n * r / runs, to = n * (r + 1) / runs] {
          return slideParts(slides, from, to);
        },
        [](const base::Error&) {}));
  }
  std::string name;
  for (std::size_t r = 0; r < runs; ++r) {
    const std::size_t from = n * r / runs;
    // The first run is done on this thread after the others have started. Taking the results in
    // run order keeps the slides in order however the threads finish.
    SlideParts parts = r == 0 ? slideParts(slides, 0, n / runs) : side[r - 1]->Get();
    if (!parts) return base::Fail(parts.error());
    for (std::size_t k = 0; k < parts->size(); ++k) {
      if (auto st = zip.AddCompressed((*parts)[k]); !st) return base::Fail(st.error());
      name = "ppt/slides/_rels/slide";
      // Must give the same number slideParts used for the slide itself: in the run starting at 66,
      // the first part is slide 67.
      appendInt(name, static_cast<std::int64_t>(from + k + 1));
      name += ".xml.rels";
      if (auto st = add(name, slide_rels); !st) return base::Fail(st.error());
    }
  }
  return zip.Finish();
}

}  // namespace dovrik::docgen
