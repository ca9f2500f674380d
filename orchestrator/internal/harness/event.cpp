/*
 * Turns events and their payload records into JSON text and back. An event holds its payload as
 * text: encoding parses that text and embeds it as a value, decoding takes it out raw, and
 * DecodePayload reads it into a record once the receiver knows the type. The payload records get
 * their codecs from member descriptions, except ToolRunPayload, whose exit code needs one written
 * by hand.
 */
#include "harness/event.h"

#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "logging/log.h"

namespace dovrik::harness {

using base::OrderedJson;

// A non-empty Sub settles it whatever the type, so a "message" re-stamped from a child session
// counts. The four types listed count without it; EventSubIdle is not among them and needs Sub to
// be set.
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

// The plain dump is the fallback when Marshal fails, so the caller gets a text in either case.
std::string EncodeEvent(const Event& ev) {
  auto encoded = base::Marshal(ev);
  return encoded ? *encoded : base::DumpCompact(OrderedJson(ev));
}

// Unlike DecodePayload, this hands out nothing half read: on an error the partly filled event is
// dropped.
Result<Event> DecodeEvent(std::string_view text) {
  Event ev;
  auto st = base::DecodeObject(text, base::JsonKeys::kFold, [&](base::JsonIn& f) {
    f("type", ev.Type)("session_id", ev.SessionID).Raw("payload", ev.Payload)("sub", ev.Sub);
  });
  if (!st) return base::Fail(st.error());
  return ev;
}

// Must not return: MustEvent dereferences the encoded text right after this call and relies on the
// process having ended.
void FatalMarshal(const std::string& what) {
  logging::Printf("fake harness: marshal event payload: {}", what);
  std::abort();
}

// Payload codecs from their descriptions: the keys in member order, matched with case folded.
#define DOVRIK_HARNESS_CODEC(T)                                         \
  void to_json(OrderedJson& j, const T& p) { base::WriteRecord(j, p); } \
  void from_json(const OrderedJson& j, T& p) { base::ReadRecord(j, p, "", base::JsonKeys::kFold); }

// Keys named under DOVRIK_JSON_OMIT_EMPTY are left out when the member is empty, false or zero;
// the others are written even then. MessagePayload{} therefore becomes {"text":""}, and a
// ToolProgressPayload with exit 0 has no "exit" key.
BOOST_DESCRIBE_STRUCT(ErrorPayload, (), (message, info))
DOVRIK_JSON_OMIT_EMPTY(ErrorPayload, info)
DOVRIK_HARNESS_CODEC(ErrorPayload)

BOOST_DESCRIBE_STRUCT(PermissionAskedPayload, (), (id, session_id, permission, patterns, actor))
DOVRIK_JSON_OMIT_EMPTY(PermissionAskedPayload, actor)
DOVRIK_HARNESS_CODEC(PermissionAskedPayload)

BOOST_DESCRIBE_STRUCT(PermissionRepliedPayload, (), (request_id, reply))
DOVRIK_HARNESS_CODEC(PermissionRepliedPayload)

BOOST_DESCRIBE_STRUCT(MessageDeltaPayload, (), (message_id, part_id, kind, text))
DOVRIK_HARNESS_CODEC(MessageDeltaPayload)

BOOST_DESCRIBE_STRUCT(MessagePayload, (), (text, reasoning, final, part_id, message_id))
DOVRIK_JSON_OMIT_EMPTY(MessagePayload, reasoning, final, part_id, message_id)
DOVRIK_HARNESS_CODEC(MessagePayload)

BOOST_DESCRIBE_STRUCT(MessageDonePayload, (), (message_id, successful))
DOVRIK_JSON_OMIT_EMPTY(MessageDonePayload, successful)
DOVRIK_HARNESS_CODEC(MessageDonePayload)

BOOST_DESCRIBE_STRUCT(UsagePayload, (), (message_id, prompt, completion, cache_hit, cost_usd))
DOVRIK_HARNESS_CODEC(UsagePayload)

BOOST_DESCRIBE_STRUCT(FileEditPayload, (), (file, kind, files, message_id))
DOVRIK_JSON_OMIT_EMPTY(FileEditPayload, kind, files, message_id)
DOVRIK_HARNESS_CODEC(FileEditPayload)

BOOST_DESCRIBE_STRUCT(ToolProgressPayload, (),
                      (call_id, tool, command, output, timeout_ms, done, failed, exit))
DOVRIK_JSON_OMIT_EMPTY(ToolProgressPayload, command, timeout_ms, done, failed, exit)
DOVRIK_HARNESS_CODEC(ToolProgressPayload)

BOOST_DESCRIBE_STRUCT(SubStartedPayload, (),
                      (session_id, call_id, title, agent, provider_id, model_id, prompt,
                       background))
DOVRIK_JSON_OMIT_EMPTY(SubStartedPayload, call_id, agent, provider_id, model_id, prompt, background)
DOVRIK_HARNESS_CODEC(SubStartedPayload)

BOOST_DESCRIBE_STRUCT(SubPromptPayload, (), (session_id, prompt))
DOVRIK_HARNESS_CODEC(SubPromptPayload)

BOOST_DESCRIBE_STRUCT(SubDonePayload, (),
                      (session_id, call_id, failed, output, error, stopped, wake_id))
DOVRIK_JSON_OMIT_EMPTY(SubDonePayload, call_id, failed, output, error, stopped, wake_id)
DOVRIK_HARNESS_CODEC(SubDonePayload)

BOOST_DESCRIBE_STRUCT(SubWokePayload, (), (wake_id))
DOVRIK_HARNESS_CODEC(SubWokePayload)

// An exit code only counts as an integer.
void to_json(OrderedJson& j, const ToolRunPayload& p) {
  base::JsonOut o(j);
  o.Always("tool", p.tool);
  o.OmitEmpty("detail", p.detail);
  o.OmitEmpty("full", p.full);
  o.OmitEmpty("failed", p.failed);
  o.OmitEmpty("call_id", p.call_id);
  o.OmitEmpty("message_id", p.message_id);
  o.OmitEmpty("duration_ms", p.duration_ms);
  // The exit code is an optional, so only a missing code drops the key and a command that ended
  // with 0 still writes "exit":0. For the plain numbers duration_ms and lines a 0 is dropped.
  o.OmitEmpty("exit", p.exit);
  o.OmitEmpty("lines", p.lines);
  o.OmitEmpty("stopped", p.stopped);
  o.OmitEmpty("unstartable", p.unstartable);
}
void from_json(const OrderedJson& j, ToolRunPayload& p) {
  base::JsonIn f(j, "", base::JsonKeys::kFold);
  f("tool", p.tool)("detail", p.detail)("full", p.full)("failed", p.failed);
  f("call_id", p.call_id)("message_id", p.message_id)("duration_ms", p.duration_ms);
  // A missing key and an explicit null both leave p.exit as it was, which for a fresh record means
  // no exit code.
  if (const OrderedJson* v = f.Find("exit"); v != nullptr && !v->is_null()) {
    std::int64_t code = 0;
    f("exit", code);
    // The value goes through a local and reaches p.exit only when the JSON holds an integer: 2 is
    // stored, while 2.5 or "2" leaves the optional alone. Reading straight into p.exit could turn
    // a malformed code into a real-looking one.
    if (v->is_number_integer()) p.exit = code;
  }
  f("lines", p.lines)("stopped", p.stopped)("unstartable", p.unstartable);
}

// Payload stays empty, which DecodePayload reports as an error, so a receiver should not try to
// decode events made this way.
Event MustEvent(std::string_view type) {
  Event ev;
  ev.Type = std::string(type);
  return ev;
}

}  // namespace dovrik::harness
