#include <algorithm>
#include <array>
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

// Emphasis marks that nest: a style that lasts over several spans is opened once around them,
// so that a bold part inside italic text (or a code span inside bold text) keeps both styles.
class EmphasisWriter {
 public:
  explicit EmphasisWriter(std::string& out) : out_(out) {}

  // Opens and closes marks so that what is written next has these styles; longer-lasting
  // styles open first. lasting[k] is how many spans from here on keep style k.
  void Set(const bool (&want)[3], const std::size_t (&lasting)[3], std::string_view next) {
    std::size_t keep = 0;
    while (keep < open_.size() && want[open_[keep].style]) ++keep;
    while (open_.size() > keep) closeTop();
    int order[3] = {0, 1, 2};
    std::stable_sort(std::begin(order), std::end(order),
                     [&](int a, int b) { return lasting[a] > lasting[b]; });
    bool any = false;
    for (int k : order) {
      if (!want[k] || isOpen(k)) continue;
      if (!any) {
        // An opening mark cannot stand before a blank: the blanks go first.
        std::size_t b = 0;
        while (b < next.size() && isWS(next[b])) ++b;
        lead_ = b;
        out_.append(next.substr(0, b));
        any = true;
      }
      out_.append(kMarks[k]);
      open_.push_back(Open{k, out_.size()});
    }
    if (!any) lead_ = 0;
  }
  // How much of the next text Set already wrote.
  std::size_t Lead() const { return lead_; }
  void CloseAll() {
    while (!open_.empty()) closeTop();
  }

 private:
  static constexpr std::string_view kMarks[3] = {"~~", "**", "*"};
  struct Open {
    int style;
    std::size_t after;  // where the text inside the mark begins
  };

  bool isOpen(int k) const {
    return std::any_of(open_.begin(), open_.end(), [k](const Open& o) { return o.style == k; });
  }

  // A closing mark cannot follow a blank: the blanks go after it, and a mark around blanks alone
  // is taken away.
  void closeTop() {
    const Open o = open_.back();
    open_.pop_back();
    std::size_t e = out_.size();
    while (e > o.after && isWS(out_[e - 1])) --e;
    const std::string blanks = out_.substr(e);
    out_.resize(e);
    if (e == o.after) {
      out_.resize(o.after - kMarks[o.style].size());
    } else {
      out_.append(kMarks[o.style]);
    }
    out_ += blanks;
  }

  std::string& out_;
  std::vector<Open> open_;
  std::size_t lead_ = 0;
};

std::string inlineMarkdown(const std::vector<Span>& spans) {
  std::vector<Span> merged;
  for (const Span& s : spans) {
    if (s.Text.empty() && s.Note == 0) continue;
    if (!merged.empty() && merged.back().Bold == s.Bold && merged.back().Italic == s.Italic &&
        merged.back().Code == s.Code && merged.back().Strike == s.Strike &&
        merged.back().Note == 0 && s.Note == 0) {
      merged.back().Text += s.Text;
    } else {
      merged.push_back(s);
    }
  }
  // How many spans from each one on keep each style (struck, bold, italic).
  std::vector<std::array<std::size_t, 3>> lasting(merged.size() + 1, {0, 0, 0});
  for (std::size_t i = merged.size(); i-- > 0;) {
    const Span& s = merged[i];
    const bool has[3] = {s.Strike, s.Bold, s.Italic};
    for (int k = 0; k < 3; ++k) lasting[i][k] = has[k] ? lasting[i + 1][k] + 1 : 0;
  }
  std::string out;
  EmphasisWriter marks(out);
  std::string esc;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const Span& s = merged[i];
    const bool want[3] = {s.Strike, s.Bold, s.Italic};
    const std::size_t last[3] = {lasting[i][0], lasting[i][1], lasting[i][2]};
    esc.clear();
    if (s.Note > 0) {
      esc = fmt::format("[^{}]", s.Note);
    } else if (s.Code) {
      codeSpan(s.Text, esc);
    } else {
      escapeMarkdown(s.Text, esc);
    }
    marks.Set(want, last, esc);
    out.append(esc, marks.Lead());
  }
  marks.CloseAll();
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

std::string_view delimiterCell(Align a) {
  switch (a) {
    case Align::kLeft:
      return " :--- |";
    case Align::kCenter:
      return " :---: |";
    case Align::kRight:
      return " ---: |";
    case Align::kDefault:
      break;
  }
  return " --- |";
}

void writeTable(const Block& b, std::string& out) {
  const std::size_t n = TableColumns(b.Rows);
  if (n == 0) return;
  for (std::size_t r = 0; r < b.Rows.size(); ++r) {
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
      out.push_back('|');
      for (std::size_t c = 0; c < n; ++c)
        out += delimiterCell(c < b.Aligns.size() ? b.Aligns[c] : Align::kDefault);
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

// A block's lines under a list item's text: indent blanks, then the marks of the quotes inside
// the item.
void underItem(std::string_view text, std::size_t indent, int quotes, std::string& out) {
  std::string marks;
  for (int q = 0; q < quotes; ++q) marks += "> ";
  while (true) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    out.append(indent, ' ');
    out += line.empty() ? std::string_view(marks).substr(0, marks.empty() ? 0 : marks.size() - 1)
                        : std::string_view(marks);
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
  bool in_run = false;  // the last block written was a list of the current run, or inside one
  int run_quote = 0;    // the quote depth of the current run's lists
  int last_outer = 0;   // the quote depth around the last block written, outside any list item
  bool wrote = false;
  std::string piece, nested;
  auto separate = [&](int outer) {
    if (!wrote) return;
    // A blank line between blocks; inside one quote it carries the quote's mark.
    out.push_back('\n');
    if (outer > 0 && last_outer > 0)
      out.append(static_cast<std::size_t>(std::min(outer, last_outer)), '>');
    out.push_back('\n');
  };
  for (const Block& b : Blocks) {
    const int quote = std::clamp(b.Quote, 0, kMaxListDepth);
    const bool under_item = b.Kind != KindList && b.ListDepth > 0 && in_run && quote >= run_quote;
    const int outer = under_item ? run_quote : quote;
    if ((b.Kind != KindList && !under_item) || outer != last_outer || !wrote) {
      run = ListRun{};
      cols = ListCols{};
    }
    piece.clear();
    if (b.Kind == KindList) {
      writeList(b, run, cols, piece);
    } else if (b.Kind == KindTable) {
      writeTable(b, piece);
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
    if (b.Kind == KindList) run_quote = quote;
    in_run = b.Kind == KindList || under_item;
    while (!piece.empty() && piece.back() == '\n') piece.pop_back();
    if (under_item) {
      const auto d = static_cast<std::size_t>(std::clamp(b.ListDepth, 0, kMaxListDepth));
      nested.clear();
      underItem(piece, d < cols.cols.size() ? cols.cols[d] : cols.cols.back(), quote - run_quote,
                nested);
      piece.swap(nested);
    }
    separate(outer);
    if (outer > 0) {
      quoteLines(piece, outer, out);
    } else {
      out += piece;
    }
    wrote = true;
    last_outer = outer;
  }
  // The notes, each a definition under the text.
  for (std::size_t i = 0; i < Notes.size(); ++i) {
    separate(0);
    piece = fmt::format("[^{}]: ", i + 1);
    blockSafe(inlineMarkdown(Notes[i]), piece, 4);
    out += piece;
    wrote = true;
    last_outer = 0;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out.push_back('\n');
  return out;
}

}  // namespace dovrik::docgen
