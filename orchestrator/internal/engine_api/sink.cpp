#include "engine_api/sink.h"

#include "base/jsonrecord.h"

namespace dovrik::engine_api {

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
      "command", f.command)("state", f.state)("started_at", f.started_at)("ended_at",
                                                                          f.ended_at)(
      "timeout_ms", f.timeout_ms)("exit", f.exit)("seq", f.seq)("mode", f.mode)("text", f.text);
}

}  // namespace dovrik::engine_api
