#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "docgen/document.h"
#include "docgen/list_numbers.h"
#include "docgen/table_shape.h"

namespace dovrik::docgen {

namespace {

int clampDepth(int indent) { return std::clamp(indent, 0, kMaxListDepth); }

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of a character reference "&…;" starting at s[i] == '&', or 0 when there is none:
// &#[0-9]{1,8}; | &#[xX][0-9a-fA-F]{1,6}; | &[a-zA-Z][a-zA-Z0-9]{1,31};
std::size_t charRef(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  auto run = [&](std::size_t from, auto pred) {
    std::size_t k = from;
    while (k < s.size() && pred(s[k])) ++k;
    return k - from;
  };
  auto closed = [&](std::size_t end) { return end < s.size() && s[end] == ';'; };
  if (j < s.size() && s[j] == '#') {
    const std::size_t d = run(j + 1, isDigit);
    if (d >= 1 && d <= 8 && closed(j + 1 + d)) return d + 3;
    if (j + 1 < s.size() && (s[j + 1] == 'x' || s[j + 1] == 'X')) {
      const std::size_t h = run(j + 2, isHex);
      if (h >= 1 && h <= 6 && closed(j + 2 + h)) return h + 4;
    }
    return 0;
  }
  if (j < s.size() && isAlpha(s[j])) {
    const std::size_t a = run(j + 1, [](char c) { return isAlpha(c) || isDigit(c); });
    if (a >= 1 && a <= 31 && closed(j + 1 + a)) return a + 3;
  }
  return 0;
}

void escapeMarkdown(std::string_view s, std::string& out) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case '\\':
      case '*':
      case '_':
      case '`':
      case '[':
      case ']':
        out.push_back('\\');
        out.push_back(c);
        break;
      case '~':
        // Two tildes strike through; one is text, as in "3~5일".
        if ((i > 0 && s[i - 1] == '~') || (i + 1 < s.size() && s[i + 1] == '~'))
          out.push_back('\\');
        out.push_back(c);
        break;
      case '&': {
        const std::size_t n = charRef(s, i);
        if (n > 0) {
          out.push_back('\\');
          out.append(s.substr(i, n));
          i += n - 1;
        } else {
          out.push_back(c);
        }
        break;
      }
      default:
        out.push_back(c);
    }
  }
}

void emphasise(std::string_view text, std::string_view marker, std::string& out) {
  std::size_t b = 0, e = text.size();
  while (b < e && isWS(text[b])) ++b;
  while (e > b && isWS(text[e - 1])) --e;
  if (marker.empty() || b == e) {
    out.append(text);
    return;
  }
  out.append(text.substr(0, b));
  out.append(marker);
  out.append(text.substr(b, e - b));
  out.append(marker);
  out.append(text.substr(e));
}

