#include "history/entry_log.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/file.h"
#include "base/id.h"
#include "base/jsonscan.h"
#include "base/utf8.h"
#include "logging/log.h"

namespace dovrik::history {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr mode_t kFileMode = 0600;
const char kEntriesFile[] = "entries.jsonl";
// A rewritten log on its way to replace entries.jsonl; one left by a crash is stale.
const char kStagedFile[] = "entries.jsonl.next";
// Reads go through the file in pieces this large (whole lines of a run of neighbours at once).
constexpr std::size_t kReadPiece = 1u << 20;

Error ErrnoError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

Status WriteAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return base::Ok();
}

// Writes the parts one after another at `at`; 0, or the error number.
int WriteAt(int fd, std::initializer_list<std::string_view> parts, std::uint64_t at) {
  iovec iov[2];
  std::size_t count = 0, total = 0;
  for (auto p : parts) {
    iov[count++] = {const_cast<char*>(p.data()), p.size()};
    total += p.size();
  }
  ssize_t n;
  do {
    n = ::pwritev(fd, iov, static_cast<int>(count), static_cast<off_t>(at));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  if (static_cast<std::size_t>(n) == total) return 0;
  // A short write: the rest one part at a time.
  std::size_t skip = static_cast<std::size_t>(n);
  at += skip;
  for (auto p : parts) {
    if (skip >= p.size()) {
      skip -= p.size();
      continue;
    }
    p.remove_prefix(skip);
    skip = 0;
    while (!p.empty()) {
      ssize_t w = ::pwrite(fd, p.data(), p.size(), static_cast<off_t>(at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : EIO;
      p.remove_prefix(static_cast<std::size_t>(w));
      at += static_cast<std::uint64_t>(w);
    }
  }
  return 0;
}

bool ReadAt(int fd, char* out, std::size_t n, std::uint64_t at) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(at + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// Whether a line is one JSON object in the form the writer gives it: compact (no white space
// outside strings), '<', '>', '&', U+2028 and U+2029 escaped, valid UTF-8, no raw control
// character in a string, brackets that pair up. Lines we wrote always pass, so a long history is
// indexed without being decoded; a line that does not pass (edited by hand, damaged) is decoded
// and, when it is an entry, kept in the writer's form.
bool WrittenLine(std::string_view line) {
  enum : unsigned char { kPlain, kQuote, kEscape, kHigh, kBad };
  // In a string: what each byte needs.
  static constexpr auto kInString = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = kBad;
    for (unsigned char c : {'<', '>', '&'}) t[c] = kBad;
    t['"'] = kQuote;
    t['\\'] = kEscape;
    for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
    return t;
  }();
  // Outside strings: the bytes of numbers, true, false and null.
  static constexpr auto kLiteral = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("0123456789-+.eEtrufalsn")) t[c] = true;
    return t;
  }();
  if (line.size() < 2 || line.front() != '{' || line.back() != '}') return false;
  char stack[256];
  std::size_t depth = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const auto* end = p + line.size();
  while (p < end) {
    unsigned char c = *p;
    if (c == '"') {
      for (++p;;) {
        if (p >= end) return false;
        unsigned char k = kInString[*p];
        if (k == kPlain) {
          ++p;
          continue;
        }
        if (k == kQuote) break;
        if (k == kBad) return false;
        if (k == kEscape) {
          if (p + 1 >= end) return false;
          unsigned char e = p[1];
          if (e == 'u') {
            if (p + 6 > end) return false;
            for (int i = 2; i < 6; ++i) {
              if (!std::isxdigit(p[i])) return false;
            }
            p += 6;
          } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != 0) {
            p += 2;
          } else {
            return false;
          }
          continue;
        }
        // A UTF-8 sequence: its length from the lead byte, continuation bytes checked, no
        // overlong form, surrogate or value past U+10FFFF, and neither U+2028 nor U+2029.
        unsigned char lead = *p;
        std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
        if (n == 0 || lead > 0xF4 || p + n > end) return false;
        for (std::size_t i = 1; i < n; ++i) {
          if ((p[i] & 0xC0) != 0x80) return false;
        }
        if ((lead == 0xE0 && p[1] < 0xA0) || (lead == 0xED && p[1] > 0x9F) ||
            (lead == 0xF0 && p[1] < 0x90) || (lead == 0xF4 && p[1] > 0x8F)) {
          return false;
        }
        if (lead == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) return false;
        p += n;
      }
      ++p;
      continue;
    }
    if (c == '{' || c == '[') {
      if (depth == sizeof stack) return false;
      stack[depth++] = c == '{' ? '}' : ']';
    } else if (c == '}' || c == ']') {
      if (depth == 0 || stack[--depth] != c) return false;
      if (depth == 0 && p + 1 != end) return false;
    } else if (c != ':' && c != ',' && !kLiteral[c]) {
      return false;
    }
    ++p;
  }
  return depth == 0;
}

