/*
 * Pins the exact JSON text of the model records, so a changed key, key order, omit rule, escape or
 * number form fails here. Many tests build a record and hand it with its expected text to
 * RoundTrip, which checks both directions. Entries get extra tests because they have their own
 * encoder, decoder and checker, which must agree with the generic Marshal path and with each
 * other. The rest covers input that must be refused, payload errors, id generation, permission
 * keys, sub-session rules and time offsets. The tests share no state and can run in any order.
 */
#include "model/records.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

namespace dovrik::model {
namespace {

using base::Marshal;
using base::Unmarshal;

// Encodes v, compares with the golden text, decodes the text and checks the record comes back
// equal and re-encodes to the same bytes.
template <class T>
void RoundTrip(const T& v, const std::string& golden) {
  auto enc = Marshal(v);
  // A failed ASSERT leaves only this helper, not the calling test, so later RoundTrip calls in the
  // same test still run.
  ASSERT_TRUE(enc.has_value()) << enc.error().message();
  EXPECT_EQ(*enc, golden);
  // Decodes the golden text rather than *enc, so the decoder is checked against the fixed format
  // even when the encoder has just produced something else.
  auto dec = Unmarshal<T>(golden);
  ASSERT_TRUE(dec.has_value()) << dec.error().message();
  EXPECT_EQ(*dec, v);
  // Catches what operator== overlooks. Two times with different offsets compare equal when they
  // are the same instant, so a lost offset shows up only in the re-encoded text.
  auto again = Marshal(*dec);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, golden);
}

// Builds a time from nanoseconds since the Unix epoch and an offset in seconds east of UTC: 9 *
// 3600 prints as +09:00. The offset changes only how the instant is written, not the instant
// itself.
Time At(std::int64_t unix_ns, int offset) {
  return Time{base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(
                  std::chrono::nanoseconds(unix_ns))),
              offset};
}

// An empty turns list is still written as [], while the empty session_ids, repo_dir, model and
// title vanish along with the unset assemble and subsessions. The zero cost_usd stays, but a zero
// estimated_cost_usd is left out.
TEST(Records, TaskEmptyKeepsAlwaysWrittenKeysOnly) {
  Task t;
  t.id = "t1";
  t.kind = KindChat;
  t.mode = ModeAuto;
  t.final_outcome = OutcomePending;
  RoundTrip(t, R"({"id":"t1","kind":"chat","session_id":"","instruction":"","mode":"auto",)"
               R"("mode_demoted":false,"turns":[],"final_outcome":"pending",)"
               R"("tokens":{"prompt":0,"completion":0,"cache_hit":0},"cost_usd":0,)"
               R"("context_tokens":0,"context_limit":0})");
}

