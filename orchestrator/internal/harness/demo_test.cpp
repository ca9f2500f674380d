/*
 * Drives a DemoHarness through two turns in a temporary directory and compares the events, the
 * reply text and the demo file with fixed values. Both queues are opened before the first prompt,
 * and the second turn builds on the first: it runs in another session but appends to the same file
 * with the next number.
 */
#include "harness/demo.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "harness/report.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::harness {
namespace {

namespace fs = std::filesystem;
using testkit::ReadFile;
using testkit::TempDir;
using namespace std::chrono_literals;

// The 5 second limit holds for each event, not for the whole call. When one wait yields nothing
// the events so far are returned, so a caller has to check the size before it indexes.
std::vector<Event> Take(const EventQueue& q, std::size_t n) {
  std::vector<Event> out;
  while (out.size() < n) {
    auto ev = q->RecvFor(5s);
    if (!ev) break;
    out.push_back(std::move(*ev));
  }
  return out;
}

TEST(DemoHarnessTest, AppendsAndAnswersWithAReport) {
  TempDir dir;
  DemoHarness h(dir.path);
  auto ctx = Context::Background();
  auto s1 = *h.CreateSession(ctx);
  auto s2 = *h.CreateSession(ctx);
  auto q1 = *h.Subscribe(ctx, s1);
  auto q2 = *h.Subscribe(ctx, s2);

  ASSERT_TRUE(h.Prompt(ctx, s1, "go"));
  auto got = Take(q1, 5);
  ASSERT_EQ(got.size(), 5u);
  std::vector<std::string> types;
  for (const auto& ev : got) {
    types.push_back(ev.Type);
    EXPECT_EQ(ev.SessionID, s1);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"session.busy", "tool.run", "file.edited", "message",
                                             "session.idle"}));
  EXPECT_EQ(got[1].Payload, R"({"tool":"edit","detail":"DOVRIK_DEMO.md"})");
  EXPECT_EQ(got[2].Payload, R"({"file":"DOVRIK_DEMO.md","kind":"modify"})");
  MessagePayload msg;
  ASSERT_TRUE(DecodePayload(got[3].Payload, msg));
  EXPECT_TRUE(msg.final);
  EXPECT_EQ(msg.reasoning, "(demo reasoning for slice 1 — UI display only)");
  EXPECT_EQ(
      msg.text,
      "Slice 1 done.\n```json\n{\"summary\":\"demo edit 1\",\"changed_files\":[\"DOVRIK_DEMO.md\"],"
      "\"done\":true,\"assumptions\":[\"demo mode: no real model behind this producer\"]}\n```");
  auto report = ExtractReport(msg.text);
  ASSERT_TRUE(report.found);
  EXPECT_EQ(report.report->summary, "demo edit 1");

  fs::path file = dir.path / "DOVRIK_DEMO.md";
  EXPECT_EQ(ReadFile(file), "demo edit 1\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mode given to open is cut by the process umask, so the expected value is too: umask 022
  // leaves 0644, umask 077 gives 0600. The umask can only be read by setting it, hence the 0 and
  // the immediate restore.
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());

  // The counter is shared by all sessions.
  ASSERT_TRUE(h.Prompt(ctx, s2, "go"));
  auto got2 = Take(q2, 5);
  ASSERT_EQ(got2.size(), 5u);
  ASSERT_TRUE(DecodePayload(got2[3].Payload, msg));
  EXPECT_NE(msg.text.find("\"summary\":\"demo edit 2\""), std::string::npos);
  EXPECT_EQ(ReadFile(file), "demo edit 1\ndemo edit 2\n");

  auto del = h.DeleteSession(ctx, s1);
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Is(ErrHarnessUnavailable()));
}

}  // namespace
}  // namespace dovrik::harness
