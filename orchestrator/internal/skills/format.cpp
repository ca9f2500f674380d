/*
 * Reads and writes text made of a YAML-like header between fence lines and a free body. Parse
 * normalizes line ends, finds the fences and cuts the header into entries that keep their raw
 * text, then decodes just the name and description through scalarOf. Render goes the other way: it
 * puts fresh name and description lines in place of the old entries and copies the remaining
 * entries raw, so keys and comments this code does not understand survive a round trip. The
 * escapes yamlScalar writes are ones doubleQuoted can read, so a change to one needs a look at the
 * other.
 */
#include "skills/format.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.h"

namespace dovrik::skills {
namespace {

// The result has at least one element, even for empty input, and scalarOf relies on that when it
// takes the front. A trailing newline yields a last empty line: "a\n" gives "a" and "". The views
// point into s, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Leading blanks stay, so Parse does not take an indented "---" for a fence.
std::string_view TrimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view TrimNewlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool KeyChars(std::string_view k) {
  for (std::size_t i = 0; i < k.size();) {
    std::size_t len;
    char32_t r = base::DecodeRune(k, i, len);
    bool ok = base::IsLetter(r) || base::IsDigit(r) || r == '-' || r == '.' || r == '_';
    // A replacement rune of length 1 marks a byte that did not decode, as opposed to an encoded
    // U+FFFD, which takes three bytes.
    if (!ok || (r == 0xFFFD && len == 1)) return false;
    i += len;
  }
  return true;
}

// Whether line starts a top-level key; sets key when it does.
bool topLevelKey(std::string_view line, std::string* key) {
  if (line.empty()) return false;
  char c = line.front();
  if (c == ' ' || c == '\t' || c == '#' || c == '-') return false;
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (colon + 1 < line.size() && line[colon + 1] != ' ' && line[colon + 1] != '\t') return false;
  std::string_view k = base::TrimSpace(line.substr(0, colon));
  if (!KeyChars(k)) return false;
  if (key != nullptr) *key = std::string(k);
  return true;
}

// An indented or empty line continues a keyed entry; anything else opens a new entry.
std::vector<entry> splitEntries(const std::vector<std::string_view>& lines) {
  std::vector<entry> out;
  for (std::string_view line : lines) {
    std::string key;
    // The first line opens an entry even when it is no key, because there is nothing yet to
    // continue. Its key then stays empty.
    if (topLevelKey(line, &key) || out.empty()) {
      out.push_back(entry{std::move(key), std::string(line)});
      continue;
    }
    bool indented = line.empty() || line.front() == ' ' || line.front() == '\t';
    if (indented && !out.back().key.empty()) {
      out.back().raw += '\n';
      out.back().raw += line;
    } else {
      // Comments and unindented list items land here with an empty key. Keeping them in order lets
      // Render reproduce the lines between the keyed entries.
      out.push_back(entry{"", std::string(line)});
    }
  }
  return out;
}

// Folds a value spread over several lines into one: "a", "  b", "", "  c" becomes "a b c". Blank
// lines vanish instead of turning into newlines.
std::string joinFlow(std::string_view head, const std::vector<std::string_view>& rest) {
  std::string out(head);
  for (std::string_view line : rest) {
    std::string_view t = base::TrimSpace(line);
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

std::string stripComment(std::string_view s) {
  // A '#' needs a space before it to start a comment, so "C# notes # x" is cut to "C# notes".
  std::size_t cut = s.find(" #");
  if (cut != std::string_view::npos) s = s.substr(0, cut);
  return std::string(base::TrimSpace(s));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects s to begin with the opening quote, which is skipped. Reading ends at the first unescaped
// quote and ignores what follows; without a closing quote it runs to the end of s.
std::string doubleQuoted(std::string_view s) {
  std::string out;
  std::size_t i = 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') break;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) {  // a lone trailing backslash stays
      out += c;
      break;
    }
    char e = s[i + 1];
    std::size_t digits = 0;
    // Cases that finish an escape continue the outer loop; the hex cases break out of the switch
    // with digits set and are decoded below.
    switch (e) {
      case '0':
        out += '\0';
        i += 2;
        continue;
      case 'n':
        out += '\n';
        i += 2;
        continue;
      case 'r':
        out += '\r';
        i += 2;
        continue;
      case 't':
        out += '\t';
        i += 2;
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        out += e;
        i += 2;
        continue;
    }
    // For "\x41" the code goes 0, 4, 4 * 16 + 1 = 65, which is 'A', and i moves on by 4. Eight
    // digits just fill 32 bits, so nothing overflows. After a bad digit the code is garbage, but
    // ok is false and it goes unused.
    std::uint32_t code = 0;
    bool ok = i + 2 + digits <= s.size();
    for (std::size_t k = 0; ok && k < digits; ++k) {
      int v = HexValue(s[i + 2 + k]);
      if (v < 0) ok = false;
      code = code * 16 + static_cast<std::uint32_t>(v);
    }
    if (!ok) {  // drop the backslash, keep the letter and read on after it
      out += e;
      i += 2;
      continue;
    }
    base::AppendRune(out, static_cast<char32_t>(code));  // invalid codes become U+FFFD
    i += 2 + digits;
  }
  return out;
}

std::string singleQuoted(std::string_view s) {
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    // A doubled quote stands for one quote, and a single one ends the value: 'it''s' reads as
    // it's.
    if (s[i] == '\'') {
      if (i + 1 < s.size() && s[i + 1] == '\'') {
        out += '\'';
        ++i;
        continue;
      }
      break;
    }
    out += s[i];
  }
  return out;
}

std::string blockScalar(const std::vector<std::string_view>& lines, bool folded) {
  // The smallest indent among non-blank lines is cut from them all, so indents of 4 and 2 leave
  // two spaces on the first line. A tab counts as one column. If npos remains, there was no text
  // at all.
  std::size_t indent = std::string_view::npos;
  for (std::string_view line : lines) {
    if (Blank(line)) continue;
    std::size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    indent = std::min(indent, n);
  }
  if (indent == std::string_view::npos) return "";
  std::vector<std::string_view> cut;
  for (std::string_view line : lines) {
    cut.push_back(Blank(line) ? std::string_view() : line.substr(indent));
  }
  std::string out;
  if (!folded) {
    for (std::size_t i = 0; i < cut.size(); ++i) {
      if (i > 0) out += '\n';
      out += cut[i];
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Neighbouring text lines are joined by a space, and a blank line adds one newline without a
  // space around it: "a", "b", "", "c" gives "a b\nc".
  bool prev_text = false;
  for (std::string_view line : cut) {
    if (line.empty()) {
      out += '\n';
      prev_text = false;
      continue;
    }
    if (prev_text) out += ' ';
    out += line;
    prev_text = true;
  }
  return std::string(base::TrimSpace(out));
}

std::string scalarOf(std::string_view raw) {
  std::vector<std::string_view> lines = SplitLines(raw);
  std::string_view first = lines.front();
  std::size_t colon = first.find(':');
  std::string_view head = colon == std::string_view::npos
                              ? std::string_view()
                              : base::TrimSpace(first.substr(colon + 1));
  std::vector<std::string_view> rest(lines.begin() + 1, lines.end());
  // Only the first character picks the style. Whatever follows it on that line, as in "|-" or
  // ">+", is ignored.
  if (!head.empty() && (head.front() == '|' || head.front() == '>')) {
    return blockScalar(rest, head.front() == '>');
  }
  // The joined string is a temporary that lives until the call returns, which is enough because
  // the decoders return their own copy.
  if (!head.empty() && head.front() == '"') return doubleQuoted(joinFlow(head, rest));
  if (!head.empty() && head.front() == '\'') return singleQuoted(joinFlow(head, rest));
  if (!head.empty()) return stripComment(joinFlow(head, rest));
  // Nothing follows the colon, so the first non-blank line below decides whether this is a scalar
  // that starts late or a nested structure, which yields an empty string.
  for (std::string_view line : rest) {
    std::string_view t = base::TrimSpace(line);
    if (t.empty()) continue;
    // A list or a nested mapping is no scalar.
    if (t.starts_with("- ") || t == "-" || topLevelKey(t, nullptr)) return "";
    return stripComment(joinFlow("", rest));
  }
  return "";
}

bool DecimalNumber(std::string_view s) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits on both sides of the point count together, so "1." and ".5" pass and "." fails. "1.2.3"
  // stops at the second point and fails the final length check.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// Hexadecimal floats need their binary exponent: "0x1p-2" is a number, "0x10" is not.
bool HexNumber(std::string_view s) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && HexValue(s[i]) >= 0) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && HexValue(s[i]) >= 0) ++i, ++digits;
  }
  if (digits == 0 || i >= s.size() || (s[i] != 'p' && s[i] != 'P')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t exp = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
  return exp > 0 && i == s.size();
}

// Written plain, such a value would read back as a number in other YAML readers.
bool FloatLike(std::string_view s) {
  bool sign = !s.empty() && (s.front() == '+' || s.front() == '-');
  if (sign) s.remove_prefix(1);
  std::string lower = base::ToLowerASCII(s);
  if (lower == "inf" || lower == "infinity") return true;
  // A signed "nan" is not a number, unlike a signed "inf".
  if (lower == "nan") return !sign;
  if (lower.starts_with("0x")) return HexNumber(s.substr(2));
  return DecimalNumber(s);
}

// Decides whether v can be written without quotes and still read back as the same string. It leans
// towards quoting: a quote or backslash anywhere is enough to refuse.
bool plainSafe(std::string_view v) {
  if (v.empty()) return false;
  if (base::TrimSpace(v).size() != v.size()) return false;
  if (v.find_first_of("\n\r\t\"'\\") != std::string_view::npos) return false;
  // Unquoted, ": " could be taken for a nested key, and " #" would start a comment that
  // stripComment cuts off.
  if (v.find(": ") != std::string_view::npos || v.find(" #") != std::string_view::npos)
    return false;
  if (v.back() == ':') return false;
  if (std::string_view("!&*-?[]{}|>@%#,`").find(v.front()) != std::string_view::npos) return false;
  static constexpr std::string_view kWords[] = {"n",   "y",   "~",    "no",   "on",
                                                "off", "yes", "null", "true", "false"};
  std::string lower = base::ToLowerASCII(v);
  // These words have a meaning of their own to YAML readers, in any letter case, so "No" or "TRUE"
  // must be quoted to stay text.
  if (std::find(std::begin(kWords), std::end(kWords), lower) != std::end(kWords)) return false;
  return !FloatLike(v);
}

std::string yamlScalar(std::string_view v) {
  if (plainSafe(v)) return std::string(v);
  std::string out = "\"";
  for (std::size_t i = 0; i < v.size();) {
    std::size_t len;
    char32_t r = base::DecodeRune(v, i, len);
    // The index must advance before the switch, since its cases leave with continue.
    i += len;
    switch (r) {
      case 0xFFFD:
        continue;  // also every byte that is not UTF-8
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    // Other control characters get two hex digits, for example 0x1b becomes \x1b, a form
    // doubleQuoted turns back into the same character.
    if (r < 0x20) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else {
      base::AppendRune(out, r);
    }
  }
  out += '"';
  return out;
}

}  // namespace

base::Result<Doc> Parse(std::string_view data) {
  std::string text;
  text.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Drops the '\r' of a CRLF pair; a lone '\r' is kept.
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    text += data[i];
  }
  // The views in t and lines point into text, so text must stay unchanged from here on. The Doc
  // gets its own copies.
  std::string_view t = text;
  if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  std::vector<std::string_view> lines = SplitLines(t);