TEST(Records, TaskFull) {
  Task t;
  t.id = "t1";
  t.kind = KindCode;
  t.NoteSession("s1");
  t.NoteSession("s2");
  // Noting a known id makes it current again without adding it twice, and the empty id that
  // follows changes nothing. The calls s1, s2, s1, "" therefore end with session_id s1 and
  // session_ids s1, s2.
  t.NoteSession("s1");
  t.NoteSession("");
  t.repo_dir = "/w";
  t.instruction = "make <b> & go";
  t.model = "openai/gpt";
  t.reasoning = "high";
  t.mode = ModeAccept;
  t.mode_demoted = true;
  Turn turn;
  turn.n = 1;
  turn.done_class = DoneComplete;
  turn.auto_advance_counted = true;
  // The empty assumptions list must come out as [], not be dropped: the lists of a report are
  // always written.
  turn.report = CompletionReport{"done", {"a.go"}, true, {}};
  turn.diff_ref = "a..b";
  turn.exec_result = ExecResult{true, false, {CheckResult{"test", "go test", true, "ok"}}};
  turn.verdict = VerdictApproved;
  turn.human_decision = HumanDecision{ReasonAcceptGate, ChoiceRevise, "more"};
  turn.git_checkpoint = "b";
  turn.tokens = {10, 5, 2};
  // Left almost at its defaults to show the omit rules of a turn beside the full one: done_class
  // is written even when empty, while report, diff_ref, exec_result, verdict, human_decision and
  // git_checkpoint disappear.
  Turn second;
  second.n = 2;
  t.turns = {turn, second};
  t.final_outcome = OutcomeApproved;
  t.tokens = {10, 5, 2};
  t.cost_usd = 0.25;
  t.context_tokens = 1000;
  t.context_limit = 128000;
  // The two zero percentages are missing from the golden text, since zero counts as empty for
  // these limits.
  t.assemble = AssembleConfig{true, {"m1"}, 3, 1.5, 0, 0};
  t.parent_id = "p";
  t.plan_bootstrap = true;
  t.title = "sub";
  t.sub_agent = "general";
  t.sub_state = SubRunning;
  t.sub_background = true;
  t.sub_untold = true;
  t.subsessions = SubsessionConfig{true, {"x"}};
  EXPECT_EQ(t.session_id, "s1");
  EXPECT_EQ(t.session_ids, (std::vector<std::string>{"s1", "s2"}));
  // Only the first turn has auto_advance_counted set, so two turns count as one.
  EXPECT_EQ(t.AutoAdvanceCount(), 1);
  RoundTrip(
      t,
      R"({"id":"t1","kind":"code","session_id":"s1","session_ids":["s1","s2"],"repo_dir":"/w",)"
      R"("instruction":"make \u003cb\u003e \u0026 go","model":"openai/gpt","reasoning":"high",)"
      R"("mode":"accept","mode_demoted":true,"turns":[{"n":1,"done_class":"complete",)"
      R"("auto_advance_counted":true,"report":{"summary":"done","changed_files":["a.go"],)"
      R"("done":true,"assumptions":[]},"diff_ref":"a..b","exec_result":{"pass":true,)"
      R"("regression":false,"checks":[{"name":"test","cmd":"go test","pass":true,"output":"ok"}]},)"
      R"("regression":false,"verdict":"approved","human_decision":{"reason":"accept-gate",)"
      R"("choice":"revise","note":"more"},"git_checkpoint":"b","rolled_back":false,)"
      R"("tokens":{"prompt":10,"completion":5,"cache_hit":2}},{"n":2,"done_class":"",)"
      R"("auto_advance_counted":false,"regression":false,"rolled_back":false,)"
      R"("tokens":{"prompt":0,"completion":0,"cache_hit":0}}],"final_outcome":"approved",)"
      R"("tokens":{"prompt":10,"completion":5,"cache_hit":2},"cost_usd":0.25,)"
      R"("context_tokens":1000,"context_limit":128000,"assemble":{"enabled":true,)"
      R"("models":["m1"],"max_calls":3,"max_cost_usd":1.5},"parent_id":"p",)"
      R"("plan_bootstrap":true,"title":"sub","sub_agent":"general","sub_state":"running",)"
      R"("sub_background":true,"sub_untold":true,"subsessions":{"disabled":true,"deny":["x"]}})");
}

// A null list reads as empty and a null optional as absent, and a key the record does not know is
// skipped. Keys missing from the text are no error either.
TEST(Records, TaskReadsNullListsAndIgnoresUnknownKeys) {
  auto t = Unmarshal<Task>(
      R"({"id":"a","turns":null,"session_ids":null,"future_key":{"x":1},"assemble":null})");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->id, "a");
  EXPECT_TRUE(t->turns.empty());
  EXPECT_FALSE(t->assemble.has_value());
}

TEST(Records, WrongTypesAreErrors) {
  // One mismatch per case: number for string, object for list, string for number, fraction for
  // integer, number for bool, and a list where the record itself should be. Nothing is converted,
  // so 0 does not pass as false.
  for (const char* text : {R"({"id":5})", R"({"turns":{}})", R"({"cost_usd":"1"})",
                           R"({"context_tokens":1.5})", R"({"mode_demoted":0})", R"([])"}) {
    auto t = Unmarshal<Task>(text);
    EXPECT_FALSE(t.has_value()) << text;
  }
}

