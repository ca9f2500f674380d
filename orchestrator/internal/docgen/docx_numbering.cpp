// Style and numbering tables of a Word package, list counters and the labels lists show.
#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "base/utf8.h"
#include "docgen/docx_internal.h"
#include "docgen/xml_reader.h"

namespace dovrik::docgen {
namespace {

using Tok = XMLReader::Token;

// Start values past this are taken as this: a crafted start must not overflow a counter.
constexpr std::int64_t kMaxListStart = 1'000'000'000;
// Letters and Roman numerals grow with the number; past this a level shows no label.
constexpr std::int64_t kMaxSpelledNumeral = 9999;

// Walks a records part along a fixed shape: fn(path, reader) sees every element whose path is
// wanted (the root is path size 0 and is not reported) and returns whether to descend into it.
// Everything else is skipped unread. Fails on broken XML or past kMaxElements kept elements.
template <class F>
base::Status WalkRecords(std::string_view text, F&& fn) {
  XMLReader x(text);
  std::vector<std::string_view> path;
  int kept = 0;
  bool in_root = false;
  for (;;) {
    auto t = x.Next();
    if (!t) return base::Fail(t.error());
    if (*t == Tok::kEOF) return base::Ok();
    if (*t == Tok::kEnd) {
      if (!path.empty()) {
        path.pop_back();
      } else {
        in_root = false;
      }
      continue;
    }
    if (*t != Tok::kStart) continue;
    // The first start tag opens the root, which gets no path entry. Its end tag therefore arrives
    // with the path empty, and that is how the kEnd branch tells it from a record's end.
    if (!in_root) {
      in_root = true;
      continue;
    }
    path.push_back(x.Local());
    // Counts each element handed to fn, including those it declines. What lies inside a declined
    // element is passed over by Skip and costs nothing here.
    if (++kept > kMaxElements) return base::Fail(ElementsError());
    auto descend = fn(path, x);
    if (!descend) return base::Fail(descend.error());
    if (!*descend) {
      // Skip takes the element's end tag with it, so no kEnd will come to pop this entry. Without
      // the pop here, every later path would carry a stale name and match nothing.
      path.pop_back();
      if (auto st = x.Skip(); !st) return st;
    }
  }
}

bool PathIs(const std::vector<std::string_view>& path,
            std::initializer_list<std::string_view> want) {
  // The equal-size check also keeps path[i++] in range. A prefix is no match: {"style", "pPr"}
  // does not match the path of an element inside pPr.
  if (path.size() != want.size()) return false;
  std::size_t i = 0;
  for (std::string_view w : want) {
    if (path[i++] != w) return false;
  }
  return true;
}

// An integer field of a record: empty reads as 0, anything else must be a whole number.
base::Result<std::int64_t> IntField(std::string_view v, std::string_view what) {
  std::int64_t n = 0;
  if (base::TrimSpace(v).empty()) return 0;
  if (!parseInt(v, n)) {
    // The offending value is cut to 40 bytes so that a huge attribute cannot swell the message.
    return base::Fail(base::Errorf("{}: invalid integer \"{}\"", what, base::CutBytes(v, 40)));
  }
  return n;
}

// A style as read, before inheritance. Numbers stay text here because a bad one must not fail the
// part: readStyles parses them while following based_on and falls back to a default or to the
// parent style.
struct styleRec {
  std::string name, based_on;
  bool has_outline = false;
  std::string outline;
  bool has_numpr = false;
  std::string ilvl, num_id;
  std::optional<wInd> ind;
};

// One list level. LevelField fills it while walking; level.indent stays 0 until Resolve turns ind
// into twips, so Resolve has to run before level is copied out.
struct lvlRec {
  std::string ilvl;  // as written
  numLevel level;
  std::optional<wInd> ind;
};

// A list instance's change to one level: a new start, a whole replacement level, or both.
// has_start tells an absent startOverride from one whose value is empty.
struct overrideRec {
  std::string ilvl;
  bool has_start = false;
  std::string start;
  std::optional<lvlRec> lvl;
};

// A shared list definition. It either has levels of its own or names, in num_style_link, the
// definition whose style_link carries the same text; readNumbering follows that link.
struct abstractRec {
  std::int64_t id = 0;
  std::string style_link, num_style_link;
  std::vector<lvlRec> lvls;
};

// A list instance, the thing paragraphs refer to by id: it borrows the levels of abstract_id and
// then applies its own overrides.
struct numRec {
  std::int64_t id = 0;
  std::int64_t abstract_id = 0;
  std::vector<overrideRec> overrides;
};

// Fills a level record from an element under lvl (path relative to the lvl element).
void LevelField(lvlRec& l, std::span<const std::string_view> rel, const XMLReader& x) {
  if (rel.size() == 1 && rel[0] == "numFmt") {
    l.level.format = x.AttrValue("val");
  } else if (rel.size() == 1 && rel[0] == "start") {
    std::int64_t v = 0;
    // "0" stays 0, "-3" and "abc" become 1, and "5000000000" is cut to 1000000000.
    l.level.start = parseInt(x.AttrValue("val"), v) && v >= 0 ? std::min(v, kMaxListStart) : 1;
  } else if (rel.size() == 1 && rel[0] == "lvlText") {
    l.level.text = x.AttrValue("val");
  } else if (rel.size() == 2 && rel[0] == "pPr" && rel[1] == "ind") {
    const XMLAttr* left = x.Attr("left");
    const XMLAttr* start = x.Attr("start");
    // Both attributes are kept as optional text, so an absent one stays distinct from an empty one
    // until twips chooses between them.
    l.ind = wInd{left ? std::optional(left->value) : std::nullopt,
                 start ? std::optional(start->value) : std::nullopt};
  }
}

bool LevelWanted(std::span<const std::string_view> rel) {
  // LevelField has already taken the attributes of the element itself, so numFmt, start and
  // lvlText need no descent. Only pPr has a child that is read, its ind.
  if (rel.size() == 1) return rel[0] == "pPr";  // descend only where fields live
  return false;
}

void Resolve(lvlRec& l) {
  std::int64_t t = 0;
  // When there is no indent, or it does not read, the level keeps its current indent, which is 0
  // for a fresh record.
  if (l.ind && l.ind->twips(t)) l.level.indent = t;
}

// The level index of a record, clamped; false when it does not read or is out of range.
bool LevelIndex(std::string_view v, int& out) {
  std::int64_t n = 0;
  // An index of 9 or more is refused here, not lowered to 8, so such a record cannot overwrite the
  // real level 8. Callers skip the record or try another index.
  if (!parseInt(v, n) || n < 0 || n > kMaxListLevel) return false;
  out = static_cast<int>(n);
  return true;
}

}  // namespace

// ---- styles

wHeading builtinHeading(std::string_view id) {
  if (id == "Title") return {true, true, 0};
  // Exactly one digit may follow: "Heading3" gives depth 3, while "Heading10" is nine characters
  // long and fails the size test. The id is compared with its case.
  if (id.size() == 8 && id.starts_with("Heading") && id[7] >= '1' && id[7] <= '9') {
    return {true, false, id[7] - '0'};
  }
  return {};
}

// Compares a display name with spaces dropped and ASCII case ignored, so "heading 2" and
// "Heading2" both give depth 2. A title keeps depth 0, which level() reports as 1.
wHeading namedHeading(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (c != ' ') n += c;
  }
  n = base::ToLowerASCII(n);
  if (n == "title") return {true, true, 0};
  if (n.size() == 8 && n.starts_with("heading") && n[7] >= '1' && n[7] <= '9') {
    return {true, false, n[7] - '0'};
  }
  return {};
}

