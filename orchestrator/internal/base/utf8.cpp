/*
 * Decodes, checks, cuts, classifies and trims UTF-8 text. DecodeRune is the centre: validation,
 * replacement, counting, cutting and space trimming move through the text by the length it
 * reports. A broken sequence comes back as U+FFFD with length 1, so its callers advance by one
 * byte and still reach the end. The class tests look up utf8proc categories, while the ASCII
 * helpers change or fold letters byte by byte. The cut and trim functions return views into the
 * caller's text, which must outlive them.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

#include <utf8proc.h>

namespace dovrik::base {

// Needs i < s.size(). The lead byte sets how many continuation bytes follow and which of its bits
// count. After some leads lo and hi narrow the range of the first continuation byte, which rules
// out overlong forms, surrogates and values above 0x10FFFF.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0xFFFD;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return 0xFFFD;
    // The narrower range holds for the first continuation byte only.
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: for EA B0 80, r goes from 0xA to 0x2B0 to 0xAC00.
    r = (r << 6) | (b & 0x3F);
  }
  len = need + 1;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past the last code point have no UTF-8 form, so they are replaced before
  // the length is chosen and come out as the three bytes of U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // ASCII runs, eight bytes at a time (a long history is checked line by line at start).
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      // memcpy reads the eight bytes at any alignment.
      std::memcpy(&w, s.data() + i, 8);
      // A set high bit means at least one byte is not ASCII; the code below then steps singly
      // until it reaches that byte.
      if ((w & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t r = DecodeRune(s, i, len);
    // A U+FFFD that really stands in the text decodes with length 3, so the length tells it from a
    // broken byte.
    if (r == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t len;
    char32_t r = DecodeRune(s, i, len);
    if (r == 0xFFFD && len == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t len;
    DecodeRune(s, i, len);
    i += len;
  }
  return n;
}

std::string_view CutBytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = 0;
  while (end < s.size()) {
    std::size_t len;
    DecodeRune(s, end, len);
    // The text is longer than max_bytes here, so this break ends the loop. With three-byte
    // characters and a limit of 4, end stays at 3 because 3 + 3 is over the limit.
    if (end + len > max_bytes) break;
    end += len;
  }
  return s.substr(0, end);
}

std::string_view CutRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    std::size_t len;
    DecodeRune(s, i, len);
    i += len;
  }
  return s.substr(0, i);
}

namespace {
utf8proc_category_t Category(char32_t r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}
}  // namespace

bool IsLetter(char32_t r) {
  auto c = Category(r);
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT ||
         c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_LO;
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return Category(r) == UTF8PROC_CATEGORY_ND;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  // The spaces below 0x100 are all listed above, so no lookup is needed for the rest of that
  // range.
  if (r < 0x100) return false;
  auto c = Category(r);
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

bool IsGraphic(char32_t r) {
  auto c = Category(r);
  switch (c) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

// Go's unicode.IsPrint: graphic characters, with ASCII space the only space allowed.
bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  // IsGraphic accepts space separators, so those other than the ASCII space must be turned away
  // first.
  if (Category(r) == UTF8PROC_CATEGORY_ZS) return false;
  return IsGraphic(r);
}

char32_t ToLowerRune(char32_t r) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}
char32_t ToUpperRune(char32_t r) {
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  std::size_t start = s.find_first_not_of(cutset);
  // When s holds nothing but cutset bytes, start is npos and substr would throw.
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(cutset) - start + 1);
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len;
    char32_t r = DecodeRune(s, start, len);
    if (!IsSpace(r)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // step back to the start of the last character
    std::size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    std::size_t len;
    char32_t r = DecodeRune(s, p, len);
    // The character found by stepping back must end exactly at end; if it does not, the tail is a
    // broken sequence and trimming stops there.
    if (p + len != end || !IsSpace(r)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

}  // namespace dovrik::base