// The id and task id at the head of a line in the writer's form ({"id":"…","task_id":"…",…);
// false when the head is not in that form (escapes in either included).
bool LineHead(std::string_view line, std::string_view& id, std::string_view& task_id) {
  static constexpr std::string_view kID = "{\"id\":\"";
  static constexpr std::string_view kTask = "\",\"task_id\":\"";
  if (!line.starts_with(kID)) return false;
  std::size_t at = kID.size();
  std::size_t q = line.find('"', at);
  if (q == std::string_view::npos) return false;
  id = line.substr(at, q - at);
  if (id.find('\\') != std::string_view::npos || line.substr(q, kTask.size()) != kTask) {
    return false;
  }
  at = q + kTask.size();
  q = line.find('"', at);
  if (q == std::string_view::npos || q + 1 >= line.size() || line[q + 1] != ',') return false;
  task_id = line.substr(at, q - at);
  return task_id.find('\\') == std::string_view::npos;
}

Error UnencodableError(const EntryLog::Stored& s) {
  auto enc = model::EncodeEntry(s.unencoded ? *s.unencoded : model::Entry{});
  return Error::Wrap("entries.jsonl 인코딩", enc ? Error("json: invalid entry") : enc.error());
}

// Writes through a buffer of its own.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) { buf_.reserve(kReadPiece); }
  Status Add(std::string_view line) {
    if (buf_.size() + line.size() + 1 > kReadPiece) {
      if (auto st = Flush(); !st) return st;
    }
    if (line.size() + 1 > kReadPiece) {
      if (auto st = WriteAll(fd_, line); !st) return st;
      return WriteAll(fd_, "\n");
    }
    buf_.append(line);
    buf_.push_back('\n');
    return base::Ok();
  }
  Status Flush() {
    auto st = WriteAll(fd_, buf_);
    buf_.clear();
    return st;
  }

 private:
  int fd_;
  std::string buf_;
};

}  // namespace