wHeading wStyles::heading(const std::string& id) const {
  auto it = headings.find(id);
  return it == headings.end() ? wHeading{} : it->second;
}

styleNum wStyles::numbering(const std::string& id) const {
  auto it = numbers.find(id);
  return it == numbers.end() ? styleNum{} : it->second;
}

wStyles readStyles(const docxParts& parts) {
  wStyles out;
  auto text = openPart(*parts.zr, parts.related("styles", "styles.xml"));
  if (!text) return out;
  std::unordered_map<std::string, styleRec> index;
  styleRec cur;
  std::string cur_id;
  bool have = false;
  // A style is stored when the next one starts, since the walker reports no end tags; the last one
  // needs the extra call after the walk. Styles without an id are dropped, and a repeated id keeps
  // the later record. The reset matters because cur has just been moved from.
  auto flush = [&] {
    if (have && !cur_id.empty()) index[cur_id] = std::move(cur);
    cur = {};
    cur_id.clear();
    have = false;
  };
  auto st = WalkRecords(
      *text, [&](const std::vector<std::string_view>& p, const XMLReader& x) -> base::Result<bool> {
        if (PathIs(p, {"style"})) {
          flush();
          have = true;
          cur_id = x.AttrValue("styleId");
          return true;
        }
        // Other children of the root are declined here, so their contents are skipped whole.
        if (p.size() < 2 || p[0] != "style") return false;
        if (PathIs(p, {"style", "name"})) {
          cur.name = x.AttrValue("val");
        } else if (PathIs(p, {"style", "basedOn"})) {
          cur.based_on = x.AttrValue("val");
        } else if (PathIs(p, {"style", "pPr"})) {
          return true;
        } else if (PathIs(p, {"style", "pPr", "outlineLvl"})) {
          cur.has_outline = true;
          cur.outline = x.AttrValue("val");
        } else if (PathIs(p, {"style", "pPr", "numPr"})) {
          cur.has_numpr = true;
          return true;
        } else if (PathIs(p, {"style", "pPr", "numPr", "ilvl"})) {
          cur.ilvl = x.AttrValue("val");
        } else if (PathIs(p, {"style", "pPr", "numPr", "numId"})) {
          cur.num_id = x.AttrValue("val");
        } else if (PathIs(p, {"style", "pPr", "ind"})) {
          const XMLAttr* left = x.Attr("left");
          const XMLAttr* start = x.Attr("start");
          cur.ind = wInd{left ? std::optional(left->value) : std::nullopt,
                         start ? std::optional(start->value) : std::nullopt};
        }
        return false;
      });
  // Nothing has been put into out yet, so broken XML gives empty tables and not a half-read set of
  // styles.
  if (!st) return out;
  flush();

  for (const auto& entry : index) {
    const std::string& id0 = entry.first;
    // Heading through the basedOn chain, 17 lookups at most.
    std::string id = id0;
    // The nearest style that says anything wins, and within one style the id counts before the
    // name and the name before the outline level. The id is tested before the lookup, so being
    // based on "Heading2" is enough even when the part defines no such style. The step limit ends
    // a circular basedOn chain.
    for (int step = 0;; ++step) {
      const wHeading b = builtinHeading(id);
      if (b.is) {
        out.headings[id0] = b;
        break;
      }
      auto it = index.find(id);
      if (it == index.end() || step > 16) break;
      const wHeading named = namedHeading(it->second.name);
      if (named.is) {
        out.headings[id0] = named;
        break;
      }
      std::int64_t lvl = 0;
      // Outline levels count from 0 and depths from 1, so 0 gives depth 1 and 8 gives depth 9. Any
      // other value decides nothing, and the search moves on to the parent style.
      if (it->second.has_outline && parseInt(it->second.outline, lvl) && lvl >= 0 && lvl <= 8) {
        out.headings[id0] = wHeading{true, false, static_cast<int>(lvl) + 1};
        break;
      }
      if (it->second.based_on.empty() || it->second.based_on == id) break;
      id = it->second.based_on;
    }
    // Numbering through the same chain.
    id = id0;
    for (int step = 0; step <= 16; ++step) {
      auto it = index.find(id);
      if (it == index.end()) break;
      const styleRec& r = it->second;
      // The first style with a numPr ends the search, even when its number id is 0 or unreadable.
      // Such an entry is stored with ok set and num_id 0, which listMarks::mark treats as no list,
      // so the parent's list does not show through.
      if (r.has_numpr) {
        styleNum n;
        if (!parseInt(r.num_id, n.num_id)) n.num_id = 0;
        std::int64_t lvl = 0;
        if (!parseInt(r.ilvl, lvl) || lvl < 0) lvl = 0;
        // Unlike the level indexes of the numbering part, a style's level beyond 8 is lowered to 8
        // and still used.
        n.ilvl = static_cast<int>(std::min<std::int64_t>(lvl, kMaxListLevel));
        std::int64_t ind = 0;
        // The indent comes from the style that holds the numPr; one set further up the chain is
        // not looked for.
        if (r.ind && r.ind->twips(ind)) n.indent = ind;
        n.ok = true;
        out.numbers[id0] = n;
        break;
      }
      if (r.based_on.empty() || r.based_on == id) break;
      id = r.based_on;
    }
  }
  return out;
}

