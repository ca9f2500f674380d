/*
 * Plays a coding agent from scripted runs. Prompt takes the next run off a list shared by all
 * sessions, lets it change files, then writes its events to the session's queue, from which one
 * detached thread per subscription hands them on. DemoHarness uses the same path but builds a run
 * of its own for each prompt. mu_ guards the session table, the script, the records and the preset
 * errors and is not held while an event is being sent; send_mu_ keeps the events of one run
 * together. Where both are held, send_mu_ is taken first.
 */
#include "harness/fake.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "base/gotext.h"

namespace dovrik::harness {

namespace {

base::Error UnknownSession(const std::string& id) {
  return base::Errorf("fake harness: unknown session {}", base::Quote(id));
}

// Moves events from the session's queue to one subscription until either ends.
void Forward(EventQueue src, EventQueue dst, Context ctx) {
  while (true) {
    std::optional<Event> got;
    bool stop = false;
    // Both waits also watch ctx; otherwise the thread would hang on a silent session, or on a full
    // subscription that nobody reads any more. An empty value from src means that the session's
    // queue was closed.
    base::Select()
        .Recv<Event>(*src,
                     [&](std::optional<Event> v) {
                       if (v) {
                         got = std::move(v);
                       } else {
                         stop = true;
                       }
                     })
        .On(ctx.Done(), [&] { stop = true; })
        .Wait();
    if (stop) break;
    bool sent = false;
    base::Select().Send<Event>(*dst, std::move(*got), [&] { sent = true; }).On(ctx.Done(), [] {}).Wait();
    if (!sent) break;
  }
  // Closing tells the subscriber that the stream is over. The destructor does not know this queue,
  // so it has to happen here on every way out of the loop.
  dst->Close();
}

}  // namespace

FakeHarness::~FakeHarness() {
  // Forwarding threads hold only the queues; closing them lets every thread finish.
  std::lock_guard lock(mu_);
  // Walks all_queues_ and not sessions_, because a deleted session has left that map while a
  // forwarding thread may still wait on its queue.
  for (auto& q : all_queues_) q->Close();
}

Result<std::string> FakeHarness::CreateSession(const Context&) {
  std::lock_guard lock(mu_);
  ++nextID_;
  std::string id = fmt::format("fake-session-{}", nextID_);
  // Events sent before anyone subscribes wait in this queue. Once kFakeQueueCapacity of them are
  // pending, a sender blocks until a subscription takes some.
  auto q = base::MakeChan<Event>(kFakeQueueCapacity);
  sessions_[id] = q;
  all_queues_.push_back(q);
  return id;
}

// Subscriptions to the same session draw from one queue, so an event reaches just one of them and
// is not copied to each.
Result<EventQueue> FakeHarness::Subscribe(const Context& ctx, const std::string& session_id) {
  EventQueue src;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return base::Fail(UnknownSession(session_id));
    src = it->second;
  }
  // A queue of its own lets a subscription end alone: when its ctx is done only this one closes,
  // and the session can be subscribed again.
  auto out = base::MakeChan<Event>(kFakeQueueCapacity);
  std::thread(Forward, src, out, ctx).detach();
  return out;
}

Status FakeHarness::Prompt(const Context& ctx, const std::string& session_id,
                           const std::string& text) {
  return Play(ctx, session_id, text, std::nullopt);
}