// A descriptor of entries.jsonl for reading, shared by whoever still reads that version of it.
struct EntryLog::File {
  int fd = -1;
  explicit File(int f) : fd(f) {}
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

struct EntryLog::Snapshot {
  SegmentedList<Loc>::Snapshot all;
  SegmentedList<std::shared_ptr<const Stored>>::Snapshot kept;
  std::shared_ptr<const File> file;
};

namespace {

using KeptSnapshot = SegmentedList<std::shared_ptr<const EntryLog::Stored>>::Snapshot;

// One line as read: its text (empty when it could not be read), and for a line kept in memory
// the kept entry.
struct LineView {
  std::string_view text;
  const EntryLog::Stored* kept = nullptr;
};

// Lines read in one window at most (bounded further by kReadPiece bytes, unless one line alone is
// larger).
constexpr std::size_t kWindow = 256;

// Reads the lines at locs[from, from + n) into buf (reused from call to call, so a long replay
// allocates nothing per line) and gives them in out, each valid until buf next changes. Runs of
// lines that follow one another in the file take one read each.
template <class Locs>
void ReadWindow(const Locs& locs, std::size_t from, std::size_t n, const KeptSnapshot& kept,
                const std::shared_ptr<const EntryLog::File>& file, std::string& buf,
                std::vector<LineView>& out) {
  const std::size_t end = from + n;
  std::size_t total = 0;
  for (std::size_t k = from; k < end; ++k) {
    if (!(locs[k].len & EntryLog::kInMemory)) total += locs[k].len + 1;
  }
  buf.resize(total);
  out.clear();
  std::size_t off = 0;
  for (std::size_t k = from; k < end;) {
    const EntryLog::Loc& first = locs[k];
    if (first.len & EntryLog::kInMemory) {
      const auto& s = kept[first.at];
      out.push_back({s->line, s.get()});
      ++k;
      continue;
    }
    std::size_t j = k + 1;
    std::uint64_t span = first.len + 1;
    while (j < end && !(locs[j].len & EntryLog::kInMemory) && locs[j].at == first.at + span) {
      span += locs[j].len + 1;
      ++j;
    }
    bool ok = file && ReadAt(file->fd, buf.data() + off, span, first.at);
    for (; k < j; ++k) {
      std::size_t len = locs[k].len;
      out.push_back({ok ? std::string_view(buf.data() + off, len) : std::string_view(), nullptr});
      off += len + 1;
    }
  }
}

// How many lines from `from` make the next window.
template <class Locs>
std::size_t WindowSize(const Locs& locs, std::size_t from, std::size_t count, std::size_t most) {
  std::size_t n = 0, bytes = 0;
  while (from + n < count && n < most) {
    const EntryLog::Loc& l = locs[from + n];
    if (!(l.len & EntryLog::kInMemory)) {
      if (n > 0 && bytes + l.len + 1 > kReadPiece) break;
      bytes += l.len + 1;
    }
    ++n;
  }
  return n;
}

// Gives the stored lines at locs in order, window by window: fn(i, line) with the view valid
// during the call.
template <class Locs, class Fn>
void ForEachView(const Locs& locs, std::size_t count, const KeptSnapshot& kept,
                 const std::shared_ptr<const EntryLog::File>& file, Fn&& fn) {
  std::string buf;
  std::vector<LineView> lines;
  for (std::size_t i = 0; i < count;) {
    std::size_t n = WindowSize(locs, i, count, kWindow);
    ReadWindow(locs, i, n, kept, file, buf, lines);
    for (std::size_t k = 0; k < n; ++k) fn(i + k, lines[k]);
    i += n;
  }
}

// The same as Stored copies, for callers that keep them.
template <class Locs, class Fn>
void ReadLines(const Locs& locs, std::size_t count, const KeptSnapshot& kept,
               const std::shared_ptr<const EntryLog::File>& file, Fn&& fn) {
  ForEachView(locs, count, kept, file, [&](std::size_t i, const LineView& l) {
    if (l.kept) {
      fn(i, *l.kept);
    } else {
      fn(i, EntryLog::Stored{std::string(l.text), nullptr});
    }
  });
}

}  // namespace

// ---- opening and loading ----

Result<std::unique_ptr<EntryLog>> EntryLog::Open(const fs::path& dir) {
  fs::path path = dir / kEntriesFile;
  // The log must be a plain file: a FIFO or device there would hang the load or the appends.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Fail(base::Errorf("{}: not a regular file", path.string()));
  }
  std::unique_ptr<EntryLog> log(new EntryLog());
  log->dir_ = dir;
  ::unlink((dir / kStagedFile).c_str());
  log->RepairTail();
  if (auto opened = log->OpenWriterLocked(); !opened) return Fail(opened.error());
  int rfd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (rfd < 0) return Fail(ErrnoError("open " + path.string(), errno));
  log->reader_ = std::make_shared<const File>(rfd);
  log->load_end_ = log->end_;
  return log;
}

std::unique_ptr<EntryLog> EntryLog::InMemory() {
  std::unique_ptr<EntryLog> log(new EntryLog());
  log->loaded_ = true;
  return log;
}

EntryLog::~EntryLog() {
  if (writer_ >= 0) ::close(writer_);
}

Status EntryLog::OpenWriterLocked() {
  fs::path path = dir_ / kEntriesFile;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return Fail(ErrnoError("open " + path.string(), errno));
  ::fchmod(fd, kFileMode);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError("stat " + path.string(), err));
  }
  writer_ = fd;
  end_ = static_cast<std::uint64_t>(st.st_size);
  return base::Ok();
}

