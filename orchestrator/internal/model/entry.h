// The task log entry: one record of a conversation's log, stored one per line in the history and
// sent to the page in "entry" frames. The payload stays encoded JSON text so that stored entries
// are written back byte for byte and decoded only by whoever wants a particular record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/id.h"
#include "base/json.h"
#include "model/time.h"

namespace dovrik::model {

using base::NewID;

// EntryType: which payload record an entry carries.
using EntryType = std::string;
inline constexpr char EntryUserInstruction[] = "user-instruction";
inline constexpr char EntryGateDecision[] = "gate-decision";
inline constexpr char EntryEngineMarker[] = "engine-marker";
inline constexpr char EntryAssistantMessage[] = "assistant-message";
inline constexpr char EntryActivity[] = "activity";
inline constexpr char EntryImplementProposal[] = "implement-proposal";
inline constexpr char EntryAssemble[] = "assemble";
inline constexpr char EntryProducerReasoning[] = "producer-reasoning";
inline constexpr char EntryCompletionReport[] = "completion-report";
inline constexpr char EntryArtifact[] = "artifact";
inline constexpr char EntryExecResult[] = "exec-result";

// Lane: who authored an entry.
using Lane = std::string;
inline constexpr char LaneUser[] = "user";
inline constexpr char LaneEngine[] = "engine";
inline constexpr char LaneAssistant[] = "assistant";
inline constexpr char LaneProducer[] = "producer";
inline constexpr char LaneEvaluator[] = "evaluator";

struct Entry {
  std::string id;
  std::string task_id;
  std::int64_t turn = 0;
  Lane lane;
  EntryType type;
  Time at;
  std::string payload;  // encoded JSON value; empty when the entry has none

  bool operator==(const Entry&) const = default;
};

// Keys id, task_id, turn, lane, type, at, payload (left out when empty).
void to_json(base::OrderedJson& j, const Entry& e);
void from_json(const base::OrderedJson& j, Entry& e);

// One entry as its compact JSON text (no line feed), without going through a JSON tree. Fails
// only when the payload is not valid JSON.
base::Result<std::string> EncodeEntry(const Entry& e);
// Appends the encoded entry to out; false (out unchanged) when the payload is not valid JSON.
bool AppendEntry(std::string& out, const Entry& e);
// AppendEntry for an entry whose payload is known to be compact in the writer's form (as
// DecodeEntry gives it): the payload is copied without being checked again.
void AppendDecodedEntry(std::string& out, const Entry& e);
// Decodes one entry from its JSON text.
base::Result<Entry> DecodeEntry(std::string_view text);
// Checks that text decodes as an entry (DecodeEntry would succeed) and gives its id and task_id,
// without copying the rest: a long history is checked line by line at start and decoded only
// where a view needs an entry.
base::Status CheckEntry(std::string_view text, std::string& id, std::string& task_id);

// Encodes an already encoded payload (or a nlohmann value) as the entry's payload.
base::Result<Entry> NewEntryRaw(std::string task_id, std::int64_t turn, Lane lane, EntryType type,
                                std::string encoded_payload, Time at);

// Builds an entry with a fresh id. The payload is encoded first; a payload that cannot be
// encoded (a number that is not finite, say) gives "marshal <type> payload: <cause>" and no entry.
template <class T>
base::Result<Entry> NewEntry(std::string task_id, std::int64_t turn, Lane lane, EntryType type,
                             const T& payload, Time at) {
  auto enc = base::Marshal(payload);
  if (!enc) return base::Fail(base::Wrapf(enc.error(), "marshal {} payload", type));
  Entry e;
  e.id = NewID();
  e.task_id = std::move(task_id);
  e.turn = turn;
  e.lane = std::move(lane);
  e.type = std::move(type);
  e.at = at;
  // Go leaves a null payload as the text "null", which is not empty and so is written.
  e.payload = std::move(*enc);
  return e;
}

// Decodes the payload into a new T. On failure out holds what was read and the error is
// "decode <type> payload: <cause>".
template <class T>
base::Status DecodePayloadInto(const Entry& e, T& out) {
  auto st = base::UnmarshalInto(e.payload, out);
  if (!st) return base::Fail(base::Wrapf(st.error(), "decode {} payload", e.type));
  return base::Ok();
}

template <class T>
base::Result<T> DecodePayload(const Entry& e) {
  T out{};
  auto st = DecodePayloadInto(e, out);
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace dovrik::model
