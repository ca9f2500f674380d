#include "history/task_table.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/gotext.h"
#include "base/id.h"
#include "base/json.h"
#include "logging/log.h"

namespace dovrik::history {

namespace fs = std::filesystem;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr mode_t kRecordFileMode = 0600;
// Far beyond any real history (a task id is 32 characters; a task record a few KiB), small enough
// that a stray huge file cannot stall the start.
constexpr std::size_t kMaxOrderBytes = 8u << 20;
constexpr std::size_t kMaxTaskBytes = 16u << 20;
// A handful of task ids.
constexpr std::size_t kMaxRunningBytes = 64u << 10;

const char kOrderFile[] = "order.json";
const char kTaskFoldersDir[] = "tasks";
const char kRunningFile[] = "running.json";
// The entry log (rewritten whole when compacted) and its torn last lines, set aside beside it.
const char kEntryLogFile[] = "entries.jsonl";
constexpr std::string_view kTornPrefix = "entries.jsonl.torn-";
// An order.json that could not be read, kept beside it once the list was rebuilt.
constexpr std::string_view kDamagedOrderPrefix = "order.json.torn-";

fs::path TaskFile(const fs::path& dir, const std::string& id) {
  return dir / kTaskFoldersDir / (id + ".json");
}

// The files at the top of the history folder whose interrupted writes the store sweeps up. The
// folder is shared (the session reaper keeps its queue there, and may be writing it right now):
// only order.json, running.json, the entry log and its set-aside tails are the store's; everything
// in the tasks folder is.
bool OwnTopFile(std::string_view name) {
  return name == kOrderFile || name == kRunningFile || name == kEntryLogFile ||
         name.starts_with(kTornPrefix) || name.starts_with(kDamagedOrderPrefix);
}

// A listed task's record, or nothing when its file is missing, unreadable or names another id.
std::optional<model::Task> ReadTaskFile(const fs::path& dir, const std::string& id) {
  if (!SafeTaskID(id)) return std::nullopt;
  auto text = base::ReadFileLimited(TaskFile(dir, id), kMaxTaskBytes);
  if (!text) return std::nullopt;
  auto task = base::Unmarshal<model::Task>(*text);
  if (!task) return std::nullopt;
  if (task->id != id) {
    // Listed under its file's name, it would be saved under another and answer to neither.
    logging::Printf("history: tasks/{}.json 안의 id {}가 파일 이름과 달라 건너뛴다", id,
                    base::Quote(task->id));
    return std::nullopt;
  }
  return std::move(*task);
}

// The ids of the task files in the tasks folder, oldest file first (a file is rewritten at each
// change of its task, so this is the order of their last changes; ties go by id).
std::vector<std::string> TaskFilesByTime(const fs::path& dir) {
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir / kTaskFoldersDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    std::string id = name.substr(0, name.size() - 5);
    struct stat st {};
    if (!SafeTaskID(id) || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.emplace_back(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, std::move(id));
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> ids;
  ids.reserve(found.size());
  for (auto& f : found) ids.push_back(std::move(std::get<2>(f)));
  return ids;
}

// Moves a damaged order.json aside under a name of its own; gives that name, or "" when it could
// not be moved (it is then replaced by the rebuilt list all the same).
std::string SetOrderAside(const fs::path& dir) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string name = fmt::format("{}{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}-{}", kDamagedOrderPrefix,
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                 tm.tm_min, tm.tm_sec, base::RandomHex(3));
  if (::rename((dir / kOrderFile).c_str(), (dir / name).c_str()) != 0) {
    logging::Printf("history: 읽을 수 없는 {}을 옮기지 못했다: {}", kOrderFile,
                    std::strerror(errno));
    return "";
  }
  return name;
}

}  // namespace

