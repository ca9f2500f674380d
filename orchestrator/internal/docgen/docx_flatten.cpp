// The body tree as a flat list of paragraphs and tables, their spans and lines, the blanks left to
// be filled in, and the paragraphs that stand for headers, footers and notes.
#include <algorithm>
#include <deque>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/utf8.h"
#include "docgen/docx_internal.h"
#include "docgen/xml_reader.h"

namespace dovrik::docgen {
namespace {

std::string StyleID(const wPPr* ppr) { return ppr != nullptr ? ppr->pstyle : std::string(); }

bool Showing(const wNode& n) { return n.sdtpr() != nullptr && n.sdtpr()->showing_plc_hdr; }

// The control's alias, or its tag when the alias is blank. Empty when both are, and the blank's
// mark then carries no name.
std::string sdtName(const wNode& n) {
  const wSdtPr* p = n.sdtpr();
  if (p == nullptr) return {};
  std::string a = trimmed(p->alias);
  if (!a.empty()) return a;
  return trimmed(p->tag);
}

std::string BlankMark(const std::string& name) {
  return name.empty() ? std::string("(빈칸)") : "(빈칸: " + name + ")";
}

// Collects the outermost text boxes, diagrams and charts under n. It does not look inside one it
// has found: the walk over that box's own paragraphs calls this again for boxes nested deeper. The
// pointers lead into n's tree and last only as long as it stays in place.
void anchored(const wNode& n, std::vector<const wNode*>& out) {
  for (const wNode& k : n.kids) {
    if (k.name() == "txbxContent" || k.name() == "diagram" || k.chart) {
      out.push_back(&k);
    } else {
      anchored(k, out);
    }
  }
}

// Turns a node tree into items in reading order. walk and one add the items and note which content
// controls hold something; settle then copies that onto the items. One flattener may take several
// trees in turn, and its control and story numbers run on across them.
class flattener {
 public:
  std::vector<flatItem> items;
  std::set<int> filled;

  void walk(const std::vector<wNode>& nodes, const walkScope& s) {
    for (const wNode& n : nodes) one(n, s);
  }

  void one(const wNode& n, const walkScope& s) {
    if (n.name() == "sdt") {
      // Ids start at 1, since settle reads an sdt_id of 0 as "in no control".
      const int id = ++sdt_seq_;
      std::string name = sdtName(n);
      walkScope inner = s;
      // A control without a name leaves the alias of the control around it in force, because inner
      // starts as a copy of s.
      if (!name.empty()) inner.alias = std::make_shared<const std::string>(std::move(name));
      inner.in_sdt = true;
      inner.sdt_id = id;
      inner.placeholder = s.placeholder || Showing(n);
      open_.push_back(id);
      for (const wNode& c : n.kids) {
        if (c.name() == "sdtContent") walk(c.kids, inner);
      }
      open_.pop_back();
    } else if (n.name() == "tbl") {
      // A table fills the controls around it even if its cells are empty.
      markFilled();
      flatItem it = item(s);
      // The item only points at the table's node, so whoever owns the tree must keep it in place
      // while the item is used.
      it.table = &n;
      items.push_back(std::move(it));
    } else if (n.name() == "customXml") {
      walk(n.kids, s);
    } else if (n.name() == "p") {
      flatItem it = item(s);
      // Copied, not pointed at, so that a paragraph's item outlives its node; bodyItems::add
      // relies on this when it drops the node.
      if (n.ppr) it.ppr = std::make_unique<const wPPr>(*n.ppr);
      // Placeholder text is a prompt and not content: such a paragraph gets no spans, counts as
      // blank and leaves its controls unfilled.
      if (!s.placeholder) {
        it.spans = paraSpans(n, s.mark_blanks);
        const std::string text = trimmed(SpanText(it.spans));
        it.has_text = !text.empty();
        it.colon = it.has_text && colonLabel(text);
        it.gfx = n.gfx;
        if (it.has_text || it.gfx) markFilled();
      }
      items.push_back(std::move(it));
      std::vector<const wNode*> boxes;
      anchored(n, boxes);
      for (const wNode* b : boxes) {
        // Each box is a story with its own number, placed right after the paragraph that anchors
        // it. It inherits the paragraph's scope, and open_ is unchanged, so text in a box fills
        // the controls around its anchor too.
        walkScope story = s;
        story.story = ++story_seq_;
        story.points = b->name() == "diagram";
        walk(b->kids, story);
      }
    }
  }

