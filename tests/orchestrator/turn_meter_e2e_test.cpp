// The meter of a code turn, through the built orchestrator with the real pinned coding agent whose
// every model call goes out through the program's own-key relay to the loopback provider: a
// provider that cuts its streams, answers 200 with nothing, refuses for ever, trickles, or falls
// silent. Each task ends or asks the user within its bound, and what the task records is what the
// relay counted.
#include <gmock/gmock.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>

#include "engine_process.h"
#include "fake_provider.h"
#include "task_client.h"
#include "testkit/agent.h"

namespace dovrik::tasktest {
namespace {

using ::testing::HasSubstr;

constexpr char kDoneReport[] =
    "Nothing to change.\n\n```json\n{\"summary\": \"checked\", \"changed_files\": [], "
    "\"done\": true, \"assumptions\": []}\n```\n";

json Chunk(const json& delta, const json& finish = nullptr) {
  return {{"id", "x"},
          {"object", "chat.completion.chunk"},
          {"created", 1},
          {"model", "fake-model"},
          {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
}

// A stream that sends some text and drops the connection: no finish, no [DONE].
fakes::Step CutStream() {
  fakes::Step st;
  st.headers = {{"Content-Type", "text/event-stream"}};
  st.chunks = {"data: " + Chunk({{"role", "assistant"}, {"content", "부분 응답인데 "}}).dump() +
               "\n\n"};
  st.abort = true;
  return st;
}

// The same text, and then the stream closes as if it were over, without its finish.
fakes::Step ClosedUnfinished() {
  fakes::Step st = CutStream();
  st.abort = false;
  return st;
}

// A report that names files the model never touched.
constexpr char kClaimedReport[] =
    "Updated the app.\n\n```json\n{\"summary\": \"updated\", \"changed_files\": "
    "[\"src/app.py\", \"README.md\"], \"done\": true, \"assumptions\": []}\n```\n";

// What the task recorded of its turns.
struct Recorded {
  std::int64_t calls = 0, failed = 0, prompt = 0, completion = 0;
  double cost = 0, estimated = 0;
};

Recorded RecordedOf(const json& task) {
  Recorded r;
  for (const auto& t : task.value("turns", json::array())) {
    r.calls += t.value("model_calls", std::int64_t{0});
    r.failed += t.value("failed_model_calls", std::int64_t{0});
    r.cost += t.value("cost_usd", 0.0);
    r.estimated += t.value("estimated_cost_usd", 0.0);
  }
  r.prompt = task["tokens"].value("prompt", std::int64_t{0});
  r.completion = task["tokens"].value("completion", std::int64_t{0});
  return r;
}

// The task's decision is put to the user (a question that is not a permission question).
::testing::AssertionResult WaitAsked(Orchestrator& orch, const std::string& id) {
  if (testkit::WaitUntil(
          [&] {
            auto g = orch.Call("GET", "/api/tasks/" + id + "/gate");
            return g.status == 200 && !g.Json().contains("permission");
          },
          240s, 200ms)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the user was never asked\n" << orch.Stderr();
}

TEST(TurnMeterE2E, EachProviderFailureEndsOrAsksWithinItsBoundAndCostsWhatTheRelayCounted) {
  const std::string bin = testkit::OpencodeBin();
  ASSERT_TRUE(fs::exists(bin)) << "the coding agent is missing at " << bin;
  enum class End { kFails, kAsks, kApproved };
  struct Case {
    std::string name;
    std::function<fakes::Step()> answer;  // to every call of the agent's turn
    End end;
    std::string shown;  // a part of what the task's entries tell the user
    bool all_failed;    // every counted call failed
    std::vector<std::string> env = {};
    std::string error_kind = "";  // the kind of the failure the task ended with, when it failed
    // The agent's calls are paid at the relay's estimate (no usage came): their inputs at two
    // bytes a token, and this many tokens of answer each (-1: not checked).
    bool estimated = false;
    std::int64_t answer_tokens = 0;
  };
  const std::vector<Case> cases = {
      {.name = "cut streams",
       .answer = CutStream,
       .end = End::kFails,
       .shown = "연속 실패했어요",
       .all_failed = true,
       .error_kind = "stream_cut",
       .estimated = true,
       .answer_tokens = 10},  // "부분 응답인데 ", 20 bytes
      {.name = "200 with an empty body",
       .answer = [] { return fakes::RawBody(200, "", "text/event-stream"); },
       .end = End::kAsks,
       .shown = "아무 내용도 답하지 않았어요",
       .all_failed = true,
       .estimated = true},
      {.name = "429 for ever",
       .answer = [] { return fakes::Error(429, "Rate limit reached for requests", "rate_limit"); },
       .end = End::kFails,
       .shown = "Rate limit reached for requests",
       .all_failed = true},
      {.name = "a slow trickle",
       .answer =
           [] {
             fakes::Step st = fakes::Reply(
                 {.text = kDoneReport, .usage = fakes::FakeUsage{1200, 80, 0}, .chunk_bytes = 16});
             st.chunk_delay = std::chrono::milliseconds(150);
             return st;
           },
       .end = End::kApproved,
       .all_failed = false},
      {.name = "a silent provider",
       .answer =
           [] {
             fakes::Step st;
             st.headers = {{"Content-Type", "text/event-stream"}};
             st.hang = true;
             return st;
           },
       .end = End::kAsks,
       .shown = "모델 제공자(DeepSeek)가 20초 동안 아무것도 보내지 않아",
       .all_failed = false,
       .env = {"DOVRIK_TURN_MAX_IDLE=20s"},
       .estimated = true},
      {.name = "a trickle of one character every two seconds",
       .answer =
           [] {
             fakes::Step st = fakes::Reply({.text = std::string(200, 'x'), .chunk_bytes = 1});
             st.chunk_delay = std::chrono::seconds(2);
             return st;
           },
       .end = End::kAsks,
       .shown = "모델 제공자(DeepSeek)가 20초 동안 아무것도 보내지 않아",
       .all_failed = false,
       .env = {"DOVRIK_TURN_MAX_IDLE=20s"},
       .estimated = true,
       .answer_tokens = -1},
      {.name = "reports of changes never made",
       .answer = [] { return fakes::TextReply(kClaimedReport); },
       .end = End::kAsks,
       .shown = "두 턴 연속으로 작업 폴더에 바뀐 내용이 없어",
       .all_failed = false},
      {.name = "streams closed without their finish",
       .answer = ClosedUnfinished,
       .end = End::kFails,
       .shown = "모델 응답이 끝을 알리지 않고 끊겼어요",
       .all_failed = true,
       .error_kind = "stream_cut",
       .estimated = true,
       .answer_tokens = 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeProvider provider;
    ASSERT_TRUE(provider.Start());
    std::atomic<bool> turn_started{false};
    provider.SetHandler([&](const fakes::RecordedRequest& req) {
      json body = req.Json();
      if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
        return fakes::TextReply("E2E session");
      }
      turn_started = true;
      return c.answer();
    });
    std::vector<std::string> env = AgentEnv("sk-e2e-meter-3f9a1c", provider.BaseURL(), bin);
    env.insert(env.end(), c.env.begin(), c.env.end());
    Orchestrator orch(env);
    ASSERT_TRUE(WaitAgentReady(orch));
    auto started =
        orch.Call("POST", "/api/tasks", R"({"instruction":"Look at the code","mode":"auto"})");
    ASSERT_EQ(started.status, 202) << started.body << orch.Stderr();
    const std::string id = started.Json().value("task_id", "");

    if (c.end == End::kAsks) {
      // The user is asked instead of another paid turn.
      ASSERT_TRUE(WaitAsked(orch, id));
      auto ended = orch.Call("POST", "/api/tasks/" + id + "/decision", R"({"choice":"end"})");
      ASSERT_EQ(ended.status, 200) << ended.body;
    }
    ASSERT_TRUE(orch.WaitIdle(240s)) << orch.Stderr();
    const std::size_t asked = provider.Requests().size();
    json task = orch.Call("GET", "/api/tasks/" + id).Json();
    const std::string entries = testkit::ReadFile(orch.history_dir() / "entries.jsonl");
    if (c.end == End::kApproved) {
      EXPECT_EQ(task.value("final_outcome", ""), "approved") << task.dump() << orch.Stderr();
    } else {
      EXPECT_NE(task.value("final_outcome", ""), "approved") << task.dump();
      EXPECT_THAT(entries, HasSubstr(c.shown)) << entries;
    }
    // The card of a stream that broke off says so, not that the server could not be reached.
    if (!c.error_kind.empty()) {
      EXPECT_THAT(entries, HasSubstr(R"("kind":")" + c.error_kind + R"(")"));
    }
    // What a report claimed and the turn did not change is not shown as changed.
    EXPECT_THAT(entries, ::testing::Not(HasSubstr(R"("changed_files":["src/app.py")")));
    // No cut attempt was recorded as a finished answer.
    EXPECT_THAT(entries, ::testing::Not(HasSubstr(R"("detail":"부분 응답인데 ","status":"done")")));

    Recorded r = RecordedOf(task);
    std::int64_t agent_calls = 0, agent_input = 0;
    for (const auto& q : provider.Requests()) {
      json body = q.Json();
      if (body.is_object() && body.contains("tools") && !body["tools"].empty()) {
        ++agent_calls;
        agent_input += static_cast<std::int64_t>(q.body.size()) / 2;
      }
    }
    EXPECT_TRUE(turn_started.load());
    // Every call the agent made was counted, however it ended (none went out after the turn),
    // and there were few of them.
    EXPECT_GE(r.calls, agent_calls) << task.dump();
    EXPECT_LE(r.calls, static_cast<std::int64_t>(asked)) << task.dump();
    EXPECT_LE(r.calls, 12) << task.dump();
    EXPECT_DOUBLE_EQ(task.value("cost_usd", 0.0), r.cost);
    EXPECT_DOUBLE_EQ(task.value("estimated_cost_usd", 0.0), r.estimated);
    if (c.estimated) {
      // The title calls beside the agent's answered, at the provider's default 10/5; the agent's
      // calls were paid at the relay's estimate, and the task says it is one.
      const std::int64_t titles = r.calls - agent_calls;
      EXPECT_EQ(r.prompt, 10 * titles + agent_input) << task.dump();
      if (c.answer_tokens >= 0) {
        EXPECT_EQ(r.completion, 5 * titles + c.answer_tokens * agent_calls) << task.dump();
      }
      EXPECT_GT(r.estimated, 0.0) << task.dump();
      EXPECT_LE(r.estimated, r.cost) << task.dump();
    }
    if (c.all_failed) {
      EXPECT_EQ(r.failed, agent_calls) << task.dump();
      // A provider that refused every call was paid nothing for them.
      if (!c.estimated) {
        EXPECT_EQ(r.prompt, 10 * (r.calls - agent_calls)) << task.dump();
      }
    } else if (c.end == End::kApproved) {
      EXPECT_EQ(r.failed, 0) << task.dump();
      // The tokens are those of the replies' own usage: the agent's calls at 1200/80 and the
      // rest (titles) at the provider's default 10/5.
      EXPECT_EQ(r.prompt, 1200 * agent_calls + 10 * (r.calls - agent_calls)) << task.dump();
      EXPECT_EQ(r.completion, 80 * agent_calls + 5 * (r.calls - agent_calls)) << task.dump();
      EXPECT_DOUBLE_EQ(task.value("cost_usd", 0.0), r.cost);
    }
  }
}

// The agent's calls with tools, as opposed to the title calls beside them.
bool AgentCall(const fakes::RecordedRequest& req) {
  json body = req.Json();
  return body.is_object() && body.contains("tools") && !body["tools"].empty();
}

// The user stops a turn whose calls the relay passed and the provider answered: the task records
// their tokens and cost.
TEST(TurnMeterE2E, AStoppedTurnRecordsTheCallsTheRelayPassed) {
  const std::string bin = testkit::OpencodeBin();
  ASSERT_TRUE(fs::exists(bin)) << "the coding agent is missing at " << bin;
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Start());
  std::mutex mu;
  fs::path work_dir;
  int answered = 0;
  provider.SetHandler([&](const fakes::RecordedRequest& req) {
    json body = req.Json();
    if (!AgentCall(req)) return fakes::TextReply("E2E session");
    std::lock_guard lock(mu);
    if (answered == 4) {
      fakes::Step st;
      st.headers = {{"Content-Type", "text/event-stream"}};
      st.hang = true;
      return st;
    }
    ++answered;
    fakes::ModelReply r;
    r.tool_calls = {{"call_" + std::to_string(answered), "write",
                     json{{testkit::FileParam(body, "write"),
                           (work_dir / ("note" + std::to_string(answered) + ".txt")).string()},
                          {"content", "note\n"}}
                         .dump()}};
    r.usage = fakes::FakeUsage{750, 75};
    return fakes::Reply(r);
  });
  Orchestrator orch(AgentEnv("sk-e2e-meter-stop-7d1e", provider.BaseURL(), bin));
  ASSERT_TRUE(WaitAgentReady(orch));
  {
    std::lock_guard lock(mu);
    work_dir = orch.home() / "Dovrik" / "workspace";
  }
  auto started = orch.Call("POST", "/api/tasks", R"({"instruction":"Write notes","mode":"auto"})");
  ASSERT_EQ(started.status, 202) << started.body << orch.Stderr();
  const std::string id = started.Json().value("task_id", "");
  // Four answered calls, and the fifth waiting on the provider.
  auto agent_calls = [&] {
    std::int64_t n = 0;
    for (const auto& q : provider.Requests()) n += AgentCall(q);
    return n;
  };
  ASSERT_TRUE(testkit::WaitUntil([&] { return agent_calls() >= 5; }, 240s, 100ms)) << orch.Stderr();
  auto stopped = orch.Call("POST", "/api/tasks/" + id + "/stop");
  ASSERT_LT(stopped.status, 300) << stopped.body;
  ASSERT_TRUE(orch.WaitIdle(120s)) << orch.Stderr();
  json task = orch.Call("GET", "/api/tasks/" + id).Json();
  Recorded r = RecordedOf(task);
  // The five calls of the agent, the one left waiting included, and the title calls the relay
  // passed during the turn.
  EXPECT_EQ(agent_calls(), 5);
  EXPECT_GE(r.calls, 5) << task.dump();
  EXPECT_LE(r.calls, static_cast<std::int64_t>(provider.Requests().size())) << task.dump();
  // The answered calls at 750/75 and the titles at the provider's default 10/5; the call left
  // waiting was taken by its provider, and is paid for its input at the relay's estimate.
  std::int64_t waiting_input = 0;
  for (const auto& q : provider.Requests()) {
    if (AgentCall(q)) waiting_input = static_cast<std::int64_t>(q.body.size()) / 2;
  }
  const std::int64_t titles = r.calls - 5;
  EXPECT_EQ(r.prompt, 750 * 4 + 10 * titles + waiting_input) << task.dump();
  EXPECT_EQ(r.completion, 75 * 4 + 5 * titles) << task.dump();
  EXPECT_GT(task.value("cost_usd", 0.0), 0.0) << task.dump();
  EXPECT_DOUBLE_EQ(task.value("cost_usd", 0.0), r.cost);
  EXPECT_GT(r.estimated, 0.0) << task.dump();
  EXPECT_LT(r.estimated, r.cost) << task.dump();
}

// The agent's own wait for a provider is shorter than the turn's no-progress limit, so it gives a
// silent call up and asks again, announcing each retry. However the provider keeps silent, the
// user is asked with the provider named once the limit has passed since the provider last brought
// anything, not the limit after the agent's latest retry; every call the agent sent is paid for
// its input at the relay's estimate.
TEST(TurnMeterE2E, ASilentProviderIsAskedAboutAtTheLimitAcrossTheAgentsOwnRetries) {
  const std::string bin = testkit::OpencodeBin();
  ASSERT_TRUE(fs::exists(bin)) << "the coding agent is missing at " << bin;
  struct Case {
    std::string name;
    std::function<fakes::Step()> answer;
  } cases[] = {
      {.name = "nothing at all",
       .answer =
           [] {
             fakes::Step st;
             st.head_delay = std::chrono::minutes(10);
             return st;
           }},
      {.name = "a head and nothing",
       .answer =
           [] {
             fakes::Step st;
             st.headers = {{"Content-Type", "text/event-stream"}};
             st.hang = true;
             return st;
           }},
      {.name = "one chunk and nothing",
       .answer =
           [] {
             fakes::Step st = CutStream();
             st.abort = false;
             st.hang = true;
             return st;
           }},
      {.name = "a trickle under the floor",
       .answer =
           [] {
             fakes::Step st = fakes::Reply({.text = std::string(200, 'x'), .chunk_bytes = 1});
             st.chunk_delay = std::chrono::seconds(2);
             return st;
           }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeProvider provider;
    ASSERT_TRUE(provider.Start());
    std::atomic<std::int64_t> first_call_ms{0};
    provider.SetHandler([&](const fakes::RecordedRequest& req) {
      if (!AgentCall(req)) return fakes::TextReply("E2E session");
      std::int64_t none = 0;
      first_call_ms.compare_exchange_strong(none,
                                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count());
      return c.answer();
    });
    std::vector<std::string> env = AgentEnv("sk-e2e-silent-5b0e", provider.BaseURL(), bin);
    env.push_back("DOVRIK_TURN_MAX_IDLE=20s");
    env.push_back("DOVRIK_AGENT_PROVIDER_TIMEOUT=6s");
    Orchestrator orch(env);
    ASSERT_TRUE(WaitAgentReady(orch));
    auto started =
        orch.Call("POST", "/api/tasks", R"({"instruction":"Look at the code","mode":"auto"})");
    ASSERT_EQ(started.status, 202) << started.body << orch.Stderr();
    const std::string id = started.Json().value("task_id", "");
    ASSERT_TRUE(WaitAsked(orch, id));
    // How long the user waited, for the log: the limit and the few seconds it takes to stop.
    const auto asked_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count() -
                          first_call_ms.load();
    std::int64_t sent = 0;
    for (const auto& q : provider.Requests()) sent += AgentCall(q);
    std::printf("[ info ] %s: asked %.1f s after the first call, %lld calls\n", c.name.c_str(),
                static_cast<double>(asked_ms) / 1000, static_cast<long long>(sent));
    auto ended = orch.Call("POST", "/api/tasks/" + id + "/decision", R"({"choice":"end"})");
    ASSERT_EQ(ended.status, 200) << ended.body;
    ASSERT_TRUE(orch.WaitIdle(120s)) << orch.Stderr();
    json task = orch.Call("GET", "/api/tasks/" + id).Json();
    const std::string entries = testkit::ReadFile(orch.history_dir() / "entries.jsonl");
    EXPECT_THAT(entries, HasSubstr("모델 제공자(DeepSeek)가 20초 동안 아무것도 보내지 않아"));
    // Not the agent's own line about its time-out, unnamed.
    EXPECT_THAT(entries, ::testing::Not(HasSubstr("timed out after")));
    EXPECT_NE(task.value("final_outcome", ""), "approved");

    std::int64_t agent_calls = 0, agent_input = 0;
    for (const auto& q : provider.Requests()) {
      if (!AgentCall(q)) continue;
      ++agent_calls;
      agent_input += static_cast<std::int64_t>(q.body.size()) / 2;
    }
    Recorded r = RecordedOf(task);
    EXPECT_GE(r.calls, agent_calls) << task.dump();
    EXPECT_LE(r.calls, static_cast<std::int64_t>(provider.Requests().size())) << task.dump();
    // Every call of the agent failed or was given up, and was paid for its input at the
    // estimate; the title calls beside them at the provider's default 10.
    EXPECT_EQ(r.failed, agent_calls) << task.dump();
    EXPECT_EQ(r.prompt, 10 * (r.calls - agent_calls) + agent_input) << task.dump();
    EXPECT_GT(r.estimated, 0.0) << task.dump();
    EXPECT_DOUBLE_EQ(task.value("cost_usd", 0.0), r.cost);
    EXPECT_DOUBLE_EQ(task.value("estimated_cost_usd", 0.0), r.estimated);
  }
}

// A turn capped at one cent: a call whose worst case could pass the cap is not sent, and the user
// is asked; what the task paid stays within the cap.
TEST(TurnMeterE2E, ACostCapStopsBeforeTheCallThatCouldPassIt) {
  const std::string bin = testkit::OpencodeBin();
  ASSERT_TRUE(fs::exists(bin)) << "the coding agent is missing at " << bin;
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Start());
  std::mutex mu;
  fs::path work_dir;
  int answered = 0;
  provider.SetHandler([&](const fakes::RecordedRequest& req) {
    json body = req.Json();
    if (!AgentCall(req)) return fakes::TextReply("E2E session");
    std::lock_guard lock(mu);
    ++answered;
    fakes::ModelReply r;
    r.tool_calls = {{"call_" + std::to_string(answered), "write",
                     json{{testkit::FileParam(body, "write"),
                           (work_dir / ("part" + std::to_string(answered) + ".txt")).string()},
                          {"content", "part\n"}}
                         .dump()}};
    // About $0.006 a call at the default model's prices.
    r.usage = fakes::FakeUsage{20000, 100};
    return fakes::Reply(r);
  });
  Orchestrator orch(AgentEnv("sk-e2e-meter-cap-2c8b", provider.BaseURL(), bin));
  ASSERT_TRUE(WaitAgentReady(orch));
  {
    std::lock_guard lock(mu);
    work_dir = orch.home() / "Dovrik" / "workspace";
  }
  auto saved = orch.Call("POST", "/api/settings", R"({"turn_max_cost_usd": 0.01})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto started = orch.Call("POST", "/api/tasks", R"({"instruction":"Write parts","mode":"auto"})");
  ASSERT_EQ(started.status, 202) << started.body << orch.Stderr();
  const std::string id = started.Json().value("task_id", "");
  ASSERT_TRUE(WaitAsked(orch, id));
  auto ended = orch.Call("POST", "/api/tasks/" + id + "/decision", R"({"choice":"end"})");
  ASSERT_EQ(ended.status, 200) << ended.body;
  ASSERT_TRUE(orch.WaitIdle(120s)) << orch.Stderr();
  json task = orch.Call("GET", "/api/tasks/" + id).Json();
  const std::string entries = testkit::ReadFile(orch.history_dir() / "entries.jsonl");
  EXPECT_THAT(entries, HasSubstr("다음 모델 요청이 최대"));
  EXPECT_THAT(entries, HasSubstr("이 턴의 비용 한도 $0.01를 넘지 않도록 멈췄어요"));
  Recorded r = RecordedOf(task);
  EXPECT_LE(task.value("cost_usd", 0.0), 0.01) << task.dump();
  EXPECT_DOUBLE_EQ(task.value("cost_usd", 0.0), r.cost);
  std::int64_t agent_calls = 0;
  for (const auto& q : provider.Requests()) agent_calls += AgentCall(q);
  EXPECT_LE(agent_calls, 1) << task.dump();
  // The refused call was never sent, so never counted.
  EXPECT_EQ(r.calls, static_cast<std::int64_t>(provider.Requests().size())) << task.dump();
}

}  // namespace
}  // namespace dovrik::tasktest
