// Every path a model, a tool or the page names is resolved inside the work folder through Confine.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrik::workspace {

struct Confined {
  std::string abs;  // absolute, every symbolic link resolved
  std::string rel;  // relative to the resolved work folder, "/" between names; "." for the folder
  // The path as asked, cleaned the same way but with no link followed: it differs from rel when
  // the path went through a link.
  std::string asked;
};

// Refused: an empty work folder or path, a path with a NUL byte, absolute paths (also "\" and
// drive-letter forms) and any path that ends up outside the work folder once its links are
// followed.
base::Result<Confined> Confine(std::string_view workspace, std::string_view path);

// Whether two paths name the same folder (links followed; exact comparison).
bool SameDir(std::string_view a, std::string_view b);

// The path with every symbolic link in its existing part followed; names that do not exist yet
// are kept as they are. A dangling link is followed to where it points.
base::Result<std::string> resolveDeepest(std::string_view path);

}  // namespace dovrik::workspace