// Runs one turn in three steps: record the prompt and choose the run under mu_, run Apply with no
// lock held, then send the events under send_mu_. File changes are thus in place before the first
// event, "session.busy" included. A run with Err fails before Apply and sends nothing.
Status FakeHarness::Play(const Context& ctx, const std::string& session_id, const std::string& text,
                         std::optional<ScriptedRun> own) {
  ScriptedRun run;
  {
    std::lock_guard lock(mu_);
    if (!sessions_.contains(session_id)) return base::Fail(UnknownSession(session_id));
    // Recorded before the script is consulted, so a prompt that finds no run still counts and the
    // message gives its own number: with two runs scripted, the third prompt fails as "prompt 3".
    prompts_.push_back(RecordedPrompt{session_id, text});
    if (own) {
      run = std::move(*own);
    } else {
      if (runs_.empty()) {
        return base::Fail(base::Errorf("fake harness: no scripted run for prompt {}", prompts_.size()));
      }
      // The run is used up here; a later Err, a failed Apply or an ended ctx does not put it back.
      run = std::move(runs_.front());
      runs_.erase(runs_.begin());
    }
  }
  if (run.Err) return base::Fail(*run.Err);
  if (run.Apply) {
    // Apply gets its own thread so that an ended ctx can release the caller. Room for one status
    // lets that thread deliver and finish even when nobody receives any more. Apply itself is not
    // interrupted and may outlive this call, so it must not capture references to the caller's
    // locals.
    auto result = base::MakeChan<Status>(1);
    std::thread([apply = run.Apply, result] { result->Send(apply()); }).detach();
    std::optional<Status> st;
    base::Select()
        .Recv<Status>(*result, [&](std::optional<Status> v) { st = std::move(v); })
        .On(ctx.Done(), [] {})
        .Wait();
    if (!st) return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
    if (!*st) return base::Fail(base::Wrapf(st->error(), "fake harness: apply"));
  }

  // Held for the whole batch, so no other Play or Inject can put an event between those of this
  // run. It is taken only after Apply, so two turns may apply side by side and then send in either
  // order.
  std::lock_guard send_lock(send_mu_);
  EventQueue q;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return base::Ok();  // deleted meanwhile: nothing to send to
    q = it->second;
  }
  std::vector<Event> events;
  if (!run.NoBusy) events.push_back(MustEvent(EventSessionBusy));
  for (auto& ev : run.Events) events.push_back(std::move(ev));
  for (auto& ev : events) {
    // Replaces whatever id the script put in, whereas Inject keeps one that is already set.
    ev.SessionID = session_id;
    bool sent = false;
    base::Select().Send<Event>(*q, std::move(ev), [&] { sent = true; }).On(ctx.Done(), [] {}).Wait();
    // Events sent before ctx ended stay in the queue, so a subscriber can see a turn that breaks
    // off without its last events.
    if (!sent) return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
  }
  return base::Ok();
}

// Sends a single event outside any run. A session id already in ev is kept, so a test can deliver
// an event that names another session. The result is false for an unknown session, otherwise what
// Send reports.
bool FakeHarness::Inject(const std::string& session_id, Event ev) {
  EventQueue q;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return false;
    q = it->second;
  }
  if (ev.SessionID.empty()) ev.SessionID = session_id;
  std::lock_guard send_lock(send_mu_);
  return q->Send(std::move(ev));
}

Status FakeHarness::ReplyPermission(const Context&, const std::string& session_id,
                                    const std::string& request_id, const std::string& reply) {
  std::lock_guard lock(mu_);
  // Recorded even when the preset error is returned. Steer, Notify and PromptSub do it the other
  // way round: with an error set they record nothing.
  replies_.push_back(RecordedReply{session_id, request_id, reply});
  if (reply_err_) return base::Fail(*reply_err_);
  return base::Ok();
}

Status FakeHarness::Abort(const Context& ctx, const std::string& session_id) {
  // An ended context is refused before anything is recorded, so a caller that aborts because its
  // turn's context ended has to pass a live one.
  if (auto err = ctx.Err()) {
    return base::Fail(base::Wrapf(*err, "fake harness: abort with dead context"));
  }
  std::lock_guard lock(mu_);
  if (!sessions_.contains(session_id)) return base::Fail(UnknownSession(session_id));
  aborted_.push_back(session_id);
  return base::Ok();
}

// An unknown id is recorded too and succeeds. The session's queue is not closed here, so its
// subscriptions stay open until their ctx ends or the harness is destroyed.
Status FakeHarness::DeleteSession(const Context&, const std::string& session_id) {
  std::lock_guard lock(mu_);
  if (delete_err_) return base::Fail(*delete_err_);
  deleted_.insert(session_id);
  sessions_.erase(session_id);
  return base::Ok();
}

