// A fresh private folder under the system's temporary folder for one test, removed with all it
// holds when the test ends (also when the test took away its own rights to it).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace dovrik::base::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "dovrik-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace dovrik::base::testing
