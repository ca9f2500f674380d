/*
 * Creates, edits, trashes and fills skill folders on disk, and reads single text files out of
 * them. A folder name becomes a path through Dir, and a path inside a skill goes through confine,
 * which refuses hidden parts, ways out and links before the file itself is touched. Contents are
 * written by writeAtomic, folders are made by MakeDir or an exclusive mkdir. Nothing is remembered
 * between calls, so a name found free is only a guess until the system call that takes it
 * succeeds.
 */
#include "skills/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/file.h"
#include "base/gotext.h"
#include "base/utf8.h"
#include "skills/format.h"
#include "skills/internal.h"
#include "skills/scan.h"

namespace dovrik::skills {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kDirMode = 0755;

// Drops a carriage return only when a line feed follows directly, so "a\r\nb" becomes "a\nb" while
// a lone "\r" stays in the text.
std::string NoCRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// Covers the C0 controls, DEL (0x7F) and the C1 range up to 0x9F, which arrives as two bytes in
// UTF-8 and so needs the decoded character.
bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// True when the folder holds a SKILL.md of its own (a link does not count).
bool HasSkillFile(const fs::path& dir) {
  struct stat st;
  return ::lstat((dir / "SKILL.md").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Uses lstat so that a dangling link also counts as a taken name. Any lstat failure reads as free;
// callers rely on the later mkdir or rename to settle it.
bool Exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Creates dir with mode 0755 when missing. An existing entry must be a real folder: a link
// planted in its place would carry our writes out of the skill.
base::Status MakeDir(const fs::path& dir) {
  // The umask may remove bits from the mode given to mkdir, hence the chmod right after it. An
  // existing folder keeps the mode it has.
  if (::mkdir(dir.c_str(), kDirMode) == 0) {
    ::chmod(dir.c_str(), kDirMode);
    return {};
  }
  int err = errno;
  struct stat st;
  // lstat reports a link as a link even when it leads to a folder, so such an entry falls through
  // and is reported as ENOTDIR.
  if (err == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return base::Fail(SysError("mkdir", dir, err == EEXIST ? ENOTDIR : err));
}

// Splits a path already cleaned by CleanRel: "docs/guide.md" gives "docs" and "guide.md", and a
// path without a slash gives one element. The views point into the argument, so its string must
// outlive them.
std::vector<std::string_view> Elements(std::string_view clean) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = clean.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(clean.substr(start));
      return out;
    }
    out.push_back(clean.substr(start, slash - start));
    start = slash + 1;
  }
}

// Local time to the second, as eight digits, a dash and six digits. Two calls within one second
// give the same text, so Delete has to deal with clashes.
std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Reads a regular file without following a link at its last element; more than max_bytes fails
// with too_large.
base::Result<std::string> ReadRegular(const fs::path& p, std::int64_t max_bytes,
                                      std::string_view too_large) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe; the type
  // check below then turns the pipe away.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError("open", p, errno));
  struct stat st;
  // The type is asked of the open descriptor, not of the path, so the file checked is the file
  // read even if the path is swapped meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(base::Error(fmt::format("open {}: not a regular file", p.string())));
  }
  auto read = base::ReadBounded(fd, static_cast<std::size_t>(max_bytes), p);
  ::close(fd);
  if (!read) return base::Fail(read.error());
  if (read->more) return base::Fail(Msg(too_large));
  return std::move(read->bytes);
}

// The last element of a path as the user would name it ("/a/b/" → "b").
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // The loop above stops at one character, so "//" has shrunk to "/" here; without this case the
  // result would be empty.
  if (p == "/") return "/";
  std::size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

