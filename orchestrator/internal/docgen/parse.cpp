#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "docgen/document.h"
#include "docgen/list_numbers.h"
#include "docgen/markdown_inline.h"

namespace dovrik::docgen {

namespace {

using base::TrimSpace;

constexpr std::size_t npos = std::string_view::npos;

using Lines = std::vector<std::string_view>;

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

// The level of a heading underline ("===" gives 1, "---" gives 2) under a paragraph; 0 if none.
int setextLevel(std::string_view line) {
  std::size_t lead = 0;
  while (lead < line.size() && line[lead] == ' ') ++lead;
  if (lead > 3) return 0;
  const std::string_view t = TrimSpace(line);
  if (t.empty() || (t[0] != '=' && t[0] != '-')) return 0;
  if (t.find_first_not_of(t[0]) != npos) return 0;
  return t[0] == '=' ? 1 : 2;
}

// A block-quote line: at most three blanks, ">" and one optional blank, then the quoted text.
bool quoteLine(std::string_view line, std::string_view& inner) {
  std::size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  if (i >= line.size() || line[i] != '>') return false;
  ++i;
  if (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  inner = line.substr(i);
  return true;
}

// A list marker line, measured in columns (a tab runs to the next multiple of 4).
struct Marker {
  bool ordered = false;
  char delim = 0;            // '.' or ')' of a numbered marker
  std::int64_t number = 0;   // of a numbered marker
  std::size_t col = 0;       // column of the marker
  std::size_t text_col = 0;  // column where the item's text begins
  std::string_view text;     // the item's text, trailing blanks kept for line breaks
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

std::size_t indentOf(std::string_view line) {
  std::size_t bytes = 0;
  return indentColumns(line, bytes);
}

// Digits at s[i]: how many (at most max), with their value.
std::size_t digitsAt(std::string_view s, std::size_t i, std::size_t max, int& value) {
  std::size_t n = 0;
  value = 0;
  while (i + n < s.size() && n < max && s[i + n] >= '0' && s[i + n] <= '9') {
    value = value * 10 + (s[i + n] - '0');
    ++n;
  }
  if (i + n < s.size() && s[i + n] >= '0' && s[i + n] <= '9') return 0;
  return n;
}

// Whether a line opens with a full date as Korean is written, "2024. 3. 4.": a year is no list
// number, so such a line is text.
bool opensWithFullDate(std::string_view s) {
  int year = 0, month = 0, day = 0;
  std::size_t i = digitsAt(s, 0, 4, year);
  if (i != 4 || i >= s.size() || s[i] != '.') return false;
  auto blanks = [&](std::size_t& at) {
    const std::size_t from = at;
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
    return at > from;
  };
  ++i;
  if (!blanks(i)) return false;
  const std::size_t m = digitsAt(s, i, 2, month);
  if (m == 0 || month < 1 || month > 12) return false;
  i += m;
  if (i >= s.size() || s[i] != '.') return false;
  ++i;
  if (!blanks(i)) return false;
  const std::size_t d = digitsAt(s, i, 2, day);
  if (d == 0 || day < 1 || day > 31) return false;
  i += d;
  if (i >= s.size() || s[i] != '.') return false;
  ++i;
  return i == s.size() || s[i] == ' ' || s[i] == '\t';
}

// A line that begins with a full date at its first column starts a paragraph of its own: dates
// written one a line stay one a line.
bool datedLine(std::string_view line) { return opensWithFullDate(line); }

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
    if (opensWithFullDate(rest)) return false;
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
  out.text = rest.substr(std::min(width + blanks, rest.size()));
  return true;
}

// A list item may interrupt a paragraph only when it has text and, numbered, starts at 1.
bool interruptsParagraph(const Marker& m) {
  return !TrimSpace(m.text).empty() && (!m.ordered || m.number == 1);
}

// The raw texts of a table row's cells: a row's cells end at every "|" that is neither escaped
// nor inside a code span; then, as in the usual table syntax, "\|" stands for "|" everywhere in
// the cell, code spans included.
std::vector<std::string> rowCells(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (!t.empty() && t.front() == '|') t.remove_prefix(1);
  if (!t.empty() && t.back() == '|' && !EscapedAt(t, t.size() - 1)) t.remove_suffix(1);
  std::vector<std::string> cells;
  BacktickRuns ticks(t);
  auto end_cell = [&](std::size_t from, std::size_t to) {
    const std::string_view raw = t.substr(from, to - from);
    if (raw.find('\\') == npos) {
      cells.emplace_back(TrimSpace(raw));
      return;
    }
    std::string cell;
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '\\' && k + 1 < raw.size() && (raw[k + 1] == '|' || raw[k + 1] == '\\')) {
        if (raw[k + 1] == '\\') cell.push_back('\\');
        cell.push_back(raw[k + 1]);
        ++k;
        continue;
      }
      cell.push_back(raw[k]);
    }
    cells.emplace_back(TrimSpace(cell));
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '\\' && i + 1 < t.size() && MarkdownEscapable(t[i + 1])) {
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

std::vector<Cell> tableRow(std::string_view line) {
  std::vector<Cell> cells;
  for (const std::string& raw : rowCells(line)) cells.push_back(Cell{InlineSpans(raw)});
  return cells;
}

// The number of columns a table delimiter row ("| --- | :-: |", "--|--") sets; 0 when the line
// is none. Without a "|" a line of dashes is a rule or a heading underline instead.
std::size_t delimiterColumns(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (t.find('|') == npos) return 0;
  if (t.front() == '|') t.remove_prefix(1);
  if (!t.empty() && t.back() == '|') t.remove_suffix(1);
  std::size_t n = 0;
  while (true) {
    const std::size_t bar = t.find('|');
    std::string_view cell = TrimSpace(t.substr(0, bar));
    if (!cell.empty() && cell.front() == ':') cell.remove_prefix(1);
    if (!cell.empty() && cell.back() == ':') cell.remove_suffix(1);
    if (cell.empty() || cell.find_first_not_of('-') != npos) return 0;
    ++n;
    if (bar == npos) return n;
    t.remove_prefix(bar + 1);
  }
}

// The alignment each column of a delimiter row asks for: ":--" left, ":-:" centred, "--:" right.
std::vector<Align> delimiterAligns(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (!t.empty() && t.front() == '|') t.remove_prefix(1);
  if (!t.empty() && t.back() == '|') t.remove_suffix(1);
  std::vector<Align> out;
  while (true) {
    const std::size_t bar = t.find('|');
    const std::string_view cell = TrimSpace(t.substr(0, bar));
    const bool left = cell.starts_with(':'), right = cell.size() > 1 && cell.ends_with(':');
    out.push_back(left && right ? Align::kCenter
                  : right       ? Align::kRight
                  : left        ? Align::kLeft
                                : Align::kDefault);
    if (bar == npos) break;
    t.remove_prefix(bar + 1);
  }
  while (!out.empty() && out.back() == Align::kDefault) out.pop_back();
  return out;
}

bool hasUnescapedBar(std::string_view t) {
  for (std::size_t i = t.find('|'); i != npos; i = t.find('|', i + 1)) {
    if (!EscapedAt(t, i)) return true;
  }
  return false;
}

// Whether lines[i] is a table's header row: a delimiter row with as many columns follows. Only a
// table inside a list item may be indented more than three columns.
bool tableStartsAt(const Lines& lines, std::size_t i, bool in_item = false) {
  if (i + 1 >= lines.size() || (!in_item && indentOf(lines[i]) > 3)) return false;
  const std::string_view t = TrimSpace(lines[i]);
  if (t.empty() || !hasUnescapedBar(t)) return false;
  const std::size_t n = delimiterColumns(lines[i + 1]);
  return n > 0 && rowCells(t).size() == n;
}

bool opensFence(std::string_view t) { return t.starts_with("```") || t.starts_with("~~~"); }

// Whether a line begins a block of another kind, which ends a table or, when in_paragraph, a
// paragraph (which only some list items may interrupt).
bool startsOtherBlock(const Lines& lines, std::size_t j, bool in_paragraph) {
  const std::string_view u = TrimSpace(lines[j]);
  HeadingLine h;
  std::string_view inner;
  Marker m;
  return isRule(u) || opensFence(u) || heading(u, h) || quoteLine(lines[j], inner) ||
         (listMarker(lines[j], m) && (!in_paragraph || interruptsParagraph(m)));
}

// A table from its header row at line i; rows go on until a blank line, a line that begins
// another block or, for a table inside a list item, a line indented less than min_col. Returns
// the index of the last consumed line.
std::size_t parseTable(const Lines& lines, std::size_t i, std::size_t min_col, Block& b) {
  b.Kind = Kind(KindTable);
  b.Rows.push_back(tableRow(lines[i]));
  b.Aligns = delimiterAligns(lines[i + 1]);
  std::size_t last = i + 1;
  for (std::size_t j = i + 2; j < lines.size(); ++j) {
    if (TrimSpace(lines[j]).empty() || indentOf(lines[j]) < min_col ||
        startsOtherBlock(lines, j, false) || datedLine(lines[j])) {
      break;
    }
    b.Rows.push_back(tableRow(lines[j]));
    last = j;
  }
  return last;
}

// A paragraph's lines joined: a line ending in a backslash or in two blanks breaks the line
// ("\n"), any other line end is a blank.
std::string joinParagraphLines(const Lines& raw) {
  std::string out;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    std::string_view line = raw[k];
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    bool hard = false;
    if (k + 1 < raw.size()) {
      std::size_t blanks = 0;
      while (blanks < line.size() && line[line.size() - 1 - blanks] == ' ') ++blanks;
      if (blanks >= 2) {
        hard = true;
      } else if (blanks == 0 && !line.empty() && line.back() == '\\' &&
                 !EscapedAt(line, line.size() - 1)) {
        hard = true;
        line.remove_suffix(1);
      }
    }
    out.append(TrimSpace(line));
    if (k + 1 < raw.size()) out.push_back(hard ? '\n' : ' ');
  }
  return out;
}

// One item, continuation paragraph or table of a run of lists, before its text is read.
struct RawItem {
  int depth = 0;
  bool ordered = false;
  bool continuation = false;
  std::int64_t number = 0;  // what a numbered item shows
  TaskBox box = TaskBox::kNone;
  Lines lines;
  // Blocks inside the item (a table, a code block or a quote) instead of text.
  bool is_block = false;
  std::vector<Block> blocks;
};

// A task list box at the start of an item's text ("[ ] ", "[x] "): the box, with the text after
// it left in text.
TaskBox taskBox(std::string_view& text) {
  if (text.size() < 5 || text[0] != '[' || text[2] != ']' || (text[3] != ' ' && text[3] != '\t'))
    return TaskBox::kNone;
  const char c = text[1];
  if (c != ' ' && c != 'x' && c != 'X') return TaskBox::kNone;
  std::string_view rest = text.substr(4);
  if (TrimSpace(rest).empty()) return TaskBox::kNone;
  text = rest;
  return c == ' ' ? TaskBox::kOpen : TaskBox::kDone;
}

void appendLists(std::vector<RawItem>& raw, std::vector<Block>& out) {
  std::size_t k = 0;
  while (k < raw.size()) {
    if (raw[k].is_block) {
      for (Block& b : raw[k].blocks) {
        b.ListDepth = raw[k].depth + 1;
        out.push_back(std::move(b));
      }
      ++k;
      continue;
    }
    Block b;
    b.Kind = Kind(KindList);
    b.Ordered = raw[k].ordered;
    std::vector<std::int64_t> want;
    for (;
         k < raw.size() && !raw[k].is_block && (raw[k].continuation || raw[k].ordered == b.Ordered);
         ++k) {
      ListItem item;
      item.Indent = raw[k].depth;
      item.Spans = InlineSpans(joinParagraphLines(raw[k].lines));
      item.Continuation = raw[k].continuation;
      item.Box = raw[k].box;
      b.Items.push_back(std::move(item));
      want.push_back(raw[k].number);
    }
    if (b.Ordered) {
      // The start, and a number wherever counting within the block would show another one (an
      // item that goes on with a list of an earlier block, or a nested list's own start).
      constexpr std::int64_t kMaxNumber = std::numeric_limits<int>::max();
      std::size_t first = 0;
      while (first < b.Items.size() && b.Items[first].Continuation) ++first;
      if (first < b.Items.size()) {
        b.Start = static_cast<int>(std::clamp<std::int64_t>(want[first], 0, kMaxNumber));
      }
      const std::vector<std::int64_t> counted = ListNumbers(b);
      for (std::size_t i = 0; i < b.Items.size(); ++i) {
        if (b.Items[i].Continuation || counted[i] == want[i]) continue;
        b.Items[i].Number = static_cast<int>(std::clamp<std::int64_t>(want[i], 0, kMaxNumber));
      }
    }
    out.push_back(std::move(b));
  }
}

void parseBlocks(const Lines& lines, std::vector<Block>& out);
std::size_t parseQuote(const Lines& lines, std::size_t i, std::vector<Block>& out);

// The line without up to cols columns of its indentation.
std::string_view stripColumns(std::string_view line, std::size_t cols) {
  std::size_t col = 0, i = 0;
  while (i < line.size() && col < cols && (line[i] == ' ' || line[i] == '\t')) {
    col += line[i] == '\t' ? 4 - col % 4 : 1;
    ++i;
  }
  return line.substr(i);
}

// A fenced code block or a block quote that opens at line j inside a list item whose text begins
// at column item_col: its lines, without the item's indent, read as blocks of their own. Returns
// the index of the last consumed line, or npos when no such block opens there.
std::size_t parseItemBlock(const Lines& lines, std::size_t j, std::size_t item_col,
                           std::vector<Block>& out) {
  const std::string_view first = stripColumns(lines[j], item_col);
  const std::string_view t = TrimSpace(first);
  std::string_view inner;
  Lines sub;
  if (opensFence(t) && indentOf(first) <= 3) {
    const char fc = t[0];
    std::size_t n = 0;
    while (n < t.size() && t[n] == fc) ++n;
    sub.push_back(first);
    std::size_t k = j + 1;
    // The block ends at its closing fence, or where a line leaves the item.
    for (; k < lines.size(); ++k) {
      const std::string_view u = TrimSpace(lines[k]);
      if (!u.empty() && indentOf(lines[k]) < item_col) break;
      sub.push_back(stripColumns(lines[k], item_col));
      std::size_t c = 0;
      while (c < u.size() && u[c] == fc) ++c;
      if (c >= n) {
        ++k;
        break;
      }
    }
    parseBlocks(sub, out);
    return k - 1;
  }
  if (!quoteLine(first, inner)) return npos;
  // The quote ends by a blank line at the latest, often much sooner: its lines are taken a
  // growing slice at a time, so that a long run of items, each with a short quote, costs linear
  // time. A slice is enough when the quote ended inside it with a line to look ahead to.
  std::vector<Block> got;
  for (std::size_t want = 64;; want *= 2) {
    sub.clear();
    got.clear();
    std::size_t k = j;
    for (; k < lines.size() && k - j < want && !TrimSpace(lines[k]).empty(); ++k) {
      sub.push_back(stripColumns(lines[k], item_col));
    }
    const std::size_t last = parseQuote(sub, 0, got);
    if (last + 2 < sub.size() || k >= lines.size() || TrimSpace(lines[k]).empty()) {
      for (Block& b : got) out.push_back(std::move(b));
      return j + last;
    }
  }
}

// Reads a run of lists from line i into one or more list blocks (one per change between
// numbered and bulleted items, and around a table inside an item) and returns the index of the
// last consumed line. An item's depth is the number of open items whose text column it reaches;
// a numbered item goes on counting the list of its depth unless a bulleted item, another
// delimiter or a shallower item came between, and otherwise starts at its own number. A text
// line right under an item (indented) goes on with its text, and a table there belongs to the
// item; after one blank line, text or a table indented to an item's text column is a
// continuation of that item. Anything else ends the run.
std::size_t parseLists(const Lines& lines, std::size_t i, std::vector<Block>& out) {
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
      std::string_view text = m.text;
      item.box = taskBox(text);
      item.lines.push_back(text);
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
    const std::size_t col = indentOf(line);
    // The item this line belongs to: the deepest whose text column it reaches.
    std::size_t d = cols.size();
    while (d > 0 && cols[d - 1] > col) --d;
    // A code block or a quote opens at the item's text column, at any depth.
    if (d > 0) {
      RawItem nested;
      nested.depth = static_cast<int>(d - 1);
      nested.is_block = true;
      const std::size_t end = parseItemBlock(lines, j, cols[d - 1], nested.blocks);
      if (end != npos) {
        cols.resize(d);
        seqs.resize(d);
        raw.push_back(std::move(nested));
        last = j = end;
        after_blank = false;
        continue;
      }
    }
    HeadingLine h;
    std::string_view inner;
    if (opensFence(t) || isRule(t) || heading(t, h) || quoteLine(line, inner)) break;
    if (!after_blank && col == 0) break;
    if (d == 0) {
      if (after_blank) break;
      d = 1;
    }
    if (tableStartsAt(lines, j, true)) {
      cols.resize(d);
      seqs.resize(d);
      RawItem table;
      table.depth = static_cast<int>(d - 1);
      table.is_block = true;
      table.blocks.emplace_back();
      last = parseTable(lines, j, std::min(col, cols[d - 1]), table.blocks.back());
      raw.push_back(std::move(table));
      j = last;
      after_blank = false;
      continue;
    }
    if (!after_blank && !raw.back().is_block) {
      raw.back().lines.push_back(line);
      last = j;
      continue;
    }
    cols.resize(d);
    seqs.resize(d);
    RawItem para;
    para.depth = static_cast<int>(d - 1);
    para.ordered = raw.back().ordered;
    para.continuation = true;
    para.lines.push_back(line);
    raw.push_back(std::move(para));
    last = j;
    after_blank = false;
  }
  appendLists(raw, out);
  return last;
}

// A block quote from line i: its lines without their ">" and the lines that go on its last
// paragraph without one, read as blocks of their own. Returns the index of the last consumed
// line.
std::size_t parseQuote(const Lines& lines, std::size_t i, std::vector<Block>& out) {
  Lines inner;
  std::size_t j = i;
  const std::size_t quote_col = indentOf(lines[i]);
  bool in_fence = false;
  bool in_table = false;  // the quoted lines since the last blank one hold a table
  for (; j < lines.size(); ++j) {
    std::string_view q;
    if (quoteLine(lines[j], q)) {
      const std::string_view t = TrimSpace(q);
      if (opensFence(t)) in_fence = !in_fence;
      if (t.empty()) {
        in_table = false;
      } else if (!inner.empty() && delimiterColumns(q) > 0 && hasUnescapedBar(inner.back())) {
        in_table = true;
      }
      inner.push_back(q);
      continue;
    }
    // Only a paragraph goes on with lines that lack the ">". A list marker there starts an item of
    // the list around the quote, or a list after it, unless it is indented as code would be.
    Marker m;
    if (listMarker(lines[j], m) && m.col < quote_col + 4) break;
    HeadingLine h;
    const std::string_view prev = inner.empty() ? std::string_view() : TrimSpace(inner.back());
    const bool lazy = !in_fence && !in_table && !prev.empty() && !heading(prev, h) &&
                      !isRule(prev) && !TrimSpace(lines[j]).empty() &&
                      !startsOtherBlock(lines, j, true) && !tableStartsAt(lines, j) &&
                      !datedLine(lines[j]);
    if (!lazy) break;
    inner.push_back(lines[j]);
  }
  std::vector<Block> blocks;
  parseBlocks(inner, blocks);
  for (Block& b : blocks) {
    ++b.Quote;
    out.push_back(std::move(b));
  }
  return j - 1;
}

void parseBlocks(const Lines& lines, std::vector<Block>& out) {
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
      out.push_back(std::move(b));
      i = j;  // the closing fence, or past the end
      continue;
    }
    if (t.empty()) continue;
    std::string_view inner;
    if (quoteLine(lines[i], inner)) {
      i = parseQuote(lines, i, out);
      continue;
    }
    if (isRule(t)) {
      Block b;
      b.Kind = Kind(KindRule);
      out.push_back(std::move(b));
      continue;
    }
    HeadingLine h;
    if (heading(t, h)) {
      Block b;
      b.Kind = Kind(KindHeading);
      b.Level = h.level;
      b.Spans = InlineSpans(h.text);
      out.push_back(std::move(b));
      continue;
    }
    if (tableStartsAt(lines, i)) {
      Block b;
      i = parseTable(lines, i, 0, b);
      out.push_back(std::move(b));
      continue;
    }
    Marker m;
    if (listMarker(lines[i], m)) {
      i = parseLists(lines, i, out);
      continue;
    }
    Lines para{lines[i]};
    int setext = 0;
    std::size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      if (TrimSpace(lines[j]).empty()) break;
      setext = setextLevel(lines[j]);
      if (setext > 0 || startsOtherBlock(lines, j, true) || tableStartsAt(lines, j) ||
          datedLine(lines[j])) {
        break;
      }
      para.push_back(lines[j]);
    }
    Block b;
    b.Kind = Kind(setext > 0 ? KindHeading : KindParagraph);
    b.Level = setext;
    b.Spans = InlineSpans(joinParagraphLines(para));
    out.push_back(std::move(b));
    i = setext > 0 ? j : j - 1;
  }
}