// ---- numbering

const numLevel& wNumbering::level(std::int64_t num_id, int ilvl) const {
  // A static default lets the method return a reference on every path. A level the list does not
  // define borrows level 0, and an unknown list gets this record: no format, start 1, no text.
  static const numLevel zero;
  auto it = lvls.find(num_id);
  if (it == lvls.end()) return zero;
  auto l = it->second.find(ilvl);
  if (l != it->second.end()) return l->second;
  l = it->second.find(0);
  if (l != it->second.end()) return l->second;
  return zero;
}

std::int64_t wNumbering::start(std::int64_t num_id, int ilvl) const {
  if (!lvls.contains(num_id)) return 1;
  return level(num_id, ilvl).start;
}

bool wNumbering::ordered(std::int64_t num_id, int ilvl) const {
  if (lvls.contains(num_id)) {
    const std::string& f = level(num_id, ilvl).format;
    return !(f.empty() || f == "bullet" || f == "none");
  }
  // With no numbering table read there are no formats to consult, so list 2 alone is taken as
  // ordered. Once a table has been read, an unknown id is unordered.
  return !read && num_id == 2;
}

// Fills the level's text with numbers, where numbers[0] stands for "%1". With "%1.%2)" and {2, 3},
// both decimal, the passes give "2.%2)" and then "2.3)". Each number is spelled in its own level's
// format. A placeholder beyond the end of numbers stays as written.
std::string wNumbering::label(std::int64_t num_id, int ilvl,
                              const std::vector<std::int64_t>& numbers) const {
  if (!lvls.contains(num_id)) return {};
  std::string text = level(num_id, ilvl).text;
  if (text.empty()) return {};
  for (std::size_t i = 1; i <= numbers.size(); ++i) {
    const std::string ph = fmt::format("%{}", i);
    if (text.find(ph) == std::string::npos) continue;
    std::string num;
    // One number that cannot be spelled empties the whole label, since a partial one would
    // mislead.
    if (!numeral(numbers[i - 1], level(num_id, static_cast<int>(i - 1)).format, num)) return {};
    std::string out;
    std::size_t at = 0;
    // The search resumes behind each placeholder, so one that occurs twice is filled twice.
    // Spelled numbers contain no percent sign, so later passes cannot mistake them for
    // placeholders.
    for (std::size_t f; (f = text.find(ph, at)) != std::string::npos; at = f + ph.size()) {
      out.append(text, at, f - at);
      out += num;
    }
    out.append(text, at);
    text = std::move(out);
  }
  std::string_view t = text;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return std::string(t);
}