// Go's path.Clean for a relative, "/"-separated path.
std::string CleanRel(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view el = p.substr(start, slash - start);
    start = slash + 1;
    // Empty elements vanish, a leading one included, so "/a" would come out as "a". That is why
    // confine refuses absolute paths before it cleans them.
    if (el.empty() || el == ".") continue;
    // A ".." removes the element before it, or stays when there is none to remove. For "a/../../x"
    // the first ".." removes "a", the second is kept and the result is "../x", which confine
    // recognizes by its start.
    if (el == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  for (std::string_view el : parts) {
    if (!out.empty()) out += '/';
    out += el;
  }
  return out.empty() ? "." : out;
}

// ---- names ---------------------------------------------------------------------------------

base::Status ValidateName(std::string_view name) {
  // An empty name and one with white space at its ends share one message. Save trims first, so
  // there only a blank name ends up here.
  if (name.empty() || base::TrimSpace(name).size() != name.size())
    return base::Fail(Msg(kErrNameRequired));
  // Counts characters, not bytes: 64 Korean syllables take 192 bytes and still pass.
  if (base::RuneCount(name) > kMaxNameChars) {
    return base::Fail(base::Errorf("스킬 이름은 {}자까지예요", kMaxNameChars));
  }
  if (name.front() == '.') return base::Fail(Msg(kErrNameDot));
  static constexpr std::u32string_view kForbidden = U"/\\*?[]{}<>|\"";
  // Steps by whole characters, so the message can quote the first forbidden one complete, even
  // when it spans several bytes.
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len;
    char32_t r = base::DecodeRune(name, i, len);
    if (IsControl(r) || kForbidden.find(r) != std::u32string_view::npos) {
      return base::Fail(base::Errorf("스킬 이름에 쓸 수 없는 글자가 있어요: {}",
                                     base::Quote(name.substr(i, len))));
    }
    i += len;
  }
  return {};
}

// Letters, digits and "_" are kept, while dashes, dots and white space become a single dash.
// Anything else disappears without a trace, so "Notes!" and "Notes#" both give "Notes" and callers
// must expect equal results for different names.
std::string FolderName(std::string_view name) {
  name = base::TrimSpace(name);
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len;
    char32_t r = base::DecodeRune(name, i, len);
    // A broken byte decodes to U+FFFD with length 1, whereas a genuine U+FFFD takes three bytes in
    // UTF-8.
    bool invalid = r == 0xFFFD && len == 1;
    if (!invalid && (base::IsLetter(r) || base::IsDigit(r) || r == '_')) {
      out.append(name.substr(i, len));
    } else if (r == '-' || r == '.' || base::IsSpace(r)) {
      // Adds no dash at the start or after another dash, so "a -- b" becomes "a-b".
      if (!out.empty() && out.back() != '-') out += '-';
    }
    i += len;
  }
  auto trim_dashes = [](std::string& s) {
    std::size_t a = s.find_first_not_of('-');
    if (a == std::string::npos) {
      s.clear();
      return;
    }
    std::size_t b = s.find_last_not_of('-');
    s = s.substr(a, b - a + 1);
  };
  trim_dashes(out);
  // The cut can end on a dash, so the ends are trimmed again: 63 letters, a space and "b" make 65
  // characters, the cut leaves 63 letters and a dash, and the trim removes the dash.
  if (base::RuneCount(out) > kMaxNameChars) {
    out = std::string(base::CutRunes(out, kMaxNameChars));
    trim_dashes(out);
  }
  return out.empty() ? "skill" : out;
}

// Accepts exactly one visible path element. Refusing a leading dot also puts the trash folder out
// of reach of every method that goes through Dir.
bool validFolder(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.front() == '.') return false;
  // The length 3 is needed because the set itself holds a NUL; a view made from the bare literal
  // would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// ---- confinement ---------------------------------------------------------------------------