  // Call this after the last walk: a blank paragraph may come before the text that fills its
  // control, so the answer is not known while items are still being added.
  void settle() {
    for (flatItem& it : items) it.sdt_filled = it.sdt_id != 0 && filled.contains(it.sdt_id);
  }

 private:
  static flatItem item(const walkScope& s) {
    flatItem it;
    it.alias = s.alias;
    it.in_sdt = s.in_sdt;
    it.sdt_id = s.sdt_id;
    it.placeholder = s.placeholder;
    it.story = s.story;
    it.point = s.points;
    return it;
  }
  // Marks every open control, not just the innermost. With control 2 inside control 1, text in 2
  // fills both, while text beside 2 fills only 1.
  void markFilled() { filled.insert(open_.begin(), open_.end()); }

  int sdt_seq_ = 0;
  int story_seq_ = 0;
  std::vector<int> open_;
};

void nodeSpans(const std::vector<wNode>& kids, bool mark_blanks, std::vector<Span>& out);

void runSpan(const wNode& r, std::vector<Span>& out) {
  if (r.text.empty()) return;
  if (r.rpr && r.rpr->vanish) return;
  Span s = Plain(r.text);
  if (r.rpr) {
    s.Bold = r.rpr->bold;
    s.Italic = r.rpr->italic;
    s.Code = r.rpr->code;
    s.Strike = r.rpr->strike;
  }
  out.push_back(std::move(s));
}

// Appends the spans of a paragraph's content to out, going down through wrapper elements it does
// not treat specially. Inline controls and links are gathered apart first, because what is written
// depends on their whole text.
void nodeSpans(const std::vector<wNode>& kids, bool mark_blanks, std::vector<Span>& out) {
  for (const wNode& k : kids) {
    if (k.name() == "r") {
      runSpan(k, out);
    } else if (k.name() == "sdt") {
      std::vector<Span> inner;
      for (const wNode& c : k.kids) {
        if (c.name() == "sdtContent") nodeSpans(c.kids, mark_blanks, inner);
      }
      // A nested empty control has already put its mark into inner, and that mark counts as text
      // here. So an outer control holding only an empty inner one shows the inner mark alone, not
      // two. An outer control that shows its placeholder discards inner and gives its own mark.
      if (!Showing(k) && !trimmed(SpanText(inner)).empty()) {
        for (Span& s : inner) out.push_back(std::move(s));
      } else if (mark_blanks) {
        out.push_back(Plain(BlankMark(sdtName(k))));
      }
    } else if (k.name() == "hyperlink") {
      std::vector<Span> inner;
      nodeSpans(k.kids, mark_blanks, inner);
      const std::string text = trimmed(SpanText(inner));
      for (Span& s : inner) out.push_back(std::move(s));
      const std::string_view link = k.link();
      // The target follows the link's text in parentheses unless the text already is the target.
      if (!link.empty() && text != link) out.push_back(Plain(" (" + std::string(link) + ")"));
    } else if (k.name() == "txbxContent" || k.name() == "diagram") {
      // The flattener makes separate items of these through anchored; going down here as well
      // would give their text twice.
      continue;
    } else {
      nodeSpans(k.kids, mark_blanks, out);
    }
  }
}

bool isBlankPara(const flatItem& it) { return !it.isTable() && !it.has_text && !it.gfx; }

// Matches the end of a sentence that introduces what follows, such as "다음과 같다", where "과 " is the
// short stretch allowed between the two words. Compiled once, on first use.
const RE2& LeadIn() {
  static const RE2 re(
      "(다음|아래)[^:：]{0,12}(같다|같습니다|같음|같이|같은)$|(?i)(as follows|the following)$");
  return re;
}

// What an item asks for: 1 is a heading, with its depth (0 for a title), 2 a label ending in a
// colon, and 0 neither, which covers tables and blank paragraphs too.
struct prompt {
  int kind = 0;
  int depth = 0;
};

// Heading tests come before the colon test, so a heading that ends in a colon is still a heading.
// The paragraph's style is tried first, then its outline level, where 0 to 8 become depths 1 to 9.
prompt promptAt(const flatItem& it, const wStyles& styles) {
  if (it.isTable() || !it.has_text) return {};
  const std::string id = StyleID(it.ppr.get());
  if (!id.empty()) {
    wHeading h = builtinHeading(id);
    if (!h.is) h = styles.heading(id);
    if (h.is) return {1, h.title ? 0 : h.depth};
  }
  if (it.ppr) {
    const int o = it.ppr->outline();
    if (o >= 0 && o <= 8) return {1, o + 1};
  }
  if (it.colon) return {2, 0};
  return {};
}

}  // namespace

// Returns a reference in both cases; the static empty string stands in when the item has no alias.
const std::string& flatItem::aliasText() const {
  static const std::string none;
  return alias ? *alias : none;
}

struct bodyItems::state {
  flattener f;
  walkScope scope;
  std::deque<wNode> kept;  // elements whose tables items point into; a deque keeps them in place
};

bodyItems::bodyItems() : s_(std::make_unique<state>()) { s_->scope.mark_blanks = true; }
bodyItems::~bodyItems() = default;

// Flattens one top-level element and keeps its tree only if a table item points into it. Paragraph
// items own their spans and a copy of their properties, so other trees can go at once, which
// bounds the memory a long body takes.
void bodyItems::add(wNode&& top) {
  // Moved into place before flattening, since table items store addresses of nodes inside it.
  s_->kept.push_back(std::move(top));
  const std::size_t from = s_->f.items.size();
  s_->f.one(s_->kept.back(), s_->scope);
  for (std::size_t i = from; i < s_->f.items.size(); ++i) {
    if (s_->f.items[i].isTable()) return;
  }
  s_->kept.pop_back();
}

// Call once all elements are added; until then sdt_filled is not set. The items belong to this
// object, and their tables to the trees it keeps.
std::vector<flatItem>& bodyItems::finish() {
  s_->f.settle();
  return s_->f.items;
}

// Strips the tabs that indent a paragraph, even when they are spread over several spans: "\t" and
// "\tA" become "" and "A". The loop stops at the first span with something left. Code paragraphs
// keep their tabs, which are part of the code.
std::vector<Span> paraSpans(const wNode& p, bool mark_blanks) {
  std::vector<Span> out;
  nodeSpans(p.kids, mark_blanks, out);
  if (StyleID(p.ppr.get()) != "CodeBlock") {
    for (Span& s : out) {
      const std::size_t n = s.Text.find_first_not_of('\t');
      s.Text.erase(0, n == std::string::npos ? s.Text.size() : n);
      if (!s.Text.empty()) break;
    }
  }
  return out;
}

// Breaks spans at "\n" with each piece keeping its span's style: "a\nb" followed by "c" gives the
// lines [a] and [b, c]. Empty lines are dropped, so blank input gives no lines at all.
std::vector<Line> splitLines(std::vector<Span> spans) {
  std::vector<Line> lines(1);
  for (Span& s : spans) {
    if (s.Text.find('\n') == std::string::npos) {
      if (!s.Text.empty()) lines.back().push_back(std::move(s));
      continue;
    }
    std::size_t at = 0;
    for (;;) {
      const std::size_t nl = s.Text.find('\n', at);
      const std::string piece =
          s.Text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (!piece.empty()) {
        Span p = s;
        p.Text = piece;
        lines.back().push_back(std::move(p));
      }
      if (nl == std::string::npos) break;
      lines.emplace_back();
      at = nl + 1;
    }
  }
  std::erase_if(lines, [](const Line& l) { return l.empty(); });
  return lines;
}

// Whether Markdown could take the line as the start of a block, or as an underline that makes a
// heading of the line above. Leading blanks are ignored. "## x", "- x" and "3) x" qualify; "#x",
// "-5" and "3.5" do not.
bool opensBlock(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.empty()) return false;
  auto all = [&](char c) { return line.find_first_not_of(c) == std::string_view::npos; };
  const char c = line.front();
  switch (c) {
    case '#': {
      const std::size_t n = line.find_first_not_of('#');
      if (n == std::string_view::npos) return line.size() <= 6;
      if (n > 6) return false;
      return line[n] == ' ' || line[n] == '\t';
    }
    case '-':
    case '+':
      if (line.size() == 1 || line[1] == ' ' || line[1] == '\t') return true;
      return c == '-' && all('-');
    case '=':
      return all('=');
    case '~':
      return line.starts_with("~~~");
    case '<':
    case '>':
    case '|':
      return true;
    default:
      break;
  }
  if (c >= '0' && c <= '9') {
    const std::size_t n = line.find_first_not_of("0123456789");
    if (n == std::string_view::npos || (line[n] != '.' && line[n] != ')')) return false;
    return n + 1 == line.size() || line[n + 1] == ' ' || line[n + 1] == '\t';
  }
  return false;
}

