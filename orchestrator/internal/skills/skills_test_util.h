// Building skill folders for the tests of this module and its benchmark.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace dovrik::skills::testing {

inline void WriteText(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string SkillText(std::string_view name, std::string_view description = "about it",
                             std::string_view body = "Do the thing.") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) +
         "\n---\n\n" + std::string(body) + "\n";
}

// A folder with a SKILL.md naming the skill.
inline void MakeSkill(const std::filesystem::path& dir, std::string_view name,
                      std::string_view description = "about it") {
  WriteText(dir / "SKILL.md", SkillText(name, description));
}

}  // namespace dovrik::skills::testing
