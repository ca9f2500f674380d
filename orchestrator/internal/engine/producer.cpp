/*
 * Turns the events of an agent's turn into what the user sees live and what the turn records. The
 * stream gathers message text by message id and writes it when the message is done or at a flush,
 * while tool runs, edits and the end of the turn become entries at once. All entries pass through
 * producerEntry, which masks secrets before anything is stored or sent. Permission questions are
 * answered on threads of their own, which share the remembered "always" answers under a lock, and
 * the destructor waits for them. The end-of-turn step has to know whether the stream already wrote
 * something, or the same text would appear twice.
 */
#include "engine/producer.h"

#include <algorithm>
#include <array>
#include <thread>

#include <fmt/format.h>

#include "base/thread_start.h"
#include "credentials/credentials.h"
#include "engine/engine.h"
#include "harness/report.h"
#include "logging/log.h"

namespace dovrik::engine {

namespace {

using namespace std::chrono_literals;

// Looked for as substrings of a lowered pattern, so the words here must be in lower case. A match
// may be wider than the word, as ".db" in "notes.dbx", which costs the user a question and nothing
// more.
constexpr std::array<std::string_view, 9> kRiskyWords = {
    ".env", ".db", ".sqlite", "psql", "mysql", "sqlite3", "mongosh", "printenv", "dotenv"};
constexpr std::string_view kAlwaysPrefix = "이 태스크 동안 다시 묻지 않음 — ";
// Replies are sent on the background context, which has no deadline of its own, so this is what
// keeps a stuck harness from holding the thread.
constexpr auto kReplyTimeout = 10s;

// The part of a full text not shown yet.
std::string delta(const std::string& now, const std::string& before) {
  // With "Hel" shown and "Hello" now, the answer is "lo". A text that does not continue the
  // earlier one, say "Jello", is returned whole.
  if (now == before) return "";
  if (!before.empty() && now.starts_with(before)) return now.substr(before.size());
  return now;
}

std::string lower(std::string s) {
  // The character is taken as unsigned because tolower is undefined for negative values, which the
  // bytes of Korean text would be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// With actor "helper", permission "bash" and patterns "ls" and "pwd" this gives "helper — bash ls,
// pwd"; without actor and patterns the permission's name stands alone.
std::string displayText(const model::PermissionRequest& req) {
  std::string text = req.permission;
  if (!req.patterns.empty()) {
    text += " ";
    for (std::size_t i = 0; i < req.patterns.size(); ++i) {
      if (i > 0) text += ", ";
      text += req.patterns[i];
    }
  }
  if (!req.actor.empty()) text = req.actor + " — " + text;
  return text;
}

// Tells the end of a sub-session from other ways a context can end, because only then is a
// question dropped without a reply.
bool endedBySubsession(const Context& ctx) {
  auto cause = ctx.Cause();
  return cause && cause->Is(ErrSubsessionEnded());
}

// Only the task id is read when an answerer records a marker.
model::Task taskRef(const std::string& id) {
  model::Task t;
  t.id = id;
  return t;
}

}  // namespace

// The plan file the agent keeps for the work plan is bookkeeping, not an edit to show.
bool isPlanFilePath(std::string path) {
  // Blanks around the path are ignored; a path of blanks alone becomes empty and matches nothing.
  auto b = path.find_first_not_of(" \t\r\n");
  auto e = path.find_last_not_of(" \t\r\n");
  path = b == std::string::npos ? "" : path.substr(b, e - b + 1);
  std::replace(path.begin(), path.end(), '\\', '/');
  auto slash = path.rfind('/');
  // The search starts at the last slash, so a folder whose name contains ".tmp-" does not cut the
  // path: "a.tmp-1/.dovrik/plan.json" stays whole, while ".dovrik/plan.json.tmp-8812" loses its
  // ending. The backslashes must be turned before this, or a Windows path would have no slash to
  // find.
  auto tmp = path.find(".tmp-", slash == std::string::npos ? 0 : slash);
  if (tmp != std::string::npos) path.resize(tmp);
  constexpr std::string_view kPlan = ".dovrik/plan.json";
  // The slash in front of the suffix demands a whole folder name, so "x.dovrik/plan.json" is not
  // taken for the plan.
  return path == kPlan || path.ends_with("/" + std::string(kPlan));
}

// An empty answer means that the step's list named nothing but plan files, and the caller then
// shows no edit. For a list of the plan file and "a.txt" the answer is "a.txt".
std::string editedFile(const harness::FileEditPayload& p) {
  if (p.files.empty()) return p.file;
  for (const auto& f : p.files) {
    if (!f.empty() && !isPlanFilePath(f)) return f;
  }
  return "";
}

// The cause a context must be cancelled with for endedBySubsession to recognize it; another error
// with the same text is not meant to stand in for it.
const base::Error& ErrSubsessionEnded() {
  static const base::Error e = base::Error::Sentinel("sub-session ended");
  return e;
}

// Takes off one leading prefix, so "dovrik_web_search" and "web_search" are treated alike by the
// grouping and by the web search entry.
std::string toolBaseName(const std::string& tool) {
  constexpr std::string_view kPrefix = "dovrik_";
  if (tool.starts_with(kPrefix)) return tool.substr(kPrefix.size());
  return tool;
}

// A name missing from the table counts as "mcp", so a new built-in tool has to be added here or it
// will be grouped with the external ones.
std::string toolGroup(const std::string& tool) {
  static const std::map<std::string, std::string, std::less<>> kGroups = {
      {"bash", "command"},     {"shell", "command"},     {"edit", "change"},
      {"patch", "change"},     {"write", "change"},      {"create_document", "change"},
      {"glob", "search"},      {"grep", "search"},       {"webfetch", "search"},
      {"websearch", "search"}, {"web_search", "search"}, {"read", "tool"},
      {"task", "tool"},        {"execute", "tool"},      {"question", "tool"},
      {"subagent", "tool"},    {"todowrite", "tool"},
  };
  auto it = kGroups.find(toolBaseName(tool));
  return it == kGroups.end() ? "mcp" : it->second;
}

// A false answer makes answerPermission grant the request once without asking. Patterns are
// examined only for the four kinds named below; a request to leave the work folder needs the user
// whatever its patterns say.
bool permissionNeedsHuman(const model::PermissionRequest& req) {
  // Reaching outside the work folder is never granted without the user.
  if (req.permission == "external_directory") return true;
  if (req.permission != "bash" && req.permission != "edit" && req.permission != "read" &&
      req.permission != "shell") {
    return false;
  }
  for (const auto& pattern : req.patterns) {
    // The harmless template file is taken out, so a command that also names a real secret still
    // asks.
    std::string p = lower(pattern);
    constexpr std::string_view kTemplate = ".env.example";
    // Each search resumes where the last piece was taken out, since the rest of the text has moved
    // up to that place. "cp .env.example .env" still holds ".env" afterwards and asks, while "cat
    // .env.example" is left as "cat " and does not.
    for (auto at = p.find(kTemplate); at != std::string::npos; at = p.find(kTemplate, at)) {
      p.erase(at, kTemplate.size());
    }
    for (auto word : kRiskyWords) {
      if (p.find(word) != std::string::npos) return true;
    }
    // This check gets the pattern as it came, with its upper case and the template name, not the
    // shortened copy.
    if (credentials::CommandNamesCredential(pattern)) return true;
  }
  return false;
}

// An entry that cannot be built is logged and dropped, and the turn goes on. Write new entries
// through here, so that the copy kept in the turn and the one sent to the sink are both masked.
void producerEntry(Engine& e, const model::Task& task, model::Turn& turn,
                   const model::EntryType& type, const Result<std::string>& payload) {
  if (!payload) {
    logging::Printf("engine: dropping {} entry: {}", type, payload.error().message());
    return;
  }
  auto entry = model::NewEntryRaw(task.id, turn.n, model::LaneProducer, type,
                                  maskSecrets(e, *payload), model::Time::Now());
  if (!entry) {
    logging::Printf("engine: dropping {} entry: {}", type, entry.error().message());
    return;
  }
  // The turn takes its copy first, because the next line moves the entry away.
  turn.producer_events.push_back(*entry);
  e.sink().Emit(std::move(*entry));
}

// ---- the stream ----

void producerStream::handle(const harness::Event& ev) {
  // Event types other than these three are ignored here, and a payload that does not decode is
  // dropped without a word.
  if (ev.Type == harness::EventMessageDelta) {
    harness::MessageDeltaPayload p;
    if (!harness::DecodePayload(ev.Payload, p)) return;
    stream(p.message_id, p.part_id, p.kind, p.text);
  } else if (ev.Type == harness::EventMessage) {
    harness::MessagePayload p;
    if (!harness::DecodePayload(ev.Payload, p)) return;
    absorb(p.text, p.reasoning, p.final, p.part_id, p.message_id);
  } else if (ev.Type == harness::EventMessageDone) {
    harness::MessageDonePayload p;
    if (!harness::DecodePayload(ev.Payload, p)) return;
    // Text that came without a message id was never gathered under one, so there is nothing to
    // commit for it.
    if (!p.message_id.empty()) commit(p.message_id, p.successful);
  }
}

void producerStream::stream(const std::string& message_id, const std::string&,
                            const std::string& kind, const std::string& text) {
  if (text.empty()) return;
  // Set by the first non-empty delta and never cleared: from then on absorb stops sending its own
  // deltas, which would repeat the same text.
  saw_delta_ = true;
  e_.sink().ProducerDelta(task_.id, message_id, kind == "reasoning" ? "reasoning" : "text", text);
}

// The text given here is the whole of a part so far, not a piece of it. Each part's last full text
// is remembered and only the growth is added to the message: "Hel" and then "Hello" gather "Hel"
// and "lo".
void producerStream::absorb(const std::string& text, const std::string& reasoning, bool,
                            const std::string& part_id, const std::string& message_id) {
  // Keeps the order in which messages first appeared, for flush. Since commit empties the maps, an
  // id can be listed twice; the second commit then finds no text and writes nothing.
  if (!message_id.empty() && !text_.contains(message_id) && !reasoning_.contains(message_id)) {
    order_.push_back(message_id);
  }
  auto take = [&](const std::string& full, std::map<std::string, std::string>& parts,
                  std::map<std::string, std::string>& gathered, std::string_view kind) {
    if (full.empty()) return;
    std::string d = delta(full, parts[part_id]);
    if (d.empty()) return;
    // The part's text outlives the commit of its message, so a repeat of the same full text
    // afterwards yields an empty difference and is not recorded again.
    parts[part_id] = full;
    if (!message_id.empty()) gathered[message_id] += d;
    // Gathering goes on even when the live deltas came by the other way, because the entry is
    // written from the gathered text.
    if (!saw_delta_) e_.sink().ProducerDelta(task_.id, message_id, kind, d);
  };
  take(text, part_text_, text_, "text");
  take(reasoning, part_reasoning_, reasoning_, "reasoning");
}

// Takes the gathered text out of the maps before writing, which makes a second call for the same
// message do nothing. The reasoning is written ahead of the answer it led to.
void producerStream::commit(const std::string& message_id, bool finished) {
  std::string reasoning, text;
  if (auto it = reasoning_.find(message_id); it != reasoning_.end()) {
    reasoning = std::move(it->second);
    reasoning_.erase(it);
  }
  if (auto it = text_.find(message_id); it != text_.end()) {
    text = std::move(it->second);
    text_.erase(it);
  }
  if (reasoning.empty() && text.empty()) return;
  if (!reasoning.empty()) {
    committed_ = true;
    producerEntry(e_, task_, turn_, model::EntryProducerReasoning,
                  base::Marshal(model::ReasoningPayload{reasoning}));
  }
  // The report is cut out of the text and gets its own entry at the end of the turn. A message
  // that was nothing but a report leaves no rest, so no message entry is written for it.
  auto extracted = harness::ExtractReport(text);
  if (!extracted.rest.empty()) {
    committed_ = true;
    model::ActivityPayload a;
    a.kind = "message";
    a.detail = extracted.rest;
    a.status = finished ? model::ActivityDone : model::ActivityFailed;
    a.report = extracted.found;
    producerEntry(e_, task_, turn_, model::EntryActivity, base::Marshal(a));
  }
}

void producerStream::flush() {
  // Messages already committed when they were done are still listed but hold no text, so only the
  // unfinished ones are written, in order of first appearance.
  for (const auto& id : order_) commit(id);
  order_.clear();
}

// ---- events ----

producerEvents::~producerEvents() { waitPermissionWork(); }

std::unique_ptr<ProducerStream> producerEvents::newProducerStream(model::Task& task,
                                                                  model::Turn& turn) {
  return std::make_unique<producerStream>(e_, task, turn);
}

// Message events are not handled here but by the stream. Tool runs and edits are recorded,
// progress only updates the live view, and a permission question starts a thread so that the event
// loop is not held up while the user decides.
void producerEvents::emitProducerEvent(const Context& turn_ctx, model::Task& task,
                                       model::Turn& turn, const harness::Event& ev) {
  if (ev.Type == harness::EventToolRun) {
    harness::ToolRunPayload p;
    if (!harness::DecodePayload(ev.Payload, p)) return;
    model::ActivityPayload a;
    // A run the turn's end cut short is in the state its live output ends in.
    a.status = p.stopped  ? engine_api::ToolStopped
               : p.failed ? model::ActivityFailed
                          : model::ActivityDone;
    // A web search has its own kind and shows only its detail, without tool name, group or timing.
    if (toolBaseName(p.tool) == "web_search") {
      a.kind = "web-search";
      a.detail = p.detail;
    } else {
      a.kind = "tool-run";
      a.detail = p.detail.empty() ? p.tool : p.tool + " " + p.detail;
      a.tool = p.tool;
      a.group = toolGroup(p.tool);
      a.full = p.full;
      a.duration_ms = p.duration_ms;
      a.exit = p.exit;
      a.lines = p.lines;
      a.call_id = p.call_id;
    }
    producerEntry(e_, task, turn, model::EntryActivity, base::Marshal(a));
  } else if (ev.Type == harness::EventFileEdited) {
    harness::FileEditPayload p;
    if (!harness::DecodePayload(ev.Payload, p)) return;
    std::string path = editedFile(p);
    // Nothing but the plan file was touched, so there is no edit to show.
    if (path.empty()) return;
    model::ActivityPayload a;
    a.kind = "file-edit";
    a.detail = path;
    a.status = model::ActivityDone;
    producerEntry(e_, task, turn, model::EntryActivity, base::Marshal(a));
  } else if (ev.Type == harness::EventToolProgress) {
    harness::ToolProgressPayload p;
    if (!harness::DecodePayload(ev.Payload, p)) return;
    if (auto* live = e_.live()) live->Update(task.id, p);
  } else if (ev.Type == harness::EventPermissionAsked) {
    harness::PermissionAskedPayload p;
    if (!harness::DecodePayload(ev.Payload, p)) return;
    model::PermissionRequest req;
    req.id = p.id;
    req.permission = p.permission;
    req.patterns = p.patterns.value_or(std::vector<std::string>{});
    req.actor = p.actor;
    {
      std::lock_guard lock(work_mu_);
      // Counted before the thread starts; if the thread did it, waitPermissionWork could see zero
      // and return while an answer was still about to begin.
      ++permission_work_;
    }
    auto done = [this] {
      std::lock_guard lock(work_mu_);
      --permission_work_;
      // Notified while the lock is held: the waiter may be the destructor, so a thread must not
      // touch this object once it has let go of the mutex.
      work_cv_.notify_all();
    };
    // The id, the turn number and the request are copied into the thread, because the task and
    // turn references need not last until the user answers.
    auto started = base::StartThread(
        [this, turn_ctx, task_id = task.id, n = turn.n, req, session = p.session_id, done] {
          answerPermission(turn_ctx, task_id, n, req, session);
          done();
        });
    if (started) {
      // A detached thread cannot be joined, so the count is the one way to wait for it.
      started->detach();
      return;
    }
    // The question cannot wait for the user without a thread of its own: it is refused, which
    // never grants anything, and the user is told why.
    refuseUnasked(task, turn.n, req, p.session_id, started.error());
    // No thread will lower the count on this path, and without this call the destructor would wait
    // forever.
    done();
  }
}

// Writes the text first, then the report, then the marker that says how the turn ended, so the
// marker comes below what it refers to.
void producerEvents::emitProducerDone(model::Task& task, model::Turn& turn,
                                      const harness::TurnResult& result, bool committed) {
  // Text the stream has committed is not written again; the result's own text fills in when no
  // message was recorded.
  if (!committed) {
    if (!result.Reasoning.empty()) {
      producerEntry(e_, task, turn, model::EntryProducerReasoning,
                    base::Marshal(model::ReasoningPayload{result.Reasoning}));
    }
    if (!result.Message.empty()) {
      model::ActivityPayload a;
      a.kind = "message";
      a.detail = result.Message;
      // Text of a turn that failed on the way is what arrived before the failure, not an answer.
      a.status = result.DoneClass == model::DoneError ? model::ActivityFailed : model::ActivityDone;
      a.report = result.Report.has_value();
      producerEntry(e_, task, turn, model::EntryActivity, base::Marshal(a));
    }
  }
  // Written whether or not text was committed, since commit takes the report out of the message
  // and leaves the writing of it to this step.
  if (result.Report) {
    producerEntry(e_, task, turn, model::EntryCompletionReport, base::Marshal(*result.Report));
  }
  if (result.DoneClass == model::DonePremature) {
    e_.marker(task, turn.n, model::MarkerProducerPremature, "");
  } else if (result.DoneClass == model::DoneForcedIncomplete) {
    e_.marker(task, turn.n, model::MarkerProducerCapped, result.CapReason);
  } else if (result.DoneClass == model::DoneError) {
    if (result.LoginRequired) {
      e_.marker(task, turn.n, model::MarkerLoginRequired, result.ErrorMessage);
      if (result.Failure) e_.noteErrorShown(task.id, *result.Failure);
    } else if (!result.ErrorMessage.empty()) {
      // A failure without details is built from the message alone, so the marker carries a
      // RunError in both cases.
      model::RunError failure =
          result.Failure ? *result.Failure : model::NewRunError(result.ErrorMessage, "", 0);
      e_.errorMarker(task, turn.n, model::MarkerProducerError, failure.message, failure);
    }
  }
}

void producerEvents::waitPermissionWork() {
  // Returns at once when no question is open; otherwise it lasts until the slowest answer has been
  // delivered or given up.
  std::unique_lock lock(work_mu_);
  work_cv_.wait(lock, [&] { return permission_work_ == 0; });
}

// ---- permission answers ----

void producerEvents::answerPermission(const Context& turn_ctx, const std::string& task_id,
                                      std::int64_t turn, const model::PermissionRequest& req,
                                      const std::string& session_id) {
  // One name for each task, claimed before anything is decided and held until the reply is done.
  // An "always" is therefore stored before the claim is released, and the next question that gets
  // the claim finds it.
  const std::string resource = "permission/" + task_id;
  const model::Task task = taskRef(task_id);
  const std::string text = displayText(req);

  auto reply = [&](const std::string& answer, const std::string& kind, const std::string& detail) {
    // The answer must reach the agent even when the turn has just ended.
    auto [rctx, cancel] = base::WithTimeout(Context::Background(), kReplyTimeout);
    // Having no harness is treated like a failed delivery, so both end in the same marker.
    Status st = e_.harness() != nullptr
                    ? e_.harness()->ReplyPermission(rctx, session_id, req.id, answer)
                    : base::Fail(harness::ErrHarnessUnavailable());
    cancel();
    // A failed delivery replaces the planned marker: the user must not read "allowed" when the
    // agent never got the answer. An empty kind means that a delivered answer leaves no marker.
    if (!st) {
      e_.marker(task, turn, model::MarkerPermissionFailed,
                fmt::format("권한 응답 전달 실패 — {}: {}", text, st.error().message()));
    } else if (!kind.empty()) {
      e_.marker(task, turn, kind, detail);
    }
  };

  auto claimed = permission_resources_.acquire(turn_ctx, {{resource, true}});
  if (!claimed) {
    // With the sub-session gone the question is dropped without reply or marker; after other
    // failures the agent still gets a refusal, so that it does not wait on.
    if (endedBySubsession(turn_ctx)) return;
    reply(model::ChoiceReject, "", "");
    return;
  }
  if (!permissionNeedsHuman(req)) {
    reply(model::ChoiceOnce, "", "");
  } else if (alwaysAllowed(task_id, req)) {
    // The agent is told "once" even for a standing permission. The memory is kept here, so the
    // agent asks again each time and every use leaves a marker.
    reply(model::ChoiceOnce, model::MarkerPermissionAllowed, std::string(kAlwaysPrefix) + text);
  } else {
    // Blocks this thread until the user answers or the turn's context ends, which comes back as a
    // failure.
    auto answer = e_.gate().DecidePermission(turn_ctx, task_id, req);
    if (!answer) {
      // This early way out has to release the claim itself, as the release at the end of the
      // method is not reached.
      if (endedBySubsession(turn_ctx)) {
        (*claimed)();
        return;
      }
      reply(model::ChoiceReject, model::MarkerPermissionDenied, "대기 중 중단됨 — " + text);
    } else if (*answer == model::ChoiceAlways) {
      // Remembered before the reply is sent, so the choice stands for the task even if this
      // delivery fails.
      rememberAlways(task_id, req);
      reply(model::ChoiceOnce, model::MarkerPermissionAllowed, std::string(kAlwaysPrefix) + text);
    } else if (*answer == model::ChoiceReject) {
      reply(model::ChoiceReject, model::MarkerPermissionDenied, text);
    } else {
      reply(model::ChoiceOnce, model::MarkerPermissionAllowed, text);
    }
  }
  (*claimed)();
}

void producerEvents::refuseUnasked(const model::Task& task, std::int64_t turn,
                                   const model::PermissionRequest& req,
                                   const std::string& session_id, const base::Error& why) {
  logging::Printf("producer: 권한 질문 {} 을 처리할 스레드를 만들지 못해 거절한다: {}", req.id,
                  why.message());
  // Runs on the thread that handles the events, for want of another, so the timeout also limits
  // how long the turn is held up.
  auto [rctx, cancel] = base::WithTimeout(Context::Background(), kReplyTimeout);
  Status st = e_.harness() != nullptr
                  ? e_.harness()->ReplyPermission(rctx, session_id, req.id, model::ChoiceReject)
                  : base::Fail(harness::ErrHarnessUnavailable());
  cancel();
  std::string text = fmt::format(
      "권한 요청을 처리할 스레드를 만들지 못해 묻지 않고 거절했어요 — {}", displayText(req));
  // The refusal marker is written even when the reply was not delivered, with the reason added to
  // the same text instead of a second marker.
  if (!st) text += fmt::format(" (응답 전달 실패: {})", st.error().message());
  e_.marker(task, turn, model::MarkerPermissionDenied, text);
}

bool producerEvents::alwaysAllowed(const std::string& task_id,
                                   const model::PermissionRequest& req) {
  // Questions of different tasks can be on different threads at once, so the shared set is read
  // and changed only under this lock.
  std::lock_guard lock(perm_mu_);
  return perm_always_.contains(task_id + "\n" + req.Key());
}

void producerEvents::rememberAlways(const std::string& task_id,
                                    const model::PermissionRequest& req) {
  std::lock_guard lock(perm_mu_);
  // The key is the task id, a line feed and the request's own key, which forgetTaskPermissions
  // relies on to find a task's answers.
  perm_always_.insert(task_id + "\n" + req.Key());
}

void producerEvents::forgetTaskPermissions(const std::string& task_id) {
  std::lock_guard lock(perm_mu_);
  // The line feed closes the id, so forgetting "t1" leaves the answers of "t10" alone.
  const std::string prefix = task_id + "\n";
  // The set is sorted, so the keys of one task stand together: the loop starts at the first of
  // them and stops at the first key with another prefix.
  for (auto it = perm_always_.lower_bound(prefix);
       it != perm_always_.end() && it->starts_with(prefix);) {
    // Erasing makes the old iterator invalid, so the loop goes on from the one that erase returns.
    it = perm_always_.erase(it);
  }
}

}  // namespace dovrik::engine