Result<std::string> FakeHarness::SessionDirectory(const Context&, const std::string& session_id) {
  std::lock_guard lock(mu_);
  if (session_dir_err_) return base::Fail(*session_dir_err_);
  auto it = session_dirs_.find(session_id);
  // A session without a preset directory gives an empty string, not an error.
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

// This and the getters below copy under mu_, so a test can read the result while other threads go
// on prompting.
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

// A preset error is not used up by the call it fails: it applies to each later one until nullopt
// clears it. The other error setters work the same way.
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

// Closes the stream but keeps the session in the table, so it is still known to Abort and
// Subscribe. The forwarding threads see the close and close their subscriptions in turn.
void FakeHarness::EndSession(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it != sessions_.end()) it->second->Close();
}

// ---- demo ----

DemoHarness::DemoHarness(std::filesystem::path repo_dir) : repoDir_(std::move(repo_dir)) {}

namespace {

Status AppendDemoLine(const std::filesystem::path& file, int n) {
  // O_APPEND places each write at the current end of the file, and O_NOFOLLOW makes open fail if
  // the file itself is a symbolic link instead of writing to its target.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    return base::Fail(base::Errorf("open {}: {}", file.string(), std::strerror(errno)));
  }
  std::string line = fmt::format("demo edit {}\n", n);
  std::size_t off = 0;
  // write may take less than it was given. "demo edit 1\n" has 12 bytes; if 5 are taken, off
  // becomes 5 and the next round offers the other 7. After EINTR nothing was written, so off stays
  // and the same bytes are offered again.
  while (off < line.size()) {
    ssize_t w = ::write(fd, line.data() + off, line.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::Fail(base::Errorf("write {}: {}", file.string(), std::strerror(e)));
    }
    off += static_cast<std::size_t>(w);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) {
    return base::Fail(base::Errorf("close {}: {}", file.string(), std::strerror(errno)));
  }
  return base::Ok();
}

}  // namespace

Status DemoHarness::Prompt(const Context& ctx, const std::string& session_id,
                           const std::string& text) {
  int n;
  {
    std::lock_guard lock(demo_mu_);
    // Drawn under a lock of its own, so prompts running at once get different numbers. The number
    // is spent even if Play then refuses the session.
    n = ++turn_;
  }
  ToolRunPayload tool;
  tool.tool = "edit";
  tool.detail = kDemoFile;
  FileEditPayload edit;
  edit.file = kDemoFile;
  edit.kind = "modify";
  MessagePayload msg;
  base::OrderedJson report{{"summary", fmt::format("demo edit {}", n)},
                           {"changed_files", base::OrderedJson::array({kDemoFile})},
                           {"done", true},
                           {"assumptions",
                            base::OrderedJson::array({"demo mode: no real model behind this producer"})}};
  // The fenced json block is what ExtractReport looks for in the text; the ordered JSON type keeps
  // the report's keys in the order given above.
  msg.text = fmt::format("Slice {} done.\n```json\n{}\n```", n, base::DumpCompact(report));
  msg.reasoning = fmt::format("(demo reasoning for slice {} — UI display only)", n);
  msg.final = true;

  // Four events are listed but a subscriber gets five: NoBusy is false below, so Play puts
  // "session.busy" in front.
  std::vector<Event> events{MustEvent(EventToolRun, tool), MustEvent(EventFileEdited, edit),
                            MustEvent(EventMessage, msg), MustEvent(EventSessionIdle)};
  std::filesystem::path file = repoDir_ / kDemoFile;
  // The path and the number are captured by value because the apply thread may still run after
  // this call was cancelled and has returned.
  ScriptedRun run{std::move(events), [file, n] { return AppendDemoLine(file, n); }, std::nullopt, false};
  return Play(ctx, session_id, text, std::move(run));
}

// Refuses for any id and changes nothing, so the session keeps its queue and can be prompted
// again.
Status DemoHarness::DeleteSession(const Context&, const std::string&) {
  return base::Fail(ErrHarnessUnavailable());
}

std::unique_ptr<FakeHarness> NewFakeHarness() { return std::make_unique<FakeHarness>(); }

std::unique_ptr<DemoHarness> NewDemoHarness(std::filesystem::path repo_dir) {
  return std::make_unique<DemoHarness>(std::move(repo_dir));
}

}  // namespace dovrik::harness
