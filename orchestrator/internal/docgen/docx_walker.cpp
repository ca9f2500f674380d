// The body walker: one streaming pass over a story part that keeps only what shows as text.
#include <array>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>

#include "base/utf8.h"
#include "docgen/chart_reader.h"
#include "docgen/diagram_reader.h"
#include "docgen/docx_internal.h"
#include "docgen/xml_reader.h"

namespace dovrik::docgen {
namespace {

using Tok = XMLReader::Token;

// Names the wrappers element() descends into. A child that is neither here nor handled by a branch
// of its own is skipped with its whole subtree, so text under "del" or "moveFrom" stays out while
// "ins" and "moveTo" content is kept. A name added here must also be in kNodeNames, or its node
// will read back with an empty name.
const std::unordered_set<std::string_view>& KeptElements() {
  static const std::unordered_set<std::string_view> s = {
      "p",   "tbl",    "tr",       "tc",        "r",         "sdt", "sdtContent", "hyperlink",
      "ins", "moveTo", "smartTag", "fldSimple", "customXml", "dir", "bdo"};
  return s;
}

// These nodes are kept even when they hold nothing, because their presence has meaning: dropping
// an empty "tc", for instance, would shift the later cells of its row one column to the left.
bool Structural(std::string_view n) {
  return n == "p" || n == "tbl" || n == "tr" || n == "tc" || n == "sdt" || n == "sdtContent";
}

// Operand positions of a formula. mathText() stores a child with one of these names as a named
// slot for mathShape() to arrange; the text of other children simply runs on inline.
bool MathSlot(std::string_view n) {
  static const std::unordered_set<std::string_view> s = {"num", "den", "e",     "sub", "sup",
                                                         "deg", "lim", "fName", "mr"};
  return s.contains(n);
}

// Keys must match what symGlyph() builds: the font name in lower case, a colon, then the code in
// lower-case hex without leading zeros or the F0 prefix. A key written as "Wingdings:FC" would
// never be found.
const std::unordered_map<std::string, std::string>& Glyphs() {
  static const std::unordered_map<std::string, std::string> m = {
      {"wingdings:6c", "●"},   {"wingdings:6e", "■"},   {"wingdings:6f", "□"},
      {"wingdings:a7", "▪"},   {"wingdings:fb", "✗"},   {"wingdings:fc", "✔"},
      {"wingdings:fd", "☒"},   {"wingdings:fe", "☑"},   {"wingdings 2:50", "✓"},
      {"wingdings 2:51", "✔"}, {"wingdings 2:52", "✗"}, {"wingdings 2:53", "✘"},
      {"symbol:b7", "•"},      {"symbol:ae", "→"},      {"symbol:b0", "°"}};
  return m;
}

// The names a node can have; a node's name is its index here, 0 for any other element.
constexpr std::array<std::string_view, 26> kNodeNames = {
    "",           "p",         "tbl",         "tr",      "tc",       "r",         "sdt",
    "sdtContent", "hyperlink", "ins",         "moveTo",  "smartTag", "fldSimple", "customXml",
    "dir",        "bdo",       "txbxContent", "chart",   "Choice",   "Fallback",  "body",
    "hdr",        "ftr",       "footnote",    "endnote", "diagram"};

// Reads a property element's subtree, handing each descendant with its path of local names.
template <class F>
base::Status ReadProps(XMLReader& x, F&& fn) {
  // Taken while the reader stands on the property element's own start tag. An end tag that leaves
  // the depth below this value is therefore that element's own end, and the reader has consumed
  // the whole subtree.
  const std::size_t base_depth = x.Depth();
  std::vector<std::string_view> path;
  for (;;) {
    auto t = x.Next();
    if (!t) return base::Fail(t.error());
    if (*t == Tok::kEOF) return base::Fail(XMLEndError());
    if (*t == Tok::kEnd) {
      if (x.Depth() < base_depth) return base::Ok();
      // Each end tag undoes the push made by its start tag. The callback must therefore only look
      // at the current tag and its attributes; if it moved the reader on, the path would no longer
      // match the nesting.
      if (!path.empty()) path.pop_back();
      continue;
    }
    if (*t != Tok::kStart) continue;
    path.push_back(x.Local());
    // A failing callback stops the read at once, leaving the reader inside the subtree, so the
    // caller has to give up on the part as well.
    if (auto st = fn(path, x); !st) return st;
  }
}

// Keeps a missing attribute apart from one that is present but empty, a difference a plain string
// value would lose.
std::optional<std::string> OptAttr(const XMLReader& x, std::string_view name) {
  const XMLAttr* a = x.Attr(name);
  if (a == nullptr) return std::nullopt;
  return a->value;
}

// Matches the full path, not its tail. {"numPr"} matches a direct child of the property element
// but not pPrChange/pPr/numPr, so the former properties recorded by a tracked change do not
// overwrite the current ones.
bool Is(const std::vector<std::string_view>& path, std::initializer_list<std::string_view> want) {
  if (path.size() != want.size()) return false;
  std::size_t i = 0;
  for (std::string_view w : want) {
    if (path[i++] != w) return false;
  }
  return true;
}

// Expects the reader on the "pPr" start tag and leaves it past the matching end. Numbers that do
// not parse fall back to a neutral value instead of failing the document; only a reader error is
// passed on.
base::Result<wPPr> ReadPPr(XMLReader& x) {
  wPPr p;
  auto st = ReadProps(x, [&](const std::vector<std::string_view>& path, XMLReader& r) {
    if (Is(path, {"pStyle"})) {
      p.pstyle = r.AttrValue("val");
    } else if (Is(path, {"numPr"})) {
      p.has_numpr = true;
    } else if (Is(path, {"numPr", "ilvl"})) {
      std::int64_t lvl = 0;
      // The level ends up between 0 and kMaxListLevel whatever the input: "-2" or "abc" gives 0,
      // and a huge number is cut to the maximum before the narrowing cast to int.
      if (!parseInt(r.AttrValue("val"), lvl) || lvl < 0) lvl = 0;
      p.ilvl = static_cast<int>(std::min<std::int64_t>(lvl, kMaxListLevel));
    } else if (Is(path, {"numPr", "numId"})) {
      // Reset explicitly, so that the result does not depend on what a failed parse may have left
      // in num_id.
      if (!parseInt(r.AttrValue("val"), p.num_id)) p.num_id = 0;
    } else if (Is(path, {"outlineLvl"})) {
      std::int64_t v = 0;
      // Accepts 0 to 9; anything else, an unreadable value included, becomes -1. So "2" gives 2
      // and "12" gives -1.
      p.outline_lvl =
          parseInt(r.AttrValue("val"), v) && v >= 0 && v <= 9 ? static_cast<int>(v) : -1;
    } else if (Is(path, {"pBdr"})) {
      p.pbdr = true;
    } else if (Is(path, {"pBdr", "left"}) || Is(path, {"pBdr", "start"})) {
      const std::string_view val = r.AttrValue("val");
      // A left border counts as a bar only if it names a visible style. The element can be present
      // merely to switch the border off, with "none" or "nil".
      p.left_bar = !val.empty() && val != "none" && val != "nil";
    } else if (Is(path, {"ind"})) {
      std::int64_t t = 0;
      // The optional keeps "no readable indent" distinct from an indent of 0.
      if (wInd{OptAttr(r, "left"), OptAttr(r, "start")}.twips(t)) {
        p.ind = t;
      } else {
        p.ind.reset();
      }
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return p;
}

base::Result<wRPr> ReadRPr(XMLReader& x) {
  wRPr p;
  auto st = ReadProps(x, [&](const std::vector<std::string_view>& path, XMLReader& r) {
    // Direct children only. An rPrChange holds an older rPr at a deeper path, and its bold or
    // vanish must not leak into the run's present formatting.
    if (path.size() != 1) return base::Ok();
    if (path[0] == "b") {
      p.bold = wToggle{true, std::string(r.AttrValue("val"))}.on();
    } else if (path[0] == "i") {
      p.italic = wToggle{true, std::string(r.AttrValue("val"))}.on();
    } else if (path[0] == "strike" || path[0] == "dstrike") {
      // Single and double strike share one flag, so the values are combined. With plain
      // assignment, a "dstrike" switched off after an active "strike" would clear it.
      p.strike = p.strike || wToggle{true, std::string(r.AttrValue("val"))}.on();
    } else if (path[0] == "vanish") {
      p.vanish = wToggle{true, std::string(r.AttrValue("val"))}.on();
    } else if (path[0] == "rFonts") {
      p.code = r.AttrValue("ascii") == "Consolas";
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return p;
}

base::Result<wSdtPr> ReadSdtPr(XMLReader& x) {
  wSdtPr p;
  auto st = ReadProps(x, [&](const std::vector<std::string_view>& path, XMLReader& r) {
    if (path.size() != 1) return base::Ok();
    if (path[0] == "alias") {
      p.alias = r.AttrValue("val");
    } else if (path[0] == "tag") {
      p.tag = r.AttrValue("val");
    } else if (path[0] == "showingPlcHdr") {
      p.showing_plc_hdr = true;
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return p;
}

// Reads the horizontal span and vertical merge of a cell from direct children of "tcPr", ignoring
// anything nested deeper.
base::Result<wTcPr> ReadTcPr(XMLReader& x) {
  wTcPr p;
  auto st =
      ReadProps(x, [&](const std::vector<std::string_view>& path, XMLReader& r) -> base::Status {
        if (path.size() != 1) return base::Ok();
        if (path[0] == "gridSpan") {
          // One cell's span that does not read must not cost the whole document: the cell then
          // spans one column, as without the property.
          std::int64_t n = 0;
          if (parseInt(r.AttrValue("val"), n)) p.grid_span = n;
        } else if (path[0] == "vMerge") {
          // Presence is stored apart from the value because "vMerge" may carry no val, which in
          // WordprocessingML means the cell continues the merge above; an empty string alone could
          // not tell that from no merge at all.
          p.has_vmerge = true;
          p.vmerge = r.AttrValue("val");
        }
        return base::Ok();
      });
  if (!st) return base::Fail(st.error());
  return p;
}

// The ballot box a checkbox form field shows, or "".
base::Result<std::string> ReadFldChar(XMLReader& x) {
  bool ff = false, cb = false;
  wToggle checked, def;
  // Also consumes the element up to its end tag, so element() does not call Skip() after it. Field
  // characters without checkbox data, such as a plain separator, pass through here and yield "".
  auto st = ReadProps(x, [&](const std::vector<std::string_view>& path, XMLReader& r) {
    if (Is(path, {"ffData"})) {
      ff = true;
    } else if (Is(path, {"ffData", "checkBox"})) {
      cb = true;
    } else if (Is(path, {"ffData", "checkBox", "checked"})) {
      checked = {true, std::string(r.AttrValue("val"))};
    } else if (Is(path, {"ffData", "checkBox", "default"})) {
      def = {true, std::string(r.AttrValue("val"))};
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  if (!ff || !cb) return std::string();
  // The user's state outranks the form's default. With "checked" set to "0" and "default" set to
  // "1" the box is shown empty; the default counts only when there is no "checked" element.
  const bool on = checked.present ? checked.on() : def.on();
  return std::string(on ? "☑" : "☐");
}

// Adds parentheses where writing a formula on one line would change its grouping: "a+b" over "2"
// must become "(a+b)/2", not "a+b/2". Text without an operator or space, the empty string
// included, is returned as it is.
std::string mathAtom(const std::string& s) {
  static const std::array<std::string_view, 11> ops = {"+", "-", "±", "*", "/", "×",
                                                       "÷", "=", "<", ">", " "};
  bool plain = true;
  for (std::string_view op : ops) {
    if (s.find(op) != std::string::npos) plain = false;
  }
  if (plain) return s;
  if (s.starts_with("(") && s.ends_with(")")) return s;
  return "(" + s + ")";
}

// Returns the last code point, or 0 for an empty string. It steps back over UTF-8 continuation
// bytes (10xxxxxx) to the lead byte, since decoding from the last byte would fail on any character
// longer than one byte.
char32_t LastRune(const std::string& s) {
  if (s.empty()) return 0;
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  std::size_t len = 0;
  return base::DecodeRune(s, i, len);
}

// Joins base and subscript directly unless two digits would meet. "x" with "1" gives "x1", but
// "10" with "2" gives "10_2", as "102" would read as another number.
std::string mathSubscript(const std::string& b, const std::string& sub) {
  std::size_t len = 0;
  if (!b.empty() && !sub.empty() && base::IsDigit(LastRune(b)) &&
      base::IsDigit(base::DecodeRune(sub, 0, len))) {
    return b + "_" + sub;
  }
  return b + sub;
}

struct mathSlot {
  std::string name;
  std::string text;
};

// Turns one formula element's slots into linear text, choosing the layout by element name. An
// element without slots yields "", so for runs and plain wrappers mathText() returns just the
// inline text it collected.
std::string mathShape(std::string_view name, const std::vector<mathSlot>& slots,
                      const std::map<std::string, std::string>& props) {
  if (slots.empty()) return {};
  // A slot the formula lacks reads as empty text, so an incomplete formula still gives a result.
  auto first = [&](std::string_view n) -> std::string {
    for (const mathSlot& s : slots) {
      if (s.name == n) return s.text;
    }
    return {};
  };
  auto prop = [&](const char* k, std::string_view def) -> std::string {
    auto it = props.find(k);
    // The default applies only when the property is absent. A begChr that is present with an empty
    // value is honoured, which is how a delimiter is left out on one side.
    return it == props.end() ? std::string(def) : it->second;
  };
  // Slots "a" and "b" with no properties become "(a|b)". The separator goes between operands only,
  // so a single one gives "(a)".
  if (name == "d") {
    std::string out = prop("begChr", "(");
    const std::string sep = prop("sepChr", "|");
    bool any = false;
    for (const mathSlot& s : slots) {
      if (s.name != "e") continue;
      if (any) out += sep;
      out += s.text;
      any = true;
    }
    return out + prop("endChr", ")");
  }
  if (name == "f") return mathAtom(first("num")) + "/" + mathAtom(first("den"));
  if (name == "rad") {
    auto it = props.find("degHide");
    const bool hide =
        it != props.end() && (it->second == "1" || it->second == "on" || it->second == "true");
    return (hide ? std::string() : first("deg")) + "√" + mathAtom(first("e"));
  }
  if (name == "nary") {
    // Trimming removes the gap a missing limit would leave. Limits "i=1" and "n" over "x" give "∑
    // i=1 n x"; with no limits the result is "∑ x".
    const std::string limits = trimmed(first("sub") + " " + first("sup"));
    return trimmed(prop("chr", "∑") + " " + limits) + " " + first("e");
  }
  if (name == "sSub") return mathSubscript(first("e"), first("sub"));
  if (name == "sSup") return mathAtom(first("e")) + "^" + mathAtom(first("sup"));
  if (name == "sSubSup") {
    return mathSubscript(first("e"), first("sub")) + "^" + mathAtom(first("sup"));
  }
  // Any other shape lists its slots in document order with a space between them, so a function
  // with name "sin" and argument "x" reads "sin x", and the rows of a matrix follow one another.
  std::string out;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (i > 0) out += ' ';
    out += slots[i].text;
  }
  return out;
}

}  // namespace

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A toggle element without a value means on, so presence and value are tested separately. Empty,
// "1", "true" and "on" count as on in any letter case; "0", "off" or an unknown word count as off.
bool wToggle::on() const {
  if (!present) return false;
  const std::string v = base::ToLowerASCII(base::TrimSpace(val));
  return v.empty() || v == "1" || v == "true" || v == "on";
}

// "left" is preferred, and "start" is tried when "left" is missing or does not parse. On false the
// caller should ignore the output.
bool wInd::twips(std::int64_t& out) const {
  if (left && parseInt(*left, out)) return true;
  if (start && parseInt(*start, out)) return true;
  return false;
}

// The outputs are written only on true. True means that numbering properties were present, even if
// the id is 0, so a caller that treats 0 specially must check for it.
bool wPPr::numbered(std::int64_t& num_id_out, int& ilvl_out) const {
  if (!has_numpr) return false;
  num_id_out = num_id;
  ilvl_out = ilvl;
  return true;
}

std::string_view wNode::name() const { return kNodeNames[name_]; }

// Stores a one-byte index instead of a string, which keeps nodes small. An unlisted name becomes 0
// and reads back as "", so a name() comparison can match only names in the table.
void wNode::setName(std::string_view local) {
  name_ = 0;
  for (std::size_t i = 1; i < kNodeNames.size(); ++i) {
    if (kNodeNames[i] == local) {
      name_ = static_cast<std::uint8_t>(i);
      return;
    }
  }
}

// Allocates the rarer fields on first use, so a node without a link or cell or content-control
// properties carries just a null pointer. Readers should test "more" rather than call this, which
// would create it.
wNodeMore& wNode::extra() {
  if (!more) more = std::make_unique<wNodeMore>();
  return *more;
}

std::string noteRef::mark() const { return fmt::format("({} {})", end ? "미주" : "각주", seq); }

// True for a graphic or non-blank text anywhere in the subtree. Spaces, tabs and line breaks alone
// do not count, so graphic() can drop a text box made of empty paragraphs.
bool wNode::hasContent() const {
  if (gfx) return true;
  if (!base::TrimSpace(text).empty()) return true;
  for (const wNode& k : kids) {
    if (k.hasContent()) return true;
  }
  return false;
}

// Recognises descriptions that are merely an image's file name. Only the part after the last slash
// is checked, and case is ignored: "media/image1.PNG" matches, while "Sales 2.png" does not
// because of its space.
bool isFileName(std::string_view s) {
  if (s.find(' ') != std::string_view::npos || s.find('\t') != std::string_view::npos) {
    return false;
  }
  const std::size_t slash = s.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  static const std::unordered_set<std::string> exts = {
      ".png", ".jpg", ".jpeg", ".gif", ".bmp", ".tif", ".tiff", ".emf", ".wmf", ".svg", ".webp"};
  return exts.contains(base::ToLowerASCII(last.substr(dot)));
}

// Leaves out a description that would tell the reader nothing: a blank one or "image1.png" gives
// the bare mark, while other text follows the kind after a colon.
std::string objectMark(std::string_view kind, std::string_view desc) {
  const std::string_view d = base::TrimSpace(desc);
  if (d.empty() || isFileName(d)) return "(" + std::string(kind) + ")";
  return "(" + std::string(kind) + ": " + std::string(d) + ")";
}

std::string symGlyph(std::string_view font, std::string_view code) {
  const std::string f = base::ToLowerASCII(base::TrimSpace(font));
  // Symbol fonts commonly store their 8-bit codes in the private range at F000. Dropping the
  // prefix brings "F0FC" and "FC" to the same value, so Wingdings finds the key "wingdings:fc" and
  // yields "✔".
  if (code.starts_with("F0")) code.remove_prefix(2);
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), v, 16);
  // The whole code must be hex. Leftover characters, an empty code or a value too large for 32
  // bits all give "".
  if (code.empty() || ec != std::errc() || end != code.data() + code.size()) return {};
  auto it = Glyphs().find(fmt::format("{}:{:x}", f, v));
  if (it != Glyphs().end()) return it->second;
  const auto sv = static_cast<std::int32_t>(v);
  if (sv < 0) return {};
  // Below 256 the number is a position in the font, and the private use range has no shared
  // meaning, so without a table entry neither can be shown as a character. Other values are taken
  // as Unicode: "2713" gives "✓" in any font.
  if (sv >= 256 && !(sv >= 0xE000 && sv <= 0xF8FF)) {
    std::string out;
    // Surrogates and values above 10FFFF are not characters and cannot be encoded as valid UTF-8,
    // so the replacement character stands in for them.
    if ((sv >= 0xD800 && sv <= 0xDFFF) || sv > 0x10FFFF) {
      base::AppendRune(out, 0xFFFD);
    } else {
      base::AppendRune(out, static_cast<char32_t>(sv));
    }
    return out;
  }
  return {};
}

// One budget for the whole part, shared by nodes, formula elements, ruby text and diagram points.
// Exactly kMaxElements are allowed; the next one fails the parse.
base::Status wParser::counted() {
  if (++count_ > kMaxElements) return base::Fail(ElementsError());
  return base::Ok();
}

// Prefers a non-blank "descr" and falls back to "alt". The break ends the search at a blank
// "descr" so that the second loop can look for "alt".
std::string altAttr(const XMLReader& x) {
  for (const XMLAttr& a : x.Attrs()) {
    if (a.local == "descr") {
      const std::string d = trimmed(a.value);
      if (!d.empty()) return d;
      break;
    }
  }
  for (const XMLAttr& a : x.Attrs()) {
    if (a.local == "alt") return trimmed(a.value);
  }
  return {};
}

// The id counts only with a prefix bound to the relationships namespace. An unprefixed "id" on the
// same element is something else and must not be looked up as a relationship.
std::string relAttr(const XMLReader& x) {
  for (const XMLAttr& a : x.Attrs()) {
    if (a.local == "id" && !a.prefix.empty() && x.NamespaceOf(a.prefix) == kRelNS) {
      return trimmed(a.value);
    }
  }
  return {};
}

// Builds the node for the element whose start tag was just read and returns once its end tag is
// consumed. Every branch below must leave the reader past the child it handled; otherwise the
// child's end tag would be taken for this element's own.
base::Result<wNode> wParser::element(int depth) {
  if (depth > kMaxDepth) return base::Fail(DepthError());
  if (auto st = counted(); !st) return base::Fail(st.error());
  wNode n;
  n.setName(dec_.Local());
  // Looked up before the first Next(), while the reader still stands on the start tag and its
  // attributes. An id with no known target leaves the node without a link, but its text is kept.
  if (n.name() == "hyperlink") {
    if (const XMLAttr* a = dec_.Attr("id")) {
      auto it = links_.find(a->value);
      if (it != links_.end()) n.extra().link = it->second;
    }
  }
  for (;;) {
    // For a streamed root, finished children are handed on before the next token is read, so the
    // tree never holds the whole body. The flush sits at the top of the loop so that the last
    // child is sent before the root's end tag returns. Nested calls have a depth above 0 and keep
    // their children.
    if (depth == 0 && sink_) {
      for (wNode& k : n.kids) sink_(std::move(k));
      n.kids.clear();
    }
    auto t = dec_.Next();
    if (!t) return base::Fail(t.error());
    if (*t == Tok::kEnd) return n;
    if (*t == Tok::kEOF) return base::Fail(XMLEndError());
    if (*t != Tok::kStart) continue;
    const std::string_view c = dec_.Local();
    base::Status st = base::Ok();
    if (c == "t") {
      auto s = dec_.ReadText();
      if (!s) return base::Fail(s.error());
      n.text += *s;
    } else if (c == "br" || c == "cr" || c == "tab" || c == "ptab" || c == "noBreakHyphen") {
      // A positional tab (header columns: left, centre, right) parts its text as a tab does.
      n.text += c == "tab" || c == "ptab" ? "\t" : c == "noBreakHyphen" ? "-" : "\n";
      st = dec_.Skip();
    } else if (c == "sym") {
      std::string g = symGlyph(dec_.AttrValue("font"), dec_.AttrValue("char"));
      n.text += g;
      st = dec_.Skip();
    } else if (c == "fldChar") {
      auto g = ReadFldChar(dec_);
      if (!g) return base::Fail(g.error());
      n.text += *g;
    } else if (c == "footnoteReference" || c == "endnoteReference") {
      noteRef r;
      r.end = c == "endnoteReference";
      r.id = std::string(dec_.AttrValue("id"));
      // Notes are numbered by order of appearance, not by id, with separate counts for footnotes
      // and endnotes. If the first footnote met has id 7, it gets number 1, and the same number
      // goes into both the text mark and the notes list.
      r.seq = r.end ? ++endnotes_ : ++footnotes_;
      n.text += r.mark();
      notes.push_back(std::move(r));
      st = dec_.Skip();
    } else if (c == "ruby") {
      auto s = rubyBase(depth + 1);
      if (!s) return base::Fail(s.error());
      n.text += *s;
    } else if (c == "oMath" || c == "oMathPara") {
      auto s = mathText(depth + 1);
      if (!s) return base::Fail(s.error());
      if (!s->empty()) {
        // Wrapped in a run of its own so the formula keeps its place among the sibling runs. Text
        // and children are separate fields, so adding it to n.text would lose its position.
        wNode r;
        r.setName("r");
        r.text = std::move(*s);
        n.kids.push_back(std::move(r));
      }
    } else if (c == "pPr") {
      auto p = ReadPPr(dec_);
      if (!p) return base::Fail(p.error());
      n.ppr = std::make_unique<const wPPr>(std::move(*p));
    } else if (c == "rPr") {
      auto p = ReadRPr(dec_);
      if (!p) return base::Fail(p.error());
      n.rpr = std::move(*p);
    } else if (c == "sdtPr") {
      auto p = ReadSdtPr(dec_);
      if (!p) return base::Fail(p.error());
      n.extra().sdtpr = std::move(*p);
    } else if (c == "tcPr") {
      auto p = ReadTcPr(dec_);
      if (!p) return base::Fail(p.error());
      n.extra().tcpr = std::move(*p);
    } else if (c == "AlternateContent" && n.name() != "r") {
      st = alternateBody(n, depth + 1);
    } else if (c == "drawing" || c == "pict" || c == "object" || c == "AlternateContent") {
      st = handleGraphic(n, c == "AlternateContent", depth + 1);
    } else if (KeptElements().contains(c)) {
      auto k = element(depth + 1);
      if (!k) return base::Fail(k.error());
      // Passed up before the child may be dropped. A run whose only content is an empty text box
      // has neither text nor children, yet its paragraph still has to know that a graphic was
      // there.
      if (k->gfx) n.gfx = true;
      if (Structural(k->name()) || !k->kids.empty() || !k->text.empty()) {
        n.kids.push_back(std::move(*k));
      } else {
        // A dropped node takes no room in the result, so its unit goes back to the budget. Long
        // stretches of empty runs therefore do not use up the limit.
        --count_;
      }
    } else {
      st = dec_.Skip();
    }
    if (!st) return base::Fail(st.error());
  }
}

// Adds what a graphic shows to its run: text boxes become children, followed by a chart, a diagram
// or a picture mark, in that order of preference. A text box with none of these gets no mark,
// since its own text represents it.
base::Status wParser::handleGraphic(wNode& n, bool alt, int depth) {
  n.gfx = true;
  auto s = alt ? alternate(depth) : graphic(depth);
  if (!s) return base::Fail(s.error());
  for (wNode& b : s->boxes) n.kids.push_back(std::move(b));
  if (!s->chart.empty()) {
    auto chart = chartNode(pkg_, s->chart, s->desc);
    // An unreadable chart leaves a mark with the reason and the walk goes on, so one bad chart
    // does not cost the document. A successful read that yields no node falls through to the plain
    // chart mark.
    if (!chart) {
      n.text += unreadChartMark(s->desc, chart.error());
    } else if (*chart) {
      n.kids.push_back(std::move(**chart));
    } else {
      n.text += objectMark("차트", s->desc);
    }
  } else if (!s->diagram.empty()) {
    return diagram(n, s->diagram, s->desc);
  } else if (!s->textbox) {
    n.text += objectMark("그림", s->desc);
  }
  return base::Ok();
}

// Writes the mark into the text and adds the diagram's points as a "diagram" child with one
// paragraph per point. Without a package, or when the texts cannot be read, only a mark remains;
// exceeding the element budget is the one failure passed on.
base::Status wParser::diagram(wNode& n, std::string_view rel_id, std::string_view desc) {
  if (pkg_.pkg == nullptr) {
    n.text += objectMark("도해", desc);
    return base::Ok();
  }
  auto texts = diagramTexts(*pkg_.pkg, pkg_.part, rel_id);
  if (!texts) {
    n.text += unreadDiagramMark(desc, texts.error());
    return base::Ok();
  }
  n.text += objectMark("도해", desc);
  if (texts->empty()) return base::Ok();
  wNode d;
  d.setName("diagram");
  for (std::string& t : *texts) {
    // Each point is kept as a paragraph and its run: a model read again by drawing after drawing
    // must not grow the story past the budget that bounds what it keeps.
    for (int i = 0; i < 2; ++i) {
      if (auto st = counted(); !st) return st;
    }
    wNode r;
    r.setName("r");
    r.text = std::move(t);
    wNode p;
    p.setName("p");
    p.kids.push_back(std::move(r));
    d.kids.push_back(std::move(p));
  }
  n.kids.push_back(std::move(d));
  return base::Ok();
}

// Searches a drawing's subtree to its end tag for text boxes, a description, a chart and a
// diagram. Attributes must be read before the recursive call, which moves the reader past the
// child.
base::Result<wParser::shapeText> wParser::graphic(int depth) {
  if (depth > kMaxDepth) return base::Fail(DepthError());
  shapeText out;
  for (;;) {
    auto t = dec_.Next();
    if (!t) return base::Fail(t.error());
    if (*t == Tok::kEnd) return out;
    if (*t == Tok::kEOF) return base::Fail(XMLEndError());
    if (*t != Tok::kStart) continue;
    if (out.desc.empty()) out.desc = altAttr(dec_);
    const std::string_view c = dec_.Local();
    if (out.chart.empty() && c == "chart") out.chart = relAttr(dec_);
    if (out.diagram.empty() && c == "relIds") out.diagram = trimmed(dec_.AttrValue("dm"));
    if (c == "txbxContent") {
      // Set even if the box turns out empty and is not kept, so that handleGraphic() does not
      // label an empty text box as a picture.
      out.textbox = true;
      auto node = element(depth + 1);
      if (!node) return base::Fail(node.error());
      if (node->hasContent()) out.boxes.push_back(std::move(*node));
      continue;
    }
    auto sub = c == "AlternateContent" ? alternate(depth + 1) : graphic(depth + 1);
    if (!sub) return base::Fail(sub.error());
    // Boxes accumulate in document order, while for the description, chart and diagram the first
    // value found wins. A child's own attributes were tried before this, so an outer description
    // outranks one nested inside it.
    for (wNode& b : sub->boxes) out.boxes.push_back(std::move(b));
    out.textbox = out.textbox || sub->textbox;
    if (out.desc.empty()) out.desc = std::move(sub->desc);
    if (out.chart.empty()) out.chart = std::move(sub->chart);
    if (out.diagram.empty()) out.diagram = std::move(sub->diagram);
  }
}

// The branches usually describe the same drawing in a newer and an older markup, so adding both
// would repeat its text. Both are read, since the choice between them depends on what each turned
// out to contain.
base::Result<wParser::shapeText> wParser::alternate(int depth) {
  if (depth > kMaxDepth) return base::Fail(DepthError());
  shapeText choice, fallback;
  bool have_choice = false;
  for (;;) {
    auto t = dec_.Next();
    if (!t) return base::Fail(t.error());
    if (*t == Tok::kEOF) return base::Fail(XMLEndError());
    if (*t == Tok::kEnd) break;
    if (*t != Tok::kStart) continue;
    const bool is_fallback = dec_.Local() == "Fallback";
    auto r = graphic(depth + 1);
    if (!r) return base::Fail(r.error());
    if (is_fallback) {
      for (wNode& b : r->boxes) fallback.boxes.push_back(std::move(b));
      fallback.textbox = fallback.textbox || r->textbox;
      if (fallback.desc.empty()) fallback.desc = std::move(r->desc);
      if (fallback.chart.empty()) fallback.chart = std::move(r->chart);
      if (fallback.diagram.empty()) fallback.diagram = std::move(r->diagram);
    } else if (!have_choice || choice.boxes.empty()) {
      choice = std::move(*r);
      have_choice = true;
    }
  }
  if (have_choice && !choice.boxes.empty()) return choice;
  // No Choice had box text, so the Fallback supplies the boxes. The other fields are still taken
  // from the Choice first: a chart named there is used even when the Fallback offers only a
  // picture of it.
  shapeText out;
  out.boxes = std::move(fallback.boxes);
  out.desc = !choice.desc.empty() ? choice.desc : fallback.desc;
  out.chart = !choice.chart.empty() ? choice.chart : fallback.chart;
  out.diagram = !choice.diagram.empty() ? choice.diagram : fallback.diagram;
  out.textbox = choice.textbox || fallback.textbox;
  return out;
}

// Body-level counterpart of alternate(). The first Choice with content wins, then the first
// Fallback with content, and its children and text are moved straight into n, so no wrapper node
// shows up in the tree.
base::Status wParser::alternateBody(wNode& n, int depth) {
  std::optional<wNode> choice, fallback;
  for (;;) {
    auto t = dec_.Next();
    if (!t) return base::Fail(t.error());
    if (*t == Tok::kEOF) return base::Fail(XMLEndError());
    if (*t == Tok::kEnd) break;
    if (*t != Tok::kStart) continue;
    auto k = element(depth + 1);
    if (!k) return base::Fail(k.error());
    const bool useful = Structural(k->name()) || !k->kids.empty() || !k->text.empty();
    if (!useful) continue;
    if (k->name() == "Fallback") {
      if (!fallback) fallback = std::move(*k);
    } else if (!choice) {
      choice = std::move(*k);
    }
  }
  wNode* taken = choice ? &*choice : fallback ? &*fallback : nullptr;
  if (taken == nullptr) return base::Ok();
  for (wNode& k : taken->kids) n.kids.push_back(std::move(k));
  n.text += taken->text;
  if (taken->gfx) n.gfx = true;
  return base::Ok();
}

// Concatenates every "t" below the current element, whatever wraps it. Each wrapper counts against
// the element budget, and the depth check bounds the recursion.
base::Result<std::string> wParser::innerText(int depth) {
  if (depth > kMaxDepth) return base::Fail(DepthError());
  std::string out;
  for (;;) {
    auto t = dec_.Next();
    if (!t) return base::Fail(t.error());
    if (*t == Tok::kEnd) return out;
    if (*t == Tok::kEOF) return base::Fail(XMLEndError());
    if (*t != Tok::kStart) continue;
    if (dec_.Local() == "t") {
      auto s = dec_.ReadText();
      if (!s) return base::Fail(s.error());
      out += *s;
      continue;
    }
    if (auto st = counted(); !st) return base::Fail(st.error());
    auto s = innerText(depth + 1);
    if (!s) return base::Fail(s.error());
    out += *s;
  }
}

// Keeps the base text and skips the other children, so the pronunciation guide printed above it
// does not get mixed into the sentence.
base::Result<std::string> wParser::rubyBase(int depth) {
  if (depth > kMaxDepth) return base::Fail(DepthError());
  std::string out;
  for (;;) {
    auto t = dec_.Next();
    if (!t) return base::Fail(t.error());
    if (*t == Tok::kEnd) return out;
    if (*t == Tok::kEOF) return base::Fail(XMLEndError());
    if (*t != Tok::kStart) continue;
    if (dec_.Local() == "rubyBase") {
      auto s = innerText(depth + 1);
      if (!s) return base::Fail(s.error());
      out += *s;
    } else if (auto st = dec_.Skip(); !st) {
      return base::Fail(st.error());
    }
  }
}

// Collects a property subtree into one flat map keyed by local name. It loops instead of
// recursing, so the depth limit is worked out from the reader's depth relative to the start.
base::Status wParser::mathProps(std::map<std::string, std::string>& props, int depth) {
  const std::size_t base_depth = dec_.Depth();
  for (;;) {
    auto t = dec_.Next();
    if (!t) return base::Fail(t.error());
    if (*t == Tok::kEOF) return base::Fail(XMLEndError());
    if (*t == Tok::kEnd) {
      if (dec_.Depth() < base_depth) return base::Ok();
      continue;
    }
    if (*t != Tok::kStart) continue;
    if (depth + static_cast<int>(dec_.Depth() - base_depth) > kMaxDepth) {
      return base::Fail(DepthError());
    }
    // emplace() keeps the first value seen for a name; a repeated name deeper in the subtree does
    // not replace it.
    props.emplace(std::string(dec_.Local()), std::string(dec_.AttrValue("val")));
  }
}

// Returns the element's inline text followed by its arranged slots. For a fraction, the "num" and
// "den" calls return "a+b" and "2", these become slots, and mathShape() gives "(a+b)/2".
// Properties stay local to each call, so a nested formula does not inherit its parent's
// delimiters.
base::Result<std::string> wParser::mathText(int depth) {
  if (depth > kMaxDepth) return base::Fail(DepthError());
  // Copied because the reader moves on through the children before mathShape() needs the name; the
  // child's name below is copied for the same reason.
  const std::string name(dec_.Local());
  std::string own;
  std::vector<mathSlot> slots;
  std::map<std::string, std::string> props;
  for (;;) {
    auto t = dec_.Next();
    if (!t) return base::Fail(t.error());
    if (*t == Tok::kEnd) break;
    if (*t == Tok::kEOF) return base::Fail(XMLEndError());
    if (*t != Tok::kStart) continue;
    const std::string_view c = dec_.Local();
    if (c == "t") {
      auto s = dec_.ReadText();
      if (!s) return base::Fail(s.error());
      own += *s;
      continue;
    }
    if (auto st = counted(); !st) return base::Fail(st.error());
    if (c.ends_with("Pr")) {
      if (auto st = mathProps(props, depth + 1); !st) return base::Fail(st.error());
      continue;
    }
    const std::string child(c);
    auto s = mathText(depth + 1);
    if (!s) return base::Fail(s.error());
    if (MathSlot(child)) {
      slots.push_back({child, std::move(*s)});
    } else {
      own += *s;
    }
  }
  return own + mathShape(name, slots, props);
}

// Hands each top-level block to the callback as it is completed and returns the note references in
// order of appearance. If the part fails midway, earlier blocks have already been delivered, so
// the caller must be ready to discard them. A part without a "body" gives an empty list, not an
// error.
base::Result<std::vector<noteRef>> parseBody(std::string_view part,
                                             std::map<std::string, std::string> links, wPackage pkg,
                                             const std::function<void(wNode&&)>& each) {
  XMLReader x(part);
  wParser p(x, std::move(links), std::move(pkg));
  p.streamRoot(each);
  for (;;) {
    auto t = x.Next();
    if (!t) return base::Fail(t.error());
    if (*t == Tok::kEOF) return std::vector<noteRef>{};
    if (*t == Tok::kStart && x.Local() == "body") {
      auto n = p.element(0);
      if (!n) return base::Fail(n.error());
      return std::move(p.notes);
    }
  }
}

// Like parseBody() but without streaming: the children of the first element named root are
// returned together. No such element gives an empty list, the same as an empty root, and note
// references found on the way are not returned.
base::Result<std::vector<wNode>> parseTop(std::string_view part, std::string_view root,
                                          std::map<std::string, std::string> links, wPackage pkg) {
  XMLReader x(part);
  wParser p(x, std::move(links), std::move(pkg));
  for (;;) {
    auto t = x.Next();
    if (!t) return base::Fail(t.error());
    if (*t == Tok::kEOF) return std::vector<wNode>{};
    if (*t == Tok::kStart && x.Local() == root) {
      auto n = p.element(0);
      if (!n) return base::Fail(n.error());
      return std::move(n->kids);
    }
  }
}

}  // namespace dovrik::docgen