// Puts the breaks back between lines, but uses a blank where the next line would open a block: "A"
// and "B" stay on two lines, while "A" and "- x" become "A - x". With a break there, the text
// would read back as a list.
std::vector<Span> joinBreaks(std::vector<Line> lines) {
  if (lines.size() == 1) return std::move(lines.front());
  std::vector<Span> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back(Plain(opensBlock(SpanText(lines[i])) ? " " : "\n"));
    out.insert(out.end(), std::make_move_iterator(lines[i].begin()),
               std::make_move_iterator(lines[i].end()));
  }
  return out;
}

// Keeps breaks inside the paragraph but loses empty lines: "a\n\nb" becomes "a\nb". Use flatLine
// where no break may remain.
std::vector<Span> oneLine(std::vector<Span> spans) {
  return joinBreaks(splitLines(std::move(spans)));
}

std::vector<Span> joinLines(std::vector<Line> lines, std::string_view sep) {
  if (lines.size() == 1) return std::move(lines.front());
  std::vector<Span> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back(Plain(std::string(sep)));
    out.insert(out.end(), std::make_move_iterator(lines[i].begin()),
               std::make_move_iterator(lines[i].end()));
  }
  return out;
}

std::vector<Span> flatLine(std::vector<Span> spans) {
  return joinLines(splitLines(std::move(spans)), " ");
}

