#include "history/store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/json.h"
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
constexpr mode_t kDirMode = 0700;
constexpr std::size_t kMaxOrderBytes = 64u << 20;
constexpr std::size_t kMaxTaskBytes = 256u << 20;

const char kOrderFile[] = "order.json";
const char kTasksDir[] = "tasks";
const char kEntriesFile[] = "entries.jsonl";

Error ErrnoError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// Task ids name files; an id that could reach outside the tasks folder is kept in memory only.
bool SafeTaskID(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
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

// Reads a whole file; nullopt when it does not exist.
Result<std::optional<std::string>> ReadIfExists(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(ErrnoError("open " + path.string(), errno));
  }
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(ErrnoError("read " + path.string(), err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

FrameText Seal(std::string text) {
  text.push_back('\n');
  return std::make_shared<const std::string>(std::move(text));
}

// {"kind":"<kind>","<kind>":<payload>} where payload is already encoded.
FrameText WrapFrame(std::string_view kind, std::string_view payload_json) {
  std::string out;
  out.reserve(payload_json.size() + 2 * kind.size() + 20);
  out += "{\"kind\":\"";
  out += kind;
  out += "\",\"";
  out += kind;
  out += "\":";
  out += payload_json;
  out += "}";
  return Seal(std::move(out));
}

// Payloads of the broadcast-only frames.
struct DeltaFrame {
  std::string task_id;
  std::string text;
  std::string message_id;
  std::string kind;
};
void to_json(base::OrderedJson& j, const DeltaFrame& d) {
  base::JsonOut(j)
      .Always("task_id", d.task_id)
      .Always("text", d.text)
      .OmitEmpty("message_id", d.message_id)
      .OmitEmpty("kind", d.kind);
}

struct TruncatedFrame {
  std::string task_id;
  std::string from;
};
void to_json(base::OrderedJson& j, const TruncatedFrame& t) {
  base::JsonOut(j).Always("task_id", t.task_id).Always("from", t.from);
}

struct PreviewFrame {
  std::string action;
  std::string url;
  std::string title;
  std::int64_t port = 0;
};
void to_json(base::OrderedJson& j, const PreviewFrame& p) {
  base::JsonOut(j)
      .Always("action", p.action)
      .OmitEmpty("url", p.url)
      .OmitEmpty("title", p.title)
      .OmitEmpty("port", p.port);
}

// {"kind":"<kind>","<kind>":<payload>} with the payload encoded from its record; nullptr when it
// cannot be encoded.
template <class T>
FrameText RecordFrame(std::string_view kind, const T& payload) {
  auto enc = base::Marshal(payload);
  if (!enc) {
    logging::Printf("store: dropping {} frame: {}", kind, enc.error().message());
    return nullptr;
  }
  return WrapFrame(kind, *enc);
}

// Whether a line of valid JSON already has what the writer guarantees: compact, with '<', '>', '&'
// and U+2028/U+2029 escaped. Lines we wrote always pass, so a long history is loaded without being
// encoded again; a hand-edited line that fails is re-encoded.
bool WrittenForm(std::string_view line) {
  // One table look-up per byte: most bytes need nothing more.
  enum : unsigned char { kPlain, kNever, kQuote, kEscape, kSpace };
  static constexpr auto kClass = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned char c : {0x3C, 0x3E, 0x26, 0xE2}) t[c] = kNever;  // < > & and U+2028's lead
    t['"'] = kQuote;
    t['\\'] = kEscape;
    for (unsigned char c : {0x20, 0x09, 0x0A, 0x0D}) t[c] = kSpace;
    return t;
  }();
  bool in_string = false;
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const auto* end = p + line.size();
  for (; p < end; ++p) {
    unsigned char k = kClass[*p];
    if (k == kPlain) continue;
    if (k == kNever) return false;
    if (k == kQuote) {
      in_string = !in_string;
    } else if (k == kEscape) {
      ++p;  // only inside strings in valid JSON
    } else if (!in_string) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- Subscription ----

Subscription::~Subscription() { Cancel(); }

void Subscription::Cancel() {
  if (auto store = store_.lock()) {
    store->Unsubscribe(id_);
  } else {
    queue_->Close();
  }
}

// ---- opening and loading ----

Result<std::shared_ptr<Store>> Store::NewPersistentStore(const fs::path& dir) {
  if (auto st = base::EnsureDir(dir, kDirMode); !st) return Fail(st.error());
  if (auto st = base::EnsureDir(dir / kTasksDir, kDirMode); !st) return Fail(st.error());
  std::shared_ptr<Store> s(new Store());
  s->dir_ = dir;
  s->CutTornTail();
  s->Load();
  std::unique_lock lock(s->mu_);
  if (auto st = s->OpenAppendLocked(); !st) return Fail(st.error());
  return s;
}

std::shared_ptr<Store> Store::NewMemoryStore() { return std::shared_ptr<Store>(new Store()); }

Store::~Store() {
  if (entries_fd_ >= 0) ::close(entries_fd_);
}

// An append cut short by a crash leaves a last line without its line feed; the next append
// would glue onto it and spoil a second entry. Cutting the fragment costs only the entry that
// was being written.
void Store::CutTornTail() {
  fs::path path = dir_ / kEntriesFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) {
    ::close(fd);
    return;
  }
  off_t end = st.st_size;
  off_t keep = 0;
  char buf[4096];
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
  if (keep != end) {
    if (::ftruncate(fd, keep) == 0) {
      logging::Printf("history: cut {} bytes of an unfinished last line from {}", end - keep,
                      kEntriesFile);
    } else {
      logging::Printf("history: could not cut an unfinished last line from {}: {}", kEntriesFile,
                      std::strerror(errno));
    }
  }
  ::close(fd);
}

void Store::Load() {
  std::vector<std::string> listed;
  // A missing, oversized or undecodable order.json lists no task.
  if (auto text = base::ReadFileLimited(dir_ / kOrderFile, kMaxOrderBytes)) {
    auto ids = base::Unmarshal<std::vector<std::string>>(*text);
    if (ids) listed = std::move(*ids);
  }
  std::unordered_set<std::string> seen;
  for (const std::string& id : listed) {
    if (!SafeTaskID(id) || !seen.insert(id).second) continue;
    auto text = base::ReadFileLimited(dir_ / kTasksDir / (id + ".json"), kMaxTaskBytes);
    if (!text) continue;
    auto task = base::Unmarshal<model::Task>(*text);
    if (!task) continue;
    // A sub-session that was running when the process ended is not running any more; a
    // background one still has to tell its parent.
    if (!task->parent_id.empty() && task->sub_state == model::SubRunning) {
      task->sub_state = model::SubStopped;
      if (task->final_outcome == model::OutcomePending)
        task->final_outcome = model::OutcomeUnapproved;
      if (task->sub_background) task->sub_untold = true;
    }
    tasks_[id] = std::make_shared<const model::Task>(std::move(*task));
    order_.push_back(id);
  }

  auto text = ReadIfExists(dir_ / kEntriesFile);
  if (!text) {
    logging::Printf("history: {}", text.error().message());
    return;
  }
  if (!*text) return;
  std::string_view rest = **text;
  std::size_t bad = 0;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    std::string fixed;
    if (!base::ValidUTF8(line)) {
      fixed = base::ToValidUTF8(line);
      line = fixed;
    }
    auto entry = model::DecodeEntry(line);
    if (!entry) {
      ++bad;
      continue;
    }
    auto rec = std::make_shared<Record>();
    // Written back the way Emit writes: a hand-edited line reaches neither the page nor a
    // rewritten file in a form the writer would not produce (raw '<', '&', white space, …).
    if (WrittenForm(line)) {
      rec->line = std::string(line);
    } else {
      model::AppendDecodedEntry(rec->line, *entry);
    }
    rec->id = std::move(entry->id);
    rec->task_id = std::move(entry->task_id);
    entries_[rec->task_id].push_back(rec);
    all_.push_back(std::move(rec));
  }
  if (bad > 0) logging::Printf("history: skipped {} undecodable lines of {}", bad, kEntriesFile);
}

Status Store::OpenAppendLocked() {
  fs::path path = dir_ / kEntriesFile;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return Fail(ErrnoError("open " + path.string(), errno));
  ::fchmod(fd, kFileMode);
  entries_fd_ = fd;
  return base::Ok();
}

Status Store::Close() {
  std::unique_lock lock(mu_);
  if (entries_fd_ < 0) return base::Ok();
  int rc = ::close(entries_fd_);
  entries_fd_ = -1;
  if (rc != 0) return Fail(ErrnoError("close " + (dir_ / kEntriesFile).string(), errno));
  return base::Ok();
}

// ---- persisting operations ----

void Store::Emit(model::Entry entry) {
  auto rec = std::make_shared<Record>();
  rec->id = entry.id;
  rec->task_id = entry.task_id;
  FrameText frame;
  if (model::AppendEntry(rec->line, entry)) {
    frame = EntryFrame(*rec);
  } else {
    // An entry whose payload is not JSON stays in memory, but neither the file nor the page
    // could read it back.
    rec->unencoded = std::make_shared<const model::Entry>(std::move(entry));
  }
  std::unique_lock lock(mu_);
  entries_[rec->task_id].push_back(rec);
  all_.push_back(rec);
  if (entries_fd_ >= 0 && !rec->line.empty()) {
    std::string line = rec->line;
    line.push_back('\n');
    if (auto st = WriteAll(entries_fd_, line); !st) {
      logging::Printf("store: persist entry {}: {}", rec->id, st.error().message());
    }
  }
  if (frame) OfferLocked(frame);
}

Status Store::WriteOrderLocked(const std::vector<std::string>& order) {
  auto enc = base::Marshal(order);
  if (!enc) return Fail(enc.error());
  return write_file_(dir_ / kOrderFile, *enc, kFileMode);
}

void Store::TaskUpdated(const model::Task& task) {
  // The deep copy is made before the lock: holders of the earlier record keep it unchanged.
  auto enc = base::Marshal(task);
  if (!enc) {
    logging::Printf("store: dropping task snapshot {}: {}", task.id, enc.error().message());
    return;
  }
  auto copy = base::Unmarshal<model::Task>(*enc);
  if (!copy) {
    logging::Printf("store: dropping task snapshot {}: {}", task.id, copy.error().message());
    return;
  }
  auto stored = std::make_shared<const model::Task>(std::move(*copy));
  std::unique_lock lock(mu_);
  bool is_new = !tasks_.contains(task.id);
  if (is_new) order_.push_back(task.id);
  tasks_[task.id] = stored;
  if (dir_.empty()) return;
  if (!SafeTaskID(task.id)) {
    logging::Printf("store: persist task {}: not a usable file name; kept in memory only",
                    base::Quote(task.id));
  } else if (auto st = write_file_(dir_ / kTasksDir / (task.id + ".json"), *enc, kFileMode); !st) {
    logging::Printf("store: persist task {}: {}", task.id, st.error().message());
  }
  if (is_new) {
    if (auto st = WriteOrderLocked(order_); !st) {
      logging::Printf("store: persist order: {}", st.error().message());
    }
  }
}

// Replaces entries.jsonl with the given entries. replaced tells whether the new file is in
// place even though an error is returned (the append handle could not be reopened).
Store::RewriteResult Store::RewriteEntriesLocked(const std::vector<RecordPtr>& all) {
  std::string buf;
  std::size_t size = 0;
  for (const auto& r : all) size += r->line.size() + 1;
  buf.reserve(size);
  for (const auto& r : all) {
    if (r->line.empty()) {
      auto enc = model::EncodeEntry(r->unencoded ? *r->unencoded : model::Entry{});
      return {Fail(Error::Wrap("entries.jsonl 인코딩",
                               enc ? Error("json: invalid entry") : enc.error())),
              false};
    }
    buf += r->line;
    buf.push_back('\n');
  }
  if (entries_fd_ >= 0) {
    int rc = ::close(entries_fd_);
    int err = errno;
    entries_fd_ = -1;
    if (rc != 0) {
      // The descriptor is gone either way; keep appending to the file as it stands.
      (void)OpenAppendLocked();
      return {Fail(Error::Wrap("로그 닫기", ErrnoError("close", err))), false};
    }
  }
  if (auto st = write_file_(dir_ / kEntriesFile, buf, kFileMode); !st) {
    (void)OpenAppendLocked();
    return {Fail(Error::Wrap("entries.jsonl 재작성", st.error())), false};
  }
  if (auto st = OpenAppendLocked(); !st) {
    return {Fail(Error::Wrap("로그 다시 열기", st.error())), true};
  }
  return {base::Ok(), true};
}

Result<int> Store::Delete(const std::vector<std::string>& ids) {
  if (ids.empty()) return 0;
  std::unordered_set<std::string> set(ids.begin(), ids.end());
  FrameText frame;
  Status late = base::Ok();
  int count = 0;
  {
    std::unique_lock lock(mu_);
    for (const auto& id : set) count += tasks_.contains(id) ? 1 : 0;
    if (count == 0) return 0;

    std::vector<std::string> order;
    for (const auto& id : order_) {
      if (!set.contains(id)) order.push_back(id);
    }
    std::vector<RecordPtr> all;
    all.reserve(all_.size());
    for (const auto& r : all_) {
      if (!set.contains(r->task_id)) all.push_back(r);
    }

    if (!dir_.empty()) {
      // order.json first: should the log rewrite then fail, order.json is put back, so no task
      // is ever listed on disk without its entries.
      if (auto st = WriteOrderLocked(order); !st) {
        return Fail(Error::Wrap("order.json", st.error()));
      }
      auto rw = RewriteEntriesLocked(all);
      if (!rw.status && !rw.replaced) {
        if (auto back = WriteOrderLocked(order_); !back) {
          // The tasks are unlisted on disk while their entries remain: drop them from memory
          // the same way, keeping the entries, so memory and disk still agree.
          logging::Printf("store: persist order: {}", back.error().message());
          for (const auto& id : set) tasks_.erase(id);
          order_ = std::move(order);
        }
        return Fail(rw.status.error());
      }
      if (!rw.status) late = rw.status;
      for (const auto& id : set) {
        if (!SafeTaskID(id)) continue;
        fs::path p = dir_ / kTasksDir / (id + ".json");
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
          logging::Printf("store: 대화 스냅샷을 지우지 못했다 {}: {}", id, std::strerror(errno));
        }
      }
    }

    std::vector<std::string> deleted;
    for (const auto& id : set) {
      if (tasks_.erase(id) > 0) deleted.push_back(id);
      entries_.erase(id);
    }
    all_ = std::move(all);
    order_ = std::move(order);

    frame = RecordFrame(FrameDeleted, deleted);
    if (frame) OfferLocked(frame);
  }
  if (!late) return Fail(late.error());
  return count;
}

