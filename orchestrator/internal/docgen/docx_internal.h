// The Word reader's own records: the node tree the body walker builds, the style and numbering
// tables, list counters, and the flattened items the block builder reads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "docgen/document.h"
#include "docgen/opc_package.h"

namespace dovrik::docgen {

class XMLReader;

// Level indexes beyond Word's nine levels are clamped to this for counters, labels and indents.
inline constexpr int kMaxListLevel = 8;
// A cell never spans more grid columns than a Word table can have.
inline constexpr std::int64_t kMaxGridSpan = 64;

// A run of text with no emphasis.
inline Span Plain(std::string text) { return Span{std::move(text), false, false, false}; }

struct wToggle {
  bool present = false;
  std::string val;
  bool on() const;
};

struct wInd {
  std::optional<std::string> left, start;
  bool twips(std::int64_t& out) const;
};

// Paragraph properties, read into the values the reader uses.
struct wPPr {
  std::string pstyle;
  bool has_numpr = false;
  bool pbdr = false;
  bool left_bar = false;            // a drawn border at the text's start: the mark of a quote
  int outline_lvl = -1;             // 0..9, or -1 when absent or unreadable
  int ilvl = 0;                     // clamped to 0..kMaxListLevel; unreadable reads as 0
  std::int64_t num_id = 0;          // 0 when unreadable
  std::optional<std::int64_t> ind;  // the indent in twips ("left", else "start"), when one reads

  // numId and clamped ilvl; false when there is no numPr.
  bool numbered(std::int64_t& num_id_out, int& ilvl_out) const;
  // Outline level 0..9, or -1.
  int outline() const { return outline_lvl; }
};

// Run properties, read into the flags a span takes.
struct wRPr {
  bool bold = false, italic = false, vanish = false, code = false, strike = false;
};

struct wSdtPr {
  std::string alias, tag;
  bool showing_plc_hdr = false;
};

struct wTcPr {
  std::optional<std::int64_t> grid_span;
  bool has_vmerge = false;
  std::string vmerge;
};

struct noteRef {
  bool end = false;
  std::string id;
  int seq = 0;
  std::string mark() const;
};

// What few nodes carry: content controls', cells' properties and a hyperlink's target.
struct wNodeMore {
  std::optional<wSdtPr> sdtpr;
  std::optional<wTcPr> tcpr;
  std::string link;
};

// One kept element. A story can hold hundreds of thousands of them, so a node stays small: its
// name is an index into the names the reader knows, its text pieces are run together (every use
// joins them), and what only some nodes carry sits behind pointers.
struct wNode {
  std::string text;
  std::vector<wNode> kids;
  std::unique_ptr<const wPPr> ppr;
  std::unique_ptr<wNodeMore> more;
  std::optional<wRPr> rpr;
  bool gfx = false;
  bool chart = false;

  // The element's local name; "" for one the reader has no use for.
  std::string_view name() const;
  void setName(std::string_view local);
  const wSdtPr* sdtpr() const { return more && more->sdtpr ? &*more->sdtpr : nullptr; }
  const wTcPr* tcpr() const { return more && more->tcpr ? &*more->tcpr : nullptr; }
  std::string_view link() const { return more ? std::string_view(more->link) : std::string_view(); }
  wNodeMore& extra();
  bool hasContent() const;

 private:
  std::uint8_t name_ = 0;
};

// What the chart reader makes of a chart reference: a chart node (a caption paragraph and a data
// table), nothing when the chart holds nothing to show, or why its part could not be read.
base::Result<std::optional<wNode>> chartNode(const wPackage& pkg, std::string_view rel_id,
                                             std::string_view desc);

std::string objectMark(std::string_view kind, std::string_view desc);
// The first non-empty "descr", else "alt", of the current element, trimmed.
std::string altAttr(const XMLReader& x);
// The element's relationship id attribute (transitional namespace), trimmed.
std::string relAttr(const XMLReader& x);
bool isFileName(std::string_view s);

// One walk over one part.
class wParser {
 public:
  wParser(XMLReader& dec, std::map<std::string, std::string> links, wPackage pkg)
      : dec_(dec), links_(std::move(links)), pkg_(std::move(pkg)) {}

  // Hands each kept child of the root (depth 0) over as soon as it is complete instead of
  // keeping it, so a story need not be held whole.
  void streamRoot(std::function<void(wNode&&)> sink) { sink_ = std::move(sink); }

  // dec is positioned on the element's start.
  base::Result<wNode> element(int depth);

  std::vector<noteRef> notes;

 private:
  struct shapeText {
    std::vector<wNode> boxes;
    std::string desc;
    bool textbox = false;
    std::string chart;
    std::string diagram;  // relationship id of a diagram's data model
  };
  base::Status counted();
  base::Status handleGraphic(wNode& n, bool alternate, int depth);
  // A diagram's mark in n's text, then its points as a "diagram" node of paragraphs.
  base::Status diagram(wNode& n, std::string_view rel_id, std::string_view desc);
  base::Result<shapeText> graphic(int depth);
  base::Result<shapeText> alternate(int depth);
  base::Status alternateBody(wNode& n, int depth);
  base::Result<std::string> innerText(int depth);
  base::Result<std::string> mathText(int depth);
  base::Status mathProps(std::map<std::string, std::string>& props, int depth);
  base::Result<std::string> rubyBase(int depth);