// Calls fn for the elements of that name among nodes, looking through content controls and
// customXml but into nothing else, so a nested table's rows are not taken for the outer table's.
// The flag turns true below a control that shows its placeholder and stays true further down.
void walkNamed(const std::vector<wNode>& nodes, std::string_view name, bool flag,
               const std::function<void(const wNode&, bool)>& fn) {
  for (const wNode& n : nodes) {
    if (n.name() == name) {
      fn(n, flag);
    } else if (n.name() == "sdt") {
      const bool f = flag || Showing(n);
      for (const wNode& c : n.kids) {
        if (c.name() == "sdtContent") walkNamed(c.kids, name, f, fn);
      }
    } else if (n.name() == "customXml") {
      walkNamed(n.kids, name, flag, fn);
    }
  }
}

namespace {

// Returns nothing when no cell has text, so that the caller can skip the row. Otherwise empty
// cells keep their place: "a", "" and "b" give "a |  | b".
std::vector<Span> joinCells(const std::vector<Cell>& cells, std::string_view sep) {
  bool any = false;
  for (const Cell& c : cells) {
    if (!trimmed(SpanText(c.Spans)).empty()) any = true;
  }
  if (!any) return {};
  std::vector<Span> out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out.push_back(Plain(std::string(sep)));
    out.insert(out.end(), cells[i].Spans.begin(), cells[i].Spans.end());
  }
  return out;
}