base::Result<Confined> confine(const fs::path& skill_dir, std::string_view rel) {
  // Paths come from the page and from models, written for any platform: "\" separates too.
  std::string p(base::TrimSpace(rel));
  // Must come before the checks below, which only know "/": "..\..\x" turns into "../../x" and is
  // then caught as leading out. Messages show this converted form.
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string shown = base::Quote(p);
  bool drive = p.size() >= 2 && p[1] == ':' &&
               ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
  if (p.empty() || p.front() == '/' || p.front() == '~' || drive ||
      p.find('\0') != std::string::npos) {
    return base::Fail(base::Errorf("스킬 폴더 안의 상대 경로여야 해요: {}", shown));
  }
  // Judging the cleaned path catches ways out that start harmlessly, such as "a/../../x". After
  // cleaning, ".." can stand only at the front, so testing the start is enough.
  std::string clean = CleanRel(p);
  if (clean == "." || clean == ".." || clean.starts_with("../")) {
    return base::Fail(base::Errorf("스킬 폴더 밖을 가리켜요: {}", shown));
  }
  std::vector<std::string_view> elements = Elements(clean);
  for (std::string_view el : elements) {
    if (el.starts_with('.'))
      return base::Fail(base::Errorf("숨은 파일은 다루지 않아요: {}", shown));
  }
  char resolved[PATH_MAX];
  // Links on the way to the skill folder are resolved here and thus allowed; the walk below
  // refuses them only from the skill folder downwards.
  if (::realpath(skill_dir.c_str(), resolved) == nullptr)
    return base::Fail(Msg(kErrSkillDirMissing));
  // No link is taken inside a skill, whether it leads out or not: skill files end up in prompts.
  fs::path cur = resolved;
  for (std::string_view el : elements) {
    cur /= el;
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) break;  // the rest does not exist yet
    if (S_ISLNK(st.st_mode)) return base::Fail(base::Errorf("스킬 폴더 밖을 가리켜요: {}", shown));
    // A plain file ends the walk even when elements remain, as in "x/below" with a file "x". The
    // caller's own open, lstat or mkdir then fails on it.
    if (!S_ISDIR(st.st_mode)) break;
  }
  return Confined{skill_dir / clean, clean};
}

// ---- writing and copying -------------------------------------------------------------------

base::Status writeAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  return base::WriteFileAtomic(path, data, mode);
}

// Reads the whole source into memory before it writes, so a source that is unreadable or too large
// leaves dst as it was.
base::Result<std::int64_t> copyFile(const fs::path& src, const fs::path& dst,
                                    std::int64_t max_bytes, std::string_view too_large,
                                    mode_t mode) {
  auto data = ReadRegular(src, max_bytes, too_large);
  if (!data) return base::Fail(data.error());
  auto st = writeAtomic(dst, *data, mode);
  if (!st) return base::Fail(st.error());
  return static_cast<std::int64_t>(data->size());
}

namespace {

// Copies one tree by recursion, with out as the running total that both limits are measured
// against. Use a fresh object for each copy. What was copied before a failure stays in the target.
class TreeCopier {
 public:
  base::Status Walk(const fs::path& src, const fs::path& dst, const std::string& rel) {
    // Only the top call has an empty rel, so follow_dir is set for the chosen folder alone and not
    // for those found below it.
    auto entries = ReadDirSorted(src, /*follow_dir=*/rel.empty());
    if (!entries) return base::Fail(entries.error());
    for (const DirEntry& e : *entries) {
      if (e.name.starts_with('.') || e.name == "node_modules") continue;
      std::string child = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.type == DT_DIR) {
        // The number of slashes in child is its depth less one: "d1/d2/d3" is at level three and
        // holds two. A folder that is too deep is skipped before it is created, without an error.
        if (std::count(child.begin(), child.end(), '/') >= kMaxScanDepth) continue;
        // Merges into a folder that already exists but fails on a link in its place, so the copy
        // cannot leave the target through one.
        if (auto st = MakeDir(dst / e.name); !st) return st;
        if (auto st = Walk(src / e.name, dst / e.name, child); !st) return st;
        continue;
      }
      if (e.type != DT_REG) continue;  // links, devices, pipes
      // Counted before copying, so the file that exceeds the limit is never written, while those
      // up to the limit already are.
      if (++out.files > kMaxCopiedFiles) {
        return base::Fail(base::Errorf("파일이 너무 많아요({}개 초과)", kMaxCopiedFiles));
      }
      // One lstat supplies both the size and the mode. By the mask below, 0775 becomes 0755 and
      // 0500 becomes 0700.
      struct stat st;
      if (::lstat((src / e.name).c_str(), &st) != 0)
        return base::Fail(SysError("lstat", src / e.name, errno));
      if (out.bytes + st.st_size > kMaxCopiedBytes) return base::Fail(Msg(kErrSkillTooLarge));
      // A skill's instructions may run its files ("./run.sh", "bin/tool"): each keeps the mode
      // it had, except that only its owner may write it and its owner can always read and
      // replace it.
      const mode_t mode = (st.st_mode & 0755) | 0600;
      // The limit holds for what is read, not for what the size said a moment ago.
      auto n = copyFile(src / e.name, dst / e.name, kMaxCopiedBytes - out.bytes, kErrSkillTooLarge,
                        mode);
      if (!n) return base::Fail(n.error());
      // Adds the bytes really read, so a file that grew after the lstat uses up its true share of
      // the limit.
      out.bytes += *n;
    }
    return {};
  }