  std::size_t open = 0;
  while (open < lines.size() && Blank(lines[open])) ++open;
  // Blank lines may come before the opening fence, but other text may not.
  if (open == lines.size() || TrimRightBlanks(lines[open]) != "---") {
    return base::Fail(base::Error(std::string(kErrNoHeader)));
  }
  std::size_t close = open + 1;
  for (; close < lines.size(); ++close) {
    std::string_view l = TrimRightBlanks(lines[close]);
    // Either marker closes the header, though Render writes back "---". A missing closing fence
    // gives the same error as a missing opening one.
    if (l == "---" || l == "...") break;
  }
  if (close >= lines.size()) return base::Fail(base::Error(std::string(kErrNoHeader)));

  Doc doc;
  doc.entries = splitEntries({lines.begin() + open + 1, lines.begin() + close});
  std::string body;
  for (std::size_t i = close + 1; i < lines.size(); ++i) {
    if (i > close + 1) body += '\n';
    body += lines[i];
  }
  doc.body = std::string(TrimNewlines(body));
  // With duplicate keys the last one wins, even if its value is empty.
  for (const entry& e : doc.entries) {
    if (e.key == "name") doc.name = std::string(base::TrimSpace(scalarOf(e.raw)));
    if (e.key == "description") doc.description = std::string(base::TrimSpace(scalarOf(e.raw)));
  }
  return doc;
}

