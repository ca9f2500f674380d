#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "docgen/list_numbers.h"
#include "docgen/packagewriter.h"
#include "docgen/table_shape.h"
#include "docgen/writer.h"

namespace dovrik::docgen {

namespace {

constexpr std::string_view kDecl = kXMLDecl;
constexpr std::string_view kNsW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// A4 width (11906) less the left and right margins (1134 each).
constexpr int kTextWidth = 9638;
// Numbering levels 0-4 are defined; deeper items sit on the last one.
constexpr int kMaxWrittenListLevel = 4;
constexpr int kListLeft[kMaxWrittenListLevel + 1] = {425, 851, 1276, 1701, 2126};
// Word counts from at most this number; a larger one is written as the item's text.
constexpr std::int64_t kMaxWordNumber = 32767;
// Each level of a block quote moves its blocks this far right, behind a bar.
constexpr int kQuoteStep = 567;
constexpr int kMaxWrittenQuote = 6;

int quoteLeft(const Block& b) { return std::clamp(b.Quote, 0, kMaxWrittenQuote) * kQuoteStep; }

// The bar at a quoted paragraph's left edge.
constexpr std::string_view kQuoteBar =
    "<w:pBdr><w:left w:val=\"single\" w:sz=\"18\" w:space=\"8\" w:color=\"BFBFBF\"/></w:pBdr>";

// A task list item's box, in front of its text.
std::vector<Span> withBox(const ListItem& item) {
  if (item.Box == TaskBox::kNone) return item.Spans;
  std::vector<Span> spans;
  spans.reserve(item.Spans.size() + 1);
  spans.push_back(Span{item.Box == TaskBox::kDone ? "\u2611 " : "\u2610 ", false, false, false});
  spans.insert(spans.end(), item.Spans.begin(), item.Spans.end());
  return spans;
}

using LevelStarts = std::array<std::int64_t, kMaxWrittenListLevel + 1>;

// The numbering instances of the numbered lists, chosen so that Word counts what the document
// says. Word counts each instance on its own: an item shows its level's start after a shallower
// item of the same instance (or first), else one more than the last item at its level. An item
// keeps the current instance when that gives its number, and opens a new one otherwise (its
// start overrides picked so that the shallower levels go on where they were).
class WordNumbering {
 public:
  // The instance id for an item at level l that must show n.
  int Place(int l, std::int64_t n) {
    const auto L = static_cast<std::size_t>(l);
    if (id_ != 0) {
      for (std::size_t k = L + 1; k < shown_.size(); ++k) shown_[k] = kNone;
      const std::int64_t next = shown_[L] == kNone ? starts_.back()[L] : shown_[L] + 1;
      if (next == n) {
        shown_[L] = n;
        return id_;
      }
    }
    LevelStarts start{};
    for (std::size_t k = 0; k < start.size(); ++k) {
      start[k] = k < L ? (id_ != 0 && shown_[k] != kNone ? shown_[k] + 1 : 1) : k == L ? n : 1;
    }
    starts_.push_back(start);
    id_ = static_cast<int>(starts_.size()) + 1;
    shown_.fill(kNone);
    shown_[L] = n;
    return id_;
  }
  // Level starts of instance i + 2, for the numbering part.
  const std::vector<LevelStarts>& Starts() const { return starts_; }

 private:
  static constexpr std::int64_t kNone = -1;  // nothing shown yet at a level (0 can be shown)
  std::vector<LevelStarts> starts_;
  int id_ = 0;
  LevelStarts shown_ = filledStarts(kNone);