  Copied out;
};

}  // namespace

// Makes only the last folder of dst, so its parent must exist. The stat follows a link given as
// src, but AddFile has turned links away before calling.
base::Result<Copied> copyTree(const fs::path& src, const fs::path& dst) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return base::Fail(SysError("stat", src, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(SysError("open", src, ENOTDIR));
  if (auto made = MakeDir(dst); !made) return base::Fail(made.error());
  TreeCopier copier;
  if (auto walked = copier.Walk(src, dst, ""); !walked) return base::Fail(walked.error());
  return copier.out;
}

// ---- the library ---------------------------------------------------------------------------

base::Result<fs::path> Library::Dir(std::string_view folder) const {
  if (!known()) return base::Fail(Msg(kErrLibraryUnknown));
  if (!validFolder(folder)) {
    return base::Fail(base::Errorf("잘못된 스킬 폴더 이름이에요: {}", base::Quote(folder)));
  }
  return path_ / folder;
}

// Works on the text of the paths alone, so the folder need not exist and links are not resolved.
std::string Library::FolderOf(const fs::path& dir) const {
  if (!known()) return "";
  fs::path lib = path_.lexically_normal();
  // A library path ending in "/" has no file name after normalizing; its parent is the same folder
  // without the slash. The root itself is left alone.
  if (!lib.has_filename() && lib.has_parent_path() && lib != lib.root_path())
    lib = lib.parent_path();
  fs::path rel = dir.lexically_normal().lexically_relative(lib);
  std::string s = rel.string();
  while (!s.empty() && s.back() == '/') s.pop_back();
  // One check sorts out the rest: "x/y" holds a slash, "." and "../x" start with a dot, and paths
  // that cannot be related give an empty string.
  return validFolder(s) ? s : "";
}

// Tries the stem, then stem-2 up to stem-999. Nothing is reserved, so the caller must still take
// the name with a mkdir that fails if it exists.
base::Result<std::string> freeFolder(const Library& lib, std::string_view stem) {
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = n == 1 ? std::string(stem) : fmt::format("{}-{}", stem, n);
    if (!Exists(lib.path() / candidate)) return candidate;
  }
  return base::Fail(Msg(kErrNoFreeFolder));
}