// A note's definition, "[^label]: text" with at most three blanks before it: its label and the
// text after the colon.
bool noteDefinition(std::string_view line, std::string_view& label, std::string_view& text) {
  std::size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  if (line.substr(i, 2) != "[^") return false;
  const std::size_t close = line.find("]:", i + 2);
  if (close == npos || close == i + 2 || close - i - 2 > kMaxNoteLabel) return false;
  label = line.substr(i + 2, close - i - 2);
  if (label.find_first_of(" \t[]") != npos) return false;
  text = line.substr(close + 2);
  return true;
}

// Labels match as link labels do, without regard to case.
std::string noteKey(std::string_view label) { return base::ToLowerASCII(label); }

struct NoteSource {
  std::string key;
  std::string text;  // paragraphs joined with line breaks
};

// Takes the note definitions out of the lines (they become blank, so that the blocks around them
// keep their bounds). A definition opens at the start, after a blank line or after another
// definition, outside code fences; lines indented four columns go on with it (after a blank line
// as a paragraph of its own), and so do lines right under it that begin no other block.
std::vector<NoteSource> takeNoteDefinitions(Lines& lines) {
  std::vector<NoteSource> out;
  char fence = 0;
  std::size_t fence_len = 0;
  bool may_open = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = TrimSpace(lines[i]);
    if (fence != 0) {
      std::size_t k = 0;
      while (k < t.size() && t[k] == fence) ++k;
      if (k >= fence_len) fence = 0;
      continue;
    }
    if (opensFence(t)) {
      fence = t[0];
      fence_len = 0;
      while (fence_len < t.size() && t[fence_len] == fence) ++fence_len;
      may_open = false;
      continue;
    }
    std::string_view label, text;
    if (!may_open || !noteDefinition(lines[i], label, text)) {
      may_open = t.empty();
      continue;
    }
    Lines para{text};
    std::string body;
    auto endParagraph = [&] {
      if (para.empty()) return;
      if (!body.empty()) body.push_back('\n');
      body += joinParagraphLines(para);
      para.clear();
    };
    lines[i] = {};
    std::size_t k = i + 1;
    while (k < lines.size()) {
      if (TrimSpace(lines[k]).empty()) {
        std::size_t n = k + 1;
        while (n < lines.size() && TrimSpace(lines[n]).empty()) ++n;
        if (n >= lines.size() || indentOf(lines[n]) < 4) break;
        endParagraph();
        for (; k < n; ++k) lines[k] = {};
      }
      std::string_view other_label, other_text;
      const bool goes_on =
          indentOf(lines[k]) >= 4 || (!para.empty() && !startsOtherBlock(lines, k, true) &&
                                      !noteDefinition(lines[k], other_label, other_text));
      if (!goes_on) break;
      para.push_back(lines[k]);
      lines[k] = {};
      ++k;
    }
    endParagraph();
    out.push_back(NoteSource{noteKey(label), std::move(body)});
    i = k - 1;
    may_open = true;
  }
  return out;
}

