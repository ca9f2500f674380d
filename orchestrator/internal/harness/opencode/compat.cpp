/*
 * Brings servers of different dialects to one set of session events. v2RoutesFromDoc reads from a
 * server's API description which routes it has. v2DecodeEnvelope turns one "data:" line into an
 * envelope, and the normalizers turn an envelope into none, one or several envelopes with common
 * names. Both normalizers remember whether their session's run is open (running_) and whether it
 * was stopped (interrupted_), and from that they make up the events that start and end a run. This
 * state makes order matter: feed a normalizer its envelopes in the order they arrived.
 */
#include "harness/opencode/compat.h"

#include "base/json.h"
#include "base/utf8.h"
#include "harness/opencode/translate.h"

namespace dovrik::harness::opencode {

namespace {

using base::OrderedJson;

// "/api/session/{sessionID}/prompt" → "/api/session/{}/prompt"
std::string PathShape(std::string_view path) {
  std::string out;
  bool in_param = false;
  for (char c : path) {
    // Only the braces of a parameter are kept, so a lookup need not know the name a description
    // gives it.
    if (c == '{') {
      in_param = true;
      out += "{}";
    } else if (c == '}') {
      in_param = false;
    } else if (!in_param) {
      out.push_back(c);
    }
  }
  return out;
}

bool HasBodyProperty(const OrderedJson& op, std::string_view name) {
  // at throws when a level is missing or is not an object, so a route without a JSON body schema
  // ends in the catch and counts as lacking the property.
  try {
    const auto& props =
        op.at("requestBody").at("content").at("application/json").at("schema").at("properties");
    return props.is_object() && props.contains(name);
  } catch (const std::exception&) {
    return false;
  }
}

// An envelope this side makes up, with no server id.
v2Envelope synth(std::string_view type, std::string data) {
  return v2Envelope{"", std::string(type), std::move(data)};
}

}  // namespace

std::optional<v2Routes> v2RoutesFromDoc(std::string_view doc) {
  auto parsed = base::ParseOrderedJson(doc);
  // nullopt means that the text is no usable description, which differs from a valid one that
  // lists none of the routes.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto paths_it = parsed->find("paths");
  if (paths_it == parsed->end() || !paths_it->is_object()) return std::nullopt;
  // The map points into parsed, which must stay alive and unchanged while it is used. Two paths of
  // the same shape share one key, and the later one stands.
  std::map<std::string, const OrderedJson*> paths;
  for (auto it = paths_it->begin(); it != paths_it->end(); ++it) {
    if (it.value().is_object()) paths[PathShape(it.key())] = &it.value();
  }
  auto has = [&](std::string_view path, std::string_view method) -> const OrderedJson* {
    auto it = paths.find(std::string(path));
    if (it == paths.end()) return nullptr;
    auto m = it->second->find(method);
    return m == it->second->end() ? nullptr : &*m;
  };
  v2Routes r;
  r.described = true;
  r.info = has("/api/info", "get") != nullptr;
  r.health = has("/api/health", "get") != nullptr;
  r.migration = has("/api/experimental/migration/v1", "get") != nullptr;
  r.deleteApi = has("/api/session/{}", "delete") != nullptr;
  r.deleteLegacy = has("/session/{}", "delete") != nullptr;
  r.patchRules = has("/api/session/{}", "patch") != nullptr;
  r.synthetic = has("/api/session/{}/synthetic", "post") != nullptr;
  r.jobs = has("/api/experimental/job", "get") != nullptr;
  r.shellOutput = has("/api/shell/{}/output", "get") != nullptr;
  r.mcpApi = has("/api/mcp", "get") != nullptr;
  r.mcpLegacy = has("/mcp", "get") != nullptr;
  r.active = has("/api/session/active", "get") != nullptr;
  r.modelList = has("/api/model", "get") != nullptr;
  if (const OrderedJson* prompt = has("/api/session/{}/prompt", "post")) {
    r.nestedPrompt = HasBodyProperty(*prompt, "prompt");
  }
  if (const OrderedJson* reply = has("/api/session/{}/permission/{}/reply", "post")) {
    r.replyField = HasBodyProperty(*reply, "reply");
  }
  r.promptAsync = has("/session/{}/prompt_async", "post") != nullptr;
  r.eventLegacy = has("/event", "get") != nullptr;
  r.abortLegacy = has("/session/{}/abort", "post") != nullptr;
  r.statusLegacy = has("/session/status", "get") != nullptr;
  r.permissionLegacy = has("/permission/{}/reply", "post") != nullptr;
  // A server whose description never names the execution events does not send them.
  r.deriveRuns = doc.find("\"session.execution.started\"") == std::string_view::npos;
  return r;
}

// Finds the first "HTTP " followed by exactly three digits that form a number from 100 to 599, and
// gives 0 when there is none. In "HTTP 5031, HTTP 503" the first mark is passed over because a
// fourth digit follows, and the second gives 503.
std::int64_t v2StatusFromMessage(std::string_view message) {
  constexpr std::string_view kMark = "HTTP ";
  std::size_t pos = message.find(kMark);
  while (pos != std::string_view::npos) {
    std::size_t i = pos + kMark.size();
    if (i + 3 <= message.size() && std::isdigit(static_cast<unsigned char>(message[i])) &&
        std::isdigit(static_cast<unsigned char>(message[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(message[i + 2])) &&
        (i + 3 == message.size() || !std::isdigit(static_cast<unsigned char>(message[i + 3])))) {
      int status = (message[i] - '0') * 100 + (message[i + 1] - '0') * 10 + (message[i + 2] - '0');
      if (status >= 100 && status <= 599) return status;
    }
    pos = message.find(kMark, pos + 1);
  }
  return 0;
}

// One counter serves all messages, so a new pair gets a new number, and asking again for the same
// message and part gives the same one. The number is therefore not the part's position within its
// message.
std::int64_t PartOrdinals::Of(const std::string& message, const std::string& part_id) {
  auto key = std::make_pair(message, part_id);
  auto it = ordinals_.find(key);
  if (it != ordinals_.end()) return it->second;
  std::int64_t n = next_++;
  ordinals_.emplace(key, n);
  return n;
}

// Closes a run that no step has closed. It gives nothing when a step's end or failure has already
// done so, which keeps a run from being ended twice.
std::vector<v2Envelope> v2Normalizer::sessionInactive() {
  std::vector<v2Envelope> out;
  if (!running_) return out;
  running_ = false;
  OrderedJson d{{"sessionID", session_}};
  if (interrupted_) {
    d["reason"] = "stopped";
    out.push_back(synth("session.execution.interrupted", base::DumpPlain(d)));
  } else {
    out.push_back(synth("session.execution.succeeded", base::DumpPlain(d)));
  }
  interrupted_ = false;
  return out;
}

// Renames one event and adds the run's start or end where it belongs. Events of other sessions are
// translated too, under their own sessionID, but only those of session_ change the run state.
std::vector<v2Envelope> v2Normalizer::normalize(const v2Envelope& env) {
  std::vector<v2Envelope> out;
  std::string_view type = env.type;
  if (type == "permission.v2.asked" || type == "permission.v2.replied") {
    std::string mapped = type == "permission.v2.asked" ? "permission.asked" : "permission.replied";
    if (type == "permission.v2.replied") {
      std::string sid, reply;
      (void)base::DecodeObject(env.data, base::JsonKeys::kFold,
                               [&](base::JsonIn& f) { f("sessionID", sid)("reply", reply); });
      // A refused tool ends the run without any step end.
      if (sid == session_ && reply == "reject") interrupted_ = true;
    }
    out.push_back(v2Envelope{env.id, mapped, env.data});
    return out;
  }
  constexpr std::string_view kNext = "session.next.";
  // Other types pass through untouched, with their data unparsed. With the prefix,
  // session.next.step.started becomes session.step.started.
  if (!type.starts_with(kNext)) {
    out.push_back(env);
    return out;
  }
  std::string rest(type.substr(kNext.size()));
  std::string mapped = "session." + rest;

  auto parsed = base::ParseOrderedJson(env.data);
  if (!parsed || !parsed->is_object()) return out;
  OrderedJson d = std::move(*parsed);
  std::string sid = d.value("sessionID", "");
  bool ours = sid == session_;
  auto dump = [&] { return base::DumpPlain(d); };
  // Called for prompted and for step.started; whichever comes first opens the run and the other
  // adds nothing. Clearing interrupted_ keeps a refusal from an earlier run from marking this one
  // as stopped.
  auto started = [&] {
    if (ours && !running_) {
      running_ = true;
      interrupted_ = false;
      out.push_back(synth("session.execution.started",
                          base::DumpPlain(OrderedJson{{"sessionID", session_}})));
    }
  };
  auto text = [&](const OrderedJson& j, const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };

  if (rest == "prompt.admitted") {
    OrderedJson item{{"type", "user"}};
    if (auto p = d.find("prompt"); p != d.end() && p->is_object()) {
      item["payload"] = OrderedJson{{"text", text(*p, "text")}};
    }
    // The messageID becomes the inboxID here and again under prompted, which lets the enqueued and
    // the delivered event be paired.
    OrderedJson e{{"sessionID", sid}, {"inboxID", text(d, "messageID")}, {"item", item}};
    out.push_back(v2Envelope{env.id, "session.inbox.enqueued", base::DumpPlain(e)});
    return out;
  }
  if (rest == "prompted") {
    // The run starts before the delivery is reported, so that the delivery cannot make the
    // previous run look idle.
    started();
    OrderedJson e{{"sessionID", sid}, {"inboxID", text(d, "messageID")}};
    out.push_back(v2Envelope{env.id, "session.inbox.delivered", base::DumpPlain(e)});
    return out;
  }
  if (rest == "step.started") {
    started();
    out.push_back(v2Envelope{env.id, mapped, dump()});
    return out;
  }
  if (rest.starts_with("text.") || rest.starts_with("reasoning.")) {
    std::string part_id = text(d, rest.starts_with("text.") ? "textID" : "reasoningID");
    // Needed where the server names the part by an id only; an ordinal it sends itself is kept.
    if (!d.contains("ordinal")) d["ordinal"] = ordinals_.Of(text(d, "assistantMessageID"), part_id);
    out.push_back(v2Envelope{env.id, mapped, dump()});
    return out;
  }
  if (rest.starts_with("tool.")) {
    // Fields are filled in only when absent, so values the event already carries under the
    // expected names win.
    if (!d.contains("id") && d.contains("callID")) d["id"] = d["callID"];
    if (rest == "tool.called" && !d.contains("name") && d.contains("tool")) d["name"] = d["tool"];
    if ((rest == "tool.success" || rest == "tool.failed") && !d.contains("metadata") &&
        d.contains("structured")) {
      d["metadata"] = d["structured"];
      // The command's output comes apart from its exit code; the shell's own failure line is
      // carried where the legacy form keeps a command's output.
      if (auto c = d.find("content");
          c != d.end() && c->is_array() && !c->empty() && d["metadata"].is_object()) {
        const std::string first = text((*c)[0], "text");
        // unstartableLine only decides whether the text is wanted; what is stored is the first
        // content text itself, cut at 2000.
        if (!unstartableLine(first).empty()) {
          d["metadata"]["output"] = std::string(base::CutRunes(first, 2000));
        }
      }
    }
    if (rest == "tool.failed" && ours) {
      if (auto e = d.find("error"); e != d.end() && e->is_object()) {
        std::string msg = base::ToLowerASCII(text(*e, "message"));
        // A call that was cut off marks the whole run as stopped, which sessionInactive later
        // reports as interrupted instead of succeeded. The message was lowered first, so "Tool
        // execution aborted" and "Aborted" both count.
        if (msg.find("interrupted") != std::string::npos ||
            msg.find("abort") != std::string::npos) {
          interrupted_ = true;
        }
      }
    }
    out.push_back(v2Envelope{env.id, mapped, dump()});
    return out;
  }
  if (rest == "step.ended") {
    out.push_back(v2Envelope{env.id, mapped, dump()});
    std::string finish = text(d, "finish");
    // A finish of tool-calls leaves the run open for the step after it, and so does a missing
    // finish. With "stop", for example, the step's end goes out first and then the run's success.
    if (ours && running_ && !finish.empty() && finish != "tool-calls") {
      running_ = false;
      out.push_back(synth("session.execution.succeeded",
                          base::DumpPlain(OrderedJson{{"sessionID", session_}})));
    }
    return out;
  }
  if (rest == "step.failed") {
    // The status is put into d before the dump, so a message with "HTTP 429" gives status 429 both
    // in the step event and in the run's failure, which copies the error.
    if (auto e = d.find("error"); e != d.end() && e->is_object() && !e->contains("status")) {
      std::int64_t status = v2StatusFromMessage(text(*e, "message"));
      if (status != 0) (*e)["status"] = status;
    }
    out.push_back(v2Envelope{env.id, mapped, dump()});
    if (ours && running_) {
      running_ = false;
      OrderedJson f{{"sessionID", session_}};
      if (auto e = d.find("error"); e != d.end()) f["error"] = *e;
      out.push_back(synth("session.execution.failed", base::DumpPlain(f)));
    }
    return out;
  }
  out.push_back(v2Envelope{env.id, mapped, dump()});
  return out;
}

}  // namespace dovrik::harness::opencode

namespace dovrik::harness::opencode {

bool v2DecodeEnvelope(std::string_view line, v2Envelope& env) {
  if (!line.starts_with("data:")) return false;
  line.remove_prefix(5);
  if (line.starts_with(' ')) line.remove_prefix(1);
  // Clears what an earlier line left in env. From here on env is overwritten even when the result
  // is false, so use it only on true.
  env = v2Envelope{};
  if (!base::DecodeObject(line, base::JsonKeys::kFold, [&](base::JsonIn& f) {
        f("id", env.id)("type", env.type).Raw("data", env.data);
        // data wins; properties is read only when data gave nothing.
        if (env.data.empty()) f.Raw("properties", env.data);
      })) {
    return false;
  }
  return !env.type.empty();
}

namespace {

std::string Text(const OrderedJson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Points into j, so the result lasts only as long as j does. nullptr stands both for a missing key
// and for a value that is not an object.
const OrderedJson* Object(const OrderedJson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? &*it : nullptr;
}

// The agent's error record ({name, data: {message, statusCode, responseBody}}) in the shape the
// translation reads from a failed step.
OrderedJson StepError(const OrderedJson& error) {
  OrderedJson out{{"type", Text(error, "name")}};
  const OrderedJson* data = Object(error, "data");
  std::string message = data ? Text(*data, "message") : std::string();
  if (message.empty()) message = Text(error, "message");
  out["message"] = message;
  // status and response are left out when the record has no integer code or no body, rather than
  // filled with 0 or empty text.
  if (data) {
    if (auto st = data->find("statusCode"); st != data->end() && st->is_number_integer()) {
      out["status"] = st->get<std::int64_t>();
    }
    std::string body = Text(*data, "responseBody");
    if (!body.empty()) out["response"] = OrderedJson{{"body", body}};
  }
  return out;
}

}  // namespace

bool v1Normalizer::earlier(const OrderedJson& info) const {
  const OrderedJson* time = Object(info, "time");
  // Without a creation time the message is taken as current. The comparison is strict: with
  // since_ms_ at 1000, a message from 999 is earlier and one from 1000 is not.
  if (time == nullptr) return false;
  auto created = time->find("created");
  return created != time->end() && created->is_number() && created->get<std::int64_t>() < since_ms_;
}

void v1Normalizer::started(std::vector<v2Envelope>& out) {
  // A busy status and a new assistant message can both announce the same run; only the first opens
  // it.
  if (running_) return;
  running_ = true;
  interrupted_ = false;
  out.push_back(
      synth("session.execution.started", base::DumpPlain(OrderedJson{{"sessionID", session_}})));
}

void v1Normalizer::finished(std::vector<v2Envelope>& out) {
  // An idle status and session.idle can both arrive, and the second then finds nothing open.
  // Clearing parts_ and tools_ below forgets the run's open work, while ordinals_ is kept for the
  // next run.
  if (!running_) return;
  running_ = false;
  OrderedJson d{{"sessionID", session_}};
  if (interrupted_) {
    d["reason"] = "stopped";
    out.push_back(synth("session.execution.interrupted", base::DumpPlain(d)));
  } else {
    out.push_back(synth("session.execution.succeeded", base::DumpPlain(d)));
  }
  interrupted_ = false;
  parts_.clear();
  tools_.clear();
}

// Reports the open tool calls first, then the step, then the run, so that the run's end comes
// last. An abort goes through finished and reads as interrupted; any other error gives
// session.execution.failed with the error attached. The caller must have checked that a run is
// open.
void v1Normalizer::failed(const OrderedJson& error, std::vector<v2Envelope>& out) {
  bool aborted = Text(error, "name") == "MessageAbortedError";
  OrderedJson step_error = StepError(error);
  // Calls still open when the run was stopped end with it; the agent reports them only after
  // the run is over, when they no longer belong to a turn.
  for (const auto& [call, t] : tools_) {
    // A call seen only as pending had no session.tool.called event, so it gets no failure either.
    if (!t.called) continue;
    OrderedJson e{
        {"sessionID", session_},
        {"assistantMessageID", t.message},
        {"id", call},
        {"error", OrderedJson{{"type", "aborted"}, {"message", "Tool execution aborted"}}}};
    out.push_back(synth("session.tool.failed", base::DumpPlain(e)));
  }
  tools_.clear();
  OrderedJson step{{"sessionID", session_}, {"error", step_error}};
  if (!last_assistant_.empty()) step["assistantMessageID"] = last_assistant_;
  out.push_back(synth("session.step.failed", base::DumpPlain(step)));
  if (aborted) {
    interrupted_ = true;
    finished(out);
    return;
  }
  running_ = false;
  interrupted_ = false;
  parts_.clear();
  out.push_back(
      synth("session.execution.failed",
            base::DumpPlain(OrderedJson{{"sessionID", session_}, {"error", step_error}})));
}

void v1Normalizer::part(const std::string& message, const OrderedJson& p,
                        std::vector<v2Envelope>& out) {
  std::string type = Text(p, "type");
  std::string id = Text(p, "id");
  if (type == "text" || type == "reasoning") {
    // The first sight of a part gives its started event, and the ended flag allows one end. A part
    // first seen with its end time set gives both at once; repeats within the run give nothing
    // more.
    auto [it, fresh] = parts_.try_emplace(id, Part{type, false});
    OrderedJson d{{"sessionID", session_},
                  {"assistantMessageID", message},
                  {"ordinal", ordinals_.Of(message, id)}};
    if (fresh) out.push_back(synth("session." + type + ".started", base::DumpPlain(d)));
    const OrderedJson* time = Object(p, "time");
    if (time != nullptr && time->contains("end") && !it->second.ended) {
      it->second.ended = true;
      d["text"] = Text(p, "text");
      out.push_back(synth("session." + type + ".ended", base::DumpPlain(d)));
    }
    return;
  }
  if (type == "tool") {
    tool(message, p, out);
    return;
  }
  if (type == "step-start") {
    started(out);
    out.push_back(synth(
        "session.step.started",
        base::DumpPlain(OrderedJson{{"sessionID", session_}, {"assistantMessageID", message}})));
    return;
  }
  if (type == "step-finish") {
    OrderedJson d{
        {"sessionID", session_}, {"assistantMessageID", message}, {"finish", Text(p, "reason")}};
    if (auto c = p.find("cost"); c != p.end() && c->is_number()) d["cost"] = *c;
    if (const OrderedJson* t = Object(p, "tokens")) d["tokens"] = *t;
    out.push_back(synth("session.step.ended", base::DumpPlain(d)));
    return;
  }
  if (type == "patch") {
    // The files a step changed, whatever changed them; reported apart from the step's end, so
    // they go without the message and so without a second usage report.
    auto files = p.find("files");
    if (files == p.end() || !files->is_array() || files->empty()) return;
    out.push_back(synth("session.step.ended",
                        base::DumpPlain(OrderedJson{{"sessionID", session_}, {"files", *files}})));
  }
}

void v1Normalizer::tool(const std::string& message, const OrderedJson& p,
                        std::vector<v2Envelope>& out) {
  // A report carries the call's present state, so the steps not yet announced are made up from
  // what tools_ has recorded. A call first seen as completed gives session.tool.input.started,
  // session.tool.called and session.tool.success in that order; a pending one gives only the
  // first.
  std::string call = Text(p, "callID");
  const OrderedJson* state = Object(p, "state");
  if (call.empty() || state == nullptr) return;
  std::string status = Text(*state, "status");
  auto [it, fresh] = tools_.try_emplace(call, Tool{message, Text(p, "tool"), false});
  Tool& t = it->second;
  OrderedJson d{{"sessionID", session_}, {"assistantMessageID", message}, {"id", call}};
  if (fresh) {
    // A copy, so that the name does not get into the later events built on d.
    OrderedJson s = d;
    s["name"] = t.name;
    out.push_back(synth("session.tool.input.started", base::DumpPlain(s)));
  }
  if (status == "pending") return;
  if (!t.called) {
    t.called = true;
    OrderedJson c = d;
    c["name"] = t.name;
    OrderedJson input = OrderedJson::object();
    if (auto in = state->find("input"); in != state->end() && in->is_object()) input = *in;
    // The file tools name their file "filePath" here.
    if (!input.contains("path") && input.contains("filePath")) input["path"] = input["filePath"];
    c["input"] = std::move(input);
    out.push_back(synth("session.tool.called", base::DumpPlain(c)));
  }
  if (status == "running") {
    // A command's running reports carry its output so far.
    if (const OrderedJson* m = Object(*state, "metadata"); m != nullptr && m->contains("output")) {
      d["metadata"] = *m;
      out.push_back(synth("session.tool.progress", base::DumpPlain(d)));
    }
  } else if (status == "completed") {
    if (const OrderedJson* m = Object(*state, "metadata")) d["metadata"] = *m;
    out.push_back(synth("session.tool.success", base::DumpPlain(d)));
    // Once ended, the call must leave tools_, or a later run error would report it as failed as
    // well.
    tools_.erase(it);
  } else if (status == "error") {
    d["error"] = OrderedJson{{"type", "error"}, {"message", Text(*state, "error")}};
    if (const OrderedJson* m = Object(*state, "metadata")) d["metadata"] = *m;
    out.push_back(synth("session.tool.failed", base::DumpPlain(d)));
    tools_.erase(it);
  }
}

std::vector<v2Envelope> v1Normalizer::normalize(const v2Envelope& env) {
  std::vector<v2Envelope> out;
  auto parsed = base::ParseOrderedJson(env.data);
  if (!parsed || !parsed->is_object()) return out;
  const OrderedJson& d = *parsed;
  const std::string& type = env.type;
  if (type == "session.created") {
    // Passed on before the session check, so the creation of sessions other than session_ is
    // reported too; everything below concerns session_ alone.
    out.push_back(env);
    return out;
  }
  if (Text(d, "sessionID") != session_) return out;

  if (type == "session.status") {
    const OrderedJson* st = Object(d, "status");
    std::string kind = st ? Text(*st, "type") : std::string();
    if (kind == "busy") started(out);
    if (kind == "idle") finished(out);
    // "retry": the provider failed and the agent waits to ask it again on its own, for as long
    // as it keeps failing; the run goes on, and the turn decides how long it lets it.
    if (kind == "retry" && running_) {
      OrderedJson e{{"sessionID", session_}, {"message", Text(*st, "message")}};
      if (auto a = st->find("attempt"); a != st->end() && a->is_number_integer()) {
        e["attempt"] = *a;
      }
      out.push_back(synth("session.retry", base::DumpPlain(e)));
    }
  } else if (type == "session.idle") {
    finished(out);
  } else if (type == "session.error") {
    // failed does not look at running_, so without this check an error outside a run would report
    // the end of a run that was not open.
    if (!running_) return out;
    const OrderedJson* e = Object(d, "error");
    failed(e ? *e : OrderedJson::object(), out);
  } else if (type == "message.updated") {
    const OrderedJson* info = Object(d, "info");
    if (info == nullptr) return out;
    std::string id = Text(*info, "id");
    std::string role = Text(*info, "role");
    if (id.empty()) return out;
    if (role == "user") {
      // The same message can be reported again, and the id set lets only its first report act.
      // Messages from before since_ms_ are skipped, so they are not put among those waiting for a
      // reply.
      if (earlier(*info) || !users_.insert(id).second) return out;
      waiting_.push_back(id);
      OrderedJson e{
          {"sessionID", session_}, {"inboxID", id}, {"item", OrderedJson{{"type", "user"}}}};
      out.push_back(v2Envelope{env.id, "session.inbox.enqueued", base::DumpPlain(e)});
    } else if (role == "assistant" && assistants_.insert(id).second) {
      // The run opens before the deliveries below go out. The id just stored in assistants_ is
      // what lets this message's parts through later.
      started(out);
      last_assistant_ = id;
      // A reply answers every user message before it: the agent names only the latest of
      // several that arrived together as its parent, and an earlier one left waiting would keep
      // the turn from ever ending.
      for (const std::string& user : waiting_) {
        OrderedJson e{{"sessionID", session_}, {"inboxID", user}};
        out.push_back(v2Envelope{env.id, "session.inbox.delivered", base::DumpPlain(e)});
      }
      waiting_.clear();
    }
  } else if (type == "message.part.updated") {
    const OrderedJson* p = Object(d, "part");
    if (p == nullptr) return out;
    std::string message = Text(*p, "messageID");
    // The user's own parts and a stopped run's late reports are not the turn's.
    if (!running_ || !assistants_.contains(message)) return out;
    part(message, *p, out);
  } else if (type == "message.part.delta") {
    std::string message = Text(d, "messageID");
    std::string id = Text(d, "partID");
    std::string delta = Text(d, "delta");
    if (!running_ || !assistants_.contains(message) || Text(d, "field") != "text" ||
        delta.empty()) {
      return out;
    }
    // The stored kind names the delta event, so a part first reported as reasoning gives
    // session.reasoning.delta. A delta for a part not yet known is taken as text and starts it.
    auto [it, fresh] = parts_.try_emplace(id, Part{"text", false});
    OrderedJson e{{"sessionID", session_},
                  {"assistantMessageID", message},
                  {"ordinal", ordinals_.Of(message, id)}};
    if (fresh) out.push_back(synth("session.text.started", base::DumpPlain(e)));
    e["delta"] = delta;
    out.push_back(synth("session." + it->second.kind + ".delta", base::DumpPlain(e)));
  } else if (type == "permission.asked") {
    out.push_back(env);
  } else if (type == "permission.replied") {
    // The run's normal end is then reported as interrupted instead of succeeded.
    if (Text(d, "reply") == "reject") interrupted_ = true;
    out.push_back(env);
  } else if (type == "session.compacted") {
    out.push_back(
        synth("session.compaction.ended", base::DumpPlain(OrderedJson{{"sessionID", session_}})));
  }
  return out;
}

}  // namespace dovrik::harness::opencode
