// The one event vocabulary in which every coding agent (the producer) reports what it does: the
// event record, its types and the payload record of each type with its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "model/run_error.h"

namespace dovrik::harness {

using base::Context;
using base::Result;
using base::Status;

using EventType = std::string;

inline constexpr std::string_view EventSessionBusy = "session.busy";
inline constexpr std::string_view EventSessionIdle = "session.idle";
inline constexpr std::string_view EventSessionError = "session.error";
inline constexpr std::string_view EventCompactionProgress = "session.compaction-progress";
inline constexpr std::string_view EventContextRecovery = "session.context-recovery";
// The provider failed and the agent will ask it again by itself (ErrorPayload, classified).
inline constexpr std::string_view EventProviderRetry = "session.provider-retry";
inline constexpr std::string_view EventPermissionAsked = "permission.asked";
inline constexpr std::string_view EventPermissionReplied = "permission.replied";
inline constexpr std::string_view EventMessageDelta = "message.delta";
inline constexpr std::string_view EventMessage = "message";
inline constexpr std::string_view EventMessageDone = "message.done";
inline constexpr std::string_view EventUsage = "usage";
inline constexpr std::string_view EventFileEdited = "file.edited";
inline constexpr std::string_view EventToolRun = "tool.run";
// A call whose end will come as "tool.run" has started (ToolRunPayload without its outcome): the
// turn that ends before that end records the call as stopped.
inline constexpr std::string_view EventToolStarted = "tool.started";
inline constexpr std::string_view EventToolProgress = "tool.progress";
inline constexpr std::string_view EventSubStarted = "sub.started";
inline constexpr std::string_view EventSubPrompt = "sub.prompt";
inline constexpr std::string_view EventSubDone = "sub.done";
inline constexpr std::string_view EventSubWoke = "sub.woke";
inline constexpr std::string_view EventSubIdle = "sub.idle";

// One record of an agent's event stream.
struct Event {
  EventType Type;
  std::string SessionID;
  // The type's payload record as a JSON object text; empty for types without payload.
  std::string Payload;
  // The sub-agent session the event was re-stamped from, when it came from one.
  std::string Sub;

