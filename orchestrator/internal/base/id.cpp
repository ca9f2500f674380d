/*
 * Draws bytes from OpenSSL's generator and spells them as lowercase hex, with NewID and RandomHex
 * both relying on the failure check in RandomBytes.
 */
#include "base/id.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <openssl/rand.h>

namespace dovrik::base {

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("fatal: the operating system's random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Read as unsigned, since a negative char would index before kDigits; 0xAF gives "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

std::string RandomHex(std::size_t n) { return HexEncode(RandomBytes(n)); }

std::string NewID() { return RandomHex(16); }

}  // namespace dovrik::base
