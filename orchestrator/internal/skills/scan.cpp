/*
 * Reads SKILL.md files in three ways: from one folder, by a depth-first search below a root, and
 * as a listing of one skill's files. The load and the search share one bounded SKILL.md reader,
 * whose sentinel error separates a folder without a skill from a skill that cannot be used. The
 * search and the listing share one sorted directory reader, so what a full result holds does not
 * depend on the file system's order.
 */
#include "skills/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/file.h"
#include "base/utf8.h"
#include "skills/internal.h"

namespace dovrik::skills {

namespace fs = std::filesystem;

const base::Error& ErrNoSkillFile() {
  static const base::Error e = base::Error::Sentinel("SKILL.md: no such file");
  return e;
}

// Callers pass errno in as err, saved before a call that could change it. "Permission denied" for
// an open of /x becomes "open /x: permission denied".
base::Error SysError(std::string_view op, const fs::path& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = char(reason[0] - 'A' + 'a');
  return base::Error(fmt::format("{} {}: {}", op, path.string(), reason));
}

namespace {

unsigned char TypeOfMode(mode_t m) {
  if (S_ISDIR(m)) return DT_DIR;
  if (S_ISREG(m)) return DT_REG;
  if (S_ISLNK(m)) return DT_LNK;
  return DT_UNKNOWN + 1;  // some other special file
}

bool Hidden(std::string_view name) { return name.starts_with('.') || name == "node_modules"; }

}  // namespace

// With follow_dir false, O_NOFOLLOW makes the open fail when dir itself is a link; links inside
// dir are returned as DT_LNK either way.
base::Result<std::vector<DirEntry>> ReadDirSorted(const fs::path& dir, bool follow_dir) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_dir ? 0 : O_NOFOLLOW);
  int fd = ::open(dir.c_str(), flags);
  if (fd < 0) return base::Fail(SysError("open", dir, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return base::Fail(SysError("open", dir, err));
  }
  // From here the stream owns fd: closedir closes it, and fstatat may use it only until then.
  std::vector<DirEntry> out;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems leave d_type unset; the type then comes from fstatat, which does not
    // follow links, and an entry that has vanished is dropped.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = TypeOfMode(st.st_mode);
    }
    out.push_back(DirEntry{std::string(name), type});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

base::Result<Doc> readSkillFile(const fs::path& dir) {
  fs::path p = dir / "SKILL.md";
  struct stat st;
  // A SKILL.md that is a link is not followed: its target would end up in prompts.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail(ErrNoSkillFile());
  // Exactly 524288 bytes still pass; one more is refused before anything is read.
  if (st.st_size > kMaxSkillFileBytes) {
    return base::Fail(base::Error(std::string(kErrSkillFileTooLarge)));
  }
  // The path may have changed since lstat, so O_NOFOLLOW refuses a new link with ELOOP, and
  // O_NONBLOCK keeps the open from hanging on a pipe.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOENT) return base::Fail(ErrNoSkillFile());
    return base::Fail(SysError("open", p, errno));
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(ErrNoSkillFile());
  }
  auto read = base::ReadBounded(fd, static_cast<std::size_t>(kMaxSkillFileBytes), p);
  ::close(fd);
  if (!read) return base::Fail(read.error());
  // The file grew since the check above.
  if (read->more) return base::Fail(base::Error(std::string(kErrSkillFileTooLarge)));
  return Parse(read->bytes);
}

base::Result<Skill> Load(const fs::path& dir, std::string_view source, const fs::path& root) {
  auto doc = readSkillFile(dir);
  if (!doc) {
    if (doc.error().Is(ErrNoSkillFile())) {
      return base::Fail(base::Error(std::string(kErrNoSkillFile)));
    }
    return base::Fail(doc.error());
  }
  if (doc->name.empty()) return base::Fail(base::Error(std::string(kErrNoName)));
  Skill s;
  s.name = std::move(doc->name);
  s.description = std::move(doc->description);
  s.body = std::move(doc->body);
  s.dir = dir.string();
  s.source = std::string(source);
  s.root = root.string();
  return s;
}

namespace {

class Scanner {
 public:
  Scanner(const fs::path& root, std::string_view source) : root_(root), source_(source) {}

