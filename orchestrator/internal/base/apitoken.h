// The launch token and the code-lane token derived from it. Neither value is ever logged.
#pragma once

#include <string>
#include <string_view>

#include "base/localapi.h"

namespace dovrik::base {

// `CodeAPIToken`: lowercase hex HMAC-SHA256 keyed with the launch token over a fixed 14-byte label;
// "" for an empty launch token.
std::string CodeAPIToken(std::string_view launch_token);

// Equal length and equal bytes, in time that does not depend on where two equal-length texts
// differ. Empty texts are never equal here: an empty token must not pass a check.
bool TokenEqual(std::string_view a, std::string_view b);

}  // namespace dovrik::base
