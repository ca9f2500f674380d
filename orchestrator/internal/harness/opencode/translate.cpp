/*
 * Turns the agent server's events for one subscribed session into the harness's own events. The
 * entry point is v2State::handle: it picks a branch by type, updates the state and returns the
 * events in the order they are to be sent. Text parts, tool calls, jobs, inbox entries and child
 * sessions are remembered between events, and maybeIdle consults that state before it reports the
 * session idle. With tracking on, a child session gets a v2State of its own, whose events are
 * restamped with the parent's session and the child's id. A turn gate, if given, holds back the
 * idle event while a reserved turn is pending.
 */
#include "harness/opencode/translate.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>

#include "agentbox/shell_names.h"
#include "base/json.h"
#include "base/utf8.h"
#include "harness/opencode/compat.h"
#include "harness/opencode/wire.h"

namespace dovrik::harness::opencode {

// ---- turn gate ----

bool v2TurnGate::reserve() {
  // The check and the count share one lock, so a turn is either counted before closeIfIdle looks
  // or refused after it closed. The caller must not go on with the turn when this returns false.
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++pending_;
  return true;
}

// Gives back a reservation whose turn will not come. An arrived turn comes with an inbox event,
// but a released one brings none, so the kick tells the listener that the count has changed. It is
// sent after the lock is dropped.
void v2TurnGate::release() {
  {
    std::lock_guard lock(mu_);
    if (pending_ > 0) --pending_;
  }
  kick_->TrySend(true);  // a kick already waiting is enough
}

void v2TurnGate::arrived() {
  std::lock_guard lock(mu_);
  // inboxEnqueued calls this for every user item, also for those nobody reserved, so the count is
  // kept from falling below zero.
  if (pending_ > 0) --pending_;
}

// Closing happens in the same locked step as the test for pending turns. On false the gate stays
// open and the caller has to ask again later.
bool v2TurnGate::closeIfIdle() {
  std::lock_guard lock(mu_);
  if (pending_ > 0) return false;
  closed_ = true;
  return true;
}

void v2TurnGate::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

int v2TurnGate::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

bool v2TurnGate::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- records ----

base::Status decodeSessionData(std::string_view data, v2SessionData& d) {
  // One record serves all the session events, and a field that an event lacks keeps its default.
  // Input, metadata and error stay raw JSON, because their shape depends on the tool or event and
  // is decoded where it is needed.
  return base::DecodeObject(data, base::JsonKeys::kFold, [&](base::JsonIn& f) {
    f("sessionID", d.sessionID)("assistantMessageID", d.assistantMessageID);
    f("ordinal", d.ordinal)("delta", d.delta)("text", d.text)("inboxID", d.inboxID);
    f("id", d.id)("name", d.name).Raw("input", d.input).Raw("metadata", d.metadata);
    f("files", d.files)("finish", d.finish)("reason", d.reason);
    f.Raw("error", d.error)("cost", d.cost);
    // Tokens that are absent or null leave d.tokens unset, so no usage is reported. Any other
    // value that is not an object fails the whole record, and handle then ignores the event.
    if (const base::OrderedJson* t = f.Find("tokens"); t != nullptr && !t->is_null()) {
      if (!t->is_object()) {
        f.Fail("json: cannot unmarshal tokens");
        return;
      }
      base::JsonIn tf(*t, "", base::JsonKeys::kFold);
      v2SessionData::Tokens tok;
      tf("input", tok.input)("output", tok.output)("reasoning", tok.reasoning);
      if (const base::OrderedJson* c = tf.Find("cache"); c != nullptr && c->is_object()) {
        base::JsonIn cf(*c, "", base::JsonKeys::kFold);
        cf("read", tok.cache_read)("write", tok.cache_write);
        // Nested readers keep their errors to themselves, so each one is handed up by hand;
        // otherwise a malformed number inside would pass unnoticed.
        if (cf.Err()) f.Fail(cf.Err()->message());
      }
      if (tf.Err()) f.Fail(tf.Err()->message());
      d.tokens = tok;
    }
  });
}

namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }

// One spelling per file, so that a call's path and the step's list of the same file compare equal.
std::string sameFile(const std::string& path) {
  // The normalising works on the text alone: "/w/a/../b.txt" becomes "/w/b.txt". The file need not
  // exist, and links are not resolved.
  return std::filesystem::path(path).lexically_normal().string();
}

struct AgentError {
  std::string type, message, body;
  std::int64_t status = 0;
};

}  // namespace

// Rebuilds the agent's error in the shape ParseRunError reads and lets that classify it first.
// Only when the kind stays unknown does the agent's own error type decide, through the table
// below.
model::RunError v2RunError(std::string_view error) {
  AgentError e;
  bool ok = !error.empty() &&
            base::DecodeObject(error, base::JsonKeys::kFold, [&](base::JsonIn& f) {
              f("type", e.type)("message", e.message)("status", e.status);
              if (const base::OrderedJson* r = f.Find("response"); r && r->is_object()) {
                base::JsonIn rf(*r, "", base::JsonKeys::kFold);
                rf("body", e.body);
                if (rf.Err()) f.Fail(rf.Err()->message());
              }
            }).has_value();
  // A missing or undecodable error still gives a RunError, with empty text and status 0, so the
  // caller always has something to report.
  if (!ok) return model::NewRunError("", "", 0);
  base::OrderedJson body = base::OrderedJson::object();
  body["message"] = e.message;
  body["type"] = e.type;
  body["statusCode"] = e.status;
  body["responseBody"] = e.body;
  model::RunError re = model::ParseRunError(base::DumpPlain(body), e.status);
  if (re.kind != model::RunErrUnknown) return re;
  static const std::map<std::string, std::pair<const char*, int>> kByType = {
      // -1: keep the retry flag as classified.
      {"provider.auth", {model::RunErrAPIAuth, 0}},
      {"provider.quota", {model::RunErrUsageLimit, 0}},
      {"provider.go-limit", {model::RunErrUsageLimit, 0}},
      {"provider.free-limit", {model::RunErrUsageLimit, 0}},
      {"provider.budget-limit", {model::RunErrUsageLimit, 0}},
      {"provider.chatgpt-limit", {model::RunErrUsageLimit, 0}},
      {"provider.model-budget-limit", {model::RunErrUsageLimit, 0}},
      {"provider.chatgpt-workspace-limit", {model::RunErrUsageLimit, 0}},
      {"provider.no-route", {model::RunErrRequest, 0}},
      {"provider.content-filter", {model::RunErrRequest, 0}},
      {"provider.invalid-output", {model::RunErrRequest, 0}},
      {"provider.invalid-request", {model::RunErrRequest, 0}},
      {"provider.unsupported-operation", {model::RunErrRequest, 0}},
      {"provider.timeout", {model::RunErrTimeout, -1}},
      {"provider.internal", {model::RunErrServer, -1}},
      {"provider.transport", {model::RunErrNetwork, -1}},
      {"provider.rate-limit", {model::RunErrRateLimit, -1}},
  };
  // For "provider.quota" the kind becomes a usage limit and retrying is switched off; for
  // "provider.timeout" only the kind changes. A type missing from the table leaves the error
  // unknown.
  if (auto it = kByType.find(e.type); it != kByType.end()) {
    re.kind = it->second.first;
    if (it->second.second == 0) re.retryable = false;
  }
  return re;
}

