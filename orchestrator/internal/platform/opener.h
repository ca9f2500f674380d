// Handing an address to the desktop's opener.
#pragma once

#include <string>

#include "base/error.h"

namespace dovrik::platform {

// `openBrowser`: hands an https (or loopback http) address to the desktop's opener and does not
// wait for it. Nothing else is ever opened: the address may come from a remote service.
base::Status openBrowser(const std::string& url);

}  // namespace dovrik::platform
