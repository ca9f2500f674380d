// `sessionReaper`: the coding agent's sessions of deleted tasks that could not be deleted at once,
// kept in pending-session-deletes.json in the history folder and tried again whenever an engine
// is available, across restarts.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"

namespace dovrik::history {
class Store;
}
namespace dovrik::engine {
class Engine;
}

namespace dovrik::server {

// `sessionDeleter`: deletes the sessions and gives the ids that failed (the engine's
// DeleteProducerSessions).
using SessionDeleter =
    std::function<std::vector<std::string>(const base::Context&, const std::vector<std::string>&)>;

inline constexpr char kPendingSessionDeletesFile[] = "pending-session-deletes.json";

class SessionReaper {
 public:
  // The queue is bounded: ids longer than kMaxIDBytes are not kept, past kMaxQueued the oldest
  // ids give way, and a queue file larger than kMaxFileBytes is not read.
  static constexpr std::size_t kMaxIDBytes = 256;
  static constexpr std::size_t kMaxQueued = 4096;
  static constexpr std::size_t kMaxFileBytes = 8 << 20;

  // `newSessionReaper`: loads the queue of history_dir; an empty folder keeps it in memory only.
  static std::shared_ptr<SessionReaper> newSessionReaper(const std::filesystem::path& history_dir);

  // `add`: queues the ids not already queued and saves.
  void add(const std::vector<std::string>& ids);
  // `drain`: tries every queued id once and saves what is left.
  void drain(const SessionDeleter& deleter);
  // The queued ids in queue order.
  std::vector<std::string> Queued() const;

 private:
  explicit SessionReaper(std::filesystem::path path) : path_(std::move(path)) {}
  void load();
  // `persistLocked`: mu_ is held.
  void persistLocked();

  mutable std::mutex mu_;
  const std::filesystem::path path_;
  std::vector<std::string> ids_;
};

// `producerSessions`: the coding agent's session ids of the stored tasks among task_ids.
std::vector<std::string> producerSessions(const history::Store& store,
                                          const std::vector<std::string>& task_ids);
// `reapSessions`: deletes the sessions through eng now (waiting at most 20 s under ctx) and
// queues what could not be deleted; without an engine every one waits in the queue.
void reapSessions(SessionReaper& reaper, engine::Engine* eng, const base::Context& ctx,
                  const std::vector<std::string>& session_ids);

}  // namespace dovrik::server