  static LevelStarts filledStarts(std::int64_t v) {
    LevelStarts s{};
    s.fill(v);
    return s;
  }
};

// bold: the run is bold whatever the span says (a table's header row).
void run(std::string& out, const Span& s, bool bold) {
  if (s.Note > 0) {
    // Word numbers the note and draws its mark; the note's text is in the notes part.
    fmt::format_to(std::back_inserter(out),
                   "<w:r><w:rPr><w:rStyle w:val=\"FootnoteReference\"/></w:rPr>"
                   "<w:footnoteReference w:id=\"{}\"/></w:r>",
                   s.Note);
    return;
  }
  const bool b = s.Bold || bold;
  out += "<w:r>";
  if (b || s.Italic || s.Code || s.Strike) {
    out += "<w:rPr>";
    if (s.Code) out += "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\"/>";
    if (b) out += "<w:b/>";
    if (s.Italic) out += "<w:i/>";
    if (s.Strike) out += "<w:strike/>";
    if (s.Code) out += "<w:shd w:val=\"clear\" w:fill=\"F2F2F2\"/>";
    out += "</w:rPr>";
  }
  // A "\n" breaks the line.
  std::string_view text = s.Text;
  while (true) {
    const std::size_t nl = text.find('\n');
    out += "<w:t xml:space=\"preserve\">";
    escAppend(out, text.substr(0, nl));
    out += "</w:t>";
    if (nl == std::string_view::npos) break;
    out += "<w:br/>";
    text.remove_prefix(nl + 1);
  }
  out += "</w:r>";
}

void para(std::string& out, std::string_view style, std::string_view extra,
          const std::vector<Span>& spans, bool bold = false) {
  out += "<w:p>";
  if (!style.empty() || !extra.empty()) {
    out += "<w:pPr>";
    if (!style.empty()) {
      out += "<w:pStyle w:val=\"";
      out += style;
      out += "\"/>";
    }
    out += extra;
    out += "</w:pPr>";
  }
  for (const Span& s : spans) run(out, s, bold);
  out += "</w:p>";
}

std::string_view cellJustification(Align a) {
  switch (a) {
    case Align::kCenter:
      return "<w:jc w:val=\"center\"/>";
    case Align::kRight:
      return "<w:jc w:val=\"right\"/>";
    case Align::kLeft:
    case Align::kDefault:
      break;
  }
  return "";
}

// A table; left moves it right (inside a quote or a list item).
void table(std::string& out, const std::vector<std::vector<Cell>>& rows,
           const std::vector<Align>& aligns, int left) {
  const std::size_t n = TableColumns(rows);
  // A table without a single cell has no columns to divide the width among.
  if (n == 0) return;
  const std::string width = std::to_string((kTextWidth - left) / static_cast<int>(n));
  out +=
      "<w:tbl><w:tblPr><w:tblStyle w:val=\"TableGrid\"/><w:tblW w:w=\"0\" "
      "w:type=\"auto\"/>";
  if (left > 0)
    fmt::format_to(std::back_inserter(out), "<w:tblInd w:w=\"{}\" w:type=\"dxa\"/>", left);
  out += "<w:tblBorders>";
  for (std::string_view side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
    fmt::format_to(std::back_inserter(out),
                   "<w:{} w:val=\"single\" w:sz=\"4\" w:color=\"BFBFBF\"/>", side);
  }
  out += "</w:tblBorders></w:tblPr><w:tblGrid>";
  for (std::size_t c = 0; c < n; ++c) {
    out += "<w:gridCol w:w=\"";
    out += width;
    out += "\"/>";
  }
  out += "</w:tblGrid>";
  std::vector<Span> joined;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    out += "<w:tr>";
    for (std::size_t c = 0; c < n; ++c) {
      out += "<w:tc><w:tcPr><w:tcW w:w=\"";
      out += width;
      out += "\" w:type=\"dxa\"/>";
      if (r == 0) out += "<w:shd w:val=\"clear\" w:fill=\"F2F2F2\"/>";
      out += "</w:tcPr>";
      if (c < rows[r].size()) {
        para(out, "TableText", c < aligns.size() ? cellJustification(aligns[c]) : "",
             TableCellSpans(rows[r], c, n, joined), r == 0);
      } else {
        out += "<w:p/>";
      }
      out += "</w:tc>";
    }
    out += "</w:tr>";
  }
  out += "</w:tbl><w:p/>";
}

// quote_left: the quote's indent (with its bar); item_left: the indent of the list item the
// block stands in.
void codeBlock(std::string& out, std::string_view text, int quote_left, int item_left) {
  out += "<w:p><w:pPr><w:pStyle w:val=\"CodeBlock\"/>";
  if (quote_left > 0) out += kQuoteBar;
  if (quote_left + item_left > 0) {
    fmt::format_to(std::back_inserter(out), "<w:ind w:left=\"{}\" w:right=\"284\"/>",
                   quote_left + item_left + 284);
  }
  out += "</w:pPr>";
  bool first = true;
  while (true) {
    const std::size_t nl = text.find('\n');
    if (!first) out += "<w:r><w:br/></w:r>";
    first = false;
    out += "<w:r><w:t xml:space=\"preserve\">";
    escAppend(out, text.substr(0, nl));
    out += "</w:t></w:r>";
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  out += "</w:p>";
}

// Whether the first level-1 heading already says the title (the title is often taken from it),
// so that the title is not written twice.
bool opensWithTitle(const Document& doc, std::string_view title) {
  for (const Block& b : doc.Blocks) {
    if (b.Kind == KindHeading && b.Level == 1) return base::TrimSpace(SpanText(b.Spans)) == title;
  }
  return false;
}

void listBlock(std::string& out, const Block& b, WordNumbering& numbering, std::string& extra) {
  const std::vector<std::int64_t> nums = ListNumbers(b);
  const int q = quoteLeft(b);
  for (std::size_t i = 0; i < b.Items.size(); ++i) {
    const ListItem& item = b.Items[i];
    const int level = std::clamp(item.Indent, 0, kMaxWrittenListLevel);
    const int left = kListLeft[level] + q;
    const std::string_view bar = q > 0 ? kQuoteBar : "";
    extra.clear();
    if (item.Continuation) {
      // A paragraph under its item: at the item's text, with no label.
      fmt::format_to(std::back_inserter(extra), "{}<w:ind w:left=\"{}\"/>", bar, left);
      para(out, "ListParagraph", extra, item.Spans);
      continue;
    }
    // A bulleted task item shows its box instead of a bullet; a number too large for Word is text.
    const bool unlabelled = b.Ordered ? nums[i] > kMaxWordNumber : item.Box != TaskBox::kNone;
    if (unlabelled) {
      fmt::format_to(std::back_inserter(extra), "{}<w:ind w:left=\"{}\" w:hanging=\"284\"/>", bar,
                     left);
      std::vector<Span> spans = withBox(item);
      if (b.Ordered)
        spans.insert(spans.begin(), Span{fmt::format("{}. ", nums[i]), false, false, false});
      para(out, "ListParagraph", extra, spans);
      continue;
    }
    const int num_id = b.Ordered ? numbering.Place(level, nums[i]) : 1;
    extra += "<w:numPr><w:ilvl w:val=\"";
    appendInt(extra, level);
    extra += "\"/><w:numId w:val=\"";
    appendInt(extra, num_id);
    extra += "\"/></w:numPr>";
    if (q > 0) {
      fmt::format_to(std::back_inserter(extra), "{}<w:ind w:left=\"{}\" w:hanging=\"284\"/>", bar,
                     left);
    }
    if (item.Box == TaskBox::kNone) {
      para(out, "ListParagraph", extra, item.Spans);
    } else {
      para(out, "ListParagraph", extra, withBox(item));
    }
  }
}

std::string docxNumbering(const std::vector<LevelStarts>& starts) {
  static constexpr const int* kLeft = kListLeft;
  static constexpr std::string_view kBullets[] = {"•", "◦", "▪", "•", "◦"};
  std::string out(kDecl);
  fmt::format_to(std::back_inserter(out), "<w:numbering xmlns:w=\"{}\">", kNsW);
  out += "<w:abstractNum w:abstractNumId=\"0\"><w:multiLevelType w:val=\"hybridMultilevel\"/>";
  for (int l = 0; l <= kMaxWrittenListLevel; ++l) {
    fmt::format_to(
        std::back_inserter(out),
        "<w:lvl w:ilvl=\"{}\"><w:start w:val=\"1\"/><w:numFmt w:val=\"bullet\"/><w:lvlText "
        "w:val=\"{}\"/>"
        "<w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"{}\" w:hanging=\"284\"/></w:pPr>"
        "<w:rPr><w:rFonts w:ascii=\"Arial\" w:hAnsi=\"Arial\" w:hint=\"default\"/></w:rPr></w:lvl>",
        l, kBullets[l], kLeft[l]);
  }
  out +=
      "</w:abstractNum><w:abstractNum w:abstractNumId=\"1\"><w:multiLevelType "
      "w:val=\"hybridMultilevel\"/>";
  for (int l = 0; l <= kMaxWrittenListLevel; ++l) {
    fmt::format_to(
        std::back_inserter(out),
        "<w:lvl w:ilvl=\"{}\"><w:start w:val=\"1\"/><w:numFmt w:val=\"decimal\"/><w:lvlText "
        "w:val=\"%{}.\"/>"
        "<w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"{}\" w:hanging=\"284\"/></w:pPr></w:lvl>",
        l, l + 1, kLeft[l]);
  }
  out += "</w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>";
  for (std::size_t i = 0; i < starts.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "<w:num w:numId=\"{}\"><w:abstractNumId w:val=\"1\"/>",
                   i + 2);
    for (int l = 0; l <= kMaxWrittenListLevel; ++l) {
      fmt::format_to(std::back_inserter(out),
                     "<w:lvlOverride w:ilvl=\"{}\"><w:startOverride w:val=\"{}\"/></w:lvlOverride>",
                     l, starts[i][static_cast<std::size_t>(l)]);
    }
    out += "</w:num>";
  }
  out += "</w:numbering>";
  return out;
}

std::string styles() {
  std::string out(kDecl);
  fmt::format_to(std::back_inserter(out), "<w:styles xmlns:w=\"{}\">", kNsW);
  out +=
      "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:eastAsia=\"Malgun "
      "Gothic\" "
      "w:hAnsi=\"Calibri\" w:cs=\"Calibri\"/><w:sz w:val=\"22\"/><w:szCs "
      "w:val=\"22\"/></w:rPr></w:rPrDefault>"
      "<w:pPrDefault><w:pPr><w:spacing w:after=\"160\" w:line=\"276\" w:lineRule=\"auto\"/></w:pPr>"
      "</w:pPrDefault></w:docDefaults>"
      "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name "
      "w:val=\"Normal\"/><w:qFormat/>"
      "</w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/><w:basedOn "
      "w:val=\"Normal\"/>"
      "<w:qFormat/><w:pPr><w:spacing w:before=\"240\" w:after=\"240\"/></w:pPr>"
      "<w:rPr><w:b/><w:sz w:val=\"52\"/><w:szCs w:val=\"52\"/></w:rPr></w:style>";
  struct Heading {
    int level, before, size;
    std::string_view color;
  };
  for (const Heading& h : {Heading{1, 360, 34, "1F1F1F"}, Heading{2, 280, 28, "1F1F1F"},
                           Heading{3, 240, 24, "404040"}}) {
    fmt::format_to(
        std::back_inserter(out),
        "<w:style w:type=\"paragraph\" w:styleId=\"Heading{0}\"><w:name w:val=\"heading {0}\"/>"
        "<w:basedOn w:val=\"Normal\"/><w:qFormat/><w:pPr><w:keepNext/>"
        "<w:spacing w:before=\"{1}\" w:after=\"120\"/><w:outlineLvl w:val=\"{2}\"/></w:pPr>"
        "<w:rPr><w:b/><w:color w:val=\"{3}\"/><w:sz w:val=\"{4}\"/><w:szCs "
        "w:val=\"{4}\"/></w:rPr></w:style>",
        h.level, h.before, h.level - 1, h.color, h.size);
  }
  out +=
      "<w:style w:type=\"paragraph\" w:styleId=\"ListParagraph\"><w:name w:val=\"List Paragraph\"/>"
      "<w:basedOn w:val=\"Normal\"/><w:qFormat/><w:pPr><w:spacing "
      "w:after=\"60\"/><w:contextualSpacing/></w:pPr>"
      "</w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"TableText\"><w:name w:val=\"Table Text\"/>"
      "<w:basedOn w:val=\"Normal\"/><w:pPr><w:spacing w:before=\"40\" w:after=\"40\" "
      "w:line=\"240\" "
      "w:lineRule=\"auto\"/></w:pPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"CodeBlock\"><w:name w:val=\"Code Block\"/>"
      "<w:basedOn w:val=\"Normal\"/><w:pPr><w:shd w:val=\"clear\" w:fill=\"F2F2F2\"/>"
      "<w:spacing w:before=\"120\" w:after=\"120\" w:line=\"240\" w:lineRule=\"auto\"/>"
      "<w:ind w:left=\"284\" w:right=\"284\"/></w:pPr><w:rPr><w:rFonts w:ascii=\"Consolas\" "
      "w:hAnsi=\"Consolas\"/>"
      "<w:sz w:val=\"19\"/><w:szCs w:val=\"19\"/></w:rPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"FootnoteText\"><w:name w:val=\"footnote "
      "text\"/><w:basedOn w:val=\"Normal\"/><w:pPr><w:spacing w:after=\"0\" w:line=\"240\" "
      "w:lineRule=\"auto\"/></w:pPr><w:rPr><w:sz w:val=\"18\"/><w:szCs w:val=\"18\"/></w:rPr>"
      "</w:style>"
      "<w:style w:type=\"character\" w:styleId=\"FootnoteReference\"><w:name w:val=\"footnote "
      "reference\"/><w:rPr><w:vertAlign w:val=\"superscript\"/></w:rPr></w:style>"
      "<w:style w:type=\"table\" w:styleId=\"TableGrid\"><w:name w:val=\"Table Grid\"/><w:basedOn "
      "w:val=\"Normal\"/>"
      "<w:tblPr><w:tblCellMar><w:top w:w=\"60\" w:type=\"dxa\"/><w:left w:w=\"108\" "
      "w:type=\"dxa\"/>"
      "<w:bottom w:w=\"60\" w:type=\"dxa\"/><w:right w:w=\"108\" "
      "w:type=\"dxa\"/></w:tblCellMar></w:tblPr>"
      "</w:style></w:styles>";
  return out;
}

// The notes part: Word's two separator notes, then each note by its number. A note's reference
// to another note is its number, raised.
std::string footnotesPart(const std::vector<std::vector<Span>>& notes) {
  std::string out(kDecl);
  fmt::format_to(std::back_inserter(out), "<w:footnotes xmlns:w=\"{}\">", kNsW);
  for (std::string_view sep : {"separator", "continuationSeparator"}) {
    fmt::format_to(std::back_inserter(out),
                   "<w:footnote w:type=\"{0}\" w:id=\"{1}\"><w:p><w:pPr><w:spacing "
                   "w:after=\"0\" w:line=\"240\" w:lineRule=\"auto\"/></w:pPr><w:r><w:{0}/></w:r>"
                   "</w:p></w:footnote>",
                   sep, sep == "separator" ? -1 : 0);
  }
  std::vector<Span> spans;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    fmt::format_to(
        std::back_inserter(out),
        "<w:footnote w:id=\"{}\"><w:p><w:pPr><w:pStyle w:val=\"FootnoteText\"/></w:pPr>"
        "<w:r><w:rPr><w:rStyle w:val=\"FootnoteReference\"/></w:rPr><w:footnoteRef/></w:r>"
        "<w:r><w:t xml:space=\"preserve\"> </w:t></w:r>",
        i + 1);
    spans = notes[i];
    for (Span& sp : spans) {
      if (sp.Note > 0) sp = Span{std::to_string(sp.Note), false, false, false};
    }
    for (const Span& sp : spans) run(out, sp, false);
    out += "</w:p></w:footnote>";
  }
  out += "</w:footnotes>";
  return out;
}

