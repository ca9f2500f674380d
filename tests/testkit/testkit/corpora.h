// The shared corpora of real Word and PowerPoint files, read in place and never changed.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace dovrik::testkit {

// DOVRIK_CORPORA, else the first "shared/corpora" beside the source tree or one of its parents;
// empty when there is none.
inline std::filesystem::path CorporaDir() {
  namespace fs = std::filesystem;
  if (const char* env = std::getenv("DOVRIK_CORPORA"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  for (fs::path p = fs::absolute(DOVRIK_SOURCE_DIR, ec); !p.empty(); p = p.parent_path()) {
    if (fs::is_directory(p / "shared" / "corpora", ec)) return p / "shared" / "corpora";
    if (fs::is_directory(p.parent_path() / "shared" / "corpora", ec)) {
      return p.parent_path() / "shared" / "corpora";
    }
    if (p == p.parent_path()) break;
  }
  return {};
}

}  // namespace dovrik::testkit