base::Result<Library::Saved> Library::Save(std::string_view folder, std::string_view name_in,
                                           std::string_view description_in,
                                           std::string_view body_in) const {
  // Cleaned before the checks, so the limits apply to the text that will be stored and not to the
  // padding or line ends typed around it.
  std::string name(base::TrimSpace(name_in));
  std::string description(base::TrimSpace(NoCRLF(description_in)));
  std::string body = NoCRLF(body_in);
  if (auto ok = ValidateName(name); !ok) return base::Fail(ok.error());
  if (base::RuneCount(description) > kMaxDescriptionChars) {
    return base::Fail(base::Errorf("설명은 {}자까지예요", kMaxDescriptionChars));
  }
  if (base::TrimSpace(body).empty()) return base::Fail(Msg(kErrBodyEmpty));
  if (static_cast<std::int64_t>(body.size()) > kMaxBodyBytes)
    return base::Fail(Msg(kErrBodyTooLong));
  if (!known()) return base::Fail(Msg(kErrLibraryUnknown));

  Saved saved;
  std::optional<Doc> doc;
  fs::path dir;
  if (!folder.empty()) {
    auto d = Dir(folder);
    if (!d) return base::Fail(d.error());
    dir = *d;
    // The file is read twice for different ends: Load gives the earlier state for the caller,
    // readSkillFile the parsed document from which Render keeps the other header lines.
    auto before = Load(dir, kSourceLibrary, path_);
    if (!before) return base::Fail(base::Error::Wrap("고칠 스킬을 읽지 못했어요", before.error()));
    saved.before = std::move(*before);
    auto parsed = readSkillFile(dir);
    if (!parsed) return base::Fail(parsed.error());
    doc = std::move(*parsed);
  }

  for (const Skill& s : Scan(path_, kSourceLibrary).skills) {
    // An edited skill would clash with itself when its name stays the same, so the skill in the
    // folder being edited is left out.
    if (s.name == name && (folder.empty() || FolderOf(s.dir) != folder)) {
      return base::Fail(base::Errorf("같은 이름의 스킬이 이미 있어요: {}", name));
    }
  }

  if (auto made = base::EnsureDir(path_, kDirMode); !made) {
    return base::Fail(base::Error::Wrap("스킬 폴더를 만들지 못했어요", made.error()));
  }
  if (folder.empty()) {
    // The folder is taken with an exclusive mkdir, so two saves at once never share one.
    std::string base_name = FolderName(name);
    // EEXIST means another save took the name after freeFolder looked. The next round sees that
    // folder and moves on to the next number, until freeFolder runs out.
    for (;;) {
      auto free = freeFolder(*this, base_name);
      if (!free) return base::Fail(free.error());
      dir = path_ / *free;
      if (::mkdir(dir.c_str(), kDirMode) == 0) {
        ::chmod(dir.c_str(), kDirMode);
        break;
      }
      int err = errno;
      if (err != EEXIST) {
        return base::Fail(
            base::Error::Wrap("스킬 폴더를 만들지 못했어요", SysError("mkdir", dir, err)));
      }
    }
  }

  std::string text = Render(doc ? &*doc : nullptr, name, description, body);
  if (auto w = writeAtomic(dir / "SKILL.md", text, 0644); !w) return base::Fail(w.error());

  // SKILL.md is already on disk, so a failure to read it back is handed over in reload_error and
  // does not make the save fail.
  auto reloaded = Load(dir, kSourceLibrary, path_);
  if (reloaded) {
    saved.skill = std::move(*reloaded);
  } else {
    saved.reload_error = reloaded.error();
  }
  return saved;
}

