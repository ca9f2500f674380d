/*
 * Walks JSON text with a single forward position, i_, checking the grammar as it goes and building
 * no tree. SkipValue chooses a reader from the next byte and recurses into objects and arrays.
 * Valid and MemberText run it over a whole text and accept only white space after the value. A
 * failed read may leave i_ in the middle of the value, so a caller that wants to try something
 * else must put the position back itself.
 */
#include "base/jsonscan.h"

#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace dovrik::base {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void JsonScanner::Space() {
  while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
    ++i_;
  }
}

bool JsonScanner::Eat(char c) {
  if (i_ < s_.size() && s_[i_] == c) {
    ++i_;
    return true;
  }
  return false;
}

bool JsonScanner::Word(std::string_view w) {
  // substr clips at the end of the text, so a text shorter than w simply compares unequal. What
  // follows the word is left to the caller: "nullx" matches "null" and the x is met next.
  if (s_.substr(i_, w.size()) != w) return false;
  i_ += w.size();
  return true;
}

// i_ moves only once all four digits are good, though out may hold some of them after a failure.
// 00e9 builds up as 0, 0, 0xE, 0xE9.
bool JsonScanner::Hex4(char32_t& out) {
  if (i_ + 4 > s_.size()) return false;
  out = 0;
  for (int k = 0; k < 4; ++k) {
    int h = HexDigit(s_[i_ + k]);
    if (h < 0) return false;
    out = (out << 4) | static_cast<char32_t>(h);
  }
  i_ += 4;
  return true;
}

bool JsonScanner::String(std::string* out) {
  if (!Eat('"')) return false;
  if (out) out->clear();
  // run marks the start of plain text not yet copied to out; an escape or the closing quote
  // flushes it in one append.
  std::size_t run = i_;
  while (i_ < s_.size()) {
    // Plain text, eight bytes at a time: stop at a word holding a quote, a backslash or a
    // control character (the byte loop below finds which).
    while (i_ + 8 <= s_.size()) {
      constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
      std::uint64_t w;
      std::memcpy(&w, s_.data() + i_, 8);
      std::uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
      // The top bit of a byte comes on when it is a quote (its byte in q is zero), a backslash
      // (zero in b) or below 0x20. The & ~ parts keep bytes from 0x80 up from counting, so UTF-8
      // text does not stop the fast loop. A borrow can flag a neighbour of a real hit, which is
      // harmless because the byte loop decides.
      if ((((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w)) & kHigh) break;
      i_ += 8;
    }
    if (i_ >= s_.size()) break;
    char c = s_[i_];
    if (c == '"') {
      if (out) out->append(s_.data() + run, i_ - run);
      ++i_;
      // Invalid bytes read as U+FFFD, as the standard decoder reads them.
      if (out && !ValidUTF8(*out)) *out = ToValidUTF8(*out);
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      ++i_;
      continue;
    }
    if (out) out->append(s_.data() + run, i_ - run);
    ++i_;
    if (i_ >= s_.size()) return false;
    char esc = s_[i_++];
    char32_t r = 0;
    switch (esc) {
      case '"':
        r = '"';
        break;
      case '\\':
        r = '\\';
        break;
      case '/':
        r = '/';
        break;
      case 'b':
        r = '\b';
        break;
      case 'f':
        r = '\f';
        break;
      case 'n':
        r = '\n';
        break;
      case 'r':
        r = '\r';
        break;
      case 't':
        r = '\t';
        break;
      case 'u': {
        if (!Hex4(r)) return false;
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate pairs with a following low one; alone it becomes U+FFFD.
          std::size_t save = i_;
          char32_t lo = 0;
          if (Word("\\u") && Hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            i_ = save;
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        break;
      }
      default:
        return false;
    }
    if (out) AppendRune(*out, r);
    run = i_;
  }
  return false;
}

bool JsonScanner::Number() {
  std::size_t start = i_;
  Eat('-');
  if (i_ >= s_.size()) return false;
  // A leading zero stands alone: for 012 only the 0 is consumed and the result is true, and Valid
  // then fails because the text is not at its end.
  if (s_[i_] == '0') {
    ++i_;
  } else if (s_[i_] >= '1' && s_[i_] <= '9') {
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
  } else {
    return false;
  }
  if (Eat('.')) {
    std::size_t d = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (i_ == d) return false;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (!Eat('+')) Eat('-');
    std::size_t d = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (i_ == d) return false;
  }
  return i_ > start;
}

bool JsonScanner::SkipValue(int depth) {
  if (depth > 1000) return false;
  Space();
  if (i_ >= s_.size()) return false;
  char c = s_[i_];
  if (c == '"') return String(nullptr);
  if (c == '{') {
    ++i_;
    Space();
    if (Eat('}')) return true;
    while (true) {
      Space();
      if (!String(nullptr)) return false;
      Space();
      if (!Eat(':')) return false;
      if (!SkipValue(depth + 1)) return false;
      Space();
      // A comma must be followed by another key, so {"a":1,} fails in String at the brace.
      if (Eat(',')) continue;
      return Eat('}');
    }
  }
  if (c == '[') {
    ++i_;
    Space();
    if (Eat(']')) return true;
    while (true) {
      if (!SkipValue(depth + 1)) return false;
      Space();
      if (Eat(',')) continue;
      return Eat(']');
    }
  }
  if (c == 't') return Word("true");
  if (c == 'f') return Word("false");
  if (c == 'n') return Word("null");
  return Number();
}

bool JsonScanner::Valid(std::string_view text) {
  JsonScanner s(text);
  if (!s.SkipValue()) return false;
  s.Space();
  return s.AtEnd();
}

std::optional<std::string_view> MemberText(std::string_view text, std::string_view key) {
  JsonScanner s(text);
  s.Space();
  if (!s.Eat('{')) return std::nullopt;
  s.Space();
  std::optional<std::string_view> found;
  if (!s.Eat('}')) {
    for (;;) {
      s.Space();
      std::string name;
      if (!s.String(&name)) return std::nullopt;
      s.Space();
      if (!s.Eat(':')) return std::nullopt;
      s.Space();
      const std::size_t start = s.Pos();
      if (!s.SkipValue()) return std::nullopt;
      // The key is compared with the decoded name, so an escaped spelling matches too. The result
      // is a view into text and lives no longer than it. Reading goes on after a match, since a
      // later fault must still give nothing.
      if (name == key) found = text.substr(start, s.Pos() - start);
      s.Space();
      if (s.Eat(',')) continue;
      if (!s.Eat('}')) return std::nullopt;
      break;
    }
  }
  s.Space();
  if (!s.AtEnd()) return std::nullopt;
  return found;
}

}  // namespace dovrik::base
