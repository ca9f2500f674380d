#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "config/settings.h"
#include "fake_provider.h"
#include "server/key_relay.h"
#include "testkit/wait.h"

namespace dovrik::server {
namespace {

using ::testing::HasSubstr;

// Records each piece of a reply as it reaches the caller.
class KeyRelayPieces : public ResponseRecorder {
 public:
  bool Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    pieces_.emplace_back(data);
    return ResponseRecorder::Write(data);
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& p : pieces_) all += p;
    return all;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> pieces_;
};

// The relay between the coding agent and two loopback providers: "deepseek" on the
// OpenAI-compatible wire and "anthropic" on Anthropic's.
class KeyRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(deepseek_.Start());
    ASSERT_TRUE(anthropic_.Start());
    Keys({{"deepseek", {"sk-ds-first"}}, {"anthropic", {"sk-ant-first"}}});
    RegisterKeyRelay(
        router_, {.code_token = "code-lane-token",
                  .provider_base_url = [this](const std::string& id) -> std::string {
                    if (id == "deepseek") return deepseek_.BaseURL() + "/v1/";
                    if (id == "anthropic") return anthropic_.BaseURL() + "/v1";
                    return "";
                  },
                  .load_settings = [this]() -> base::Result<config::Settings> { return settings_; },
                  .meter = meter_});
  }

  void Keys(std::vector<std::pair<std::string, std::vector<std::string>>> keys) {
    std::vector<config::ProviderConfig> list;
    for (auto& [id, values] : keys) {
      config::ProviderConfig p{.id = id};
      for (auto& v : values) p.keys.push_back({.name = "k", .key = v});
      list.push_back(std::move(p));
    }
    settings_.providers = std::move(list);
  }

  template <class W = ResponseRecorder>
  void Send(W& w, std::string method, std::string target, std::string body = "{}",
            std::string token = "code-lane-token") {
    Request r;
    r.method = std::move(method);
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    if (auto q = target.find('?'); q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.headers.Add("Content-Type", "application/json");
    r.headers.Add("Accept", "text/event-stream");
    // What the agent's provider packages send: a stand-in key in either wire's header.
    r.headers.Add("Authorization", "Bearer dovrik-relay");
    r.headers.Add("x-api-key", "dovrik-relay");
    r.headers.Add("anthropic-version", "2023-06-01");
    r.headers.Add("X-Dovrik-Token", token);
    r.SetBodyForTests(std::move(body));
    // The token guard let the request through; the relay itself tells the tokens apart.
    router_.Serve(w, r, Caller::kPage);
  }

  fakes::FakeProvider deepseek_;
  fakes::FakeProvider anthropic_;
  config::Settings settings_;
  // Counts only while a test opens a turn on it.
  std::shared_ptr<model::TurnMeter> meter_ = std::make_shared<model::TurnMeter>();
  Router router_;
};

TEST_F(KeyRelayTest, EachWireGoesToItsOwnProviderWithTheUsersKeyAlone) {
  struct Case {
    std::string target;
    fakes::FakeProvider* provider;
    std::string path;
    std::string auth_header, auth_value, version;
  } cases[] = {
      {"/byok/deepseek/chat/completions", &deepseek_, "/v1/chat/completions", "authorization",
       "Bearer sk-ds-first", ""},
      {"/byok/anthropic/messages", &anthropic_, "/v1/messages", "x-api-key", "sk-ant-first",
       "2023-06-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    deepseek_.Reset();
    anthropic_.Reset();
    c.provider->Enqueue(fakes::RawBody(200, R"({"ok":true})"));
    ResponseRecorder w;
    Send(w, "POST", c.target, R"({"model":"m","stream":true})");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), R"({"ok":true})");
    auto reqs = c.provider->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].body, R"({"model":"m","stream":true})");
    EXPECT_EQ(reqs[0].Header(c.auth_header), c.auth_value);
    EXPECT_EQ(reqs[0].Header("anthropic-version"), c.version);
    EXPECT_EQ(reqs[0].Header("accept"), "text/event-stream");
    // Neither the code-lane token nor the agent's stand-in travels on.
    EXPECT_EQ(reqs[0].Header("x-dovrik-token"), "");
    for (const auto& [name, value] : reqs[0].headers) {
      EXPECT_THAT(value, ::testing::Not(HasSubstr("dovrik-relay"))) << name;
    }
    EXPECT_EQ(deepseek_.Requests().size() + anthropic_.Requests().size(), 1u);
  }

  // The model list goes the same way.
  ResponseRecorder list;
  Send(list, "GET", "/byok/deepseek/models", "");
  EXPECT_EQ(list.status(), 200);
  ASSERT_FALSE(deepseek_.ListRequests().empty());
  EXPECT_EQ(deepseek_.ListRequests().back().Header("authorization"), "Bearer sk-ds-first");
}

