/*
 * Replays recorded server streams through the compatibility layer and the translation, and checks
 * the events that come out. A recording is split into envelopes, a normalizer bound to the
 * recording's own session rewrites them, and v2State turns the results into harness events, in
 * stream order. v2Normalizer can also be told from outside that the session stopped, while with
 * v1Normalizer the end of the run has to come from the stream. Tests on steered text keep hold of
 * the v2TurnGate they give to v2State, to see when a turn may be reported idle. The remaining
 * tests classify retry messages and read routes and statuses from text.
 */
#include "harness/opencode/compat.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/opencode/translate.h"

namespace dovrik::harness::opencode {
namespace {

// A recording that cannot be opened yields an empty string, not an error. It then shows up as an
// empty session, which the RecordedStreams tests assert against before they compare anything.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(DOVRIK_SOURCE_DIR) +
                   "/orchestrator/internal/harness/opencode/testdata/opencode-1.19.5/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lines that v2DecodeEnvelope turns down are dropped, so a recording may hold blank or other
// stream lines between its events. Each line gets a fresh envelope, so no field carries over from
// the one before.
std::vector<v2Envelope> Envelopes(const std::string& raw) {
  std::vector<v2Envelope> out;
  std::istringstream in(raw);
  std::string line;
  while (std::getline(in, line)) {
    v2Envelope env;
    if (v2DecodeEnvelope(line, env)) out.push_back(env);
  }
  return out;
}

// The first session.created decides, and later ones are not looked at. The normalizers report on
// one session only, so the id has to be taken from the recording before the replay starts.
std::string SessionOf(const std::vector<v2Envelope>& envs) {
  for (const auto& e : envs) {
    if (e.type != "session.created") continue;
    std::string sid;
    (void)base::DecodeObject(e.data, base::JsonKeys::kFold,
                             [&](base::JsonIn& f) { f("sessionID", sid); });
    return sid;
  }
  return "";
}

struct Replay {
  std::vector<Event> events;
  std::string session;
};

// Runs a recorded stream through the layer and the translation. inactive_at_end: the server no
// longer lists the session as running once the recording ends.
Replay ReplayStream(const std::string& name, bool inactive_at_end) {
  auto envs = Envelopes(Fixture(name + ".raw.txt"));
  Replay r;
  r.session = SessionOf(envs);
  v2Normalizer norm(r.session);
  auto gate = std::make_shared<v2TurnGate>();
  v2State state(r.session, "/home/user/project", nullptr, gate);
  // One server envelope may become several interface envelopes or none, and each of those may
  // again become several events or none. Both loops append in order, so the result keeps the order
  // of the stream.
  auto feed = [&](const v2Envelope& n) {
    for (auto& ev : state.handle(n.id, n.type, n.data)) r.events.push_back(ev);
  };
  for (const auto& env : envs) {
    for (const auto& n : norm.normalize(env)) feed(n);
  }
  // This has to come after the last envelope: it stands for the server's list of active sessions,
  // which is not part of the recorded stream, and it ends a run that the events alone leave open.
  if (inactive_at_end) {
    for (const auto& n : norm.sessionInactive()) feed(n);
  }
  return r;
}

// Deltas are left out because their number depends on how the provider cut the text into pieces.
// Everything else stays, repeats included, so a comparison of this string pins both the order and
// the count of the events.
std::string Types(const std::vector<Event>& evs) {
  std::string out;
  for (const auto& ev : evs) {
    if (ev.Type == EventMessageDelta) continue;
    if (!out.empty()) out += " ";
    out += ev.Type;
  }
  return out;
}

// Returns the first match, or null when there is none. The pointer leads into the given vector, so
// it must not outlive that vector or a change to it.
const Event* Find(const std::vector<Event>& evs, std::string_view type) {
  for (const auto& ev : evs) {
    if (ev.Type == type) return &ev;
  }
  return nullptr;
}

TEST(ReplayTest, RecordedStreams) {
  struct Case {
    std::string name;
    std::string types;  // without deltas
  } cases[] = {
      // The step's list of changed files does not repeat the file the write call reported.
      {"write",
       "session.busy file.edited usage message.done message usage message.done session.idle"},
      {"bash",
       "session.busy tool.started tool.run usage message.done message usage message.done "
       "session.idle"},
      {"tick",
       "session.busy tool.started tool.run usage message.done message usage message.done "
       "session.idle"},
      {"permission",
       "session.busy tool.started permission.asked permission.replied tool.run usage message.done "
       "message usage message.done session.idle"},
      {"permission-reject",
       "session.busy tool.started permission.asked permission.replied tool.run session.error"},
      {"interrupt-bash", "session.busy tool.started tool.run usage message.done session.error"},
      {"interrupt-text", "session.busy message message.done session.error"},
      {"steer",
       "session.busy file.edited usage message.done file.edited usage message.done message usage "
       "message.done "
       "session.idle"},
      {"fail400", "session.busy message.done session.error"},
      {"fail401", "session.busy message.done session.error"},
      {"fail429", "session.busy message.done session.error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReplayStream(c.name, /*inactive_at_end=*/true);
    ASSERT_FALSE(r.session.empty());
    EXPECT_EQ(Types(r.events), c.types);
    for (const auto& ev : r.events) EXPECT_EQ(ev.SessionID, r.session);
  }
}

// A command the agent's shell could not start is told apart from a command that failed: by the
// shell's own line and exit code, wherever bubblewrap's complaint put it in the output.
TEST(ReplayTest, ACommandTheShellCouldNotStartIsToldApart) {
  // The \n here are two characters each, as these are raw strings: they stay JSON escapes. A real
  // line break would cut the data line in two when Envelopes splits the recording. The text must
  // match the recording byte for byte, or the search below fails the case.
  const std::string ran =
      R"("structured":{"exit":0,"truncated":false},"content":[{"type":"text","text":)"
      R"("spike-bash-ok\nREADME.md\nspike.txt\n"})";
  // The line to be found comes second, after bubblewrap's own complaint. The expected result is
  // that line alone, without the complaint and without the closing line break.
  const std::string failed =
      R"("structured":{"exit":126,"truncated":false},"content":[{"type":"text","text":)"
      R"("bwrap: Unknown option --x\ndovrik command shell: join the command box: )"
      R"(Operation not permitted\n"})";
  const struct {
    std::string name, from, to, want;
  } cases[] = {
      {"ran", "", "", ""},
      {"unstartable", ran, failed,
       "dovrik command shell: join the command box: Operation not permitted"},
      // A command's own exit code 126 with ordinary output is the command's.
      {"command's 126", R"("exit":0,"truncated")", R"("exit":126,"truncated")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = Fixture("bash.raw.txt");
    // Only the first occurrence is replaced. In the last case that turns exit 0 into 126 and
    // leaves the ordinary output as recorded, so the exit code alone must not mark the command as
    // unstartable. An empty "from" keeps the recording as it is.
    if (!c.from.empty()) {
      auto at = raw.find(c.from);
      ASSERT_NE(at, std::string::npos);
      raw.replace(at, c.from.size(), c.to);
    }
    auto envs = Envelopes(raw);
    std::string session = SessionOf(envs);
    v2Normalizer norm(session);
    v2State state(session, "/home/user/project", nullptr, std::make_shared<v2TurnGate>());
    std::vector<Event> events;
    for (const auto& env : envs) {
      for (const auto& n : norm.normalize(env)) {
        for (auto& ev : state.handle(n.id, n.type, n.data)) events.push_back(ev);
      }
    }
    // The replay is not told that the session went inactive: the call's result comes before the
    // end of the run, so it is there without that.
    const Event* run = Find(events, EventToolRun);
    ASSERT_NE(run, nullptr);
    ToolRunPayload p;
    ASSERT_TRUE(DecodePayload(run->Payload, p));
    EXPECT_EQ(p.unstartable, c.want);
  }
}

TEST(ReplayTest, WriteTurnDetails) {
  auto r = ReplayStream("write", true);
  const Event* edit = Find(r.events, EventFileEdited);
  ASSERT_NE(edit, nullptr);
  FileEditPayload fe;
  ASSERT_TRUE(DecodePayload(edit->Payload, fe));
  EXPECT_EQ(fe.file, "/home/user/project/spike.txt");

  // Deltas carry only their own piece, and the ended text is the part's whole text.
  std::string joined;
  // The pieces of the whole run are joined but compared with the first message only. That works
  // because this turn streams a single text, as its one "message" in the expected list shows. A
  // delta that repeated earlier text would make the joined string longer than the message.
  for (const auto& ev : r.events) {
    if (ev.Type != EventMessageDelta) continue;
    MessageDeltaPayload d;
    ASSERT_TRUE(DecodePayload(ev.Payload, d));
    EXPECT_EQ(d.kind, "text");
    joined += d.text;
  }
  MessagePayload m;
  ASSERT_TRUE(DecodePayload(Find(r.events, EventMessage)->Payload, m));
  EXPECT_EQ(joined, m.text);
  EXPECT_NE(m.text.find("\"done\": true"), std::string::npos);

  UsagePayload u;
  // The turn has two usage events, one for each step, and this reads the first.
  ASSERT_TRUE(DecodePayload(Find(r.events, EventUsage)->Payload, u));
  EXPECT_GT(u.prompt, 0);
  EXPECT_EQ(u.cache_hit, 10);
}

// The three statuses must end up in three different kinds, and only the 429 may be marked as worth
// another try.
TEST(ReplayTest, FailuresAreClassified) {
  struct Case {
    std::string name, kind;
    bool retryable;
  } cases[] = {{"fail400", "request", false},
               {"fail401", "api_auth", false},
               {"fail429", "rate_limit", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReplayStream(c.name, true);
    const Event* err = Find(r.events, EventSessionError);
    ASSERT_NE(err, nullptr);
    ErrorPayload p;
    ASSERT_TRUE(DecodePayload(err->Payload, p));
    ASSERT_TRUE(p.info.has_value());
    EXPECT_EQ(p.info->kind, c.kind);
    EXPECT_EQ(p.info->retryable, c.retryable);
    // The payload carries the failure's text twice, and both places must say the same.
    EXPECT_EQ(p.message, p.info->message);
  }
}

// The same turns on the older pipeline (prompt_async and its /event stream).
Replay ReplayLegacy(const std::string& name) {
  // The "v1-" prefix selects the recordings of the older stream. Nothing is fed after the last
  // envelope, so a recording that stops in the middle of a run leaves the run open, as fail429
  // does. The normalizer keeps its default since_ms of 0, so no recorded message counts as older
  // than the subscription.
  auto envs = Envelopes(Fixture("v1-" + name + ".raw.txt"));
  Replay r;
  r.session = SessionOf(envs);
  v1Normalizer norm(r.session);
  v2State state(r.session, "/home/user/project", nullptr, std::make_shared<v2TurnGate>());
  for (const auto& env : envs) {
    for (const auto& n : norm.normalize(env)) {
      for (auto& ev : state.handle(n.id, n.type, n.data)) r.events.push_back(ev);
    }
  }
  return r;
}

TEST(LegacyReplayTest, RecordedStreams) {
  struct Case {
    std::string name;
    std::string types;  // without deltas
  } cases[] = {
      // The write call's own edit; the step's changed files, sent after its end, name only it.
      {"write",
       "session.busy file.edited usage message.done message usage message.done session.idle"},
      {"mcp",
       "session.busy tool.started tool.run usage message.done message usage message.done "
       "session.idle"},
      // The command's output as it runs, then its last report.
      {"permission",
       "session.busy tool.started permission.asked permission.replied tool.progress tool.progress "
       "tool.progress tool.run usage message.done message usage message.done session.idle"},
      {"permission-reject",
       "session.busy permission.asked tool.started permission.replied tool.run usage message.done "
       "session.error"},
      // Stopped during the command: the open call and the step end with the run.
      {"interrupt-bash",
       "session.busy permission.asked tool.started permission.replied tool.progress tool.progress "
       "tool.run message.done session.error"},
      {"interrupt-text", "session.busy message message.done session.error"},
      {"steer", "session.busy message usage message.done message usage message.done session.idle"},
      {"fail400", "session.busy message.done session.error"},
      {"fail401", "session.busy message.done session.error"},
      // The agent retries a rate limit itself and says so each time: the run is still going
      // when the recording ends.
      {"fail429",
       "session.busy session.provider-retry session.provider-retry session.provider-retry "
       "session.provider-retry session.provider-retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReplayLegacy(c.name);
    ASSERT_FALSE(r.session.empty());
    EXPECT_EQ(Types(r.events), c.types);
    for (const auto& ev : r.events) EXPECT_EQ(ev.SessionID, r.session);
  }
}

TEST(LegacyReplayTest, TheAgentsRetriesCarryTheProvidersFailure) {
  auto r = ReplayLegacy("fail429");
  ErrorPayload p;
  // This is the first of the five retry events in the recording. The failure must already be
  // classified there, since this run has no session.error that could carry it.
  ASSERT_TRUE(DecodePayload(Find(r.events, EventProviderRetry)->Payload, p));
  ASSERT_TRUE(p.info.has_value());
  EXPECT_EQ(p.info->kind, model::RunErrRateLimit);
  EXPECT_EQ(p.info->status, 429);
  EXPECT_EQ(p.info->message, "Rate limit reached");
}

// Only the message text goes in, so kind and status must both come from it. The rate limit
// wordings give 429 although they hold no number, while 503 is read from the text. "Connection
// reset by server" is a network failure despite its last word, and a text that fits nothing known
// counts as a server failure with status 0.
TEST(RetryErrorTest, ClassifiesTheAgentsRetryMessages) {
  struct Case {
    std::string message;
    std::string kind;
    std::int64_t status;
  };
  for (const Case& c : {
           Case{"Rate limit reached for requests", model::RunErrRateLimit, 429},
           Case{"Too Many Requests", model::RunErrRateLimit, 429},
           Case{"Provider request failed with HTTP 503: busy", model::RunErrServer, 503},
           Case{"Connection reset by server", model::RunErrNetwork, 0},
           Case{"upstream exploded", model::RunErrServer, 0},
       }) {
    SCOPED_TRACE(c.message);
    model::RunError re = v2RetryError(c.message);
    EXPECT_EQ(re.kind, c.kind);
    EXPECT_EQ(re.status, c.status);
    // Holds for the unknown message too: these texts come from an agent that is already trying
    // again, so none may be classified as final.
    EXPECT_TRUE(re.retryable);
  }
}

TEST(LegacyReplayTest, TurnDetails) {
  auto r = ReplayLegacy("write");
  FileEditPayload fe;
  ASSERT_TRUE(DecodePayload(Find(r.events, EventFileEdited)->Payload, fe));
  EXPECT_EQ(fe.file, "/home/user/project/spike.txt");
  std::string joined;
  for (const auto& ev : r.events) {
    if (ev.Type != EventMessageDelta) continue;
    MessageDeltaPayload d;
    ASSERT_TRUE(DecodePayload(ev.Payload, d));
    EXPECT_EQ(d.kind, "text");
    joined += d.text;
  }
  MessagePayload m;
  ASSERT_TRUE(DecodePayload(Find(r.events, EventMessage)->Payload, m));
  EXPECT_EQ(joined, m.text);
  EXPECT_NE(m.text.find("\"done\":true"), std::string::npos);
  UsagePayload u;
  ASSERT_TRUE(DecodePayload(Find(r.events, EventUsage)->Payload, u));
  // Exact numbers of the first step's usage event; the second step reports its own later.
  EXPECT_EQ(u.prompt, 11);
  EXPECT_EQ(u.completion, 7);

  // The tool of an MCP server is a call like any other, named as the model named it.
  auto mcp = ReplayLegacy("mcp");
  ToolRunPayload run;
  ASSERT_TRUE(DecodePayload(Find(mcp.events, EventToolRun)->Payload, run));
  EXPECT_EQ(run.tool, "dovrik_sub_list");
  EXPECT_FALSE(run.failed);

  // The refused command's call fails with the agent's reason.
  auto rejected = ReplayLegacy("permission-reject");
  ASSERT_TRUE(DecodePayload(Find(rejected.events, EventToolRun)->Payload, run));
  EXPECT_TRUE(run.failed);
  EXPECT_NE(run.full.find("rejected permission"), std::string::npos);
  PermissionAskedPayload asked;
  ASSERT_TRUE(DecodePayload(Find(rejected.events, EventPermissionAsked)->Payload, asked));
  EXPECT_EQ(asked.permission, "bash");
  ASSERT_TRUE(asked.patterns.has_value());
  // The pattern is the command itself, so whoever answers the request can be shown what would run.
  EXPECT_EQ(*asked.patterns, std::vector<std::string>{"echo hello"});
}

// A progress report carries the whole output so far, not just the new part: after "tick 1\n" comes
// "tick 1\ntick 2\n". A consumer therefore replaces what it shows instead of appending to it.
TEST(LegacyReplayTest, ACommandsOutputGoesOnWhileItRuns) {
  auto r = ReplayLegacy("tick");
  std::vector<std::string> outputs;
  bool done = false;
  for (const auto& ev : r.events) {
    if (ev.Type != EventToolProgress) continue;
    ToolProgressPayload p;
    ASSERT_TRUE(DecodePayload(ev.Payload, p));
    // Checked before "done" is updated below, so the final report itself passes and one that
    // follows it fails.
    EXPECT_FALSE(done) << "a report after the last";
    outputs.push_back(p.output);
    done = p.done;
    if (p.done) {
      EXPECT_EQ(p.exit, 0);
    }
  }
  EXPECT_TRUE(done);
  // Each line as it came, then the whole output with the exit code.
  std::vector<std::string> lines{"tick 1\n", "tick 1\ntick 2\n", "tick 1\ntick 2\ntick 3\n"};
  for (const auto& want : lines) {
    // Each expected state has to appear somewhere, but the number of reports is not fixed: the
    // same output may be reported more than once, for example in the final report.
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), want), outputs.end()) << want;
  }
  EXPECT_EQ(outputs.back(), lines.back());
}