  // Events the engine routes to its sub-session bookkeeping instead of the turn's transcript.
  bool IsSub() const;
  bool operator==(const Event&) const = default;
};

// {"type","session_id","payload"?,"sub"?} with the payload embedded as JSON.
void to_json(base::OrderedJson& j, const Event& ev);
std::string EncodeEvent(const Event& ev);
Result<Event> DecodeEvent(std::string_view text);

using EventQueue = base::ChanPtr<Event>;

// ---- payload records (fields in JSON key order) ----

struct ErrorPayload {
  std::string message;
  std::optional<model::RunError> info;
};

struct PermissionAskedPayload {
  std::string id;
  std::string session_id;
  std::string permission;
  std::optional<std::vector<std::string>> patterns;  // null when absent
  std::string actor;
};

struct PermissionRepliedPayload {
  std::string request_id;
  std::string reply;
};

struct MessageDeltaPayload {
  std::string message_id;
  std::string part_id;
  std::string kind;  // "text" or "reasoning"
  std::string text;
};

struct MessagePayload {
  std::string text;
  std::string reasoning;
  bool final = false;
  std::string part_id;
  std::string message_id;
};

struct MessageDonePayload {
  std::string message_id;
  bool successful = false;
};

struct UsagePayload {
  std::string message_id;
  std::int64_t prompt = 0;
  std::int64_t completion = 0;
  std::int64_t cache_hit = 0;
  double cost_usd = 0;
  bool operator==(const UsagePayload&) const = default;
};

struct FileEditPayload {
  std::string file;
  std::string kind;
  std::vector<std::string> files;
  std::string message_id;
};

struct ToolRunPayload {
  std::string tool;
  std::string detail;
  std::string full;
  bool failed = false;
  std::string call_id;
  std::string message_id;
  std::int64_t duration_ms = 0;
  std::optional<std::int64_t> exit;
  std::int64_t lines = 0;
  // The turn ended (the user's stop, a limit) while the call ran.
  bool stopped = false;
  // The agent's command shell could not start the command (its own line): the command never ran.
  std::string unstartable;
};

struct ToolProgressPayload {
  std::string call_id;
  std::string tool;
  std::string command;
  std::string output;
  std::int64_t timeout_ms = 0;
  bool done = false;
  bool failed = false;
  std::int64_t exit = 0;
};

struct SubStartedPayload {
  std::string session_id;
  std::string call_id;
  std::string title;
  std::string agent;
  std::string provider_id;
  std::string model_id;
  std::string prompt;
  bool background = false;
};

struct SubPromptPayload {
  std::string session_id;
  std::string prompt;
};

struct SubDonePayload {
  std::string session_id;
  std::string call_id;
  bool failed = false;
  std::string output;
  std::string error;
  bool stopped = false;
  std::string wake_id;
};

struct SubWokePayload {
  std::string wake_id;
};

// Encoding (exact key order and omit rules) and Go-style decoding of each payload record.
#define DOVRIK_HARNESS_PAYLOAD(T)                 \
  void to_json(base::OrderedJson& j, const T& p); \
  void from_json(const base::OrderedJson& j, T& p);
DOVRIK_HARNESS_PAYLOAD(ErrorPayload)
DOVRIK_HARNESS_PAYLOAD(PermissionAskedPayload)
DOVRIK_HARNESS_PAYLOAD(PermissionRepliedPayload)
DOVRIK_HARNESS_PAYLOAD(MessageDeltaPayload)
DOVRIK_HARNESS_PAYLOAD(MessagePayload)
DOVRIK_HARNESS_PAYLOAD(MessageDonePayload)
DOVRIK_HARNESS_PAYLOAD(UsagePayload)
DOVRIK_HARNESS_PAYLOAD(FileEditPayload)
DOVRIK_HARNESS_PAYLOAD(ToolRunPayload)
DOVRIK_HARNESS_PAYLOAD(ToolProgressPayload)
DOVRIK_HARNESS_PAYLOAD(SubStartedPayload)
DOVRIK_HARNESS_PAYLOAD(SubPromptPayload)
DOVRIK_HARNESS_PAYLOAD(SubDonePayload)
DOVRIK_HARNESS_PAYLOAD(SubWokePayload)
#undef DOVRIK_HARNESS_PAYLOAD

// Decodes an event's payload: an empty payload is the error "empty payload"; a type mismatch fills
// what it can and reports the error.
template <class T>
Status DecodePayload(std::string_view payload, T& out) {
  if (payload.empty()) return base::Fail(base::Error("empty payload"));
  auto parsed = base::ParseOrderedJson(payload);
  if (!parsed) return base::Fail(parsed.error());
  return base::JsonDecode(*parsed, out);
}

// An event of that type with the payload encoded, no session and no sub. A payload that cannot be
// encoded is a programming error and ends the process.
template <class T>
Event MustEvent(std::string_view type, const T& payload);
Event MustEvent(std::string_view type);  // a type without payload

// As MustEvent, stamped with the session; nullopt (the event is dropped) when encoding fails.
template <class T>
std::optional<Event> marshalEvent(std::string_view type, const std::string& session_id,
                                  const T& payload);

// ---- template definitions ----

[[noreturn]] void FatalMarshal(const std::string& what);

// The payload in Go's JSON form (the form earlier versions wrote); fails on a number that has no
// JSON form.
template <class T>
Result<std::string> EncodePayload(const T& payload) {
  return base::Marshal(payload);
}

template <class T>
Event MustEvent(std::string_view type, const T& payload) {
  Event ev;
  ev.Type = std::string(type);
  auto encoded = EncodePayload(payload);
  if (!encoded) FatalMarshal(encoded.error().message());
  ev.Payload = std::move(*encoded);
  return ev;
}

template <class T>
std::optional<Event> marshalEvent(std::string_view type, const std::string& session_id,
                                  const T& payload) {
  auto encoded = EncodePayload(payload);
  if (!encoded) return std::nullopt;
  Event ev;
  ev.Type = std::string(type);
  ev.SessionID = session_id;
  ev.Payload = std::move(*encoded);
  return ev;
}

}  // namespace dovrik::harness
