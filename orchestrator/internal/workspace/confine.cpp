/*
 * Resolves paths one name at a time, following symbolic links itself, and decides whether the
 * result stays inside a work folder. Confine first checks the text of the request, then runs
 * resolveDeepest on the work folder and on the request joined to it, and compares the two results.
 * SameDir compares two folders through the same resolver. Names splits both the start path and
 * each link target into the queue that resolveDeepest works through.
 */
#include "workspace/confine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace dovrik::workspace {
namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows in one lookup before it gives up.
constexpr int kMaxLinks = 40;

// The first letter is lower-cased because the system's text follows a colon here. The caller
// passes errno by value, before later calls can change it.
base::Error SystemError(std::string_view what, const std::string& path, int err) {
  std::string why = std::strerror(err);
  if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z')
    why[0] = static_cast<char>(why[0] - 'A' + 'a');
  return base::Errorf("{} {}: {}", what, path, why);
}

// "/a/./b/" gives a and b; ".." is kept for the caller to handle.
std::deque<std::string> Names(const fs::path& p) {
  std::deque<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty() || s == "/" || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

// Linux has no drive letters, but paths typed on or copied from other systems do.
bool LooksAbsolute(std::string_view p) {
  // One ASCII letter and a colon are enough, so "C:x" counts as absolute without any slash.
  if (p.starts_with('/') || p.starts_with('\\')) return true;
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

}  // namespace

base::Result<std::string> resolveDeepest(std::string_view path) {
  fs::path start = fs::path(std::string(path)).lexically_normal();
  if (start.is_relative()) {
    std::error_code ec;
    start = (fs::current_path(ec) / start).lexically_normal();
    if (ec) return base::Fail(base::Errorf("resolve {}: {}", std::string(path), ec.message()));
  }
  std::deque<std::string> todo = Names(start);
  std::string cur;  // resolved so far; "" stands for "/"
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    // The start path is absolute and normalised, so a ".." here comes from a relative link target.
    // At the root it changes nothing.
    if (name == "..") {
      auto slash = cur.rfind('/');
      cur = slash == std::string::npos ? "" : cur.substr(0, slash);
      continue;
    }
    std::string next = cur + "/" + name;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      // Only ENOENT means a missing name. After another error, such as EACCES, a link could go
      // unnoticed, so the lookup fails.
      if (errno != ENOENT) return base::Fail(SystemError("lstat", next, errno));
      // Nothing below a missing name can be a link: the rest is kept as written.
      cur = std::move(next);
      for (auto& rest : todo) {
        if (rest == "..") {
          auto slash = cur.rfind('/');
          cur = slash == std::string::npos ? "" : cur.substr(0, slash);
        } else {
          cur += "/" + rest;
        }
      }
      todo.clear();
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      // Counted over the whole lookup, so a link that points to itself ends in ELOOP at the 41st
      // step.
      if (++links > kMaxLinks) return base::Fail(SystemError("resolve", next, ELOOP));
      // Some file systems, procfs among them, report size 0 for a link, hence the fallback of 256.
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
      ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return base::Fail(SystemError("readlink", next, errno));
      // readlink adds no closing NUL; the returned length alone says where the target ends.
      target.resize(static_cast<std::size_t>(n));
      auto names = Names(fs::path(target).lexically_normal());
      // A relative target goes on from cur, which is still the folder holding the link, as next
      // was not stored.
      if (target.starts_with('/')) cur.clear();
      todo.insert(todo.begin(), names.begin(), names.end());
      continue;
    }
    if (!todo.empty() && !S_ISDIR(st.st_mode)) {
      return base::Fail(SystemError("resolve", next, ENOTDIR));
    }
    cur = std::move(next);
  }
  return cur.empty() ? std::string("/") : cur;
}

base::Result<Confined> Confine(std::string_view workspace, std::string_view path) {
  std::string_view ws = base::TrimSpace(workspace);
  if (ws.empty()) return base::Fail(base::Error("no workspace configured"));
  std::string p(base::TrimSpace(path));
  if (p.empty()) return base::Fail(base::Error("empty path"));
  // The system reads a path only up to its first NUL: what would be touched is not what was named.
  if (p.find('\0') != std::string::npos) return base::Fail(base::Error("path holds a NUL byte"));
  // "..\..\x" is one odd name on Linux but an escape everywhere else; judge it as the latter.
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (LooksAbsolute(p)) return base::Fail(base::Error("absolute paths are not allowed"));
  auto root = resolveDeepest(ws);
  if (!root) return base::Fail(base::Error("no workspace configured"));
  fs::path cleaned = fs::path(p).lexically_normal();
  // Both sides are resolved, so a work folder that is itself reached through a link still compares
  // correctly.
  auto full = resolveDeepest((fs::path(*root) / cleaned).string());
  if (!full) return base::Fail(full.error());
  fs::path rel = fs::path(*full).lexically_relative(*root);
  std::string r = rel.string();
  // The comparison goes by whole names: for "/work", "/work2" gives "../work2" and is refused.
  // Testing for "../" with its slash lets a name such as "..hidden" through.
  if (r.empty() || r == ".." || r.starts_with("../")) {
    return base::Fail(base::Error("path escapes the workspace"));
  }
  std::string asked = cleaned.string();
  while (asked.size() > 1 && asked.back() == '/') asked.pop_back();
  return Confined{*full, r, asked.empty() ? "." : asked};
}

bool SameDir(std::string_view a, std::string_view b) {
  std::string_view ta = base::TrimSpace(a), tb = base::TrimSpace(b);
  // Two empty paths do not count as the same folder.
  if (ta.empty() || tb.empty()) return false;
  auto canon = [](std::string_view s) {
    auto r = resolveDeepest(s);
    if (r) return *r;
    // When resolving fails, the cleaned text stands in, so such paths are compared by spelling.
    std::string clean = fs::path(std::string(s)).lexically_normal().string();
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    return clean;
  };
  return canon(ta) == canon(tb);
}

}  // namespace dovrik::workspace