TEST(LegacyReplayTest, FailuresAreClassified) {
  struct Case {
    std::string name, kind;
    bool retryable;
  } cases[] = {{"fail400", "request", false}, {"fail401", "api_auth", false}};
  // fail429 is missing here on purpose: on this pipeline its recording ends during the agent's
  // retries, without a session.error, so Find would return null.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReplayLegacy(c.name);
    ErrorPayload p;
    ASSERT_TRUE(DecodePayload(Find(r.events, EventSessionError)->Payload, p));
    ASSERT_TRUE(p.info.has_value());
    EXPECT_EQ(p.info->kind, c.kind);
    EXPECT_EQ(p.info->retryable, c.retryable);
  }
  // A stopped run is an interruption, not a provider failure.
  for (const std::string name : {"interrupt-text", "interrupt-bash"}) {
    SCOPED_TRACE(name);
    ErrorPayload p;
    // The replay is a temporary that lives only to the end of this full expression. The pointer
    // from Find must be used up within it, which is why the payload is decoded into p right here.
    ASSERT_TRUE(DecodePayload(Find(ReplayLegacy(name).events, EventSessionError)->Payload, p));
    EXPECT_NE(p.message.find("(stopped)"), std::string::npos) << p.message;
  }
}

TEST(LegacyReplayTest, SteeredTextIsDeliveredIntoTheRun) {
  auto envs = Envelopes(Fixture("v1-steer.raw.txt"));
  std::string session = SessionOf(envs);
  v1Normalizer norm(session);
  auto gate = std::make_shared<v2TurnGate>();
  v2State state(session, "/home/user/project", nullptr, gate);
  // The first prompt and the steered text: only the steered one was reserved.
  ASSERT_TRUE(gate->reserve());
  int idles = 0;
  for (const auto& env : envs) {
    for (const auto& n : norm.normalize(env)) {
      for (auto& ev : state.handle(n.id, n.type, n.data)) idles += ev.Type == EventSessionIdle;
    }
  }
  // Exactly one idle: two would mean that the turn was reported finished before the steered text
  // was answered, and none that the reservation was never given back.
  EXPECT_EQ(idles, 1);
  EXPECT_EQ(gate->pending(), 0);
  EXPECT_TRUE(gate->closed());
}