model::RunError v2RetryError(std::string_view message) {
  std::int64_t status = v2StatusFromMessage(message);
  const std::string m = base::ToLowerASCII(message);
  // The wording counts only when the message yields no status. It is compared in lower case, so
  // "Too Many Requests" becomes 429 as well.
  if (status == 0 && (m.find("rate limit") != std::string::npos ||
                      m.find("too many requests") != std::string::npos)) {
    status = 429;
  }
  model::RunError re = model::NewRunError(message, "", status);
  // The agent asks again only after a failure it takes for a passing one of the provider's: of
  // those, one without a known cause is the provider's service failing.
  if (re.kind == model::RunErrUnknown) re.kind = model::RunErrServer;
  return re;
}

// Prefers the cleaned message and falls back to the error's type. An empty result tells toolEnded
// to describe the call by its input instead.
std::string v2ToolError(std::string_view error) {
  if (error.empty()) return "";
  std::string type, message;
  if (!base::DecodeObject(error, base::JsonKeys::kFold,
                          [&](base::JsonIn& f) { f("type", type)("message", message); })) {
    return "";
  }
  std::string_view trimmed = base::TrimSpace(message);
  if (!trimmed.empty()) return model::CleanErrorMessage(trimmed);
  return type;
}

// Decides which inbox entries hold back the idle event until they are delivered: user messages,
// and synthetic ones that open with a background result. Only the start of the tag is checked
// here, so a result of another kind holds the session too, though subResult makes no event of it.
// Undecodable data counts as not waking.
bool v2InboxWakes(std::string_view data) {
  std::string type, text;
  auto st = base::DecodeObject(data, base::JsonKeys::kFold, [&](base::JsonIn& f) {
    const base::OrderedJson* item = f.Find("item");
    if (item == nullptr || !item->is_object()) return;
    base::JsonIn itf(*item, "", base::JsonKeys::kFold);
    itf("type", type);
    if (const base::OrderedJson* p = itf.Find("payload"); p && p->is_object()) {
      base::JsonIn pf(*p, "", base::JsonKeys::kFold);
      pf("text", text);
    }
  });
  if (!st) return false;
  if (type == "user") return true;
  return type == "synthetic" && StartsWith(base::TrimSpace(text), "<background-result");
}

// ---- state ----

v2State::v2State(std::string session, std::string directory, v2ShellRunner* runner,
                 std::shared_ptr<v2TurnGate> gate, std::function<Clock::time_point()> now)
    : session_(std::move(session)),
      directory_(std::move(directory)),
      runner_(runner),
      now_(std::move(now)),
      gate_(std::move(gate)) {}

// A clock passed to the constructor replaces the steady clock, and child states are given the same
// one.
v2State::Clock::time_point v2State::clock() const { return now_ ? now_() : Clock::now(); }

template <class T>
void v2State::emit(std::vector<Event>& out, std::string_view type, const T& payload) {
  if (auto ev = marshalEvent(type, session_, payload)) out.push_back(std::move(*ev));
}

void v2State::emit(std::vector<Event>& out, std::string_view type) {
  Event ev;
  ev.Type = std::string(type);
  ev.SessionID = session_;
  out.push_back(std::move(ev));
}

// With the directory "/w", "src/../a.txt" becomes "/w/a.txt". An absolute path is returned
// untouched, not normalised, which is why comparisons go through sameFile.
std::string v2State::abs(const std::string& path) const {
  if (path.empty() || directory_.empty()) return path;
  std::filesystem::path p(path);
  if (p.is_absolute()) return path;
  return (std::filesystem::path(directory_) / p).lexically_normal().string();
}

v2Part& v2State::part(const v2SessionData& d, const std::string& kind) {
  // The kind belongs to the key because text and reasoning of one message may share an ordinal:
  // "m1/text/0" and "m1/reasoning/0" are two parts. order_ records the first appearance, and flush
  // follows that order.
  std::string key = fmt::format("{}/{}/{}", d.assistantMessageID, kind, d.ordinal);
  auto it = parts_.find(key);
  if (it == parts_.end()) {
    it = parts_.emplace(key, v2Part{d.assistantMessageID, key, kind, "", false}).first;
    order_.push_back(key);
  }
  return it->second;
}

void v2State::message(const v2Part& p, std::vector<Event>& out) {
  // A part without text gives no event, so flushing one that was started but never filled stays
  // silent.
  if (p.text.empty()) return;
  MessagePayload m;
  if (p.kind == "reasoning") {
    m.reasoning = p.text;
  } else {
    m.text = p.text;
  }
  m.part_id = p.partID;
  m.message_id = p.messageID;
  emit(out, EventMessage, m);
}

