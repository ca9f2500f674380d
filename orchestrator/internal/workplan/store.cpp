/*
 * Keeps one entry per folder in memory, with its last good plan, any error text and a change
 * counter, and brings it into step with the plan file under a single mutex. A call turns the
 * folder into a key, refreshes the entry from disk if the file's stamp differs, and then takes a
 * snapshot or runs a change and writes the result. Memory is updated only after the file has been
 * written. Snapshots are copied under the lock and announced after it is released. The counter
 * also marks when a session last claimed or reported.
 */
#include "workplan/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <filesystem>
#include <set>

#include <openssl/rand.h>

#include "base/file.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/utf8.h"

namespace dovrik::workplan {

// The function-local static is built on first use, so each call returns the same object and other
// files can use it during their own static initialization.
const base::Error& ErrNoPlan() {
  static const base::Error e = base::Error::Sentinel("workplan: 이 폴더에는 계획이 없다");
  return e;
}

// Apply returns this as the cause of an error whose text adds what is wrong with the file, so a
// caller can recognize the kind without parsing the message.
const base::Error& ErrBrokenPlan() {
  static const base::Error e = base::Error::Sentinel("workplan: 계획 파일이 양식에 맞지 않는다");
  return e;
}

// Raised inside the change that Delegate runs, where it stops the operation before anything is
// written.
const base::Error& ErrNoMentionedBox() {
  static const base::Error e = base::Error::Sentinel("workplan: 지시 글이 가리키는 박스가 없다");
  return e;
}

void to_json(base::OrderedJson& j, const Snapshot& s) {
  base::JsonOut o(j);
  o.Always("dir", s.dir)
      .Always("exists", s.exists)
      .OmitEmpty("plan", s.plan)
      .OmitEmpty("error", s.error)
      .Always("seq", s.seq);
}

// Gives "b" and five characters, which satisfies ValidID. Uniqueness is not ensured here; Apply
// checks each id against the plan and asks again.
std::string randomID() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[5];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without random bytes the last five digits of the nanosecond clock serve instead, padded with
    // zeros: 42 gives b00042.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return fmt::format("b{:05d}", static_cast<long long>(ns % 100000));
  }
  std::string id = "b";
  for (unsigned char b : bytes) id += kAlphabet[b % kAlphabet.size()];
  return id;
}

// Takes the first line that is not blank, folds each run of white space into one space and limits
// the result to n code points. "\n fix   the\tbug\nmore" gives "fix the bug"; with n = 5 it is cut
// to "fix ", trimmed, and becomes "fix…".
std::string OneLine(std::string_view text, std::size_t n) {
  std::string_view line;
  for (std::size_t i = 0; i <= text.size();) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view piece = base::TrimSpace(text.substr(i, j - i));
    i = j + 1;
    if (!piece.empty()) {
      line = piece;
      break;
    }
  }
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t len;
    char32_t r = base::DecodeRune(line, i, len);
    if (base::IsSpace(r)) {
      gap = true;
    } else {
      // The space is written only once another character follows, so the result has no blank at
      // either end.
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(line.substr(i, len));
    }
    i += len;
  }
  if (base::RuneCount(out) <= n) return out;
  // One place is kept for the "…", and trimming again avoids a blank in front of it.
  std::string cut(base::TrimSpace(base::CutRunes(out, n > 0 ? n - 1 : 0)));
  return cut + "…";
}

// ---- folders -------------------------------------------------------------------------------

base::Result<std::string> Store::key(std::string_view folder) {
  // The blank test comes first, so front() is not called on an empty view. The raw text must start
  // with "/": a leading space is refused, not trimmed.
  if (base::TrimSpace(folder).empty() || folder.front() != '/' ||
      folder.find('\0') != std::string_view::npos) {
    return base::Fail(base::Errorf("workplan: 폴더는 절대 경로여야 한다: {}", base::Quote(folder)));
  }
  // Makes /a/b/, /a//b and /a/./b share one entry. The cleaning is purely lexical, so a symbolic
  // link to the folder gets an entry of its own.
  return CleanSlashPath(folder);
}

