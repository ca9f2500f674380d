/*
 * Reads the launch file of a workspace folder into a LaunchFile and supplies a sample of that file
 * as text. LoadLaunchFile settles a blank folder and a missing file first, then does a size-capped
 * read and a parse, which reaches the servers through the two from_json overloads. A parse failure
 * keeps its cause beneath a message that starts with the file name.
 */
#include "devserver/launch.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/utf8.h"

namespace dovrik::devserver {

BOOST_DESCRIBE_STRUCT(LaunchSpec, (), (name, command, args, port, cwd, env))
BOOST_DESCRIBE_STRUCT(LaunchFile, (), (version, servers))

void from_json(const base::OrderedJson& j, LaunchSpec& s) {
  base::ReadRecord(j, s, "LaunchSpec", base::JsonKeys::kFold);
}
void from_json(const base::OrderedJson& j, LaunchFile& f) {
  base::ReadRecord(j, f, "LaunchFile", base::JsonKeys::kFold);
}

namespace {
// A launch file is a few lines; anything this large is not one.
constexpr std::size_t kMaxLaunchFile = 1u << 20;
}  // namespace

const base::Error ErrNoLaunchFile = base::Error::Sentinel("launch file missing");

std::vector<std::string> LaunchFile::names() const {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.name);
  return out;
}

base::Result<LaunchFile> LoadLaunchFile(std::string_view work_folder) {
  // Joining an empty folder with the file name would give a path relative to the process's current
  // directory.
  if (base::TrimSpace(work_folder).empty()) {
    return base::Fail(base::Error("no workspace configured"));
  }
  std::filesystem::path path = std::filesystem::path(work_folder) / kLaunchFileName;
  struct stat info;
  // lstat does not follow links, so a dangling symlink is not reported as missing. It goes on to
  // the read below, as does any lstat failure other than ENOENT.
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return base::Fail(ErrNoLaunchFile);
  auto text = base::ReadFileLimited(path, kMaxLaunchFile);
  if (!text) return base::Fail(text.error());
  LaunchFile f;
  if (auto st = base::UnmarshalInto(*text, f); !st) {
    return base::Fail(base::Error::WithCause(
        std::string(kLaunchFileName) + " 형식이 올바르지 않습니다: " + st.error().message(),
        st.error()));
  }
  return f;
}

std::string LaunchTemplate() {
  return R"({
  "version": "1",
  "servers": [
    {
      "name": "web",
      "command": "npm",
      "args": [
        "run",
        "dev"
      ],
      "port": 5173,
      "cwd": "."
    }
  ]
})";
}

}  // namespace dovrik::devserver