Result<std::vector<model::Entry>> Store::Truncate(std::string_view task_id,
                                                  std::string_view entry_id) {
  std::vector<RecordPtr> removed;
  Status late = base::Ok();
  {
    std::unique_lock lock(mu_);
    auto it = entries_.find(std::string(task_id));
    std::size_t cut = 0;
    bool found = false;
    if (it != entries_.end()) {
      for (std::size_t i = 0; i < it->second.size(); ++i) {
        if (it->second[i]->id == entry_id) {
          cut = i;
          found = true;
          break;
        }
      }
    }
    if (!found) return Fail(base::Errorf("entry {} not in task {}", entry_id, task_id));
    auto& log = it->second;
    removed.assign(log.begin() + static_cast<std::ptrdiff_t>(cut), log.end());
    // Removed by identity rather than by id, so an entry of another task that happens to share
    // an id is never taken along.
    std::unordered_set<const Record*> gone;
    for (const auto& r : removed) gone.insert(r.get());
    std::vector<RecordPtr> all;
    all.reserve(all_.size());
    for (const auto& r : all_) {
      if (!gone.contains(r.get())) all.push_back(r);
    }
    if (!dir_.empty()) {
      auto rw = RewriteEntriesLocked(all);
      if (!rw.status && !rw.replaced) return Fail(rw.status.error());
      if (!rw.status) late = rw.status;
    }
    all_ = std::move(all);
    log.resize(cut);

    auto frame =
        RecordFrame(FrameTruncated, TruncatedFrame{std::string(task_id), std::string(entry_id)});
    if (frame) OfferLocked(frame);
  }
  if (!late) return Fail(late.error());
  std::vector<model::Entry> out;
  out.reserve(removed.size());
  for (const auto& r : removed) out.push_back(Materialize(*r));
  return out;
}

