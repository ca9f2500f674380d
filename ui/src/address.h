// Where the orchestrator listens. The shell gives the same address to the orchestrator (its
// DOVRIK_ADDR) and to the page (a script run before the page's own), and the page's policy names
// it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrik::ui {

inline constexpr std::string_view kDefaultAddress = "127.0.0.1:43117";

// The address from the value of DOVRIK_ADDR (null or empty: the default), in the one form the
// page, its policy and the orchestrator all read alike: an IPv4 loopback address and a port from
// 1 to 65535, without leading zeros. Anything else fails with a text that says what to give.
base::Result<std::string> PageAddress(const char* value);

// `window.__DOVRIK_API__="<address>";`, run before any script of the page.
std::string AddressScript(std::string_view address);

// The policy of every page document: its own origin, the orchestrator at this address and local
// preview frames.
std::string ContentSecurityPolicy(std::string_view address);

}  // namespace dovrik::ui
