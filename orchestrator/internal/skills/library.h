// The skill library: the system's own folder of skills, the only place where skills are created,
// edited and deleted. Every operation works on the disk directly; nothing is kept in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "skills/skill.h"

namespace dovrik::skills {

inline constexpr std::size_t kMaxNameChars = 64;
inline constexpr std::size_t kMaxDescriptionChars = 1024;
inline constexpr std::int64_t kMaxBodyBytes = 512 * 1024;
inline constexpr std::int64_t kMaxAddedFileBytes = 20 * 1024 * 1024;
inline constexpr int kMaxCopiedFiles = 500;
inline constexpr std::int64_t kMaxCopiedBytes = 20 * 1024 * 1024;
inline constexpr std::string_view kTrashFolder = ".trash";

inline constexpr std::string_view kErrLibraryUnknown = "스킬 보관함 위치를 알 수 없어요";
inline constexpr std::string_view kErrNoSuchSkill = "그런 스킬이 없어요";
inline constexpr std::string_view kErrNameRequired = "스킬 이름이 필요해요";
inline constexpr std::string_view kErrNameDot = "스킬 이름은 점(.)으로 시작할 수 없어요";
inline constexpr std::string_view kErrBodyEmpty = "스킬 내용이 비어 있어요";
inline constexpr std::string_view kErrBodyTooLong = "스킬 내용이 너무 길어요(512KB 초과)";
inline constexpr std::string_view kErrNoFreeFolder = "스킬 폴더 이름을 정하지 못했어요";
inline constexpr std::string_view kErrSkillDirMissing = "스킬 폴더를 찾지 못했어요";
inline constexpr std::string_view kErrWriteSkillFile = "SKILL.md 는 스킬 저장으로만 고칠 수 있어요";
inline constexpr std::string_view kErrRemoveSkillFile =
    "SKILL.md 는 지울 수 없어요 — 스킬을 지우려면 스킬 삭제를 쓰세요";
inline constexpr std::string_view kErrAddedFileTooLarge = "파일이 너무 커요(20MB 초과)";
inline constexpr std::string_view kErrSkillTooLarge = "스킬이 너무 커요(20MB 초과)";

// Checks a name written through the library: not empty, no white space at its ends, at most 64
// characters, no leading dot, no control characters and none of / \ * ? [ ] { } < > | ".
base::Status ValidateName(std::string_view name);

// The folder name derived from a skill name ("Meeting Notes 2.1" → "Meeting-Notes-2-1"); never
// empty.
std::string FolderName(std::string_view name);

// The text of a file inside a skill folder of any place (not only the library).
base::Result<std::string> ReadFile(const std::filesystem::path& skill_dir, std::string_view rel);

// What an import path holds: the skills that can be imported and the folders that cannot.
struct ImportItem {
  std::string rel;  // the skill folder relative to the import root, "/" separated; "." for the root
  std::string name;
  std::string description;
  int files = 0;
  std::int64_t bytes = 0;
  std::vector<std::string> execs;  // scripts, relative to the skill folder
  bool exists = false;             // a library skill has exactly this name
};
struct ImportPreview {
  std::string path;
  std::vector<ImportItem> items;
  std::vector<Skipped> skipped;
};
void to_json(base::OrderedJson& j, const ImportItem& v);
void to_json(base::OrderedJson& j, const ImportPreview& v);

// The skills imported before an import ended, and what ended it early.
struct ImportResult {
  std::vector<Skill> skills;
  std::optional<base::Error> error;
};

inline constexpr std::int64_t kMaxArchiveBytes = 20 * 1024 * 1024;
inline constexpr int kMaxArchiveFiles = 2000;
inline constexpr std::int64_t kMaxUnpackedBytes = 20 * 1024 * 1024;
inline constexpr std::int64_t kMaxImportMarkdownBytes = 512 * 1024;
inline constexpr std::size_t kMaxPreviewItems = 100;

class Library {
 public:
  Library() = default;
  // An empty path means the library's location is unknown.
  explicit Library(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }
  bool known() const { return !path_.empty(); }

  // The skill folder for a folder name.
  base::Result<std::filesystem::path> Dir(std::string_view folder) const;
  // The folder name of a direct subfolder of the library, else empty.
  std::string FolderOf(const std::filesystem::path& dir) const;

  struct Saved {
    std::optional<Skill> before;  // the skill as it was; none for a new skill
    Skill skill;
    // SKILL.md was written but could not be read back; skill is then empty.
    std::optional<base::Error> reload_error;
  };
  // Creates a skill (folder empty) or edits the skill in folder. Renaming keeps the folder.
  base::Result<Saved> Save(std::string_view folder, std::string_view name,
                           std::string_view description, std::string_view body) const;

  // Moves the skill to the library's trash.
  base::Status Delete(std::string_view folder) const;

  // Writes a file of the skill (never SKILL.md), creating its folders.
  base::Status WriteFile(std::string_view folder, std::string_view rel, std::string_view content,
                         bool executable) const;
  // Removes a file of the skill (never SKILL.md, never a folder).
  base::Status RemoveFile(std::string_view folder, std::string_view rel) const;
  // What a folder, SKILL.md, Markdown file or .zip/.skill archive (an absolute path) holds.
  base::Result<ImportPreview> PreviewImport(std::string_view path) const;
  // Imports the chosen items (their rel values) in order. A library skill of the same name is
  // replaced (moved to the trash) only once its successor is complete.
  ImportResult Import(std::string_view path, const std::vector<std::string>& rels) const;

  // Copies a file or folder from elsewhere directly into the skill; returns one line saying what
  // was added.
  base::Result<std::vector<std::string>> AddFile(std::string_view folder,
                                                 const std::filesystem::path& source) const;

 private:
  std::filesystem::path path_;
};

}  // namespace dovrik::skills