// Forgets the picked parts and sends those that never got their end event. A part that has ended
// was sent at that moment, and sending it here would repeat the message.
void v2State::flush(const std::function<bool(const v2Part&)>& pick, std::vector<Event>& out) {
  std::vector<std::string> kept;
  for (const auto& key : order_) {
    auto it = parts_.find(key);
    if (it == parts_.end()) continue;
    if (pick(it->second)) {
      if (!it->second.ended) message(it->second, out);
      parts_.erase(it);
    } else {
      kept.push_back(key);
    }
  }
  order_ = std::move(kept);
}

// Gives the idle event once the last execution has succeeded and nothing else is open: no run, no
// job, no undelivered waking entry and no started child without a result. It is asked again after
// the events that can remove one of these.
std::optional<Event> v2State::maybeIdle() {
  if (!succeeded_ || running_ || !jobs_.empty() || !inbox_.empty()) return std::nullopt;
  for (const auto& [id, c] : children_) {
    if (c.started && !c.done) return std::nullopt;
  }
  // This stays the last test because it closes the gate when it succeeds. Placed earlier, it could
  // refuse new turns although a job or child still keeps the session busy.
  if (gate_ && !gate_->closeIfIdle()) return std::nullopt;
  // Cleared so that one success is reported once; a later delivery or job end cannot bring a
  // second idle event.
  succeeded_ = false;
  Event ev;
  ev.Type = std::string(EventSessionIdle);
  ev.SessionID = session_;
  return ev;
}

std::vector<Event> v2State::handle(std::string_view event_id, std::string_view type,
                                   std::string_view data) {
  std::vector<Event> out;
  // The three types handled first carry data of their own shape and may concern other sessions, so
  // they must come before the decoding and the session check below.
  if (type == "session.created") {
    if (track_) sessionCreated(data);
    return out;
  }
  if (type == "experimental.job.updated") {
    jobUpdated(data, out);
    return out;
  }
  if (type == "shell.exited") {
    shellExited(data);
    return out;
  }
  if (data.empty()) return out;
  v2SessionData d;
  if (!decodeSessionData(data, d)) return out;
  // Another session's event matters only with tracking on, and only if that session has a record
  // in children_. One known just through tree_, such as a grandchild, is passed over.
  if (d.sessionID != session_) {
    if (!track_) return out;
    auto it = children_.find(d.sessionID);
    if (it == children_.end()) return out;
    return childEvent(it->first, it->second, event_id, type, data);
  }

  bool execEnd = type == "session.execution.succeeded" || type == "session.execution.failed" ||
                 type == "session.execution.interrupted";
  // Without a start seen by this state, the end belongs to a run that was never reported busy, and
  // an idle or error event for it would mislead the reader.
  if (execEnd && !sawStart_) return out;

  auto all = [](const v2Part&) { return true; };
  if (type == "session.execution.started") {
    running_ = true;
    sawStart_ = true;
    succeeded_ = false;
    // told_ holds the files that the current step's calls have already reported. It starts empty
    // with every run and step, so an old edit cannot hide a new one.
    told_.clear();
    emit(out, EventSessionBusy);
  } else if (type == "session.step.started") {
    told_.clear();
  } else if (type == "session.execution.succeeded") {
    running_ = false;
    // Open text goes out before maybeIdle is asked, so the messages stand ahead of the idle event.
    // running_ and succeeded_ must be right by then too, because maybeIdle reads both.
    flush(all, out);
    succeeded_ = true;
    if (auto idle = maybeIdle()) out.push_back(std::move(*idle));
  } else if (type == "session.execution.failed" || type == "session.execution.interrupted") {
    running_ = false;
    // A failed or interrupted run ends with an error event at once, whatever jobs or children are
    // still open. With this flag down, no idle event follows it later.
    succeeded_ = false;
    flush(all, out);
    model::RunError re;
    if (type == "session.execution.failed") {
      re = v2RunError(d.error);
    } else {
      re = model::NewRunError(
          fmt::format("생산자 실행이 중단되었습니다 ({})", d.reason.empty() ? "unknown" : d.reason),
          "interrupted", 0);
    }
    emit(out, EventSessionError, ErrorPayload{re.message, re});
  } else if (type == "session.text.started" || type == "session.reasoning.started") {
    v2Part& p = part(d, type == "session.reasoning.started" ? "reasoning" : "text");
    // The same part may be started again, and text from its first attempt must not run into the
    // new one.
    p.text.clear();
    p.ended = false;
  } else if (type == "session.text.delta" || type == "session.reasoning.delta") {
    // An empty piece creates no part and gives no event.
    if (d.delta.empty()) return out;
    v2Part& p = part(d, type == "session.reasoning.delta" ? "reasoning" : "text");
    p.text += d.delta;
    emit(out, EventMessageDelta, MessageDeltaPayload{p.messageID, p.partID, p.kind, d.delta});
  } else if (type == "session.text.ended" || type == "session.reasoning.ended") {
    v2Part& p = part(d, type == "session.reasoning.ended" ? "reasoning" : "text");
    // The closing text replaces what the deltas built up, so the message is complete even if some
    // deltas never arrived.
    p.text = d.text;
    p.ended = true;
    message(p, out);
  } else if (type == "session.step.ended" || type == "session.step.failed") {
    stepEnded(type, d, out);
  } else if (type == "session.tool.input.started") {
    v2Tool& t = tools_[d.assistantMessageID + ":" + d.id];
    if (!d.name.empty()) t.name = d.name;
    if (!t.started) t.started = clock();
  } else if (type == "session.tool.called") {
    std::string key = d.assistantMessageID + ":" + d.id;
    v2Tool& t = tools_[key];
    t.input = d.input;
    if (!d.name.empty() && t.name.empty()) t.name = d.name;
    // Overwrites the time noted when the input began, so the duration counts from the call and not
    // from the writing of its input.
    t.started = clock();
    toolStarted(key, t, d, out);
  } else if (type == "session.tool.progress") {
    out = toolProgress(d);
  } else if (type == "session.tool.success" || type == "session.tool.failed") {
    toolEnded(type == "session.tool.failed", d, out);
  } else if (type == "session.inbox.enqueued") {
    inboxEnqueued(d, data, out);
  } else if (type == "session.inbox.delivered") {
    // The entry is removed before maybeIdle looks, since it may be the last thing holding the
    // session. For a background result the order is "sub.woke", then "session.idle".
    inbox_.erase(d.inboxID);
    if (wakes_.erase(d.inboxID) > 0) emit(out, EventSubWoke, SubWokePayload{d.inboxID});
    if (auto idle = maybeIdle()) out.push_back(std::move(*idle));
  } else if (type == "session.retry") {
    std::string message;
    (void)base::DecodeObject(data, base::JsonKeys::kFold,
                             [&](base::JsonIn& f) { f("message", message); });
    // The failed attempt's unfinished text is not part of the answer the next attempt gives.
    std::erase_if(parts_, [](const auto& kv) { return !kv.second.ended; });
    // Must follow the erase above, because it keeps exactly those keys whose part still exists.
    std::erase_if(order_, [&](const std::string& key) { return !parts_.contains(key); });
    model::RunError re = v2RetryError(message);
    emit(out, EventProviderRetry, ErrorPayload{re.message, re});
  } else if (type == "session.compaction.started" || type == "session.compaction.delta" ||
             type == "session.compaction.ended") {
    emit(out, EventCompactionProgress);
  } else if (type == "permission.asked") {
    if (auto ev = mapPermissionAsked(data, session_)) out.push_back(std::move(*ev));
  } else if (type == "permission.replied") {
    if (auto ev = mapPermissionReplied(data, session_)) out.push_back(std::move(*ev));
  }
  return out;
}