// Numbers the notes in the order of their first reference and gives each reference its note's
// number; a reference to a label no note has is its text again.
class NoteNumbers {
 public:
  explicit NoteNumbers(std::vector<NoteSource> sources) : sources_(std::move(sources)) {
    numbers_.resize(sources_.size(), 0);
    // The first definition of a label is the one that counts.
    for (std::size_t i = sources_.size(); i-- > 0;) by_key_[sources_[i].key] = i;
  }

  void Resolve(std::vector<Span>& spans) {
    if (std::none_of(spans.begin(), spans.end(),
                     [](const Span& sp) { return sp.Note == kUnresolvedNote; })) {
      return;
    }
    std::vector<Span> out;
    out.reserve(spans.size());
    for (Span& sp : spans) {
      if (sp.Note == kUnresolvedNote) {
        const auto it = by_key_.find(noteKey(sp.Text));
        if (it != by_key_.end()) {
          int& n = numbers_[it->second];
          if (n == 0) {
            order_.push_back(it->second);
            n = static_cast<int>(order_.size());
          }
          sp.Note = n;
          out.push_back(std::move(sp));
          continue;
        }
        sp.Note = 0;
        sp.Text = "[^" + sp.Text + "]";
      }
      Span* prev = out.empty() ? nullptr : &out.back();
      if (prev != nullptr && prev->Note == 0 && !prev->Code && !sp.Code && prev->Bold == sp.Bold &&
          prev->Italic == sp.Italic && prev->Strike == sp.Strike) {
        prev->Text += sp.Text;
        continue;
      }
      out.push_back(std::move(sp));
    }
    spans = std::move(out);
  }