// A last line without its line feed (an append cut short, or a file written by hand) would have
// the next append glued onto it. A tail that is a whole entry only lacks its line feed, which is
// added; anything else is moved into a file beside the log (never destroyed) and cut off.
void EntryLog::RepairTail() {
  fs::path path = dir_ / kEntriesFile;
  auto opened = base::OpenRegular(path, O_RDWR | O_NOFOLLOW);
  if (!opened) return;
  int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) {
    ::close(fd);
    return;
  }
  off_t end = st.st_size;
  off_t keep = 0;
  char buf[1 << 16];
  bool found = false;
  for (off_t pos = end; pos > 0 && !found;) {
    off_t start = pos > static_cast<off_t>(sizeof buf) ? pos - static_cast<off_t>(sizeof buf) : 0;
    auto len = static_cast<std::size_t>(pos - start);
    if (::pread(fd, buf, len, start) != static_cast<ssize_t>(len)) {
      ::close(fd);
      return;
    }
    for (std::size_t i = len; i > 0; --i) {
      if (buf[i - 1] == '\n') {
        keep = start + static_cast<off_t>(i);
        found = true;
        break;
      }
    }
    pos = start;
  }
  if (keep == end) {
    ::close(fd);
    return;
  }
  std::string tail(static_cast<std::size_t>(end - keep), '\0');
  if (::pread(fd, tail.data(), tail.size(), keep) != static_cast<ssize_t>(tail.size())) {
    ::close(fd);
    return;
  }
  std::string_view trimmed = base::TrimSpace(tail);
  if (trimmed.empty() || model::DecodeEntry(trimmed)) {
    if (::pwrite(fd, "\n", 1, end) == 1) {
      if (!trimmed.empty()) {
        logging::Printf("history: {}의 마지막 항목에 줄바꿈을 붙였다", kEntriesFile);
      }
    } else {
      logging::Printf("history: {}의 마지막 줄을 마무리하지 못했다: {}", kEntriesFile,
                      std::strerror(errno));
    }
    ::close(fd);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  fs::path aside = dir_ / fmt::format("{}.torn-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}-{}",
                                      kEntriesFile, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                      tm.tm_hour, tm.tm_min, tm.tm_sec, base::RandomHex(3));
  if (auto saved = base::WriteFileAtomic(aside, tail, kFileMode); !saved) {
    // Nowhere to keep it: end it with a line feed instead, so it stays as a skipped line.
    logging::Printf("history: {}의 읽을 수 없는 마지막 줄을 옮기지 못해 그대로 둔다: {}",
                    kEntriesFile, saved.error().message());
    (void)::pwrite(fd, "\n", 1, end);
  } else if (::ftruncate(fd, keep) == 0) {
    logging::Printf("history: {}의 읽을 수 없는 마지막 줄 {}바이트를 {}(으)로 옮겼다", kEntriesFile,
                    end - keep, aside.filename().string());
  } else {
    logging::Printf("history: {}의 마지막 줄을 잘라내지 못했다: {}", kEntriesFile,
                    std::strerror(errno));
    (void)::pwrite(fd, "\n", 1, end);
  }
  ::close(fd);
}

std::uint32_t EntryLog::TaskNumberLocked(std::string_view id) {
  auto it = numbers_.find(id);
  if (it != numbers_.end()) return it->second;
  auto n = static_cast<std::uint32_t>(tasks_.size());
  tasks_.push_back({std::string(id), {}});
  numbers_.emplace(std::string(id), n);
  return n;
}

void EntryLog::IndexLocked(std::string_view task_id, Loc loc) {
  loc.task = TaskNumberLocked(task_id);
  tasks_[loc.task].at.push_back(static_cast<std::uint32_t>(all_.size()));
  all_.push_back(loc);
}

// Goes through the file once, in large pieces, and keeps for each line only where it is and whose
// it is. The file itself is never held whole.
void EntryLog::Load() {
  if (dir_.empty()) return;
  std::size_t bad = 0;
  std::unique_lock<std::shared_mutex> lock(mu_, std::defer_lock);
  // The index is built in place without the lock: nobody reads it until loaded_ is set, and
  // appends meanwhile wait in early_.
  auto take = [&](std::string_view line, std::uint64_t at) {
    std::string_view id, task_id;
    if (WrittenLine(line) && LineHead(line, id, task_id)) {
      IndexLocked(task_id, Loc{at, static_cast<std::uint32_t>(line.size()), 0});
      return;
    }
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty()) return;
    std::string fixed;
    if (!base::ValidUTF8(trimmed)) {
      fixed = base::ToValidUTF8(trimmed);
      trimmed = fixed;
    }
    // A hand-edited line reaches neither the page nor a rewritten file in a form the writer would
    // not produce (raw '<', '&', white space, …): it is kept as the writer writes it.
    auto entry = model::DecodeEntry(trimmed);
    if (!entry) {
      ++bad;
      return;
    }
    auto s = std::make_shared<Stored>();
    model::AppendDecodedEntry(s->line, *entry);
    auto n = static_cast<std::uint32_t>(s->line.size());
    kept_.push_back(std::move(s));
    IndexLocked(entry->task_id, Loc{kept_.size() - 1, n | kInMemory, 0});
  };
  std::string buf;
  std::uint64_t buf_at = 0;  // file offset of buf[0]
  std::uint64_t pos = 0;
  std::string piece(4 * kReadPiece, '\0');
  while (pos < load_end_) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), load_end_ - pos));
    ssize_t n = ::pread(reader_->fd, piece.data(), want, static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) logging::Printf("history: read {}: {}", kEntriesFile, std::strerror(errno));
      break;
    }
    pos += static_cast<std::uint64_t>(n);
    std::string_view chunk(piece.data(), static_cast<std::size_t>(n));
    if (!buf.empty()) {
      std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        buf.append(chunk);
        continue;
      }
      buf.append(chunk.substr(0, nl));
      take(buf, buf_at);
      buf.clear();
      chunk.remove_prefix(nl + 1);
    }
    std::uint64_t at = pos - chunk.size();
    std::size_t nl;
    while ((nl = chunk.find('\n')) != std::string_view::npos) {
      take(chunk.substr(0, nl), at);
      at += nl + 1;
      chunk.remove_prefix(nl + 1);
    }
    buf.assign(chunk);
    buf_at = at;
  }
  if (!buf.empty()) take(buf, buf_at);
  if (bad > 0) logging::Printf("history: skipped {} undecodable lines of {}", bad, kEntriesFile);

  lock.lock();
  for (auto& e : early_) {
    if (e.kept) {
      kept_.push_back(std::move(e.kept));
      e.loc.at = kept_.size() - 1;
    }
    IndexLocked(e.task_id, e.loc);
  }
  early_.clear();
  early_.shrink_to_fit();
  loaded_ = true;
  lock.unlock();
  loaded_cv_.notify_all();
}

