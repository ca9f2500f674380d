// The launch token and the code-lane token derived from it: set once at start-up, before any thread
// that reads them exists, and only read afterwards. Neither value is ever logged.
#pragma once

#include <string>
#include <string_view>

namespace dovrik::base {

// The header that carries either token on every request to the local API.
inline constexpr std::string_view kAPITokenHeader = "X-Dovrik-Token";

// `CodeAPIToken`: lowercase hex HMAC-SHA256 keyed with the launch token over a fixed 14-byte label;
// "" for an empty launch token.
std::string CodeAPIToken(std::string_view launch_token);

// Sets both process-wide values (the code-lane token is derived here). Call once, at start-up.
void SetAPITokens(std::string launch_token);
// The launch token; "" when none arrived.
const std::string& APIToken();
// The code-lane token; "" when the launch token is empty.
const std::string& CodeToken();

// Equal length and equal bytes, in time that does not depend on where two equal-length texts
// differ. Empty texts are never equal here: an empty token must not pass a check.
bool TokenEqual(std::string_view a, std::string_view b);

}  // namespace dovrik::base