  // The texts of the notes referred to, in their order; a note may refer to a later one.
  std::vector<std::vector<Span>> Notes() {
    std::vector<std::vector<Span>> notes;
    for (std::size_t k = 0; k < order_.size(); ++k) {
      std::vector<Span> spans = InlineSpans(sources_[order_[k]].text);
      Resolve(spans);
      notes.push_back(std::move(spans));
    }
    return notes;
  }

 private:
  std::vector<NoteSource> sources_;
  std::vector<int> numbers_;  // per source; 0 until it is referred to
  std::vector<std::size_t> order_;
  std::unordered_map<std::string, std::size_t> by_key_;
};

void resolveNotes(std::vector<NoteSource> sources, Document& doc) {
  NoteNumbers numbers(std::move(sources));
  for (Block& b : doc.Blocks) {
    numbers.Resolve(b.Spans);
    for (ListItem& it : b.Items) numbers.Resolve(it.Spans);
    for (auto& row : b.Rows) {
      for (Cell& c : row) numbers.Resolve(c.Spans);
    }
  }
  doc.Notes = numbers.Notes();
}

}  // namespace

std::string SpanText(const std::vector<Span>& spans) {
  std::string out;
  for (const Span& s : spans) {
    if (s.Note <= 0) out += s.Text;
  }
  return out;
}

Document Parse(std::string_view markdown, std::string_view title) {
  Document doc;
  doc.Title = std::string(TrimSpace(title));

  // "\r\n" ends a line like "\n"; a lone "\r" stays part of the text.
  std::string text;
  text.reserve(markdown.size());
  for (std::size_t i = 0; i < markdown.size();) {
    const std::size_t cr = markdown.find('\r', i);
    const std::size_t end = cr == npos ? markdown.size() : cr;
    text.append(markdown, i, end - i);
    if (end == markdown.size()) break;
    if (end + 1 >= markdown.size() || markdown[end + 1] != '\n') text.push_back('\r');
    i = end + 1;
  }
  Lines lines;
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  {
    std::string_view rest = text;
    while (true) {
      const std::size_t nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      if (nl == npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  std::vector<NoteSource> notes = takeNoteDefinitions(lines);
  parseBlocks(lines, doc.Blocks);
  resolveNotes(std::move(notes), doc);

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
