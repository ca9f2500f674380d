/*
 * Pins the JSON form of events and payload records as exact strings, so that a changed key name,
 * key order or omit rule fails a comparison. The other tests cover the routing rule of IsSub,
 * decoding with odd key case or a wrong type, the dropping of events that cannot be encoded, and
 * the matching of fixed errors by identity.
 */
#include "harness/harness.h"

#include <limits>

#include <gtest/gtest.h>

namespace dovrik::harness {
namespace {

TEST(EventTest, EncodingOmitsEmptyPayloadAndSub) {
  Event ev = MustEvent(EventSessionIdle);
  ev.SessionID = "s1";
  EXPECT_EQ(EncodeEvent(ev), R"({"type":"session.idle","session_id":"s1"})");

  MessageDonePayload done{"m1", true};
  Event sub = MustEvent(EventMessageDone, done);
  sub.SessionID = "parent";
  sub.Sub = "child";
  EXPECT_EQ(
      EncodeEvent(sub),
      R"({"type":"message.done","session_id":"parent","payload":{"message_id":"m1","successful":true},"sub":"child"})");

  // Event equality compares the payload as text, not as a JSON value, so the round trip has to
  // bring back the same bytes, key order included.
  auto back = DecodeEvent(EncodeEvent(sub));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sub);
}

// EventSubIdle with an empty sub is the case to watch: its name starts with "sub." and yet it is
// not routed, so IsSub cannot be reduced to a prefix test.
TEST(EventTest, IsSub) {
  struct Case {
    std::string_view type;
    std::string sub;
    bool want;
  } cases[] = {
      {EventSubStarted, "", true},   {EventSubPrompt, "", true}, {EventSubDone, "", true},
      {EventSubWoke, "", true},      {EventSubIdle, "", false},  {EventMessage, "", false},
      {EventMessage, "child", true},
  };
  for (const auto& c : cases) {
    Event ev = MustEvent(c.type);
    ev.Sub = c.sub;
    EXPECT_EQ(ev.IsSub(), c.want) << c.type << " sub=" << c.sub;
  }
}

// The two exit codes follow different rules: ToolRunPayload has an optional and writes a 0,
// ToolProgressPayload has a plain integer and omits it. Absent patterns are written as null
// because that key is not on the omit list. The results are dereferenced unchecked while the table
// is built, so a payload that cannot be encoded does not belong here.
TEST(PayloadTest, KeyOrderAndOmitRules) {
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"message minimal", *base::Marshal(MessagePayload{}), R"({"text":""})"},
      {"message full", *EncodePayload(MessagePayload{"t", "r", true, "p", "m"}),
       R"({"text":"t","reasoning":"r","final":true,"part_id":"p","message_id":"m"})"},
      {"asked null patterns",
       *EncodePayload(PermissionAskedPayload{"q", "s", "bash", std::nullopt, ""}),
       R"({"id":"q","session_id":"s","permission":"bash","patterns":null})"},
      {"tool run exit zero kept",
       *EncodePayload(ToolRunPayload{"bash", "", "", false, "", "", 0, 0, 0}),
       R"({"tool":"bash","exit":0})"},
      {"tool run no exit",
       *EncodePayload(ToolRunPayload{"bash", "d", "", true, "m:c", "", 12, std::nullopt, 3}),
       R"({"tool":"bash","detail":"d","failed":true,"call_id":"m:c","duration_ms":12,"lines":3})"},
      {"progress output always",
       *EncodePayload(ToolProgressPayload{"c", "bash", "", "", 0, false, false, 0}),
       R"({"call_id":"c","tool":"bash","output":""})"},
      {"progress full",
       *EncodePayload(ToolProgressPayload{"c", "bash", "ls", "o", 5, true, true, 2}),
       R"({"call_id":"c","tool":"bash","command":"ls","output":"o","timeout_ms":5,"done":true,"failed":true,"exit":2})"},
      {"sub started minimal", *EncodePayload(SubStartedPayload{.session_id = "s"}),
       R"({"session_id":"s","title":""})"},
      {"sub done minimal", *EncodePayload(SubDonePayload{.session_id = "s"}),
       R"({"session_id":"s"})"},
      {"file edit minimal", *EncodePayload(FileEditPayload{.file = "f"}), R"({"file":"f"})"},
      {"usage", *EncodePayload(UsagePayload{"m", 10, 2, 4, 0.5}),
       R"({"message_id":"m","prompt":10,"completion":2,"cache_hit":4,"cost_usd":0.5})"},
      {"error no info", *EncodePayload(ErrorPayload{"boom", std::nullopt}),
       R"({"message":"boom"})"},
      {"zero cost in Go form", *EncodePayload(UsagePayload{"m", 1, 0, 0, 0}),
       R"({"message_id":"m","prompt":1,"completion":0,"cache_hit":0,"cost_usd":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(PayloadTest, DecodeIsCaseInsensitiveAndReportsTypeErrors) {
  UsagePayload u;
  ASSERT_TRUE(DecodePayload(R"({"Message_ID":"m","PROMPT":7,"cost_usd":1.25})", u));
  EXPECT_EQ(u.message_id, "m");
  EXPECT_EQ(u.prompt, 7);
  EXPECT_DOUBLE_EQ(u.cost_usd, 1.25);

  // A quoted number is a type error, not a 7. The record is a fresh one because u already holds
  // "m" from the decoding above, and the check on message_id would then pass without anything
  // being read.
  UsagePayload bad;
  EXPECT_FALSE(DecodePayload(R"({"message_id":"m","prompt":"7"})", bad));
  EXPECT_EQ(bad.message_id, "m");  // the fields before and after the fault are still read

  auto empty = DecodePayload("", u);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty payload");

  ErrorPayload ep;
  ASSERT_TRUE(DecodePayload(
      R"({"message":"m","info":{"kind":"server","message":"down","status":503,"retryable":true}})",
      ep));
  // Asserted, not merely expected, because the lines below reach through the optional, which is
  // undefined when it holds no value.
  ASSERT_TRUE(ep.info.has_value());
  EXPECT_EQ(ep.info->kind, "server");
  EXPECT_EQ(ep.info->status, 503);
}

// NaN has no JSON form, so marshalEvent gives nullopt and the caller sends nothing. The same
// payload passed to MustEvent would end the test process. The second call shows that an ordinary
// fraction such as 0.25 gets through.
TEST(PayloadTest, UnencodableNumberDropsTheEvent) {
  UsagePayload bad{"m", 1, 1, 0, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_FALSE(marshalEvent(EventUsage, "s", bad).has_value());
  EXPECT_TRUE(marshalEvent(EventUsage, "s", UsagePayload{"m", 1, 1, 0, 0.25}).has_value());
}

// Is looks through the wrapping for the fixed error itself and ignores the wording: the last check
// builds a new error with the same message and is refused. Code that wants to be recognised has to
// return or wrap ErrHarnessUnavailable().
TEST(ErrorsTest, FixedErrorsAreComparedByIdentity) {
  EXPECT_EQ(ErrHarnessUnavailable().message(), "producer harness unavailable");
  EXPECT_EQ(ErrTurnNotRunning().message(), "producer turn is not running");
  base::Error wrapped = base::Wrapf(ErrHarnessUnavailable(), "opencode prompt");
  EXPECT_TRUE(wrapped.Is(ErrHarnessUnavailable()));
  EXPECT_FALSE(base::Error("producer harness unavailable").Is(ErrHarnessUnavailable()));
}

}  // namespace
}  // namespace dovrik::harness
