#include "engine_api/sink.h"

#include "base/json.h"

namespace dovrik::engine_api {

std::string CapOutput(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string_view tail = text.substr(text.size() - limit);
  auto nl = tail.find('\n');
  if (nl != std::string_view::npos && nl + 1 < tail.size()) return std::string(tail.substr(nl + 1));
  std::size_t skip = 0;
  while (skip < tail.size() && (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) ++skip;
  return std::string(tail.substr(skip));
}

void to_json(base::OrderedJson& j, const Frame& f) {
  base::JsonOut(j)
      .Always("task_id", f.task_id)
      .Always("call_id", f.call_id)
      .Always("tool", f.tool)
      .OmitEmpty("command", f.command)
      .Always("state", f.state)
      .Always("started_at", f.started_at)
      .OmitEmpty("ended_at", f.ended_at)
      .OmitEmpty("timeout_ms", f.timeout_ms)
      .OmitEmpty("exit", f.exit)
      .Always("seq", f.seq)
      .Always("mode", f.mode)
      .Always("text", f.text);
}

void from_json(const base::OrderedJson& j, Frame& f) {
  base::JsonIn(j, "Frame")("task_id", f.task_id)("call_id", f.call_id)("tool", f.tool)(
      "command", f.command)("state", f.state)("started_at", f.started_at)("ended_at", f.ended_at)(
      "timeout_ms", f.timeout_ms)("exit", f.exit)("seq", f.seq)("mode", f.mode)("text", f.text);
}

}  // namespace dovrik::engine_api