TEST(Records, EntryKeysAndPayloadOmission) {
  Entry e;
  e.id = "e1";
  e.task_id = "t1";
  e.turn = 2;
  e.lane = LaneProducer;
  e.type = EntryActivity;
  // 1767225600 is 2026-01-01T00:00:00Z, so with nine hours added the text reads 09:00 with all
  // nine fraction digits.
  e.at = At(1767225600123456789, 9 * 3600);
  e.payload = R"({"kind":"tool-run","detail":"ls","status":"done"})";
  const std::string golden =
      R"({"id":"e1","task_id":"t1","turn":2,"lane":"producer","type":"activity",)"
      R"("at":"2026-01-01T09:00:00.123456789+09:00",)"
      R"("payload":{"kind":"tool-run","detail":"ls","status":"done"}})";
  RoundTrip(e, golden);
  // EncodeEntry is a separate route to the same format and must give the same bytes as Marshal.
  auto fast = EncodeEntry(e);
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, golden);
  auto dec = DecodeEntry(golden);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(dec->payload, e.payload);
  // Checked on its own because comparing times ignores the offset.
  EXPECT_EQ(dec->at.offset_seconds, 9 * 3600);

  // An empty payload drops the key altogether instead of writing null or "". A whole second is
  // written without a fraction, and offset zero as Z.
  e.payload.clear();
  e.at = At(1767225600000000000, 0);
  const std::string bare =
      R"({"id":"e1","task_id":"t1","turn":2,"lane":"producer","type":"activity",)"
      R"("at":"2026-01-01T00:00:00Z"})";
  RoundTrip(e, bare);
  EXPECT_EQ(*EncodeEntry(e), bare);
}

// The payload is held as JSON text, so encoding has to normalise it: spaces and newlines between
// tokens go, while characters inside strings are kept or escaped.
TEST(Records, EntryPayloadIsCompactedAndEscaped) {
  Entry e;
  e.id = "e";
  e.at = At(0, 0);
  e.payload = "{ \"text\" : \"a<b\" ,\n \"n\": [1, 2] }";
  auto enc = EncodeEntry(e);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(*enc,
            R"({"id":"e","task_id":"","turn":0,"lane":"","type":"","at":"1970-01-01T00:00:00Z",)"
            R"("payload":{"text":"a\u003cb","n":[1,2]}})");
  e.payload = std::string("[\"a\xff\xe2\x80\xa8\"]");
  EXPECT_EQ(*EncodeEntry(e),
            R"({"id":"e","task_id":"","turn":0,"lane":"","type":"","at":"1970-01-01T00:00:00Z",)"
            R"("payload":["a\ufffd\u2028"]})");
  // Text that is not JSON must fail in both encoders, or it would break the line it is embedded
  // in.
  e.payload = "{not json";
  EXPECT_FALSE(EncodeEntry(e).has_value());
  EXPECT_FALSE(Marshal(e).has_value());
}