std::string Store::Path(const std::string& key) {
  return (std::filesystem::path(key) / ".dovrik" / "plan.json").string();
}

namespace {

std::string SysText(int err) { return base::ToLowerASCII(std::strerror(err)); }

// Reads the plan file without blocking on anything that is not a plain file (a FIFO planted in
// its place would otherwise hold the store's lock forever) and without reading past the cap.
base::Result<std::string> ReadPlanFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", path, SysText(errno)));
  // The checks use the open descriptor and not the path, so they concern the very file that is
  // read even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Fail(base::Errorf("stat {}: {}", path, SysText(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("read {}: is a directory", path));
    return base::Fail(base::Errorf("read {}: not a regular file", path));
  }
  // One byte past the cap is enough for the caller to refuse the file as too large.
  auto read = base::ReadBounded(fd, kMaxFileBytes + 1, path);
  ::close(fd);
  if (!read) return base::Fail(read.error());
  return std::move(read->bytes);
}

// Compares the encoded bytes, so box order does not count as a difference. A plan that cannot be
// encoded equals nothing; in Apply it therefore goes on to write, whose Encode returns the reason.
bool samePlan(const Plan& a, const Plan& b) {
  auto x = Encode(a);
  auto y = Encode(b);
  return x && y && *x == *y;
}

}  // namespace

// ---- the store -----------------------------------------------------------------------------

Store::Store(Clock now, IDSource new_id)
    : now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      new_id_(new_id ? std::move(new_id) : IDSource(randomID)) {}

std::unique_ptr<Store> New() { return std::make_unique<Store>(); }

// The plan is a deep copy, usable after the lock is gone. For a broken file exists stays true, so
// the snapshot carries the last plan held together with the error text.
Snapshot Store::entry::snapshot(const std::string& key) const {
  Snapshot s;
  s.dir = key;
  s.exists = exists;
  if (exists) s.plan = plan.normalized();
  s.error = err_text;
  s.seq = seq;
  return s;
}

Store::entry& Store::entryFor(const std::string& key) { return files_[key]; }

// Leaves e.plan alone. The counter moves only when the text is new, so repeated looks at the same
// broken file announce nothing.
bool Store::setBroken(entry& e, const std::string& text) {
  bool changed = !(e.exists && e.err_text == text);
  e.exists = true;
  e.err_text = text;
  e.loaded = true;
  if (changed) ++e.seq;
  return changed;
}

// Brings the entry in line with the disk and returns true exactly when it has raised seq. The
// caller must hold mu_ and emit a snapshot after releasing it.
bool Store::refresh(const std::string& key, entry& e) {
  const std::string path = Path(key);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    // Only ENOENT means that there is no plan. After any other failure, such as a denied
    // permission, the file counts as existing, which keeps Create from writing over it.
    if (err == ENOENT) {
      bool was = e.exists;
      e.plan = Empty();
      e.exists = false;
      e.err_text.clear();
      e.loaded = true;
      e.file = {};
      if (was) ++e.seq;
      return was;
    }
    // Forget what was seen so the file is read again once it can be looked at.
    e.file = {};
    return setBroken(e, fmt::format("계획 파일을 볼 수 없다: stat {}: {}", path, SysText(err)));
  }
  // Time in nanoseconds, size and inode together: 10 s and 5 ns become 10000000005. The inode
  // tells a replaced file apart even when time and size agree.
  FileStamp seen{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                 static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
  // A broken file whose stamp has not changed ends here too and keeps its error without being
  // decoded again.
  if (e.loaded && e.exists && seen == e.file) return false;

  auto data = ReadPlanFile(path);
  if (!data) {
    // The cause may pass without the file changing, so the stamp is cleared to force another read.
    e.file = {};
    return setBroken(e, "계획 파일을 읽지 못했다: " + data.error().message());
  }
  // This stamp was taken before reading. If the file changes in between, the next refresh sees a
  // different stamp and reads again.
  e.file = seen;
  e.loaded = true;
  // Reading stops one byte past the cap, so for a file of 5000000 bytes the real size for the
  // message comes from stat.
  base::Result<Plan> plan = data->size() > kMaxFileBytes
                                ? base::Result<Plan>(base::Fail(
                                      TooLarge(std::max<std::uint64_t>(data->size(), st.st_size))))
                                : Decode(*data);
  if (!plan) return setBroken(e, plan.error().message());

  // Worked out before the fields below are overwritten. A file that was merely touched or
  // reformatted is no change, but recovery from an error is, even with the same plan.
  bool read_well_before = e.exists && e.err_text.empty();
  bool changed = !(read_well_before && samePlan(e.plan, *plan));
  e.plan = std::move(*plan);
  e.exists = true;
  e.err_text.clear();
  if (changed) ++e.seq;
  return changed;
}

