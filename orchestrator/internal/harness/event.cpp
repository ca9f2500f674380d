#include "harness/event.h"

#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "base/utf8.h"
#include "logging/log.h"

namespace dovrik::harness {

using base::OrderedJson;

bool Event::IsSub() const {
  return !Sub.empty() || Type == EventSubStarted || Type == EventSubPrompt ||
         Type == EventSubDone || Type == EventSubWoke;
}

void to_json(OrderedJson& j, const Event& ev) {
  j = OrderedJson::object();
  j["type"] = ev.Type;
  j["session_id"] = ev.SessionID;
  if (!ev.Payload.empty()) {
    auto parsed = base::ParseOrderedJson(ev.Payload);
    // A payload is always made by our own encoders; a foreign text is kept as a string rather
    // than dropped so that nothing vanishes silently.
    j["payload"] = parsed ? std::move(*parsed) : OrderedJson(ev.Payload);
  }
  if (!ev.Sub.empty()) j["sub"] = ev.Sub;
}

std::string EncodeEvent(const Event& ev) {
  auto encoded = base::Marshal(ev);
  return encoded ? *encoded : base::DumpCompact(OrderedJson(ev));
}

Result<Event> DecodeEvent(std::string_view text) {
  Event ev;
  auto st = base::DecodeObject(text, base::JsonKeys::kFold, [&](base::JsonIn& f) {
    f("type", ev.Type)("session_id", ev.SessionID).Raw("payload", ev.Payload)("sub", ev.Sub);
  });
  if (!st) return base::Fail(st.error());
  return ev;
}

void FatalMarshal(const std::string& what) {
  logging::Printf("fake harness: marshal event payload: {}", what);
  std::abort();
}

// ---- payload encoders ----

void to_json(OrderedJson& j, const ErrorPayload& p) {
  base::JsonOut o(j);
  o.Always("message", p.message);
  o.OmitEmpty("info", p.info);
}
void from_json(const OrderedJson& j, ErrorPayload& p) {
  base::JsonIn f(j, "", base::JsonKeys::kFold);
  f("message", p.message);
  f("info", p.info);
}

void to_json(OrderedJson& j, const PermissionAskedPayload& p) {
  base::JsonOut o(j);
  o.Always("id", p.id);
  o.Always("session_id", p.session_id);
  o.Always("permission", p.permission);
  o.Always("patterns", p.patterns);
  o.OmitEmpty("actor", p.actor);
}
void from_json(const OrderedJson& j, PermissionAskedPayload& p) {
  base::JsonIn f(j, "", base::JsonKeys::kFold);
  f("id", p.id)("session_id", p.session_id)("permission", p.permission);
  if (const OrderedJson* v = f.Find("patterns"); v != nullptr && !v->is_null()) {
    std::vector<std::string> pats;
    f("patterns", pats);
    p.patterns = std::move(pats);
  }
  f("actor", p.actor);
}

void to_json(OrderedJson& j, const PermissionRepliedPayload& p) {
  j = OrderedJson{{"request_id", p.request_id}, {"reply", p.reply}};
}
void from_json(const OrderedJson& j, PermissionRepliedPayload& p) {
  base::JsonIn f(j, "", base::JsonKeys::kFold);
  f("request_id", p.request_id)("reply", p.reply);
}

void to_json(OrderedJson& j, const MessageDeltaPayload& p) {
  j = OrderedJson{
      {"message_id", p.message_id}, {"part_id", p.part_id}, {"kind", p.kind}, {"text", p.text}};
}
void from_json(const OrderedJson& j, MessageDeltaPayload& p) {
  base::JsonIn f(j, "", base::JsonKeys::kFold);
  f("message_id", p.message_id)("part_id", p.part_id)("kind", p.kind)("text", p.text);
}

void to_json(OrderedJson& j, const MessagePayload& p) {
  base::JsonOut o(j);
  o.Always("text", p.text);
  o.OmitEmpty("reasoning", p.reasoning);
  o.OmitEmpty("final", p.final);
  o.OmitEmpty("part_id", p.part_id);
  o.OmitEmpty("message_id", p.message_id);
}
void from_json(const OrderedJson& j, MessagePayload& p) {
  base::JsonIn f(j, "", base::JsonKeys::kFold);
  f("text", p.text)("reasoning", p.reasoning)("final", p.final);
  f("part_id", p.part_id)("message_id", p.message_id);
}

void to_json(OrderedJson& j, const MessageDonePayload& p) {
  base::JsonOut o(j);
  o.Always("message_id", p.message_id);
  o.OmitEmpty("successful", p.successful);
}
void from_json(const OrderedJson& j, MessageDonePayload& p) {
  base::JsonIn f(j, "", base::JsonKeys::kFold);
  f("message_id", p.message_id)("successful", p.successful);
}

void to_json(OrderedJson& j, const UsagePayload& p) {
  j = OrderedJson{{"message_id", p.message_id},
                  {"prompt", p.prompt},
                  {"completion", p.completion},
                  {"cache_hit", p.cache_hit},
                  {"cost_usd", p.cost_usd}};
}
void from_json(const OrderedJson& j, UsagePayload& p) {
  base::JsonIn f(j, "", base::JsonKeys::kFold);
  f("message_id", p.message_id)("prompt", p.prompt)("completion", p.completion);
  f("cache_hit", p.cache_hit)("cost_usd", p.cost_usd);
}

void to_json(OrderedJson& j, const FileEditPayload& p) {
  base::JsonOut o(j);
  o.Always("file", p.file);
  o.OmitEmpty("kind", p.kind);
  o.OmitEmpty("files", p.files);
  o.OmitEmpty("message_id", p.message_id);
}
void from_json(const OrderedJson& j, FileEditPayload& p) {
  base::JsonIn f(j, "", base::JsonKeys::kFold);
  f("file", p.file)("kind", p.kind)("files", p.files)("message_id", p.message_id);
}

void to_json(OrderedJson& j, const ToolRunPayload& p) {
  base::JsonOut o(j);
  o.Always("tool", p.tool);
  o.OmitEmpty("detail", p.detail);
  o.OmitEmpty("full", p.full);
  o.OmitEmpty("failed", p.failed);
  o.OmitEmpty("call_id", p.call_id);
  o.OmitEmpty("message_id", p.message_id);
  o.OmitEmpty("duration_ms", p.duration_ms);
  o.OmitEmpty("exit", p.exit);
  o.OmitEmpty("lines", p.lines);
}
void from_json(const OrderedJson& j, ToolRunPayload& p) {
  base::JsonIn f(j, "", base::JsonKeys::kFold);
  f("tool", p.tool)("detail", p.detail)("full", p.full)("failed", p.failed);
  f("call_id", p.call_id)("message_id", p.message_id)("duration_ms", p.duration_ms);
  if (const OrderedJson* v = f.Find("exit"); v != nullptr && !v->is_null()) {
    std::int64_t code = 0;
    f("exit", code);
    if (v->is_number_integer()) p.exit = code;
  }
  f("lines", p.lines);
}

void to_json(OrderedJson& j, const ToolProgressPayload& p) {
  base::JsonOut o(j);
  o.Always("call_id", p.call_id);
  o.Always("tool", p.tool);
  o.OmitEmpty("command", p.command);
  o.Always("output", p.output);
  o.OmitEmpty("timeout_ms", p.timeout_ms);
  o.OmitEmpty("done", p.done);
  o.OmitEmpty("failed", p.failed);
  o.OmitEmpty("exit", p.exit);
}
void from_json(const OrderedJson& j, ToolProgressPayload& p) {
  base::JsonIn f(j, "", base::JsonKeys::kFold);
  f("call_id", p.call_id)("tool", p.tool)("command", p.command)("output", p.output);
  f("timeout_ms", p.timeout_ms)("done", p.done)("failed", p.failed)("exit", p.exit);
}

void to_json(OrderedJson& j, const SubStartedPayload& p) {
  base::JsonOut o(j);
  o.Always("session_id", p.session_id);
  o.OmitEmpty("call_id", p.call_id);
  o.Always("title", p.title);
  o.OmitEmpty("agent", p.agent);
  o.OmitEmpty("provider_id", p.provider_id);
  o.OmitEmpty("model_id", p.model_id);
  o.OmitEmpty("prompt", p.prompt);
  o.OmitEmpty("background", p.background);
}
void from_json(const OrderedJson& j, SubStartedPayload& p) {
  base::JsonIn f(j, "", base::JsonKeys::kFold);
  f("session_id", p.session_id)("call_id", p.call_id)("title", p.title);
  f("agent", p.agent)("provider_id", p.provider_id)("model_id", p.model_id);
  f("prompt", p.prompt)("background", p.background);
}

void to_json(OrderedJson& j, const SubPromptPayload& p) {
  j = OrderedJson{{"session_id", p.session_id}, {"prompt", p.prompt}};
}
void from_json(const OrderedJson& j, SubPromptPayload& p) {
  base::JsonIn f(j, "", base::JsonKeys::kFold);
  f("session_id", p.session_id)("prompt", p.prompt);
}

void to_json(OrderedJson& j, const SubDonePayload& p) {
  base::JsonOut o(j);
  o.Always("session_id", p.session_id);
  o.OmitEmpty("call_id", p.call_id);
  o.OmitEmpty("failed", p.failed);
  o.OmitEmpty("output", p.output);
  o.OmitEmpty("error", p.error);
  o.OmitEmpty("stopped", p.stopped);
  o.OmitEmpty("wake_id", p.wake_id);
}
void from_json(const OrderedJson& j, SubDonePayload& p) {
  base::JsonIn f(j, "", base::JsonKeys::kFold);
  f("session_id", p.session_id)("call_id", p.call_id)("failed", p.failed);
  f("output", p.output)("error", p.error)("stopped", p.stopped)("wake_id", p.wake_id);
}

void to_json(OrderedJson& j, const SubWokePayload& p) { j = OrderedJson{{"wake_id", p.wake_id}}; }
void from_json(const OrderedJson& j, SubWokePayload& p) {
  base::JsonIn f(j, "", base::JsonKeys::kFold);
  f("wake_id", p.wake_id);
}

Event MustEvent(std::string_view type) {
  Event ev;
  ev.Type = std::string(type);
  return ev;
}

}  // namespace dovrik::harness