TEST(LegacyReplayTest, OneReplyToTwoSteeredTextsDeliversBoth) {
  // Two texts steered close together get one reply, which names only the later one as its
  // parent; the earlier one must not keep the turn open.
  auto envs = Envelopes(Fixture("v1-steer.raw.txt"));
  std::string session = SessionOf(envs);
  auto steered = std::find_if(envs.begin(), envs.end(), [](const v2Envelope& e) {
    return e.type == "message.updated" && e.data.find(R"("role":"user")") != std::string::npos &&
           e.data.find("msg_27968412b001pQIORsUfl6U0ko") != std::string::npos;
  });
  ASSERT_NE(steered, envs.end());
  // The copy is made before the insertion below, which invalidates "steered". It gets its own
  // event id and a message id that differs in one character, so it counts as a second user
  // message. Both message ids are 30 characters long.
  v2Envelope first = *steered;
  first.id = "evt_first_steer";
  first.data.replace(first.data.find("msg_27968412b001pQIORsUfl6U0ko"), 30,
                     "msg_27968412a001pQIORsUfl6U0ko");
  envs.insert(steered, first);

  v1Normalizer norm(session);
  auto gate = std::make_shared<v2TurnGate>();
  v2State state(session, "/home/user/project", nullptr, gate);
  // One reservation for each steered text. The single reply has to settle both, bringing the count
  // from 2 to 0; if only the named parent counted, 1 would remain and no idle would come.
  ASSERT_TRUE(gate->reserve());
  ASSERT_TRUE(gate->reserve());
  int idles = 0;
  for (const auto& env : envs) {
    for (const auto& n : norm.normalize(env)) {
      for (auto& ev : state.handle(n.id, n.type, n.data)) idles += ev.Type == EventSessionIdle;
    }
  }
  EXPECT_EQ(idles, 1);
  EXPECT_EQ(gate->pending(), 0);
  EXPECT_TRUE(gate->closed());
}