base::Status Store::write(const std::string& key, entry& e, const Plan& plan) {
  // Encoding comes first, so an invalid plan is refused before the disk or the entry is touched.
  auto bytes = Encode(plan);
  if (!bytes) return base::Fail(bytes.error());
  const std::filesystem::path dir = std::filesystem::path(key) / ".dovrik";
  if (auto st = base::EnsureDir(dir, 0755); !st) {
    return base::Fail(base::Wrapf(st.error(), "workplan: {} 를 만들지 못했다", dir.string()));
  }
  const std::string path = Path(key);
  if (auto st = base::WriteFileAtomic(path, *bytes, 0644); !st) {
    // The writer names the step that failed; only making the temporary is told apart.
    if (st.error().message().starts_with("create ")) {
      return base::Fail(base::Wrapf(st.error(), "workplan: 임시 파일을 만들지 못했다"));
    }
    return base::Fail(base::Wrapf(st.error(), "workplan: 계획 파일을 쓰지 못했다"));
  }
  e.plan = plan.normalized();
  e.exists = true;
  e.err_text.clear();
  e.loaded = true;
  // Records the stamp of our own write so that the next refresh need not read it back. If this
  // stat fails, the old stamp stays, and the next refresh reads the file and finds the same plan.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    e.file =
        FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
  }
  ++e.seq;
  return {};
}

// Must be called without mu_, so that a listener can use the store and a slow one does not hold up
// other callers.
void Store::emit(const Snapshot& s) {
  if (notify_) notify_(s);
}

// Even a read may announce, since it can be the first to notice an edit made outside. A broken
// file is not a failure here; it shows in the snapshot's error.
base::Result<Snapshot> Store::Get(std::string_view folder) {
  auto k = key(folder);
  if (!k) return base::Fail(k.error());
  Snapshot snap;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    entry& e = entryFor(*k);
    changed = refresh(*k, e);
    snap = e.snapshot(*k);
  }
  if (changed) emit(snap);
  return snap;
}

base::Result<Snapshot> Store::Create(std::string_view folder) {
  auto k = key(folder);
  if (!k) return base::Fail(k.error());
  std::error_code ec;
  if (!std::filesystem::is_directory(*k, ec)) {
    return base::Fail(base::Errorf("workplan: 작업 폴더가 없다: {}", *k));
  }
  Snapshot snap;
  bool changed = false;
  std::optional<base::Error> failed;
  {
    std::lock_guard lock(mu_);
    entry& e = entryFor(*k);
    changed = refresh(*k, e);
    // Any file already there, even one that does not read, is the user's: left alone.
    if (!e.exists) {
      if (auto st = write(*k, e, Empty()); !st) {
        failed = st.error();
      } else {
        changed = true;
      }
    }
    snap = e.snapshot(*k);
  }
  // Sent before the failure is returned, because refresh may have found a change, such as a
  // deleted file, even though the write failed.
  if (changed) emit(snap);
  if (failed) return base::Fail(*failed);
  return snap;
}