TEST(Records, DecodeEntryCases) {
  // The text to decode, whether it must be accepted, and the values expected if so. The defaults
  // are what an entry holds when the key is missing.
  struct Case {
    const char* text;
    bool ok;
    std::string id = "";
    std::string payload = "";
    std::int64_t turn = 0;
  };
  // Accepted: surrogate pairs join into one character, a lone surrogate becomes U+FFFD, and "ID"
  // matches the key id. A null turn leaves 0, whereas a null payload is kept as the text null;
  // other payloads are compacted and escaped. Refused: wrong types, a fractional turn, a bad time,
  // trailing text or commas, a raw tab inside a string, a non-object and empty input.
  const std::vector<Case> cases = {
      {R"({"id":"a\u00e9\ud83d\ude00\n"})", true, "a\u00e9\U0001F600\n"},
      {R"({"id":"\ud800x"})", true, "\uFFFDx"},
      {R"({"ID":"upper","turn":null,"payload":null})", true, "upper", "null"},
      {R"( { "id" : "a" , "turn" : -3 , "payload" : { "k" : [ 1 , "<" ] } } )", true, "a",
       R"({"k":[1,"\u003c"]})", -3},
      {R"({"future":{"deep":[[[{"x":true}]]]},"id":"b"})", true, "b"},
      {R"({"id":"c","task_id":"t","lane":"user","type":"x","at":"2026-01-02T03:04:05Z"})", true,
       "c"},
      {R"({"lane":5})", false},
      {R"({"type":[]})", false},
      {R"({})", true},
      {R"({"turn":1.5})", false},
      {R"({"turn":"1"})", false},
      {R"({"id":5})", false},
      {R"({"at":"yesterday"})", false},
      {R"({"payload":{]})", false},
      {R"({"id":"a"} x)", false},
      {R"({"id":"a",})", false},
      {"{\"id\":\"a\tb\"}", false},
      {R"([1])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = DecodeEntry(c.text);
    ASSERT_EQ(e.has_value(), c.ok) << (e ? "" : e.error().message());
    // The start-up check accepts exactly what decodes, and gives the same ids.
    std::string id = "stale", task_id = "stale";
    // Both ids start as "stale" so that a checker that leaves them unwritten is noticed: for {}
    // they must become empty, like the decoded entry's.
    ASSERT_EQ(CheckEntry(c.text, id, task_id).has_value(), c.ok);
    // Refused text has no entry to compare with, and what the ids then hold is not laid down here.
    if (!c.ok) continue;
    EXPECT_EQ(id, e->id);
    EXPECT_EQ(task_id, e->task_id);
    EXPECT_EQ(e->id, c.id);
    EXPECT_EQ(e->payload, c.payload);
    EXPECT_EQ(e->turn, c.turn);
  }
}

TEST(Records, NewEntryEncodesPayloadAndRejectsNonFinite) {
  // Half a second past 2026-01-01T00:00:00Z, which at five hours west still falls in the old year:
  // 2025-12-31T19:00:00.5-05:00.
  auto at = At(1767225600500000000, -5 * 3600);
  auto e = NewEntry("t1", 0, LaneEngine, EntryEngineMarker,
                    MarkerPayload{MarkerTurnStart, "turn 1", std::nullopt}, at);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->id.size(), 32u);
  EXPECT_EQ(e->payload, R"({"kind":"turn-start","detail":"turn 1"})");
  EXPECT_EQ(e->at.Format(), "2025-12-31T19:00:00.5-05:00");

  // JSON has no form for NaN or infinity. NewEntry encodes the payload straight away, so the
  // caller gets the error at creation, prefixed with the entry type, rather than later when the
  // entry is written.
  AssemblePayload bad;
  bad.cost_usd = std::numeric_limits<double>::quiet_NaN();
  auto failed = NewEntry("t1", 0, LaneAssistant, EntryAssemble, bad, at);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "marshal assemble payload: json: unsupported value: NaN");
  // A payload can also be a plain JSON value instead of a record, and the same number check
  // applies.
  auto inf = NewEntry("t1", 0, LaneAssistant, EntryAssemble,
                      base::OrderedJson{{"x", std::numeric_limits<double>::infinity()}}, at);
  ASSERT_FALSE(inf.has_value());
  EXPECT_EQ(inf.error().message(), "marshal assemble payload: json: unsupported value: +Inf");
}

// An id is 32 lowercase hex digits. The set drops duplicates, so its final size of 100 shows that
// no id came twice.
TEST(Records, NewIDIsHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewID();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Records, DecodePayload) {
  Entry e;
  e.type = EntryActivity;
  // The stats object has only added; missing keys in a nested record are allowed, as at the top
  // level.
  e.payload = R"({"kind":"file-edit","detail":"x","status":"done","exit":0,"stats":{"added":1}})";
  auto a = DecodePayload<ActivityPayload>(e);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->kind, "file-edit");
  // exit is optional so that a known exit code of 0 stays distinct from an unknown one.
  ASSERT_TRUE(a->exit.has_value());
  EXPECT_EQ(*a->exit, 0);
  EXPECT_EQ(a->stats->added, 1);

  e.payload = R"({"kind":"k","detail":7})";
  // DecodePayloadInto fills the caller's record as it goes: kind is read before detail fails on
  // the number, and it stays set after the error. A caller must not take a filled field as a sign
  // of success.
  ActivityPayload partial;
  auto st = DecodePayloadInto(e, partial);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(partial.kind, "k");
  // rfind with start 0 can match only at the beginning, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(st.error().message().rfind("decode activity payload: ", 0), 0u) << st.error().message();
}