TEST(LegacyReplayTest, AnEarlierTurnsMessageDoesNotHoldTheTurnOpen) {
  // The next turn of a session: while it runs, the agent sends the previous turn's user message
  // again with its change summary. That message was taken long ago; waiting for its delivery
  // would keep the turn from ever being reported idle.
  auto envs = Envelopes(Fixture("v1-write.raw.txt"));
  std::string session = SessionOf(envs);
  std::int64_t prompted = 0;
  auto first_answer = envs.end();
  for (auto it = envs.begin(); it != envs.end(); ++it) {
    if (it->type != "message.updated") continue;
    auto d = base::ParseOrderedJson(it->data);
    ASSERT_TRUE(d.has_value());
    const auto& info = (*d)["info"];
    // The creation time of the first user message serves as the start of the subscription further
    // down.
    if (info["role"] == "user" && prompted == 0) prompted = info["time"]["created"];
    if (info["role"] == "assistant") {
      // The position just after the first assistant message, so the repeated message arrives when
      // the run is already going. If that message were the last envelope, this would equal end(),
      // and the assertion after the loop would stop the test.
      first_answer = it + 1;
      break;
    }
  }
  ASSERT_GT(prompted, 0);
  ASSERT_NE(first_answer, envs.end());
  // Created 60000 ms, one minute, before this turn's prompt. It is a user message of the same
  // session, so apart from its id and its empty change summary, only the creation time shows that
  // it belongs to an earlier turn.
  base::OrderedJson earlier{{"sessionID", session},
                            {"info",
                             {{"id", "msg_00000000000100000000000001"},
                              {"role", "user"},
                              {"sessionID", session},
                              {"time", {{"created", prompted - 60000}}},
                              {"summary", {{"diffs", base::OrderedJson::array()}}}}}};
  envs.insert(first_answer, v2Envelope{"evt_earlier", "message.updated", base::DumpPlain(earlier)});

  // The subscription begins at the very moment the prompt was created. The prompt is thus not
  // older than the subscription and still counts, while the inserted message does not.
  v1Normalizer norm(session, prompted);
  auto gate = std::make_shared<v2TurnGate>();
  v2State state(session, "/home/user/project", nullptr, gate);
  int idles = 0;
  for (const auto& env : envs) {
    for (const auto& n : norm.normalize(env)) {
      for (auto& ev : state.handle(n.id, n.type, n.data)) idles += ev.Type == EventSessionIdle;
    }
  }
  EXPECT_EQ(idles, 1);
  EXPECT_TRUE(gate->closed());
}

