#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "docgen/document.h"
#include "docgen/list_numbers.h"

namespace dovrik::docgen {

namespace {

using base::TrimSpace;

constexpr std::size_t npos = std::string_view::npos;

bool isRule(std::string_view t) {
  if (t.size() < 3) return false;
  const char c = t[0];
  if (c != '-' && c != '*' && c != '_') return false;
  for (char ch : t) {
    if (ch != c) return false;
  }
  return true;
}

struct HeadingLine {
  int level = 0;
  std::string_view text;
};

bool heading(std::string_view t, HeadingLine& out) {
  std::size_t n = 0;
  while (n < t.size() && t[n] == '#') ++n;
  if (n < 1 || n > 6 || t.size() <= n || t[n] != ' ') return false;
  std::string_view rest = TrimSpace(t.substr(n));
  // A closing run of "#" goes only when a blank stands before it: "C#" keeps its sign.
  std::size_t k = rest.size();
  while (k > 0 && rest[k - 1] == '#') --k;
  if (k < rest.size() && (k == 0 || rest[k - 1] == ' ' || rest[k - 1] == '\t')) {
    rest = TrimSpace(rest.substr(0, k));
  }
  out.level = static_cast<int>(n);
  out.text = rest;
  return true;
}

// A list marker line, measured in columns (a tab runs to the next multiple of 4).
struct Marker {
  bool ordered = false;
  char delim = 0;            // '.' or ')' of a numbered marker
  std::int64_t number = 0;   // of a numbered marker
  std::size_t col = 0;       // column of the marker
  std::size_t text_col = 0;  // column where the item's text begins
  std::string_view text;     // the item's text, trimmed
};

// Longer numbers are no marker: a list's start must fit the document model.
constexpr std::size_t kMaxMarkerDigits = 9;

std::size_t indentColumns(std::string_view line, std::size_t& bytes) {
  std::size_t col = 0, i = 0;
  for (; i < line.size(); ++i) {
    if (line[i] == '\t') {
      col += 4 - col % 4;
    } else if (line[i] == ' ') {
      ++col;
    } else {
      break;
    }
  }
  bytes = i;
  return col;
}

bool listMarker(std::string_view line, Marker& out) {
  std::size_t i = 0;
  out.col = indentColumns(line, i);
  std::string_view rest = line.substr(i);
  std::size_t width = 0;
  if (rest.size() >= 2 && (rest[0] == '*' || rest[0] == '+' || rest[0] == '-') && rest[1] == ' ') {
    out.ordered = false;
    width = 1;
  } else {
    std::size_t d = 0;
    while (d < rest.size() && rest[d] >= '0' && rest[d] <= '9') ++d;
    if (d == 0 || d > kMaxMarkerDigits || d + 1 >= rest.size() ||
        (rest[d] != '.' && rest[d] != ')') || rest[d + 1] != ' ') {
      return false;
    }
    out.ordered = true;
    out.delim = rest[d];
    out.number = 0;
    for (std::size_t k = 0; k < d; ++k) out.number = out.number * 10 + (rest[k] - '0');
    width = d + 1;
  }
  // The text begins after one to four blanks; with more, the first blank alone belongs to the
  // marker.
  std::size_t blanks = 0;
  while (width + blanks < rest.size() && rest[width + blanks] == ' ') ++blanks;
  const bool empty = width + blanks == rest.size();
  out.text_col = out.col + width + (blanks > 4 || empty ? 1 : blanks);
  out.text = TrimSpace(rest.substr(width + 1));
  return true;
}

bool isTableDelimiter(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (t.empty() || t[0] != '|') return false;
  bool dash = false;
  for (char c : t) {
    if (c == '-') {
      dash = true;
    } else if (c != '|' && c != ':' && c != ' ') {
      return false;
    }
  }
  return dash;
}

// The ASCII punctuation a backslash makes literal.
bool escapable(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

// Whether s[p] stands after an odd run of backslashes, so that a backslash makes it literal.
bool escapedAt(std::string_view s, std::size_t p) {
  std::size_t n = 0;
  while (p > n && s[p - n - 1] == '\\') ++n;
  return n % 2 == 1;
}

// Letters and digits of any script: an "_" between two of them is part of a word.
bool wordBefore(std::string_view s, std::size_t p) {
  if (p == 0) return false;
  const auto c = static_cast<unsigned char>(s[p - 1]);
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  std::size_t b = p - 1;
  while (b > 0 && p - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
  std::size_t len = 0;
  const char32_t r = base::DecodeRune(s, b, len);
  return base::IsLetter(r) || base::IsDigit(r);
}

bool wordAt(std::string_view s, std::size_t p) {
  if (p >= s.size()) return false;
  const auto c = static_cast<unsigned char>(s[p]);
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  std::size_t len = 0;
  const char32_t r = base::DecodeRune(s, p, len);
  return base::IsLetter(r) || base::IsDigit(r);
}

// An "_" run at s[p, p+n) inside a word opens and closes nothing.
bool intraword(std::string_view s, std::size_t p, std::size_t n) {
  return wordBefore(s, p) && wordAt(s, p + n);
}

// The runs of backticks of a text, found once, so that looking for the run that closes a code
// span costs linear time in all.
class BacktickRuns {
 public:
  explicit BacktickRuns(std::string_view s) : s_(s) {}

  // The start of the first run of exactly n backticks that begins at or after from; npos if none.
  std::size_t Closing(std::size_t from, std::size_t n) {
    if (!built_) Build();
    for (Memo& m : memo_) {
      if (m.n != n) continue;
      if (m.from <= from && (m.at == npos || from <= runs_[m.at].first)) {
        return m.at == npos ? npos : runs_[m.at].first;
      }
      m.from = from;
      m.at = Scan(from, n);
      return m.at == npos ? npos : runs_[m.at].first;
    }
    memo_.push_back(Memo{n, from, Scan(from, n)});
    return memo_.back().at == npos ? npos : runs_[memo_.back().at].first;
  }

 private:
  struct Memo {
    std::size_t n, from, at;  // at: index into runs_, or npos
  };
  void Build() {
    built_ = true;
    for (std::size_t i = 0; i < s_.size();) {
      if (s_[i] != '`') {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < s_.size() && s_[j] == '`') ++j;
      runs_.emplace_back(i, j - i);
      i = j;
    }
  }
  std::size_t Scan(std::size_t from, std::size_t n) const {
    auto it = std::lower_bound(runs_.begin(), runs_.end(), from,
                               [](const auto& r, std::size_t f) { return r.first < f; });
    for (; it != runs_.end(); ++it) {
      if (it->second == n) return static_cast<std::size_t>(it - runs_.begin());
    }
    return npos;
  }
  std::string_view s_;
  bool built_ = false;
  std::vector<std::pair<std::size_t, std::size_t>> runs_;  // start, length
  std::vector<Memo> memo_;
};

// The text of a code span: one blank is dropped from each end when both ends have one and the
// text is not blanks only, so that "`` `x` ``" holds "`x`".
std::string_view codeSpanText(std::string_view t) {
  if (t.size() >= 2 && t.front() == ' ' && t.back() == ' ' && t.find_first_not_of(' ') != npos) {
    return t.substr(1, t.size() - 2);
  }
  return t;
}

std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && escapable(s[i + 1])) ++i;
    out.push_back(s[i]);
  }
  return out;
}

struct Style {
  bool bold = false;
  bool italic = false;
  bool code = false;
};

// Finds closing delimiters left to right and remembers each answer, so that a run of unmatched
// delimiters costs linear time instead of one scan to the end per delimiter. An escaped
// delimiter, and an "_" inside a word, closes nothing.
class Finder {
 public:
  explicit Finder(std::string_view s) : s_(s) {}