// The order is fixed: unfinished text first, then changed files, usage and the end of the message,
// so the end comes after everything that belongs to the step.
void v2State::stepEnded(std::string_view type, const v2SessionData& d, std::vector<Event>& out) {
  flush([&](const v2Part& p) { return p.messageID == d.assistantMessageID; }, out);
  FileEditPayload fe;
  for (const auto& f : d.files) {
    std::string path = abs(f);
    // Names only the files no call has told of. If an edit call reported "/w/a.txt" and the step
    // lists "a.txt" and "b.txt", only "/w/b.txt" goes out here.
    if (!told_.contains(sameFile(path))) fe.files.push_back(std::move(path));
  }
  // The list ends what the step's calls reported: a later list naming a file is a new change.
  if (!d.files.empty()) told_.clear();
  if (!fe.files.empty()) {
    fe.file = fe.files.front();
    fe.kind = "modify";
    fe.message_id = d.assistantMessageID;
    emit(out, EventFileEdited, fe);
  }
  if (d.tokens && !d.assistantMessageID.empty()) {
    const auto& t = *d.tokens;
    UsagePayload u;
    u.message_id = d.assistantMessageID;
    // The input count leaves out the cached tokens, so they are added. Input 100, cache read 900
    // and cache write 50 give a prompt of 1,050 with 900 as cache hit; output 20 and reasoning 30
    // give a completion of 50.
    u.prompt = t.input + t.cache_read + t.cache_write;
    u.completion = t.output + t.reasoning;
    u.cache_hit = t.cache_read;
    u.cost_usd = d.cost;
    if (u.prompt != 0 || u.completion != 0 || d.cost != 0) emit(out, EventUsage, u);
  }
  if (!d.assistantMessageID.empty()) {
    MessageDonePayload md;
    md.message_id = d.assistantMessageID;
    // A reply that ended without the provider's finish (its stream closed or broke first) is
    // "unknown": what arrived is cut text, not an answer.
    md.successful = type == "session.step.ended" && !d.finish.empty() && d.finish != "error" &&
                    d.finish != "unknown";
    emit(out, EventMessageDone, md);
  }
}

ToolProgressPayload v2State::progressStart(const std::string& key, const v2Tool& t) const {
  std::string command;
  std::int64_t timeout = 0;
  (void)base::DecodeObject(t.input, base::JsonKeys::kFold,
                           [&](base::JsonIn& f) { f("command", command)("timeout", timeout); });
  // A shell call without a timeout, or with one of zero or less, is reported with 120,000 ms. For
  // other tools the value goes on as given.
  if (timeout <= 0 && t.name == "shell") timeout = 120000;
  ToolProgressPayload start;
  start.call_id = key;
  start.tool = t.name;
  start.command = command;
  start.timeout_ms = timeout;
  return start;
}

// The metadata decides what the report means: a session id links a sub-agent, a shell id starts a
// follower, and otherwise a text output is passed on as live output.
std::vector<Event> v2State::toolProgress(const v2SessionData& d) {
  std::string shellID, sessionID;
  std::optional<std::string> output;
  if (d.metadata.empty() ||
      !base::DecodeObject(d.metadata, base::JsonKeys::kFold, [&](base::JsonIn& f) {
        f("shellID", shellID)("sessionID", sessionID);
        if (const base::OrderedJson* o = f.Find("output"); o != nullptr && o->is_string()) {
          output = o->get<std::string>();
        }
      })) {
    return {};
  }
  std::string key = d.assistantMessageID + ":" + d.id;
  if (!sessionID.empty() && track_) {
    // With tracking on, a session id settles the matter: only a "subagent" call is linked, and any
    // other tool's report is dropped even if it also carries output.
    v2Tool& t = tools_[key];
    if (t.name == "subagent") return linkSub(key, t, sessionID);
    return {};
  }
  if (shellID.empty()) return output ? liveOutput(key, *output) : std::vector<Event>{};
  v2Tool& t = tools_[key];
  // A call keeps the first shell it reports, and a shell is followed once even if two calls name
  // it, so no output is sent twice.
  if (!t.shellID.empty() || shells_.contains(shellID)) return {};
  t.shellID = shellID;
  shells_.insert(shellID);
  if (runner_ == nullptr) return {};
  // sub_ is set by child() and tells the runner which child session the shell belongs to.
  runner_->Start(shellID, progressStart(key, t), sub_);
  return {};
}

