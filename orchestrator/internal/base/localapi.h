// What the desktop shell and the local API must agree on, header-only so the shell can include it
// without the server: the page's origins, the token header and the event stream's subprotocol.
#pragma once

#include <array>
#include <string_view>

namespace dovrik::base {

// The origin under which the desktop shell serves the page: WebKitGTK sends exactly this for the
// shell's scheme, on fetch and on WebSocket. Nothing else (and never "null") may call the local API
// from a page.
inline constexpr std::array<std::string_view, 1> kAllowedOrigins = {
    "dovrik://localhost",
};

// The header that carries either token on every request to the local API.
inline constexpr std::string_view kAPITokenHeader = "X-Dovrik-Token";

// The event stream's subprotocol; a page offers it followed by the launch token.
inline constexpr std::string_view kEventSubprotocol = "dovrik.v1";

// The orchestrator's last line when it ends with a failure begins with this (after the log's date
// and time) and then says why; the shell hands that cause to the page.
inline constexpr std::string_view kCauseLinePrefix = "orchestrator: 멈춘 까닭: ";

}  // namespace dovrik::base