  XMLReader& dec_;
  std::map<std::string, std::string> links_;
  wPackage pkg_;
  std::function<void(wNode&&)> sink_;
  int count_ = 0;
  int footnotes_ = 0, endnotes_ = 0;
};

// Walks the body, handing each of its kept children to each as soon as it is complete; gives the
// note references of the walk.
base::Result<std::vector<noteRef>> parseBody(std::string_view part,
                                             std::map<std::string, std::string> links, wPackage pkg,
                                             const std::function<void(wNode&&)>& each);
// The children of the part's root element; an error when the part's XML cannot be read.
base::Result<std::vector<wNode>> parseTop(std::string_view part, std::string_view root,
                                          std::map<std::string, std::string> links, wPackage pkg);
std::string symGlyph(std::string_view font, std::string_view code);

// ---- styles and numbering

struct wHeading {
  bool is = false;
  bool title = false;
  int depth = 0;
  int level() const { return depth < 1 ? 1 : depth; }
};

struct styleNum {
  std::int64_t num_id = 0;
  int ilvl = 0;
  std::int64_t indent = 0;
  bool ok = false;
};

struct wStyles {
  std::unordered_map<std::string, wHeading> headings;
  std::unordered_map<std::string, styleNum> numbers;
  wHeading heading(const std::string& id) const;
  styleNum numbering(const std::string& id) const;
};

struct numLevel {
  std::string format;
  // A level without a start, or with one that is no count, counts from 1; 0 is a start of its own.
  std::int64_t start = 1;
  std::string text;
  std::int64_t indent = 0;
};

struct wNumbering {
  std::unordered_map<std::int64_t, std::map<int, numLevel>> lvls;
  bool read = false;

  const numLevel& level(std::int64_t num_id, int ilvl) const;
  std::int64_t indent(std::int64_t num_id, int ilvl) const { return level(num_id, ilvl).indent; }
  std::int64_t start(std::int64_t num_id, int ilvl) const;
  bool ordered(std::int64_t num_id, int ilvl) const;
  std::string label(std::int64_t num_id, int ilvl, const std::vector<std::int64_t>& numbers) const;
  std::string notation(std::int64_t num_id, int ilvl,
                       const std::vector<std::int64_t>& numbers) const;
};

struct listCounters {
  const wNumbering* nums = nullptr;
  std::unordered_map<std::int64_t, std::map<int, std::int64_t>> at;

  std::int64_t count(std::int64_t num_id, int ilvl);
  std::vector<std::int64_t> drawn(std::int64_t num_id, int ilvl) const;
};

wHeading builtinHeading(std::string_view id);
wHeading namedHeading(std::string_view name);
wStyles readStyles(const docxParts& parts);
wNumbering readNumbering(const docxParts& parts);
bool numeral(std::int64_t n, std::string_view format, std::string& out);
std::string alphabetic(std::int64_t n, char first);
std::string roman(std::int64_t n);

// The numbering reference of a paragraph: its own numPr, else its style's.
struct numRef {
  bool has = false;
  std::int64_t num_id = 0;
  int ilvl = 0;
};
numRef paragraphNumbering(const wPPr* ppr, const wStyles& styles);

struct listMarks {
  const wNumbering* nums = nullptr;
  const wStyles* styles = nullptr;
  listCounters* counters = nullptr;
  std::set<std::int64_t> skip;

  std::string mark(const wPPr* ppr);
};

// ---- flattening

// A paragraph or a table of a story in reading order, with what the block builder needs of it:
// a paragraph's properties and spans, a table's node (which must outlive the item).
struct flatItem {
  const wNode* table = nullptr;
  std::unique_ptr<const wPPr> ppr;
  std::vector<Span> spans;
  std::shared_ptr<const std::string> alias;  // the name of the innermost named content control
  int sdt_id = 0;
  int story = 0;
  bool in_sdt = false;
  bool placeholder = false;
  bool sdt_filled = false;
  bool gfx = false;
  bool has_text = false;  // the spans hold more than white space
  bool colon = false;     // the text ends in a colon that asks for what follows
  bool point = false;     // a diagram's point, read as an item of a bulleted list

  bool isTable() const { return table != nullptr; }
  const std::string& aliasText() const;
};

struct walkScope {
  std::shared_ptr<const std::string> alias;
  bool points = false;  // the paragraphs are a diagram's points
  bool in_sdt = false;
  int sdt_id = 0;
  bool placeholder = false;
  bool mark_blanks = false;
  int story = 0;
};

using Line = std::vector<Span>;

// The body's items, fed one top-level element at a time as the walker completes them. An element
// that holds a table is kept for the table's item; any other is let go once its spans are made.
class bodyItems {
 public:
  bodyItems();
  ~bodyItems();
  void add(wNode&& top);
  // The items, with which content controls got filled settled; once, after the last add.
  std::vector<flatItem>& finish();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

std::vector<Span> paraSpans(const wNode& p, bool mark_blanks);
std::vector<Line> splitLines(std::vector<Span> spans);
std::vector<Span> joinBreaks(std::vector<Line> lines);
std::vector<Span> oneLine(std::vector<Span> spans);
std::vector<Span> flatLine(std::vector<Span> spans);
bool opensBlock(std::string_view line);
std::vector<Line> blockLines(const std::vector<wNode>& nodes, bool placeholder, listMarks& marks);
std::vector<Span> joinLines(std::vector<Line> lines, std::string_view sep);
void walkNamed(const std::vector<wNode>& nodes, std::string_view name, bool flag,
               const std::function<void(const wNode&, bool)>& fn);
std::vector<std::vector<Cell>> tableRows(const flatItem& table, listMarks& marks);
std::vector<bool> fillSlots(const std::vector<flatItem>& items, const wStyles& styles);
bool colonLabel(std::string_view text);
std::vector<Block> marginBlocks(const docxParts& parts, std::string_view kind,
                                std::string_view label, listMarks& marks);
std::vector<Block> noteBlocks(const docxParts& parts, listMarks& marks,
                              const std::vector<noteRef>& refs);

std::string trimmed(std::string_view s);

}  // namespace dovrik::docgen