TEST(LegacyReplayTest, EachStepStartsBeforeItsCallsAndItsListOfFiles) {
  // The translation judges a step's list of changed files by the calls of that step alone.
  auto envs = Envelopes(Fixture("v1-write.raw.txt"));
  // The normalizer's output is read directly, without v2State, because the order of its envelopes
  // is what matters here.
  v1Normalizer norm(SessionOf(envs));
  std::vector<std::string> seen;
  for (const auto& env : envs) {
    for (const auto& n : norm.normalize(env)) {
      auto d = base::ParseOrderedJson(n.data);
      ASSERT_TRUE(d.has_value());
      if (n.type == "session.step.started") {
        seen.push_back("start " + d->value("assistantMessageID", ""));
      } else if (n.type == "session.tool.called") {
        // A step's end is noted only when it carries a list of files. The second step's end does
        // not show up in the expected sequence, as it has none.
        seen.push_back("call");
      } else if (n.type == "session.step.ended" && d->contains("files")) {
        seen.push_back("list");
      }
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"start msg_27965df79001nl3nHKqfUTNH8p", "call", "list",
                                            "start msg_27965e401001X0UkDA7lmzXdIF"}));
}

TEST(ReplayTest, RunEndsOnlyWhenTheServerSaysSo) {
  // Without the server's word that the session stopped, an interrupted run stays open.
  auto r = ReplayStream("interrupt-bash", /*inactive_at_end=*/false);
  // Neither kind of ending may appear: guessing one from the failed command alone would report the
  // turn as over while the server may still be working on it.
  EXPECT_EQ(Find(r.events, EventSessionError), nullptr);
  EXPECT_EQ(Find(r.events, EventSessionIdle), nullptr);
}