void EntryLog::WaitLoaded() const {
  std::shared_lock lock(mu_);
  loaded_cv_.wait(lock, [&] { return loaded_; });
}

Status EntryLog::Close() {
  std::unique_lock lock(mu_);
  if (writer_ < 0) return base::Ok();
  if (auto st = WriteOwedLocked(); !st) {
    logging::Printf("store: 기록하지 못한 항목 {}개를 잃는다: {}", owed_.size(),
                    st.error().message());
  }
  int rc = ::close(writer_);
  writer_ = -1;
  if (rc != 0) return Fail(ErrnoError("close " + (dir_ / kEntriesFile).string(), errno));
  return base::Ok();
}

// ---- appending ----

void EntryLog::Append(std::string_view task_id, Stored entry, const std::function<void()>& offer) {
  std::unique_lock lock(mu_);
  Loc loc;
  bool owe = false;
  if (writer_ >= 0 && !entry.line.empty()) {
    if (!owed_.empty()) (void)WriteOwedLocked();
    if (!owed_.empty()) {
      owe = true;  // behind the lines owed already
    } else if (int err = WriteAt(writer_, {entry.line, "\n"}, end_); err == 0) {
      loc = Loc{end_, static_cast<std::uint32_t>(entry.line.size()), 0};
      end_ += entry.line.size() + 1;
    } else {
      std::string_view id, task;
      (void)LineHead(entry.line, id, task);
      logging::Printf("store: persist entry {}: {}", id, std::strerror(err));
      // Whatever part of the line reached the file is dropped, so the next line starts clean.
      (void)::ftruncate(writer_, static_cast<off_t>(end_));
      owed_error_ = std::strerror(err);
      owe = true;
    }
  }
  if (loc.len == 0) {
    // Kept in memory: the in-memory log, a closed or failing file, or an entry never encoded.
    auto n = static_cast<std::uint32_t>(entry.line.size());
    auto kept = std::make_shared<const Stored>(std::move(entry));
    if (owe) owed_.push_back(kept);
    loc = Loc{0, n | kInMemory, 0};
    if (!loaded_) {
      early_.push_back({std::string(task_id), loc, std::move(kept)});
      if (offer) offer();
      return;
    }
    kept_.push_back(std::move(kept));
    loc.at = kept_.size() - 1;
  }
  if (loaded_) {
    IndexLocked(task_id, loc);
  } else {
    early_.push_back({std::string(task_id), loc, nullptr});
  }
  if (offer) offer();
}

Status EntryLog::WriteOwed() {
  std::unique_lock lock(mu_);
  return WriteOwedLocked();
}

Status EntryLog::WriteOwedLocked() {
  if (owed_.empty()) return base::Ok();
  if (writer_ < 0) return Fail(Error("write owed entries: the log is closed"));
  std::string batch;
  for (const auto& s : owed_) {
    batch += s->line;
    batch.push_back('\n');
  }
  if (int err = WriteAt(writer_, {batch}, end_); err != 0) {
    (void)::ftruncate(writer_, static_cast<off_t>(end_));
    owed_error_ = std::strerror(err);
    return Fail(ErrnoError("write owed entries", err));
  }
  end_ += batch.size();
  logging::Printf("store: 기록하지 못했던 항목 {}개를 기록했다", owed_.size());
  owed_.clear();
  owed_error_.clear();
  return base::Ok();
}

