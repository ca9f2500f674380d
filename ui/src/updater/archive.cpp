/*
 * Extracts a zip into an existing folder by walking its entries in archive order: check the name,
 * classify the entry from its Unix mode, open its parent one component at a time below a
 * descriptor for the destination, then create a folder, link or file there. The zip handle, the
 * root descriptor and one running total of inflated bytes serve the whole loop. The first failure
 * returns at once and leaves earlier entries on disk; the file system is synced only after the
 * last entry succeeds.
 */
#include "updater/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/owned_fd.h"

namespace dovrik::ui::update {

namespace {

constexpr std::size_t kMaxName = 4096;
constexpr std::uint8_t kOpsysUnix = 3;

base::Error ArchiveError(std::string_view what) { return base::Errorf("압축 풀기 실패: {}", what); }

// Formats the current errno, so it must be called before anything else that could change it.
base::Error Errno(std::string_view what, std::string_view name) {
  return base::Errorf("압축 풀기 실패: {} {}: {}", what, name, std::strerror(errno));
}

// Keeps empty pieces between slashes, so "a//b" gives "a", "" and "b", but "a/" gives only "a".
// The views point into `path`, which must outlive them.
std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool CleanComponents(std::string_view path, bool allow_dot_dot) {
  if (path.empty() || path.size() > kMaxName || path.front() == '/') return false;
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and fail the control
  // character test.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  for (std::string_view c : Components(path)) {
    if (c.empty() || c == ".") return false;
    if (c == ".." && !allow_dot_dot) return false;
  }
  return true;
}

struct ZipClose {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Opens (creating when asked) each folder of `parts` below `root`, never through a link.
base::Result<base::OwnedFd> OpenDirChain(int root, const std::vector<std::string_view>& parts,
                                         std::size_t count, bool create) {
  // A duplicate keeps the caller's root open on its own terms; with `count` 0 it is also the
  // result.
  base::OwnedFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!dir.Valid()) return base::Fail(Errno("폴더 열기", "."));
  for (std::size_t i = 0; i < count; ++i) {
    std::string name(parts[i]);
    // EEXIST also covers a file or link at that name; the openat below turns those down.
    if (create && ::mkdirat(dir.Get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(Errno("폴더 만들기", name));
    }
    // O_NOFOLLOW guards only the last component of a path, which is why each folder is opened by a
    // single name relative to its parent.
    int next = ::openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return base::Fail(Errno("폴더 열기", name));
    dir.Reset(next);
  }
  return dir;
}

// Inflates one entry in chunks of up to 64 KiB. `name` is a single component below the opened
// folder `dir`, and `total` carries the byte count on from entry to entry.
base::Status WriteEntry(zip_t* zip, zip_uint64_t index, int dir, const std::string& name,
                        mode_t mode, std::uint64_t declared, const UnpackLimits& limits,
                        std::uint64_t& total) {
  std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(zip, index, 0));
  if (!in)
    return base::Fail(ArchiveError(std::string("항목을 열 수 없습니다: ") + zip_strerror(zip)));
  // O_EXCL fails on whatever already has this name, even a dangling link, so nothing existing is
  // truncated or followed.
  base::OwnedFd out(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.Valid()) return base::Fail(Errno("파일 만들기", name));
  std::vector<char> buf(1 << 16);
  std::uint64_t written = 0;
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) return base::Fail(ArchiveError("항목이 손상되었습니다: " + name));
    if (n == 0) break;
    // Both counters grow before the chunk is written, so the chunk that crosses a limit never
    // reaches the disk.
    written += static_cast<std::uint64_t>(n);
    total += static_cast<std::uint64_t>(n);
    // Counted on what was inflated, not on what the archive claims.
    if (written > declared || written > limits.max_entry_bytes || total > limits.max_total_bytes) {
      return base::Fail(ArchiveError("항목이 허용된 크기를 넘습니다: " + name));
    }
    // write() may take only part of the chunk, so `off` advances by what was accepted and EINTR
    // just retries.
    for (zip_int64_t off = 0; off < n;) {
      ssize_t w = ::write(out.Get(), buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Fail(Errno("파일 쓰기", name));
      off += w;
    }
  }
  // Too many bytes were caught in the loop; this catches an entry that ends early.
  if (written != declared) return base::Fail(ArchiveError("항목의 크기가 맞지 않습니다: " + name));
  // The umask trims the mode given to openat: under 077 a 0755 file would start as 0700. fchmod
  // sets the exact bits.
  if (::fchmod(out.Get(), mode) != 0) {
    return base::Fail(Errno("파일 쓰기", name));
  }
  return base::Ok();
}