// The single path for changes to an existing plan. The change function gets a freshly refreshed
// plan and runs while mu_ is held, so it must not call the store's own methods.
base::Result<Box> Store::Apply(std::string_view folder, const std::string& session, Record record,
                               const Change& change, Snapshot* snapshot) {
  auto k = key(folder);
  if (!k) return base::Fail(k.error());
  Snapshot snap;
  bool announce = false;
  base::Result<Box> result = Box{};
  {
    std::lock_guard lock(mu_);
    entry& e = entryFor(*k);
    announce = refresh(*k, e);
    if (!e.exists) {
      result = base::Fail(ErrNoPlan());
    } else if (!e.err_text.empty()) {
      result = base::Fail(base::Error::WithCause(
          fmt::format("{}: {}", ErrBrokenPlan().message(), e.err_text), ErrBrokenPlan()));
    } else {
      const Plan stored = e.plan.normalized();
      std::set<std::string> taken;
      for (const Box& b : stored.boxes) taken.insert(b.id);
      // Ids handed out earlier in this call count as taken too.
      IDSource ids = [&]() -> std::string {
        // Inserting into taken both tests and reserves an id. After 64 unusable ids it counts up
        // from b00000, so it ends even if the id source keeps repeating itself.
        for (int i = 0; i < 64; ++i) {
          std::string id = new_id_();
          if (ValidID(id) && taken.insert(id).second) return id;
        }
        for (unsigned n = 0;; ++n) {
          std::string id = fmt::format("b{:05d}", n);
          if (taken.insert(id).second) return id;
        }
      };
      auto changed = change(stored, ids);
      if (!changed) {
        result = base::Fail(changed.error());
      } else if (samePlan(changed->plan, e.plan)) {
        // Nothing is written or announced, yet the counter moves so that the claim or report
        // recorded below gets a number of its own: seq 7 becomes 8 while the file stays as it is.
        ++e.seq;
        result = changed->box;
      } else if (auto st = write(*k, e, changed->plan); !st) {
        result = base::Fail(st.error());
      } else {
        announce = true;
        result = changed->box;
      }
      // Comes after the write, so the recorded number includes this operation. A failed one leaves
      // the session's earlier number in place.
      if (result && !session.empty()) {
        if (record == Record::kClaim) e.claims[session] = e.seq;
        if (record == Record::kReport) e.reports[session] = e.seq;
      }
    }
    snap = e.snapshot(*k);
  }
  if (announce) emit(snap);
  // Filled on refusals as well, except for an invalid folder, which returns before there is a
  // snapshot.
  if (snapshot) *snapshot = std::move(snap);
  return result;
}

// Reads memory only, without looking at the disk, and uses find so that asking does not create an
// entry. An unknown or invalid folder gives 0.
std::uint64_t Store::Seq(std::string_view folder) {
  auto k = key(folder);
  if (!k) return 0;
  std::lock_guard lock(mu_);
  auto it = files_.find(*k);
  return it == files_.end() ? 0 : it->second.seq;
}

// 0 means that nothing was recorded, because Apply raises the counter before it records a claim or
// report.
std::uint64_t Store::opSeq(std::string_view folder, const std::string& session, bool claims) {
  auto k = key(folder);
  if (!k) return 0;
  std::lock_guard lock(mu_);
  auto it = files_.find(*k);
  if (it == files_.end()) return 0;
  const auto& m = claims ? it->second.claims : it->second.reports;
  auto s = m.find(session);
  return s == m.end() ? 0 : s->second;
}

std::uint64_t Store::ClaimSeq(std::string_view folder, const std::string& session) {
  return opSeq(folder, session, true);
}

std::uint64_t Store::ReportSeq(std::string_view folder, const std::string& session) {
  return opSeq(folder, session, false);
}

bool Store::Active(std::string_view folder) {
  auto s = Get(folder);
  return s && s->exists && s->error.empty();
}

