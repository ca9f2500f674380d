// Skill folders for the tests of this module and its benchmark.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "testkit/files.h"

namespace dovrik::skills::testing {

inline std::string SkillText(std::string_view name, std::string_view description = "about it",
                             std::string_view body = "Do the thing.") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) +
         "\n---\n\n" + std::string(body) + "\n";
}

// A folder with a SKILL.md naming the skill.
inline void MakeSkill(const std::filesystem::path& dir, std::string_view name,
                      std::string_view description = "about it") {
  testkit::WriteFile(dir / "SKILL.md", SkillText(name, description));
}

}  // namespace dovrik::skills::testing
