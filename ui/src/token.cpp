/*
 * Draws 32 bytes from OpenSSL, spells them as 64 hexadecimal digits, and wraps the token for page
 * or child.
 */
#include "token.h"

#include <openssl/rand.h>

#include <array>

namespace dovrik::ui {

base::Result<std::string> MakeLaunchToken() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return base::Fail(base::Error("launch token: random source failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0f]);
  }
  return token;
}

// The token is not escaped: it must hold no quote or backslash, as hexadecimal digits never do.
std::string TokenScript(std::string_view token) {
  return "window.__DOVRIK_TOKEN__=\"" + std::string(token) + "\";";
}

std::string HandshakeLine(std::string_view token) { return std::string(token) + "\n"; }

}  // namespace dovrik::ui
