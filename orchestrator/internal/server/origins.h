// The origins under which the desktop shell serves the page. The shell and the server read this one
// list; nothing else (and never "null") may call the local API from a page.
#pragma once

#include <array>
#include <string_view>

namespace dovrik::server {

inline constexpr std::array<std::string_view, 3> kAllowedOrigins = {
    "dovrik://localhost",
    "http://dovrik.localhost",
    "https://dovrik.localhost",
};

}  // namespace dovrik::server