// A running command whose reports carry its whole output so far: each changed output goes on as
// it is, and the call's end sends the last one (see toolEnded).
std::vector<Event> v2State::liveOutput(const std::string& key, std::string_view output) {
  auto it = tools_.find(key);
  // A call with a shell id gets its output through the runner, so its reports are ignored here.
  if (it == tools_.end() || !it->second.shellID.empty()) return {};
  v2Tool& t = it->second;
  if (t.name != "bash" && t.name != "shell") return {};
  std::string capped = v2CapOutput(output);
  // Reports repeat the whole output, and an unchanged one gives no event. The comparison uses the
  // capped text because that is what was stored. The first report always passes, even an empty
  // one.
  if (t.live && capped == t.output) return {};
  t.live = true;
  t.output = std::move(capped);
  ToolProgressPayload p = progressStart(key, t);
  p.output = t.output;
  std::vector<Event> out;
  emit(out, EventToolProgress, p);
  return out;
}

// What a call's "tool.run" would say of it, known from its start, so that a turn that ends before
// the call still records it. Edits are recorded as the files they changed and a sub-agent call as
// its session, so neither gets a tool run.
void v2State::toolStarted(const std::string& key, const v2Tool& t, const v2SessionData& d,
                          std::vector<Event>& out) {
  if (t.name.empty() || t.name == "edit" || t.name == "write" || t.name == "subagent") return;
  ToolRunPayload run =
      toolRun(key, t, std::string(base::TrimSpace(toolInputSummary(t.name, t.input))));
  run.message_id = d.assistantMessageID;
  emit(out, EventToolStarted, run);
}

ToolRunPayload v2State::toolRun(const std::string& key, const v2Tool& tool,
                                const std::string& summary) const {
  ToolRunPayload run;
  run.tool = tool.name;
  std::size_t breaks = static_cast<std::size_t>(std::count(summary.begin(), summary.end(), '\n'));
  // Set only for text of two lines or more: "a\nb" has one break and gives 2, while a single line
  // leaves the field unset.
  if (breaks + 1 >= 2) run.lines = static_cast<std::int64_t>(breaks + 1);
  run.full = oneLine(summary);
  // The length is counted in characters and not bytes, so the cut cannot split one. full keeps the
  // whole line beside the shortened detail.
  if (base::RuneCount(run.full) > 120) {
    run.detail = std::string(base::CutRunes(run.full, 120)) + "…";
  } else {
    run.detail = run.full;
  }
  run.call_id = key;
  return run;
}

void v2State::toolEnded(bool failed, const v2SessionData& d, std::vector<Event>& out) {
  std::string key = d.assistantMessageID + ":" + d.id;
  auto it = tools_.find(key);
  // The entry is erased on the first end, so a second end event for the same call, or one for an
  // unknown call, stops here.
  if (it == tools_.end()) return;
  v2Tool tool = std::move(it->second);
  tools_.erase(it);
  // A call that was linked to a child session is told through that child's events and gets no tool
  // run.
  if (tool.name.empty() || !tool.child.empty()) return;
  if (tool.live) {
    ToolProgressPayload last = progressStart(key, tool);
    last.output = tool.output;
    (void)base::DecodeObject(d.metadata, base::JsonKeys::kFold, [&](base::JsonIn& f) {
      if (const base::OrderedJson* o = f.Find("output"); o != nullptr && o->is_string()) {
        last.output = v2CapOutput(o->get<std::string>());
      }
    });
    last.done = true;
    last.failed = failed;
    // The progress record shows an unknown exit code as 0, with failed telling the outcome. The
    // tool run further down keeps the code unset instead.
    last.exit = exitCode(d.metadata).value_or(0);
    emit(out, EventToolProgress, last);
  }
  if (tool.name == "edit" || tool.name == "write") {
    // A failed edit reports no file and, because of the return below, no tool run either.
    if (!failed) fileEdits(tool, d, out);
    return;
  }
  std::string summary;
  if (failed) summary = v2ToolError(d.error);
  // A failed call is described by its error, and by its input if the error says nothing. A
  // successful one is always described by its input.
  if (summary.empty())
    summary = std::string(base::TrimSpace(toolInputSummary(tool.name, tool.input)));
  ToolRunPayload run = toolRun(key, tool, summary);
  if (tool.started) {
    run.duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock() - *tool.started).count();
  }
  run.exit = exitCode(d.metadata);
  if (tool.name == "bash") run.unstartable = unstartableToolLine(d.metadata);
  run.failed = failed;
  run.message_id = d.assistantMessageID;
  emit(out, EventToolRun, run);
}

void v2State::fileEdits(const v2Tool& tool, const v2SessionData& d, std::vector<Event>& out) {
  std::vector<std::string> paths;
  // An edit may touch several files and lists them in its metadata. The path in the input is used
  // only when that list gives none, and for "write" it is the only source.
  if (tool.name == "edit" && !d.metadata.empty()) {
    (void)base::DecodeObject(d.metadata, base::JsonKeys::kFold, [&](base::JsonIn& f) {
      const base::OrderedJson* files = f.Find("files");
      if (files == nullptr || !files->is_array()) return;
      for (const auto& item : *files) {
        if (!item.is_object()) continue;
        base::JsonIn itf(item, "", base::JsonKeys::kFold);
        std::string file;
        itf("file", file);
        if (!file.empty()) paths.push_back(file);
      }
    });
  }
  if (paths.empty()) {
    std::string path;
    (void)base::DecodeObject(tool.input, base::JsonKeys::kFold,
                             [&](base::JsonIn& f) { f("path", path); });
    if (!path.empty()) paths.push_back(path);
  }
  for (const auto& p : paths) {
    FileEditPayload fe;
    fe.file = abs(p);
    fe.message_id = d.assistantMessageID;
    // Stored in the normalised spelling, which is the one stepEnded looks up when it leaves out
    // files already told.
    told_.insert(sameFile(fe.file));
    emit(out, EventFileEdited, fe);
  }
}