TEST_F(KeyRelayTest, RefusesWhatTheAgentNeverSendsBeforeAnythingLeaves) {
  Keys({{"deepseek", {"sk-ds-first"}}, {"openai", {""}}});
  struct Case {
    std::string method, target;
    int status;
    std::string text;
    std::string token = "code-lane-token";
  } cases[] = {
      {"POST", "/byok/nobody/chat/completions", 404, "unknown_provider"},
      {"POST", "/byok/deepseek/embeddings", 404, "unsupported_path"},
      {"POST", "/byok/deepseek/messages", 404, "unsupported_path"},
      {"POST", "/byok/anthropic/chat/completions", 404, "unsupported_path"},
      {"POST", "/byok/deepseek/chat/completions/x", 404, "unsupported_path"},
      {"POST", "/byok/deepseek/chat%2ecompletions", 404, "unsupported_path"},
      {"GET", "/byok/deepseek/chat/completions", 405, "method_not_allowed"},
      {"DELETE", "/byok/anthropic/models", 405, "method_not_allowed"},
      // A provider without a key (or with an empty one) has nothing to add.
      {"POST", "/byok/anthropic/messages", 401, "no_key"},
      {"POST", "/byok/openai/chat/completions", 401, "no_key"},
      // Only the agent's token: the page's is refused.
      {"POST", "/byok/deepseek/chat/completions", 403, "code-lane token required", "launch"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    Send(w, c.method, c.target, "{}", c.token);
    EXPECT_EQ(w.status(), c.status) << c.target;
    EXPECT_THAT(w.body(), HasSubstr(c.text)) << c.target;
  }
  EXPECT_TRUE(deepseek_.Requests().empty());
  EXPECT_TRUE(anthropic_.Requests().empty());
}

// As the chat lane does: a refused or rate-limited key that produced nothing hands the call to
// the next key; any other answer is the provider's.
TEST_F(KeyRelayTest, TheNextKeyAnswersWhenOneIsRefused) {
  Keys({{"deepseek", {"sk-1", "", "sk-2", "sk-3"}}});
  struct Case {
    std::string name;
    std::vector<fakes::Step> replies;
    int status;
    std::vector<std::string> keys_tried;
  } cases[] = {
      {"refused, then rate-limited",
       {fakes::Error(401, "bad key"), fakes::Error(429, "slow"), fakes::RawBody(200, "{}")},
       200,
       {"sk-1", "sk-2", "sk-3"}},
      {"forbidden", {fakes::Error(403, "no"), fakes::RawBody(200, "{}")}, 200, {"sk-1", "sk-2"}},
      {"the last key's refusal is the answer",
       {fakes::Error(401, "a"), fakes::Error(401, "b"), fakes::Error(401, "last")},
       401,
       {"sk-1", "sk-2", "sk-3"}},
      {"a failed request is not the key's fault",
       {fakes::Error(400, "bad request")},
       400,
       {"sk-1"}},
      {"a server error neither", {fakes::Error(500, "down")}, 500, {"sk-1"}},
  };
  for (const auto& c : cases) {
    deepseek_.Reset();
    for (const auto& r : c.replies) deepseek_.Enqueue(r);
    ResponseRecorder w;
    Send(w, "POST", "/byok/deepseek/chat/completions");
    EXPECT_EQ(w.status(), c.status) << c.name;
    std::vector<std::string> tried;
    for (const auto& r : deepseek_.Requests()) tried.push_back(r.Header("authorization"));
    std::vector<std::string> want;
    for (const auto& k : c.keys_tried) want.push_back("Bearer " + k);
    EXPECT_EQ(tried, want) << c.name;
  }
  deepseek_.Reset();
  deepseek_.Enqueue(fakes::Error(401, "a"));
  deepseek_.Enqueue(fakes::Error(401, "b"));
  deepseek_.Enqueue(fakes::Error(401, "the last key's own words"));
  ResponseRecorder w;
  Send(w, "POST", "/byok/deepseek/chat/completions");
  EXPECT_THAT(w.body(), HasSubstr("the last key's own words"));
}

TEST_F(KeyRelayTest, NoRedirectIsFollowed) {
  fakes::FakeProvider elsewhere;
  ASSERT_TRUE(elsewhere.Start());
  fakes::Step away = fakes::RawBody(307, "{}");
  away.headers = {{"Location", elsewhere.BaseURL() + "/v1/chat/completions"}};
  deepseek_.Enqueue(away);
  ResponseRecorder w;
  Send(w, "POST", "/byok/deepseek/chat/completions");
  EXPECT_EQ(w.status(), 307);
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(KeyRelayTest, StreamsEachPieceBeforeTheUpstreamEnds) {
  const std::string first = "event: message_start\ndata: {\"type\":\"message_start\"}\n\n";
  fakes::Step held;
  held.chunks = {first, std::string(20000, 'y')};
  held.hang = true;  // the upstream stays open until the fake stops
  anthropic_.Enqueue(held);

  KeyRelayPieces w;
  std::thread caller([&] { Send(w, "POST", "/byok/anthropic/messages"); });
  bool arrived = testkit::WaitUntil([&] { return w.All().size() >= first.size() + 20000; });
  anthropic_.Stop();
  caller.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.All().substr(0, first.size()), first);
  EXPECT_FALSE(w.headers().Has("Transfer-Encoding"));
}

// Each model call of a turn counts on its meter as the relay read the reply: what it cost by the
// reply's own usage (or, where none came, at the relay's estimate: the request's input at two
// bytes a token and the answer's bytes passed on), and how it failed.
TEST_F(KeyRelayTest, EveryModelCallCountsOnTheTurnsMeter) {
  const std::string body = R"({"model":"m","stream":true,"stream_options":{"include_usage":true}})";
  const auto input = static_cast<std::int64_t>(body.size() / 2);
  auto cut = [] {
    fakes::ModelReply r{.text = "half an answ", .usage = std::nullopt, .omit_terminator = true};
    fakes::Step st = fakes::Reply(r);
    st.abort = true;
    return st;
  };
  struct Case {
    const char* name;
    const char* target;
    fakes::FakeProvider* provider;
    fakes::Step reply;
    model::CallOutcome outcome;
    model::TokenUsage usage{};
  } cases[] = {
      {"an answer", "/byok/deepseek/chat/completions", &deepseek_,
       fakes::Reply({.text = "hello", .usage = fakes::FakeUsage{120, 8, 100}}),
       model::CallOutcome::kAnswered, model::TokenUsage{120, 8, 100}},
      {"an Anthropic answer", "/byok/anthropic/messages", &anthropic_,
       fakes::Reply({.text = "hello", .usage = fakes::FakeUsage{40, 3, 0}}),
       model::CallOutcome::kAnswered, model::TokenUsage{40, 3, 0}},
      {"a cut stream", "/byok/deepseek/chat/completions", &deepseek_, cut(),
       model::CallOutcome::kCut, model::TokenUsage{input, 6, 0}},  // "half an answ"
      {"200 with an empty body", "/byok/deepseek/chat/completions", &deepseek_,
       fakes::RawBody(200, "", "text/event-stream"), model::CallOutcome::kEmpty,
       model::TokenUsage{input, 0, 0}},
      {"rate limited", "/byok/deepseek/chat/completions", &deepseek_,
       fakes::Error(429, "Rate limit reached", "rate_limit_error"), model::CallOutcome::kFailed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    meter_->Begin({});
    c.provider->Enqueue(c.reply);
    ResponseRecorder w;
    Send(w, "POST", c.target, body);
    model::MeterTotals t = meter_->Totals();
    EXPECT_EQ(t.requests, 1);
    EXPECT_EQ(t.last, c.outcome);
    EXPECT_EQ(t.failed, c.outcome == model::CallOutcome::kAnswered ? 0 : 1);
    EXPECT_EQ(t.usage, c.usage);
    meter_->End();
  }

  // The model list costs nothing and is not counted.
  meter_->Begin({});
  ResponseRecorder list;
  Send(list, "GET", "/byok/deepseek/models");
  EXPECT_EQ(meter_->Totals().requests, 0);
  meter_->End();
}

TEST_F(KeyRelayTest, AProviderRefusingForEverEndsTheTurnAfterThreeCalls) {
  deepseek_.SetDefault(fakes::Error(429, "Rate limit reached for requests", "rate_limit_error"));
  meter_->Begin({});
  for (int i = 0; i < model::kFailuresInRow; ++i) {
    ResponseRecorder w;
    Send(w, "POST", "/byok/deepseek/chat/completions", R"({"model":"m","stream":true})");
    EXPECT_EQ(w.status(), 429);
  }
  std::optional<model::MeterStop> stop;
  meter_->Stops()->TryRecv(stop);
  ASSERT_TRUE(stop.has_value());
  EXPECT_FALSE(stop->ask);
  EXPECT_EQ(stop->failure.kind, model::RunErrRateLimit);
  EXPECT_THAT(stop->reason, HasSubstr("Rate limit reached for requests"));
  // What the agent sends after that never leaves.
  ResponseRecorder after;
  Send(after, "POST", "/byok/deepseek/chat/completions", R"({"model":"m","stream":true})");
  EXPECT_EQ(after.status(), 429);
  EXPECT_THAT(after.body(), HasSubstr("turn_cap_reached"));
  EXPECT_EQ(deepseek_.Requests().size(), static_cast<std::size_t>(model::kFailuresInRow));
  EXPECT_EQ(meter_->Totals().requests, model::kFailuresInRow);
  meter_->End();
}

}  // namespace
}  // namespace dovrik::server
