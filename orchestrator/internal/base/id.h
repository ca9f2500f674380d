// Identifiers and random bytes from the operating system's random source.
#pragma once

#include <cstddef>
#include <string>

namespace dovrik::base {

// 32 lowercase hexadecimal digits from 16 random bytes. A failed random source ends the process:
// identifiers that might repeat would corrupt history.
std::string NewID();
// n random bytes; ends the process when the random source fails.
std::string RandomBytes(std::size_t n);
// Lowercase hex of n random bytes.
std::string RandomHex(std::size_t n);
std::string HexEncode(std::string_view bytes);

}  // namespace dovrik::base
