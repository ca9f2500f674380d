/*
 * Resolves the folder a request names to one cleaned spelling, and accepts it only if it matches
 * the current folder or a stored task's.
 */
#include "server/workplan_dir.h"

#include <filesystem>

#include "base/utf8.h"
#include "history/store.h"

namespace dovrik::server {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  // Works on the text alone: the disk is not consulted and symbolic links are not resolved.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

base::Result<std::string> workplanDir(std::string_view current, const history::Store* store,
                                      std::string_view dir) {
  dir = base::TrimSpace(dir);
  // Kept empty when there is no current folder, since cleanPath would turn it into ".".
  std::string now = current.empty() ? std::string() : cleanPath(current);
  if (dir.empty()) {
    if (now.empty()) return base::Fail(base::Error("작업 폴더가 없습니다"));
    return now;
  }
  if (!dir.starts_with('/')) return base::Fail(base::Error("폴더는 절대 경로여야 합니다"));
  std::string want = cleanPath(dir);
  if (want == now) return want;
  if (store) {
    for (const auto& t : store->Tasks()) {
      if (!t->repo_dir.empty() && cleanPath(t->repo_dir) == want) return want;
    }
  }
  return base::Fail(base::Error("이 앱이 아는 작업 폴더가 아닙니다"));
}

}  // namespace dovrik::server
