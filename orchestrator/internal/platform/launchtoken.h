// The launch-token handshake with the desktop shell: the shell writes the token as the first line
// of the orchestrator's standard input.
#pragma once

#include <chrono>
#include <string>

namespace dovrik::platform {

inline constexpr auto kTokenWait = std::chrono::seconds(3);

// `readAPIToken`: the first line of standard input, trimmed, when standard input is a pipe or a
// file; "" for a console or another character device, for an empty line, and after kTokenWait
// (which is logged). The token itself is never logged.
std::string readAPIToken();

}  // namespace dovrik::platform