TEST(Records, ActivityExitZeroIsWrittenAbsentIsNot) {
  ActivityPayload a;
  a.kind = "tool-run";
  a.detail = "make";
  a.status = ActivityDone;
  RoundTrip(a, R"({"kind":"tool-run","detail":"make","status":"done"})");
  a.exit = 0;
  RoundTrip(a, R"({"kind":"tool-run","detail":"make","status":"done","exit":0})");
  a.report = true;
  a.path = "p";
  a.before = "b";
  a.before_truncated = true;
  a.stats = FileStat{1, 2, true};
  a.tool = "bash";
  a.group = "command";
  a.full = "make all";
  a.duration_ms = 12;
  a.exit = 2;
  a.lines = 3;
  a.call_id = "c";
  a.args = "{}";
  // Of the nested record only task_id, title and stopped are written; its own omit rules hold
  // inside the activity.
  a.sub = SubSessionRef{"st", "title", "", "", "", "", false, "", true};
  RoundTrip(a, R"({"kind":"tool-run","detail":"make","status":"done","report":true,"path":"p",)"
               R"("before":"b","before_truncated":true,"stats":{"added":1,"removed":2,)"
               R"("new_file":true},"tool":"bash","group":"command","full":"make all",)"
               R"("duration_ms":12,"exit":2,"lines":3,"call_id":"c","args":"{}",)"
               R"("sub":{"task_id":"st","title":"title","stopped":true}})");
}

TEST(Records, SmallPayloads) {
  RoundTrip(MarkerPayload{MarkerTaskDone, "", std::nullopt}, R"({"kind":"task-done"})");
  // In the error object the zero and the empty strings are left out, while the true flag is
  // written.
  RoundTrip(MarkerPayload{MarkerTaskError, "boom", RunError{RunErrServer, "boom", 0, "", "", true}},
            R"({"kind":"task-error","detail":"boom","error":{"kind":"server","message":"boom",)"
            R"("retryable":true}})");
  RoundTrip(HumanDecision{ReasonPermission, ChoiceOnce, ""},
            R"({"reason":"permission","choice":"once"})");
  RoundTrip(AssistantMessagePayload{"hi", {}}, R"({"text":"hi"})");
  RoundTrip(AssistantMessagePayload{"hi", {"a.md"}}, R"({"text":"hi","files":["a.md"]})");
  RoundTrip(ImplementProposalPayload{"brief"}, R"({"brief":"brief"})");
  // A steer carries the text alone; a code-lane message its names, a chat message its names and
  // saved paths, each null when empty. Entries written without the empty lists still load.
  using enum InstructionLists;
  // The comparison in RoundTrip includes lists, so decoding must recover it from which keys are
  // present: no key gives kNone, a null attachments gives kNames, and both keys give
  // kNamesAndPaths. Reading null like a missing key would break this.
  RoundTrip(UserInstructionPayload{"do", {}, {}, kNone}, R"({"text":"do"})");
  RoundTrip(UserInstructionPayload{"do", {}, {}, kNames}, R"({"text":"do","attachments":null})");
  RoundTrip(UserInstructionPayload{"do", {"a.png"}, {}, kNames},
            R"({"text":"do","attachments":["a.png"]})");
  RoundTrip(UserInstructionPayload{"do", {}, {}, kNamesAndPaths},
            R"({"text":"do","attachments":null,"attachment_paths":null})");
  RoundTrip(UserInstructionPayload{"do", {"a.png"}, {}, kNamesAndPaths},
            R"({"text":"do","attachments":["a.png"],"attachment_paths":null})");
  RoundTrip(UserInstructionPayload{"do", {"a.png"}, {"up/a.png"}, kNamesAndPaths},
            R"({"text":"do","attachments":["a.png"],"attachment_paths":["up/a.png"]})");
  auto old = Unmarshal<UserInstructionPayload>(R"({"text":"do","attachments":["a.png"]})");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->attachments, std::vector<std::string>{"a.png"});
  EXPECT_TRUE(old->attachment_paths.empty());
  RoundTrip(ReasoningPayload{"think"}, R"({"text":"think"})");
  RoundTrip(ArtifactPayload{"a..b", "", {}}, R"({"diff_ref":"a..b"})");
  RoundTrip(ArtifactPayload{"a..b", "d", {"f"}}, R"({"diff_ref":"a..b","diff":"d","files":["f"]})");
  // Empty lists here are [], unlike the null of a user instruction. The two forms must not be
  // unified.
  RoundTrip(CompletionReport{},
            R"({"summary":"","changed_files":[],"done":false,"assumptions":[]})");
  RoundTrip(ExecResult{}, R"({"pass":false,"regression":false,"checks":[]})");
  RoundTrip(SubsessionConfig{}, R"({})");
  RoundTrip(AssembleConfig{}, R"({"enabled":false})");
  // title is written even when empty, but a false stopped is not.
  RoundTrip(SubSessionRef{"t", "", "m", "a", "i", "r", true, "e", false},
            R"({"task_id":"t","title":"","model":"m","agent":"a","instruction":"i","result":"r",)"
            R"("result_truncated":true,"error":"e"})");
  RoundTrip(AssembleHandoff{},
            R"({"worker_id":"","model":"","role":"","result":"","staged_files":[],)"
            R"("tool_failures":[],"publication":""})");
  RoundTrip(PlanUsageBudget{false, {1000, 250}, {1000.5}},
            R"({"unlimited":false,"week":{"cap_milli":1000,"spent_milli":250},)"
            R"("pricing":{"milli_credits_per_usd":1000.5}})");
  RoundTrip(ReasoningSpec{{"low", "high"}, "low"}, R"({"levels":["low","high"],"default":"low"})");
}

