/*
 * Carries agent events in memory from whoever plays a turn to whoever reads it. Send and Inject
 * put events into a session's bounded queue, and each subscription has a detached thread that
 * moves them on into a queue of its own. mu_ guards the session table and is released before
 * waiting for room in a queue, while send_mu_ is held for a whole run, across all sessions. The
 * threads hold their own queue handles and not the object, so closing the queues is enough to end
 * them.
 */
#include "harness/sessions.h"

#include "base/gotext.h"
#include "base/thread_start.h"

namespace dovrik::harness {
namespace {

// Moves events from the session's queue to one subscription until either ends. A subscription
// whose context has ended takes nothing more: the session's next prompt subscribes anew, and an
// event taken here would be lost to it (a select tries its cases in order, so the end comes first).
void Forward(EventQueue src, EventQueue dst, Context ctx) {
  while (true) {
    std::optional<Event> got;
    bool stop = false;
    base::Select()
        .On(ctx.Done(), [&] { stop = true; })
        .Recv<Event>(*src,
                     [&](std::optional<Event> v) {
                       if (v) {
                         got = std::move(v);
                       } else {
                         stop = true;
                       }
                     })
        .Wait();
    if (stop) break;
    bool sent = false;
    base::Select()
        .Send<Event>(*dst, std::move(*got), [&] { sent = true; })
        .On(ctx.Done(), [] {})
        .Wait();
    if (!sent) break;
  }
  dst->Close();
}

}  // namespace

base::Error UnknownSession(const std::string& session_id) {
  return base::Errorf("fake harness: unknown session {}", base::Quote(session_id));
}

Status RunApply(const Context& ctx, const std::function<Status()>& apply) {
  // Room for one result lets the thread finish after the caller has left on ctx. In that case
  // apply may still be running, so whatever it refers to must outlive it and not just this call.
  auto result = base::MakeChan<Status>(1);
  auto started = base::StartThread([apply, result] { result->Send(apply()); });
  if (!started) return base::Fail(base::Wrapf(started.error(), "fake harness: apply"));
  started->detach();
  std::optional<Status> st;
  base::Select()
      .Recv<Status>(*result, [&](std::optional<Status> v) { st = std::move(v); })
      .On(ctx.Done(), [] {})
      .Wait();
  if (!st) return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
  if (!*st) return base::Fail(base::Wrapf(st->error(), "fake harness: apply"));
  return base::Ok();
}

SessionQueues::~SessionQueues() {
  std::lock_guard lock(mu_);
  // sessions_ would not do here: Remove takes a session out of it but leaves the queue open, and a
  // thread may still wait on that queue.
  for (auto& q : all_queues_) q->Close();
}

std::string SessionQueues::Create() {
  std::lock_guard lock(mu_);
  ++next_id_;
  std::string id = fmt::format("{}{}", kInMemorySessionPrefix, next_id_);
  auto q = base::MakeChan<Event>(kSessionQueueCapacity);
  sessions_[id] = q;
  all_queues_.push_back(q);
  return id;
}

bool SessionQueues::Has(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  return sessions_.contains(session_id);
}

Result<EventQueue> SessionQueues::Subscribe(const Context& ctx, const std::string& session_id) {
  EventQueue src;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return base::Fail(UnknownSession(session_id));
    src = it->second;
  }
  auto out = base::MakeChan<Event>(kSessionQueueCapacity);
  auto forward = base::StartThread([src, out, ctx] { Forward(src, out, ctx); });
  if (!forward) return base::Fail(base::Wrapf(forward.error(), "fake harness: subscribe"));
  forward->detach();
  return out;
}

Status SessionQueues::Send(const Context& ctx, const std::string& session_id,
                           std::vector<Event> events) {
  // Taken before the lookup, so a session removed while this run waited its turn gets nothing.
  // Once the queue is found, a removal no longer stops the run.
  std::lock_guard send_lock(send_mu_);
  EventQueue q;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return base::Ok();
    q = it->second;
  }
  for (auto& ev : events) {
    ev.SessionID = session_id;
    bool sent = false;
    base::Select()
        .Send<Event>(*q, std::move(ev), [&] { sent = true; })
        .On(ctx.Done(), [] {})
        .Wait();
    // Events sent before this one stay in the queue.
    if (!sent) return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
  }
  return base::Ok();
}

bool SessionQueues::Inject(const std::string& session_id, Event ev) {
  EventQueue q;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return false;
    q = it->second;
  }
  if (ev.SessionID.empty()) ev.SessionID = session_id;
  // Waits for a run in progress to end, so the event falls between runs and not inside one. mu_ is
  // already released here.
  std::lock_guard send_lock(send_mu_);
  return q->Send(std::move(ev));
}

void SessionQueues::Remove(const std::string& session_id) {
  std::lock_guard lock(mu_);
  sessions_.erase(session_id);
}

void SessionQueues::End(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  // The session stays in the table, so Has still finds it.
  if (it != sessions_.end()) it->second->Close();
}

}  // namespace dovrik::harness
