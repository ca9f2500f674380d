/*
 * Blocks an engine thread on a question until the page answers or the context ends. Decide and
 * DecidePermission enter a Pending in the map under mu_, wait on its channel without the lock and
 * then take it out again; ResolveAuthorized finds the same Pending under mu_ and puts the answer
 * in that channel. Permission questions must first get the single slot in serial_, so they open
 * one at a time across all tasks, while Decide skips it.
 */
#include "gate/gate.h"

#include <utility>

#include "base/gotext.h"
#include "base/id.h"

namespace dovrik::gate {

namespace {

// The two sets share no choice, so an answer meant for one kind of question cannot pass for the
// other. The match is exact: "Accept" is refused where "accept" is allowed.
bool ChoiceAllowed(const model::HumanReason& reason, const model::HumanChoice& choice) {
  if (reason == model::ReasonPermission) {
    return choice == model::ChoiceOnce || choice == model::ChoiceAlways ||
           choice == model::ChoiceReject;
  }
  return choice == model::ChoiceAccept || choice == model::ChoiceRevise ||
         choice == model::ChoiceEnd;
}

base::Error AlreadyPending(std::string_view task_id) {
  return base::Errorf("gate: task {} already has a pending decision", task_id);
}

// The fallback makes sure the caller gets an error even if the context has none to give.
base::Error ContextError(const base::Context& ctx) {
  return ctx.Err().value_or(base::ErrCanceled());
}

}  // namespace

// One static object, so a caller can recognise this refusal with Error::Is and need not compare
// the text.
const base::Error& ErrUIOnly() {
  static const base::Error e = base::Error::Sentinel("이 승인은 앱 화면에서만 할 수 있습니다");
  return e;
}

RestGate::RestGate() = default;

// emplace leaves an existing entry alone and reports false, so check and insert are one step under
// the lock and two askers cannot both enter the same task.
bool RestGate::enter(const std::string& task_id, const std::shared_ptr<Pending>& p) {
  std::lock_guard lock(mu_);
  return pending_.emplace(task_id, p).second;
}

void RestGate::remove(const std::string& task_id, const std::shared_ptr<Pending>& p) {
  std::lock_guard lock(mu_);
  // Only the question this caller entered: a refused second question leaves the first alone.
  if (auto it = pending_.find(task_id); it != pending_.end() && it->second == p) pending_.erase(it);
}

// Must run without mu_: ResolveAuthorized needs that lock to deliver the answer this waits for.
base::Result<engine::GateAnswer> RestGate::await(const base::Context& ctx, Pending& p) const {
  std::optional<engine::GateAnswer> got;
  // An answer already queued wins over a context that ended at the same moment.
  base::Select()
      .Recv<engine::GateAnswer>(p.answer, [&](std::optional<engine::GateAnswer> a) { got = a; })
      .On(ctx.Done(), [] {})
      .Wait();
  if (!got) return base::Fail(ContextError(ctx));
  if (answer_taken_for_tests_) answer_taken_for_tests_();
  return *got;
}

base::Result<engine::GateAnswer> RestGate::Decide(const base::Context& ctx,
                                                  const std::string& task_id,
                                                  const model::HumanReason& reason,
                                                  std::int64_t turn) {
  auto p = std::make_shared<Pending>();
  p->reason = reason;
  p->turn = turn;
  if (!enter(task_id, p)) return base::Fail(AlreadyPending(task_id));
  auto answer = await(ctx, *p);
  // Runs for an answer and for an ended context alike; otherwise the task would stay blocked for
  // later questions.
  remove(task_id, p);
  return answer;
}

base::Result<model::HumanChoice> RestGate::DecidePermission(const base::Context& ctx,
                                                            const std::string& task_id,
                                                            const model::PermissionRequest& req) {
  auto p = std::make_shared<Pending>();
  p->reason = model::ReasonPermission;
  p->permission = req;
  // Set before enter makes p visible to other threads, so the page never sees a question without
  // an id.
  if (p->permission->id.empty()) p->permission->id = base::NewID();

  // Counted before queueing, so Waiting includes questions that are not open yet. uncount is
  // declared before free_slot and so is destroyed after it: the slot is freed first, and the next
  // question may open while this one is still counted.
  waiting_.fetch_add(1);
  struct Uncount {
    std::atomic<std::int64_t>& n;
    ~Uncount() { n.fetch_sub(1); }
  } uncount{waiting_};

  bool slot = false;
  // serial_ holds one token, so the send blocks while another permission question has the slot. If
  // the context ends first, the return comes before free_slot exists, and the other question's
  // token is left alone.
  base::Select().Send<int>(serial_, 1, [&] { slot = true; }).On(ctx.Done(), [] {}).Wait();
  if (!slot) return base::Fail(ContextError(ctx));
  struct FreeSlot {
    base::Chan<int>& serial;
    ~FreeSlot() {
      std::optional<int> token;
      serial.TryRecv(token);
    }
  } free_slot{serial_};
  // The send can succeed although the context is already over; this return gives the slot back
  // without opening a question.
  if (ctx.Cancelled()) return base::Fail(ContextError(ctx));

  // Entered only with the slot held, so a queued question is not shown to the page.
  if (!enter(task_id, p)) return base::Fail(AlreadyPending(task_id));
  auto answer = await(ctx, *p);
  remove(task_id, p);
  if (!answer) return base::Fail(answer.error());
  return answer->choice;
}

std::optional<PendingView> RestGate::PendingDetail(std::string_view task_id) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(task_id);
  if (it == pending_.end()) return std::nullopt;
  const Pending& p = *it->second;
  return PendingView{.reason = p.reason, .turn = p.turn, .permission = p.permission};
}

// The checks run in order: open question, page token, permission id, choice, earlier answer. A
// refusal changes nothing in the question. A decision after a turn has no permission, so its id is
// not compared.
base::Status RestGate::ResolveAuthorized(std::string_view task_id, const model::HumanChoice& choice,
                                         const std::string& note, bool ui,
                                         std::string_view permission_id) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(task_id);
  if (it == pending_.end()) {
    return base::Fail(base::Errorf("gate: no pending decision for task {}", task_id));
  }
  Pending& p = *it->second;
  if (!ui) return base::Fail(ErrUIOnly());
  // Every kind is bound to its question: an "always" meant for a question that was since
  // replaced must not allow the next one.
  if (p.permission && (permission_id.empty() || permission_id != p.permission->id)) {
    return base::Fail(base::Error(std::string(kPermissionChanged)));
  }
  if (!ChoiceAllowed(p.reason, choice)) {
    return base::Fail(
        base::Errorf("gate: invalid choice {} for {}", base::Quote(choice), p.reason));
  }
  // answered is tested first because the channel has room again once the waiter has taken the
  // answer. TrySend does not wait, which matters while mu_ is held.
  if (p.answered || !p.answer.TrySend({.choice = choice, .note = note})) {
    return base::Fail(base::Errorf("gate: decision already submitted for task {}", task_id));
  }
  p.answered = true;
  return base::Ok();
}

}  // namespace dovrik::gate
