/*
 * Stands in for a real agent: tests queue runs with AddRun, and a Prompt for a known session takes
 * the oldest one left and turns it into events on that session's queue or into a failure. Runs are
 * shared by the sessions, so the order of prompts, not the session, decides which run is played.
 * Session ids and event queues live in sessions_, while scripts, records and configured errors sit
 * behind mu_, which is not recursive and is therefore released before test callbacks run. A
 * configured error stays in force until its setter replaces it; std::nullopt clears it.
 */
#include "fake_harness.h"

namespace dovrik::fakes {

using harness::UnknownSession;

Result<std::string> FakeHarness::CreateSession(const Context&) {
  std::function<void()> before;
  {
    std::lock_guard lock(mu_);
    // The hook is copied under the lock but called after its release, so it may block or call
    // other methods of this fake without deadlocking on mu_.
    before = before_create_;
  }
  if (before) before();
  return sessions_.Create();
}

void FakeHarness::SetBeforeCreate(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  before_create_ = std::move(fn);
}

Result<EventQueue> FakeHarness::Subscribe(const Context& ctx, const std::string& session_id) {
  return sessions_.Subscribe(ctx, session_id);
}

Status FakeHarness::Prompt(const Context& ctx, const std::string& session_id,
                           const std::string& text) {
  ScriptedRun run;
  {
    std::lock_guard lock(mu_);
    // An unknown session fails before anything is recorded, so it uses up neither a prompt number
    // nor a run.
    if (!sessions_.Has(session_id)) return base::Fail(UnknownSession(session_id));
    // Recorded before a run is looked up, so the size in the message below already counts this
    // prompt: with two runs scripted, a third prompt is kept in prompts_ and fails as "prompt 3".
    prompts_.push_back(RecordedPrompt{session_id, text});
    if (runs_.empty()) {
      return base::Fail(
          base::Errorf("fake harness: no scripted run for prompt {}", prompts_.size()));
    }
    // The run is used up here whether it then succeeds or fails, so a retry after a scripted error
    // plays the next run.
    run = std::move(runs_.front());
    runs_.erase(runs_.begin());
  }
  if (run.Err) return base::Fail(*run.Err);
  if (run.Apply) {
    // Apply runs without mu_, so it may read or script this fake. When it fails, its error ends
    // the prompt and not even the busy event goes out.
    if (auto st = harness::RunApply(ctx, run.Apply); !st) return st;
  }
  std::vector<Event> events;
  if (!run.NoBusy) events.push_back(harness::MustEvent(harness::EventSessionBusy));
  for (auto& ev : run.Events) events.push_back(std::move(ev));
  return sessions_.Send(ctx, session_id, std::move(events));
}

bool FakeHarness::Inject(const std::string& session_id, Event ev) {
  return sessions_.Inject(session_id, std::move(ev));
}

Status FakeHarness::ReplyPermission(const Context&, const std::string& session_id,
                                    const std::string& request_id, const std::string& reply) {
  std::lock_guard lock(mu_);
  // The reply is recorded before the configured error is checked, so a failed reply still shows up
  // in Replies(). Steer, Notify and PromptSub do the reverse and record only what succeeded.
  replies_.push_back(RecordedReply{session_id, request_id, reply});
  if (reply_err_) return base::Fail(*reply_err_);
  return base::Ok();
}

Status FakeHarness::Abort(const Context& ctx, const std::string& session_id) {
  // The context is checked first, so an abort made with a dead one leaves no trace in aborted_.
  if (auto err = ctx.Err()) {
    return base::Fail(base::Wrapf(*err, "fake harness: abort with dead context"));
  }
  std::lock_guard lock(mu_);
  if (!sessions_.Has(session_id)) return base::Fail(UnknownSession(session_id));
  aborted_.push_back(session_id);
  return base::Ok();
}

Status FakeHarness::DeleteSession(const Context&, const std::string& session_id) {
  std::lock_guard lock(mu_);
  // A configured failure returns before any change: the session keeps its queue and is not listed
  // as deleted.
  if (delete_err_) return base::Fail(*delete_err_);
  deleted_.insert(session_id);
  sessions_.Remove(session_id);
  return base::Ok();
}

Result<std::string> FakeHarness::SessionDirectory(const Context&, const std::string& session_id) {
  std::lock_guard lock(mu_);
  if (session_dir_err_) return base::Fail(*session_dir_err_);
  auto it = session_dirs_.find(session_id);
  // A session without a configured directory gets an empty string, not an error, and whether the
  // session exists is not checked.
  return it == session_dirs_.end() ? std::string() : it->second;
}

Status FakeHarness::Steer(const Context&, const std::string& session_id, const std::string& text) {
  std::lock_guard lock(mu_);
  if (steer_err_) return base::Fail(*steer_err_);
  steers_.push_back(RecordedPrompt{session_id, text});
  return base::Ok();
}

Status FakeHarness::Notify(const Context&, const std::string& session_id, const std::string& text) {
  std::lock_guard lock(mu_);
  if (notify_err_) return base::Fail(*notify_err_);
  notes_.push_back(RecordedPrompt{session_id, text});
  return base::Ok();
}

Status FakeHarness::PromptSub(const Context&, const std::string& session_id,
                              const std::string& agent, const std::string& text, bool inherit) {
  std::lock_guard lock(mu_);
  if (sub_prompt_err_) return base::Fail(*sub_prompt_err_);
  sub_prompts_.push_back(RecordedSubPrompt{session_id, agent, text, inherit});
  return base::Ok();
}

void FakeHarness::AddRun(std::vector<Event> events, std::function<Status()> apply,
                         std::optional<base::Error> err, bool no_busy) {
  AddRun(ScriptedRun{std::move(events), std::move(apply), std::move(err), no_busy});
}

void FakeHarness::AddRun(ScriptedRun run) {
  std::lock_guard lock(mu_);
  runs_.push_back(std::move(run));
}

std::vector<RecordedPrompt> FakeHarness::Prompts() const {
  std::lock_guard lock(mu_);
  return prompts_;
}
std::vector<std::string> FakeHarness::AbortedSnapshot() const {
  std::lock_guard lock(mu_);
  return aborted_;
}
std::vector<std::string> FakeHarness::Deleted() const {
  std::lock_guard lock(mu_);
  // The ids come from a set, so they are sorted and free of duplicates and do not show the order
  // of the deletions.
  return {deleted_.begin(), deleted_.end()};
}
std::vector<RecordedReply> FakeHarness::Replies() const {
  std::lock_guard lock(mu_);
  return replies_;
}
std::vector<RecordedSubPrompt> FakeHarness::SubPrompts() const {
  std::lock_guard lock(mu_);
  return sub_prompts_;
}
std::vector<RecordedPrompt> FakeHarness::Notes() const {
  std::lock_guard lock(mu_);
  return notes_;
}
std::vector<RecordedPrompt> FakeHarness::Steers() const {
  std::lock_guard lock(mu_);
  return steers_;
}
std::size_t FakeHarness::PromptCount() const {
  std::lock_guard lock(mu_);
  return prompts_.size();
}
std::size_t FakeHarness::RunsLeft() const {
  std::lock_guard lock(mu_);
  return runs_.size();
}

void FakeHarness::SetDeleteErr(std::optional<base::Error> e) {
  std::lock_guard lock(mu_);
  delete_err_ = std::move(e);
}
void FakeHarness::SetReplyErr(std::optional<base::Error> e) {
  std::lock_guard lock(mu_);
  reply_err_ = std::move(e);
}
void FakeHarness::SetSessionDir(const std::string& session_id, const std::string& dir) {
  std::lock_guard lock(mu_);
  session_dirs_[session_id] = dir;
}
void FakeHarness::SetSessionDirErr(std::optional<base::Error> e) {
  std::lock_guard lock(mu_);
  session_dir_err_ = std::move(e);
}
void FakeHarness::SetSubPromptErr(std::optional<base::Error> e) {
  std::lock_guard lock(mu_);
  sub_prompt_err_ = std::move(e);
}
void FakeHarness::SetNotifyErr(std::optional<base::Error> e) {
  std::lock_guard lock(mu_);
  notify_err_ = std::move(e);
}
void FakeHarness::SetSteerErr(std::optional<base::Error> e) {
  std::lock_guard lock(mu_);
  steer_err_ = std::move(e);
}

void FakeHarness::EndSession(const std::string& session_id) { sessions_.End(session_id); }

std::unique_ptr<FakeHarness> NewFakeHarness() { return std::make_unique<FakeHarness>(); }

}  // namespace dovrik::fakes
