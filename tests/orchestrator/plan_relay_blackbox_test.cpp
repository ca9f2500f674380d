// The plan relay and the account relays through the built orchestrator: model calls of both lanes
// reach the account service's model endpoint with the account token, the relay's own refusals,
// the cheaper-model retry, a stream handed on piece by piece, and which checkout pages reach the
// browser, against loopback Google and account-service fakes.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "account_fixture.h"
#include "base/apitoken.h"
#include "testkit/wait.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using dovrik::blackbox::kToken;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kCodeToken = dovrik::base::CodeAPIToken(kToken);

// One exchange as the caller sees it, readable while the answer still streams.
class Exchange {
 public:
  struct Piece {
    Clock::time_point at;
    std::string data;
  };

  void Run(httplib::Client& c, const std::string& method, const std::string& path,
           const std::string& body, const httplib::Headers& headers) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = headers;
    req.body = body;
    req.response_handler = [this](const httplib::Response& r) {
      std::lock_guard lock(mu_);
      status_ = r.status;
      headers_ = r.headers;
      return true;
    };
    req.content_receiver = [this](const char* data, size_t n, uint64_t, uint64_t) {
      std::lock_guard lock(mu_);
      pieces_.push_back({Clock::now(), std::string(data, n)});
      cv_.notify_all();
      return true;
    };
    auto res = c.send(req);
    std::lock_guard lock(mu_);
    ok_ = static_cast<bool>(res);
    done_ = true;
    cv_.notify_all();
  }

  int status() const {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string Header(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = headers_.find(name);
    return it == headers_.end() ? "" : it->second;
  }
  bool HasHeader(const std::string& name) const {
    std::lock_guard lock(mu_);
    return headers_.count(name) > 0;
  }
  std::vector<Piece> Pieces() const {
    std::lock_guard lock(mu_);
    return pieces_;
  }
  std::string Body() const {
    std::string all;
    for (const auto& p : Pieces()) all += p.data;
    return all;
  }
  json Json() const { return json::parse(Body(), nullptr, false); }
  bool Finished() const {
    std::lock_guard lock(mu_);
    return done_ && ok_;
  }
  // Waits until the body holds text (or the exchange ended).
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      std::string all;
      for (const auto& p : pieces_) all += p.data;
      return done_ || all.find(text) != std::string::npos;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 0;
  httplib::Headers headers_;
  std::vector<Piece> pieces_;
  bool done_ = false;
  bool ok_ = false;
};

