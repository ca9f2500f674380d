/*
 * Supplies the sign-in's random tokens, its PKCE challenge, and the writing and reading of
 * form-encoded queries. FormEncode and QueryValue mirror each other: a space travels as "+", and
 * bytes outside the unreserved set as "%" with two hex digits.
 */
#include "mirel/oauth.h"

#include <algorithm>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/base64.h"

namespace dovrik::mirel {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "민" gives %EB%AF%BC. The
// unsigned type keeps c >> 4 within 0 to 15.
void Escape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must be present: "%41" decodes to 4 * 16 + 1 = 65, "A", while "%4" is
      // rejected.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> randomToken() {
  // 32 bytes encode to 43 characters without padding, the shortest verifier PKCE accepts.
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return base::Fail(base::Error("random source failed"));
  }
  return base::Base64RawURLEncode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

std::string challengeS256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base::Base64RawURLEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string localPart(std::string_view email) {
  std::size_t at = email.find('@');
  // An address starting with "@" is returned whole, since its local part would be empty.
  if (at == std::string_view::npos || at == 0) return std::string(email);
  return std::string(email.substr(0, at));
}

std::string FormEncode(std::vector<std::pair<std::string, std::string>> values) {
  // Stable, so values under the same key keep the order they were given in.
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out.push_back('&');
    Escape(out, k);
    out.push_back('=');
    Escape(out, v);
  }
  return out;
}

// Returns the first match that decodes: "a=%zz&a=1" gives "1" for a. A key without "=" yields an
// empty string, a missing key nullopt.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq));
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

}  // namespace dovrik::mirel
