// Importing skills into the library from a folder, a SKILL.md, another Markdown file with a skill
// header, or a .zip/.skill archive.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>

#include "base/file.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/utf8.h"
#include "skills/format.h"
#include "skills/internal.h"
#include "skills/library.h"
#include "skills/scan.h"

namespace dovrik::skills {

namespace fs = std::filesystem;

void to_json(base::OrderedJson& j, const ImportItem& v) {
  base::JsonOut o(j);
  o.Always("rel", v.rel);
  o.Always("name", v.name);
  o.Always("description", v.description);
  o.Always("files", v.files);
  o.Always("bytes", v.bytes);
  o.OmitEmpty("execs", v.execs);
  o.OmitEmpty("exists", v.exists);
}

void to_json(base::OrderedJson& j, const ImportPreview& v) {
  base::JsonOut o(j);
  o.Always("path", v.path);
  o.Always("items", v.items);
  o.OmitEmpty("skipped", v.skipped);
}

namespace {

// Keeps the dot, so "Pack.ZIP" gives ".zip". A name without an extension gives an empty string,
// and so does a bare ".zip", which the standard library takes for a hidden file's whole name.
std::string LowerExt(const fs::path& p) { return base::ToLowerASCII(p.extension().string()); }

// Removes a temporary folder of ours on every way out.
class TempFolder {
 public:
  TempFolder() = default;
  explicit TempFolder(fs::path p) : path_(std::move(p)) {}
  // Emptying the source leaves a single owner; a plain move of the path would not promise an empty
  // source, and both destructors could then delete the same folder. Declaring the moves also rules
  // out copies.
  TempFolder(TempFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFolder& operator=(TempFolder&& o) noexcept {
    // The folder held so far is deleted before the other one is taken over.
    Remove();
    path_ = std::exchange(o.path_, {});
    return *this;
  }
  ~TempFolder() { Remove(); }
  const fs::path& path() const { return path_; }
  // The folder is no longer ours to remove (it was moved into place).
  void Release() { path_.clear(); }
  // Errors are swallowed because the destructor calls this too. Clearing the path turns a second
  // call into a no-op.
  void Remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }

 private:
  // Empty means there is nothing to remove.
  fs::path path_;
};

// A new ".import-<digits>" folder in the library; hidden, so no scan ever sees it.
base::Result<TempFolder> NewImportFolder(const fs::path& lib) {
  // mkdir below creates one level, so the library folder has to exist first.
  if (auto made = base::EnsureDir(lib, 0755); !made) return base::Fail(made.error());
  std::random_device rd;
  std::uniform_int_distribution<std::uint64_t> digits(0, 9'999'999'999ULL);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = lib / fmt::format(".import-{}", digits(rd));
    // mkdir is both the test and the claim: it fails with EEXIST when the name is taken, and the
    // loop draws another number. Any other error ends the search at once. Staging inside the
    // library lets Install move the folder into place with a rename, which does not work across
    // file systems.
    if (::mkdir(p.c_str(), 0700) == 0) return TempFolder(p);
    if (errno != EEXIST) return base::Fail(SysError("mkdir", p, errno));
  }
  return base::Fail(SysError("mkdir", lib / ".import-", EEXIST));
}

// Creates every folder of rel below root (which we made and hold only what we unpacked).
base::Status MakeDirs(const fs::path& root, std::string_view rel) {
  // Works from the top down: "a/b/c" makes root/a, then root/a/b, then root/a/b/c. rel must be a
  // cleaned relative path, as ".." is not checked here.
  fs::path cur = root;
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    cur /= std::string(rel.substr(start, slash - start));
    start = slash + 1;
    if (::mkdir(cur.c_str(), 0755) == 0) continue;
    // Saved because the lstat below may overwrite errno.
    int err = errno;
    struct stat st;
    // An existing folder is fine, since several entries share parents. lstat does not follow
    // links, so a link to a folder is refused like a file and reported as ENOTDIR.
    if (err == EEXIST && ::lstat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::Fail(SysError("mkdir", cur, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

// Treats "\" as a separator, then refuses a leading slash, a colon anywhere and any segment that
// is exactly "..". So "a\..\b" is refused even though it would end up inside, while "a..b" passes.
bool Escapes(std::string_view stored) {
  std::string name(stored);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.starts_with('/') || name.find(':') != std::string::npos) return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    if (std::string_view(name).substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

// zip_discard frees the archive without writing anything back to the file.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// The number of entries an archive's end record claims, read from the file's tail before the
// archive is opened: opening it reads every entry's header first, which for a small archive of a
// great many folders takes seconds. nullopt when no end record is found (the opening then says
// what is wrong).
std::optional<std::uint64_t> ClaimedZipEntries(const fs::path& archive) {
  // Byte sizes of the fixed parts of the ZIP end records. The comment after the end record has a
  // 16-bit length, so the record starts at most 22 + 65535 bytes before the end of the file.
  constexpr std::size_t kEndRecord = 22, kZip64Locator = 20, kZip64End = 56;
  constexpr std::size_t kMaxComment = 0xFFFF;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe; the S_ISREG
  // check below then turns such a file away.
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Fills the whole buffer or fails: pread may return fewer bytes than asked, and 0 means the file
  // ended too early.
  auto read_at = [&](std::string& buf, off_t at) {
    std::size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  // Reads a little-endian number from its highest byte down: the bytes 02 01 give 1, then 1 * 256
  // + 2 = 258. Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended
  // and spoil the upper bits.
  auto le = [](std::string_view b, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
  };
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size < kEndRecord) return std::nullopt;
  std::string tail(std::min(size, kEndRecord + kMaxComment + kZip64Locator), '\0');
  if (!read_at(tail, static_cast<off_t>(size - tail.size()))) return std::nullopt;
  // Searches backwards from the last position where a complete end record fits, so the match
  // nearest the end of the file is used. For a file of 22 bytes the one position tried is 0.
  for (std::size_t pos = tail.size() - kEndRecord + 1; pos-- > 0;) {
    if (tail.compare(pos, 4, "PK\x05\x06") != 0) continue;
    std::uint64_t count = le(tail, pos + 10, 2);
    // A 16-bit count of 0xFFFF says that the real number is in the Zip64 end record, whose locator
    // stands directly before this record. Without a locator, 65535 is taken as the count itself.
    if (count != 0xFFFF || pos < kZip64Locator ||
        tail.compare(pos - kZip64Locator, 4, "PK\x06\x07") != 0) {
      return count;
    }
    // The locator gives the file offset of the Zip64 end record. If no record with the right
    // signature can be read there, the 16-bit count is returned.
    std::uint64_t at = le(tail, pos - kZip64Locator + 8, 8);
    std::string end64(kZip64End, '\0');
    if (at > size - kZip64End || !read_at(end64, static_cast<off_t>(at)) ||
        end64.compare(0, 4, "PK\x06\x06") != 0) {
      return count;
    }
    return le(end64, 32, 8);
  }
  return std::nullopt;
}

// Unpacks the archive into dir. The whole archive is checked before anything is written, and the
// size limit holds for the bytes actually inflated, whatever the headers claim.
base::Status Unzip(const fs::path& archive, const fs::path& dir) {
  // Works in two passes: the first checks the names and builds the plan, the second writes. An
  // error in the second pass leaves files behind in dir; in OpenImport the TempFolder around dir
  // clears them away.
  const std::string file_name = archive.filename().string();
  if (auto claimed = ClaimedZipEntries(archive);
      claimed && *claimed > static_cast<std::uint64_t>(kMaxArchiveFiles)) {
    return base::Fail(Msg("압축 파일 안의 파일이 너무 많아요"));
  }
  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(archive.c_str(), ZIP_RDONLY, &zerr));
  if (!za) return base::Fail(base::Errorf("압축 파일을 열지 못했어요: {}", file_name));
  // Counted again from the opened archive, as the end record may not have been found or may claim
  // something else.
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  if (n < 0) return base::Fail(base::Errorf("압축 파일을 열지 못했어요: {}", file_name));
  // Every entry counts, folders and the ones passed over included: a small archive of a great
  // many folders would otherwise keep the preview and the import busy for a long while.
  if (n > kMaxArchiveFiles) return base::Fail(Msg("압축 파일 안의 파일이 너무 많아요"));

  // What the first pass decided about an entry. The index is kept because the cleaned name may
  // differ from the one stored in the archive.
  struct Planned {
    zip_uint64_t index;
    std::string name;  // cleaned
    bool dir;
    // Used for files; folders get 0755 from MakeDirs. Stored bits of 0777 become 0755, 0444
    // becomes 0644, and an entry without permission bits gets 0644.
    mode_t perm;
  };
  std::vector<Planned> plan;
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    // The raw flag returns the name bytes as stored, without a character set conversion.
    const char* raw = zip_get_name(za.get(), idx, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return base::Fail(base::Errorf("압축 파일을 열지 못했어요: {}", file_name));
    std::string stored = raw;
    // Comes before the entries to pass over are sorted out, so one escaping path refuses the whole
    // archive even under __MACOSX or on a link.
    if (Escapes(stored)) {
      return base::Fail(base::Errorf("압축 파일에 밖으로 나가는 경로가 있어 풀지 않았어요: {}",
                                     base::Quote(stored)));
    }
    std::string name = stored;
    std::replace(name.begin(), name.end(), '\\', '/');
    // Read before CleanRel rewrites the name, since the trailing slash may be the one sign of a
    // folder.
    const bool slash_dir = name.ends_with('/');
    name = CleanRel(name);
    // "." is the target folder itself, which exists already.
    if (name == "." || name.starts_with("__MACOSX/") || name == "__MACOSX") continue;
    std::string_view last = name;
    if (auto s = last.rfind('/'); s != std::string_view::npos) last.remove_prefix(s + 1);
    if (last == ".DS_Store") continue;

    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    mode_t mode = 0;
    // Archives made on Unix keep the file mode in the upper 16 bits of the external attributes.
    // For others mode stays 0, and the entry counts as a plain file unless its name ends in a
    // slash.
    if (zip_file_get_external_attributes(za.get(), idx, 0, &opsys, &attr) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      mode = static_cast<mode_t>(attr >> 16);
    }
    const mode_t type = mode & S_IFMT;
    const bool is_dir = type == S_IFDIR || slash_dir;
    if (!is_dir && type != 0 && type != S_IFREG) continue;  // links, devices, pipes, sockets
    // The entry's own mode bits when the archive kept them, as a folder's files keep theirs.
    const mode_t perm = (mode & 0777) != 0 ? (mode & 0755) | 0600 : 0644;
    plan.push_back(Planned{idx, std::move(name), is_dir, perm});
  }

  // Adds up over the whole archive, so many small files reach the limit just as one large file
  // does.
  std::int64_t total = 0;
  std::vector<char> buf(64 * 1024);
  for (const Planned& e : plan) {
    if (e.dir) {
      if (auto st = MakeDirs(dir, e.name); !st) return st;
      continue;
    }
    // An archive may list "a/b.txt" without an entry for "a", or list the folder later, so the
    // parents are made here as needed.
    if (auto slash = e.name.rfind('/'); slash != std::string::npos) {
      if (auto st = MakeDirs(dir, std::string_view(e.name).substr(0, slash)); !st) return st;
    }
    const fs::path target = dir / e.name;
    const mode_t fmode = e.perm;
    // O_NOFOLLOW refuses to write through a link at the target, and O_TRUNC lets a later entry of
    // the same name replace an earlier one. The umask may strip bits from the mode given here, so
    // fchmod sets them again.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, fmode);
    if (fd < 0) return base::Fail(SysError("open", target, errno));
    ::fchmod(fd, fmode);
    zip_file_t* zf = zip_fopen_index(za.get(), e.index, 0);
    if (zf == nullptr) {
      ::close(fd);
      return base::Fail(base::Errorf("압축 파일을 열지 못했어요: {}", file_name));
    }
    base::Status result;
    for (;;) {
      // One byte past the room left is enough to know the limit is passed.
      const std::int64_t room = kMaxUnpackedBytes + 1 - total;
      const auto want = static_cast<zip_uint64_t>(std::min<std::int64_t>(buf.size(), room));
      // With a limit of 100 and total at 100, room is 1; reading that byte makes total 101, room
      // becomes 0 and the loop ends here. The check after the file is closed then reports the
      // excess.
      if (want == 0) break;
      const zip_int64_t got = zip_fread(zf, buf.data(), want);
      if (got < 0) {
        result = base::Fail(base::Errorf("read {}: {}", e.name, zip_file_strerror(zf)));
        break;
      }
      if (got == 0) break;
      // write may take a part of the buffer, so the rest is offered again. The break on an error
      // leaves this inner loop, and the check of result after it leaves the outer one.
      for (zip_int64_t off = 0; off < got;) {
        ssize_t w = ::write(fd, buf.data() + off, static_cast<std::size_t>(got - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          result = base::Fail(SysError("write", target, errno));
          break;
        }
        off += w;
      }
      if (!result) break;
      total += got;
    }
    zip_fclose(zf);
    // close stands first in the condition so that it runs after a failure too; its own error is
    // reported when nothing went wrong before, because a delayed write error can surface here.
    if (::close(fd) != 0 && result) result = base::Fail(SysError("close", target, errno));
    if (!result) return result;
    if (total > kMaxUnpackedBytes) return base::Fail(Msg("압축을 풀면 너무 커요(20MB 초과)"));
  }
  return {};
}

// What an import path turned out to be.
struct Opened {
  fs::path root;
  // Set for a Markdown file other than SKILL.md; callers then use this document and do not scan
  // root.
  std::optional<Doc> single;
  // Proposes a library folder when the skill is root itself: the folder's name, or the stem of the
  // archive or Markdown file.
  std::string name;
  TempFolder temp;  // the unpacked archive, removed when this goes
};

std::string Stem(const fs::path& p) { return p.stem().string(); }

// Compares path text without touching the disk. With base "/lib", "/lib/a" gives "a" and is
// inside, "/lib" gives "." and counts as inside too, and "/lib2" gives "../lib2" and is not.
bool Inside(const fs::path& base, const fs::path& p) {
  fs::path rel = p.lexically_normal().lexically_relative(base.lexically_normal());
  std::string s = rel.string();
  return !s.empty() && s != ".." && !s.starts_with("../");
}

}  // namespace

namespace {

// Sorts the path into a folder, a SKILL.md standing for its folder, an archive to unpack, or a
// single Markdown file. Both PreviewImport and Import start here, so an archive is unpacked anew
// for each call and its files live as long as the returned Opened.
base::Result<Opened> OpenImport(const Library& lib, std::string_view path_in) {
  std::string path(base::TrimSpace(path_in));
  if (path.empty() || !fs::path(path).is_absolute()) {
    return base::Fail(Msg("가져올 폴더나 파일의 전체 경로가 필요해요"));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("고른 경로를 읽지 못했어요: {}", path));
  }
  if (lib.known()) {
    // Also through links: an import must never read the library into itself.
    std::error_code ec;
    fs::path real_lib = fs::weakly_canonical(lib.path(), ec);
    fs::path real_path = fs::weakly_canonical(path, ec);
    // The textual check still works when the links cannot be resolved; an empty real_lib means
    // just that, and the second check is skipped.
    if (Inside(lib.path(), path) || (!real_lib.empty() && Inside(real_lib, real_path))) {
      return base::Fail(Msg("이미 보관함 안에 있어요 — 다른 곳의 스킬을 골라 주세요"));
    }
  }
  fs::path p = fs::path(path).lexically_normal();
  // "/a/skill/" has an empty last part; its parent path is "/a/skill", which gives the name
  // "skill".
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  Opened out;
  if (S_ISDIR(st.st_mode)) {
    out.root = p;
    out.name = p.filename().string();
    return out;
  }
  const std::string file = p.filename().string();
  // The match is exact, so "skill.md" goes on to the Markdown branch and is imported as a single
  // file.
  if (file == "SKILL.md") {
    out.root = p.parent_path();
    out.name = out.root.filename().string();
    return out;
  }
  const std::string ext = LowerExt(p);
  if (S_ISREG(st.st_mode) && (ext == ".zip" || ext == ".skill")) {
    // Limits the packed size; Unzip has a separate limit for the unpacked bytes.
    if (st.st_size > kMaxArchiveBytes) return base::Fail(Msg("압축 파일이 너무 커요(20MB 초과)"));
    if (!lib.known()) return base::Fail(Msg(kErrLibraryUnknown));
    auto temp = NewImportFolder(lib.path());
    if (!temp) return base::Fail(temp.error());
    if (auto st2 = Unzip(p, temp->path()); !st2) return base::Fail(st2.error());
    out.root = temp->path();
    // Taken from the archive because root is a temporary folder with a random name.
    out.name = Stem(p);
    // Hands the folder over to the result. Left in the local variable, it would be deleted on
    // return while root still pointed to it.
    out.temp = std::move(*temp);
    return out;
  }
  if (S_ISREG(st.st_mode) && ext == ".md") {
    if (st.st_size > kMaxImportMarkdownBytes)
      return base::Fail(Msg("파일이 너무 커요(512KB 초과)"));
    auto text = base::ReadFileLimited(p, kMaxImportMarkdownBytes);
    if (!text) return base::Fail(text.error());
    auto doc = Parse(*text);
    if (!doc) {
      return base::Fail(base::Errorf(
          "스킬 파일이 아니에요 — 머리말(---)에 name 과 description 이 있어야 해요: {}", file));
    }
    out.root = p.parent_path();
    out.single = std::move(*doc);
    out.name = Stem(p);
    return out;
  }
  return base::Fail(base::Errorf("스킬 폴더 · SKILL.md · zip 만 가져올 수 있어요: {}", file));
}

// Collects the names from the skill headers, which may differ from the folder names. An unknown
// library gives an empty set, so the preview marks nothing as existing.
std::set<std::string> LibraryNames(const Library& lib) {
  std::set<std::string> names;
  if (!lib.known()) return names;
  for (const Skill& s : Scan(lib.path(), kSourceLibrary).skills) names.insert(s.name);
  return names;
}

// With root "/in", "/in/a/b" becomes "a/b" and "/in" itself becomes ".", the form in which Import
// takes its choices.
std::string RelTo(const fs::path& root, const std::string& dir) {
  std::string rel = fs::path(dir).lexically_relative(root).string();
  return rel.empty() ? "." : rel;
}

// The library folder an imported skill takes: the folder of the library skill of that name, which
// goes to the trash, or a free folder.
base::Result<std::string> TakeFolder(const Library& lib, std::string_view name,
                                     std::string_view wanted) {
  for (const Skill& s : Scan(lib.path(), kSourceLibrary).skills) {
    if (s.name != name) continue;
    std::string folder = lib.FolderOf(s.dir);
    if (folder.empty()) break;
    if (auto del = lib.Delete(folder); !del) {
      return base::Fail(base::Wrapf(del.error(), "같은 이름의 스킬을 치우지 못했어요"));
    }
    // Reusing the folder keeps the skill at the same place in the library after it is replaced.
    return folder;
  }
  return freeFolder(lib, wanted);
}

// Moves a complete skill folder into the library under its folder; the skill of the same name is
// cleared away only now, so a failed import never loses it.
base::Result<Skill> Install(const Library& lib, TempFolder& staged, std::string_view name,
                            std::string_view wanted) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto folder = TakeFolder(lib, name, wanted);
    if (!folder) return base::Fail(folder.error());
    fs::path dst = lib.path() / *folder;
    // RENAME_NOREPLACE makes the move fail with EEXIST when the folder exists; a plain rename
    // would silently replace an empty one.
    if (::renameat2(AT_FDCWD, staged.path().c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) ==
        0) {
      staged.Release();
      ::chmod(dst.c_str(), 0755);
      // The staging folder was made with 0700 and gets 0755 just above. Loading from dst gives the
      // returned skill its final location.
      return Load(dst, kSourceLibrary, lib.path());
    }
    if (errno != EEXIST) return base::Fail(SysError("rename", staged.path(), errno));
    // Someone took the folder between our look and our move: look again.
  }
  return base::Fail(Msg(kErrNoFreeFolder));
}

}  // namespace

// Describes what Import would offer without installing anything; an unpacked archive disappears
// with opened on return. Skills that cannot be offered are listed under skipped with a reason.
base::Result<ImportPreview> Library::PreviewImport(std::string_view path) const {
  auto opened = OpenImport(*this, path);
  if (!opened) return base::Fail(opened.error());
  std::set<std::string> names = LibraryNames(*this);
  ImportPreview out;
  out.path = std::string(path);
  if (opened->single) {
    const Doc& doc = *opened->single;
    if (doc.name.empty()) return base::Fail(Msg("스킬 파일의 머리말에 이름(name)이 없어요"));
    if (auto ok = ValidateName(doc.name); !ok) return base::Fail(ok.error());
    out.items.push_back(ImportItem{.rel = ".",
                                   .name = doc.name,
                                   .description = doc.description,
                                   .files = 1,
                                   .bytes = 0,
                                   .exists = names.contains(doc.name)});
    return out;
  }
  ScanResult scan = Scan(opened->root, kSourceExternal);
  for (const Skipped& s : scan.skipped) {
    out.skipped.push_back(Skipped{RelTo(opened->root, s.path), s.reason});
  }
  for (const Skill& s : scan.skills) {
    // Checked before the next skill is added, so the list stops at kMaxPreviewItems and one "…"
    // entry stands for all the rest.
    if (out.items.size() >= kMaxPreviewItems) {
      out.skipped.push_back(
          Skipped{"…", fmt::format("한 번에 {}개까지만 보여 줘요", kMaxPreviewItems)});
      break;
    }
    std::string rel = RelTo(opened->root, s.dir);
    if (auto ok = ValidateName(s.name); !ok) {
      out.skipped.push_back(Skipped{rel, ok.error().message()});
      continue;
    }
    ImportItem item{
        .rel = rel, .name = s.name, .description = s.description, .exists = names.contains(s.name)};
    // Counted one past what an import copies, so a skill the import would refuse is not offered.
    FileList files = ListFiles(s.dir, kMaxCopiedFiles + 1);
    if (files.files.size() > static_cast<std::size_t>(kMaxCopiedFiles)) {
      out.skipped.push_back(
          Skipped{rel, fmt::format("파일이 너무 많아요({}개 초과)", kMaxCopiedFiles)});
      continue;
    }
    item.files = static_cast<int>(files.files.size());
    for (const File& f : files.files) {
      item.bytes += f.size;
      if (f.exec) item.execs.push_back(f.path);
    }
    out.items.push_back(std::move(item));
  }
  std::sort(out.items.begin(), out.items.end(),
            [](const ImportItem& a, const ImportItem& b) { return a.rel < b.rel; });
  // If something was skipped the preview succeeds without items, so that the reasons reach the
  // caller.
  if (out.items.empty() && out.skipped.empty()) {
    return base::Fail(Msg("여기서 스킬을 찾지 못했어요 — SKILL.md 가 든 폴더여야 해요"));
  }
  return out;
}

// Installs the choices in order and stops at the first failure. Nothing is rolled back: if the
// third of four fails, the result holds the first two skills together with the error.
ImportResult Library::Import(std::string_view path, const std::vector<std::string>& rels) const {
  ImportResult out;
  auto fail = [&](base::Error e) {
    out.error = std::move(e);
    return std::move(out);
  };
  if (rels.empty()) return fail(Msg("가져올 스킬을 고르지 않았어요"));
  auto opened = OpenImport(*this, path);
  if (!opened) return fail(opened.error());
  // Needed although OpenImport succeeded, because it accepts folders and Markdown files while the
  // library is unknown.
  if (!known()) return fail(Msg(kErrLibraryUnknown));
  if (auto made = base::EnsureDir(path_, 0755); !made) return fail(made.error());

  if (opened->single) {
    // The preview of a single file offers one item with the path ".", so no other choice can be
    // valid.
    if (rels.size() != 1 || rels[0] != ".") return fail(Msg("가져올 스킬을 다시 골라 주세요"));
    const Doc& doc = *opened->single;
    if (auto ok = ValidateName(doc.name); !ok) return fail(ok.error());
    auto staged = NewImportFolder(path_);
    if (!staged) return fail(staged.error());
    // Passing the parsed document keeps its other header entries. The file alone is installed,
    // under the name SKILL.md; its neighbours stay behind.
    std::string text = Render(&doc, doc.name, doc.description, doc.body);
    if (auto w = writeAtomic(staged->path() / "SKILL.md", text, 0644); !w) return fail(w.error());
    auto skill = Install(*this, *staged, doc.name, FolderName(opened->name));
    if (!skill) return fail(skill.error());
    out.skills.push_back(std::move(*skill));
    return out;
  }

  for (const std::string& chosen : rels) {
    std::string rel = chosen;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const bool drive = rel.size() >= 2 && rel[1] == ':';
    // A NUL is refused because system calls would end the path there and use a shorter one than
    // was checked.
    if (rel.starts_with('/') || drive || rel.find('\0') != std::string::npos) {
      return fail(base::Errorf("가져올 수 없는 경로예요: {}", base::Quote(chosen)));
    }
    rel = CleanRel(rel);
    // Looks at the front alone and so relies on CleanRel having resolved the inner steps:
    // "a/../../b" has to arrive here as "../b".
    if (rel == ".." || rel.starts_with("../")) {
      return fail(base::Errorf("가져올 수 없는 경로예요: {}", base::Quote(chosen)));
    }
    fs::path src = rel == "." ? opened->root : opened->root / rel;
    auto skill = Load(src, kSourceExternal, opened->root);
    if (!skill) return fail(base::Wrapf(skill.error(), "{}", chosen));
    if (auto ok = ValidateName(skill->name); !ok)
      return fail(base::Wrapf(ok.error(), "{}", chosen));
    // For "." the source folder may be the temporary one, so the name OpenImport found is used in
    // its place.
    std::string wanted = FolderName(rel == "." ? opened->name : src.filename().string());
    // Copied and checked beside the library first: the skill it replaces stays until this is
    // complete.
    auto staged = NewImportFolder(path_);
    if (!staged) return fail(staged.error());
    if (auto copied = copyTree(src, staged->path()); !copied) {
      return fail(base::Wrapf(copied.error(), "{}", chosen));
    }
    // TakeFolder scans the library anew for each install, so a skill installed earlier in this
    // call counts as an existing one of that name.
    auto installed = Install(*this, *staged, skill->name, wanted);
    if (!installed) return fail(installed.error());
    out.skills.push_back(std::move(*installed));
  }
  return out;
}

}  // namespace dovrik::skills
