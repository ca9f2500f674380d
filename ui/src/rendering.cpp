/*
 * Searches a directory for a render node by file name.
 */
#include "rendering.h"

#include <string>
#include <system_error>

namespace dovrik::ui {

bool HasGraphicsDevice(const std::filesystem::path& dri) {
  std::error_code ec;
  // A missing or unreadable directory sets ec, which ends the loop and gives false.
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace dovrik::ui