std::string contentTypes(bool notes) {
  std::string out(kDecl);
  out +=
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/"
      "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
      "<Override PartName=\"/word/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
      "<Override PartName=\"/word/numbering.xml\" "
      "ContentType=\"application/"
      "vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\"/>";
  if (notes) {
    out +=
        "<Override PartName=\"/word/footnotes.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.wordprocessingml.footnotes+xml\"/>";
  }
  out += "</Types>";
  return out;
}

// Whether a span refers to a note the document does not hold (a document made by hand): Word
// would refuse a file whose reference finds no note.
bool refersToMissingNote(const Document& doc) {
  const auto n = static_cast<int>(std::min<std::size_t>(doc.Notes.size(), 1 << 30));
  auto missing = [n](const std::vector<Span>& spans) {
    return std::any_of(spans.begin(), spans.end(),
                       [n](const Span& s) { return s.Note < 0 || s.Note > n; });
  };
  for (const Block& b : doc.Blocks) {
    if (missing(b.Spans)) return true;
    for (const ListItem& it : b.Items) {
      if (missing(it.Spans)) return true;
    }
    for (const auto& row : b.Rows) {
      for (const Cell& c : row) {
        if (missing(c.Spans)) return true;
      }
    }
  }
  return std::any_of(doc.Notes.begin(), doc.Notes.end(), missing);
}

