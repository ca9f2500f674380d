/*
 * Both escapers share one byte loop that copies allowed bytes as they stand and writes the rest as
 * a percent sign with two hex digits; they differ in the keep set and in how a space comes out.
 */
#include "base/urlescape.h"

namespace dovrik::base {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string Escape(std::string_view s, std::string_view also_keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned bytes keep both kHex lookups within 0 to 15; 0xFF gives 15 twice, where a negative
  // char would index before the table.
  for (unsigned char c : s) {
    if (Unreserved(c) || also_keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s, std::string_view also_keep) {
  return Escape(s, also_keep, false);
}

std::string QueryEscape(std::string_view s) { return Escape(s, {}, true); }

}  // namespace dovrik::base
