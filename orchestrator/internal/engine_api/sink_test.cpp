/*
 * Pins the exact JSON text of a Frame, first with its optional fields unset and then with them
 * filled, and reads each text back to an equal Frame.
 */
#include "engine_api/sink.h"

#include <chrono>

#include <gtest/gtest.h>

#include "base/json.h"

namespace dovrik::engine_api {
namespace {

TEST(Frame, KeysAndOmitRules) {
  Frame f;
  f.task_id = "t";
  f.call_id = "c";
  f.tool = "bash";
  f.state = ToolRunning;
  // The instant is midnight UTC; the 3600-second offset makes it print as 01:00:00+01:00.
  f.started_at = model::Time{base::SystemTime(std::chrono::seconds(1767225600)), 3600};
  f.seq = 1;
  f.mode = FrameAppend;
  const std::string bare =
      R"({"task_id":"t","call_id":"c","tool":"bash","state":"running",)"
      R"("started_at":"2026-01-01T01:00:00+01:00","seq":1,"mode":"append","text":""})";
  EXPECT_EQ(*base::Marshal(f), bare);
  EXPECT_EQ(*base::Unmarshal<Frame>(bare), f);

  f.command = "ls <dir>";
  f.state = ToolDone;
  f.ended_at = model::Time{base::SystemTime(std::chrono::milliseconds(1767225601500)), 3600};
  f.timeout_ms = 120000;
  // A present zero is still written, since exit is left out only when absent.
  f.exit = 0;
  f.seq = 2;
  f.mode = FrameReplace;
  f.text = "a\nb";
  f.cut = true;
  const std::string full =
      R"({"task_id":"t","call_id":"c","tool":"bash","command":"ls \u003cdir\u003e",)"
      R"("state":"done","started_at":"2026-01-01T01:00:00+01:00",)"
      R"("ended_at":"2026-01-01T01:00:01.5+01:00","timeout_ms":120000,"exit":0,"seq":2,)"
      R"("mode":"replace","text":"a\nb","cut":true})";
  EXPECT_EQ(*base::Marshal(f), full);
  EXPECT_EQ(*base::Unmarshal<Frame>(full), f);
}

}  // namespace
}  // namespace dovrik::engine_api
