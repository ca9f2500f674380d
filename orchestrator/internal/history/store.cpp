#include "history/store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/gotext.h"
#include "base/id.h"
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
// Far beyond any real history (a task id is 32 characters; a task record a few KiB), small enough
// that a stray huge file cannot stall the start.
constexpr std::size_t kMaxOrderBytes = 8u << 20;
constexpr std::size_t kMaxTaskBytes = 16u << 20;

const char kOrderFile[] = "order.json";
const char kRunningFile[] = "running.json";
// A handful of task ids.
constexpr std::size_t kMaxRunningBytes = 64u << 10;
// The end of a run the process never finished, as the page shows it.
constexpr std::string_view kCutOffText = "도브릭이 실행 도중에 종료되어 작업이 중단됐어요";
const char kTasksDir[] = "tasks";
const char kEntriesFile[] = "entries.jsonl";
// A rewritten log on its way to replace entries.jsonl; one left by a crash is stale.
const char kStagedEntriesFile[] = "entries.jsonl.next";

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
  // The log must be a plain file: a FIFO or device there would hang the load or the appends.
  struct stat log_st {};
  if (::lstat((dir / kEntriesFile).c_str(), &log_st) == 0 && !S_ISREG(log_st.st_mode)) {
    return Fail(base::Errorf("{}: not a regular file", (dir / kEntriesFile).string()));
  }
  std::shared_ptr<Store> s(new Store());
  s->dir_ = dir;
  if (auto st = s->OpenAppendLocked(); !st) return Fail(st.error());
  // The history loads on a thread of its own that holds the write lock until it is done: the
  // program can go on starting (and serving what needs no history) meanwhile, and every store
  // operation simply waits for the whole history, as it would have at the end of a load here.
  std::promise<void> locked;
  auto holding = locked.get_future();
  s->loader_ = std::thread([raw = s.get(), locked = std::move(locked)]() mutable {
    std::unique_lock lock(raw->mu_);
    locked.set_value();
    auto t0 = std::chrono::steady_clock::now();
    for (const fs::path& d : {raw->dir_, raw->dir_ / kTasksDir}) {
      if (int n = base::SweepAtomicTemps(d); n > 0) {
        logging::Printf("history: 끝나지 못한 임시 파일 {}개를 지웠다 ({})", n, d.string());
      }
    }
    ::unlink((raw->dir_ / kStagedEntriesFile).c_str());
    raw->RepairTail();
    raw->Load();
    raw->EndCutOffRuns();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    logging::Printf("history: 대화 {}개, 항목 {}개를 읽었다 ({} ms)", raw->order_.size(),
                    raw->all_.size(), ms.count());
  });
  holding.wait();
  return s;
}

std::shared_ptr<Store> Store::NewMemoryStore() { return std::shared_ptr<Store>(new Store()); }

Store::~Store() {
  if (loader_.joinable()) loader_.join();
  if (entries_fd_ >= 0) ::close(entries_fd_);
}