bool SafeTaskID(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

TaskTable::TaskTable(fs::path dir) : dir_(std::move(dir)), write_file_(base::WriteFileAtomic) {
  if (dir_.empty()) {
    loaded_ = true;
    return;
  }
  writing_ = true;
  writer_ = std::thread([this] { Write(); });
}

TaskTable::~TaskTable() { Close(); }

void TaskTable::Close() {
  {
    std::lock_guard lock(queue_mu_);
    if (!writing_) return;
    stop_ = true;
  }
  queue_cv_.notify_all();
  writer_.join();
}

// ---- loading ----

void TaskTable::Load() {
  if (dir_.empty()) return;
  auto sweep = [](const fs::path& d, const std::function<bool(std::string_view)>& of) {
    if (int n = base::SweepAtomicTemps(d, of); n > 0) {
      logging::Printf("history: 끝나지 못한 임시 파일 {}개를 지웠다 ({})", n, d.string());
    }
  };
  sweep(dir_, OwnTopFile);
  sweep(dir_ / kTaskFoldersDir, nullptr);
  // order.json only orders the conversations; the task files are what exists. A missing or
  // damaged one (oversized, undecodable, not a plain file) is kept aside, and an older one put
  // back by a backup or a sync tool lists too few: every task file it misses is listed after the
  // ones it names (oldest first), ids without a usable file leave it, and the mended list is
  // written back. Otherwise those conversations would stay hidden, and the next new one would
  // write a list without them.
  std::vector<std::string> listed;
  std::string problem;
  struct stat order_st {};
  bool present = ::lstat((dir_ / kOrderFile).c_str(), &order_st) == 0;
  if (!present) {
    problem = "파일이 없음";
  } else if (auto text = base::ReadFileLimited(dir_ / kOrderFile, kMaxOrderBytes); !text) {
    problem = text.error().message();
  } else if (auto ids = base::Unmarshal<std::vector<std::string>>(*text); !ids) {
    problem = ids.error().message();
  } else {
    listed = std::move(*ids);
  }
  std::vector<std::string> order;
  std::unordered_map<std::string, TaskPtr> tasks;
  std::vector<std::string> torn;
  int dropped = 0, added = 0;
  // A plain task file that does not read as its task would hide its conversation for good, and
  // be written over by nothing: it goes aside, named, and the store makes the task again.
  auto set_torn_aside = [&](const std::string& id) {
    struct stat st {};
    fs::path file = TaskFile(dir_, id);
    if (!SafeTaskID(id) || ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    auto aside = base::SetAside(file, "torn");
    if (!aside) {
      logging::Printf("history: 읽을 수 없는 대화 파일 {}을 옮기지 못했다: {}", file.string(),
                      aside.error().message());
      return;
    }
    logging::Printf("history: 대화 파일 {}을 읽을 수 없어 {}(으)로 옮겼다 — 항목에서 다시 만든다",
                    file.string(), fs::path(*aside).filename().string());
    torn.push_back(id);
  };
  auto take = [&](const std::string& id) {
    if (tasks.contains(id)) return false;
    auto task = ReadTaskFile(dir_, id);
    if (!task) {
      set_torn_aside(id);
      return false;
    }
    // A sub-session that was running when the process ended is not running any more; a
    // background one still has to tell its parent.
    if (!task->parent_id.empty() && task->sub_state == model::SubRunning) {
      task->sub_state = model::SubStopped;
      if (task->final_outcome == model::OutcomePending)
        task->final_outcome = model::OutcomeUnapproved;
      if (task->sub_background) task->sub_untold = true;
    }
    tasks[id] = std::make_shared<const model::Task>(std::move(*task));
    order.push_back(id);
    return true;
  };
  for (const std::string& id : listed) {
    if (!take(id)) ++dropped;
  }
  for (const std::string& id : TaskFilesByTime(dir_)) {
    if (take(id)) ++added;
  }
  // A fresh folder (no list, no task files) is not a damaged one.
  bool damaged = !problem.empty() && (present || added > 0);
  bool rebuilt = damaged || dropped > 0 || added > 0;
  if (damaged) {
    std::string aside = present ? SetOrderAside(dir_) : "";
    logging::Printf("history: {}을 읽지 못해({}) 대화 파일 {}개로 목록을 다시 만들었다{}",
                    kOrderFile, problem, order.size(),
                    aside.empty() ? std::string() : fmt::format(" (옛 파일: {})", aside));
  } else if (rebuilt) {
    logging::Printf(
        "history: {}이 대화 파일과 맞지 않아 목록을 고쳐 쓴다 — 빠진 대화 {}개를 뒤에 더하고, "
        "파일이 없거나 읽을 수 없는 항목 {}개를 뺐다 (모두 {}개)",
        kOrderFile, added, dropped, order.size());
  }

  // The runs the last process noted and never ended. A code task's outcome is settled here in
  // memory (its file follows once its log has the end marker); one whose run reached its end
  // (outcome no longer "pending") only lost the note's removal.
  std::set<std::string> noted, cut_off;
  bool running_stale = false;
  struct stat st {};
  if (::lstat((dir_ / kRunningFile).c_str(), &st) == 0) {
    auto text = base::ReadFileLimited(dir_ / kRunningFile, kMaxRunningBytes);
    auto ids = text ? base::Unmarshal<std::vector<std::string>>(*text)
                    : base::Result<std::vector<std::string>>(Fail(text.error()));
    if (ids) {
      noted.insert(ids->begin(), ids->end());
    } else {
      logging::Printf("history: {}을 읽지 못했다(무시): {}", kRunningFile, ids.error().message());
      running_stale = true;
    }
  }
  for (const auto& id : noted) {
    auto it = tasks.find(id);
    if (it == tasks.end() || !it->second->parent_id.empty()) continue;
    const model::Task& t = *it->second;
    if (t.kind == model::KindChat) {
      cut_off.insert(id);
    } else if (t.final_outcome.empty() || t.final_outcome == model::OutcomePending) {
      model::Task ended = t;
      ended.final_outcome = model::OutcomeUnapproved;
      it->second = std::make_shared<const model::Task>(std::move(ended));
      cut_off.insert(id);
    }
  }
  {
    std::lock_guard lock(queue_mu_);
    cut_off_ = cut_off;
    running_on_disk_ = noted;
    running_unknown_ = running_stale;
    order_dirty_ = rebuilt;
    // What is not cut off leaves the note at once; a rebuilt list is written.
    if (running_stale || noted != cut_off || rebuilt) ++asked_;
  }
  queue_cv_.notify_all();
  {
    std::unique_lock lock(mu_);
    order_ = std::move(order);
    tasks_ = std::move(tasks);
    torn_ = std::move(torn);
    loaded_ = true;
  }
  loaded_cv_.notify_all();
}

std::vector<std::string> TaskTable::Torn() const {
  WaitLoaded();
  std::shared_lock lock(mu_);
  return torn_;
}

void TaskTable::WaitLoaded() const {
  std::shared_lock lock(mu_);
  loaded_cv_.wait(lock, [&] { return loaded_; });
}

// ---- changes ----

void TaskTable::Put(const model::Task& task) {
  auto stored = std::make_shared<const model::Task>(task);
  bool is_new;
  {
    std::unique_lock lock(mu_);
    loaded_cv_.wait(lock, [&] { return loaded_; });
    is_new = !tasks_.contains(task.id);
    if (is_new) order_.push_back(task.id);
    tasks_[task.id] = std::move(stored);
  }
  if (dir_.empty()) return;
  bool file = SafeTaskID(task.id);
  if (!file) {
    logging::Printf("store: persist task {}: not a usable file name; kept in memory only",
                    base::Quote(task.id));
    if (!is_new) return;
  }
  {
    std::lock_guard lock(queue_mu_);
    if (file && dirty_set_.insert(task.id).second) dirty_.push_back(task.id);
    order_dirty_ = order_dirty_ || is_new;
    ++asked_;
  }
  queue_cv_.notify_all();
}

void TaskTable::NoteRunning(std::string_view task_id) {
  WaitLoaded();
  if (dir_.empty()) return;
  {
    std::lock_guard lock(queue_mu_);
    if (running_ == task_id) return;
    running_ = task_id;
    ++asked_;
  }
  queue_cv_.notify_all();
}

std::vector<std::string> TaskTable::CutOff() const {
  std::lock_guard lock(queue_mu_);
  return {cut_off_.begin(), cut_off_.end()};
}

void TaskTable::Settle(const std::string& id) {
  {
    std::lock_guard lock(queue_mu_);
    if (cut_off_.erase(id) == 0) return;
    ++asked_;
  }
  queue_cv_.notify_all();
}

Result<int> TaskTable::Remove(const std::unordered_set<std::string>& ids,
                              const std::function<Commit()>& commit) {
  WaitLoaded();
  std::lock_guard files(files_mu_);
  std::vector<std::string> order;
  {
    std::shared_lock lock(mu_);
    for (const auto& id : order_) {
      if (!ids.contains(id)) order.push_back(id);
    }
  }
  Commit done;
  if (!dir_.empty()) {
    // order.json first: should the log then fail to move into place, order.json is put back, so
    // no task is ever listed on disk without its entries.
    if (auto st = WriteOrder(order); !st) return Fail(base::Error::Wrap("order.json", st.error()));
    done = commit();
    if (!done.status && !done.replaced) {
      std::vector<std::string> before = IDs();
      if (auto back = WriteOrder(before); !back) {
        // The tasks are unlisted on disk while their entries remain: drop them from memory the
        // same way, keeping the entries, so memory and disk still agree.
        logging::Printf("store: persist order: {}", back.error().message());
        std::unique_lock lock(mu_);
        for (const auto& id : ids) tasks_.erase(id);
        std::erase_if(order_, [&](const std::string& id) { return ids.contains(id); });
      }
      return Fail(done.status.error());
    }
    for (const auto& id : ids) {
      if (!SafeTaskID(id)) continue;
      if (::unlink(TaskFile(dir_, id).c_str()) != 0 && errno != ENOENT) {
        logging::Printf("store: 대화 스냅샷을 지우지 못했다 {}: {}", id, std::strerror(errno));
      }
    }
  } else {
    done = commit();
    if (!done.status && !done.replaced) return Fail(done.status.error());
  }
  int count = 0;
  {
    std::unique_lock lock(mu_);
    for (const auto& id : ids) count += tasks_.erase(id) > 0 ? 1 : 0;
    std::erase_if(order_, [&](const std::string& id) { return ids.contains(id); });
  }
  if (!done.status) return Fail(done.status.error());
  return count;
}

// ---- readers ----

std::vector<std::string> TaskTable::IDs() const {
  std::shared_lock lock(mu_);
  loaded_cv_.wait(lock, [&] { return loaded_; });
  return order_;
}

std::vector<TaskPtr> TaskTable::All() const {
  std::shared_lock lock(mu_);
  loaded_cv_.wait(lock, [&] { return loaded_; });
  std::vector<TaskPtr> out;
  out.reserve(order_.size());
  for (const auto& id : order_) {
    auto it = tasks_.find(id);
    if (it != tasks_.end()) out.push_back(it->second);
  }
  return out;
}

TaskPtr TaskTable::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  loaded_cv_.wait(lock, [&] { return loaded_; });
  auto it = tasks_.find(std::string(id));
  return it == tasks_.end() ? nullptr : it->second;
}

int TaskTable::CountKnown(const std::unordered_set<std::string>& ids) const {
  std::shared_lock lock(mu_);
  loaded_cv_.wait(lock, [&] { return loaded_; });
  int n = 0;
  for (const auto& id : ids) n += tasks_.contains(id) ? 1 : 0;
  return n;
}

// ---- the writer ----

void TaskTable::Flush() {
  std::unique_lock lock(queue_mu_);
  std::uint64_t want = asked_;
  queue_cv_.wait(lock, [&] { return done_ >= want || !writing_; });
}

void TaskTable::SetFileWriterForTests(FileWriter writer) {
  std::lock_guard files(files_mu_);
  write_file_ = std::move(writer);
}

Status TaskTable::WriteOrder(const std::vector<std::string>& order) {
  auto enc = base::Marshal(order);
  if (!enc) return Fail(enc.error());
  return write_file_(dir_ / kOrderFile, *enc, kRecordFileMode);
}

std::set<std::string> TaskTable::RunningLocked() const {
  std::set<std::string> ids = cut_off_;
  if (!running_.empty()) ids.insert(running_);
  return ids;
}

Status TaskTable::WriteRunning(const std::set<std::string>& ids) {
  fs::path path = dir_ / kRunningFile;
  std::lock_guard files(files_mu_);
  if (ids.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      logging::Printf("store: {}을 지우지 못했다: {}", kRunningFile, std::strerror(errno));
      return Fail(base::Errorf("remove {}: {}", kRunningFile, std::strerror(errno)));
    }
    return base::Ok();
  }
  auto enc = base::Marshal(std::vector<std::string>(ids.begin(), ids.end()));
  Status st = enc ? write_file_(path, *enc, kRecordFileMode) : Status(Fail(enc.error()));
  if (!st) logging::Printf("store: persist {}: {}", kRunningFile, st.error().message());
  return st;
}

