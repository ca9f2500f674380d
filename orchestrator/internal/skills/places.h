// Where skills are found: the library, skill folders inside the work folder, and the folders other
// coding tools keep in the home and configuration folders; the user's per-skill switches; the
// skills block of the coding agent's configuration; and moving skills that older versions kept in
// the settings file into the library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/settings.h"
#include "skills/skill.h"

namespace dovrik::skills {

struct Place {
  std::string Root;
  Source source;

  bool operator==(const Place&) const = default;
};

// Each folder is empty when unknown.
struct Places {
  std::string LibraryDir;
  std::string HomeDir;
  std::string ConfigHome;
  std::string ProjectDir;

  // The nine search folders in their fixed order, without those whose base is unknown.
  std::vector<Place> List() const;
};

// The skills of every place, in place order; a folder reached twice (through a link) counts once,
// for the first place that showed it. Never fails.
std::vector<Skill> Discover(const Places& places);

// The folder names of skills the coding agent must not offer itself: switched off, or always given
// to the assistant anyway. Sorted, each once.
std::vector<std::string> HiddenIDs(const std::vector<Skill>& skills);

// "skills" in the configuration folder; "" when that folder is unknown.
std::string SkillsDir();
Places SkillPlaces(std::string_view work_folder);
// Discover over SkillPlaces with the settings' skill_state applied to every skill of that name.
std::vector<Skill> DiscoverSkills(std::string_view work_folder, const config::Settings& settings);

// {"skills": {"paths": [library, the work folder's own skill paths…]}, "permission": {"skill":
// {hidden folder: "deny"}}}, each member only when not empty.
base::Json openCodeSkillConfig(const std::vector<Skill>& skills, std::string_view work_folder);
// The paths listed under "skills"/"paths" of the work folder's opencode.json: "~/" from the home
// folder, relative ones from the work folder.
std::vector<std::string> projectSkillPaths(std::string_view work_folder);
bool rootedOrAbs(std::string_view path);

// Moves skills kept in the settings' older "skills" list into the library; returns how many left
// the list.
base::Result<int> MigrateLegacySkills();
std::string legacySkillName(std::string_view name);

}  // namespace dovrik::skills