std::size_t longestRun(std::string_view s, char c) {
  std::size_t best = 0, run = 0;
  for (char x : s) {
    run = x == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// A code span is delimited by more backticks than any run in its text, padded with a blank where
// its text begins or ends with a backtick or with blanks a reader would take off.
void codeSpan(std::string_view text, std::string& out) {
  const std::size_t n = longestRun(text, '`') + 1;
  const bool pad = text.starts_with('`') || text.ends_with('`') ||
                   (text.size() >= 2 && text.front() == ' ' && text.back() == ' ' &&
                    text.find_first_not_of(' ') != std::string_view::npos);
  out.append(n, '`');
  if (pad) out.push_back(' ');
  // A code span cannot break its line.
  for (char c : text) out.push_back(c == '\n' ? ' ' : c);
  if (pad) out.push_back(' ');
  out.append(n, '`');
}

std::string inlineMarkdown(const std::vector<Span>& spans) {
  std::vector<Span> merged;
  for (const Span& s : spans) {
    if (s.Text.empty()) continue;
    if (!merged.empty() && merged.back().Bold == s.Bold && merged.back().Italic == s.Italic &&
        merged.back().Code == s.Code && merged.back().Strike == s.Strike) {
      merged.back().Text += s.Text;
    } else {
      merged.push_back(s);
    }
  }
  std::string out;
  std::string esc;
  std::string struck;
  for (const Span& s : merged) {
    if (s.Code) {
      if (!s.Strike) {
        codeSpan(s.Text, out);
        continue;
      }
      struck.clear();
      codeSpan(s.Text, struck);
      emphasise(struck, "~~", out);
      continue;
    }
    esc.clear();
    escapeMarkdown(s.Text, esc);
    if (s.Strike) {
      struck.clear();
      emphasise(esc, "~~", struck);
      esc.swap(struck);
    }
    std::string_view marker;
    if (s.Bold && s.Italic) {
      marker = "***";
    } else if (s.Bold) {
      marker = "**";
    } else if (s.Italic) {
      marker = "*";
    }
    emphasise(esc, marker, out);
  }
  return out;
}

bool allOf(std::string_view s, char c) {
  return std::all_of(s.begin(), s.end(), [c](char x) { return x == c; });
}

void escapeBlockStart(std::string_view line, std::string& out) {
  std::size_t b = 0;
  while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
  line.remove_prefix(b);
  if (line.empty()) return;
  auto endOrBlank = [&](std::size_t k) {
    return k >= line.size() || line[k] == ' ' || line[k] == '\t';
  };
  bool escape = false;
  switch (line[0]) {
    case '#': {
      std::size_t n = 0;
      while (n < line.size() && line[n] == '#') ++n;
      escape = n <= 6 && endOrBlank(n);
      break;
    }
    case '+':
    case '-':
      escape = line.size() == 1 || line[1] == ' ' || line[1] == '\t' || allOf(line, '-');
      break;
    case '<':
    case '>':
    case '|':
      escape = true;
      break;
    case '=':
      escape = allOf(line, '=');
      break;
    case '~':
      escape = line.starts_with("~~~");
      break;
    default:
      break;
  }
  if (escape) {
    out.push_back('\\');
    out.append(line);
    return;
  }
  std::size_t d = 0;
  while (d < line.size() && isDigit(line[d])) ++d;
  if (d > 0 && d < line.size() && (line[d] == '.' || line[d] == ')') && endOrBlank(d + 1)) {
    out.append(line.substr(0, d));
    out.push_back('\\');
    out.append(line.substr(d));
    return;
  }
  out.append(line);
}

// Each "\n" of the text is a line break: the line before it ends in a backslash.
// indent goes before each line after a break, so that a list item's text stays in its item.
void blockSafe(std::string_view text, std::string& out, std::size_t indent = 0) {
  while (true) {
    const std::size_t nl = text.find('\n');
    escapeBlockStart(text.substr(0, nl), out);
    if (nl == std::string_view::npos) break;
    out += "\\\n";
    out.append(indent, ' ');
    text.remove_prefix(nl + 1);
  }
}

// Numbering state of a run of adjacent list blocks. A restarted or jumping sequence at one depth
// flips that depth's delimiter between "." and ")" so that a Markdown reader starts a new list
// there with the right first number.
struct ListRun {
  struct Depth {
    bool used = false;
    bool hasLast = false;
    std::int64_t last = 0;
    bool paren = false;
  };
  std::vector<Depth> depths = std::vector<Depth>(kMaxListDepth + 1);

  bool used(int d) const { return depths[static_cast<std::size_t>(d)].used; }

  std::string marker(int d, const std::string& m, std::int64_t n, bool numbered) {
    const int e = (d == 0 || used(d - 1)) ? d : 0;
    depths[static_cast<std::size_t>(d)].used = true;
    for (std::size_t k = static_cast<std::size_t>(e) + 1; k < depths.size(); ++k) {
      if (depths[k].hasLast) {
        depths[k].hasLast = false;
        depths[k].last = 0;
        depths[k].paren = false;
      }
    }
    Depth& de = depths[static_cast<std::size_t>(e)];
    if (!numbered) {
      de.hasLast = false;
      de.last = 0;
      return m;
    }
    if (de.hasLast && de.last > 0 && n != de.last + 1) de.paren = !de.paren;
    de.hasLast = true;
    de.last = n;
    if (!de.paren) return m;
    std::string out = m;
    if (!out.empty() && out.back() == '.') out.pop_back();
    out.push_back(')');
    return out;
  }
};

// Column state of a run of list blocks: entry d is the indentation of an item at depth d.
struct ListCols {
  std::vector<std::size_t> cols{0};

  std::size_t place(int depth, std::size_t k, const std::vector<std::size_t>& widest, bool orphan) {
    const auto d = static_cast<std::size_t>(depth);
    while (cols.size() <= d) {
      const std::size_t before = cols.size() - 1;
      std::size_t w = before < widest.size() ? widest[before] : 0;
      if (w < 1) w = 1;
      cols.push_back(cols.back() + w + 1);
    }
    std::size_t ind = cols[d];
    if (orphan && ind > 3) {
      ind = 3;
      cols[d] = 3;
    }
    cols.resize(d + 1);
    cols.push_back(ind + k + 1);
    return ind;
  }
};

std::vector<std::string> listMarkers(const Block& b, const std::vector<std::int64_t>& nums) {
  std::vector<std::string> out;
  out.reserve(b.Items.size());
  for (std::size_t i = 0; i < b.Items.size(); ++i) {
    if (b.Items[i].Continuation) {
      out.emplace_back();
    } else if (b.Ordered && b.Items[i].Marker.empty()) {
      out.push_back(fmt::format("{}.", nums[i]));
    } else {
      out.emplace_back("-");
    }
  }
  return out;
}

std::string itemText(const ListItem& item) {
  std::string text = inlineMarkdown(item.Spans);
  if (item.Box != TaskBox::kNone) text.insert(0, item.Box == TaskBox::kDone ? "[x] " : "[ ] ");
  if (item.Marker.empty()) return text;
  if (text.empty()) return item.Marker;
  return item.Marker + " " + text;
}

void writeList(const Block& b, ListRun& run, ListCols& cols, std::string& out) {
  const std::vector<std::int64_t> nums = ListNumbers(b);
  const std::vector<std::string> markers = listMarkers(b, nums);
  std::vector<std::size_t> widest(kMaxListDepth + 1, 0);
  for (std::size_t i = 0; i < b.Items.size(); ++i) {
    auto& w = widest[static_cast<std::size_t>(clampDepth(b.Items[i].Indent))];
    w = std::max(w, markers[i].size());
  }
  for (std::size_t i = 0; i < b.Items.size(); ++i) {
    const ListItem& item = b.Items[i];
    const int d = clampDepth(item.Indent);
    if (item.Continuation) {
      // A paragraph of its own, at the text column of the item it goes on from.
      const auto next = static_cast<std::size_t>(d) + 1;
      out.push_back('\n');
      const std::size_t col = next < cols.cols.size() ? cols.cols[next] : cols.cols.back();
      out.append(col, ' ');
      blockSafe(inlineMarkdown(item.Spans), out, col);
      out += "\n\n";
      continue;
    }
    const bool orphan = d > 0 && !run.used(d - 1);
    const std::string printed =
        run.marker(d, markers[i], nums[i], b.Ordered && item.Marker.empty());
    const std::size_t ind = cols.place(d, printed.size(), widest, orphan);
    out.append(ind, ' ');
    out += printed;
    out.push_back(' ');
    blockSafe(itemText(item), out, ind + printed.size() + 1);
    out.push_back('\n');
  }
}

// A table; indent goes before each of its lines (a table inside a list item).
void writeTable(const Block& b, std::size_t indent, std::string& out) {
  const std::size_t n = TableColumns(b.Rows);
  if (n == 0) return;
  for (std::size_t r = 0; r < b.Rows.size(); ++r) {
    out.append(indent, ' ');
    out += "| ";
    for (std::size_t c = 0; c < n; ++c) {
      if (c > 0) out += " | ";
      for (char ch : inlineMarkdown(TableCell(b.Rows[r], c, n))) {
        if (ch == '|') out.push_back('\\');
        // A line break would end the row.
        out.push_back(ch == '\n' ? ' ' : ch);
      }
    }
    out += " |\n";
    if (r == 0) {
      out.append(indent, ' ');
      out.push_back('|');
      for (std::size_t c = 0; c < n; ++c) out += " --- |";
      out.push_back('\n');
    }
  }
}

void writeHeading(const Block& b, std::string& out) {
  out.append(static_cast<std::size_t>(std::clamp(b.Level, 1, 6)), '#');
  out.push_back(' ');
  std::string text = inlineMarkdown(b.Spans);
  // A heading is one line.
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && isWS(text.back())) text.pop_back();
  // A closing run of "#" after a blank would be taken off by a reader.
  std::size_t k = text.size();
  while (k > 0 && text[k - 1] == '#') --k;
  if (k < text.size() && (k == 0 || text[k - 1] == ' ' || text[k - 1] == '\t')) {
    text.insert(k, 1, '\\');
  }
  out += text;
}

void writeCode(const Block& b, std::string& out) {
  // A fence longer than any run of its character in the text, so that fences inside the text
  // stay text; tildes when the info string holds a backtick.
  const char fc = b.Lang.find('`') == std::string::npos ? '`' : '~';
  const std::string fence(std::max<std::size_t>(3, longestRun(b.Text, fc) + 1), fc);
  out += fence;
  out += b.Lang;
  out.push_back('\n');
  out += b.Text;
  out.push_back('\n');
  out += fence;
}

// Every line of a quoted block's text behind the quote's marks.
void quoteLines(std::string_view text, int depth, std::string& out) {
  std::string marks;
  for (int q = 0; q < depth; ++q) marks += "> ";
  while (true) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    out += line.empty() ? std::string_view(marks).substr(0, marks.size() - 1) : marks;
    out += line;
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::string Document::Markdown() const {
  std::string out;
  ListRun run;
  ListCols cols;
  bool in_run = false;  // the last block written was a list of the current run
  int last_quote = 0;
  bool wrote = false;
  std::string piece;
  for (const Block& b : Blocks) {
    const int quote = std::clamp(b.Quote, 0, kMaxListDepth);
    const bool under_item = b.Kind == KindTable && b.ListDepth > 0 && in_run && quote == last_quote;
    if ((b.Kind != KindList && !under_item) || quote != last_quote || !wrote) {
      run = ListRun{};
      cols = ListCols{};
    }
    piece.clear();
    if (b.Kind == KindList) {
      writeList(b, run, cols, piece);
    } else if (b.Kind == KindTable) {
      const auto d = static_cast<std::size_t>(std::clamp(b.ListDepth, 0, kMaxListDepth));
      const std::size_t indent = !under_item            ? 0
                                 : d < cols.cols.size() ? cols.cols[d]
                                                        : cols.cols.back();
      writeTable(b, indent, piece);
    } else if (b.Kind == KindHeading) {
      writeHeading(b, piece);
    } else if (b.Kind == KindParagraph) {
      blockSafe(inlineMarkdown(b.Spans), piece);
    } else if (b.Kind == KindCode) {
      writeCode(b, piece);
    } else if (b.Kind == KindRule) {
      piece += "---";
    } else {
      continue;
    }
    // A table without cells writes nothing at all.
    if (b.Kind == KindTable && piece.empty()) continue;
    in_run = b.Kind == KindList || under_item;
    while (!piece.empty() && piece.back() == '\n') piece.pop_back();
    if (wrote) {
      // A blank line between blocks; inside one quote it carries the quote's mark.
      out.push_back('\n');
      if (quote > 0 && last_quote > 0)
        out.append(static_cast<std::size_t>(std::min(quote, last_quote)), '>');
      out.push_back('\n');
    }
    if (quote > 0) {
      quoteLines(piece, quote, out);
    } else {
      out += piece;
    }
    wrote = true;
    last_quote = quote;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out.push_back('\n');
  return out;
}

}  // namespace dovrik::docgen