void TaskTable::Write() {
  // Failed writes are tried again this often, whether or not anything new is asked for.
  constexpr auto kRetryEvery = std::chrono::seconds(2);
  std::unique_lock queue(queue_mu_);
  for (;;) {
    auto asked = [&] { return stop_ || done_ != asked_; };
    if (trouble_) {
      queue_cv_.wait_for(queue, kRetryEvery, asked);
    } else {
      queue_cv_.wait(queue, asked);
    }
    if (done_ == asked_ && stop_) {
      if (trouble_) WriteOnce(queue);  // a last try on the way out
      writing_ = false;
      queue_cv_.notify_all();
      return;
    }
    WriteOnce(queue);
  }
}

std::optional<std::string> TaskTable::WriteTrouble() const {
  std::lock_guard lock(queue_mu_);
  return trouble_;
}

void TaskTable::RetryFailedWrites() {
  {
    std::lock_guard lock(queue_mu_);
    if (!trouble_ || !writing_) return;
    ++asked_;
  }
  queue_cv_.notify_all();
  Flush();
}

// One round: everything asked for so far. A run noted since the last round is written before the
// task files (so a task file never reaches the disk before the note of its run), one that ended
// after them (so the note leaves only once the run's last record is there).
void TaskTable::WriteOnce(std::unique_lock<std::mutex>& queue) {
  std::uint64_t round = asked_;
  std::vector<std::string> ids;
  ids.swap(dirty_);
  dirty_set_.clear();
  bool order = std::exchange(order_dirty_, false);
  std::set<std::string> running = RunningLocked();
  std::set<std::string> before = running_on_disk_;
  bool unknown = std::exchange(running_unknown_, false);
  // A write tried again is not logged again each time.
  const bool retrying = trouble_.has_value();
  queue.unlock();

  std::optional<std::string> failure;
  std::vector<std::string> failed_ids;
  bool order_failed = false, running_failed = false;
  std::set<std::string> widened = before;
  widened.insert(running.begin(), running.end());
  if (widened != before) {
    if (auto st = WriteRunning(widened); !st) {
      failure = st.error().message();
      running_failed = true;
    }
  }
  for (const auto& id : ids) {
    std::lock_guard files(files_mu_);
    TaskPtr task = Get(id);
    if (!task) continue;  // deleted meanwhile
    auto enc = base::Marshal(*task);
    if (!enc) {
      logging::Printf("store: dropping task snapshot {}: {}", id, enc.error().message());
      continue;
    }
    if (auto st = write_file_(TaskFile(dir_, id), *enc, kRecordFileMode); !st) {
      if (!retrying) logging::Printf("store: persist task {}: {}", id, st.error().message());
      failure = st.error().message();
      failed_ids.push_back(id);
    }
  }
  if (order) {
    std::lock_guard files(files_mu_);
    if (auto st = WriteOrder(IDs()); !st) {
      if (!retrying) logging::Printf("store: persist order: {}", st.error().message());
      failure = st.error().message();
      order_failed = true;
    }
  }
  if (running != widened || unknown) {
    if (auto st = WriteRunning(running); !st) {
      failure = st.error().message();
      running_failed = true;
    }
  }

  queue.lock();
  running_on_disk_ = running;
  // What failed is written again in a later round; a newer change asked for meanwhile is already
  // queued and supersedes it.
  for (auto& id : failed_ids) {
    if (dirty_set_.insert(id).second) dirty_.push_back(std::move(id));
  }
  order_dirty_ = order_dirty_ || order_failed;
  running_unknown_ = running_unknown_ || running_failed;
  if (failure && !trouble_) {
    logging::Printf("store: 기록이 실패해 몇 초마다 다시 쓴다: {}", *failure);
  } else if (!failure && trouble_) {
    logging::Printf("store: 미뤄진 기록을 모두 썼다");
  }
  trouble_ = std::move(failure);
  done_ = round;
  queue_cv_.notify_all();
}

}  // namespace dovrik::history