TEST(Records, AssemblePayloadCostWrittenWhenSet) {
  AssemblePayload p;
  p.call_id = "c";
  RoundTrip(p, R"({"call_id":"c","leader":"","model":"","label":"","source":"","role":"",)"
               R"("status":"","question":"","usage":{"prompt":0,"completion":0,"cache_hit":0}})");
  // Cost is optional, so zero means a known cost of nothing and is written; the payload above,
  // with no cost set, has no such key. Once text is set, it goes between question and usage, not
  // at the end.
  p.cost_usd = 0;
  p.text = "t";
  p.requested_model = "rm";
  p.phase = "ph";
  p.error_code = "ec";
  p.http_status = 500;
  p.finish_reason = "stop";
  p.reasoning_tokens = 7;
  p.output_token_limit = 8;
  p.reasoning_effort = "low";
  p.reported_model = "rep";
  p.worker_id = "w";
  p.step = "s";
  p.tool = "t";
  p.resource = "r";
  p.decision = "d";
  p.handoff = AssembleHandoff{"w", "m", "ro", "res", {"a"}, {"b"}, "pub"};
  p.handoff_error = "he";
  RoundTrip(p, R"({"call_id":"c","leader":"","model":"","label":"","source":"","role":"",)"
               R"("status":"","question":"","text":"t","usage":{"prompt":0,"completion":0,)"
               R"("cache_hit":0},"cost_usd":0,"requested_model":"rm","phase":"ph",)"
               R"("error_code":"ec","http_status":500,"finish_reason":"stop",)"
               R"("reasoning_tokens":7,"output_token_limit":8,"reasoning_effort":"low",)"
               R"("reported_model":"rep","worker_id":"w","step":"s","tool":"t","resource":"r",)"
               R"("decision":"d","handoff":{"worker_id":"w","model":"m","role":"ro",)"
               R"("result":"res","staged_files":["a"],"tool_failures":["b"],"publication":"pub"},)"
               R"("handoff_error":"he"})");
}

TEST(Records, PermissionRequestJSONAndKey) {
  PermissionRequest r;
  r.id = "p1";
  r.permission = "edit";
  r.patterns = {"a", "b"};
  RoundTrip(r, R"({"id":"p1","permission":"edit","patterns":["a","b"]})");
  // The length is passed because the literal contains NUL bytes, at which a plain string
  // constructor would stop: 4 + 1 + 1 + 1 + 1 = 8. The actor adds a NUL and seven characters,
  // giving 16.
  EXPECT_EQ(r.Key(), std::string("edit\0a\0b", 8));
  r.actor = "x";
  EXPECT_EQ(r.Key(), std::string("edit\0a\0b\0actor:x", 16));
  r.diff = "d";
  // The second line has both flags false and the file has no old text, so the golden text lacks
  // those keys.
  r.change = ChangeRequest{"skill",
                           "create",
                           "s",
                           "lib",
                           {ChangeLine{"k", "v", true, true}, ChangeLine{"k2", "v2", false, false}},
                           {ChangeFile{"SKILL.md", "new", 3, true, "", "x", true}},
                           "careful"};
  RoundTrip(r, R"({"id":"p1","permission":"edit","patterns":["a","b"],"actor":"x","diff":"d",)"
               R"("change":{"kind":"skill","action":"create","name":"s","target":"lib",)"
               R"("lines":[{"label":"k","value":"v","code":true,"masked":true},)"
               R"({"label":"k2","value":"v2"}],"files":[{"path":"SKILL.md","status":"new",)"
               R"("lines":3,"exec":true,"after":"x","truncated":true}],"warning":"careful"}})");
  // id, diff and change take no part in the key.
  PermissionRequest other{"p2", "edit", {"a", "b"}, "x", "", std::nullopt};
  EXPECT_EQ(other.Key(), r.Key());

  PermissionRequest none;
  none.permission = "bash";
  // Without patterns the key still ends in the NUL after the permission, hence 5 bytes and not 4.
  EXPECT_EQ(none.Key(), std::string("bash\0", 5));
  RoundTrip(none, R"({"id":"","permission":"bash","patterns":[]})");
}