void v2State::shellExited(std::string_view data) {
  std::string id, status;
  std::optional<std::int64_t> exit;
  if (!base::DecodeObject(data, base::JsonKeys::kFold, [&](base::JsonIn& f) {
        f("id", id)("status", status);
        // A null or missing exit stays empty, so the runner can tell an unknown code from 0.
        if (const base::OrderedJson* e = f.Find("exit"); e && !e->is_null()) {
          std::int64_t code = 0;
          f("exit", code);
          exit = code;
        }
      })) {
    return;
  }
  if (shells_.contains(id)) {
    // Erased before the runner is told, so a repeated exit of the same shell has no effect.
    shells_.erase(id);
    if (runner_ != nullptr) runner_->Exit(id, exit, status == "killed");
    return;
  }
  // The event does not say whose shell it was, so the children are searched. The child's own
  // shellExited then erases it and tells the runner.
  for (auto& [cid, c] : children_) {
    if (c.st->shells_.contains(id)) {
      c.st->shellExited(data);
      return;
    }
  }
}

void v2State::jobUpdated(std::string_view data, std::vector<Event>& out) {
  std::string id, sessionID, status;
  if (!base::DecodeObject(data, base::JsonKeys::kFold, [&](base::JsonIn& f) {
        const base::OrderedJson* info = f.Find("info");
        if (info == nullptr || info->is_null()) return;
        if (!info->is_object()) {
          f.Fail("json: info is not an object");
          return;
        }
        base::JsonIn inf(*info, "", base::JsonKeys::kFold);
        inf("id", id)("sessionID", sessionID)("status", status);
        if (inf.Err()) f.Fail(inf.Err()->message());
      })) {
    return;
  }
  if (id.empty()) return;
  // The child's own state hears of the job first, as it too waits for its jobs. The same job then
  // counts for this session below, so a child's idle event comes ahead of the parent's.
  if (auto it = children_.find(sessionID); it != children_.end()) {
    std::vector<Event> evs;
    it->second.st->jobUpdated(data, evs);
    restamp(it->first, it->second, std::move(evs), out);
  }
  // Jobs of the session and its known descendants count; those of strangers on the same server do
  // not.
  if (sessionID.empty() || (sessionID != session_ && !tree_.contains(sessionID))) return;
  if (status == "running") {
    jobs_.insert(id);
  } else {
    // Whatever is not "running" counts as ended, and an id never seen as running is harmless. The
    // idle event may be due right away if this was the last job.
    jobs_.erase(id);
    if (auto idle = maybeIdle()) out.push_back(std::move(*idle));
  }
}

void v2State::inboxEnqueued(const v2SessionData& d, std::string_view data,
                            std::vector<Event>& out) {
  // The entry is stored before the gate's count drops below, so a user turn with an inbox id is
  // held by one of the two at every moment.
  if (!d.inboxID.empty() && v2InboxWakes(data)) inbox_.insert(d.inboxID);
  if (gate_) {
    std::string type;
    (void)base::DecodeObject(data, base::JsonKeys::kFold, [&](base::JsonIn& f) {
      if (const base::OrderedJson* item = f.Find("item"); item && item->is_object()) {
        base::JsonIn itf(*item, "", base::JsonKeys::kFold);
        itf("type", type);
      }
    });
    // Only user items settle a reservation; a synthetic result arrives without one.
    if (type == "user") gate_->arrived();
  }
  if (auto done = subResult(d.inboxID, data)) out.push_back(std::move(*done));
}

// ---- sub-agents ----

namespace {

struct v2InboxItem {
  std::string type, text;
};

v2InboxItem decodeInboxItem(std::string_view data) {
  v2InboxItem item;
  (void)base::DecodeObject(data, base::JsonKeys::kFold, [&](base::JsonIn& f) {
    const base::OrderedJson* it = f.Find("item");
    if (it == nullptr || !it->is_object()) return;
    base::JsonIn itf(*it, "", base::JsonKeys::kFold);
    itf("type", item.type);
    if (const base::OrderedJson* p = itf.Find("payload"); p && p->is_object()) {
      base::JsonIn pf(*p, "", base::JsonKeys::kFold);
      pf("text", item.text);
    }
  });
  return item;
}

}  // namespace

// Takes a text that is one background-result tag from end to end, white space around it aside, and
// gives its attributes and trimmed body. Anything before or after the tag means no match.
v2Background v2BackgroundResult(std::string_view text) {
  // The (?s) lets the body span lines. As the whole text must match, a closing tag quoted inside
  // the body does not end it early. An attribute value cannot contain ">".
  static const RE2 whole(
      R"((?s)^\s*<background-result\s+([^>]*)>\n?(.*?)\n?</background-result>\s*$)");
  static const RE2 attr(R"re((\w+)="([^"]*)")re");
  v2Background out;
  std::string attrs, body;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), whole, &attrs, &body)) {
    return out;
  }
  out.match = true;
  re2::StringPiece rest(attrs);
  std::string name, value;
  while (RE2::FindAndConsume(&rest, attr, &name, &value)) out.attrs[name] = value;
  out.body = std::string(base::TrimSpace(body));
  return out;
}

// Finds or makes the record of a child. A new id joins tree_ as well, so that the child's jobs
// hold this session.
v2Child& v2State::child(const std::string& session) {
  auto it = children_.find(session);
  if (it != children_.end()) return it->second;
  v2Child c;
  // The child's state shares the runner and the clock but gets no gate, since turns are reserved
  // for the top session. Tracking stays off in it, so it follows no sub-agents of its own.
  c.st = std::make_unique<v2State>(session, directory_, runner_, nullptr, now_);
  c.st->sub_ = session;
  tree_.insert(session);
  return children_.emplace(session, std::move(c)).first->second;
}

