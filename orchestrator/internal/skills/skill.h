// Skill records shared by everything that reads skills from disk: one skill, one of its files,
// and a skill folder that could not be used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace dovrik::skills {

// Where a skill was found: the system's own library, a skill folder inside the work folder, or
// anywhere else (other tools' folders, an import).
using Source = std::string;
inline constexpr std::string_view kSourceLibrary = "library";
inline constexpr std::string_view kSourceProject = "project";
inline constexpr std::string_view kSourceExternal = "external";

struct Skill {
  std::string name;
  std::string description;
  std::string dir;  // the folder that holds SKILL.md
  Source source;
  std::string root;  // the search folder it was found in
  std::string body;  // not serialised
  bool enabled = true;
  bool always_on = false;
};

struct File {
  std::string path;  // relative to the skill folder, "/" separated
  std::int64_t size = 0;
  bool exec = false;  // a script or program by its extension, or a file its mode lets run
};

struct Skipped {
  std::string path;
  std::string reason;
};

void to_json(base::OrderedJson& j, const Skill& v);
void to_json(base::OrderedJson& j, const File& v);
void to_json(base::OrderedJson& j, const Skipped& v);

}  // namespace dovrik::skills
