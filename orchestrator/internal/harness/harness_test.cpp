/*
 * Checks the encoding of events and payloads, the helpers that turn the agent's raw JSON reports
 * into harness events, and the identity of the fixed errors. Payload structs go out through
 * EncodePayload or marshalEvent and come in through DecodePayload. Expected encodings are compared
 * as whole strings, so key order, omitted keys and the form of numbers all count.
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

  // The payload goes into the event as a nested JSON object, not as a quoted string, and the sub
  // key comes after it.
  MessageDonePayload done{"m1", true};
  Event sub = MustEvent(EventMessageDone, done);
  sub.SessionID = "parent";
  sub.Sub = "child";
  EXPECT_EQ(EncodeEvent(sub),
            R"({"type":"message.done","session_id":"parent","payload":{"message_id":"m1","successful":true},"sub":"child"})");

  auto back = DecodeEvent(EncodeEvent(sub));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sub);
}

TEST(EventTest, IsSub) {
  // An event counts as a sub-session's either by its type alone or by a non-empty Sub.
  // EventSubIdle is not one of those types, so with an empty Sub it gives false.
  struct Case {
    std::string_view type;
    std::string sub;
    bool want;
  } cases[] = {
      {EventSubStarted, "", true}, {EventSubPrompt, "", true}, {EventSubDone, "", true},
      {EventSubWoke, "", true},    {EventSubIdle, "", false},  {EventMessage, "", false},
      {EventMessage, "child", true},
  };
  for (const auto& c : cases) {
    Event ev = MustEvent(c.type);
    ev.Sub = c.sub;
    EXPECT_EQ(ev.IsSub(), c.want) << c.type << " sub=" << c.sub;
  }
}

TEST(PayloadTest, KeyOrderAndOmitRules) {
  // Zero is dropped for some fields and kept for others. A tool run's exit is optional, so 0 is
  // written and only nullopt leaves it out, whereas a zero duration or line count disappears.
  // Absent patterns are written as null, and usage keeps its zero counts.
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"message minimal", base::DumpCompact(ToJson(MessagePayload{})), R"({"text":""})"},
      {"message full",
       *EncodePayload(MessagePayload{"t", "r", true, "p", "m"}),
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

  // The text "7" is not converted to a number. The call fails although message_id has been filled
  // in, so a caller must look at the result, not at the record.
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
  ASSERT_TRUE(ep.info.has_value());
  EXPECT_EQ(ep.info->kind, "server");
  EXPECT_EQ(ep.info->status, 503);
}

TEST(PayloadTest, UnencodableNumberDropsTheEvent) {
  // NaN has no JSON form, so the event is withheld rather than sent with invalid text; a cost of
  // 0.25 passes.
  UsagePayload bad{"m", 1, 1, 0, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_FALSE(marshalEvent(EventUsage, "s", bad).has_value());
  EXPECT_TRUE(marshalEvent(EventUsage, "s", UsagePayload{"m", 1, 1, 0, 0.25}).has_value());
}

TEST(TranslatorHelpersTest, PermissionAsked) {
  // The session passed in replaces the one in the report. With permission empty, action supplies
  // the name, and resources take the place of patterns, which gives bash and ls -l.
  auto ev = mapPermissionAsked(
      R"({"id":"q1","sessionID":"other","permission":"","patterns":["ignored"],"action":"bash","resources":["ls -l"]})",
      "main");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, EventPermissionAsked);
  EXPECT_EQ(ev->SessionID, "main");
  EXPECT_EQ(ev->Payload, R"({"id":"q1","session_id":"main","permission":"bash","patterns":["ls -l"]})");

  auto plain = mapPermissionAsked(R"({"id":"q2","permission":"edit","patterns":["a.txt"]})", "s");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Payload, R"({"id":"q2","session_id":"s","permission":"edit","patterns":["a.txt"]})");

  // A request without patterns is still reported, with null in their place.
  auto nopat = mapPermissionAsked(R"({"id":"q3","permission":"edit"})", "s");
  ASSERT_TRUE(nopat);
  EXPECT_EQ(nopat->Payload, R"({"id":"q3","session_id":"s","permission":"edit","patterns":null})");

  EXPECT_FALSE(mapPermissionAsked(R"({"permission":"edit"})", "s"));
  EXPECT_FALSE(mapPermissionAsked("not json", "s"));
  EXPECT_FALSE(mapPermissionAsked(R"({"id":"q","patterns":"x"})", "s"));
}

TEST(TranslatorHelpersTest, PermissionReplied) {
  auto ev = mapPermissionReplied(R"({"requestID":"q1","reply":"reject"})", "s");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, EventPermissionReplied);
  EXPECT_EQ(ev->Payload, R"({"request_id":"q1","reply":"reject"})");
  // The request must be named by requestID; a plain id is not taken instead.
  EXPECT_FALSE(mapPermissionReplied(R"({"id":"q1","reply":"once"})", "s"));
}

TEST(TranslatorHelpersTest, ExitCode) {
  // Only a JSON integer counts as an exit code. A string, a fraction or null gives nullopt and not
  // 0, which could not be told from a real exit code of 0.
  struct Case {
    std::string metadata;
    std::optional<std::int64_t> want;
  } cases[] = {
      {R"({"exit":2})", 2},       {R"({"exit":0,"output":"x"})", 0}, {R"({"exit":"2"})", std::nullopt},
      {R"({"exit":1.5})", std::nullopt}, {R"({"output":"x"})", std::nullopt}, {"", std::nullopt},
      {"[1]", std::nullopt},      {R"({"exit":null})", std::nullopt}, {R"({"exit":{}})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exitCode(c.metadata), c.want) << c.metadata;
}

TEST(TranslatorHelpersTest, OneLine) {
  EXPECT_EQ(oneLine("   first\n\tsecond   "), "first second");
  EXPECT_EQ(oneLine("a  b\r\n\nc"), "a b c");
  EXPECT_EQ(oneLine(" \n\t "), "");
  EXPECT_EQ(oneLine("한글\u3000단어"), "한글 단어");  // ideographic space counts as white space
}

TEST(TranslatorHelpersTest, ToolInputSummary) {
  // A blank or non-string value gives way to the next key: the id of two spaces yields to name,
  // and the command 5 to description. The order in the input does not matter, so command wins
  // although description stands first.
  struct Case {
    std::string tool, input, want;
  } cases[] = {
      {"skill", R"({"id":"  ","name":"pdf"})", "pdf"},
      {"skill", R"({"id":" docx ","name":"pdf"})", "docx"},
      {"bash", R"({"command":5,"description":"list files"})", "list files"},
      {"bash", R"({"description":"d","command":"  ls -la  "})", "ls -la"},
      {"read", R"({"filePath":"/a/b.txt"})", "/a/b.txt"},
      {"read", R"({"other":"x"})", ""},
      {"read", "[1,2]", ""},
      {"read", "", ""},
      {"read", "{broken", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toolInputSummary(c.tool, c.input), c.want) << c.input;
}

TEST(ErrorsTest, FixedErrorsAreComparedByIdentity) {
  EXPECT_EQ(ErrHarnessUnavailable().message(), "producer harness unavailable");
  EXPECT_EQ(ErrTurnNotRunning().message(), "producer turn is not running");
  // Wrapping adds text but keeps the identity, while a new error with the very same text does not
  // match.
  base::Error wrapped = base::Wrapf(ErrHarnessUnavailable(), "opencode prompt");
  EXPECT_TRUE(wrapped.Is(ErrHarnessUnavailable()));
  EXPECT_FALSE(base::Error("producer harness unavailable").Is(ErrHarnessUnavailable()));
}

}  // namespace
}  // namespace dovrik::harness
