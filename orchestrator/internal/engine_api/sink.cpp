/*
 * Trims live tool output to its newest bytes and maps Frame to and from JSON through one described
 * member list.
 */
#include "engine_api/sink.h"

#include "base/json.h"
#include "base/json_record.h"

namespace dovrik::engine_api {

std::string CapOutput(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string_view tail = text.substr(text.size() - limit);
  auto nl = tail.find('\n');
  // With limit 4, "ab\ncd" leaves the tail "b\ncd" and returns "cd"; cutting after a final break
  // would return nothing.
  if (nl != std::string_view::npos && nl + 1 < tail.size()) return std::string(tail.substr(nl + 1));
  // Leading 10xxxxxx bytes are the rest of a UTF-8 character the cut split.
  std::size_t skip = 0;
  while (skip < tail.size() && (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) ++skip;
  return std::string(tail.substr(skip));
}

BOOST_DESCRIBE_STRUCT(Frame, (),
                      (task_id, call_id, tool, command, state, started_at, ended_at, timeout_ms,
                       exit, seq, mode, text, cut))
DOVRIK_JSON_OMIT_EMPTY(Frame, command, ended_at, timeout_ms, exit, cut)

void to_json(base::OrderedJson& j, const Frame& f) { base::WriteRecord(j, f); }
void from_json(const base::OrderedJson& j, Frame& f) { base::ReadRecord(j, f, "Frame"); }

}  // namespace dovrik::engine_api