// ---- readers ----

model::Entry Store::Materialize(const Record& r) {
  if (r.unencoded) return *r.unencoded;
  auto e = model::DecodeEntry(r.line);
  if (e) return std::move(*e);
  model::Entry bare;
  bare.id = r.id;
  bare.task_id = r.task_id;
  return bare;
}

std::vector<std::string> Store::TaskIDs() const {
  std::shared_lock lock(mu_);
  return order_;
}

std::vector<std::shared_ptr<const model::Task>> Store::Tasks() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<const model::Task>> out;
  out.reserve(order_.size());
  for (const auto& id : order_) {
    auto it = tasks_.find(id);
    if (it != tasks_.end()) out.push_back(it->second);
  }
  return out;
}

std::shared_ptr<const model::Task> Store::Task(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(std::string(id));
  return it == tasks_.end() ? nullptr : it->second;
}

std::vector<model::Entry> Store::Entries(std::string_view task_id) const {
  std::vector<RecordPtr> recs;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(std::string(task_id));
    if (it != entries_.end()) recs = it->second;
  }
  std::vector<model::Entry> out;
  out.reserve(recs.size());
  for (const auto& r : recs) out.push_back(Materialize(*r));
  return out;
}

std::vector<model::Entry> Store::AllEntries() const {
  std::vector<RecordPtr> recs;
  {
    std::shared_lock lock(mu_);
    recs = all_;
  }
  std::vector<model::Entry> out;
  out.reserve(recs.size());
  for (const auto& r : recs) out.push_back(Materialize(*r));
  return out;
}

