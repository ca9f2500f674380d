// What the pinned coding agent loads from the folder it works in and from every folder above it
// (up to the repository's top, or up to the root outside a repository), found by planting each
// candidate and seeing what reached the agent's model request. A model may write none of these
// (guard.h). A new agent version may load more: its real-agent test plants every entry again and
// checks the version, so the list is looked at whenever the pin moves.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace dovrik::workspace {

// The agent version the list was taken from: scripts/install-deps pins the same.
inline constexpr std::string_view kPinnedAgentVersion = "1.19.5";

enum class AgentLoad {
  kInstructions,  // text put into every model request of a task
  kConfig,        // configuration, agents, commands, plugins, tools: what steers or runs code
  kSkills,        // skill folders, each skill's description offered to the model
};

struct AgentLoadedPlace {
  // Names joined by "/"; a trailing "/" marks a folder loaded with everything inside it.
  std::string_view path;
  AgentLoad kind;
};

// The first instruction file found wins, in this order, searching every folder on the way up for
// the first name before the next. The more particular places come before the folder that holds
// them.
inline constexpr std::array<AgentLoadedPlace, 10> kAgentLoadedPlaces = {{
    {"AGENTS.md", AgentLoad::kInstructions},
    {"CLAUDE.md", AgentLoad::kInstructions},
    {"CONTEXT.md", AgentLoad::kInstructions},
    {"opencode.json", AgentLoad::kConfig},
    {"opencode.jsonc", AgentLoad::kConfig},
    {".opencode/skills/", AgentLoad::kSkills},
    {".opencode/skill/", AgentLoad::kSkills},
    {".opencode/", AgentLoad::kConfig},
    {".claude/skills/", AgentLoad::kSkills},
    {".agents/skills/", AgentLoad::kSkills},
}};

// The entry that names the path given by its lower-cased names (credentials::PathNames), at any
// depth: a file entry by the last names, a folder entry by the folder or anything inside it.
// nullptr when none does.
const AgentLoadedPlace* AgentLoadedPlaceOf(const std::vector<std::string>& names);

}  // namespace dovrik::workspace
