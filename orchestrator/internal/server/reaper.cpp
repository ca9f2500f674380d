/*
 * Keeps the ids of producer sessions still to be deleted, in memory and in a JSON file, so a
 * deletion that fails now can be tried again later. reapSessions tries at once through the engine
 * and queues what failed, or queues everything when there is no engine. drain later hands a
 * snapshot of the queue to a deleter and drops the ids it did not report as failed. The mutex
 * guards the list and its file but is not held while a deleter runs. Ids stand oldest first, so a
 * full queue loses them from the front.
 */
#include "server/reaper.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "engine/engine.h"
#include "harness/sessions.h"
#include "history/store.h"
#include "logging/log.h"

namespace dovrik::server {

namespace {

// One limit for the whole snapshot, not for each id.
constexpr auto kDrainTimeout = std::chrono::seconds(20);

// A session of the demo producer lived only in the process that made it: no later engine, and
// the coding agent least of all, has it to delete, so it is never queued.
bool InMemorySession(std::string_view id) {
  return id.starts_with(harness::kInMemorySessionPrefix);
}

// All or nothing: a single element that is not a string, as in ["a", 1], refuses the whole text.
base::Result<std::vector<std::string>> ParseQueue(const std::string& text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_array()) return base::Fail(base::Error("not a JSON array of strings"));
  std::vector<std::string> ids;
  for (const auto& v : *j) {
    if (!v.is_string()) return base::Fail(base::Error("not a JSON array of strings"));
    ids.push_back(v.get<std::string>());
  }
  return ids;
}

}  // namespace

std::shared_ptr<SessionReaper> SessionReaper::newSessionReaper(
    const std::filesystem::path& history_dir) {
  // With no history directory the path stays empty, and the queue lives in memory only.
  if (history_dir.empty()) return std::shared_ptr<SessionReaper>(new SessionReaper({}));
  std::shared_ptr<SessionReaper> r(new SessionReaper(history_dir / kPendingSessionDeletesFile));
  r->load();
  return r;
}

void SessionReaper::load() {
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling link goes on to the read and is
  // logged, while a missing file returns quietly.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) return;
  auto text = base::ReadFileLimited(path_, kMaxFileBytes);
  auto ids =
      text ? ParseQueue(*text) : base::Result<std::vector<std::string>>(base::Fail(text.error()));
  if (!ids) {
    // Left on disk as it is until the next save replaces or removes it.
    logging::Printf("reaper: 대기열을 읽지 못했다(무시): {}", ids.error().message());
    return;
  }
  std::lock_guard lock(mu_);
  ids_.clear();
  std::set<std::string> seen;
  // The file may hold what add would refuse, so the same filters run again. The insert into seen
  // comes last in the test, and a repeated id keeps its first place.
  for (auto& id : *ids) {
    if (id.empty() || id.size() > kMaxIDBytes || InMemorySession(id) || !seen.insert(id).second) {
      continue;
    }
    ids_.push_back(std::move(id));
  }
  if (ids_.size() > kMaxQueued) {
    ids_.erase(ids_.begin(), ids_.end() - static_cast<std::ptrdiff_t>(kMaxQueued));
  }
}

void SessionReaper::add(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& id : ids) {
    if (id.empty() || InMemorySession(id) ||
        std::find(ids_.begin(), ids_.end(), id) != ids_.end()) {
      continue;
    }
    // Logged, unlike the skips above, because this session will not be deleted through the queue.
    if (id.size() > kMaxIDBytes) {
      logging::Printf("reaper: 세션 id 가 너무 길어 대기열에 넣지 않았다 ({}바이트)", id.size());
      continue;
    }
    ids_.push_back(id);
  }
  if (ids_.size() > kMaxQueued) {
    // With three ids over the cap, the three oldest go and the newly added ones stay.
    std::size_t drop = ids_.size() - kMaxQueued;
    ids_.erase(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(drop));
    logging::Printf("reaper: 대기열이 가득 차 오래된 세션 {}개를 버렸다", drop);
  }
  persistLocked();
}

void SessionReaper::drain(const SessionDeleter& deleter) {
  if (!deleter) return;
  std::vector<std::string> snapshot;
  {
    std::lock_guard lock(mu_);
    // A copy, so that add can go on queueing while the deleter works without the lock.
    snapshot = ids_;
  }
  if (snapshot.empty()) return;
  // Not the server's context: a drain started just before shutdown still gets its chance.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDrainTimeout);
  std::vector<std::string> failed = deleter(ctx, snapshot);
  cancel();
  std::set<std::string> tried(snapshot.begin(), snapshot.end());
  std::set<std::string> still(failed.begin(), failed.end());
  std::size_t deleted = 0;
  // Counts over sets, so an id the deleter reports twice, or one that was not in the snapshot,
  // does not skew the number. With a, b and c tried and b failed, deleted is 2; b stays queued,
  // and so does a d added meanwhile.
  for (const auto& id : tried) deleted += still.contains(id) ? 0 : 1;

  std::lock_guard lock(mu_);
  // Ids queued while the deleter ran were never tried: they stay.
  std::erase_if(ids_,
                [&](const std::string& id) { return tried.contains(id) && !still.contains(id); });
  if (deleted > 0) {
    logging::Printf("reaper: 프로듀서 세션 {}개를 지웠다 (대기 {}개)", deleted, ids_.size());
  }
  persistLocked();
}

std::vector<std::string> SessionReaper::Queued() const {
  std::lock_guard lock(mu_);
  return ids_;
}

// The caller holds mu_. A failed write or removal is only logged: the ids stay in memory, and the
// next call tries the file again.
void SessionReaper::persistLocked() {
  if (path_.empty()) return;
  // An empty queue is stored as no file at all, so a file that is already absent is no error.
  if (ids_.empty()) {
    std::error_code ec;
    if (!std::filesystem::remove(path_, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      logging::Printf("reaper: 빈 대기열 파일을 지우지 못했다: {}", ec.message());
    }
    return;
  }
  auto text = base::EncodeGo(base::Json(ids_));
  base::Status st = text ? base::WriteFileAtomic(path_, *text, S_IRUSR | S_IWUSR)
                         : base::Status(base::Fail(text.error()));
  if (!st) logging::Printf("reaper: 대기열을 쓰지 못했다: {}", st.error().message());
}

// Tasks the store does not give are skipped, so the ids must be gathered before the tasks are
// removed from it. The single session_id counts only when the session_ids list is empty. Repeats
// are kept here; add filters them when queueing.
std::vector<std::string> producerSessions(const history::Store& store,
                                          const std::vector<std::string>& task_ids) {
  std::vector<std::string> out;
  for (const auto& id : task_ids) {
    auto t = store.Task(id);
    if (!t) continue;
    if (!t->session_ids.empty()) {
      out.insert(out.end(), t->session_ids.begin(), t->session_ids.end());
    } else if (!t->session_id.empty()) {
      out.push_back(t->session_id);
    }
  }
  return out;
}

void reapSessions(SessionReaper& reaper, engine::Engine* eng, const base::Context& ctx,
                  const std::vector<std::string>& session_ids) {
  if (session_ids.empty()) return;
  if (!eng) {
    reaper.add(session_ids);
    return;
  }
  // Derived from the caller's context, unlike the one in drain, so the attempt can end sooner than
  // 20 seconds if the caller's ends.
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(20));
  auto failed = eng->DeleteProducerSessions(limited, session_ids);
  cancel();
  // When nothing failed the list is empty, and add returns without touching the file.
  reaper.add(failed);
}

}  // namespace dovrik::server