// Takes name, description and body from the arguments; of doc it reads just the entries. A null
// doc gives a header with those two keys alone.
std::string Render(const Doc* doc, std::string_view name, std::string_view description,
                   std::string_view body) {
  std::string out = "---\n";
  std::string name_line = "name: " + yamlScalar(name) + "\n";
  std::string desc_line = "description: " + yamlScalar(description) + "\n";
  bool wrote_name = false;
  bool wrote_desc = false;
  if (doc != nullptr) {
    for (const entry& e : doc->entries) {
      if (e.key == "name") {
        // The new line goes where the first such entry stood, and later duplicates are dropped. An
        // old multi-line value goes with its entry, because raw holds its continuation lines too.
        if (!wrote_name) out += name_line;
        wrote_name = true;
      } else if (e.key == "description") {
        if (!wrote_desc) out += desc_line;
        wrote_desc = true;
      } else {
        out += e.raw;
        out += '\n';
      }
    }
  }
  // Keys that had no entry are added at the end of the header, name before description.
  if (!wrote_name) out += name_line;
  if (!wrote_desc) out += desc_line;
  out += "---\n\n";
  // Trimming first keeps the blank line after the fence and the final newline from piling up over
  // repeated Parse and Render passes.
  out += TrimNewlines(body);
  out += '\n';
  return out;
}

}  // namespace dovrik::skills