std::optional<std::string> EntryLog::WriteTrouble() const {
  std::shared_lock lock(mu_);
  if (owed_.empty()) return std::nullopt;
  return owed_error_;
}

// ---- readers ----

std::vector<EntryLog::Loc> EntryLog::TaskLocsLocked(std::string_view task_id) const {
  std::vector<Loc> out;
  auto it = numbers_.find(task_id);
  if (it == numbers_.end()) return out;
  const auto& at = tasks_[it->second].at;
  out.reserve(at.size());
  for (auto i : at) out.push_back(all_[i]);
  return out;
}

EntryLog::TaskView EntryLog::ViewOfTask(std::string_view task_id) const {
  std::shared_lock lock(mu_);
  loaded_cv_.wait(lock, [&] { return loaded_; });
  return {TaskLocsLocked(task_id), kept_.Snap(), reader_};
}

std::vector<EntryLog::Stored> EntryLog::TaskEntries(std::string_view task_id) const {
  auto [locs, kept, file] = ViewOfTask(task_id);
  std::vector<Stored> out(locs.size());
  ReadLines(locs, locs.size(), kept, file, [&](std::size_t i, const Stored& s) { out[i] = s; });
  return out;
}

std::string EntryLog::TaskEntriesJSON(std::string_view task_id) const {
  auto [locs, kept, file] = ViewOfTask(task_id);
  std::string out = "[";
  ForEachView(locs, locs.size(), kept, file, [&](std::size_t, const LineView& l) {
    // Lines were checked for form, not grammar, when the log was indexed: one that a hand
    // damaged must not spoil the whole list.
    if (l.text.empty() || !base::JsonScanner::Valid(l.text)) return;
    if (out.size() > 1) out.push_back(',');
    out += l.text;
  });
  out.push_back(']');
  return out;
}

std::size_t EntryLog::Size() const {
  std::shared_lock lock(mu_);
  loaded_cv_.wait(lock, [&] { return loaded_; });
  return all_.size();
}

std::shared_ptr<const EntryLog::Snapshot> EntryLog::Snap() const {
  std::shared_lock lock(mu_);
  loaded_cv_.wait(lock, [&] { return loaded_; });
  return SnapLocked();
}

std::shared_ptr<const EntryLog::Snapshot> EntryLog::SnapLocked() const {
  auto snap = std::make_shared<Snapshot>();
  snap->all = all_.Snap();
  snap->kept = kept_.Snap();
  snap->file = reader_;
  return snap;
}

Status EntryLog::ForEachLine(
    const Snapshot& snap, std::size_t batch,
    const std::function<Status(std::span<const std::string_view>)>& fn) const {
  std::string buf;
  std::vector<LineView> lines;
  std::vector<std::string_view> views;
  for (std::size_t from = 0; from < snap.all.size;) {
    std::size_t n = WindowSize(snap.all, from, snap.all.size, batch);
    ReadWindow(snap.all, from, n, snap.kept, snap.file, buf, lines);
    from += n;
    views.clear();
    for (const auto& l : lines) {
      if (!l.text.empty()) views.push_back(l.text);
    }
    if (views.empty()) continue;
    if (auto st = fn(views); !st) return st;
  }
  return base::Ok();
}

std::vector<EntryLog::Stored> EntryLog::All() const {
  auto snap = Snap();
  std::vector<Stored> out(snap->all.size);
  ReadLines(snap->all, snap->all.size, snap->kept, snap->file,
            [&](std::size_t i, const Stored& s) { out[i] = s; });
  return out;
}

void EntryLog::SetStagedHookForTests(StagedHook hook) {
  std::lock_guard lock(rewrite_mu_);
  staged_hook_ = std::move(hook);
}

// ---- rewrites ----

EntryLog::Rewrite::Rewrite(EntryLog& log) : log_(log), lock_(log.rewrite_mu_) { log_.WaitLoaded(); }

EntryLog::Rewrite::~Rewrite() {
  if (staged_ && !committed_) ::unlink(Staged().c_str());
}

