// PowerPoint package to Document: one level-2 heading per slide, then what the slide says in the
// order a reader's eye meets it, then its speaker notes.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "docgen/chart_reader.h"
#include "docgen/diagram_reader.h"
#include "docgen/docx_internal.h"
#include "docgen/pptx_internal.h"
#include "docgen/reader.h"
#include "docgen/xml_reader.h"

namespace dovrik::docgen {
namespace {

// Turns the bytes of a PowerPoint package into a Document, slide by slide. ReadPPTX takes the
// slides in the order slideOrder gives, parses each part into shapes, has readingOrder arrange
// them by position, and writes each one out as a table, chart, diagram, title text, paragraph or
// list. A placeholder without a position of its own borrows one from the slide's layout or master,
// which pTemplate reads once per layout and keeps for the whole call. A slide's blocks are
// gathered before its heading is added, since the title may come after other shapes. A slide that
// fails is marked in its place and the rest still read.
constexpr std::size_t kMaxSlides = 10000;

using boxTable = std::unordered_map<std::string, pPos>;

std::string slideName(std::size_t n) { return fmt::format("슬라이드 {}", n); }

// A break becomes a span holding just a newline, apart from any styled text. Pieces with no text
// are dropped, so a paragraph of empty runs gives no spans.
std::vector<Span> spansOf(const aPara& p) {
  std::vector<Span> out;
  for (const aPiece& piece : p.pieces) {
    if (piece.br) {
      out.push_back(Plain("\n"));
    } else if (!piece.text.empty()) {
      out.push_back(Span{piece.text, piece.bold, piece.italic, piece.code, piece.strike});
    }
  }
  return out;
}

// Placeholders that readingOrder leaves in their file slots and does not ask for a position, so a
// title without one cannot stop the other shapes from being sorted. subTitle is not among them and
// is sorted like body text.
bool chrome(const std::string& ph) {
  return ph == "title" || ph == "ctrTitle" || ph == "dt" || ph == "sldNum" || ph == "ftr" ||
         ph == "hdr";
}

// Adds the positions found in one layout or master part to table. An entry already there stays, so
// the part read first wins and, within a part, the first shape with a given key. A part that
// cannot be opened adds nothing, and one that breaks midway keeps what was read before the break.
void templateBoxes(Package& pkg, const std::string& part, boxTable& table) {
  auto text = openPart(pkg, part);
  if (!text) return;
  XMLReader x(*text);
  // The parser shares x with the loop below: Next finds the start of an sp, shape reads on from
  // there, and the loop resumes where it stopped.
  pParser p(x);
  for (;;) {
    auto t = x.Next();
    if (!t || *t == XMLReader::Token::kEOF) return;
    if (*t != XMLReader::Token::kStart || x.Local() != "sp") continue;
    auto s = p.shape(1);
    if (!s) return;
    if (!s->pos.set) continue;
    for (const std::string& key : s->phKeys()) table.try_emplace(key, s->pos);
  }
}

// Keeps one table of placeholder positions per layout, so slides that share a layout parse it and
// its master once. The package must outlive this object, and the pointers it hands out last as
// long as it does.
class pTemplate {
 public:
  explicit pTemplate(Package& zr) : zr_(zr) {}

  // Null means the slide names no layout. A layout that cannot be read gives an empty table,
  // cached like the others and not tried again.
  const boxTable* boxesFor(const std::string& slide) {
    const auto layouts = relsOfType(zr_, partRels(slide), pathDir(slide), "slideLayout");
    if (layouts.empty()) return nullptr;
    const std::string& layout = layouts.front();
    auto it = layouts_.find(layout);
    if (it != layouts_.end()) return it->second.get();
    auto table = std::make_unique<boxTable>();
    // The layout goes in before its master because templateBoxes keeps the first entry for a key:
    // a box at y 50 in the layout hides one at y 900 in the master.
    templateBoxes(zr_, layout, *table);
    const auto masters = relsOfType(zr_, partRels(layout), pathDir(layout), "slideMaster");
    if (!masters.empty()) templateBoxes(zr_, masters.front(), *table);
    return layouts_.emplace(layout, std::move(table)).first->second.get();
  }