// ---- broadcast-only operations ----

// Called under the write lock, so frames reach the hub in the store's order.
void Store::OfferLocked(const FrameText& frame) { hub_.Offer(frame); }

FrameText Store::EntryFrame(const Record& r) { return WrapFrame(FrameEntry, r.line); }

FrameText Store::ToolFrame(const engine_api::Frame& f) {
  auto enc = base::Marshal(f);
  if (!enc) return nullptr;
  return WrapFrame(FrameTool, *enc);
}

void Store::Delta(std::string_view task_id, std::string_view text) {
  if (text.empty()) return;
  auto frame = RecordFrame(FrameDelta, DeltaFrame{std::string(task_id), std::string(text), {}, {}});
  if (!frame) return;
  std::unique_lock lock(mu_);
  OfferLocked(frame);
}

void Store::ProducerDelta(std::string_view task_id, std::string_view message_id,
                          std::string_view kind, std::string_view text) {
  if (text.empty()) return;
  auto frame = RecordFrame(FrameDelta, DeltaFrame{std::string(task_id), std::string(text),
                                                  std::string(message_id), std::string(kind)});
  if (!frame) return;
  std::unique_lock lock(mu_);
  OfferLocked(frame);
}

void Store::Preview(std::string_view action, std::string_view url, std::string_view title,
                    std::int64_t port) {
  auto frame = RecordFrame(
      FramePreview, PreviewFrame{std::string(action), std::string(url), std::string(title), port});
  if (!frame) return;
  std::unique_lock lock(mu_);
  OfferLocked(frame);
}