  std::size_t Find(std::string_view needle, std::size_t from) {
    Memo& m = memo_[Slot(needle)];
    if (m.valid && m.from <= from && (m.at == npos || from <= m.at)) return m.at;
    m.valid = true;
    m.from = from;
    m.at = Scan(needle, from);
    return m.at;
  }

 private:
  struct Memo {
    bool valid = false;
    std::size_t from = 0;
    std::size_t at = npos;
  };
  std::size_t Scan(std::string_view needle, std::size_t from) const {
    std::size_t j = from > s_.size() ? npos : s_.find(needle, from);
    while (j != npos &&
           (escapedAt(s_, j) || (needle[0] == '_' && intraword(s_, j, needle.size())))) {
      j = s_.find(needle, j + 1);
    }
    return j;
  }
  static std::size_t Slot(std::string_view needle) {
    if (needle.size() == 2) return needle[0] == '*' ? 0 : 1;  // "**" or "__"
    switch (needle[0]) {
      case '*':
        return 2;
      case '_':
        return 3;
      case ']':
        return 4;
      default:
        return 5;  // ')'
    }
  }
  std::string_view s_;
  Memo memo_[6];
};

void inlineInto(std::string_view s, Style st, std::vector<Span>& out);

std::vector<Span> inlineSpans(std::string_view s) {
  std::vector<Span> out;
  inlineInto(s, Style{}, out);
  return out;
}

void inlineInto(std::string_view s, Style st, std::vector<Span>& out) {
  std::string buf;
  auto flush = [&] {
    if (buf.empty()) return;
    out.push_back(Span{std::move(buf), st.bold, st.italic, st.code});
    buf.clear();
  };
  Finder find(s);
  BacktickRuns ticks(s);
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size() && escapable(s[i + 1])) {
      buf.push_back(s[i + 1]);
      i += 2;
      continue;
    }
    if (c == '`') {
      std::size_t n = 1;
      while (i + n < s.size() && s[i + n] == '`') ++n;
      const std::size_t j = ticks.Closing(i + n, n);
      if (j == npos) {
        buf.append(n, '`');
        i += n;
        continue;
      }
      flush();
      out.push_back(
          Span{std::string(codeSpanText(s.substr(i + n, j - i - n))), st.bold, st.italic, true});
      i = j + n;
      continue;
    }
    if (c == '*' || c == '_') {
      const bool pair = i + 1 < s.size() && s[i + 1] == c;
      if (c == '_' && intraword(s, i, pair ? 2 : 1)) {
        buf.append(pair ? 2 : 1, c);
        i += pair ? 2 : 1;
        continue;
      }
      if (pair) {
        const std::size_t j = find.Find(c == '*' ? "**" : "__", i + 2);
        if (j != npos) {
          flush();
          Style inner = st;
          inner.bold = true;
          inlineInto(s.substr(i + 2, j - i - 2), inner, out);
          i = j + 2;
          continue;
        }
      }
      const std::size_t j = find.Find(c == '*' ? "*" : "_", i + 2);
      if (j != npos) {
        flush();
        Style inner = st;
        inner.italic = true;
        inlineInto(s.substr(i + 1, j - i - 1), inner, out);
        i = j + 1;
        continue;
      }
    } else if (c == '[') {
      const std::size_t k = find.Find("]", i + 1);
      if (k != npos && k + 1 < s.size() && s[k + 1] == '(') {
        const std::size_t p = find.Find(")", k + 2);
        if (p != npos) {
          flush();
          const std::string_view label = s.substr(i + 1, k - i - 1);
          inlineInto(label, st, out);
          const std::string_view url = TrimSpace(s.substr(k + 2, p - k - 2));
          if (!url.empty() && url != label) {
            std::string text = " (";
            text += unescape(url);
            text.push_back(')');
            out.push_back(Span{std::move(text), st.bold, st.italic, st.code});
          }
          i = p + 1;
          continue;
        }
      }
    }
    buf.push_back(c);
    ++i;
  }
  flush();
}