TEST(ReplayTest, SteeredTextHoldsTheIdleReport) {
  auto envs = Envelopes(Fixture("steer.raw.txt"));
  std::string session = SessionOf(envs);
  v2Normalizer norm(session);
  auto gate = std::make_shared<v2TurnGate>();
  v2State state(session, "/home/user/project", nullptr, gate);
  std::vector<Event> events;
  // Three texts reserved; the recording admits two prompts, so one steered text stays on its way.
  ASSERT_TRUE(gate->reserve());
  ASSERT_TRUE(gate->reserve());
  ASSERT_TRUE(gate->reserve());
  for (const auto& env : envs) {
    for (const auto& n : norm.normalize(env)) {
      for (auto& ev : state.handle(n.id, n.type, n.data)) events.push_back(ev);
    }
  }
  // The run itself has ended in the recording, but 3 reservations minus 2 admitted prompts leave
  // 1, and that one holds the report back.
  EXPECT_EQ(Find(events, EventSessionIdle), nullptr);
  EXPECT_EQ(gate->pending(), 1);
  EXPECT_FALSE(gate->closed());

  // The failed steer gives its reservation back: now the turn is idle and takes no more text.
  gate->release();
  // No further envelope will arrive to trigger the report, so after a release the caller has to
  // ask for it.
  auto idle = state.maybeIdle();
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->Type, EventSessionIdle);
  EXPECT_TRUE(gate->closed());
  // The report closes the gate. A text that comes later is refused, so it cannot slip into a turn
  // that was already reported idle.
  EXPECT_FALSE(gate->reserve());
  EXPECT_FALSE(state.maybeIdle().has_value());  // one idle per successful run
}

