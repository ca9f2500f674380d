#include "docgen/markdown_inline.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/utf8.h"
#include "docgen/html_entities.h"

namespace dovrik::docgen {

bool MarkdownEscapable(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

bool EscapedAt(std::string_view s, std::size_t p) {
  std::size_t n = 0;
  while (p > n && s[p - n - 1] == '\\') ++n;
  return n % 2 == 1;
}

std::size_t BacktickRuns::Closing(std::size_t from, std::size_t n) {
  if (!built_) Build();
  for (Memo& m : memo_) {
    if (m.n != n) continue;
    if (m.from <= from && (m.at == std::string_view::npos || from <= runs_[m.at].first)) {
      return m.at == std::string_view::npos ? m.at : runs_[m.at].first;
    }
    m.from = from;
    m.at = Scan(from, n);
    return m.at == std::string_view::npos ? m.at : runs_[m.at].first;
  }
  memo_.push_back(Memo{n, from, Scan(from, n)});
  return memo_.back().at == std::string_view::npos ? memo_.back().at : runs_[memo_.back().at].first;
}

void BacktickRuns::Build() {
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

std::size_t BacktickRuns::Scan(std::size_t from, std::size_t n) const {
  auto it = std::lower_bound(runs_.begin(), runs_.end(), from,
                             [](const auto& r, std::size_t f) { return r.first < f; });
  for (; it != runs_.end(); ++it) {
    if (it->second == n) return static_cast<std::size_t>(it - runs_.begin());
  }
  return std::string_view::npos;
}

namespace {

constexpr std::size_t kInlineNoPos = std::string_view::npos;

// What stands beside a delimiter run, for CommonMark's flanking rules. The ends of the text count
// as white space; symbols count as punctuation.
enum class Beside { kSpace, kPunct, kOther };

Beside besideRune(char32_t r) {
  if (r < 0x80) {
    const char c = static_cast<char>(r);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      return Beside::kSpace;
    }
    return MarkdownEscapable(c) ? Beside::kPunct : Beside::kOther;
  }
  if (base::IsSpace(r)) return Beside::kSpace;
  if (base::IsLetter(r) || base::IsDigit(r)) return Beside::kOther;
  return base::IsGraphic(r) ? Beside::kPunct : Beside::kOther;
}

Beside besideBefore(std::string_view s, std::size_t p) {
  if (p == 0) return Beside::kSpace;
  std::size_t b = p - 1;
  while (b > 0 && p - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
  std::size_t len = 0;
  return besideRune(base::DecodeRune(s, b, len));
}

Beside besideAt(std::string_view s, std::size_t p) {
  if (p >= s.size()) return Beside::kSpace;
  std::size_t len = 0;
  return besideRune(base::DecodeRune(s, p, len));
}

// The text of a code span: one blank is dropped from each end when both ends have one and the
// text is not blanks only, so that "`` `x` ``" holds "`x`"; a line break inside is a blank.
std::string codeSpanText(std::string_view t) {
  if (t.size() >= 2 && t.front() == ' ' && t.back() == ' ' &&
      t.find_first_not_of(' ') != kInlineNoPos) {
    t = t.substr(1, t.size() - 2);
  }
  std::string out(t);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

std::string unescapeMarkdown(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && MarkdownEscapable(s[i + 1])) ++i;
    out.push_back(s[i]);
  }
  return out;
}

bool asciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A character reference at s[i] == '&' (named, decimal or hexadecimal): its length, with its
// text appended to out; 0 when there is none. A code point that cannot be a character reads as
// U+FFFD.
std::size_t characterReference(std::string_view s, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    const std::size_t max_digits = hex ? 6 : 7;
    std::uint32_t cp = 0;
    std::size_t d = 0;
    for (; j + d < s.size() && d <= max_digits; ++d) {
      const char c = s[j + d];
      int v = -1;
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        v = (c | 0x20) - 'a' + 10;
      }
      if (v < 0) break;
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
    }
    if (d == 0 || d > max_digits || j + d >= s.size() || s[j + d] != ';') return 0;
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    base::AppendRune(out, static_cast<char32_t>(cp));
    return j + d + 1 - i;
  }
  std::size_t k = j;
  while (k < s.size() && k - j <= 32 && asciiAlnum(s[k])) ++k;
  if (k == j || k >= s.size() || s[k] != ';') return 0;
  const std::string_view text = NamedCharacterReference(s.substr(j, k - j));
  if (text.empty()) return 0;
  out.append(text);
  return k + 1 - i;
}

bool asciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// The address of an autolink whose "<" is at s[i] (a URI with its scheme, or an e-mail address)
// and the index past its ">"; nothing when no autolink begins there.
std::optional<std::pair<std::string_view, std::size_t>> autolinkAt(std::string_view s,
                                                                   std::size_t i) {
  const std::size_t close = s.find('>', i + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inner = s.substr(i + 1, close - i - 1);
  // A scheme of 2 to 32 characters, ":" and no blank, control character or "<".
  std::size_t k = 0;
  while (k < inner.size() && k <= 32 &&
         (asciiAlpha(inner[k]) || (k > 0 && (asciiDigit(inner[k]) || inner[k] == '+' ||
                                             inner[k] == '.' || inner[k] == '-')))) {
    ++k;
  }
  if (k >= 2 && k <= 32 && k < inner.size() && inner[k] == ':' &&
      std::none_of(inner.begin(), inner.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '<';
      })) {
    return std::pair{inner, close + 1};
  }
  // local@label(.label)*: labels of letters, digits and inner hyphens, at most 63 long.
  const std::size_t at = inner.find('@');
  if (at == 0 || at == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kLocal = ".!#$%&'*+/=?^_`{|}~-";
  for (char c : inner.substr(0, at)) {
    if (!asciiAlpha(c) && !asciiDigit(c) && kLocal.find(c) == std::string_view::npos)
      return std::nullopt;
  }
  std::string_view domain = inner.substr(at + 1);
  while (true) {
    const std::size_t dot = domain.find('.');
    const std::string_view label = domain.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return std::nullopt;
    for (char c : label) {
      if (!asciiAlpha(c) && !asciiDigit(c) && c != '-') return std::nullopt;
    }
    if (dot == std::string_view::npos) break;
    domain.remove_prefix(dot + 1);
  }
  return std::pair{inner, close + 1};
}

// Finds the "]" and ")" that may end a link, left to right, remembering each answer, so that a
// run of unmatched brackets costs linear time. An escaped one ends nothing.
class LinkEnds {
 public:
  explicit LinkEnds(std::string_view s) : s_(s) {}

  std::size_t Find(char c, std::size_t from) {
    Memo& m = memo_[c == ']' ? 0 : 1];
    if (m.valid && m.from <= from && (m.at == kInlineNoPos || from <= m.at)) return m.at;
    m.valid = true;
    m.from = from;
    std::size_t j = from > s_.size() ? kInlineNoPos : s_.find(c, from);
    while (j != kInlineNoPos && EscapedAt(s_, j)) j = s_.find(c, j + 1);
    m.at = j;
    return j;
  }

 private:
  struct Memo {
    bool valid = false;
    std::size_t from = 0;
    std::size_t at = kInlineNoPos;
  };
  std::string_view s_;
  Memo memo_[2];
};

struct InlineStyle {
  bool bold = false;
  bool italic = false;
  bool strike = false;
};

// CommonMark's inline reading: text, code spans and links first, each run of "*", "_" or "~~"
// kept as a delimiter with what it may open or close; then the delimiters are matched from the
// innermost closer outwards, and each match wraps the nodes between them in a styled group.
class InlineReader {
 public:
  explicit InlineReader(std::string_view s) : s_(s), ends_(s), ticks_(s) {}

  std::vector<Span> Read() {
    const NodeList top = readRange(0, s_.size());
    std::vector<Span> out;
    flatten(top.first, out);
    std::erase_if(out, [](const Span& sp) { return sp.Text.empty(); });
    return out;
  }

 private:
  struct Node {
    bool code = false;
    bool note = false;  // a note reference; text is its label
    bool group = false;
    InlineStyle adds;  // what a group adds to the style of its children
    std::string text;
    int prev = -1, next = -1;
    int first = -1, last = -1;  // a group's children
  };
  struct Delim {
    int node;
    char ch;
    int count;   // delimiters not yet used
    int length;  // of the run as written
    bool can_open, can_close;
    int prev, next;
  };
  struct NodeList {
    int first = -1, last = -1;
  };

  int addNode(Node n) {
    nodes_.push_back(std::move(n));
    return static_cast<int>(nodes_.size()) - 1;
  }

  void append(NodeList& l, int id) {
    nodes_[static_cast<std::size_t>(id)].prev = l.last;
    if (l.last >= 0) {
      nodes_[static_cast<std::size_t>(l.last)].next = id;
    } else {
      l.first = id;
    }
    l.last = id;
  }

  Node& node(int id) { return nodes_[static_cast<std::size_t>(id)]; }
  Delim& delim(int id) { return delims_[static_cast<std::size_t>(id)]; }

  void unlinkDelim(int d) {
    Delim& x = delim(d);
    if (x.prev >= 0) delim(x.prev).next = x.next;
    if (x.next >= 0) {
      delim(x.next).prev = x.prev;
    } else {
      top_ = x.prev;
    }
  }

  // The characters readRange looks at; any other is text.
  static bool mayOpen(char c) {
    return c == '\\' || c == '`' || c == '&' || c == '*' || c == '_' || c == '~' || c == '<' ||
           c == '[';
  }

  NodeList readRange(std::size_t from, std::size_t to) {
    const int bottom = top_;
    NodeList l;
    std::string buf;
    auto flush = [&] {
      if (buf.empty()) return;
      Node n;
      n.text = std::move(buf);
      buf.clear();
      append(l, addNode(std::move(n)));
    };
    std::size_t i = from;
    while (i < to) {
      const char c = s_[i];
      if (c == '\\' && i + 1 < to && MarkdownEscapable(s_[i + 1])) {
        buf.push_back(s_[i + 1]);
        i += 2;
        continue;
      }
      if (c == '`') {
        std::size_t n = 1;
        while (i + n < to && s_[i + n] == '`') ++n;
        const std::size_t j = ticks_.Closing(i + n, n);
        if (j == kInlineNoPos || j + n > to) {
          buf.append(n, '`');
          i += n;
          continue;
        }
        flush();
        Node code;
        code.code = true;
        code.text = codeSpanText(s_.substr(i + n, j - i - n));
        append(l, addNode(std::move(code)));
        i = j + n;
        continue;
      }
      if (c == '&') {
        const std::size_t n = characterReference(s_.substr(0, to), i, buf);
        if (n == 0) buf.push_back(c);
        i += n == 0 ? 1 : n;
        continue;
      }
      if (c == '*' || c == '_' || c == '~') {
        std::size_t n = 1;
        while (i + n < to && s_[i + n] == c) ++n;
        const Beside before = besideBefore(s_, i);
        const Beside after = besideAt(s_, i + n);
        const bool left =
            after != Beside::kSpace &&
            (after != Beside::kPunct || before == Beside::kSpace || before == Beside::kPunct);
        const bool right =
            before != Beside::kSpace &&
            (before != Beside::kPunct || after == Beside::kSpace || after == Beside::kPunct);
        bool open = left, close = right;
        if (c == '_') {
          open = left && (!right || before == Beside::kPunct);
          close = right && (!left || after == Beside::kPunct);
        } else if (c == '~' && n != 2) {
          open = close = false;
        }
        if (!open && !close) {
          buf.append(n, c);
          i += n;
          continue;
        }
        flush();
        Node run;
        run.text.assign(n, c);
        const int id = addNode(std::move(run));
        append(l, id);
        delims_.push_back(
            Delim{id, c, static_cast<int>(n), static_cast<int>(n), open, close, top_, -1});
        const int d = static_cast<int>(delims_.size()) - 1;
        if (top_ >= 0) delim(top_).next = d;
        top_ = d;
        i += n;
        continue;
      }
      if (c == '<') {
        // An autolink shows its address as it is written, without the brackets.
        if (auto link = autolinkAt(s_.substr(0, to), i)) {
          buf.append(link->first);
          i = link->second;
          continue;
        }
      }
      if (c == '[' && i + 1 < to && s_[i + 1] == '^') {
        // "[^label]": a note reference, made text again by Parse when no note has that label.
        std::size_t k = i + 2;
        while (k < to && k - i - 2 <= kMaxNoteLabel && s_[k] != ']' && s_[k] != '[' &&
               s_[k] != ' ' && s_[k] != '\t' && s_[k] != '\n') {
          ++k;
        }
        if (k < to && s_[k] == ']' && k > i + 2 && k - i - 2 <= kMaxNoteLabel &&
            (k + 1 >= to || s_[k + 1] != '(')) {
          flush();
          Node ref;
          ref.note = true;
          ref.text = std::string(s_.substr(i + 2, k - i - 2));
          append(l, addNode(std::move(ref)));
          i = k + 1;
          continue;
        }
      }
      if (c == '[') {
        const std::size_t k = ends_.Find(']', i + 1);
        if (k != kInlineNoPos && k + 1 < to && s_[k + 1] == '(') {
          const std::size_t p = ends_.Find(')', k + 2);
          if (p != kInlineNoPos && p < to) {
            flush();
            const NodeList label = readRange(i + 1, k);
            Node g;
            g.group = true;
            g.first = label.first;
            g.last = label.last;
            append(l, addNode(std::move(g)));
            const std::string_view url = base::TrimSpace(s_.substr(k + 2, p - k - 2));
            if (!url.empty() && url != s_.substr(i + 1, k - i - 1)) {
              Node u;
              u.text = " (" + unescapeMarkdown(url) + ")";
              append(l, addNode(std::move(u)));
            }
            i = p + 1;
            continue;
          }
        }
      }
      // Text up to the next character that may begin something goes over as it is.
      std::size_t j = i + 1;
      while (j < to && !mayOpen(s_[j])) ++j;
      buf.append(s_, i, j - i);
      i = j;
    }
    flush();
    matchDelimiters(bottom);
    // Delimiters left unmatched are text; the ones of this range are done with.
    top_ = bottom;
    if (bottom >= 0) delim(bottom).next = -1;
    return l;
  }

  static int runKey(char ch, int length, bool can_open) {
    const int c = ch == '*' ? 0 : ch == '_' ? 1 : 2;
    return (c * 3 + length % 3) * 2 + (can_open ? 1 : 0);
  }

  void matchDelimiters(int bottom) {
    // Per kind of closer, the delimiter at or below which no opener was found: a later closer of
    // the same kind does not look there again, which keeps this linear.
    int openers_bottom[18];
    std::fill(std::begin(openers_bottom), std::end(openers_bottom), bottom);
    int closer = bottom >= 0 ? delim(bottom).next : -1;
    if (bottom < 0) {
      closer = top_;
      while (closer >= 0 && delim(closer).prev >= 0) closer = delim(closer).prev;
    }
    while (closer >= 0) {
      Delim& cl = delim(closer);
      if (!cl.can_close) {
        closer = cl.next;
        continue;
      }
      const int key = runKey(cl.ch, cl.length, cl.can_open);
      int opener = cl.prev;
      bool found = false;
      for (; opener >= 0 && opener > bottom && opener > openers_bottom[key];
           opener = delim(opener).prev) {
        const Delim& op = delim(opener);
        if (op.ch != cl.ch || !op.can_open) continue;
        if (cl.ch == '~') {
          found = op.count == cl.count;
        } else {
          const bool both = cl.can_open || op.can_close;
          found = !(both && (op.length + cl.length) % 3 == 0 &&
                    !(op.length % 3 == 0 && cl.length % 3 == 0));
        }
        if (found) break;
      }
      if (!found) {
        openers_bottom[key] = cl.prev >= 0 ? cl.prev : bottom;
        const int next = cl.next;
        if (!cl.can_open) unlinkDelim(closer);
        closer = next;
        continue;
      }
      Delim& op = delim(opener);
      const int use = cl.ch == '~' ? cl.count : (op.count >= 2 && cl.count >= 2 ? 2 : 1);
      op.count -= use;
      cl.count -= use;
      node(op.node).text.resize(static_cast<std::size_t>(op.count));
      node(cl.node).text.resize(static_cast<std::size_t>(cl.count));
      wrap(op.node, cl.node, cl.ch, use);
      op.next = closer;
      cl.prev = opener;
      if (op.count == 0) unlinkDelim(opener);
      if (cl.count == 0) {
        const int next = cl.next;
        unlinkDelim(closer);
        closer = next;
      }
    }
  }

  // Moves the nodes between two delimiter nodes into a new group that takes their place.
  void wrap(int open_node, int close_node, char ch, int use) {
    Node g;
    g.group = true;
    if (ch == '~') {
      g.adds.strike = true;
    } else if (use == 2) {
      g.adds.bold = true;
    } else {
      g.adds.italic = true;
    }
    const int first = node(open_node).next;
    const int last = node(close_node).prev;
    if (first != close_node) {
      g.first = first;
      g.last = last;
    }
    const int id = addNode(std::move(g));
    if (first != close_node) {
      node(first).prev = -1;
      node(last).next = -1;
    }
    node(id).prev = open_node;
    node(id).next = close_node;
    node(open_node).next = id;
    node(close_node).prev = id;
  }

  // Depth first, without recursion: emphasis may nest as deep as the text is long.
  void flatten(int id, std::vector<Span>& out) {
    std::vector<std::pair<int, InlineStyle>> after;  // where each open group goes on, its style
    InlineStyle st;
    while (true) {
      if (id < 0) {
        if (after.empty()) return;
        id = after.back().first;
        st = after.back().second;
        after.pop_back();
        continue;
      }
      Node& n = node(id);
      if (n.group) {
        after.emplace_back(n.next, st);
        st.bold = st.bold || n.adds.bold;
        st.italic = st.italic || n.adds.italic;
        st.strike = st.strike || n.adds.strike;
        id = n.first;
        continue;
      }
      id = n.next;
      if (n.text.empty()) continue;
      if (!n.code && !n.note && !out.empty() && !out.back().Code && out.back().Note == 0 &&
          out.back().Bold == st.bold && out.back().Italic == st.italic &&
          out.back().Strike == st.strike) {
        out.back().Text += n.text;
        continue;
      }
      // Each node is reached once, so its text can go over to the span.
      Span sp;
      sp.Text = std::move(n.text);
      sp.Bold = st.bold;
      sp.Italic = st.italic;
      sp.Code = n.code;
      sp.Strike = st.strike;
      if (n.note) sp.Note = kUnresolvedNote;
      out.push_back(std::move(sp));
    }
  }

  std::string_view s_;
  LinkEnds ends_;
  BacktickRuns ticks_;
  std::vector<Node> nodes_;
  std::vector<Delim> delims_;
  int top_ = -1;
};

}  // namespace

std::vector<Span> InlineSpans(std::string_view text) { return InlineReader(text).Read(); }

}  // namespace dovrik::docgen