  void Visit(const fs::path& dir, int depth) {
    if (out.skills.size() >= kMaxScanSkills) return;
    auto doc = readSkillFile(dir);
    if (doc) {
      if (doc->name.empty()) {
        out.skipped.push_back(Skipped{dir.string(), std::string(kErrNoName)});
      } else {
        Skill s;
        s.name = std::move(doc->name);
        s.description = std::move(doc->description);
        s.body = std::move(doc->body);
        s.dir = dir.string();
        s.source = source_;
        s.root = root_.string();
        out.skills.push_back(std::move(s));
      }
      return;  // skill folders do not nest
    }
    // Only the sentinel lets the search go on below dir; other errors are reported and end this
    // branch.
    if (!doc.error().Is(ErrNoSkillFile())) {
      out.skipped.push_back(Skipped{dir.string(), doc.error().message()});
      return;
    }
    // The root is depth 0, so a/b/c/d/e/f at depth 6 is still read above, but its children are
    // not.
    if (depth >= kMaxScanDepth) return;
    // Links must be followed here because dir may be the root or a linked folder accepted by its
    // parent's loop.
    auto entries = ReadDirSorted(dir, /*follow_dir=*/true);
    if (!entries) return;
    for (const DirEntry& e : *entries) {
      if (Hidden(e.name)) continue;
      fs::path child = dir / e.name;
      bool is_dir = e.type == DT_DIR;
      // A link is the user's way of adding a skill kept elsewhere, but only right in the
      // search folder; deeper links are not followed.
      if (e.type == DT_LNK && depth == 0) {
        // stat looks through the link, so a dangling link or one to a file leaves is_dir false.
        struct stat st;
        is_dir = ::stat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (!is_dir) continue;
      Visit(child, depth + 1);
      if (out.skills.size() >= kMaxScanSkills) return;
    }
  }

  ScanResult out;

 private:
  const fs::path& root_;
  std::string source_;
};

}  // namespace

ScanResult Scan(const fs::path& root, std::string_view source) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  Scanner scanner(root, source);
  scanner.Visit(root, 0);
  // Visits compare names one level at a time, but whole paths can differ: a/x is visited before
  // a-b, yet sorts after it because '-' (0x2d) is below '/' (0x2f).
  std::stable_sort(scanner.out.skills.begin(), scanner.out.skills.end(),
                   [](const Skill& a, const Skill& b) { return a.dir < b.dir; });
  return std::move(scanner.out);
}

namespace {

class Lister {
 public:
  explicit Lister(std::size_t max_files) : max_files_(max_files) {}

  // Returns false once the listing is full.
  bool Walk(const fs::path& abs, const std::string& rel) {
    // Only the skill folder itself may be a link, as Scan can return one; folders below it are
    // opened without following.
    auto entries = ReadDirSorted(abs, /*follow_dir=*/rel.empty());
    // An unreadable folder adds nothing, but returns true so that its siblings are still walked.
    if (!entries) return true;
    for (const DirEntry& e : *entries) {
      if (Hidden(e.name)) continue;
      std::string child = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.type == DT_DIR) {
        // a/b/c/d/e/f has five slashes and is entered; a/b/c/d/e/f/g has six and is not.
        if (std::count(child.begin(), child.end(), '/') >= kMaxListDepth) continue;
        if (!Walk(abs / e.name, child)) return false;
        continue;
      }
      if (e.type != DT_REG) continue;  // links, devices, pipes
      // Tested only when another regular file turns up, so exactly max_files files do not set
      // truncated.
      if (out.files.size() >= max_files_) {
        out.truncated = true;
        return false;
      }
      struct stat st;
      if (::lstat((abs / e.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // A script by its name, or any file its mode lets run: the import keeps that mode.
      bool exec = isExec(e.name) || (st.st_mode & 0111) != 0;
      out.files.push_back(File{child, static_cast<std::int64_t>(st.st_size), exec});
    }
    return true;
  }

  FileList out;

 private:
  std::size_t max_files_;
};

}  // namespace

FileList ListFiles(const fs::path& dir, std::size_t max_files) {
  Lister lister(max_files);
  lister.Walk(dir, "");
  std::sort(lister.out.files.begin(), lister.out.files.end(), [](const File& a, const File& b) {
    bool a_main = a.path == "SKILL.md";
    bool b_main = b.path == "SKILL.md";
    if (a_main != b_main) return a_main;
    return a.path < b.path;
  });
  return std::move(lister.out);
}

bool isExec(std::string_view name) {
  static constexpr std::array<std::string_view, 17> kScriptExts = {
      ".sh", ".bash", ".zsh", ".fish", ".py",  ".js",  ".mjs", ".cjs",    ".ts",
      ".rb", ".pl",   ".php", ".ps1",  ".bat", ".cmd", ".exe", ".command"};
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  // The last dot may belong to a folder: .sh.d/x gives .d/x, which is no extension.
  if (ext.find_first_of("/\\") != std::string_view::npos) return false;
  std::string lower = base::ToLowerASCII(ext);
  return std::find(kScriptExts.begin(), kScriptExts.end(), lower) != kScriptExts.end();
}

}  // namespace dovrik::skills
