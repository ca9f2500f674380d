// Handing an address or a file to the desktop: the system browser, the application registered for
// a file's type, and the file manager.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrik::platform {

// `openBrowser`: hands an https (or loopback http) address to the desktop's opener and does not
// wait for it. Nothing else is ever opened: the address may come from a remote service.
base::Status openBrowser(const std::string& url);

// `revealFile`: shows an absolute path selected in the desktop's file manager, through its
// FileManager1 service, else by opening the folder that holds it. Returns once the file manager
// was reached (or could not be started); never waits for it to close.
base::Status revealFile(const std::string& path);

// `openFile`: opens an absolute path with the application registered for its type and does not
// wait for it. The application runs in a session of its own: it must outlive the opener and this
// program. Fails only when the opener cannot be started.
base::Status openFile(const std::string& path);

// A file:// URI for an absolute path, every byte outside the unreserved set and "/" escaped.
std::string FileURI(std::string_view path);

}  // namespace dovrik::platform
