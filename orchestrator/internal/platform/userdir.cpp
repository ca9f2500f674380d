#include "platform/userdir.h"

#include <cstdlib>
#include <filesystem>

namespace dovrik::platform {
namespace fs = std::filesystem;

namespace {

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string HomeDir() { return EnvOrEmpty("HOME"); }

// The base folder of user configuration: $XDG_CONFIG_HOME when it is an absolute path, else
// ~/.config.
std::string BaseDir() {
  std::string xdg = EnvOrEmpty("XDG_CONFIG_HOME");
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return xdg;
  std::string home = HomeDir();
  if (home.empty()) return "";
  return (fs::path(home) / ".config").string();
}

}  // namespace

void MigrateLegacyDir(const std::string& old, const std::string& new_dir) {
  std::error_code ec;
  auto new_status = fs::symlink_status(new_dir, ec);
  if (!ec && new_status.type() != fs::file_type::not_found) return;  // already there: leave both
  auto old_status = fs::symlink_status(old, ec);
  if (ec || old_status.type() == fs::file_type::not_found) return;
  // A base folder named by XDG_CONFIG_HOME may not exist yet; the move must not fail for that.
  fs::path parent = fs::path(new_dir).parent_path();
  if (!parent.empty() && !fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (!ec) fs::permissions(parent, fs::perms::owner_all, ec);
  }
  fs::rename(old, new_dir, ec);
}

std::string UserConfigDir() {
  std::string base = BaseDir();
  if (base.empty()) return "";
  std::string dir = (fs::path(base) / "dovrik").string();
  MigrateLegacyDir((fs::path(base) / "quillmoor").string(), dir);
  std::string home = HomeDir();
  if (!home.empty()) {
    std::string legacy = (fs::path(home) / ".config").string();
    if (legacy != base) {
      MigrateLegacyDir((fs::path(legacy) / "dovrik").string(), dir);
      MigrateLegacyDir((fs::path(legacy) / "quillmoor").string(), dir);
    }
  }
  return dir;
}

}  // namespace dovrik::platform