base::Result<std::string> ReadLinkTarget(zip_t* zip, zip_uint64_t index, std::uint64_t declared) {
  if (declared == 0 || declared > kMaxName)
    return base::Fail(ArchiveError("링크 대상이 올바르지 않습니다"));
  std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(zip, index, 0));
  if (!in) return base::Fail(ArchiveError("링크를 열 수 없습니다"));
  // One byte more than declared, so longer data shows up: with 5 declared, a read of 6 does not
  // match and is refused.
  std::string target(static_cast<std::size_t>(declared) + 1, '\0');
  zip_int64_t n = zip_fread(in.get(), target.data(), target.size());
  if (n < 0 || static_cast<std::uint64_t>(n) != declared) {
    return base::Fail(ArchiveError("링크가 손상되었습니다"));
  }
  target.resize(static_cast<std::size_t>(n));
  return target;
}

}  // namespace

bool SafeEntryName(std::string_view name) {
  // The name "/" becomes empty here and is then refused.
  if (name.ends_with('/')) name.remove_suffix(1);
  return CleanComponents(name, false);
}

bool SafeLinkTarget(std::string_view target) { return CleanComponents(target, false); }

base::Status UnpackConfined(const std::filesystem::path& archive, const std::filesystem::path& dest,
                            const UnpackLimits& limits) {
  int err = 0;
  std::unique_ptr<zip_t, ZipClose> zip(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!zip) return base::Fail(ArchiveError("zip 형식이 아닙니다"));
  zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries) {
    return base::Fail(ArchiveError("항목이 너무 많습니다"));
  }
  // Later work is relative to this descriptor, so replacing the `dest` path midway does not
  // redirect the entries.
  base::OwnedFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.Valid()) return base::Fail(Errno("폴더 열기", dest.string()));

  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // The raw flag returns the name bytes as stored, without conversion. A successful stat may
    // still lack fields, hence the tests of the valid bits.
    if (zip_stat_index(zip.get(), i, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0 ||
        (st.valid & ZIP_STAT_SIZE) == 0) {
      return base::Fail(ArchiveError("항목 정보를 읽을 수 없습니다"));
    }
    std::string_view name(st.name);
    if (!SafeEntryName(name))
      return base::Fail(ArchiveError("허용되지 않는 항목 이름: " + std::string(name)));
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(zip.get(), i, 0, &opsys, &attr) != 0) {
      return base::Fail(ArchiveError("항목 정보를 읽을 수 없습니다"));
    }
    // Unix archives keep st_mode in the upper 16 bits: 0x81ED0000 gives 0100755. Entries from
    // other systems get 0 and count as plain files unless the name ends in "/".
    mode_t unix_mode = opsys == kOpsysUnix ? static_cast<mode_t>(attr >> 16) : 0;
    bool is_dir = name.ends_with('/') || S_ISDIR(unix_mode);
    bool is_link = !is_dir && S_ISLNK(unix_mode);
    if (unix_mode != 0 && !is_dir && !is_link && !S_ISREG(unix_mode)) {
      return base::Fail(ArchiveError("허용되지 않는 항목 종류: " + std::string(name)));
    }

    // `parts` holds views into `clean`, so `clean` has to live as long as they do.
    std::string clean(name.ends_with('/') ? name.substr(0, name.size() - 1) : name);
    auto parts = Components(clean);
    if (is_dir) {
      auto d = OpenDirChain(root.Get(), parts, parts.size(), true);
      if (!d) return base::Fail(d.error());
      continue;
    }
    // Creates parents that have no entry of their own. An accepted name has at least one
    // component, so size() - 1 cannot wrap.
    auto dir = OpenDirChain(root.Get(), parts, parts.size() - 1, true);
    if (!dir) return base::Fail(dir.error());
    std::string leaf(parts.back());
    if (is_link) {
      auto target = ReadLinkTarget(zip.get(), i, st.size);
      if (!target) return base::Fail(target.error());
      if (!SafeLinkTarget(*target)) {
        return base::Fail(ArchiveError("밖을 가리키는 링크: " + clean + " -> " + *target));
      }
      if (::symlinkat(target->c_str(), dir->Get(), leaf.c_str()) != 0) {
        return base::Fail(Errno("링크 만들기", clean));
      }
      continue;
    }
    // One execute bit for anybody is enough: 0100700 becomes 0755 and 0100666 becomes 0644. Setuid
    // and similar bits are dropped.
    mode_t mode = (unix_mode & 0111) != 0 ? 0755 : 0644;
    if (auto s = WriteEntry(zip.get(), i, dir->Get(), leaf, mode, st.size, limits, total); !s) {
      return s;
    }
  }
  // One flush of the whole file system: every name and byte written above is durable before a
  // swap relies on it.
  if (::syncfs(root.Get()) != 0) return base::Fail(Errno("동기화", dest.string()));
  return base::Ok();
}

}  // namespace dovrik::ui::update
