// Base64 in the forms the program exchanges: standard with padding (sealed values) and URL-safe
// without padding (identifiers). Decoding is strict: no white space, no missing or stray padding
// and no stray bits in the last character, so a damaged text never decodes to something else.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrik::base {

std::string Base64Encode(std::string_view bytes);
std::string Base64RawURLEncode(std::string_view bytes);

// Standard alphabet, padded to a multiple of four characters.
Result<std::string> Base64DecodeStrict(std::string_view text);
// URL-safe alphabet without padding.
Result<std::string> Base64RawURLDecodeStrict(std::string_view text);

}  // namespace dovrik::base
