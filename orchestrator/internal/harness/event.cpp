#include "harness/event.h"

#include <cstdio>
#include <cstdlib>

#include "base/jsonrecord.h"
#include "base/utf8.h"
#include "logging/log.h"

namespace dovrik::harness {

using base::OrderedJson;

bool Event::IsSub() const {
  return !Sub.empty() || Type == EventSubStarted || Type == EventSubPrompt ||
         Type == EventSubDone || Type == EventSubWoke;
}

OrderedJson EventToJson(const Event& ev) {
  OrderedJson j = OrderedJson::object();
  j["type"] = ev.Type;
  j["session_id"] = ev.SessionID;
  if (!ev.Payload.empty()) {
    auto parsed = base::ParseOrderedJson(ev.Payload);
    // A payload is always made by our own encoders; a foreign text is kept as a string rather
    // than dropped so that nothing vanishes silently.
    j["payload"] = parsed ? std::move(*parsed) : OrderedJson(ev.Payload);
  }
  if (!ev.Sub.empty()) j["sub"] = ev.Sub;
  return j;
}

std::string EncodeEvent(const Event& ev) {
  auto encoded = base::EncodeGo(EventToJson(ev));
  return encoded ? *encoded : base::DumpCompact(EventToJson(ev));
}

Result<Event> DecodeEvent(std::string_view text) {
  Event ev;
  auto st = DecodeObject(text, [&](JsonFields& f) {
    f.Str("type", ev.Type)
        .Str("session_id", ev.SessionID)
        .Raw("payload", ev.Payload)
        .Str("sub", ev.Sub);
  });
  if (!st) return base::Fail(st.error());
  return ev;
}

void FatalMarshal(const std::string& what) {
  logging::Printf("fake harness: marshal event payload: {}", what);
  std::abort();
}

// ---- payload encoders ----

OrderedJson ToJson(const ErrorPayload& p) {
  OrderedJson j;
  base::JsonOut o(j);
  o.Always("message", p.message);
  o.OmitEmpty("info", p.info);
  return j;
}
void ReadFields(JsonFields& f, ErrorPayload& p) {
  f.Str("message", p.message);
  if (const OrderedJson* v = f.Find("info"); v != nullptr && !v->is_null()) {
    try {
      model::RunError re;
      from_json(*v, re);
      p.info = std::move(re);
    } catch (const std::exception& e) {
      f.Fail(e.what());
    }
  }
}

OrderedJson ToJson(const PermissionAskedPayload& p) {
  OrderedJson j;
  base::JsonOut o(j);
  o.Always("id", p.id);
  o.Always("session_id", p.session_id);
  o.Always("permission", p.permission);
  o.Always("patterns", p.patterns);
  o.OmitEmpty("actor", p.actor);
  return j;
}
void ReadFields(JsonFields& f, PermissionAskedPayload& p) {
  f.Str("id", p.id).Str("session_id", p.session_id).Str("permission", p.permission);
  if (const OrderedJson* v = f.Find("patterns"); v != nullptr && !v->is_null()) {
    std::vector<std::string> pats;
    f.StrList("patterns", pats);
    p.patterns = std::move(pats);
  }
  f.Str("actor", p.actor);
}

OrderedJson ToJson(const PermissionRepliedPayload& p) {
  return OrderedJson{{"request_id", p.request_id}, {"reply", p.reply}};
}
void ReadFields(JsonFields& f, PermissionRepliedPayload& p) {
  f.Str("request_id", p.request_id).Str("reply", p.reply);
}

OrderedJson ToJson(const MessageDeltaPayload& p) {
  return OrderedJson{
      {"message_id", p.message_id}, {"part_id", p.part_id}, {"kind", p.kind}, {"text", p.text}};
}
void ReadFields(JsonFields& f, MessageDeltaPayload& p) {
  f.Str("message_id", p.message_id)
      .Str("part_id", p.part_id)
      .Str("kind", p.kind)
      .Str("text", p.text);
}

OrderedJson ToJson(const MessagePayload& p) {
  OrderedJson j;
  base::JsonOut o(j);
  o.Always("text", p.text);
  o.OmitEmpty("reasoning", p.reasoning);
  o.OmitEmpty("final", p.final);
  o.OmitEmpty("part_id", p.part_id);
  o.OmitEmpty("message_id", p.message_id);
  return j;
}
void ReadFields(JsonFields& f, MessagePayload& p) {
  f.Str("text", p.text).Str("reasoning", p.reasoning).Bool("final", p.final);
  f.Str("part_id", p.part_id).Str("message_id", p.message_id);
}

OrderedJson ToJson(const MessageDonePayload& p) {
  OrderedJson j;
  base::JsonOut o(j);
  o.Always("message_id", p.message_id);
  o.OmitEmpty("successful", p.successful);
  return j;
}
void ReadFields(JsonFields& f, MessageDonePayload& p) {
  f.Str("message_id", p.message_id).Bool("successful", p.successful);
}

OrderedJson ToJson(const UsagePayload& p) {
  return OrderedJson{{"message_id", p.message_id},
                     {"prompt", p.prompt},
                     {"completion", p.completion},
                     {"cache_hit", p.cache_hit},
                     {"cost_usd", p.cost_usd}};
}
void ReadFields(JsonFields& f, UsagePayload& p) {
  f.Str("message_id", p.message_id).Int("prompt", p.prompt).Int("completion", p.completion);
  f.Int("cache_hit", p.cache_hit).Float("cost_usd", p.cost_usd);
}

OrderedJson ToJson(const FileEditPayload& p) {
  OrderedJson j;
  base::JsonOut o(j);
  o.Always("file", p.file);
  o.OmitEmpty("kind", p.kind);
  o.OmitEmpty("files", p.files);
  o.OmitEmpty("message_id", p.message_id);
  return j;
}
void ReadFields(JsonFields& f, FileEditPayload& p) {
  f.Str("file", p.file)
      .Str("kind", p.kind)
      .StrList("files", p.files)
      .Str("message_id", p.message_id);
}

OrderedJson ToJson(const ToolRunPayload& p) {
  OrderedJson j;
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
  return j;
}
void ReadFields(JsonFields& f, ToolRunPayload& p) {
  f.Str("tool", p.tool).Str("detail", p.detail).Str("full", p.full).Bool("failed", p.failed);
  f.Str("call_id", p.call_id).Str("message_id", p.message_id).Int("duration_ms", p.duration_ms);
  if (const OrderedJson* v = f.Find("exit"); v != nullptr && !v->is_null()) {
    std::int64_t code = 0;
    f.Int("exit", code);
    if (v->is_number_integer()) p.exit = code;
  }
  f.Int("lines", p.lines);
}

OrderedJson ToJson(const ToolProgressPayload& p) {
  OrderedJson j;
  base::JsonOut o(j);
  o.Always("call_id", p.call_id);
  o.Always("tool", p.tool);
  o.OmitEmpty("command", p.command);
  o.Always("output", p.output);
  o.OmitEmpty("timeout_ms", p.timeout_ms);
  o.OmitEmpty("done", p.done);
  o.OmitEmpty("failed", p.failed);
  o.OmitEmpty("exit", p.exit);
  return j;
}
void ReadFields(JsonFields& f, ToolProgressPayload& p) {
  f.Str("call_id", p.call_id).Str("tool", p.tool).Str("command", p.command).Str("output", p.output);
  f.Int("timeout_ms", p.timeout_ms)
      .Bool("done", p.done)
      .Bool("failed", p.failed)
      .Int("exit", p.exit);
}

OrderedJson ToJson(const SubStartedPayload& p) {
  OrderedJson j;
  base::JsonOut o(j);
  o.Always("session_id", p.session_id);
  o.OmitEmpty("call_id", p.call_id);
  o.Always("title", p.title);
  o.OmitEmpty("agent", p.agent);
  o.OmitEmpty("provider_id", p.provider_id);
  o.OmitEmpty("model_id", p.model_id);
  o.OmitEmpty("prompt", p.prompt);
  o.OmitEmpty("background", p.background);
  return j;
}
void ReadFields(JsonFields& f, SubStartedPayload& p) {
  f.Str("session_id", p.session_id).Str("call_id", p.call_id).Str("title", p.title);
  f.Str("agent", p.agent).Str("provider_id", p.provider_id).Str("model_id", p.model_id);
  f.Str("prompt", p.prompt).Bool("background", p.background);
}

OrderedJson ToJson(const SubPromptPayload& p) {
  return OrderedJson{{"session_id", p.session_id}, {"prompt", p.prompt}};
}
void ReadFields(JsonFields& f, SubPromptPayload& p) {
  f.Str("session_id", p.session_id).Str("prompt", p.prompt);
}

OrderedJson ToJson(const SubDonePayload& p) {
  OrderedJson j;
  base::JsonOut o(j);
  o.Always("session_id", p.session_id);
  o.OmitEmpty("call_id", p.call_id);
  o.OmitEmpty("failed", p.failed);
  o.OmitEmpty("output", p.output);
  o.OmitEmpty("error", p.error);
  o.OmitEmpty("stopped", p.stopped);
  o.OmitEmpty("wake_id", p.wake_id);
  return j;
}
void ReadFields(JsonFields& f, SubDonePayload& p) {
  f.Str("session_id", p.session_id).Str("call_id", p.call_id).Bool("failed", p.failed);
  f.Str("output", p.output)
      .Str("error", p.error)
      .Bool("stopped", p.stopped)
      .Str("wake_id", p.wake_id);
}

OrderedJson ToJson(const SubWokePayload& p) { return OrderedJson{{"wake_id", p.wake_id}}; }
void ReadFields(JsonFields& f, SubWokePayload& p) { f.Str("wake_id", p.wake_id); }

Event MustEvent(std::string_view type) {
  Event ev;
  ev.Type = std::string(type);
  return ev;
}

}  // namespace dovrik::harness
