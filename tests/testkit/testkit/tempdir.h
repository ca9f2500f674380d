// A fresh private folder under the system temporary folder (or another), removed with everything in
// it when the object goes away.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace dovrik::testkit {

struct TempDir {
  // mkdtemp makes the folder owner-only and never reuses one that someone else put there.
  explicit TempDir(std::string_view prefix = "dovrik-test-")
      : TempDir(prefix, std::filesystem::temp_directory_path()) {}
  // The same under parent instead.
  TempDir(std::string_view prefix, const std::filesystem::path& parent) {
    std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    // A test may have taken its own rights to the folder away.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path path;  // empty when the folder could not be made
};

}  // namespace dovrik::testkit