// Gives the label when it tells more than a plain count would, else nothing. At level 0, "%1." in
// decimal gives "", while "(%1)" in lowerLetter with number 1 gives "(a)".
std::string wNumbering::notation(std::int64_t num_id, int ilvl,
                                 const std::vector<std::int64_t>& numbers) const {
  // The cast turns a negative level into a huge value, so this one test keeps numbers[ilvl] below
  // in range from both sides.
  if (!lvls.contains(num_id) || static_cast<std::size_t>(ilvl) >= numbers.size()) return {};
  // A level text that names other levels too ("%1.%2.") gives the whole label, so that "see
  // 2.1" still points somewhere.
  const std::string& text = level(num_id, ilvl).text;
  for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
    // The digit counts from 1 and ilvl from 0, so at level 1 "%2" is the level's own number and
    // "%1" belongs to another level.
    if (at + 1 < text.size() && text[at + 1] >= '1' && text[at + 1] <= '9' &&
        text[at + 1] - '1' != ilvl) {
      return label(num_id, ilvl, numbers);
    }
  }
  std::string s;
  // The comparison looks at the spelled number itself: in decimalZero, 3 becomes "03" and brings
  // the label, while 12 is spelled "12" and gives nothing.
  if (numeral(numbers[ilvl], level(num_id, ilvl).format, s) && s != std::to_string(numbers[ilvl])) {
    return label(num_id, ilvl, numbers);
  }
  return {};
}