std::vector<Span> cellSpans(const wNode& cell, bool flag, listMarks& marks) {
  return joinLines(blockLines(cell.kids, flag, marks), " / ");
}

}  // namespace

// Builds the cells row by row. cellSpans calls blockLines, which comes back here for a nested
// table, so tables inside cells end up as text in the outer cell.
std::vector<std::vector<Cell>> tableRows(const flatItem& table, listMarks& marks) {
  std::vector<std::vector<Cell>> rows;
  walkNamed(table.table->kids, "tr", table.placeholder, [&](const wNode& tr, bool flag) {
    std::vector<Cell> row;
    walkNamed(tr.kids, "tc", flag, [&](const wNode& tc, bool cflag) {
      Cell c{cellSpans(tc, cflag, marks)};
      const std::size_t col = row.size();
      const wTcPr* pr = tc.tcpr();
      // A cell that continues a vertical merge repeats the text above it. The current row is not
      // in rows yet, so rows.back() is the row above, and a merge over three rows copies the copy.
      // If the row above is too short, the cell keeps its own text.
      if (pr != nullptr && pr->has_vmerge && pr->vmerge != "restart" && !rows.empty() &&
          col < rows.back().size()) {
        c.Spans = rows.back()[col].Spans;
      }
      std::int64_t span = 1;
      if (pr != nullptr && pr->grid_span && *pr->grid_span >= 1) {
        span = std::min(*pr->grid_span, kMaxGridSpan);
      }
      row.push_back(std::move(c));
      // Empty cells pad a horizontal merge so that later columns line up, which the lookup by col
      // above depends on: a span of 3 gives the cell and two empty ones. kMaxGridSpan caps how
      // many cells one value in the file can create.
      for (std::int64_t i = 1; i < span; ++i) row.emplace_back();
    });
    rows.push_back(std::move(row));
  });
  return rows;
}

// Gives a cell, margin or note as plain lines: a paragraph's lines in turn, a nested table as one
// line per row that has text. marks comes from the caller and is shared by nested calls, so its
// state carries over from one cell to the next.
std::vector<Line> blockLines(const std::vector<wNode>& nodes, bool placeholder, listMarks& marks) {
  flattener f;
  walkScope s;
  s.placeholder = placeholder;
  f.walk(nodes, s);
  std::vector<Line> out;
  for (flatItem& it : f.items) {
    if (!it.isTable()) {
      std::vector<Line> lines = splitLines(std::move(it.spans));
      const std::string label = marks.mark(it.ppr.get());
      // The label goes on the paragraph's first line only, and is dropped when the paragraph has
      // no lines.
      if (!label.empty() && !lines.empty()) lines[0].insert(lines[0].begin(), Plain(label + " "));
      for (Line& l : lines) out.push_back(std::move(l));
    } else {
      for (const auto& row : tableRows(it, marks)) {
        std::vector<Span> line = joinCells(row, " | ");
        if (!line.empty()) out.push_back(std::move(line));
      }
    }
  }
  return out;
}

// Whether the text is a label awaiting a value, such as "성명:", rather than a sentence that leads
// into what follows, such as "다음과 같습니다:". Expects trimmed text, since the colon must come last.
bool colonLabel(std::string_view text) {
  if (!text.ends_with(":") && !text.ends_with("：")) return false;
  for (;;) {
    if (!text.empty() &&
        (text.back() == ' ' || text.back() == '\t' || text.back() == '.' || text.back() == ':')) {
      text.remove_suffix(1);
    } else if (text.ends_with("：")) {
      // The full-width colon takes three bytes in UTF-8.
      text.remove_suffix(3);
    } else {
      break;
    }
  }
  return !RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), LeadIn());
}