// A row's cells end at every "|" that is neither escaped nor inside a code span; then, as in
// the usual table syntax, "\|" stands for "|" everywhere in the cell, code spans included.
std::vector<Cell> tableRow(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (!t.empty() && t.front() == '|') t.remove_prefix(1);
  if (!t.empty() && t.back() == '|' && !escapedAt(t, t.size() - 1)) t.remove_suffix(1);
  std::vector<Cell> cells;
  BacktickRuns ticks(t);
  std::string cell;
  auto end_cell = [&](std::size_t from, std::size_t to) {
    const std::string_view raw = t.substr(from, to - from);
    cell.clear();
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '\\' && k + 1 < raw.size() && (raw[k + 1] == '|' || raw[k + 1] == '\\')) {
        if (raw[k + 1] == '\\') cell.push_back('\\');
        cell.push_back(raw[k + 1]);
        ++k;
        continue;
      }
      cell.push_back(raw[k]);
    }
    cells.push_back(Cell{inlineSpans(TrimSpace(cell))});
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '\\' && i + 1 < t.size() && escapable(t[i + 1])) {
      i += 2;
    } else if (c == '`') {
      std::size_t n = 1;
      while (i + n < t.size() && t[i + n] == '`') ++n;
      const std::size_t j = ticks.Closing(i + n, n);
      i = j == npos ? i + n : j + n;
    } else if (c == '|') {
      end_cell(start, i);
      start = ++i;
    } else {
      ++i;
    }
  }
  end_cell(start, t.size());
  return cells;
}