void v2State::sessionCreated(std::string_view data) {
  std::string id, parent, title, agent, model, provider;
  if (!base::DecodeObject(data, base::JsonKeys::kFold,
                          [&](base::JsonIn& f) {
                            f("sessionID", id)("parentID", parent)("title", title)("agent", agent);
                            if (const base::OrderedJson* m = f.Find("model"); m && m->is_object()) {
                              base::JsonIn mf(*m, "", base::JsonKeys::kFold);
                              mf("id", model)("providerID", provider);
                            }
                          }) ||
      id.empty()) {
    return;
  }
  // Descent is learned step by step: once "kid" is in the tree, a session created with "kid" as
  // parent joins as well. The parent must have been seen first.
  if (parent == session_ || tree_.contains(parent)) tree_.insert(id);
  // Deeper descendants count for jobs but get no record, so their own events are not translated.
  if (parent != session_) return;
  v2Child& c = child(id);
  c.title = title;
  c.agent = agent;
  c.providerID = provider;
  c.modelID = model;
}

// Ties a call to the child session it started. A first link sends the start and then the held
// events, a child whose result has come starts again, and a running one gives nothing.
std::vector<Event> v2State::linkSub(const std::string& key, v2Tool& call,
                                    const std::string& child_id) {
  std::vector<Event> out;
  // A session recorded as its own child would wait for its own result and never become idle.
  if (child_id == session_) return out;
  // Marks the call so that toolEnded gives no tool run for it. This happens on every link, also
  // when no event follows.
  call.child = child_id;
  v2Child& c = child(child_id);
  std::string agent, description, prompt;
  (void)base::DecodeObject(call.input, base::JsonKeys::kFold, [&](base::JsonIn& f) {
    f("agent", agent)("description", description)("prompt", prompt);
  });
  auto started = [&] {
    SubStartedPayload p;
    p.session_id = child_id;
    p.call_id = key;
    std::string_view desc = base::TrimSpace(description);
    p.title = oneLine(desc.empty() ? base::TrimSpace(c.title) : desc);
    p.agent = agent.empty() ? c.agent : agent;
    p.provider_id = c.providerID;
    p.model_id = c.modelID;
    p.prompt = prompt;
    p.background = true;
    emit(out, EventSubStarted, p);
  };
  if (!c.started) {
    c.started = true;
    c.done = false;
    started();
    // The held events go out only after the start, so the reader knows the child before hearing
    // from it.
    for (auto& ev : c.held) out.push_back(std::move(ev));
    c.held.clear();
  } else if (c.done) {
    c.done = false;
    // On a re-run the first message is no longer special, so the new prompt is stored for
    // extraPrompt to recognise. A first link does not need this.
    c.expect = std::string(base::TrimSpace(prompt));
    started();
  }
  return out;
}

std::optional<Event> v2State::extraPrompt(const std::string& id, v2Child& c,
                                          std::string_view data) {
  v2InboxItem item = decodeInboxItem(data);
  if (item.type != "user") return std::nullopt;
  std::string trimmed(base::TrimSpace(item.text));
  // The child's first user message is its instruction, which the start event already shows. It is
  // passed over without comparing texts, even if it comes before the link.
  if (!c.brief) {
    c.brief = true;
    return std::nullopt;
  }
  // Matches the instruction of a re-run once. Clearing it lets the same text, sent again later,
  // count as a real extra prompt.
  if (!c.expect.empty() && c.expect == trimmed) {
    c.expect.clear();
    return std::nullopt;
  }
  if (trimmed.empty()) return std::nullopt;
  return marshalEvent(EventSubPrompt, id, SubPromptPayload{id, item.text});
}

// Makes a child's events the parent's: session id of the parent, child id in Sub, and idle renamed
// so that it cannot be taken for the parent's own.
void v2State::restamp(const std::string& id, v2Child& c, std::vector<Event> evs,
                      std::vector<Event>& out) {
  for (auto& ev : evs) {
    if (ev.Type == EventSessionIdle) {
      ev.Type = std::string(EventSubIdle);
      ev.Payload.clear();
    }
    ev.SessionID = session_;
    ev.Sub = id;
    if (c.started) {
      // Before the link, events wait in held, at most 256 of them. Once that is full the newer
      // ones are dropped and the oldest kept.
      out.push_back(std::move(ev));
    } else if (c.held.size() < 256) {
      c.held.push_back(std::move(ev));
    }
  }
}

std::vector<Event> v2State::childEvent(const std::string& id, v2Child& c, std::string_view event_id,
                                       std::string_view type, std::string_view data) {
  std::vector<Event> evs;
  if (type == "session.inbox.enqueued") {
    // The extra prompt is put ahead of whatever the child's state makes of the same event.
    if (auto p = extraPrompt(id, c, data)) evs.push_back(std::move(*p));
  }
  for (auto& ev : c.st->handle(event_id, type, data)) {
    // An interrupted child is not shown as an error; if its result says "cancelled", subResult
    // reports it as stopped.
    if (type == "session.execution.interrupted" && ev.Type == EventSessionError) continue;
    evs.push_back(std::move(ev));
  }
  std::vector<Event> out;
  restamp(id, c, std::move(evs), out);
  return out;
}

std::optional<Event> v2State::subResult(const std::string& inbox_id, std::string_view data) {
  if (!track_ || inbox_id.empty()) return std::nullopt;
  v2InboxItem item = decodeInboxItem(data);
  if (item.type != "synthetic") return std::nullopt;
  v2Background bg = v2BackgroundResult(item.text);
  if (!bg.match) return std::nullopt;
  const std::string& kind = bg.attrs["kind"];
  const std::string& session = bg.attrs["sessionID"];
  const std::string& state = bg.attrs["state"];
  if (kind != "subagent" || session.empty() || state == "running") return std::nullopt;
  // Marking the child done lifts its hold on the idle event and lets a later link start it again.
  // A session without a record still gets its "sub.done" event.
  if (auto it = children_.find(session); it != children_.end()) it->second.done = true;
  SubDonePayload p;
  p.session_id = session;
  p.wake_id = inbox_id;
  if (state == "cancelled") {
    p.failed = true;
    p.stopped = true;
  } else if (state == "completed") {
    p.output = bg.body;
  } else {
    p.failed = true;
    p.error = bg.body;
  }
  // Remembered until this entry is delivered, when handle turns it into "sub.woke".
  wakes_.insert(inbox_id);
  return marshalEvent(EventSubDone, session_, p);
}