// The document with every reference to a missing note made its label's text.
Document withoutMissingNotes(Document doc) {
  const auto n = static_cast<int>(std::min<std::size_t>(doc.Notes.size(), 1 << 30));
  auto fix = [n](std::vector<Span>& spans) {
    for (Span& s : spans) {
      if (s.Note < 0 || s.Note > n) s.Note = 0;
    }
  };
  for (Block& b : doc.Blocks) {
    fix(b.Spans);
    for (ListItem& it : b.Items) fix(it.Spans);
    for (auto& row : b.Rows) {
      for (Cell& c : row) fix(c.Spans);
    }
  }
  for (auto& note : doc.Notes) fix(note);
  return doc;
}

}  // namespace

base::Result<std::string> WriteDOCX(const Document& source) {
  const bool missing = refersToMissingNote(source);
  const Document fixed = missing ? withoutMissingNotes(source) : Document{};
  const Document& doc = missing ? fixed : source;
  ZipWriter zip;
  const bool notes = !doc.Notes.empty();
  if (auto st = zip.Add("[Content_Types].xml", contentTypes(notes)); !st) {
    return base::Fail(st.error());
  }
  if (auto st =
          zip.Add("_rels/.rels", relationshipsPart({{"officeDocument", "word/document.xml"}}));
      !st) {
    return base::Fail(st.error());
  }

  // The document part is made whole and compressed in one call, which is much faster than
  // compressing it a slice at a time; its compressed form is a small fraction of it.
  std::string buf(kDecl);
  fmt::format_to(std::back_inserter(buf), "<w:document xmlns:w=\"{}\"><w:body>", kNsW);
  bool wrote_body = false;
  auto block_done = [&](std::size_t before) { wrote_body = wrote_body || buf.size() != before; };

  WordNumbering numbering;
  const std::string_view title = base::TrimSpace(doc.Title);
  if (!title.empty() && !opensWithTitle(doc, title)) {
    const std::size_t before = buf.size();
    para(buf, "Title", "", {Span{std::string(title), false, false, false}});
    block_done(before);
  }
  std::string extra;
  for (const Block& b : doc.Blocks) {
    const std::size_t before = buf.size();
    const int q = quoteLeft(b);
    // A block inside a list item stands at the item's text.
    const int item_left = b.ListDepth > 0 && b.Kind != KindList
                              ? kListLeft[std::clamp(b.ListDepth - 1, 0, kMaxWrittenListLevel)]
                              : 0;
    extra.clear();
    if (q > 0) {
      fmt::format_to(std::back_inserter(extra), "{}<w:ind w:left=\"{}\"/>", kQuoteBar,
                     q + item_left);
    } else if (item_left > 0) {
      fmt::format_to(std::back_inserter(extra), "<w:ind w:left=\"{}\"/>", item_left);
    }
    if (b.Kind == KindHeading) {
      const int level = std::clamp(b.Level, 1, 3);
      para(buf, level == 1 ? "Heading1" : level == 2 ? "Heading2" : "Heading3", extra, b.Spans);
    } else if (b.Kind == KindParagraph) {
      para(buf, "", extra, b.Spans);
    } else if (b.Kind == KindList) {
      listBlock(buf, b, numbering, extra);
    } else if (b.Kind == KindCode) {
      codeBlock(buf, b.Text, q, item_left);
    } else if (b.Kind == KindTable) {
      table(buf, b.Rows, b.Aligns, q + item_left);
    } else if (b.Kind == KindRule) {
      buf +=
          "<w:p><w:pPr><w:pBdr><w:bottom w:val=\"single\" w:sz=\"6\" w:space=\"1\" "
          "w:color=\"D9D9D9\"/></w:pBdr>"
          "<w:spacing w:before=\"120\" w:after=\"120\"/></w:pPr></w:p>";
    }
    block_done(before);
  }
  if (!wrote_body) buf += "<w:p/>";
  buf +=
      "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1134\" w:right=\"1134\" "
      "w:bottom=\"1134\" w:left=\"1134\" w:header=\"708\" w:footer=\"708\" "
      "w:gutter=\"0\"/></w:sectPr>"
      "</w:body></w:document>";
  if (auto st = zip.Add("word/document.xml", buf); !st) return base::Fail(st.error());

  std::vector<std::pair<std::string, std::string>> rels = {{"styles", "styles.xml"},
                                                           {"numbering", "numbering.xml"}};
  if (notes) rels.emplace_back("footnotes", "footnotes.xml");
  const std::pair<std::string_view, std::string> rest[] = {
      {"word/_rels/document.xml.rels", relationshipsPart(rels)},
      {"word/styles.xml", styles()},
      {"word/numbering.xml", docxNumbering(numbering.Starts())},
  };
  for (const auto& [name, body] : rest) {
    if (auto st = zip.Add(name, body); !st) return base::Fail(st.error());
  }
  if (notes) {
    if (auto st = zip.Add("word/footnotes.xml", footnotesPart(doc.Notes)); !st) {
      return base::Fail(st.error());
    }
  }
  return zip.Finish();
}

}  // namespace dovrik::docgen