// Returns the index of the last consumed line.
std::size_t parseTable(const std::vector<std::string_view>& lines, std::size_t i, Block& b) {
  b.Kind = Kind(KindTable);
  b.Rows.push_back(tableRow(lines[i]));
  std::size_t last = i + 1;
  for (std::size_t j = i + 2; j < lines.size(); ++j) {
    if (!TrimSpace(lines[j]).starts_with("|")) break;
    b.Rows.push_back(tableRow(lines[j]));
    last = j;
  }
  return last;
}

bool opensFence(std::string_view t) { return t.starts_with("```") || t.starts_with("~~~"); }

// One item or continuation paragraph of a run of lists, before its text is read.
struct RawItem {
  int depth = 0;
  bool ordered = false;
  bool continuation = false;
  std::int64_t number = 0;  // what a numbered item shows
  std::string text;
};

void appendLists(std::vector<RawItem>& raw, std::vector<Block>& out) {
  std::size_t k = 0;
  while (k < raw.size()) {
    Block b;
    b.Kind = Kind(KindList);
    b.Ordered = raw[k].ordered;
    std::vector<std::int64_t> want;
    for (; k < raw.size() && (raw[k].continuation || raw[k].ordered == b.Ordered); ++k) {
      ListItem item;
      item.Indent = raw[k].depth;
      item.Spans = inlineSpans(raw[k].text);
      item.Continuation = raw[k].continuation;
      b.Items.push_back(std::move(item));
      want.push_back(raw[k].number);
    }
    if (b.Ordered) {
      // The start, and a number wherever counting within the block would show another one (an
      // item that goes on with a list of an earlier block, or a nested list's own start).
      constexpr std::int64_t kMaxNumber = std::numeric_limits<int>::max();
      if (want[0] > 1) b.Start = static_cast<int>(std::min(want[0], kMaxNumber));
      const std::vector<std::int64_t> counted = ListNumbers(b);
      for (std::size_t i = 0; i < b.Items.size(); ++i) {
        if (b.Items[i].Continuation || counted[i] == want[i]) continue;
        b.Items[i].Number = static_cast<int>(std::clamp<std::int64_t>(want[i], 1, kMaxNumber));
      }
    }
    out.push_back(std::move(b));
  }
}

// Reads a run of lists from line i into one or more list blocks (one per change between
// numbered and bulleted items) and returns the index of the last consumed line. An item's depth
// is the number of open items whose text column it reaches; a numbered item goes on counting the
// list of its depth unless a bulleted item, another delimiter or a shallower item came between,
// and otherwise starts at its own number. A text line right under an item (indented) goes on with
// its text; after one blank line, text indented to an item's text column is a continuation
// paragraph of that item. Anything else ends the run.
std::size_t parseLists(const std::vector<std::string_view>& lines, std::size_t i,
                       std::vector<Block>& out) {
  struct Sequence {
    bool numbered = false;
    char delim = 0;
    std::int64_t last = 0;
  };
  std::vector<std::size_t> cols;  // text column of the open item at each depth
  std::vector<Sequence> seqs;     // the list being counted at each depth
  std::vector<RawItem> raw;
  std::size_t last = i;
  bool after_blank = false;
  for (std::size_t j = i; j < lines.size(); ++j) {
    const std::string_view line = lines[j];
    const std::string_view t = TrimSpace(line);
    Marker m;
    if (listMarker(line, m)) {
      while (!cols.empty() && m.col < cols.back()) cols.pop_back();
      const std::size_t depth = cols.size();
      cols.push_back(m.text_col);
      seqs.resize(depth + 1);
      RawItem item;
      item.depth = static_cast<int>(std::min<std::size_t>(depth, std::numeric_limits<int>::max()));
      item.ordered = m.ordered;
      item.text = std::string(m.text);
      Sequence& seq = seqs[depth];
      if (m.ordered) {
        item.number = seq.numbered && seq.delim == m.delim ? seq.last + 1 : m.number;
        seq = Sequence{true, m.delim, item.number};
      } else {
        seq = Sequence{};
      }
      raw.push_back(std::move(item));
      last = j;
      after_blank = false;
      continue;
    }
    if (t.empty()) {
      if (after_blank) break;
      after_blank = true;
      continue;
    }
    HeadingLine h;
    if (opensFence(t) || isRule(t) || heading(t, h)) break;
    std::size_t bytes = 0;
    const std::size_t col = indentColumns(line, bytes);
    if (!after_blank) {
      if (col == 0) break;
      raw.back().text.push_back(' ');
      raw.back().text.append(t);
      last = j;
      continue;
    }
    std::size_t d = cols.size();
    while (d > 0 && cols[d - 1] > col) --d;
    if (d == 0) break;
    cols.resize(d);
    seqs.resize(d);
    RawItem para;
    para.depth = static_cast<int>(d - 1);
    para.continuation = true;
    para.text = std::string(t);
    raw.push_back(std::move(para));
    last = j;
    after_blank = false;
  }
  appendLists(raw, out);
  return last;
}

}  // namespace

