// Handing an address to the desktop's opener.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrik::platform {

// `openBrowser`: hands an https (or loopback http) address to the desktop's opener and does not
// wait for it. Nothing else is ever opened: the address may come from a remote service.
base::Status openBrowser(const std::string& url);

// `revealCommand`: shows an absolute path selected in the desktop's file manager, through its
// FileManager1 service, else by opening the folder that holds it. Returns once the file manager
// was reached (or could not be started); never waits for it to close.
base::Status revealPath(const std::string& path);

// A file:// URI for an absolute path, every byte outside the unreserved set and "/" escaped.
std::string FileURI(std::string_view path);

}  // namespace dovrik::platform
