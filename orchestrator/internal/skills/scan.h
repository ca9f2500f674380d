// Reading skills from folders: one skill folder, every skill folder below a search folder, and
// the files of one skill. Nothing here writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "skills/skill.h"

namespace dovrik::skills {

inline constexpr std::int64_t kMaxSkillFileBytes = 512 * 1024;
inline constexpr std::size_t kMaxScanSkills = 300;
inline constexpr int kMaxScanDepth = 6;
inline constexpr std::size_t kMaxListFiles = 300;
inline constexpr int kMaxListDepth = 6;

inline constexpr std::string_view kErrNoSkillFile = "이 폴더에 SKILL.md 가 없어요";
inline constexpr std::string_view kErrNoName = "SKILL.md 에 이름(name)이 없어요";
inline constexpr std::string_view kErrSkillFileTooLarge = "SKILL.md 가 너무 커요(512KB 초과)";

// The skill in dir, found in the search folder root.
base::Result<Skill> Load(const std::filesystem::path& dir, std::string_view source,
                         const std::filesystem::path& root);

struct ScanResult {
  std::vector<Skill> skills;  // sorted by dir, bytewise
  std::vector<Skipped> skipped;
};
// Every skill folder up to six levels below root, at most 300. Never fails.
ScanResult Scan(const std::filesystem::path& root, std::string_view source);

struct FileList {
  std::vector<File> files;  // SKILL.md first, then by path
  bool truncated = false;
};
// The files of a skill, at most max_files (truncated past them). Never fails.
FileList ListFiles(const std::filesystem::path& dir, std::size_t max_files = kMaxListFiles);

// Whether the name's extension marks a script or program.
bool isExec(std::string_view name);

}  // namespace dovrik::skills