void Store::Workplan(std::string_view snapshot_json) {
  auto compact = base::CompactGo(snapshot_json);
  if (!compact) {
    logging::Printf("store: dropping workplan frame: {}", compact.error().message());
    return;
  }
  auto frame = WrapFrame(FrameWorkplan, *compact);
  std::unique_lock lock(mu_);
  OfferLocked(frame);
}

// ---- live tool output ----

void Store::ToolLive(const engine_api::Frame& f) {
  if (f.call_id.empty()) return;
  auto frame = ToolFrame(f);
  std::unique_lock lock(mu_);
  auto [it, created] = live_tools_.try_emplace(f.call_id);
  LiveTool& t = it->second;
  if (f.mode == engine_api::FrameReplace) {
    t.out = f.text;
  } else {
    t.out += f.text;
  }
  if (t.out.size() > LiveToolKeepBytes) t.out = engine_api::CapOutput(t.out, LiveToolKeepBytes);
  bool was_running = created || t.meta.state == engine_api::ToolRunning;
  t.meta = f;
  t.meta.mode.clear();
  t.meta.text.clear();
  if (was_running && f.state != engine_api::ToolRunning) {
    live_done_.push_back(f.call_id);
    while (live_done_.size() > LiveToolsDoneKept) {
      live_tools_.erase(live_done_.front());
      live_done_.pop_front();
    }
  }
  if (frame) OfferLocked(frame);
}

