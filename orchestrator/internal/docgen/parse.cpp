#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "docgen/document.h"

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
  std::string_view rest = t.substr(n);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '#')) rest.remove_suffix(1);
  out.level = static_cast<int>(n);
  out.text = TrimSpace(rest);
  return true;
}

struct Marker {
  int depth = 0;
  bool ordered = false;
  std::size_t indent = 0;  // bytes of indentation
};

bool listMarker(std::string_view line, Marker& out) {
  std::size_t tabs = 0, blanks = 0, i = 0;
  for (; i < line.size(); ++i) {
    if (line[i] == '\t') {
      ++tabs;
    } else if (line[i] == ' ') {
      ++blanks;
    } else {
      break;
    }
  }
  const std::size_t depth = tabs + (blanks + 1) / 2;
  out.depth = depth > static_cast<std::size_t>(std::numeric_limits<int>::max())
                  ? std::numeric_limits<int>::max()
                  : static_cast<int>(depth);
  out.indent = i;
  std::string_view rest = line.substr(i);
  if (rest.size() >= 2 && (rest[0] == '*' || rest[0] == '+' || rest[0] == '-') && rest[1] == ' ') {
    out.ordered = false;
    return true;
  }
  std::size_t d = 0;
  while (d < rest.size() && rest[d] >= '0' && rest[d] <= '9') ++d;
  if (d > 0 && d + 1 < rest.size() && (rest[d] == '.' || rest[d] == ')') && rest[d + 1] == ' ') {
    out.ordered = true;
    return true;
  }
  return false;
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

struct Style {
  bool bold = false;
  bool italic = false;
  bool code = false;
};

// Finds needles left to right and remembers each answer, so that a run of unmatched delimiters
// costs linear time instead of one scan to the end per delimiter.
class Finder {
 public:
  explicit Finder(std::string_view s) : s_(s) {}

  std::size_t Find(std::string_view needle, std::size_t from) {
    Memo& m = memo_[Slot(needle)];
    if (m.valid && m.from <= from && (m.at == npos || from <= m.at)) return m.at;
    m.valid = true;
    m.from = from;
    m.at = from > s_.size() ? npos : s_.find(needle, from);
    return m.at;
  }

 private:
  struct Memo {
    bool valid = false;
    std::size_t from = 0;
    std::size_t at = npos;
  };
  static std::size_t Slot(std::string_view needle) {
    if (needle.size() == 2) return needle[0] == '*' ? 0 : 1;  // "**" or "__"
    switch (needle[0]) {
      case '`':
        return 2;
      case '*':
        return 3;
      case '_':
        return 4;
      case ']':
        return 5;
      default:
        return 6;  // ')'
    }
  }
  std::string_view s_;
  Memo memo_[7];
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
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '`') {
      const std::size_t j = find.Find("`", i + 1);
      if (j != npos) {
        flush();
        out.push_back(Span{std::string(s.substr(i + 1, j - i - 1)), st.bold, st.italic, true});
        i = j + 1;
        continue;
      }
    } else if (c == '*' || c == '_') {
      if (i + 1 < s.size() && s[i + 1] == c) {
        const std::string_view pair = c == '*' ? "**" : "__";
        const std::size_t j = find.Find(pair, i + 2);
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
            text.append(url);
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

std::vector<Cell> tableRow(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (!t.empty() && t.front() == '|') t.remove_prefix(1);
  if (!t.empty() && t.back() == '|') t.remove_suffix(1);
  std::vector<Cell> cells;
  while (true) {
    const std::size_t bar = t.find('|');
    cells.push_back(Cell{inlineSpans(TrimSpace(t.substr(0, bar)))});
    if (bar == npos) break;
    t.remove_prefix(bar + 1);
  }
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

std::size_t parseList(const std::vector<std::string_view>& lines, std::size_t i, Block& b) {
  Marker first;
  listMarker(lines[i], first);
  b.Kind = Kind(KindList);
  b.Ordered = first.ordered;
  std::size_t last = i;
  for (std::size_t j = i; j < lines.size(); ++j) {
    Marker m;
    if (listMarker(lines[j], m)) {
      if (m.ordered != b.Ordered) break;
      std::string_view rest = lines[j].substr(m.indent);
      rest = rest.substr(rest.find(' ') + 1);
      b.Items.push_back(ListItem{m.depth, inlineSpans(TrimSpace(rest)), 0, {}});
      last = j;
      continue;
    }
    Marker next;
    if (TrimSpace(lines[j]).empty() && j + 1 < lines.size() && listMarker(lines[j + 1], next)) {
      continue;
    }
    break;
  }
  return last;
}

bool opensFence(std::string_view t) { return t.starts_with("```") || t.starts_with("~~~"); }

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
      const std::string_view fence = t.substr(0, 3);
      Block b;
      b.Kind = Kind(KindCode);
      b.Lang = std::string(TrimSpace(t.substr(3)));
      std::size_t j = i + 1;
      for (; j < lines.size(); ++j) {
        if (TrimSpace(lines[j]).starts_with(fence)) break;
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
      Block b;
      i = parseList(lines, i, b);
      doc.Blocks.push_back(std::move(b));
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
