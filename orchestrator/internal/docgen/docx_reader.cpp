// Word package to Document: the parts in reading order, headings, lists with their labels,
// tables, code, rules and fill-in blanks, then headers, notes and footers.
#include <algorithm>
#include <optional>
#include <utility>

#include "base/utf8.h"
#include "docgen/docx_internal.h"
#include "docgen/reader.h"

namespace dovrik::docgen {
namespace {

// Depths for list items whose level index is 0, from their indents.
class listIndents {
 public:
  int depth(std::int64_t indent) {
    while (stack_.size() >= 2 && stack_.back() >= indent) stack_.pop_back();
    if (stack_.size() == 1 && stack_.back() >= indent) return 0;
    stack_.push_back(indent);
    return static_cast<int>(stack_.size()) - 1;
  }
  void clear() { stack_.clear(); }

 private:
  std::vector<std::int64_t> stack_;
};

// The block-quote depth of a paragraph. A quote is drawn with a bar at its start, indented a step
// a level (a list item's indent is its level's, so it counts one level); the quote styles of other
// writers are one level.
constexpr std::int64_t kQuoteIndentStep = 567;
constexpr int kMaxReadQuote = 6;

int QuoteDepth(const wPPr* ppr, bool by_indent) {
  if (ppr == nullptr) return 0;
  if (ppr->left_bar) {
    if (!by_indent || !ppr->ind) return 1;
    return static_cast<int>(
        std::clamp<std::int64_t>(*ppr->ind / kQuoteIndentStep, 1, kMaxReadQuote));
  }
  const std::string& s = ppr->pstyle;
  return s == "Quote" || s == "IntenseQuote" || s == "BlockText" ? 1 : 0;
}

// The code block's own indent inside a quote or a list item, as the writer sets it.
constexpr std::int64_t kCodeIndent = 284;

// The last list item that the blocks after it may stand in: the writer sets a quote or a code
// block inside an item at the item's text, a quote step or the code's own indent further in.
struct openItem {
  int depth = 0;
  std::int64_t indent = 0;  // of the item's text, in twips
};

// Places a block that stands further in than the open item's text inside that item: its list
// depth, and the quotes inside the item counted from there.
void placeInItem(const std::optional<openItem>& item, const wPPr* ppr, bool code, Block& b) {
  if (!item || ppr == nullptr || !ppr->ind) return;
  const std::int64_t beyond = *ppr->ind - item->indent - (code ? kCodeIndent : 0);
  if (code ? beyond < 0 : !ppr->left_bar || beyond < kQuoteIndentStep) return;
  b.ListDepth = item->depth + 1;
  b.Quote =
      ppr->left_bar
          ? static_cast<int>(std::clamp<std::int64_t>(beyond / kQuoteIndentStep, 1, kMaxReadQuote))
          : 0;
}

int ClampNumber(std::int64_t n) {
  return static_cast<int>(std::clamp<std::int64_t>(n, 0, std::numeric_limits<int>::max()));
}

}  // namespace

base::Result<Document> ReadDOCX(std::string_view bytes) {
  auto pkg = Package::Open(bytes);
  if (!pkg) return base::Fail(base::Errorf("not a .docx package: {}", pkg.error().message()));
  Package& zr = **pkg;
  const docxParts parts = mainDocument(zr);
  auto main = openPart(zr, parts.main);
  if (!main) return base::Fail(main.error());
  // The body is flattened as it is walked: only its tables stay whole until the blocks are made.
  bodyItems flat;
  auto refs = parseBody(*main, hyperlinkTargets(zr, parts.rels), wPackage{&zr, parts.main},
                        [&](wNode&& top) { flat.add(std::move(top)); });
  if (!refs) return base::Fail(base::Wrapf(refs.error(), "{}", pathBase(parts.main)));
  main->clear();
  main->shrink_to_fit();

  const wNumbering nums = readNumbering(parts);
  const wStyles styles = readStyles(parts);
  std::vector<flatItem>& items = flat.finish();
  const std::vector<bool> slots = fillSlots(items, styles);

  Document doc;
  std::vector<Block> blocks;
  std::map<int, listCounters> counters;
  auto countersOf = [&](int story) -> listCounters& {
    auto [it, fresh] = counters.try_emplace(story);
    if (fresh) it->second.nums = &nums;
    return it->second;
  };
  std::optional<Block> list;
  std::int64_t last_num = 0;
  int prev_story = 0;
  listIndents indents;
  std::optional<openItem> item;
  auto closeList = [&] {
    if (list) blocks.push_back(std::move(*list));
    list.reset();
  };

  for (std::size_t idx = 0; idx < items.size(); ++idx) {
    flatItem& it = items[idx];
    if (it.story != prev_story) {
      closeList();
      indents.clear();
      item.reset();
    }
    std::optional<openItem> was_open = std::exchange(item, std::nullopt);
    prev_story = it.story;
    listCounters& story_counters = countersOf(it.story);
    bool list_item = false;
    if (it.point) {
      // A diagram's points are a story of their own, read as one bulleted list.
      list_item = true;
      if (!list) {
        list = Block{};
        list->Kind = Kind(KindList);
        last_num = 0;
      }
      ListItem li;
      li.Spans = oneLine(std::move(it.spans));
      list->Items.push_back(std::move(li));
    } else if (!it.isTable()) {
      const wPPr* ppr = it.ppr.get();
      const std::string style = ppr != nullptr ? ppr->pstyle : std::string();
      wHeading heading;
      if (!style.empty()) {
        heading = builtinHeading(style);
        if (!heading.is) heading = styles.heading(style);
      }
      const numRef num = paragraphNumbering(ppr, styles);
      const bool ordered = num.has && nums.ordered(num.num_id, num.ilvl);
      if (num.has && num.num_id > 0 && !heading.is) {
        list_item = true;
        const int quote = QuoteDepth(ppr, false);
        if (!(list && list->Ordered == ordered && last_num == num.num_id && list->Quote == quote)) {
          closeList();
          list = Block{};
          list->Kind = Kind(KindList);
          list->Ordered = ordered;
          list->Quote = quote;
        }
        std::int64_t indent = 0;
        const styleNum sn = style.empty() ? styleNum{} : styles.numbering(style);
        if (ppr != nullptr && ppr->ind) {
          indent = *ppr->ind;
        } else if (sn.ok && sn.indent != 0) {
          indent = sn.indent;
        } else {
          indent = nums.indent(num.num_id, num.ilvl);
        }
        ListItem li;
        li.Indent = num.ilvl != 0 ? num.ilvl : indents.depth(indent);
        li.Number = ClampNumber(story_counters.count(num.num_id, num.ilvl));
        li.Spans = oneLine(std::move(it.spans));
        if (ordered) {
          li.Marker =
              nums.notation(num.num_id, num.ilvl, story_counters.drawn(num.num_id, num.ilvl));
        }
        if (list->Quote == 0) item = openItem{li.Indent, indent};
        list->Items.push_back(std::move(li));
        last_num = num.num_id;
      } else {
        closeList();
        if (!it.has_text) {
          if (ppr != nullptr && ppr->pbdr && !ppr->left_bar && !it.gfx) {
            Block b;
            b.Kind = Kind(KindRule);
            blocks.push_back(std::move(b));
          } else if (slots[idx]) {
            Block b;
            b.Kind = Kind(KindParagraph);
            const std::string alias = trimmed(it.aliasText());
            b.Spans.push_back(Plain(alias.empty() ? "(빈칸)" : "(빈칸: " + alias + ")"));
            blocks.push_back(std::move(b));
          }
        } else if (heading.is) {
          Block b;
          b.Kind = Kind(KindHeading);
          b.Level = heading.level();
          b.Quote = QuoteDepth(ppr, true);
          b.Spans = flatLine(std::move(it.spans));
          if (num.has && num.num_id > 0 && ordered) {
            story_counters.count(num.num_id, num.ilvl);
            const std::string label =
                nums.label(num.num_id, num.ilvl, story_counters.drawn(num.num_id, num.ilvl));
            if (!label.empty()) b.Spans.insert(b.Spans.begin(), Plain(label + " "));
          }
          if (heading.title && doc.Title.empty()) doc.Title = trimmed(SpanText(b.Spans));
          blocks.push_back(std::move(b));
        } else if (style == "CodeBlock") {
          Block b;
          b.Kind = Kind(KindCode);
          b.Quote = QuoteDepth(ppr, true);
          b.Text = SpanText(it.spans);
          placeInItem(was_open, ppr, true, b);
          // The blocks of one item go on with it.
          if (b.ListDepth > 0) item = was_open;
          blocks.push_back(std::move(b));
        } else {
          blocks.push_back(Block{});
          blocks.back().Kind = Kind(KindParagraph);
          blocks.back().Quote = QuoteDepth(ppr, true);
          blocks.back().Spans = oneLine(std::move(it.spans));
          placeInItem(was_open, ppr, false, blocks.back());
          if (blocks.back().ListDepth > 0) item = was_open;
        }
      }
    } else {
      closeList();
      listMarks marks{&nums, &styles, &story_counters, {}};
      auto rows = tableRows(it, marks);
      if (!rows.empty()) {
        Block b;
        b.Kind = Kind(KindTable);
        b.Rows = std::move(rows);
        blocks.push_back(std::move(b));
      }
    }
    if (!list_item && !list && (blocks.empty() || blocks.back().Kind != KindList)) indents.clear();
  }
  closeList();

  listMarks margins{&nums, &styles, nullptr, {}};
  listCounters margin_counters{&nums, {}};
  margins.counters = &margin_counters;
  for (const auto& [num_id, levels] : countersOf(0).at) margins.skip.insert(num_id);
  std::vector<Block> headers = marginBlocks(parts, "header", "머리글", margins);
  std::vector<Block> footers = marginBlocks(parts, "footer", "바닥글", margins);
  listCounters note_counters{&nums, {}};
  listMarks fresh{&nums, &styles, &note_counters, {}};
  std::vector<Block> notes = noteBlocks(parts, fresh, *refs);

  for (Block& b : headers) doc.Blocks.push_back(std::move(b));
  for (Block& b : blocks) doc.Blocks.push_back(std::move(b));
  for (Block& b : notes) doc.Blocks.push_back(std::move(b));
  for (Block& b : footers) doc.Blocks.push_back(std::move(b));
  if (auto mark = zr.UnreadMark()) doc.Blocks.push_back(std::move(*mark));
  if (doc.Title.empty()) {
    for (const Block& b : doc.Blocks) {
      if (b.Kind == KindHeading && b.Level == 1) {
        doc.Title = SpanText(b.Spans);
        break;
      }
    }
  }
  return doc;
}

base::Result<Document> ReadDocument(std::string_view bytes, std::string_view ext) {
  const std::string lower = base::ToLowerASCII(ext);
  if (lower == ".docx") return ReadDOCX(bytes);
  if (lower == ".pptx") return ReadPPTX(bytes);
  return base::Fail(base::Errorf("preview of {} is not supported", ext));
}

}  // namespace dovrik::docgen