TEST(Records, SubsessionAllowedAndDenies) {
  std::optional<SubsessionConfig> unset;
  EXPECT_TRUE(Allowed(unset));
  EXPECT_FALSE(Denies(unset, "m"));
  // Disabling sub-sessions and denying a model are separate answers: the deny list is still
  // consulted when disabled is set.
  std::optional<SubsessionConfig> set = SubsessionConfig{true, {"m"}};
  EXPECT_FALSE(Allowed(set));
  EXPECT_TRUE(Denies(set, "m"));
  EXPECT_FALSE(Denies(set, "M"));
}

TEST(Records, GoNumberAndStringForms) {
  // The largest 64-bit integer shows that integers do not pass through a double, which would round
  // it up to 9223372036854775808.
  TokenUsage big{std::numeric_limits<std::int64_t>::max(), -1, 0};
  RoundTrip(big, R"({"prompt":9223372036854775807,"completion":-1,"cache_hit":0})");
  Task t;
  // Large and small values switch to an exponent, at 1e21 and below 0.000001, with no padding zero
  // in 1e-7. Whole numbers carry no decimal point, and 0.1 + 0.2 keeps the digits needed to read
  // back the same double.
  for (auto [cost, text] :
       std::vector<std::pair<double, std::string>>{{1e21, "1e+21"},
                                                   {1e-7, "1e-7"},
                                                   {0.000001, "0.000001"},
                                                   {123456789.5, "123456789.5"},
                                                   {-2, "-2"},
                                                   {0.1 + 0.2, "0.30000000000000004"}}) {
    t.cost_usd = cost;
    auto enc = Marshal(t);
    ASSERT_TRUE(enc.has_value());
    // The comma closes the number, so a longer one that merely starts with the expected digits
    // does not match.
    EXPECT_NE(enc->find("\"cost_usd\":" + text + ","), std::string::npos) << *enc;
  }
  t.cost_usd = 0;
  // The length of 10 counts bytes, three of them for U+2028. RoundTrip would not fit here: the
  // invalid byte 0xff is replaced on encoding, so the decoded text could not equal the original.
  t.instruction = std::string("a\x01\t\"\\\xe2\x80\xa8 \xff", 10) + "한글";
  auto enc = Marshal(t);
  ASSERT_TRUE(enc.has_value());
  EXPECT_NE(enc->find(R"("instruction":"a\u0001\t\"\\\u2028 \ufffd한글")"), std::string::npos)
      << *enc;
}

TEST(Records, TimeKeepsItsOffset) {
  // Fractions keep only the digits they need, from .1 to nine places, and offsets may be negative,
  // include half hours or reach +14:00.
  for (const char* text :
       {"2026-03-01T10:20:30+09:00", "2026-03-01T10:20:30.1-03:30",
        "2026-03-01T10:20:30.000000001Z", "1999-12-31T23:59:59.999999999+14:00"}) {
    auto t = Time::Parse(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(t->Format(), text);
  }
  auto a = Time::Parse("2026-03-01T10:00:00+09:00");
  auto b = Time::Parse("2026-03-01T01:00:00Z");
  // 10:00 at +09:00 and 01:00Z are the same instant, and equality looks only at that.
  EXPECT_EQ(*a, *b);
  // A space in place of the T, and no offset, is not accepted.
  EXPECT_FALSE(Time::Parse("2026-03-01 10:00:00").has_value());
  auto bad = Unmarshal<Entry>(R"({"at":"yesterday"})");
  EXPECT_FALSE(bad.has_value());
}

}  // namespace
}  // namespace dovrik::model