// Holds a streamed answer between two pieces until the test lets it go on; the time it went on is
// when the upstream sent its remaining pieces.
class Gate {
 public:
  bool Pass() {
    std::unique_lock lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    opened_at_ = Clock::now();
    return true;
  }
  bool WaitHeld(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  Clock::time_point opened_at() const {
    std::lock_guard lock(mu_);
    return opened_at_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool open_ = false;
  Clock::time_point opened_at_;
};

class PlanRelayBlackbox : public dovrik::blackbox::AccountFixture {
 protected:
  void TearDown() override {
    // A held stream must not outlive the test and keep the fakes from stopping.
    gate_.Open();
  }

  httplib::Headers HeadersWith(const std::string& token) const {
    return {{"X-Dovrik-Token", token}, {"Host", orch_->host()}};
  }

  std::unique_ptr<Exchange> Call(const std::string& method, const std::string& path,
                                 const std::string& body = "", const std::string& token = kToken) {
    httplib::Client c("127.0.0.1", orch_->port());
    c.set_read_timeout(120, 0);
    httplib::Headers h = HeadersWith(token);
    if (!body.empty()) h.emplace("Content-Type", "application/json");
    auto x = std::make_unique<Exchange>();
    x->Run(c, method, path, body, h);
    return x;
  }

  // The model calls the account service received whose body holds marker.
  std::vector<dovrik::fakes::RecordedRequest> ModelCallsWith(const std::string& marker) {
    std::vector<dovrik::fakes::RecordedRequest> out;
    for (auto& r : mirel_.Models().Requests()) {
      if (r.body.find(marker) != std::string::npos) out.push_back(std::move(r));
    }
    return out;
  }

  static std::string ChatBody(const std::string& model, const std::string& marker,
                              json extra = json::object()) {
    json body = {{"model", model}, {"messages", {{{"role", "user"}, {"content", marker}}}}};
    body.update(extra);
    return body.dump();
  }

  Gate gate_;
};

// The relay's own refusals, while nobody is signed in and no own key is stored, and the code-lane
// token on every route that would act for the user.
TEST_F(PlanRelayBlackbox, RefusalsComeFromTheRelayBeforeAnythingIsSent) {
  StartOrchestrator();
  struct Case {
    std::string path;
    int status;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"/plan/foo/chat/completions", 404, "unknown_lane", "알 수 없는 plan 레인이에요"},
      {"/plan/chat/chat/completions", 402, "plan_unavailable",
       "토큰 확보 실패: 미렐 계정으로 로그인하지 않았어요"},
      {"/plan/code/chat/completions", 402, "plan_unavailable",
       "토큰 확보 실패: 미렐 계정으로 로그인하지 않았어요"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto x = Call("POST", c.path, ChatBody("gpt-5.5", "refused"));
    EXPECT_EQ(x->status(), c.status);
    EXPECT_EQ(x->Header("X-Dovrik-Error-Source"), "plan");
    EXPECT_EQ(x->Header("Content-Type"), "application/json");
    EXPECT_EQ(x->Json(), json({{"error",
                                {{"message", c.message},
                                 {"type", c.code},
                                 {"code", c.code},
                                 {"dovrik_source", "plan"}}}}));
  }

  auto premium = Call("POST", "/api/plan/checkout", R"({"plan":"Premium"})");
  EXPECT_EQ(premium->status(), 400);
  EXPECT_EQ(premium->Json(), json({{"detail", {{"code", "UNKNOWN_PLAN"}}}}));

  // The coding agent may read the plan but never act for the user.
  const std::pair<std::string, std::string> acting[] = {
      {"POST", "/api/plan/subscription/portal"},
      {"POST", "/api/plan/checkout"},
      {"POST", "/api/plan/groble/open"},
      {"POST", "/api/plan/groble/refund"},
      {"POST", "/api/device/resend"},
      {"POST", "/api/device/confirm"},
      {"DELETE", "/api/device/dev-1"},
  };
  for (const auto& [method, path] : acting) {
    EXPECT_EQ(Call(method, path, R"({"plan":"premium","payment":1,"code":"123456"})", kCodeToken)
                  ->status(),
              403)
        << method << " " << path;
  }
  EXPECT_THAT(mirel_.Models().Requests(), IsEmpty());
  for (const auto& r : mirel_.Requests()) {
    EXPECT_THAT(r.path, Not(HasSubstr("/device"))) << r.method;
    EXPECT_THAT(r.path, Not(HasSubstr("/plan/checkout"))) << r.method;
    EXPECT_THAT(r.path, Not(HasSubstr("/plan/groble"))) << r.method;
    EXPECT_THAT(r.path, Not(HasSubstr("/subscribe/link"))) << r.method;
  }
}

// Signed in, each lane's calls reach the model endpoint with the account's token and its own lane,
// and none of the caller's credentials.
TEST_F(PlanRelayBlackbox, SignedInCallsCarryTheAccountTokenForTheirLane) {
  StartOrchestrator();
  SignIn();
  struct Case {
    std::string lane;
    std::string token;
    bool stream;
  };
  const Case cases[] = {
      {"chat", kToken, false}, {"code", kCodeToken, false}, {"code", kCodeToken, true}};
  for (const auto& c : cases) {
    std::string marker = "hello-" + c.lane + (c.stream ? "-stream" : "");
    SCOPED_TRACE(marker);
    mirel_.Models().Enqueue(dovrik::fakes::TextReply("안녕하세요 " + marker));
    auto x = Call("POST", "/plan/" + c.lane + "/chat/completions",
                  ChatBody("gpt-5.5", marker, {{"stream", c.stream}}), c.token);
    EXPECT_EQ(x->status(), 200) << x->Body();
    EXPECT_EQ(x->Header("X-Dovrik-Error-Source"), "plan");
    EXPECT_FALSE(x->HasHeader("X-Dovrik-Fallback"));
    EXPECT_THAT(x->Body(), HasSubstr(c.stream ? "data: " : "\"chat.completion\""));
    auto got = ModelCallsWith(marker);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/v1/chat/completions");
    EXPECT_EQ(got[0].Header("x-dovrik-lane"), c.lane);
    EXPECT_THAT(got[0].Header("authorization"), ::testing::StartsWith("Bearer "));
    EXPECT_THAT(got[0].Header("authorization"), Not(HasSubstr(kToken)));
    EXPECT_THAT(got[0].Header("authorization"), Not(HasSubstr(kCodeToken)));
    EXPECT_EQ(got[0].Header("x-dovrik-token"), "");
  }
  // An access token the service stopped taking is renewed once and the call still answers.
  mirel_.ExpireAccessTokens();
  std::size_t refreshes = mirel_.RequestsTo("/auth/refresh").size();
  mirel_.Models().Enqueue(dovrik::fakes::TextReply("renewed"));
  auto renewed = Call("POST", "/plan/chat/chat/completions", ChatBody("gpt-5.5", "renewed"));
  EXPECT_EQ(renewed->status(), 200) << renewed->Body();
  EXPECT_EQ(renewed->Json()["choices"][0]["message"]["content"], "renewed");
  EXPECT_EQ(mirel_.RequestsTo("/auth/refresh").size(), refreshes + 1);

  // The model list goes the same way.
  auto models = Call("GET", "/plan/code/models", "", kCodeToken);
  EXPECT_EQ(models->status(), 200);
  EXPECT_EQ(models->Json()["object"], "list");
  // Every call carried the device headers the service expects.
  EXPECT_THAT(mirel_.Problems(), IsEmpty());
}

// A chat task of a user without keys of their own is answered by the plan's model through the
// chat lane.
TEST_F(PlanRelayBlackbox, AChatTaskIsAnsweredByThePlansModel) {
  SetPlanModel("deepseek-flash", true, false);
  mirel_.Models().SetDefault(dovrik::fakes::TextReply("플랜 모델의 답이에요"));
  StartOrchestrator();
  SignIn();

  auto started =
      orch_->Call("POST", "/api/tasks", R"({"instruction":"plan-chat-marker","kind":"chat"})");
  ASSERT_EQ(started.status, 202) << started.body;
  std::string id = started.Json().value("task_id", "");
  ASSERT_TRUE(dovrik::testkit::WaitUntil([&] {
    auto st = orch_->Call("GET", "/api/state");
    return !ModelCallsWith("plan-chat-marker").empty() && st.status == 200 &&
           st.Json().value("running_task", "").empty();
  })) << orch_->Stderr();
  auto got = ModelCallsWith("plan-chat-marker");
  EXPECT_EQ(got[0].Header("x-dovrik-lane"), "chat");
  EXPECT_THAT(got[0].Header("authorization"), ::testing::StartsWith("Bearer access-"));
  EXPECT_EQ(got[0].Json()["model"], "deepseek-flash");
  EXPECT_THAT(dovrik::testkit::ReadFile(orch_->history_dir() / "entries.jsonl"),
              HasSubstr("플랜 모델의 답이에요"));
}

// Exhausted credits for a model other than DeepSeek's are asked again once of the free model,
// without the reasoning switches the free model does not take.
TEST_F(PlanRelayBlackbox, ExhaustedCreditsAreRetriedOnceWithTheFreeModel) {
  StartOrchestrator();
  SignIn();
  mirel_.Models().Enqueue(
      dovrik::fakes::Error(402, "credits exhausted", "billing", "insufficient_credits"));
  mirel_.Models().Enqueue(dovrik::fakes::TextReply("무료 모델의 답"));
  auto x = Call("POST", "/plan/chat/chat/completions",
                ChatBody("gpt-5.5", "out-of-credits",
                         {{"reasoning_effort", "high"}, {"thinking", {{"type", "enabled"}}}}));
  EXPECT_EQ(x->status(), 200) << x->Body();
  EXPECT_EQ(x->Header("X-Dovrik-Fallback"), "deepseek-flash");
  EXPECT_EQ(x->Json()["choices"][0]["message"]["content"], "무료 모델의 답");

  auto got = ModelCallsWith("out-of-credits");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Json()["model"], "gpt-5.5");
  json retried = got[1].Json();
  EXPECT_EQ(retried["model"], "deepseek-flash");
  EXPECT_FALSE(retried.contains("reasoning_effort"));
  EXPECT_FALSE(retried.contains("thinking"));
  EXPECT_EQ(retried["messages"], got[0].Json()["messages"]);
}

// The caller holds the first piece of a streamed answer while the upstream is still open.
TEST_F(PlanRelayBlackbox, AStreamReachesTheCallerPieceByPiece) {
  StartOrchestrator();
  SignIn();
  const std::string first = R"(data: {"choices":[{"delta":{"content":"첫 조각"}}]})"
                            "\n\n";
  const std::string rest = R"(data: {"choices":[{"delta":{"content":"나머지"}}]})"
                           "\n\ndata: [DONE]\n\n";
  dovrik::fakes::Step held;
  held.chunks = {first, rest};
  held.before_piece = [this](std::size_t) { return gate_.Pass(); };
  mirel_.Models().Enqueue(held);

  Exchange x;
  std::thread caller([&] {
    httplib::Client c("127.0.0.1", orch_->port());
    c.set_read_timeout(120, 0);
    httplib::Headers h = HeadersWith(kToken);
    h.emplace("Accept", "text/event-stream");
    x.Run(c, "POST", "/plan/chat/chat/completions", ChatBody("gpt-5.5", "held", {{"stream", true}}),
          h);
  });
  ASSERT_TRUE(gate_.WaitHeld(60s));
  bool first_arrived = x.WaitFor(first, 60s);
  std::string before_release = x.Body();
  gate_.Open();
  caller.join();

  ASSERT_TRUE(first_arrived);
  EXPECT_EQ(before_release, first);
  ASSERT_TRUE(x.Finished());
  EXPECT_EQ(x.status(), 200);
  EXPECT_EQ(x.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(x.Body(), first + rest);
  auto pieces = x.Pieces();
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_LT(pieces.front().at, gate_.opened_at());
  EXPECT_GE(pieces.back().at, gate_.opened_at());
}

// A checkout page reaches the browser only when it is an https page of the payment broker.
TEST_F(PlanRelayBlackbox, OnlyTheBrokersHttpsCheckoutPagesAreOpened) {
  StartOrchestrator();
  SignIn();
  struct Case {
    std::string url;
    bool opened;
    std::string seen = "";  // what the browser gets, when not the address as given
  };
  const Case cases[] = {
      {"http://groble.im/checkout/1", false},
      {"HTTP://groble.im/checkout/1", false},
      {"https://groble.im.example.com/checkout/2", false},
      {"https://evilgroble.im/checkout/3", false},
      {"https://user@groble.im/checkout/4", false},
      {"https://pay.groble.im:8443/checkout/5", true},
      {"https://groble.im/checkout/6", true},
      // URL schemes are read in any case, by the broker check and the opener alike.
      {"HTTPS://groble.im/checkout/7", true, "https://groble.im/checkout/7"},
  };
  std::vector<std::string> want = opener_.Opened();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    mirel_.Set("checkout", {{"url", c.url}, {"amount", 9900}, {"direction", "upgrade"}});
    auto x = Call("POST", "/api/plan/checkout", R"({"plan":"premium"})");
    if (c.opened) {
      std::string seen = c.seen.empty() ? c.url : c.seen;
      want.push_back(seen);
      EXPECT_EQ(x->status(), 200);
      EXPECT_EQ(x->Json(), json({{"status", "opened"},
                                 {"plan", "premium"},
                                 {"amount", 9900},
                                 {"direction", "upgrade"}}));
      EXPECT_EQ(opener_.Wait(want.size()), seen);
    } else {
      EXPECT_EQ(x->status(), 502);
      EXPECT_EQ(x->Json(), json({{"error", "bad_checkout_url"}}));
    }
  }
  // The last page was opened after every refused one was answered: none of those came before it.
  EXPECT_THAT(opener_.Opened(), ElementsAreArray(want));
  ASSERT_EQ(mirel_.RequestsTo("/plan/checkout").size(), std::size(cases));
  EXPECT_EQ(mirel_.RequestsTo("/plan/checkout")[0].Json(), json({{"plan", "premium"}}));
  EXPECT_THAT(mirel_.Problems(), IsEmpty());
}

}  // namespace
