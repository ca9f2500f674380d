#include "harness/opencode/compat.h"

#include "base/json.h"
#include "base/utf8.h"

namespace dovrik::harness::opencode {

namespace {

using base::OrderedJson;

// "/api/session/{sessionID}/prompt" → "/api/session/{}/prompt"
std::string PathShape(std::string_view path) {
  std::string out;
  bool in_param = false;
  for (char c : path) {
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
  try {
    const auto& props =
        op.at("requestBody").at("content").at("application/json").at("schema").at("properties");
    return props.is_object() && props.contains(name);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<v2Routes> v2RoutesFromDoc(std::string_view doc) {
  auto parsed = base::ParseOrderedJson(doc);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto paths_it = parsed->find("paths");
  if (paths_it == parsed->end() || !paths_it->is_object()) return std::nullopt;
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
  // A server whose description never names the execution events does not send them.
  r.deriveRuns = doc.find("\"session.execution.started\"") == std::string_view::npos;
  return r;
}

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

v2Envelope v2Normalizer::synth(std::string_view type, std::string data) const {
  return v2Envelope{"", std::string(type), std::move(data)};
}

std::int64_t v2Normalizer::ordinal(const std::string& message, const std::string& part_id) {
  auto key = std::make_pair(message, part_id);
  auto it = ordinals_.find(key);
  if (it != ordinals_.end()) return it->second;
  std::int64_t n = next_ordinal_++;
  ordinals_.emplace(key, n);
  return n;
}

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
    if (!d.contains("ordinal")) d["ordinal"] = ordinal(text(d, "assistantMessageID"), part_id);
    out.push_back(v2Envelope{env.id, mapped, dump()});
    return out;
  }
  if (rest.starts_with("tool.")) {
    if (!d.contains("id") && d.contains("callID")) d["id"] = d["callID"];
    if (rest == "tool.called" && !d.contains("name") && d.contains("tool")) d["name"] = d["tool"];
    if ((rest == "tool.success" || rest == "tool.failed") && !d.contains("metadata") &&
        d.contains("structured")) {
      d["metadata"] = d["structured"];
    }
    if (rest == "tool.failed" && ours) {
      if (auto e = d.find("error"); e != d.end() && e->is_object()) {
        std::string msg = base::ToLowerASCII(text(*e, "message"));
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
    if (ours && running_ && !finish.empty() && finish != "tool-calls") {
      running_ = false;
      out.push_back(synth("session.execution.succeeded",
                          base::DumpPlain(OrderedJson{{"sessionID", session_}})));
    }
    return out;
  }
  if (rest == "step.failed") {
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