 private:
  Package& zr_;
  std::map<std::string, std::unique_ptr<boxTable>> layouts_;
};

// Sorts shapes into rows from top to bottom, each row read left to right. The result points into
// shapes, which must outlive it. Chrome shapes stay in their slots and the sorted ones fill the
// others. A single movable shape without a usable position gives back the file's order for the
// whole slide.
std::vector<const pShape*> readingOrder(const std::vector<pShape>& shapes, const boxTable* boxes) {
  std::vector<const pShape*> out;
  for (const pShape& s : shapes) out.push_back(&s);
  struct placed {
    const pShape* shape;
    pPos pos;
    std::int64_t bottom;
  };
  std::vector<placed> movable;
  for (const pShape& s : shapes) {
    if (chrome(s.ph)) continue;
    pPos pos = s.pos;
    if (!pos.set && boxes != nullptr) {
      // The order of phKeys is the order of preference: the first key with an entry decides.
      for (const std::string& key : s.phKeys()) {
        auto it = boxes->find(key);
        if (it != boxes->end()) {
          pos = it->second;
          break;
        }
      }
    }
    const auto bottom = pos.bottom();
    // A shape without a usable position leaves the file's order alone.
    if (!pos.set || !bottom) return out;
    movable.push_back({&s, pos, *bottom});
  }
  if (movable.size() < 2) return out;
  std::stable_sort(movable.begin(), movable.end(),
                   [](const placed& a, const placed& b) { return a.pos.y < b.pos.y; });
  std::vector<const pShape*> ordered;
  for (std::size_t i = 0; i < movable.size();) {
    // A row takes in shapes that start above the smallest bottom edge met in it so far. With boxes
    // from y 100 to 600 and from 120 to 620 the limit stays 600, so a third at y 600 opens the
    // next row. Using the smallest bottom keeps one tall shape from pulling everything beside it
    // into a single row.
    std::int64_t limit = movable[i].bottom;
    std::size_t j = i + 1;
    while (j < movable.size() && movable[j].pos.y < limit) {
      limit = std::min(limit, movable[j].bottom);
      ++j;
    }
    // Both sorts are stable: shapes with equal x keep their order by y, and those equal in y as
    // well keep the file's.
    std::stable_sort(movable.begin() + static_cast<std::ptrdiff_t>(i),
                     movable.begin() + static_cast<std::ptrdiff_t>(j),
                     [](const placed& a, const placed& b) { return a.pos.x < b.pos.x; });
    for (std::size_t k = i; k < j; ++k) ordered.push_back(movable[k].shape);
    i = j;
  }
  std::size_t next = 0;
  for (const pShape*& s : out) {
    // ordered has one entry for each shape that passes this same chrome test, so next cannot run
    // past its end.
    if (!chrome(s->ph)) s = ordered[next++];
  }
  return out;
}

// The number an auto-numbered paragraph at lvl shows: it counts on at its level across deeper
// paragraphs, from its startAt when its level's count begins.
std::int64_t autoNumCount(std::map<int, std::int64_t>& counters, int lvl, std::int64_t start) {
  // Seeded one below start because the return adds one: a start of 3 stores 2 and shows 3. A start
  // of 0 or 1 needs no seed, as a new map entry is 0. Once the level is counting, start is
  // ignored.
  if (!counters.contains(lvl) && start > 1) counters[lvl] = start - 1;
  // Deeper levels begin afresh after this paragraph: levels 0 1 1 0 1 show 1 1 2 2 1.
  counters.erase(counters.upper_bound(lvl), counters.end());
  return ++counters[lvl];
}

// A paragraph at lvl without a number ends the counts at its level and deeper, as a slide shows.
void endAutoNumCounts(std::map<int, std::int64_t>& counters, int lvl) {
  counters.erase(counters.lower_bound(lvl), counters.end());
}

// A cell holds one line of spans, so its paragraphs and the breaks within them are set side by
// side: a above b reads as "a / b". A cell without text is still pushed, which keeps the columns
// aligned.
Block slideTable(const pRows& rows) {
  Block b;
  b.Kind = Kind(KindTable);
  for (const auto& row : rows) {
    std::vector<Cell> cells;
    for (const pCell& c : row) {
      std::vector<Line> lines;
      for (const aPara& p : c.paras) {
        for (Line& l : splitLines(spansOf(p))) lines.push_back(std::move(l));
      }
      cells.push_back(Cell{joinLines(lines, " / ")});
    }
    b.Rows.push_back(std::move(cells));
  }
  return b;
}

// The bar our writer draws where a quoted paragraph's bullet would be.
constexpr std::string_view kQuoteBarChar = "\u2502";

// A number a paragraph without a bullet shows as its text ("0. ", as our writer shows a number
// PowerPoint cannot count), taken off the front of line; -1 when it has none.
std::int64_t textNumber(std::vector<Span>& line) {
  if (line.empty()) return -1;
  const std::string& t = line.front().Text;
  // At most nine digits are taken, so the value fits an int. With a tenth digit the test for the
  // dot fails and the text stays as it is.
  std::size_t d = 0;
  while (d < t.size() && d < 9 && t[d] >= '0' && t[d] <= '9') ++d;
  if (d == 0 || d + 1 >= t.size() || t[d] != '.' || t[d + 1] != ' ') return -1;
  if (d + 2 == t.size() && line.size() == 1) return -1;                   // a number alone is text
  if (d + 2 < t.size() && t[d + 2] >= '0' && t[d + 2] <= '9') return -1;  // a date ("2024. 3. 4.")
  std::int64_t n = 0;
  for (std::size_t k = 0; k < d; ++k) n = n * 10 + (t[k] - '0');
  // Cuts the digits, the dot and the space: "0. zero" gives 0 and leaves "zero". If the number was
  // a span of its own, the emptied span goes too.
  line.front().Text.erase(0, d + 2);
  if (line.front().Text.empty()) line.erase(line.begin());
  return n;
}

// The box our writer puts where a task item's bullet would be, taken off the front of line.
TaskBox textBox(std::vector<Span>& line) {
  if (line.empty()) return TaskBox::kNone;
  std::string& t = line.front().Text;
  constexpr std::string_view kDone = "\u2611 ", kOpen = "\u2610 ";
  const TaskBox box = t.starts_with(kDone)   ? TaskBox::kDone
                      : t.starts_with(kOpen) ? TaskBox::kOpen
                                             : TaskBox::kNone;
  // Both marks take four bytes in UTF-8, so the length of kDone serves for either. A box with
  // nothing after it stays text.
  if (box == TaskBox::kNone || (t.size() == kDone.size() && line.size() == 1))
    return TaskBox::kNone;
  t.erase(0, kDone.size());
  if (t.empty()) line.erase(line.begin());
  return box;
}

// Appends a shape's paragraphs to out as lists, quotes and plain paragraphs. Items gather in list
// until the kind changes or a paragraph that is no item comes; close then moves the list out.
// counters lasts for the whole shape, so numbering can go on after such a gap.
void listBlocks(const pShape& s, std::vector<Block>& out) {
  std::map<int, std::int64_t> counters;
  Block list;
  list.Kind = Kind(KindList);
  auto close = [&] {
    if (!list.Items.empty()) out.push_back(std::move(list));
    list = Block{};
    list.Kind = Kind(KindList);
  };
  for (const aPara& p : s.paras) {
    std::vector<Span> line = oneLine(spansOf(p));
    // Empty paragraphs are passed over before the counts are touched, so they neither end a list
    // nor restart its numbers.
    if (line.empty()) continue;
    const bool bulleted = p.bullet == bulletChar || p.bullet == bulletAutoNum ||
                          (p.bullet == bulletUnset && !s.ph.empty());
    const bool ordered = p.bullet == bulletAutoNum;
    // Done ahead of the branches below so that quotes, plain text and numbers written as text end
    // the counts too.
    if (!ordered) endAutoNumCounts(counters, p.lvl);
    if (p.bullet == bulletChar && p.bullet_char == kQuoteBarChar) {
      close();
      Block quote;
      quote.Kind = Kind(KindParagraph);
      quote.Spans = std::move(line);
      quote.Quote = p.lvl + 1;
      out.push_back(std::move(quote));
      continue;
    }
    if (p.bullet == bulletNone) {
      if (const std::int64_t n = textNumber(line); n >= 0) {
        // A number written as text may join an ordered list that is already open; it sets Start
        // only when it opens the list itself.
        if (!list.Items.empty() && !list.Ordered) close();
        const int number = static_cast<int>(n);
        if (list.Items.empty()) {
          list.Ordered = true;
          list.Start = number;
        }
        ListItem item;
        item.Indent = p.lvl;
        item.Spans = std::move(line);
        item.Number = number;
        list.Items.push_back(std::move(item));
        continue;
      }
      if (const TaskBox box = textBox(line); box != TaskBox::kNone) {
        if (!list.Items.empty() && list.Ordered) close();
        ListItem item;
        item.Indent = p.lvl;
        item.Spans = std::move(line);
        item.Box = box;
        list.Items.push_back(std::move(item));
        continue;
      }
    }
    if (!bulleted) {
      close();
      Block para;
      para.Kind = Kind(KindParagraph);
      para.Spans = std::move(line);
      out.push_back(std::move(para));
      continue;
    }
    if (!list.Items.empty() && list.Ordered != ordered) close();
    if (list.Items.empty()) {
      list.Ordered = ordered;
      list.Start = p.start > 1 ? static_cast<int>(p.start) : 1;
    }
    ListItem item;
    item.Indent = p.lvl;
    item.Spans = std::move(line);
    if (ordered) {
      // The number comes from counters, not from the item's place in list, so it goes on correctly
      // when a deeper plain paragraph has split the list in two.
      const std::int64_t n = autoNumCount(counters, p.lvl, p.start);
      item.Number = static_cast<int>(std::min<std::int64_t>(n, std::numeric_limits<int>::max()));
      item.Marker = autoNumMark(p.scheme, n);
    }
    list.Items.push_back(std::move(item));
  }
  close();
}

// The label goes on the first paragraph with text in a notes part, and the rest follow without it.
// Shapes other than body placeholders are left out. A notes part that cannot be opened or parsed
// is passed over, and the slide itself still reads.
std::vector<Block> notesBlocks(Package& pkg, const std::string& slide) {
  std::vector<Block> out;
  for (const std::string& name : relsOfType(pkg, partRels(slide), pathDir(slide), "notesSlide")) {
    auto text = openPart(pkg, name);
    if (!text) continue;
    auto shapes = parseSlide(*text);
    if (!shapes) continue;
    bool first = true;
    for (const pShape& s : *shapes) {
      if (s.ph != "body") continue;
      for (const aPara& p : s.paras) {
        std::vector<Span> line = oneLine(spansOf(p));
        if (line.empty()) continue;
        Block b;
        b.Kind = Kind(KindParagraph);
        if (first) b.Spans.push_back(Plain("(발표자 노트) "));
        first = false;
        b.Spans.insert(b.Spans.end(), line.begin(), line.end());
        out.push_back(std::move(b));
      }
    }
  }
  return out;
}

}  // namespace

base::Result<Document> ReadPPTX(std::string_view bytes) {
  auto opened = Package::Open(bytes);
  if (!opened) return base::Fail(base::Errorf("not a .pptx package: {}", opened.error().message()));
  Package& zr = **opened;
  std::vector<std::string> names;
  {
    // A slide the order lists twice is read once.
    std::set<std::string> seen;
    for (std::string& n : slideOrder(zr)) {
      if (seen.insert(n).second) names.push_back(std::move(n));
    }
  }
  if (names.empty()) return base::Fail(base::Errorf("no slides in package"));
  // Checked after duplicates are gone, so the limit is on distinct slides.
  if (names.size() > kMaxSlides)
    return base::Fail(base::Errorf("more than {} slides to read", kMaxSlides));

  Document doc;
  pTemplate tmpl(zr);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::size_t n = i + 1;
    const std::string& name = names[i];
    auto part = openPart(zr, name);
    base::Result<std::vector<pShape>> shapes =
        part ? parseSlide(*part) : base::Result<std::vector<pShape>>(base::Fail(part.error()));
    Block heading;
    heading.Kind = Kind(KindHeading);
    heading.Level = 2;
    // A failed slide keeps its numbered heading, followed by the reason. It skips the title step
    // below, so a broken first slide leaves the document without a title.
    if (!shapes) {
      heading.Spans = {Plain(slideName(n))};
      doc.Blocks.push_back(std::move(heading));
      Block p;
      p.Kind = Kind(KindParagraph);
      p.Spans = {Plain("(읽지 못한 슬라이드) "), Plain(shapes.error().message())};
      doc.Blocks.push_back(std::move(p));
      continue;
    }
    std::vector<Block> blocks;
    std::vector<Line> title_lines;
    // A title slide (a centred title, or a subtitle) reads as the document's top heading, which
    // is what a title slide is written from.
    bool title_slide = false;
    for (const pShape* s : readingOrder(*shapes, tmpl.boxesFor(name))) {
      if (s->rows) {
        blocks.push_back(slideTable(*s->rows));
        continue;
      }
      // There are three outcomes: a chart that reads gives its own blocks, an error gives a mark
      // with the reason, and an empty result falls through to the steps below, which write the
      // shape's own paragraphs.
      if (!s->chart.empty()) {
        auto chart = openChart(zr, name, s->chart);
        if (chart && *chart) {
          for (Block& b : (*chart)->blocks(s->alt)) blocks.push_back(std::move(b));
          continue;
        }
        if (!chart) {
          Block b;
          b.Kind = Kind(KindParagraph);
          b.Spans = {Plain(unreadChartMark(s->alt, chart.error()))};
          blocks.push_back(std::move(b));
          continue;
        }
      }
      if (!s->diagram.empty()) {
        // The diagram's mark, then its text.
        auto texts = diagramTexts(zr, name, s->diagram);
        if (!texts) {
          Block b;
          b.Kind = Kind(KindParagraph);
          b.Spans = {Plain(unreadDiagramMark(s->alt, texts.error()))};
          blocks.push_back(std::move(b));
          continue;
        }
        listBlocks(*s, blocks);
        if (!texts->empty()) {
          Block b;
          b.Kind = Kind(KindList);
          for (std::string& t : *texts)
            b.Items.push_back(ListItem{0, {Plain(std::move(t))}, kNoNumber, ""});
          blocks.push_back(std::move(b));
        }
        continue;
      }
      if (s->ph == "dt" || s->ph == "sldNum") continue;
      if (s->ph == "subTitle" || s->ph == "ctrTitle") title_slide = true;
      // Kept out of listBlocks, which would turn the paragraphs of these placeholders into bullets
      // when they set no bullet themselves.
      if (s->ph == "hdr" || s->ph == "ftr" || s->ph == "subTitle") {
        for (const aPara& p : s->paras) {
          std::vector<Span> line = oneLine(spansOf(p));
          if (line.empty()) continue;
          Block b;
          b.Kind = Kind(KindParagraph);
          if (s->ph == "hdr") b.Spans.push_back(Plain("(머리글) "));
          if (s->ph == "ftr") b.Spans.push_back(Plain("(바닥글) "));
          b.Spans.insert(b.Spans.end(), line.begin(), line.end());
          blocks.push_back(std::move(b));
        }
        continue;
      }
      if (s->ph == "title" || s->ph == "ctrTitle") {
        for (const aPara& p : s->paras) {
          for (Line& l : splitLines(spansOf(p))) title_lines.push_back(std::move(l));
        }
        continue;
      }
      listBlocks(*s, blocks);
    }
    for (Block& b : notesBlocks(zr, name)) blocks.push_back(std::move(b));
    // A heading is strong already, and titles are commonly set in bold: the flag would only
    // wrap every slide heading in emphasis marks.
    for (Line& l : title_lines) {
      for (Span& sp : l) sp.Bold = false;
    }
    heading.Spans = joinLines(title_lines, " ");
    // Judged after trimming, so a title made of spaces falls back to the slide's name.
    std::string text = trimmed(SpanText(heading.Spans));
    if (text.empty()) {
      text = slideName(n);
      heading.Spans = {Plain(text)};
    }
    if (n == 1 && doc.Title.empty()) doc.Title = text;
    if (title_slide) heading.Level = 1;
    doc.Blocks.push_back(std::move(heading));
    for (Block& b : blocks) doc.Blocks.push_back(std::move(b));
  }
  if (auto mark = zr.UnreadMark()) doc.Blocks.push_back(std::move(*mark));
  return doc;
}

}  // namespace dovrik::docgen