// Counts one paragraph and returns its number. Dropping the deeper levels first makes a sublist
// restart after its parent moves on: with starts of 1, paragraphs at levels 0, 1, 1, 0, 1 get 1,
// 1, 2, 2, 1. The map holds how many were counted, so a start of 5 gives 5, then 6.
std::int64_t listCounters::count(std::int64_t num_id, int ilvl) {
  auto& m = at[num_id];
  m.erase(m.upper_bound(ilvl), m.end());
  const std::int64_t c = ++m[ilvl];
  return nums->start(num_id, ilvl) + c - 1;
}

// Gives the current number of every level from 0 to ilvl, as label and notation expect, without
// advancing any. Call it after count for the same paragraph, or it shows the previous state.
std::vector<std::int64_t> listCounters::drawn(std::int64_t num_id, int ilvl) const {
  std::vector<std::int64_t> out;
  auto it = at.find(num_id);
  for (int i = 0; i <= ilvl; ++i) {
    std::int64_t c = 0;
    if (it != at.end()) {
      auto l = it->second.find(i);
      if (l != it->second.end()) c = l->second;
    }
    // A level that has not been counted yet shows its start value: a list that opens at level 1
    // with starts of 1 gives {1, 1}.
    out.push_back(std::max<std::int64_t>(c, 1) + nums->start(num_id, i) - 1);
  }
  return out;
}

// Takes the largest value that still fits, over and over. The subtractive pairs must keep their
// places in the descending table: 1994 gives M, CM, XC, IV. The length grows with n, so numeral
// caps n before calling.
std::string roman(std::int64_t n) {
  static const std::array<std::pair<int, const char*>, 13> table = {{{1000, "M"},
                                                                     {900, "CM"},
                                                                     {500, "D"},
                                                                     {400, "CD"},
                                                                     {100, "C"},
                                                                     {90, "XC"},
                                                                     {50, "L"},
                                                                     {40, "XL"},
                                                                     {10, "X"},
                                                                     {9, "IX"},
                                                                     {5, "V"},
                                                                     {4, "IV"},
                                                                     {1, "I"}}};
  std::string out;
  for (const auto& [v, s] : table) {
    while (n >= v) {
      out += s;
      n -= v;
    }
  }
  return out;
}

// Repeats one letter instead of counting in base 26: 26 is "z", 27 "aa", 28 "bb", 53 "aaa". Needs
// n of at least 1.
std::string alphabetic(std::int64_t n, char first) {
  const char letter = static_cast<char>(first + (n - 1) % 26);
  return std::string(static_cast<std::size_t>((n - 1) / 26 + 1), letter);
}

bool numeral(std::int64_t n, std::string_view format, std::string& out) {
  // The branches below compute with n - 1, so zero and negative numbers have to be turned away
  // first.
  if (n <= 0) return false;
  if (format.empty() || format == "decimal" || format == "ordinal") {
    out = std::to_string(n);
    return true;
  }
  if (format == "decimalZero") {
    out = fmt::format("{:02d}", n);
    return true;
  }
  if (format == "upperRoman" || format == "lowerRoman") {
    if (n > kMaxSpelledNumeral) return false;
    out = roman(n);
    if (format == "lowerRoman") out = base::ToLowerASCII(out);
    return true;
  }
  if (format == "lowerLetter" || format == "upperLetter") {
    if (n > kMaxSpelledNumeral) return false;
    out = alphabetic(n, format == "lowerLetter" ? 'a' : 'A');
    return true;
  }
  if (format == "ganada" || format == "chosung") {
    static const std::array<const char*, 14> ganada = {"가", "나", "다", "라", "마", "바", "사",
                                                       "아", "자", "차", "카", "타", "파", "하"};
    static const std::array<const char*, 14> chosung = {"ㄱ", "ㄴ", "ㄷ", "ㄹ", "ㅁ", "ㅂ", "ㅅ",
                                                        "ㅇ", "ㅈ", "ㅊ", "ㅋ", "ㅌ", "ㅍ", "ㅎ"};
    // The fourteen syllables or consonants start over after the last, so 15 is written like 1.
    out = (format == "ganada" ? ganada : chosung)[static_cast<std::size_t>((n - 1) % 14)];
    return true;
  }
  if (format == "decimalEnclosedCircle") {
    out.clear();
    // Unicode keeps the circled numbers in two separate ranges: 1 to 20 run from U+2460 to U+2473,
    // and 21 to 35 from U+3251 to U+325F. There is no character here for 36 and up.
    if (n <= 20) {
      base::AppendRune(out, static_cast<char32_t>(0x2460 + n - 1));
    } else if (n <= 35) {
      base::AppendRune(out, static_cast<char32_t>(0x3251 + n - 21));
    } else {
      return false;
    }
    return true;
  }
  // Unlisted formats, "bullet" among them, have no numeral, so a label that refers to such a level
  // comes out empty.
  return false;
}

