/*
 * Filters an environment by variable name: the process's entries are copied into a list, each name
 * goes through the suffix check, and what survives keeps its order.
 */
#include "platform/environ.h"

#include <array>

#include <unistd.h>

#include "base/utf8.h"

extern char** environ;

namespace dovrik::platform {

bool IsSecretEnvName(std::string_view name) {
  std::string upper = base::ToUpperASCII(name);
  static constexpr std::array<std::string_view, 4> kSuffixes = {"_API_KEY", "_TOKEN", "_SECRET",
                                                                "_PASSWORD"};
  for (auto suffix : kSuffixes) {
    // The underscore belongs to the suffix, so a bare API_KEY stays while _TOKEN alone is dropped.
    if (upper.ends_with(suffix)) return true;
  }
  return false;
}

std::vector<std::string> ScrubEnviron(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    // The first "=" ends the name: X=A_TOKEN=inside is judged as X and kept.
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    if (IsSecretEnvName(std::string_view(e).substr(0, eq))) continue;
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> ScrubbedEnviron() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return ScrubEnviron(entries);
}

}  // namespace dovrik::platform
