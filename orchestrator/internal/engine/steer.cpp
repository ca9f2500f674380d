// The operations through which the user and the agent's tool server reach a running turn: steering
// it, and stopping or instructing its sub-sessions.
#include <fmt/format.h>

#include "base/gotext.h"
#include "base/utf8.h"
#include "engine/engine.h"
#include "engine/subsessions.h"
#include "logging/log.h"

namespace dovrik::engine {

namespace {

using namespace std::chrono_literals;

// How long a steer may wait for the agent; the target is not held meanwhile, so a hung agent
// delays only the request that steers.
constexpr auto kSteerTimeout = 10s;
constexpr std::string_view kNotASubsession = "하위 세션이 아닙니다";

}  // namespace

// The existence of the entry, even an empty one, is what makes SteerTask queue instead of reaching
// for the agent. Opening again drops texts queued before.
void Engine::openEarlySteers(const std::string& task_id) {
  std::lock_guard lock(steer_mu_);
  early_steers_[task_id].clear();
}

// Removes the entry and hands over its texts under one lock, so no instruction can slip in
// between; later steers go to the running turn. Without an entry the result is empty.
std::vector<std::string> Engine::takeEarlySteers(const std::string& task_id) {
  std::lock_guard lock(steer_mu_);
  auto node = early_steers_.extract(task_id);
  return node.empty() ? std::vector<std::string>{} : std::move(node.mapped());
}

// Takes one of two routes: queue the text while the first prompt is being prepared, or pass it to
// the session that steerAt names. Blank text is refused before either.
Status Engine::SteerTask(const Context& ctx, const std::string& task_id, const std::string& text) {
  const std::string trimmed(base::TrimSpace(text));
  if (trimmed.empty()) return base::Fail(base::Error("빈 지시"));
  {
    // The task was just created and its first turn is not composed yet: the instruction joins
    // that turn's prompt, as a steer of a running turn joins its next step.
    std::lock_guard lock(steer_mu_);
    if (auto it = early_steers_.find(task_id); it != early_steers_.end()) {
      it->second.push_back(trimmed);
      model::Task ref;
      ref.id = task_id;
      // Recorded on turn 0 with the lock still held, so the log keeps the order of the queue.
      emit(ref, 0, model::LaneUser, model::EntryUserInstruction,
           model::UserInstructionPayload{trimmed, {}, {}});
      return base::Ok();
    }
  }
  auto* steerer = harness::As<harness::Steerer>(hrn_.get());
  if (steerer == nullptr || !subs_) return base::Fail(ErrSteerUnavailable());
  const auto target = subs_->steerAt();
  // The open target may belong to another task, or be empty between turns; both mean there is
  // nothing to steer.
  if (target.task_id != task_id || task_id.empty() || target.session_id.empty()) {
    return base::Fail(ErrSteerUnavailable());
  }
  auto [sctx, cancel] = base::WithTimeout(ctx, kSteerTimeout);
  Status st = steerer->Steer(sctx, target.session_id, trimmed);
  cancel();
  if (!st) {
    // The target is a copy, so the turn may have ended since it was read.
    if (st.error().Is(harness::ErrTurnNotRunning())) return base::Fail(ErrSteerUnavailable());
    return st;
  }
  // Recorded only once the agent has accepted the text, so a failed steer leaves no entry.
  model::Task ref;
  ref.id = task_id;
  emit(ref, target.turn, model::LaneUser, model::EntryUserInstruction,
       model::UserInstructionPayload{trimmed, {}, {}});
  return base::Ok();
}

Status Engine::StopSubsession(const Context& ctx, const model::Task& child,
                              const std::string& parent_session_id) {
  if (child.parent_id.empty() || child.session_id.empty()) {
    return base::Fail(base::Error(std::string(kNotASubsession)));
  }
  if (!hrn_) return base::Fail(harness::ErrHarnessUnavailable());
  // Marked before the abort, because the child's end can be reported while Abort is still running;
  // finish() then records a stop by the user and not a failure.
  subs_->markStopped(child.session_id);
  if (auto st = hrn_->Abort(ctx, child.session_id); !st) {
    (void)subs_->takeStopped(child.session_id);
    return st;
  }
  // By now the child is stopped, so a note that fails to arrive is logged and does not fail the
  // operation.
  if (child.sub_background) {
    if (auto st =
            NoteSubStopped(ctx, parent_session_id, child, "The user stopped this sub-session.");
        !st) {
      logging::Printf("engine: 하위 세션 {} 의 멈춤을 부모 세션에 알리지 못했다: {}",
                      base::Quote(child.title), st.error().message());
    }
  }
  return base::Ok();
}

Status Engine::SendToSubsession(const Context& ctx, const model::Task* parent,
                                const model::Task& child, const std::string& text) {
  if (child.parent_id.empty() || child.session_id.empty()) {
    return base::Fail(base::Error(std::string(kNotASubsession)));
  }
  auto* messenger = harness::As<harness::SubsessionMessenger>(hrn_.get());
  if (messenger == nullptr) {
    return base::Fail(base::Error("이 실행에서는 하위 세션에 지시를 보낼 수 없습니다"));
  }
  // False without a parent, and for "dovrik-" agents even when the model ids match.
  const bool same_model =
      !child.sub_agent.starts_with("dovrik-") && parent != nullptr && child.model == parent->model;
  return messenger->PromptSub(ctx, child.session_id, child.sub_agent, text, same_model);
}

Status Engine::NoteSubStopped(const Context& ctx, const std::string& parent_session_id,
                              const model::Task& child, const std::string& reason) {
  auto* messenger = harness::As<harness::SubsessionMessenger>(hrn_.get());
  // With nobody to tell, or no way to tell them, this counts as success.
  if (parent_session_id.empty() || child.session_id.empty() || messenger == nullptr) {
    return base::Ok();
  }
  return messenger->Notify(ctx, parent_session_id,
                           subStopNote(child.session_id, child.title, reason));
}

bool Engine::ProducerMigrating() {
  auto* reporter = harness::As<harness::MigrationReporter>(hrn_.get());
  // The first value of the state is true once migration is over; a harness that does not report it
  // counts as not migrating.
  return reporter != nullptr && !reporter->MigrationState().first;
}

}  // namespace dovrik::engine
