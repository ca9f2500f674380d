/*
 * Runs the plan relay against two fake upstream servers, one for the account service and one for
 * the provider of the user's own key, and checks which one is called, what it receives and what
 * the caller gets back. A test queues replies with Enqueue, sends a call through the router and
 * then reads the recorded requests. Callbacks in the shared deps collect what the relay would tell
 * a running code turn. Requests and notes pile up within a test, so loops over cases clear the
 * ones they compare.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "config/settings.h"
#include "fake_provider.h"
#include "model/run_error.h"
#include "server/routes.h"
#include "testkit/env.h"
#include "testkit/wait.h"

namespace dovrik::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One shared error value that the fake's LoginRequired matches, also when other errors are wrapped
// around it.
const base::Error& SignedOutErr() {
  static const base::Error e = base::Error::Sentinel("미렐 계정으로 로그인하지 않았어요");
  return e;
}

// The account's side as the relay sees it: numbered tokens, a new one after each Invalidate.
class FakeTokens : public PlanTokens {
 public:
  // Gives access-0 until the first Invalidate and access-1 after it, so a recorded Authorization
  // header shows which attempt sent it. Once Fail has been called, each request for a token gets
  // that error.
  base::Result<std::string> Token(const base::Context&) override {
    std::lock_guard lock(mu_);
    if (fail_) return base::Fail(*fail_);
    return "access-" + std::to_string(generation_);
  }
  // The relay calls this when the service answers 401, which is why its second attempt carries a
  // new token.
  void Invalidate() override {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  bool LoginRequired(const base::Error& e) const override { return e.Is(SignedOutErr()); }
  bool NoSession(const base::Error& e) const override { return e.Is(SignedOutErr()); }

  void Fail(base::Error e) {
    std::lock_guard lock(mu_);
    fail_ = std::move(e);
  }
  int Invalidations() {
    std::lock_guard lock(mu_);
    return generation_;
  }

 private:
  std::mutex mu_;
  int generation_ = 0;
  std::optional<base::Error> fail_;
};

// Records when each piece of a reply reached the caller.
class PieceWriter : public ResponseRecorder {
 public:
  // Locked because the relay writes on one thread while the streaming test polls Pieces on
  // another.
  bool Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    pieces_.emplace_back(data);
    return ResponseRecorder::Write(data);
  }
  // Returns a copy, so the caller can go through the pieces while more arrive.
  std::vector<std::string> Pieces() {
    std::lock_guard lock(mu_);
    return pieces_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> pieces_;
};

class PlanRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start());
    ASSERT_TRUE(provider_.Start());
    deps_->tokens = tokens_;
    // Read after Start, when the fake has an address to give.
    deps_->mirel_base_url = service_.BaseURL();
    // Only deepseek has an address here. For another provider the empty string makes the own-key
    // fallback give up before it looks at the settings. The relay appends the rest of the path, so
    // the provider sees /v1/chat/completions.
    deps_->provider_base_url = [this](const std::string& id) {
      return id == "deepseek" ? provider_.BaseURL() + "/v1" : "";
    };
    // Asked on each fallback, so a test may store a key after SetUp and the next call finds it.
    deps_->load_settings = [this]() -> base::Result<config::Settings> { return own_keys_; };
    deps_->plan_rejected = [this](std::string reason) {
      std::lock_guard lock(mu_);
      plan_notes_.push_back(std::move(reason));
    };
    deps_->model_rejected = [this](const model::RunError& e) {
      std::lock_guard lock(mu_);
      model_notes_.push_back(e);
    };
    // Read at the moment a note is due, which lets a test switch the turn on and off between
    // calls.
    deps_->code_run_active = [this] { return code_run_.load(); };
    // The relay shares this deps object and does not copy it, so later changes through deps_ reach
    // routes that are already registered.
    RegisterPlanRelay(router_, deps_);
  }

  // Without this the settings hold no key, the fallback yields nothing, and the plan's own reply
  // or refusal stands.
  void OwnDeepSeekKey() {
    own_keys_.providers =
        std::vector<config::ProviderConfig>{{.id = "deepseek", .keys = {{"기본 키", "sk-own-1"}}}};
  }

  // A template so that the streaming test can pass its PieceWriter. The target keeps the query
  // while the path stops before it, and the caller's token is on every request so that tests can
  // check it goes no further.
  template <class W = ResponseRecorder>
  void Send(W& w, std::string method, std::string target, std::string body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = std::move(method);
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    r.headers.Add("Content-Type", "application/json");
    r.headers.Add("X-Dovrik-Token", "caller-token");
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    r.SetBodyForTests(std::move(body));
    // The caller is the same for both lanes: the relay takes the lane from the path.
    router_.Serve(w, r, Caller::kCodeLane);
  }
  ResponseRecorder Post(std::string lane, std::string body) {
    ResponseRecorder w;
    Send(w, "POST", "/plan/" + lane + "/chat/completions", std::move(body));
    return w;
  }
  std::vector<std::string> PlanNotes() {
    std::lock_guard lock(mu_);
    return plan_notes_;
  }
  std::vector<model::RunError> ModelNotes() {
    std::lock_guard lock(mu_);
    return model_notes_;
  }

  testkit::TempConfigHome home_;  // the device headers' install key lands here
  fakes::FakeProvider service_;   // the account service's model endpoint
  fakes::FakeProvider provider_;  // the provider of the user's own key
  std::shared_ptr<FakeTokens> tokens_ = std::make_shared<FakeTokens>();
  std::shared_ptr<RelayDeps> deps_ = std::make_shared<RelayDeps>();
  config::Settings own_keys_;
  // On by default, so failures on the code lane leave notes unless a test turns it off.
  std::atomic<bool> code_run_{true};
  std::mutex mu_;
  std::vector<std::string> plan_notes_;
  std::vector<model::RunError> model_notes_;
  Router router_;
};

// The relay looks for this code before it tries the cheaper model. A 402 with another code is
// passed on as it is.
const std::string kCredits =
    R"({"error":{"message":"크레딧이 부족해요","type":"payment","code":"insufficient_credits"}})";

TEST_F(PlanRelayTest, RefusesWhatTheLanesNeverSendBeforeAnythingLeaves) {
  // Lane names are case-sensitive, so Code is unknown. A path with no slash after the lane counts
  // as an unknown lane too. The encoded dot and the backslash are refused on the raw target,
  // before the path is compared with the allowed ones.
  struct Case {
    std::string method, target;
    int status;
    std::string code;
  } cases[] = {
      {"POST", "/plan/foo/chat/completions", 404, "unknown_lane"},
      {"POST", "/plan/chat", 404, "unknown_lane"},
      {"POST", "/plan/Code/chat/completions", 404, "unknown_lane"},
      {"POST", "/plan/code/embeddings", 404, "unsupported_path"},
      {"POST", "/plan/code/chat/completions/extra", 404, "unsupported_path"},
      {"POST", "/plan/code/chat%2ecompletions", 404, "unsupported_path"},
      {"POST", "/plan/code/chat\\completions", 404, "unsupported_path"},
      {"GET", "/plan/code/chat/completions", 405, "method_not_allowed"},
      {"DELETE", "/plan/chat/models", 405, "method_not_allowed"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    Send(w, c.method, c.target);
    EXPECT_EQ(w.status(), c.status) << c.target;
    EXPECT_EQ(w.headers().Get("X-Dovrik-Error-Source"), "plan") << c.target;
    auto j = base::ParseJson(w.body());
    ASSERT_TRUE(j) << w.body();
    EXPECT_EQ((*j)["error"]["code"], c.code) << c.target;
    EXPECT_EQ((*j)["error"]["type"], c.code) << c.target;
  }
  // Every case was answered by the relay itself.
  EXPECT_TRUE(service_.Requests().empty());

  // Comparing the whole text also fixes the order of the members, which a check on parsed JSON
  // would miss.
  ResponseRecorder w = Post("foo", "{}");
  EXPECT_EQ(w.body(),
            "{\"error\":{\"message\":\"알 수 없는 plan 레인이에요\",\"type\":\"unknown_lane\","
            "\"code\":\"unknown_lane\",\"dovrik_source\":\"plan\"}}\n");

  // A relay without tokens counts as not configured. That is checked before the lane and the path,
  // so even a valid call gets the 503.
  deps_->tokens = nullptr;
  Router bare;
  RegisterPlanRelay(bare, deps_);
  ResponseRecorder off;
  Request r;
  r.method = "POST";
  r.path = r.target = "/plan/chat/chat/completions";
  bare.Serve(off, r, Caller::kPage);
  EXPECT_EQ(off.status(), 503);
  EXPECT_THAT(off.body(), HasSubstr("plan_unconfigured"));
}

TEST_F(PlanRelayTest, ForwardsWithTheAccountTokenAndNothingOfTheCallers) {
  service_.Enqueue(fakes::RawBody(200, R"({"id":"x","choices":[]})"));
  ResponseRecorder w;
  // The query is not passed on, as the upstream address is built from the lane's remaining path
  // alone. The caller's Authorization must give way to the account's token.
  Send(w, "POST", "/plan/code/chat/completions?debug=1", R"({"model":"gpt-5.5"})",
       {{"Authorization", "Bearer placeholder"}, {"Accept", "application/json"}});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"({"id":"x","choices":[]})");
  EXPECT_EQ(w.headers().Get("X-Dovrik-Error-Source"), "plan");
  EXPECT_FALSE(w.headers().Has("Content-Length"));
  EXPECT_FALSE(w.headers().Has("Content-Encoding"));

  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer access-0");
  EXPECT_EQ(reqs[0].Header("x-dovrik-lane"), "code");
  EXPECT_EQ(reqs[0].Header("accept"), "application/json");
  // The device headers are added to the plan's call. The own-key test checks that the provider
  // does not get them.
  EXPECT_FALSE(reqs[0].Header("x-dovrik-version").empty());
  EXPECT_EQ(reqs[0].Header("x-dovrik-token"), "");
  EXPECT_EQ(reqs[0].body, R"({"model":"gpt-5.5"})");

  // The model list goes the same way for the chat lane.
  service_.Enqueue(fakes::RawBody(200, R"({"data":[]})"));
  ResponseRecorder list;
  Send(list, "GET", "/plan/chat/models");
  EXPECT_EQ(list.status(), 200);
  // The fake keeps requests for the model list apart from the completions.
  ASSERT_FALSE(service_.ListRequests().empty());
  EXPECT_EQ(service_.ListRequests().back().Header("x-dovrik-lane"), "chat");
}

TEST_F(PlanRelayTest, ARefusedTokenIsRenewedOnceThenTheRefusalReachesTheTurn) {
  // The first 401 invalidates the token and the relay tries once more, so the caller sees only the
  // second reply.
  service_.Enqueue(fakes::Error(401, "expired", "auth", "token_expired"));
  service_.Enqueue(fakes::RawBody(200, R"({"ok":1})"));
  ResponseRecorder ok = Post("code", R"({"model":"gpt-5.5"})");
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.headers().Get("X-Dovrik-Error-Source"), "plan");
  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("authorization"), "Bearer access-1");
  EXPECT_TRUE(PlanNotes().empty());

  // Both attempts are refused now and there is no own key to fall back on, so the second 401 goes
  // to the caller.
  service_.Reset();
  service_.Enqueue(fakes::Error(401, "first", "auth", "token_expired"));
  service_.Enqueue(fakes::Error(401, "second", "auth", "token_expired"));
  ResponseRecorder refused = Post("code", R"({"model":"gpt-5.5"})");
  EXPECT_EQ(refused.status(), 401);
  EXPECT_THAT(refused.body(), HasSubstr("second"));
  EXPECT_THAT(refused.body(), HasSubstr(R"("dovrik_source":"plan")"));
  // Two requests and no third: the renewal happens once per call.
  EXPECT_EQ(service_.Requests().size(), 2u);
  // The second refusal is what leaves the note. A 401 cured by the renewal leaves none.
  EXPECT_EQ(PlanNotes(), std::vector<std::string>{"미렐 서버가 세션을 거절했어요(401)."});
  // The plan's 401 went to the turn as a sign-in request, not as a model failure.
  EXPECT_TRUE(ModelNotes().empty());
}

TEST_F(PlanRelayTest, WithoutATokenOrOwnKeyTheCallIsRefusedAndOnlyACodeTurnIsTold) {
  // The failure lasts through all the cases below, and no request reaches the service.
  tokens_->Fail(base::Error::Wrap("wrapped", SignedOutErr()));
  // A note needs both the code lane and a running turn. The caller gets the same 402 in each case.
  struct Case {
    std::string lane;
    bool code_run;
    std::size_t notes;
  } cases[] = {{"code", true, 1}, {"chat", true, 0}, {"code", false, 0}};
  for (const auto& c : cases) {
    plan_notes_.clear();
    code_run_ = c.code_run;
    ResponseRecorder w = Post(c.lane, R"({"model":"gpt-5.5"})");
    EXPECT_EQ(w.status(), 402);
    auto j = base::ParseJson(w.body());
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["error"]["code"], "plan_unavailable");
    // Each wrapping puts its own text and a colon in front, so the message reads from the relay's
    // step down to the cause.
    EXPECT_EQ((*j)["error"]["message"],
              "토큰 확보 실패: wrapped: 미렐 계정으로 로그인하지 않았어요");
    EXPECT_EQ(PlanNotes().size(), c.notes) << c.lane << " " << c.code_run;
  }
  // An unreachable service is no sign-out: nothing asks the user to sign in.
  tokens_->Fail(base::Error("미렐 서버 연결 실패: refused"));
  plan_notes_.clear();
  code_run_ = true;
  // The answer is a 402 here as well. Only LoginRequired decides about the note, and it is false
  // for this error.
  EXPECT_EQ(Post("code", R"({"model":"gpt-5.5"})").status(), 402);
  EXPECT_TRUE(PlanNotes().empty());
}

TEST_F(PlanRelayTest, ExhaustedCreditsRetryOnceWithTheCheaperModel) {
  // Carries all five reasoning switches that the retry removes for a model outside the DeepSeek
  // family, along with stream, which must survive.
  const std::string request =
      R"({"model":"gpt-5.5","messages":[],"reasoning_effort":"high","thinking":{"type":"on"},)"
      R"("enable_thinking":true,"thinking_budget":5,"output_config":{},"stream":false})";
  // No own key is stored, so the 402 leads on to the cheaper model, which takes the second reply.
  service_.Enqueue(fakes::RawBody(402, kCredits));
  service_.Enqueue(fakes::RawBody(200, R"({"model":"deepseek-flash"})"));
  ResponseRecorder w = Post("chat", request);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("X-Dovrik-Fallback"), "deepseek-flash");
  EXPECT_EQ(w.headers().Get("X-Dovrik-Error-Source"), "plan");
  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto retried = reqs[1].Json();
  EXPECT_EQ(retried["model"], "deepseek-flash");
  for (const char* k :
       {"reasoning_effort", "thinking", "enable_thinking", "thinking_budget", "output_config"}) {
    EXPECT_FALSE(retried.contains(k)) << k;
  }
  EXPECT_EQ(retried["stream"], false);

  // DeepSeek's own models keep their reasoning switches; a failed retry leaves the plan's 402.
  service_.Reset();
  service_.Enqueue(fakes::RawBody(402, kCredits));
  // A 429 counts as a failure, so the retry is dropped and the first reply goes out. The relay has
  // already peeked into that reply to find the error code, and its body still arrives whole.
  service_.Enqueue(fakes::Error(429, "slow down"));
  ResponseRecorder kept = Post("chat", R"({"model":"deepseek-v4-pro","reasoning_effort":"high"})");
  EXPECT_EQ(kept.status(), 402);
  EXPECT_FALSE(kept.headers().Has("X-Dovrik-Fallback"));
  EXPECT_THAT(kept.body(), HasSubstr("크레딧이 부족해요"));
  EXPECT_THAT(kept.body(), HasSubstr(R"("dovrik_source":"plan")"));
  reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The switches stay because the catalog lists the requested model under deepseek.
  EXPECT_EQ(reqs[1].Json()["reasoning_effort"], "high");

  // The cheaper model itself, or another 402, is not retried.
  for (std::string body : {R"({"model":"deepseek-flash"})", R"({"model":"gpt-5.5"})"}) {
    service_.Reset();
    // Each round isolates one condition: the cheaper model gets the credits error, so only its
    // name stops the retry, while the other model gets a 402 whose code does not match.
    service_.Enqueue(fakes::RawBody(402, body.find("flash") != std::string::npos
                                             ? kCredits
                                             : R"({"error":{"code":"payment_required"}})"));
    EXPECT_EQ(Post("chat", body).status(), 402);
    EXPECT_EQ(service_.Requests().size(), 1u) << body;
  }
}

TEST_F(PlanRelayTest, TheUsersOwnKeyAnswersWhenThePlanCannot) {
  OwnDeepSeekKey();
  // The own field says whether the provider, and not the plan, should answer.
  struct Case {
    fakes::Step plan;
    std::string model;
    bool own;
  } cases[] = {
      {fakes::RawBody(503, R"({"error":{"code":"down"}})"), "deepseek-v4-pro", true},
      {fakes::RawBody(403, R"({"error":{"code":"device_unverified"}})"), "deepseek-v4-pro", true},
      {fakes::RawBody(402, kCredits), "deepseek-v4-pro", true},
      // Only the provider that lists the model, and only with a stored key.
      {fakes::RawBody(503, "{}"), "gpt-5.5", false},
      {fakes::RawBody(503, "{}"), "no-such-model", false},
      // A plain refusal of the request is the plan's answer.
      {fakes::RawBody(403, R"({"error":{"code":"forbidden"}})"), "deepseek-v4-pro", false},
      {fakes::RawBody(400, R"({"error":{"code":"bad"}})"), "deepseek-v4-pro", false},
  };
  for (auto& c : cases) {
    service_.Reset();
    provider_.Reset();
    service_.Enqueue(c.plan);
    // The own key is tried before the cheaper model, so even the 402 case leaves this reply
    // unused.
    service_.Enqueue(fakes::Error(429, "retry refused"));  // a cheaper-model retry, if any
    // Queued in every case, so a wrong fallback would show up as a 200 from the provider.
    provider_.Enqueue(fakes::RawBody(200, R"({"own":true})"));
    ResponseRecorder w = Post("chat", R"({"model":")" + c.model + R"("})");
    std::string label = c.model + " " + std::to_string(c.plan.status);
    if (c.own) {
      EXPECT_EQ(w.status(), 200) << label;
      EXPECT_EQ(w.headers().Get("X-Dovrik-Error-Source"), "byok") << label;
      auto reqs = provider_.Requests();
      ASSERT_EQ(reqs.size(), 1u) << label;
      EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
      EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk-own-1");
      // The lane and the device headers are for the account service alone.
      EXPECT_EQ(reqs[0].Header("x-dovrik-lane"), "");
      EXPECT_EQ(reqs[0].Header("x-dovrik-version"), "");
    } else {
      EXPECT_EQ(w.status(), c.plan.status) << label;
      EXPECT_EQ(w.headers().Get("X-Dovrik-Error-Source"), "plan") << label;
      EXPECT_TRUE(provider_.Requests().empty()) << label;
    }
  }
}

// The plan's call carries the account token and the fallback the user's key: a redirect would
// hand either to the host it names, so neither is followed.
TEST_F(PlanRelayTest, NoRedirectIsFollowed) {
  // Needed for the second case, where the plan's 503 has to lead to the provider.
  OwnDeepSeekKey();
  fakes::FakeProvider elsewhere;
  ASSERT_TRUE(elsewhere.Start());
  // A 307 asks the client to repeat the same method and body at the new address, so following it
  // would show up as a request at the other server.
  fakes::Step away = fakes::RawBody(307, "{}");
  away.headers = {{"Location", elsewhere.BaseURL() + "/v1/chat/completions"}};
  struct Case {
    const char* name;
    fakes::Step plan;
    fakes::Step own;
  } cases[] = {
      {.name = "the plan's reply", .plan = away, .own = fakes::RawBody(200, "{}")},
      {.name = "the own key's reply",
       .plan = fakes::RawBody(503, R"({"error":{"code":"down"}})"),
       .own = away},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Reset();
    provider_.Reset();
    service_.Enqueue(c.plan);
    provider_.Enqueue(c.own);
    ResponseRecorder w = Post("chat", R"({"model":"deepseek-v4-pro"})");
    // The redirect is passed to the caller as it came. It does not count as a failure of the plan,
    // so in the first case the own key is not tried either.
    EXPECT_EQ(w.status(), 307);
    EXPECT_EQ(service_.Requests().size(), 1u);
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(PlanRelayTest, FailuresAreTaggedWithTheirSourceAndOnlyIncurableCodeFailuresEndTheTurn) {
  OwnDeepSeekKey();
  // Longer than the 65537 bytes read ahead. The relay then cannot parse the whole body, so it
  // passes it on without the source tag, and nothing may be cut off.
  const std::string big(70000, 'x');
  // An own reply is set where the plan fails with a 5xx and the call moves on to the user's key. A
  // 400 is the plan's final answer. The 401 case shows that only the plan's own 401 is kept from
  // the turn: one from the provider is reported.
  struct Case {
    std::string name;
    std::string lane;
    fakes::Step plan;
    std::optional<fakes::Step> own;
    std::string want_body;  // "" : the upstream body unchanged
    std::string want_kind;  // "" : nothing reaches the turn
  } cases[] = {
      {"own key refused", "code", fakes::RawBody(503, "{}"),
       fakes::RawBody(401, R"({"error":{"message":"bad key","code":"invalid_api_key"}})"),
       R"({"error":{"message":"bad key","code":"invalid_api_key","dovrik_source":"byok"}})",
       model::RunErrAPIAuth},
      {"chat lane never ends a turn", "chat", fakes::RawBody(503, "{}"),
       fakes::RawBody(401, R"({"error":{"message":"bad key"}})"),
       R"({"error":{"message":"bad key","dovrik_source":"byok"}})", ""},
      {"error as a string", "code", fakes::RawBody(400, R"({"error":"plain text"})"), std::nullopt,
       "", model::RunErrRequest},
      {"retryable", "code", fakes::RawBody(500, R"({"error":{"message":"boom"}})"),
       fakes::RawBody(500, R"({"error":{"message":"boom"}})"),
       R"({"error":{"message":"boom","dovrik_source":"byok"}})", ""},
      {"context limit", "code",
       fakes::RawBody(400, R"({"error":{"message":"too long","code":"context_length_exceeded"}})"),
       std::nullopt,
       R"({"error":{"message":"too long","code":"context_length_exceeded","dovrik_source":"plan"}})",
       ""},
      {"too long to rewrite", "code",
       fakes::RawBody(400, R"({"error":{"message":")" + big + "\"}}"), std::nullopt, "",
       model::RunErrRequest},
  };
  for (auto& c : cases) {
    service_.Reset();
    provider_.Reset();
    model_notes_.clear();
    // The reply the caller should see comes from the last server asked, so the provider's body
    // replaces the plan's where there is one.
    std::string upstream = *c.plan.body;
    service_.Enqueue(c.plan);
    if (c.own) {
      upstream = *c.own->body;
      provider_.Enqueue(*c.own);
    }
    ResponseRecorder w = Post(c.lane, R"({"model":"deepseek-v4-pro"})");
    // An error that is a plain string has no object to hold the tag, so that body is expected
    // unchanged, as is the overlong one.
    EXPECT_EQ(w.body(), c.want_body.empty() ? upstream : c.want_body) << c.name;
    auto notes = ModelNotes();
    if (c.want_kind.empty()) {
      EXPECT_TRUE(notes.empty()) << c.name;
    } else {
      ASSERT_EQ(notes.size(), 1u) << c.name;
      EXPECT_EQ(notes[0].kind, c.want_kind) << c.name;
      // The note names the server whose reply failed, not the one that was asked first.
      EXPECT_EQ(notes[0].source, c.own ? "byok" : "plan") << c.name;
    }
  }
}

TEST_F(PlanRelayTest, StreamsEachPieceBeforeTheUpstreamEnds) {
  const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"안\"}}]}\n\n";
  fakes::Step held;
  // The second chunk is well over the 8192 bytes allowed per write, so the relay has to split it.
  held.chunks = {first, std::string(20000, 'y')};
  held.hang = true;  // the upstream stays open until the fake stops
  service_.Enqueue(held);

  PieceWriter w;
  // Send returns only when the upstream ends, so it needs its own thread while the test watches
  // the pieces come in.
  std::thread caller([&] { Send(w, "POST", "/plan/chat/chat/completions", "{}"); });
  // True only if every byte arrived while the upstream was still open. A relay that waited for the
  // end of the reply would time out here.
  bool arrived = testkit::WaitUntil([&] {
    std::string all;
    for (const auto& p : w.Pieces()) all += p;
    return all.size() >= first.size() + 20000;
  });
  // Stopping the fake ends the held reply and lets Send return, so it has to come before the join.
  // The assertion waits until after the join, because leaving the test with a joinable thread
  // would end the process.
  service_.Stop();
  caller.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/event-stream");
  // Describes the upstream connection only, so it must not be copied to the caller's reply.
  EXPECT_FALSE(w.headers().Has("Transfer-Encoding"));
  std::string all;
  for (const auto& p : w.Pieces()) {
    // More than 20000 bytes in pieces of at most 8192 means at least three writes.
    EXPECT_LE(p.size(), 8192u);
    all += p;
  }
  // Compared on the joined text, since a piece need not end where an upstream chunk did.
  EXPECT_EQ(all.substr(0, first.size()), first);
}

}  // namespace
}  // namespace dovrik::server