// A last line without its line feed (an append cut short, or a file written by hand) would have
// the next append glued onto it. A tail that is a whole entry only lacks its line feed, which is
// added; anything else is moved into a file beside the log (never destroyed) and cut off.
void Store::RepairTail() {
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
    if (task->id != id) {
      // Listed under its file's name, it would be saved under another and answer to neither.
      logging::Printf("history: tasks/{}.json 안의 id {}가 파일 이름과 달라 건너뛴다", id,
                      base::Quote(task->id));
      continue;
    }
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

  // Read in pieces, each line checked (not decoded) and kept as its own stored text: the file is
  // never held whole beside the entries made from it.
  fs::path path = dir_ / kEntriesFile;
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) != 0 && errno == ENOENT) return;
  auto opened = base::OpenRegular(path, O_RDONLY);
  if (!opened) {
    logging::Printf("history: {}", opened.error().message());
    return;
  }
  int fd = *opened;
  std::size_t bad = 0;
  std::string id, task_id;
  auto take = [&](std::string_view line) {
    line = base::TrimSpace(line);
    if (line.empty()) return;
    std::string fixed;
    if (!base::ValidUTF8(line)) {
      fixed = base::ToValidUTF8(line);
      line = fixed;
    }
    auto rec = std::make_shared<Record>();
    if (WrittenForm(line)) {
      // As Emit wrote it: checked, and kept as it is.
      if (!model::CheckEntry(line, id, task_id)) {
        ++bad;
        return;
      }
      rec->line = std::string(line);
    } else {
      // A hand-edited line reaches neither the page nor a rewritten file in a form the writer
      // would not produce (raw '<', '&', white space, …): it is written back the way Emit writes.
      auto entry = model::DecodeEntry(line);
      if (!entry) {
        ++bad;
        return;
      }
      model::AppendDecodedEntry(rec->line, *entry);
      id = std::move(entry->id);
      task_id = std::move(entry->task_id);
    }
    rec->id = std::move(id);
    rec->task_id = std::move(task_id);
    entries_[rec->task_id].push_back(rec);
    all_.push_back(std::move(rec));
  };
  std::string buf;
  std::string chunk(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logging::Printf("history: read {}: {}", path.string(), std::strerror(errno));
      break;
    }
    if (n == 0) break;
    buf.append(chunk.data(), static_cast<std::size_t>(n));
    std::string_view rest = buf;
    std::size_t nl;
    while ((nl = rest.find('\n')) != std::string_view::npos) {
      take(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
    }
    buf.erase(0, buf.size() - rest.size());
  }
  ::close(fd);
  take(buf);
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
  if (!model::AppendEntry(rec->line, entry)) {
    // An entry whose payload is not JSON stays in memory, but neither the file nor the page
    // could read it back.
    rec->unencoded = std::make_shared<const model::Entry>(std::move(entry));
  }
  FrameText frame = rec->line.empty() ? nullptr : EntryFrame(*rec);
  std::unique_lock lock(mu_);
  AppendLocked(std::move(rec), frame);
}

void Store::AppendLocked(std::shared_ptr<Record> rec, const FrameText& frame) {
  entries_[rec->task_id].push_back(rec);
  all_.push_back(rec);
  if (rec->line.empty()) return;
  if (entries_fd_ >= 0) {
    std::string line = rec->line;
    line.push_back('\n');
    if (auto st = WriteAll(entries_fd_, line); !st) {
      logging::Printf("store: persist entry {}: {}", rec->id, st.error().message());
    }
  }
  OfferLocked(frame);
}

void Store::SetActiveRun(std::string_view task_id) {
  if (dir_.empty()) return;
  // The load reads the journal the last process left; this process's own notes come after it.
  WaitLoaded();
  std::lock_guard lock(run_mu_);
  fs::path path = dir_ / kRunningFile;
  if (task_id.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      logging::Printf("store: {}을 지우지 못했다: {}", kRunningFile, std::strerror(errno));
    }
    return;
  }
  auto enc = base::Marshal(std::vector<std::string>{std::string(task_id)});
  Status st = enc ? base::WriteFileAtomic(path, *enc, kFileMode) : Status(Fail(enc.error()));
  if (!st) logging::Printf("store: persist {}: {}", kRunningFile, st.error().message());
}