std::string SpanText(const std::vector<Span>& spans) {
  std::string out;
  for (const Span& s : spans) out += s.Text;
  return out;
}

Document Parse(std::string_view markdown, std::string_view title) {
  Document doc;
  doc.Title = std::string(TrimSpace(title));

  // "\r\n" ends a line like "\n"; a lone "\r" stays part of the text.
  std::string text;
  text.reserve(markdown.size());
  for (std::size_t i = 0; i < markdown.size(); ++i) {
    if (markdown[i] == '\r' && i + 1 < markdown.size() && markdown[i + 1] == '\n') continue;
    text.push_back(markdown[i]);
  }
  std::vector<std::string_view> lines;
  {
    std::string_view rest = text;
    while (true) {
      const std::size_t nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      if (nl == npos) break;
      rest.remove_prefix(nl + 1);
    }
  }

  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = TrimSpace(lines[i]);
    if (opensFence(t)) {
      // A fence is closed by a run of its character at least as long as its own, so that a
      // longer fence can hold lines of a shorter one.
      const char fc = t[0];
      std::size_t n = 0;
      while (n < t.size() && t[n] == fc) ++n;
      Block b;
      b.Kind = Kind(KindCode);
      b.Lang = std::string(TrimSpace(t.substr(n)));
      std::size_t j = i + 1;
      for (; j < lines.size(); ++j) {
        const std::string_view u = TrimSpace(lines[j]);
        std::size_t k = 0;
        while (k < u.size() && u[k] == fc) ++k;
        if (k >= n) break;
        if (j > i + 1) b.Text.push_back('\n');
        b.Text.append(lines[j]);
      }
      doc.Blocks.push_back(std::move(b));
      i = j;  // the closing fence, or past the end
      continue;
    }
    if (t.empty()) continue;
    if (isRule(t)) {
      Block b;
      b.Kind = Kind(KindRule);
      doc.Blocks.push_back(std::move(b));
      continue;
    }
    HeadingLine h;
    if (heading(t, h)) {
      Block b;
      b.Kind = Kind(KindHeading);
      b.Level = h.level;
      b.Spans = inlineSpans(h.text);
      doc.Blocks.push_back(std::move(b));
      continue;
    }
    if (t.front() == '|' && i + 1 < lines.size() && isTableDelimiter(lines[i + 1])) {
      Block b;
      i = parseTable(lines, i, b);
      doc.Blocks.push_back(std::move(b));
      continue;
    }
    Marker m;
    if (listMarker(lines[i], m)) {
      i = parseLists(lines, i, doc.Blocks);
      continue;
    }
    std::string joined(t);
    std::size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      const std::string_view u = TrimSpace(lines[j]);
      HeadingLine hh;
      Marker mm;
      if (u.empty() || isRule(u) || opensFence(u) || heading(u, hh) || listMarker(lines[j], mm))
        break;
      joined.push_back(' ');
      joined.append(u);
    }
    Block b;
    b.Kind = Kind(KindParagraph);
    b.Spans = inlineSpans(joined);
    doc.Blocks.push_back(std::move(b));
    i = j - 1;
  }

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

}  // namespace dovrik::docgen
