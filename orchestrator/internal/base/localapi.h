// What the desktop shell and the local API must agree on, header-only so the shell can include it
// without the server: the page's origins, the token header and the event stream's subprotocol.
#pragma once

#include <array>
#include <string_view>

namespace dovrik::base {

// The origins under which the desktop shell serves the page. Nothing else (and never "null") may
// call the local API from a page.
inline constexpr std::array<std::string_view, 3> kAllowedOrigins = {
    "dovrik://localhost",
    "http://dovrik.localhost",
    "https://dovrik.localhost",
};

// The header that carries either token on every request to the local API.
inline constexpr std::string_view kAPITokenHeader = "X-Dovrik-Token";

// The event stream's subprotocol; a page offers it followed by the launch token.
inline constexpr std::string_view kEventSubprotocol = "dovrik.v1";

}  // namespace dovrik::base