// ---- helpers of the translation ----

using base::OrderedJson;

namespace {

struct openCodePermissionProps {
  std::string id, sessionID, permission, action, requestID, reply;
  std::vector<std::string> patterns, resources;
};

Status decodePermissionProps(std::string_view data, openCodePermissionProps& p) {
  return base::DecodeObject(data, base::JsonKeys::kFold, [&](base::JsonIn& f) {
    f("id", p.id)("sessionID", p.sessionID)("permission", p.permission);
    f("patterns", p.patterns)("action", p.action)("resources", p.resources);
    f("requestID", p.requestID)("reply", p.reply);
  });
}

bool IsSpaceASCII(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<Event> mapPermissionAsked(std::string_view data, const std::string& session_id) {
  openCodePermissionProps p;
  if (!decodePermissionProps(data, p) || p.id.empty()) return std::nullopt;
  PermissionAskedPayload out;
  out.id = p.id;
  out.session_id = session_id;
  // The two shapes of the agent's record never mix: either permission with patterns, or action
  // with resources.
  if (!p.permission.empty()) {
    out.permission = p.permission;
    out.patterns = p.patterns;
  } else {
    out.permission = p.action;
    out.patterns = p.resources;
  }
  // A list the agent left out or sent as null is written as null.
  std::string_view key = p.permission.empty() ? "resources" : "patterns";
  // The data is read a second time because after the first decoding an empty list looks the same
  // as one that was null or left out.
  bool present = false;
  (void)base::DecodeObject(data, base::JsonKeys::kFold, [&](base::JsonIn& f) {
    const OrderedJson* v = f.Find(key);
    present = v != nullptr && !v->is_null();
  });
  if (!present) out.patterns.reset();
  return marshalEvent(EventPermissionAsked, session_id, out);
}

std::optional<Event> mapPermissionReplied(std::string_view data, const std::string& session_id) {
  openCodePermissionProps p;
  if (!decodePermissionProps(data, p) || p.requestID.empty()) return std::nullopt;
  PermissionRepliedPayload out{p.requestID, p.reply};
  return marshalEvent(EventPermissionReplied, session_id, out);
}

std::optional<std::int64_t> exitCode(std::string_view metadata) {
  if (metadata.empty()) return std::nullopt;
  auto parsed = base::ParseOrderedJson(metadata);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  base::JsonIn f(*parsed, "", base::JsonKeys::kFold);
  const OrderedJson* v = f.Find("exit");
  if (v == nullptr) return std::nullopt;
  // null decodes as no exit code: a command whose exit is unknown must not read as a success.
  if (!v->is_number_integer()) return std::nullopt;
  // A number above the signed range would turn negative in the conversion, so it counts as no exit
  // code.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
  return v->get<std::int64_t>();
}

std::string unstartableToolLine(std::string_view metadata) {
  // Besides picking the one exit code, this test ensures that the metadata is a JSON object, as
  // exitCode gives nothing otherwise. The parse below relies on that. A missing code also ends
  // here.
  if (exitCode(metadata) != agentbox::kShellFailureExit) return "";
  auto parsed = base::ParseOrderedJson(metadata);
  std::string output;
  base::JsonIn f(*parsed, "", base::JsonKeys::kFold);
  if (const OrderedJson* o = f.Find("output"); o != nullptr && o->is_string()) output = *o;
  return unstartableLine(output);
}

std::string unstartableLine(std::string_view output) {
  // The shell's line may follow bubblewrap's own complaint.
  std::size_t at = output.starts_with(agentbox::kShellErrorPrefix) ? 0 : std::string_view::npos;
  if (at != 0) {
    // The prefix counts only at the start of a line: at the very beginning, or right behind a line
    // break. The same words in the middle of a line are ordinary output.
    std::string prefix = "\n" + std::string(agentbox::kShellErrorPrefix);
    at = output.find(prefix);
    if (at == std::string_view::npos) return "";
    // Steps over the line break that the search included, so the cut below begins at the prefix
    // and runs to the end of that line.
    ++at;
  }
  std::string_view line = output.substr(at);
  return std::string(base::TrimSpace(line.substr(0, line.find('\n'))));
}

std::string oneLine(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    char32_t r = base::DecodeRune(text, i, len);
    // Single bytes are tested as ASCII and longer sequences as decoded characters, so wide spaces
    // outside ASCII are folded too.
    bool space = len == 1 ? IsSpaceASCII(text[i]) : base::IsSpace(r);
    if (space) {
      // Runs of white space shrink to one space, and leading ones vanish because out is still
      // empty: "  a \n\t b " becomes "a b" once the trailing space is taken off below.
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Picks one text from a call's input to stand for the call. Input that is empty, undecodable or
// not an object gives "".
std::string toolInputSummary(std::string_view tool, std::string_view input) {
  if (input.empty()) return "";
  auto parsed = base::ParseOrderedJson(input);
  if (!parsed || !parsed->is_object()) return "";
  base::JsonIn f(*parsed, "", base::JsonKeys::kFold);
  auto textOf = [&](std::string_view key) -> std::string {
    const OrderedJson* v = f.Find(key);
    if (v == nullptr || !v->is_string()) return "";
    return std::string(base::TrimSpace(v->get<std::string>()));
  };
  if (tool == "skill") {
    std::string id = textOf("id");
    if (!id.empty()) return id;
  }
  // The order decides when several keys are present: an input with both "command" and
  // "description" is shown by its command. Values that are blank or not strings are passed over.
  for (std::string_view key : {"command", "query", "url", "pattern", "filePath", "path", "name",
                               "description", "title", "comment", "box", "status"}) {
    std::string v = textOf(key);
    if (!v.empty()) return v;
  }
  return "";
}

}  // namespace dovrik::harness::opencode