void EntryLog::Rewrite::DropTasks(const std::unordered_set<std::string>& ids) {
  drop_ids_ = ids;
  std::shared_lock lock(log_.mu_);
  snap_ = log_.SnapLocked();
  for (const auto& id : ids) {
    if (auto it = log_.numbers_.find(id); it != log_.numbers_.end()) drop_.insert(it->second);
  }
}

bool EntryLog::Rewrite::CutTask(std::string_view task_id, std::string_view entry_id) {
  std::vector<std::uint32_t> at;
  {
    std::shared_lock lock(log_.mu_);
    snap_ = log_.SnapLocked();
    auto it = log_.numbers_.find(task_id);
    if (it == log_.numbers_.end()) return false;
    cut_task_ = it->second;
    at = log_.tasks_[cut_task_].at;
  }
  // Positions below the snapshot's end do not move while the rewrite lock is held.
  std::vector<Loc> locs;
  for (auto i : at) locs.push_back(snap_->all[i]);
  std::optional<std::size_t> found;
  ReadLines(locs, locs.size(), snap_->kept, snap_->file, [&](std::size_t i, const Stored& s) {
    if (found) return;
    std::string id, task;
    if (s.unencoded) {
      id = s.unencoded->id;
    } else if (!model::CheckEntry(s.line, id, task)) {
      return;
    }
    if (id == entry_id) found = i;
  });
  if (!found) return false;
  cut_from_ = at[*found];
  return true;
}

