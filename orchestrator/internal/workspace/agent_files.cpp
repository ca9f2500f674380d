#include "workspace/agent_files.h"

#include "credentials/credentials.h"

namespace dovrik::workspace {
namespace {

// Whether the names of entry stand in names one after another, ending at its end for a file.
bool NamesAgentEntry(const std::vector<std::string>& names, std::string_view path) {
  bool folder = path.ends_with('/');
  auto entry = credentials::PathNames(path);
  if (entry.empty() || entry.size() > names.size()) return false;
  for (std::size_t at = 0; at + entry.size() <= names.size(); ++at) {
    if (!folder && at + entry.size() != names.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < entry.size(); ++i) same = names[at + i] == entry[i];
    if (same) return true;
  }
  return false;
}

}  // namespace

const AgentLoadedPlace* AgentLoadedPlaceOf(const std::vector<std::string>& names) {
  for (const auto& place : kAgentLoadedPlaces) {
    if (NamesAgentEntry(names, place.path)) return &place;
  }
  return nullptr;
}

}  // namespace dovrik::workspace
