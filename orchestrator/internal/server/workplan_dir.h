// Which work folder a request of the page means. Routes that take a folder from the page resolve it
// here, so the page can name only folders this program already works in.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrik::history {
class Store;
}

namespace dovrik::server {

// `workplanDir`: dir trimmed; empty means current (the engine's work folder). Otherwise dir must be
// absolute and, once cleaned lexically, equal byte for byte the cleaned current folder or the
// folder of a stored task. Gives the cleaned folder, or a refusal in Korean for the page.
base::Result<std::string> workplanDir(std::string_view current, const history::Store* store,
                                      std::string_view dir);

// A path cleaned lexically: "." and ".." segments and repeated or trailing separators gone.
std::string cleanPath(std::string_view path);

}  // namespace dovrik::server