wNumbering readNumbering(const docxParts& parts) {
  wNumbering out;
  auto text = openPart(*parts.zr, parts.related("numbering", "numbering.xml"));
  if (!text) return out;
  std::vector<abstractRec> abstracts;
  std::vector<numRec> nums;
  auto st = WalkRecords(
      *text, [&](const std::vector<std::string_view>& p, const XMLReader& x) -> base::Result<bool> {
        if (PathIs(p, {"abstractNum"})) {
          auto id = IntField(x.AttrValue("abstractNumId"), "abstractNumId");
          // An id that is not an integer fails the whole walk. The caller then gets an empty table
          // with read still false, which also switches ordered to its fallback.
          if (!id) return base::Fail(id.error());
          abstracts.push_back({*id, {}, {}, {}});
          return true;
        }
        if (PathIs(p, {"num"})) {
          auto id = IntField(x.AttrValue("numId"), "numId");
          if (!id) return base::Fail(id.error());
          nums.push_back({*id, 0, {}});
          return true;
        }
        if (p.size() >= 2 && p[0] == "abstractNum" && !abstracts.empty()) {
          // The walk follows document order, so a child belongs to the record added last.
          abstractRec& a = abstracts.back();
          if (p.size() == 2) {
            if (p[1] == "styleLink") a.style_link = x.AttrValue("val");
            if (p[1] == "numStyleLink") a.num_style_link = x.AttrValue("val");
            if (p[1] == "lvl") {
              auto ilvl = IntField(x.AttrValue("ilvl"), "ilvl");
              if (!ilvl) return base::Fail(ilvl.error());
              // The empty initializer still applies numLevel's defaults, so a level with no start
              // element counts from 1.
              a.lvls.push_back({std::string(x.AttrValue("ilvl")), {}, {}});
              return true;
            }
            return false;
          }
          if (p[1] != "lvl" || a.lvls.empty()) return false;
          // Drops "abstractNum" and "lvl" from the path. The override branch below drops three
          // names, so LevelField sees the same relative path in both cases.
          const std::span<const std::string_view> rel(p.begin() + 2, p.end());
          LevelField(a.lvls.back(), rel, x);
          return LevelWanted(rel);
        }
        if (p.size() >= 2 && p[0] == "num" && !nums.empty()) {
          numRec& n = nums.back();
          if (p.size() == 2) {
            if (p[1] == "abstractNumId") {
              auto id = IntField(x.AttrValue("val"), "abstractNumId");
              if (!id) return base::Fail(id.error());
              n.abstract_id = *id;
            }
            if (p[1] == "lvlOverride") {
              n.overrides.push_back({std::string(x.AttrValue("ilvl")), false, {}, {}});
              return true;
            }
            return false;
          }
          if (p[1] != "lvlOverride" || n.overrides.empty()) return false;
          overrideRec& o = n.overrides.back();
          if (p.size() == 3 && p[2] == "startOverride") {
            o.has_start = true;
            o.start = x.AttrValue("val");
            return false;
          }
          if (p.size() == 3 && p[2] == "lvl") {
            auto ilvl = IntField(x.AttrValue("ilvl"), "ilvl");
            if (!ilvl) return base::Fail(ilvl.error());
            o.lvl = lvlRec{std::string(x.AttrValue("ilvl")), {}, {}};
            return true;
          }
          if (p.size() >= 4 && p[2] == "lvl" && o.lvl) {
            const std::span<const std::string_view> rel(p.begin() + 3, p.end());
            LevelField(*o.lvl, rel, x);
            return LevelWanted(rel);
          }
          return false;
        }
        return false;
      });
  if (!st) return out;

  std::unordered_map<std::int64_t, std::map<int, numLevel>> levels;
  std::unordered_map<std::string, std::int64_t> by_style_link;
  std::unordered_map<std::int64_t, std::string> num_style_link;
  // Levels and links are indexed only after the walk, so a definition may link to one that stands
  // later in the part.
  for (abstractRec& a : abstracts) {
    auto& m = levels[a.id];
    for (lvlRec& l : a.lvls) {
      int idx = 0;
      if (!LevelIndex(l.ilvl, idx)) continue;
      Resolve(l);
      m[idx] = l.level;
    }
    if (!a.style_link.empty()) by_style_link[a.style_link] = a.id;
    if (!a.num_style_link.empty()) num_style_link[a.id] = a.num_style_link;
  }
  for (numRec& n : nums) {
    std::int64_t a = n.abstract_id;
    // Follows style links until a definition with levels turns up. If definition 5 has no levels
    // and links to the style that definition 2 declares, instances of 5 use the levels of 2. The
    // hop limit ends links that run in a circle.
    for (int hop = 0; hop < 8; ++hop) {
      auto lv = levels.find(a);
      if (lv != levels.end() && !lv->second.empty()) break;
      auto link = num_style_link.find(a);
      if (link == num_style_link.end()) break;
      auto target = by_style_link.find(link->second);
      if (target == by_style_link.end() || target->second == a) break;
      a = target->second;
    }
    std::map<int, numLevel> inst;
    // A copy, because several instances may share one definition and an override must change just
    // its own instance.
    if (auto lv = levels.find(a); lv != levels.end()) inst = lv->second;
    for (overrideRec& o : n.overrides) {
      int idx = 0;
      // The override's own index counts first; if it is not usable, the index on the nested level
      // is tried, and with neither the override is dropped.
      if (!LevelIndex(o.ilvl, idx) && !(o.lvl && LevelIndex(o.lvl->ilvl, idx))) continue;
      numLevel& cur = inst[idx];
      // A replacement level takes effect only if it names a format, and then it replaces
      // everything, the start included.
      if (o.lvl && !o.lvl->level.format.empty()) {
        Resolve(*o.lvl);
        cur = o.lvl->level;
      }
      std::int64_t s = 0;
      // Runs after the replacement so that startOverride wins: a new level starting at 5 with a
      // startOverride of 3 starts at 3. An unreadable value leaves the start alone.
      if (o.has_start && parseInt(o.start, s)) cur.start = s >= 0 ? std::min(s, kMaxListStart) : 1;
    }
    // Stored even when no levels were found, so the id counts as known; level then gives its
    // default and the list is unordered.
    out.lvls[n.id] = std::move(inst);
  }
  out.read = true;
  return out;
}