TEST(RoutesTest, FromDescription) {
  // The method counts, not just the path: "/api/session/{sessionID}" is listed with GET alone, so
  // both deleteApi and patchRules must come out false. The prompt and reply flags depend on the
  // property names in the request bodies. The event name in "x" is a step event and no execution
  // event, hence deriveRuns.
  std::string doc = R"({"openapi":"3.1.0","paths":{
    "/api/health":{"get":{}},
    "/api/session/{sessionID}":{"get":{}},
    "/session/{sessionID}":{"delete":{}},
    "/api/session/active":{"get":{}},
    "/api/session/{sessionID}/prompt":{"post":{"requestBody":{"content":{"application/json":{"schema":{"properties":{"prompt":{},"delivery":{}}}}}}}},
    "/api/session/{sessionID}/permission/{requestID}/reply":{"post":{"requestBody":{"content":{"application/json":{"schema":{"properties":{"reply":{}}}}}}}},
    "/mcp":{"get":{}}},
    "x":"session.next.step.ended"})";
  auto r = v2RoutesFromDoc(doc);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->described);
  // This flag is true by default, so a description that does not list the route has to switch it
  // off.
  EXPECT_FALSE(r->info);
  EXPECT_TRUE(r->health);
  EXPECT_FALSE(r->migration);
  EXPECT_FALSE(r->deleteApi);
  EXPECT_TRUE(r->deleteLegacy);
  EXPECT_FALSE(r->patchRules);
  EXPECT_FALSE(r->synthetic);
  EXPECT_FALSE(r->jobs);
  EXPECT_FALSE(r->mcpApi);
  EXPECT_TRUE(r->mcpLegacy);
  EXPECT_TRUE(r->active);
  EXPECT_TRUE(r->nestedPrompt);
  EXPECT_TRUE(r->replyField);
  EXPECT_TRUE(r->deriveRuns);
  EXPECT_FALSE(r->legacyRuns());

  // Every route of the older pipeline, or it is not used.
  std::string legacy = R"({"paths":{
    "/session/{sessionID}/prompt_async":{"post":{}},
    "/event":{"get":{}},
    "/session/{sessionID}/abort":{"post":{}},
    "/session/status":{"get":{}},
    "/permission/{requestID}/reply":{"post":{}}}})";
  // This text has no "openapi" key and is still accepted, so the paths are enough to make it a
  // description.
  auto full = v2RoutesFromDoc(legacy);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->legacyRuns());
  std::string partial = legacy;
  // The quotes belong to the search text and make it 8 characters long, so just the path key is
  // hit. Four of the five routes remain, which must not be enough.
  partial.replace(partial.find("\"/event\""), 8, "\"/events\"");
  auto missing = v2RoutesFromDoc(partial);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->legacyRuns());

  // Neither text is a description: the first is a web page and no JSON at all, the second is valid
  // JSON without paths. Both give nullopt rather than a set of default flags.
  EXPECT_FALSE(v2RoutesFromDoc("<!doctype html><html></html>"));
  EXPECT_FALSE(v2RoutesFromDoc(R"({"data":1})"));
}

// A status is exactly three digits: "4290" must not be read as 429. 0 means that the text names no
// status.
TEST(RoutesTest, StatusFromMessage) {
  EXPECT_EQ(v2StatusFromMessage("Provider request failed with HTTP 401: {}"), 401);
  EXPECT_EQ(v2StatusFromMessage("HTTP 4290 nope"), 0);
  EXPECT_EQ(v2StatusFromMessage("no status"), 0);
}

}  // namespace
}  // namespace dovrik::harness::opencode
