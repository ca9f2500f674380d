// In-memory agent sessions for producers that play their turns themselves (the demo producer and
// the tests' scripted fake): one event queue per session, subscriptions forwarded from it, and
// runs of events sent in order, never interleaved with another run's.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"

namespace dovrik::harness {

inline constexpr std::size_t kSessionQueueCapacity = 256;
// What every id Create makes starts with: such a session lives only in the process that made it.
inline constexpr std::string_view kInMemorySessionPrefix = "fake-session-";

class SessionQueues {
 public:
  SessionQueues() = default;
  // Closes every queue, so that every forwarding thread ends.
  ~SessionQueues();
  SessionQueues(const SessionQueues&) = delete;
  SessionQueues& operator=(const SessionQueues&) = delete;

  // "fake-session-N", numbered from 1 over the object's life.
  std::string Create();
  bool Has(const std::string& session_id) const;
  // A new queue fed from the session's until either ends or ctx ends; two subscriptions of one
  // session share its events.
  Result<EventQueue> Subscribe(const Context& ctx, const std::string& session_id);
  // Stamps each event with the session and sends them in order, waiting for room. A session
  // removed meanwhile gets nothing and that is no error; ctx ending is.
  Status Send(const Context& ctx, const std::string& session_id, std::vector<Event> events);
  // One event outside any run, stamped unless it carries a session; false for an unknown session.
  bool Inject(const std::string& session_id, Event ev);
  // The session leaves the table; its queue stays open, so a running subscription just goes quiet.
  void Remove(const std::string& session_id);
  // Closes the session's queue: its subscriptions see the stream end.
  void End(const std::string& session_id);

 private:
  mutable std::mutex mu_;
  // Serialises the sending of runs.
  std::mutex send_mu_;
  int next_id_ = 0;
  std::map<std::string, EventQueue> sessions_;
  std::vector<EventQueue> all_queues_;
};

// "fake harness: unknown session %q".
base::Error UnknownSession(const std::string& session_id);

// Runs apply on a thread of its own and waits for it or for ctx to end (the context's error);
// an apply error comes back as "fake harness: apply: %w".
Status RunApply(const Context& ctx, const std::function<Status()>& apply);

}  // namespace dovrik::harness