Status EntryLog::Rewrite::Stage() {
  if (log_.dir_.empty()) {
    for (std::size_t i = 0; i < snap_->all.size; ++i) KeepInMemory(snap_->all[i], i);
    return base::Ok();
  }
  int fd =
      ::open(Staged().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return Fail(Error::Wrap("entries.jsonl 재작성", ErrnoError("create", errno)));
  staged_ = true;
  BufferedFile out(fd);
  Status st = base::Ok();
  std::optional<Error> unencodable;
  ForEachView(
      snap_->all, snap_->all.size, snap_->kept, snap_->file, [&](std::size_t i, const LineView& l) {
        if (!st || unencodable) return;
        if (Drops(snap_->all[i], i)) {
          removed_.push_back(snap_->all[i]);
        } else if (l.text.empty()) {
          unencodable = UnencodableError(l.kept ? *l.kept : Stored{});
        } else {
          fresh_.push_back(
              Loc{staged_size_, static_cast<std::uint32_t>(l.text.size()), snap_->all[i].task});
          staged_size_ += l.text.size() + 1;
          st = out.Add(l.text);
        }
      });
  if (st) st = out.Flush();
  if (st && ::fsync(fd) != 0) st = Fail(ErrnoError("sync", errno));
  if (::close(fd) != 0 && st) st = Fail(ErrnoError("close", errno));
  if (unencodable) return Fail(*unencodable);
  if (!st) return Fail(Error::Wrap("entries.jsonl 재작성", st.error()));
  if (log_.staged_hook_) {
    if (auto hooked = log_.staged_hook_(Staged()); !hooked) {
      return Fail(Error::Wrap("entries.jsonl 재작성", hooked.error()));
    }
  }
  return base::Ok();
}

EntryLog::Rewrite::Outcome EntryLog::Rewrite::Commit(const std::function<void()>& offer) {
  std::unique_lock lock(log_.mu_);
  // A dropped task may have had its first entry appended meanwhile.
  for (const auto& id : drop_ids_) {
    if (auto it = log_.numbers_.find(id); it != log_.numbers_.end()) drop_.insert(it->second);
  }
  old_kept_ = log_.kept_.Snap();
  old_file_ = log_.reader_;
  // What was appended since the snapshot.
  std::string tail;
  for (std::size_t i = snap_->all.size; i < log_.all_.size(); ++i) {
    const Loc& loc = log_.all_[i];
    if (Drops(loc, i)) {
      removed_.push_back(loc);
      continue;
    }
    if (log_.dir_.empty()) {
      fresh_kept_.push_back(old_kept_[loc.at]);
      fresh_.push_back(Loc{fresh_kept_.size() - 1, loc.len, loc.task});
      continue;
    }
    // The staged file is complete up to here: what follows it is this tail.
    Stored s;
    ReadLines(std::vector<Loc>{loc}, 1, old_kept_, old_file_,
              [&](std::size_t, const Stored& got) { s = got; });
    if (s.line.empty()) return Abandon(Fail(UnencodableError(s)));
    fresh_.push_back(
        Loc{staged_size_ + tail.size(), static_cast<std::uint32_t>(s.line.size()), loc.task});
    tail += s.line;
    tail.push_back('\n');
  }
  std::shared_ptr<const File> reader;
  Status late = base::Ok();
  if (!log_.dir_.empty()) {
    fs::path staged = Staged();
    if (!tail.empty()) {
      int fd = ::open(staged.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
      Status st = fd < 0 ? Fail(ErrnoError("open " + staged.string(), errno)) : WriteAll(fd, tail);
      if (st && ::fsync(fd) != 0) st = Fail(ErrnoError("sync " + staged.string(), errno));
      if (fd >= 0) ::close(fd);
      if (!st) return Abandon(Fail(Error::Wrap("entries.jsonl 재작성", st.error())));
    }
    int rfd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd < 0) {
      return Abandon(Fail(Error::Wrap("entries.jsonl 재작성", ErrnoError("open", errno))));
    }
    reader = std::make_shared<const File>(rfd);
    if (log_.writer_ >= 0) {
      int rc = ::close(log_.writer_);
      int err = errno;
      log_.writer_ = -1;
      if (rc != 0) {
        // The descriptor is gone either way; keep appending to the file as it stands.
        (void)log_.OpenWriterLocked();
        return Abandon(Fail(Error::Wrap("로그 닫기", ErrnoError("close", err))));
      }
    }
    if (::rename(staged.c_str(), (log_.dir_ / kEntriesFile).c_str()) != 0) {
      int err = errno;
      (void)log_.OpenWriterLocked();
      return Abandon(Fail(Error::Wrap("entries.jsonl 재작성", ErrnoError("rename", err))));
    }
    if (int dfd = ::open(log_.dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    if (auto st = log_.OpenWriterLocked(); !st) {
      late = Fail(Error::Wrap("로그 다시 열기", st.error()));
    }
  }
  committed_ = true;
  Swap(reader);
  // The new file holds every line, those owed to the old one too.
  if (!log_.dir_.empty()) {
    log_.owed_.clear();
    log_.owed_error_.clear();
  }
  if (offer) offer();
  return {late, true};
}

std::vector<EntryLog::Stored> EntryLog::Rewrite::Removed() const {
  std::vector<Stored> out(removed_.size());
  ReadLines(removed_, removed_.size(), old_kept_, old_file_,
            [&](std::size_t i, const Stored& s) { out[i] = s; });
  return out;
}

fs::path EntryLog::Rewrite::Staged() const { return log_.dir_ / kStagedFile; }

bool EntryLog::Rewrite::Drops(const Loc& loc, std::size_t i) const {
  return drop_.contains(loc.task) || (cut_from_ && loc.task == cut_task_ && i >= *cut_from_);
}

// One entry of the in-memory log: dropped (a cut remembers it) or kept.
void EntryLog::Rewrite::KeepInMemory(const Loc& loc, std::size_t i) {
  if (Drops(loc, i)) {
    removed_.push_back(loc);
    return;
  }
  fresh_kept_.push_back(snap_->kept[loc.at]);
  fresh_.push_back(Loc{fresh_kept_.size() - 1, loc.len, loc.task});
}

EntryLog::Rewrite::Outcome EntryLog::Rewrite::Abandon(Status st) {
  if (staged_) ::unlink(Staged().c_str());
  staged_ = false;
  return {std::move(st), false};
}

// The new index, its tasks numbered afresh in the order they first appear.
void EntryLog::Rewrite::Swap(const std::shared_ptr<const File>& reader) {
  std::vector<std::uint32_t> renumber(log_.tasks_.size(), UINT32_MAX);
  std::vector<TaskLog> tasks;
  TaskNumbers numbers;
  SegmentedList<Loc> all;
  for (Loc loc : fresh_) {
    std::uint32_t& n = renumber[loc.task];
    if (n == UINT32_MAX) {
      n = static_cast<std::uint32_t>(tasks.size());
      tasks.push_back({log_.tasks_[loc.task].id, {}});
      numbers.emplace(tasks.back().id, n);
    }
    loc.task = n;
    tasks[n].at.push_back(static_cast<std::uint32_t>(all.size()));
    all.push_back(loc);
  }
  log_.all_ = std::move(all);
  log_.tasks_ = std::move(tasks);
  log_.numbers_ = std::move(numbers);
  log_.kept_ = std::move(fresh_kept_);
  if (reader) log_.reader_ = reader;
}

std::unique_ptr<EntryLog::Rewrite> EntryLog::BeginRewrite() {
  return std::make_unique<Rewrite>(*this);
}

}  // namespace dovrik::history