std::optional<HeldBox> Store::Held(std::string_view folder, const std::string& session) {
  auto s = Get(folder);
  if (!s || !s->plan) return std::nullopt;
  auto b = s->plan->Held(session);
  if (!b) return std::nullopt;
  return HeldBox{b->id, b->title};
}

std::size_t Store::Boxes(std::string_view folder) {
  auto s = Get(folder);
  if (!s || !s->plan) return 0;
  return s->plan->boxes.size();
}

std::vector<Box> Store::Delegated(std::string_view folder, const Kin& kin) {
  auto s = Get(folder);
  if (!s || !s->exists || !s->error.empty() || !s->plan) return {};
  return s->plan->Delegated(kin);
}

// Returns the id of the box the session already holds, or adds one named after the instruction and
// claims it. Both steps run in one Apply, so there is one write, and a refused claim leaves no
// unclaimed box behind.
base::Result<std::string> Store::AutoClaim(std::string_view folder, const std::string& session,
                                           std::string_view instruction) {
  auto box = Apply(folder, session, Record::kClaim,
                   [&](const Plan& p, const IDSource& ids) -> base::Result<Changed> {
                     if (auto held = p.Held(session)) return Changed{p, *held};
                     std::string title = OneLine(instruction, kMaxTitle);
                     // A blank instruction gives an empty line, which validation would refuse as a
                     // title.
                     if (title.empty()) title = "이름 없는 작업";
                     std::string id = ids();
                     Patch patch;
                     patch.title = title;
                     auto added = p.Add(id, patch, now_());
                     if (!added) return base::Fail(added.error());
                     return added->plan.Claim(id, session, now_());
                   });
  if (!box) return base::Fail(box.error());
  return box->id;
}

// The result says whether the session had a box, not whether the comment changed; a note that is
// already there still gives true.
base::Result<bool> Store::AutoNote(std::string_view folder, const std::string& session,
                                   std::string_view note) {
  bool had = false;
  auto box = Apply(folder, session, Record::kNone,
                   [&](const Plan& p, const IDSource&) -> base::Result<Changed> {
                     auto mine = p.Mine(session);
                     // Handing back the same plan makes Apply skip the write, so a session without
                     // a box is no error.
                     if (!mine) return Changed{p, Box{}};
                     had = true;
                     if (mine->comment.find(note) != std::string::npos) return Changed{p, *mine};
                     std::string next(base::TrimSpace(mine->comment + " " + std::string(note)));
                     // When both do not fit, the note replaces the old comment: 590 characters, a
                     // space and a note of 20 make 611, over the limit of 600.
                     if (base::RuneCount(next) > kMaxComment) next = OneLine(note, kMaxComment);
                     Patch patch;
                     patch.comment = next;
                     return p.Update(mine->id, patch, now_());
                   });
  if (!box) return base::Fail(box.error());
  return had;
}

// Any failure, from a missing plan to a refused delegation, becomes nullopt. The session is empty
// because no claim or report is to be recorded.
std::optional<Box> Store::Delegate(std::string_view folder, const std::string& child,
                                   std::string_view text, const Kin& kin) {
  auto box = Apply(folder, "", Record::kNone,
                   [&](const Plan& p, const IDSource&) -> base::Result<Changed> {
                     // The mention is looked up inside the change, so the text is matched against
                     // the same plan that is then modified.
                     auto mentioned = p.Mention(text);
                     if (!mentioned) return base::Fail(ErrNoMentionedBox());
                     return p.Delegate(mentioned->id, child, kin, now_());
                   });
  if (!box) return std::nullopt;
  return *box;
}

// Checks the folders the store already knows for edits made outside. Snapshots are collected under
// the lock and sent afterwards, so listeners run without it.
void Store::Sweep() {
  std::vector<Snapshot> changed;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, e] : files_) {
      if (refresh(k, e)) changed.push_back(e.snapshot(k));
    }
  }
  for (const Snapshot& s : changed) emit(s);
}

}  // namespace dovrik::workplan
