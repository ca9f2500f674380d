// The launch token shared by the page and the orchestrator child, and the two forms it is handed
// over in.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrik::ui {

// 64 lower-case hexadecimal characters from 32 bytes of the system's random source.
base::Result<std::string> MakeLaunchToken();

// `window.__DOVRIK_TOKEN__="<token>";`, run before any script of the page.
std::string TokenScript(std::string_view token);

// The token and one line feed: what the orchestrator reads from its standard input.
std::string HandshakeLine(std::string_view token);

}  // namespace dovrik::ui