// Runs listed in running.json were cut off with the process: each gets the end its run never
// wrote. A code run that did reach its end left an outcome other than "pending", and a chat run
// that failed its "chat-error" marker; only the journal's clearing was lost then.
void Store::EndCutOffRuns() {
  fs::path path = dir_ / kRunningFile;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  std::vector<std::string> ids;
  auto text = base::ReadFileLimited(path, kMaxRunningBytes);
  auto listed = text ? base::Unmarshal<std::vector<std::string>>(*text)
                     : Result<std::vector<std::string>>(Fail(text.error()));
  if (listed) {
    ids = std::move(*listed);
  } else {
    logging::Printf("history: {}을 읽지 못했다(무시): {}", kRunningFile, listed.error().message());
  }
  for (const auto& id : ids) {
    auto it = tasks_.find(id);
    if (it == tasks_.end() || !it->second->parent_id.empty()) continue;
    model::Task task = *it->second;
    bool chat = task.kind == model::KindChat;
    bool ended;
    if (chat) {
      auto log = entries_.find(id);
      ended = false;
      if (log != entries_.end() && !log->second.empty()) {
        model::Entry last = Materialize(*log->second.back());
        auto marker = model::DecodePayload<model::MarkerPayload>(last);
        ended = last.type == model::EntryEngineMarker && marker &&
                marker->kind == model::MarkerChatError;
      }
    } else {
      ended = !task.final_outcome.empty() && task.final_outcome != model::OutcomePending;
    }
    if (ended) continue;
    model::MarkerPayload p;
    p.detail = std::string(kCutOffText);
    if (chat) {
      p.kind = model::MarkerChatError;
    } else {
      p.kind = model::MarkerTaskError;
      p.error = model::NewRunError(kCutOffText, "", 0);
    }
    auto e = model::NewEntry(id, chat ? 0 : static_cast<std::int64_t>(task.turns.size()),
                             model::LaneEngine, model::EntryEngineMarker, p, model::Time::Now());
    if (e) {
      auto rec = std::make_shared<Record>();
      rec->id = e->id;
      rec->task_id = id;
      (void)model::AppendEntry(rec->line, *e);
      FrameText frame = EntryFrame(*rec);
      AppendLocked(std::move(rec), frame);
    }
    if (!chat) {
      task.final_outcome = model::OutcomeUnapproved;
      auto enc = base::Marshal(task);
      Status saved = enc ? write_file_(dir_ / kTasksDir / (id + ".json"), *enc, kFileMode)
                         : Status(Fail(enc.error()));
      if (!saved) logging::Printf("store: persist task {}: {}", id, saved.error().message());
      it->second = std::make_shared<const model::Task>(std::move(task));
    }
    logging::Printf("history: 끝나지 못한 실행을 중단으로 마감했다 ({})", id);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    logging::Printf("history: {}을 지우지 못했다: {}", kRunningFile, std::strerror(errno));
  }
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

// The new entries.jsonl of a Delete or Truncate is written beside the log (outside the store's
// lock), then completed with what was emitted meanwhile and moved over the log under the lock.
// An entry that cannot be encoded blocks a rewrite instead of vanishing from the file.
Error Store::UnencodableError(const Record& r) {
  auto enc = model::EncodeEntry(r.unencoded ? *r.unencoded : model::Entry{});
  return Error::Wrap("entries.jsonl 인코딩", enc ? Error("json: invalid entry") : enc.error());
}

Status Store::StageEntries(const std::vector<RecordPtr>& kept) {
  std::string buf;
  std::size_t size = 0;
  for (const auto& r : kept) size += r->line.size() + 1;
  buf.reserve(size);
  for (const auto& r : kept) {
    if (r->line.empty()) return Fail(UnencodableError(*r));
    buf += r->line;
    buf.push_back('\n');
  }
  if (auto st = write_file_(dir_ / kStagedEntriesFile, buf, kFileMode); !st) {
    return Fail(Error::Wrap("entries.jsonl 재작성", st.error()));
  }
  return base::Ok();
}

// Completes the staged log with the entries emitted since it was built (from index `from` of
// all_, those keep accepts) and moves it over entries.jsonl. replaced tells whether the new file
// is in place even though an error is returned (the append handle could not be reopened).
Store::RewriteResult Store::CommitEntriesLocked(std::size_t from,
                                                const std::function<bool(const Record&)>& keep) {
  fs::path staged = dir_ / kStagedEntriesFile;
  std::string tail;
  for (std::size_t i = from; i < all_.size(); ++i) {
    const Record& r = *all_[i];
    if (!keep(r)) continue;
    if (r.line.empty()) {
      ::unlink(staged.c_str());
      return {Fail(UnencodableError(r)), false};
    }
    tail += r.line;
    tail.push_back('\n');
  }
  if (!tail.empty()) {
    int fd = ::open(staged.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    Status st = fd < 0 ? Fail(ErrnoError("open " + staged.string(), errno)) : WriteAll(fd, tail);
    if (st && ::fsync(fd) != 0) st = Fail(ErrnoError("sync " + staged.string(), errno));
    if (fd >= 0) ::close(fd);
    if (!st) {
      ::unlink(staged.c_str());
      return {Fail(Error::Wrap("entries.jsonl 재작성", st.error())), false};
    }
  }
  if (entries_fd_ >= 0) {
    int rc = ::close(entries_fd_);
    int err = errno;
    entries_fd_ = -1;
    if (rc != 0) {
      // The descriptor is gone either way; keep appending to the file as it stands.
      (void)OpenAppendLocked();
      ::unlink(staged.c_str());
      return {Fail(Error::Wrap("로그 닫기", ErrnoError("close", err))), false};
    }
  }
  if (::rename(staged.c_str(), (dir_ / kEntriesFile).c_str()) != 0) {
    int err = errno;
    (void)OpenAppendLocked();
    ::unlink(staged.c_str());
    return {Fail(Error::Wrap("entries.jsonl 재작성", ErrnoError("rename", err))), false};
  }
  if (int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  if (auto st = OpenAppendLocked(); !st) {
    return {Fail(Error::Wrap("로그 다시 열기", st.error())), true};
  }
  return {base::Ok(), true};
}

Result<int> Store::Delete(const std::vector<std::string>& ids) {
  if (ids.empty()) return 0;
  std::unordered_set<std::string> set(ids.begin(), ids.end());
  auto keep = [&set](const Record& r) { return !set.contains(r.task_id); };
  // One rewrite at a time; the slow part of each runs outside mu_, so Emit never waits on it.
  std::lock_guard rewriting(rewrite_mu_);
  RecordLog::Snapshot snap;
  {
    std::shared_lock lock(mu_);
    int known = 0;
    for (const auto& id : set) known += tasks_.contains(id) ? 1 : 0;
    if (known == 0) return 0;
    snap = all_.Snap();
  }
  std::vector<RecordPtr> kept;
  kept.reserve(snap.size);
  for (std::size_t i = 0; i < snap.size; ++i) {
    if (keep(*snap[i])) kept.push_back(snap[i]);
  }
  if (!dir_.empty()) {
    if (auto st = StageEntries(kept); !st) return Fail(st.error());
  }

  Status late = base::Ok();
  int count = 0;
  std::unique_lock lock(mu_);
  // Everything from here happens at one point of the store's order, as if the whole Delete had.
  for (const auto& id : set) count += tasks_.contains(id) ? 1 : 0;
  std::vector<std::string> order;
  for (const auto& id : order_) {
    if (!set.contains(id)) order.push_back(id);
  }
  if (!dir_.empty()) {
    // order.json first: should the log then fail to move into place, order.json is put back, so
    // no task is ever listed on disk without its entries.
    if (auto st = WriteOrderLocked(order); !st) {
      ::unlink((dir_ / kStagedEntriesFile).c_str());
      return Fail(Error::Wrap("order.json", st.error()));
    }
    auto rw = CommitEntriesLocked(snap.size, keep);
    if (!rw.status && !rw.replaced) {
      if (auto back = WriteOrderLocked(order_); !back) {
        // The tasks are unlisted on disk while their entries remain: drop them from memory the
        // same way, keeping the entries, so memory and disk still agree.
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
  for (std::size_t i = snap.size; i < all_.size(); ++i) {
    if (keep(*all_[i])) kept.push_back(all_[i]);
  }
  std::vector<std::string> deleted;
  for (const auto& id : set) {
    if (tasks_.erase(id) > 0) deleted.push_back(id);
    entries_.erase(id);
  }
  all_ = RecordLog(kept);
  order_ = std::move(order);

  if (auto frame = RecordFrame(FrameDeleted, deleted)) OfferLocked(frame);
  lock.unlock();
  if (!late) return Fail(late.error());
  return count;
}

Result<std::vector<model::Entry>> Store::Truncate(std::string_view task_id,
                                                  std::string_view entry_id) {
  std::lock_guard rewriting(rewrite_mu_);
  std::size_t cut = 0;
  RecordLog::Snapshot snap;
  std::unordered_set<const Record*> gone;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(std::string(task_id));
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
    // Removed by identity rather than by id, so an entry of another task that happens to share
    // an id is never taken along.
    for (std::size_t i = cut; i < it->second.size(); ++i) gone.insert(it->second[i].get());
    snap = all_.Snap();
  }
  std::vector<RecordPtr> kept;
  kept.reserve(snap.size);
  for (std::size_t i = 0; i < snap.size; ++i) {
    if (!gone.contains(snap[i].get())) kept.push_back(snap[i]);
  }
  if (!dir_.empty()) {
    if (auto st = StageEntries(kept); !st) return Fail(st.error());
  }

  std::vector<RecordPtr> removed;
  Status late = base::Ok();
  {
    std::unique_lock lock(mu_);
    // The cut takes effect here: entries of the task emitted meanwhile (their frames went out
    // before the "truncated" frame) go with it, as the page will drop them too.
    auto& log = entries_[std::string(task_id)];
    std::string task(task_id);
    auto keep = [&](const Record& r) { return r.task_id != task || !gone.contains(&r); };
    for (std::size_t i = snap.size; i < all_.size(); ++i) {
      if (all_[i]->task_id == task) gone.insert(all_[i].get());
    }
    if (!dir_.empty()) {
      auto rw = CommitEntriesLocked(snap.size, keep);
      if (!rw.status && !rw.replaced) return Fail(rw.status.error());
      if (!rw.status) late = rw.status;
    }
    for (std::size_t i = snap.size; i < all_.size(); ++i) {
      if (keep(*all_[i])) kept.push_back(all_[i]);
    }
    removed.assign(log.begin() + static_cast<std::ptrdiff_t>(cut), log.end());
    all_ = RecordLog(kept);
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

void Store::WaitLoaded() const { std::shared_lock lock(mu_); }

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
  RecordLog::Snapshot recs;
  {
    std::shared_lock lock(mu_);
    recs = all_.Snap();
  }
  std::vector<model::Entry> out;
  out.reserve(recs.size);
  for (std::size_t i = 0; i < recs.size; ++i) out.push_back(Materialize(*recs[i]));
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
  RecordLog::Snapshot recs;
  std::vector<engine_api::Frame> running;
  {
    std::shared_lock lock(mu_);
    recs = all_.Snap();
    for (const auto& [id, t] : live_tools_) {
      if (t.meta.state == engine_api::ToolRunning) running.push_back(WholeOutput(t));
    }
  }
  std::vector<FrameText> out;
  out.reserve(recs.size + running.size());
  for (std::size_t i = 0; i < recs.size; ++i) {
    if (!recs[i]->line.empty()) out.push_back(EntryFrame(*recs[i]));
  }
  for (const auto& f : running) {
    if (auto frame = ToolFrame(f)) out.push_back(std::move(frame));
  }
  return out;
}

Status Store::Stream(Subscription& sub, const FrameWriter& write) {
  static constexpr std::string_view kEntryOpen = "{\"kind\":\"entry\",\"entry\":";
  static constexpr std::string_view kEntryClose = "}\n";
  auto fail = [&](Status st) {
    sub.Cancel();
    return st;
  };
  RecordLog::Snapshot recs;
  std::vector<engine_api::Frame> running;
  {
    std::shared_lock lock(mu_);
    recs = all_.Snap();
    for (const auto& [id, t] : live_tools_) {
      if (t.meta.state == engine_api::ToolRunning) running.push_back(WholeOutput(t));
    }
  }
  std::vector<FrameParts> batch;
  batch.reserve(StreamBatch);
  for (std::size_t i = 0; i < recs.size; ++i) {
    const Record& r = *recs[i];
    if (!r.line.empty()) batch.push_back({{kEntryOpen, r.line, kEntryClose}});
    if (batch.size() == StreamBatch || (i + 1 == recs.size && !batch.empty())) {
      if (auto st = write(batch); !st) return fail(st);
      batch.clear();
    }
  }
  recs = {};
  for (const auto& f : running) {
    auto frame = ToolFrame(f);
    if (!frame) continue;
    FrameParts one{{*frame, {}, {}}};
    if (auto st = write({&one, 1}); !st) return fail(st);
  }
  running.clear();
  std::vector<FrameText> held;
  held.reserve(StreamBatch);
  while (auto frame = sub.Frames().Recv()) {
    held.push_back(std::move(*frame));
    std::optional<FrameText> more;
    while (held.size() < StreamBatch &&
           sub.Frames().TryRecv(more) == base::Chan<FrameText>::RecvState::kValue) {
      held.push_back(std::move(*more));
      more.reset();
    }
    batch.clear();
    for (const auto& f : held) batch.push_back({{*f, {}, {}}});
    if (auto st = write(batch); !st) return fail(st);
    held.clear();
  }
  sub.Cancel();
  return base::Ok();
}

}  // namespace dovrik::history