// Whether each item is a blank left to fill in. Every answer depends only on the item, the one
// before and those after, so one backward pass decides them all in linear time.
std::vector<bool> fillSlots(const std::vector<flatItem>& items, const wStyles& styles) {
  // Needs items from bodyItems::finish, since sdt_filled is read below.
  const std::size_t n = items.size();
  std::vector<bool> out(n, false);
  std::vector<bool> blank(n);
  std::vector<prompt> prompts(n);
  for (std::size_t i = 0; i < n; ++i) {
    blank[i] = isBlankPara(items[i]);
    prompts[i] = promptAt(items[i], styles);
  }
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> next(n, kNone);  // next item after i that is not blank
  for (std::size_t i = n; i-- > 1;) next[i - 1] = blank[i] ? next[i] : i;
  // answered[i] for blank i: labelAnswered continuing from position i.
  std::vector<char> answered(n, 0);
  // Runs backward because answered[i] may take over answered[j + 1], which lies further on. For
  // "A:", blank, "B:", blank, text, the second blank is answered by the text and the first
  // inherits that, so neither is a slot. Without the final text both are. A table has kind 0 and
  // so answers like text.
  for (std::size_t i = n; i-- > 0;) {
    const std::size_t j = next[i];
    if (j == kNone) continue;
    const int kind = prompts[j].kind;
    if (kind == 0) {
      answered[i] = 1;
    } else if (kind == 2 && j + 1 < n && blank[j + 1]) {
      answered[i] = answered[j + 1];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const flatItem& it = items[i];
    if (!blank[i] || (it.ppr && it.ppr->pbdr)) continue;
    // In a run of blanks within the same control only the first can be a slot; a change of sdt_id
    // starts a new run.
    if (i > 0 && blank[i - 1] && items[i - 1].sdt_id == it.sdt_id) continue;
    // An empty control is a blank to fill in whatever stands around it; the tests below, which
    // look at neighbours, are for the other blanks.
    if (it.in_sdt && !it.sdt_filled) {
      out[i] = true;
      continue;
    }
    if (i == 0) continue;
    const prompt before = prompts[i - 1];
    if (before.kind == 0) continue;
    const std::size_t j = next[i];
    if (j == kNone) {
      out[i] = true;
    } else if (before.kind == 2) {
      out[i] = !answered[i];
    } else {
      // A blank under a heading is a slot only if the section ends there. After a depth 2 heading,
      // a next heading of depth 2 or 1 leaves the section empty; depth 3 opens a subsection, and
      // text or a label is content.
      out[i] = prompts[j].kind == 1 && prompts[j].depth <= before.depth;
    }
  }
  return out;
}

std::vector<Block> marginBlocks(const docxParts& parts, std::string_view kind,
                                std::string_view label, listMarks& marks) {
  std::vector<Block> out;
  // Several header or footer parts may carry the same text; it is written once, at its first
  // appearance. Failure notes go through the same set.
  std::set<std::string> seen;
  for (const std::string& name : relsOfType(*parts.zr, parts.rels, parts.dir, kind)) {
    auto text = openPart(*parts.zr, name);
    base::Result<std::vector<wNode>> nodes =
        text ? parseTop(*text, kind == "header" ? "hdr" : "ftr",
                        hyperlinkTargets(*parts.zr, partRels(name)), wPackage{parts.zr, name})
             : base::Result<std::vector<wNode>>(base::Fail(text.error()));
    Block b;
    b.Kind = Kind(KindParagraph);
    if (!nodes) {
      // A part that cannot be read is said, as an unreadable chart is, not dropped; parts the
      // package's budget left unread are named once at the end instead.
      if (Package::OverBudget(nodes.error())) continue;
      const std::string note =
          fmt::format("({0}) (읽지 못한 {0}: {1})", label, nodes.error().message());
      if (!seen.insert(note).second) continue;
      b.Spans.push_back(Plain(note));
      out.push_back(std::move(b));
      continue;
    }
    std::vector<Span> joined = joinLines(blockLines(*nodes, false, marks), " / ");
    const std::string t = trimmed(SpanText(joined));
    if (t.empty() || !seen.insert(t).second) continue;
    b.Spans.push_back(Plain(fmt::format("({}) ", label)));
    b.Spans.insert(b.Spans.end(), joined.begin(), joined.end());
    out.push_back(std::move(b));
  }
  return out;
}

namespace {

// The notes of a notes part by id, and why the part (or its rest) could not be read, if so.
struct parsedNotes {
  std::map<std::string, std::vector<wNode>> notes;
  std::string error;
};

// Reads the first part of that kind. On damage partway through, the notes read so far are kept
// along with the error, so only references to the lost ones are reported.
parsedNotes parseNotes(const docxParts& parts, std::string_view kind, std::string_view element) {
  parsedNotes out;
  auto names = relsOfType(*parts.zr, parts.rels, parts.dir, kind);
  if (names.empty()) return out;
  auto text = openPart(*parts.zr, names.front());
  if (!text) {
    // A part left unread for the package's budget sets no error, so noteBlocks passes over its
    // notes without a message.
    if (!Package::OverBudget(text.error())) out.error = text.error().message();
    return out;
  }
  XMLReader x(*text);
  wParser p(x, hyperlinkTargets(*parts.zr, partRels(names.front())),
            wPackage{parts.zr, names.front()});
  for (;;) {
    auto t = x.Next();
    if (!t) {
      out.error = t.error().message();
      break;
    }
    if (*t == XMLReader::Token::kEOF) break;
    if (*t != XMLReader::Token::kStart || x.Local() != element) continue;
    // Both attributes are copied before p.element, which reads on through the same reader x to the
    // end of the note.
    const std::string type(x.AttrValue("type"));
    const std::string id(x.AttrValue("id"));
    auto node = p.element(0);
    if (!node) {
      out.error = node.error().message();
      break;
    }
    // Word stores the lines it draws above notes as entries of this kind. They are skipped only
    // after element has consumed them, so the reader stands past their content.
    if (type == "separator" || type == "continuationSeparator" || type == "continuationNotice") {
      continue;
    }
    out.notes[id] = std::move(node->kids);
  }
  return out;
}

}  // namespace

// Writes one paragraph for each reference, in the order of refs, leaving out notes with no text.
// Without references neither notes part is opened.
std::vector<Block> noteBlocks(const docxParts& parts, listMarks& marks,
                              const std::vector<noteRef>& refs) {
  std::vector<Block> out;
  if (refs.empty()) return out;
  const parsedNotes foot = parseNotes(parts, "footnotes", "footnote");
  const parsedNotes end = parseNotes(parts, "endnotes", "endnote");
  for (const noteRef& r : refs) {
    const parsedNotes& table = r.end ? end : foot;
    auto it = table.notes.find(r.id);
    Block b;
    b.Kind = Kind(KindParagraph);
    if (it == table.notes.end()) {
      // The body shows the note's mark; a note lost with its damaged part is said so.
      if (table.error.empty()) continue;
      b.Spans.push_back(Plain(
          fmt::format("{} (읽지 못한 {}: {})", r.mark(), r.end ? "미주" : "각주", table.error)));
      out.push_back(std::move(b));
      continue;
    }
    std::vector<Span> joined = joinLines(blockLines(it->second, false, marks), " / ");
    if (trimmed(SpanText(joined)).empty()) continue;
    // Word sets a blank between the note's own mark and its text; the label has its own.
    while (!joined.empty()) {
      std::string& t = joined.front().Text;
      // When the span is all blanks, find_first_not_of gives npos and min turns it into the full
      // size. The emptied span is then removed and the next one is trimmed in its turn.
      t.erase(0, std::min(t.find_first_not_of(" \t"), t.size()));
      if (!t.empty()) break;
      joined.erase(joined.begin());
    }
    b.Spans.push_back(Plain(r.mark() + " "));
    b.Spans.insert(b.Spans.end(), joined.begin(), joined.end());
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace dovrik::docgen