base::Status Library::Delete(std::string_view folder) const {
  auto dir = Dir(folder);
  if (!dir) return base::Fail(dir.error());
  if (!HasSkillFile(*dir)) return base::Fail(Msg(kErrNoSuchSkill));
  fs::path trash = path_ / kTrashFolder;
  // MakeDir refuses a trash that is a link, which would carry the skill out of the library.
  if (auto made = MakeDir(trash); !made) return made;
  // Never replace what is already in the trash, also when another delete takes the same name
  // between our look and our move.
  for (int n = 1; n < 100000; ++n) {
    // The stamp is taken anew in each round; from the second round on, n is added as "-2", "-3"
    // and so on.
    std::string target = n == 1 ? fmt::format("{}-{}", folder, LocalStamp())
                                : fmt::format("{}-{}-{}", folder, LocalStamp(), n);
    fs::path to = trash / target;
    if (Exists(to)) continue;
    if (::renameat2(AT_FDCWD, dir->c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EEXIST) continue;
    if (err == EINVAL || err == ENOSYS) {  // a file system without no-replace renames
      // A plain rename could replace an empty folder, but not one with contents. A trashed skill
      // holds its SKILL.md, so it makes the rename fail with EEXIST or ENOTEMPTY and the next name
      // is tried.
      if (::rename(dir->c_str(), to.c_str()) == 0) return {};
      err = errno;
      if (err == EEXIST || err == ENOTEMPTY) continue;
    }
    return base::Fail(SysError("rename", *dir, err));
  }
  return base::Fail(SysError("rename", *dir, EEXIST));
}

base::Result<std::string> ReadFile(const fs::path& skill_dir, std::string_view rel) {
  auto c = confine(skill_dir, rel);
  if (!c) return base::Fail(c.error());
  auto missing = [&] { return base::Fail(base::Errorf("그런 파일이 없어요: {}", rel)); };
  int fd = ::open(c->full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP comes from O_NOFOLLOW when a link appears after confine looked. It is answered like a
    // missing file.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return missing();
    return base::Fail(SysError("open", c->full, errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return missing();
  }
  ::close(fd);
  auto too_large = fmt::format("파일이 너무 커요(512KB 초과): {}", rel);
  if (st.st_size > kMaxSkillFileBytes) return base::Fail(base::Error(too_large));
  // Opens the path a second time and checks type and size again, so the limit also holds if the
  // file changed since the first look.
  auto data = ReadRegular(c->full, kMaxSkillFileBytes, too_large);
  if (!data) return base::Fail(data.error());
  // NUL is valid UTF-8, so it needs a test of its own to turn away binary data.
  if (!base::ValidUTF8(*data) || data->find('\0') != std::string::npos) {
    return base::Fail(base::Errorf("글 파일이 아니라 보여 줄 수 없어요: {}", rel));
  }
  return std::move(*data);
}

base::Status Library::WriteFile(std::string_view folder, std::string_view rel,
                                std::string_view content, bool executable) const {
  auto dir = Dir(folder);
  if (!dir) return base::Fail(dir.error());
  if (!HasSkillFile(*dir)) return base::Fail(Msg(kErrNoSuchSkill));
  auto c = confine(*dir, rel);
  if (!c) return base::Fail(c.error());
  // Compares the cleaned path, so "./SKILL.md" and "a/../SKILL.md" are caught as well.
  if (c->clean == "SKILL.md") return base::Fail(Msg(kErrWriteSkillFile));
  if (static_cast<std::int64_t>(content.size()) > kMaxSkillFileBytes) {
    return base::Fail(base::Errorf("파일이 너무 커요(512KB 초과): {}", rel));
  }
  std::vector<std::string_view> elements = Elements(c->clean);
  fs::path parent = *dir;
  // Makes the parents one level at a time, leaving out the last element, so that MakeDir can
  // refuse a link at each level. All refusals above come first and leave no empty folders behind.
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    parent /= elements[i];
    if (auto made = MakeDir(parent); !made) return made;
  }
  return writeAtomic(c->full, content, executable ? 0755 : 0644);
}

base::Status Library::RemoveFile(std::string_view folder, std::string_view rel) const {
  auto dir = Dir(folder);
  if (!dir) return base::Fail(dir.error());
  auto c = confine(*dir, rel);
  if (!c) return base::Fail(c.error());
  if (c->clean == "SKILL.md") return base::Fail(Msg(kErrRemoveSkillFile));
  struct stat st;
  // A folder is answered like a missing file. Parent folders that become empty through the unlink
  // are kept.
  if (::lstat(c->full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("그런 파일이 없어요: {}", rel));
  }
  if (::unlink(c->full.c_str()) != 0) return base::Fail(SysError("remove", c->full, errno));
  return {};
}

base::Result<std::vector<std::string>> Library::AddFile(std::string_view folder,
                                                        const fs::path& source) const {
  auto dir = Dir(folder);
  if (!dir) return base::Fail(dir.error());
  if (!HasSkillFile(*dir)) return base::Fail(Msg(kErrNoSuchSkill));
  auto unreadable = [&] {
    return base::Fail(base::Errorf("고른 파일을 읽지 못했어요: {}", source.string()));
  };
  struct stat st;
  // lstat keeps a chosen link a link, so it passes neither the folder nor the regular file test
  // below and ends as unreadable.
  if (::lstat(source.c_str(), &st) != 0) return unreadable();
  std::string name = BaseName(source.string());
  if (name.starts_with('.') || name == "SKILL.md") {
    return base::Fail(base::Errorf("이 이름으로는 넣을 수 없어요: {}", name));
  }
  // Also refuses when the skill already holds a link of this name, which the copy would otherwise
  // meet as its target.
  auto c = confine(*dir, name);
  if (!c) return base::Fail(c.error());
  if (S_ISDIR(st.st_mode)) {
    // Merges into a folder of the same name. The count in the answer covers the files copied now,
    // replaced ones included.
    auto n = copyTree(source, c->full);
    if (!n) return base::Fail(n.error());
    return std::vector<std::string>{fmt::format("{}/ (파일 {}개)", name, n->files)};
  }
  // Copies never follow links; a device or pipe is no file to keep in a skill.
  if (!S_ISREG(st.st_mode)) return unreadable();
  if (st.st_size > kMaxAddedFileBytes) return base::Fail(Msg(kErrAddedFileTooLarge));
  auto n = copyFile(source, c->full, kMaxAddedFileBytes, kErrAddedFileTooLarge);
  if (!n) return base::Fail(n.error());
  return std::vector<std::string>{name};
}

}  // namespace dovrik::skills