engine_api::Frame Store::WholeOutput(const LiveTool& t) const {
  engine_api::Frame f = t.meta;
  f.mode = engine_api::FrameReplace;
  f.text = t.out;
  return f;
}

std::vector<engine_api::Frame> Store::LiveToolSnapshot() const {
  std::shared_lock lock(mu_);
  std::vector<engine_api::Frame> out;
  for (const auto& [id, t] : live_tools_) {
    if (t.meta.state == engine_api::ToolRunning) out.push_back(WholeOutput(t));
  }
  return out;
}

std::optional<engine_api::Frame> Store::LiveToolOutput(std::string_view task_id,
                                                       std::string_view call_id) const {
  std::shared_lock lock(mu_);
  auto it = live_tools_.find(std::string(call_id));
  if (it == live_tools_.end() || it->second.meta.task_id != task_id) return std::nullopt;
  return WholeOutput(it->second);
}

// ---- subscribers ----

std::shared_ptr<Subscription> Store::Subscribe() {
  // Under the write lock: the subscriber gets exactly the frames of operations after this point,
  // and the replay (read afterwards) holds everything before it.
  std::unique_lock lock(mu_);
  auto [id, queue] = hub_.Add();
  return std::shared_ptr<Subscription>(new Subscription(weak_from_this(), id, queue));
}

void Store::Unsubscribe(std::uint64_t id) { hub_.Remove(id); }

std::size_t Store::Subscribers() const { return hub_.Size(); }

void Store::FlushFrames() { hub_.Flush(); }

void Store::SetFileWriter(FileWriter writer) {
  std::unique_lock lock(mu_);
  write_file_ = std::move(writer);
}

std::vector<FrameText> Store::ReplayFrames() const {
  std::vector<RecordPtr> recs;
  std::vector<engine_api::Frame> running;
  {
    std::shared_lock lock(mu_);
    recs = all_;
    for (const auto& [id, t] : live_tools_) {
      if (t.meta.state == engine_api::ToolRunning) running.push_back(WholeOutput(t));
    }
  }
  std::vector<FrameText> out;
  out.reserve(recs.size() + running.size());
  for (const auto& r : recs) {
    if (!r->line.empty()) out.push_back(EntryFrame(*r));
  }
  for (const auto& f : running) {
    if (auto frame = ToolFrame(f)) out.push_back(std::move(frame));
  }
  return out;
}

Status Store::Stream(Subscription& sub, const std::function<Status(std::string_view)>& write) {
  for (const auto& frame : ReplayFrames()) {
    if (auto st = write(*frame); !st) {
      sub.Cancel();
      return st;
    }
  }
  while (auto frame = sub.Frames().Recv()) {
    if (auto st = write(**frame); !st) {
      sub.Cancel();
      return st;
    }
  }
  sub.Cancel();
  return base::Ok();
}

}  // namespace dovrik::history