// ---- paragraphs' numbering and the marks of flows

numRef paragraphNumbering(const wPPr* ppr, const wStyles& styles) {
  numRef r;
  // A paragraph's own numPr ends the search even with list id 0, which lets a paragraph step out
  // of its style's list.
  if (ppr != nullptr && ppr->numbered(r.num_id, r.ilvl)) {
    r.has = true;
    return r;
  }
  const std::string id = ppr != nullptr ? ppr->pstyle : std::string();
  if (!id.empty()) {
    const styleNum s = styles.numbering(id);
    if (s.ok) return {true, s.num_id, s.ilvl};
  }
  return r;
}

std::string listMarks::mark(const wPPr* ppr) {
  const numRef r = paragraphNumbering(ppr, *styles);
  if (!r.has || r.num_id <= 0) return {};
  // Counting comes before any test of whether a mark is shown. Bulleted and skipped lists must
  // advance too, so that deeper levels restart properly and drawn sees this paragraph's number.
  counters->count(r.num_id, r.ilvl);
  if (nums->ordered(r.num_id, r.ilvl) && !skip.contains(r.num_id)) {
    return nums->label(r.num_id, r.ilvl, counters->drawn(r.num_id, r.ilvl));
  }
  return {};
}

}  // namespace dovrik::docgen
