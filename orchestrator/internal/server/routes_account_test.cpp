/*
 * Exercises the account routes by handing requests straight to a Router, while a loopback HTTP
 * server plays the upstream service and one fake object supplies both tokens and subscription
 * data. A test queues canned upstream answers, sends a request through the router, then compares
 * the recorded reply with the requests the service saw and the URLs that would have been opened.
 * The answer queue and request log are shared with the server's handler, so both are accessed
 * under one mutex. The dependencies must be filled in before the routes are registered.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "base/json.h"
#include "server/routes.h"
#include "testkit/env.h"
#include "testkit/loopback_server.h"

namespace dovrik::server {
namespace {

using ::testing::HasSubstr;

// The static local gives one sentinel for the whole run. Tests wrap it with Error::Wrap, and the
// fake's Is checks must still find it inside the wrapper.
const base::Error& NoSessionErr() {
  static const base::Error e = base::Error::Sentinel("미렐 계정으로 로그인하지 않았어요");
  return e;
}
const base::Error& ExpiredErr() {
  static const base::Error e =
      base::Error::Sentinel("미렐 세션이 만료됐어요 — 다시 로그인해 주세요");
  return e;
}

// Implements both interfaces in one object, which the fixture installs as token source and
// subscription source alike. Tests steer it by setting the two optional errors; while both are
// empty, every call succeeds.
class FakeAccount : public PlanTokens, public SubscriptionSource {
 public:
  base::Result<std::string> Token(const base::Context&) override {
    std::lock_guard lock(mu);
    if (token_error) return base::Fail(*token_error);
    // The generation number makes renewals visible: the first token is "access-0", and one
    // Invalidate turns the next into "access-1".
    return "access-" + std::to_string(generation);
  }
  void Invalidate() override {
    std::lock_guard lock(mu);
    ++generation;
  }
  // Covers both sentinels, whereas NoSession matches only the first. The subscription cases depend
  // on that split: no session gives 200 with logged_in false, but an expired one gives 401.
  bool LoginRequired(const base::Error& e) const override {
    return e.Is(NoSessionErr()) || e.Is(ExpiredErr());
  }
  bool NoSession(const base::Error& e) const override { return e.Is(NoSessionErr()); }
  base::Result<Info> FetchSubscription(const base::Context&) override {
    if (sub_error) return base::Fail(*sub_error);
    return Info{.plan = "pro", .amount = 9900, .subscription = {{"status", "active"}}};
  }
  base::Result<std::string> SubscribeLink(const base::Context&) override {
    if (sub_error) return base::Fail(*sub_error);
    return std::string("https://billing.example/manage");
  }

  std::mutex mu;
  int generation = 0;
  std::optional<base::Error> token_error;
  // Fails both FetchSubscription and SubscribeLink, so a test that has set it must reset it before
  // expecting a link.
  std::optional<base::Error> sub_error;
};

// One request as the upstream service received it. The path field is filled from the raw target,
// so it keeps percent-escapes and any query string; a header that was not sent is recorded as an
// empty string.
struct Seen {
  std::string method, path, body, authorization, version;
};

class AccountRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      // httplib runs handlers on its own threads, so the log and the queue are touched only under
      // the lock that the test-side helpers also take.
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.target, req.body, req.get_header_value("Authorization"),
                       req.get_header_value("X-Dovrik-Version")});
      // An empty queue answers 200 with "{}", so tests that only need a successful upstream can
      // skip queueing. Otherwise answers are used first in, first out, one per request, which lets
      // a test script a 401 followed by a 200.
      Answer a = answers_.empty() ? Answer{200, "{}"} : answers_.front();
      if (!answers_.empty()) answers_.erase(answers_.begin());
      res.status = a.status;
      res.set_content(a.body, "application/json");
    };
    service_.http().Get(".*", record);
    service_.http().Post(".*", record);
    service_.http().Delete(".*", record);
    // A fatal failure here ends SetUp, and gtest then skips the test body.
    ASSERT_TRUE(service_.Start());
    deps_->tokens = account_;
    deps_->subscriptions = account_;
    deps_->mirel_base_url = service_.BaseURL();
    // Records the URL instead of launching anything, and reports success so the route carries on
    // to its normal reply.
    deps_->open_url = [this](const std::string& url) {
      opened_.push_back(url);
      return base::Status(base::Ok());
    };
    deps_->broker_domain = "broker.test";
    RegisterAccountRoutes(router_, deps_);
  }

  struct Answer {
    int status;
    std::string body;
  };
  // Replaces the queue rather than appending, so answers left unused by an earlier case cannot
  // leak into the next one. An empty list restores the default answer.
  void Answers(std::vector<Answer> a) {
    std::lock_guard lock(mu_);
    answers_ = std::move(a);
  }
  // Returns a copy made under the lock, so callers can index it freely afterwards.
  std::vector<Seen> SeenRequests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Builds the request by hand and serves it in process; only the route's own upstream call uses
  // the network. The caller defaults to the page, and tests of the other caller pass kCodeLane.
  ResponseRecorder Send(std::string method, std::string target, std::string body = "",
                        Caller caller = Caller::kPage) {
    ResponseRecorder w;
    Request r;
    r.method = std::move(method);
    r.target = target;
    // Only the part before '?' is decoded. "/api/device/a%20b" gives the path "/api/device/a b"
    // while target stays escaped, and "?plan=premium" is stored undecoded as "plan=premium".
    // Without a '?', substr takes the whole target.
    auto q = target.find('?');
    EXPECT_TRUE(PercentDecode(target.substr(0, q), r.path));
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.SetBodyForTests(std::move(body));
    router_.Serve(w, r, caller);
    return w;
  }

  testkit::TempConfigHome home_;
  testkit::LoopbackServer service_;
  std::mutex mu_;
  std::vector<Answer> answers_;
  std::vector<Seen> seen_;
  std::vector<std::string> opened_;
  std::shared_ptr<FakeAccount> account_ = std::make_shared<FakeAccount>();
  std::shared_ptr<RelayDeps> deps_ = std::make_shared<RelayDeps>();
  Router router_;
};

TEST_F(AccountRoutesTest, BadInputIsRefusedBeforeTheServiceIsAsked) {
  // The reply is matched as a substring, so the first case of a group can pin the JSON shape and
  // later ones just the code. The plans tried include a capital letter, a digit, a 17-letter name,
  // a number and a 5000-character string.
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", "/api/plan/checkout", R"({"plan":"Premium"})", 400,
       R"({"detail":{"code":"UNKNOWN_PLAN"}})"},
      {"POST", "/api/plan/checkout", R"({"plan":"pro2"})", 400, "UNKNOWN_PLAN"},
      {"POST", "/api/plan/checkout", R"({"plan":"abcdefghijklmnopq"})", 400, "UNKNOWN_PLAN"},
      {"POST", "/api/plan/checkout", R"({"plan":7})", 400, "UNKNOWN_PLAN"},
      {"POST", "/api/plan/checkout", "not json", 400, "UNKNOWN_PLAN"},
      {"POST", "/api/plan/checkout", R"({"plan":")" + std::string(5000, 'a') + "\"}", 400,
       "UNKNOWN_PLAN"},
      {"GET", "/api/plan/checkout/preview?plan=Pro", "", 400, "UNKNOWN_PLAN"},
      {"GET", "/api/plan/checkout/preview", "", 400, "UNKNOWN_PLAN"},
      {"POST", "/api/plan/groble/refund", R"({"payment":0})", 400, "BAD_PAYMENT"},
      {"POST", "/api/plan/groble/refund", R"({"payment":-3})", 400, "BAD_PAYMENT"},
      {"POST", "/api/plan/groble/refund", R"({"payment":1000000000001})", 400, "BAD_PAYMENT"},
      {"POST", "/api/plan/groble/refund", R"({"payment":1.5})", 400, "BAD_PAYMENT"},
      {"POST", "/api/plan/groble/refund", R"({"payment":"5"})", 400, "BAD_PAYMENT"},
      {"POST", "/api/device/confirm", R"({"code":5})", 400, R"({"error":"bad_request"})"},
      {"POST", "/api/device/confirm", "", 400, "bad_request"},
      {"DELETE", "/api/device/", "", 404, "404 page not found"},
      {"DELETE", "/api/device/a/b", "", 404, "404 page not found"},
      {"GET", "/api/device/a/b", "", 404, "404 page not found"},
      {"GET", "/api/device/abc", "", 405, "method not allowed"},
      {"GET", "/api/plan/checkout", "", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w = Send(c.method, c.target, c.body);
    // The body is cut to 40 characters in the failure message because one case sends more than
    // 5000.
    EXPECT_EQ(w.status(), c.status) << c.target << " " << c.body.substr(0, 40);
    EXPECT_THAT(w.body(), HasSubstr(c.reply)) << c.target << " " << c.body.substr(0, 40);
  }
  // Checked once after the loop: a single forwarded request from any refused case would leave an
  // entry here.
  EXPECT_TRUE(SeenRequests().empty());

  // The limits themselves pass.
  EXPECT_EQ(Send("POST", "/api/plan/groble/refund", R"({"payment":1000000000000})").status(), 200);
  // Together with the refund above this pins the boundary: 1000000000000 is forwarded while
  // 1000000000001 was refused. The service sees the path without its "/api" prefix and with the
  // query intact.
  EXPECT_EQ(Send("GET", "/api/plan/checkout/preview?plan=premium").status(), 200);
  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"payment":1000000000000})");
  EXPECT_EQ(seen[1].path, "/plan/checkout/preview?plan=premium");
}

TEST_F(AccountRoutesTest, TheCodingAgentCanReadButNeverActForTheUser) {
  for (auto [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/plan/subscription/portal"},
                                                        {"POST", "/api/plan/checkout"},
                                                        {"POST", "/api/plan/groble/open"},
                                                        {"POST", "/api/plan/groble/refund"},
                                                        {"POST", "/api/device/resend"},
                                                        {"POST", "/api/device/confirm"},
                                                        {"DELETE", "/api/device/abc"}}) {
    ResponseRecorder w =
        Send(method, path, R"({"plan":"pro","payment":1,"code":"1"})", Caller::kCodeLane);
    EXPECT_EQ(w.status(), 403) << path;
  }
  EXPECT_TRUE(SeenRequests().empty());
  EXPECT_TRUE(opened_.empty());
  // The same caller gets 200 on a read, which shows the refusals depend on the route and not on
  // the caller alone.
  EXPECT_EQ(Send("GET", "/api/plan/usage", "", Caller::kCodeLane).status(), 200);
}

TEST_F(AccountRoutesTest, AnswersPassThroughWithTheAccountTokenAndOneRenewal) {
  Answers({{200, R"({"week":{"cap_milli":5}})"}});
  ResponseRecorder w = Send("GET", "/api/plan/usage");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"({"week":{"cap_milli":5}})");
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  // No Invalidate has happened yet, so the first generation's token is expected.
  EXPECT_EQ(seen[0].authorization, "Bearer access-0");
  EXPECT_FALSE(seen[0].version.empty());

  // A 401 triggers exactly one more attempt. 401 then 200 returns the second body after two calls;
  // 401 twice returns the second 401 without a third call; a 409 is passed on after one.
  struct Case {
    std::vector<Answer> answers;
    int status;
    std::string body;
    std::size_t calls;
  } cases[] = {
      {{{401, R"({"n":1})"}, {200, R"({"n":2})"}}, 200, R"({"n":2})", 2},
      {{{401, R"({"n":1})"}, {401, R"({"n":2})"}}, 401, R"({"n":2})", 2},
      {{{409, R"({"detail":"busy"})"}}, 409, R"({"detail":"busy"})", 1},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu_);
      // Clearing the log makes each case's call count and s[0] refer to that case alone.
      seen_.clear();
    }
    Answers(c.answers);
    ResponseRecorder r = Send("POST", "/api/device/resend");
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.body(), c.body);
    auto s = SeenRequests();
    ASSERT_EQ(s.size(), c.calls);
    EXPECT_EQ(s[0].path, "/device/verify/resend");
    EXPECT_EQ(s[0].body, "{}");
  }

  Answers({});
  // Spaces around the code are trimmed before forwarding. The DELETE below shows that an escaped
  // id reaches the service still escaped, not as a raw space.
  Send("POST", "/api/device/confirm", R"({"code":"  123456 "})");
  EXPECT_EQ(SeenRequests().back().body, R"({"code":"123456"})");
  Send("DELETE", "/api/device/a%20b");
  EXPECT_EQ(SeenRequests().back().path, "/device/a%20b");
}

TEST_F(AccountRoutesTest, OnlyAMissingSessionIsNotLoggedIn) {
  // Either sentinel, even wrapped, gives 401, while any other token error gives 502. The
  // service_down case has a working token, so its 502 comes from the failed connection; it stands
  // last because Stop is not undone within the test.
  struct Case {
    std::optional<base::Error> token_error;
    bool service_down;
    int status;
    std::string code;
  } cases[] = {
      {base::Error::Wrap("token", NoSessionErr()), false, 401, "not_logged_in"},
      {base::Error::Wrap("token", ExpiredErr()), false, 401, "not_logged_in"},
      {base::Error("미렐 서버 연결 실패: refused"), false, 502, "backend_unreachable"},
      {std::nullopt, true, 502, "backend_unreachable"},
  };
  for (const auto& c : cases) {
    account_->token_error = c.token_error;
    if (c.service_down) service_.Stop();
    for (std::string target : {"/api/plan/usage", "/api/device"}) {
      ResponseRecorder w = Send("GET", target);
      EXPECT_EQ(w.status(), c.status) << target;
      // Replies the routes compose themselves end in a newline, unlike upstream bodies, which are
      // passed through unchanged.
      EXPECT_EQ(w.body(), "{\"error\":\"" + c.code + "\"}\n") << target;
    }
  }
  deps_->tokens = nullptr;
  // A second router is registered after the token source is removed, and the request is built by
  // hand because Send always uses the fixture's router. The expected answer is 503, not a login
  // error.
  Router bare;
  RegisterAccountRoutes(bare, deps_);
  ResponseRecorder w;
  Request r;
  r.method = "GET";
  r.path = r.target = "/api/plan/usage";
  bare.Serve(w, r, Caller::kPage);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "{\"error\":\"plan_unconfigured\"}\n");
}

TEST_F(AccountRoutesTest, OnlyTheBrokersHttpsPagesAreOpened) {
  // The host must equal the broker domain or end in a dot plus that domain, ignoring case:
  // "shop.broker.test" passes, "evilbroker.test" does not. A port is allowed, but plain http and
  // user info are refused. The doubled backslash in the literal is a single one in the URL.
  struct Case {
    std::string url;
    bool opened;
  } cases[] = {
      {"https://broker.test/pay/1", true},
      {"https://shop.broker.test/pay/1", true},
      {"https://broker.test:8443/pay", true},
      {"https://BROKER.test/pay", true},
      {"http://broker.test/pay", false},
      {"https://user:pw@broker.test/pay", false},
      {"https://evilbroker.test/pay", false},
      {"https://broker.test.evil.example/pay", false},
      {"https://evil.example\\@broker.test/", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    opened_.clear();
    base::OrderedJson answer = {
        {"url", c.url}, {"plan", "pro"}, {"amount", 9900}, {"direction", "upgrade"}};
    Answers({{200, answer.dump()}});
    ResponseRecorder w = Send("POST", "/api/plan/checkout", R"({"plan":"pro"})");
    if (c.opened) {
      EXPECT_EQ(w.status(), 200) << c.url;
      // The reply keeps plan, amount and direction but replaces the url with a status; the URL
      // itself goes to the opener exactly as received, capitals included.
      EXPECT_EQ(w.body(), R"({"status":"opened","plan":"pro","amount":9900,"direction":"upgrade"})"
                          "\n");
      EXPECT_EQ(opened_, std::vector<std::string>{c.url});
    } else {
      EXPECT_EQ(w.status(), 502) << c.url;
      EXPECT_EQ(w.body(), "{\"error\":\"bad_checkout_url\"}\n");
      EXPECT_TRUE(opened_.empty()) << c.url;
    }
  }

  // The order lookup opens the guest page only for the target "guest".
  const std::string summary =
      R"({"orderLookupUrl":"https://broker.test/orders","guestLookupUrl":"https://broker.test/guest"})";
  // An empty body and the target "member" both lead to the orders page.
  for (auto [body, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "https://broker.test/orders"},
           {R"({"target":"member"})", "https://broker.test/orders"},
           {R"({"target":"guest"})", "https://broker.test/guest"}}) {
    opened_.clear();
    Answers({{200, summary}});
    EXPECT_EQ(Send("POST", "/api/plan/groble/open", body).status(), 200);
    EXPECT_EQ(opened_, std::vector<std::string>{want});
  }
  opened_.clear();
  Answers({{200, R"({"orderLookupUrl":"http://broker.test/orders"})"}});
  ResponseRecorder bad = Send("POST", "/api/plan/groble/open");
  EXPECT_EQ(bad.status(), 502);
  EXPECT_EQ(bad.body(), "{\"error\":\"bad_lookup_url\"}\n");
  EXPECT_TRUE(opened_.empty());
}

TEST_F(AccountRoutesTest, TiersAndTheSubscriptionNeverFailThePage) {
  Answers({{200, R"({"tiers":[{"code":"pro","price":9900,"monthly":9900,"extra":1,)"
                 R"("codeLane":true,"flashChatWeek":5}]})"}});
  // The unknown field "extra" is dropped, and the absent flashCodeWeek is filled in as 0.
  EXPECT_EQ(Send("GET", "/api/plan/tiers").body(),
            R"({"tiers":[{"code":"pro","price":9900,"monthly":9900,"codeLane":true,)"
            R"("flashChatWeek":5,"flashCodeWeek":0}]})"
            "\n");
  // The tier list is fetched without an Authorization header, even though the fake account could
  // supply a token.
  EXPECT_TRUE(SeenRequests().back().authorization.empty());
  // An error status, a null list, a price of the wrong type and a non-JSON body all collapse to
  // 200 with an empty list.
  for (Answer a : {Answer{500, "{}"}, Answer{200, R"({"tiers":null})"},
                   Answer{200, R"({"tiers":[{"price":"x"}]})"}, Answer{200, "<html>"}}) {
    Answers({a});
    ResponseRecorder w = Send("GET", "/api/plan/tiers");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "{\"tiers\":[]}\n") << a.body;
  }

  struct Case {
    std::optional<base::Error> error;
    int status;
    std::string body;
  } cases[] = {
      {std::nullopt, 200,
       R"({"logged_in":true,"plan":"pro","amount":9900,"subscription":{"status":"active"}})"},
      {base::Error::Wrap("x", NoSessionErr()), 200,
       R"({"logged_in":false,"amount":null,"subscription":null})"},
      {base::Error::Wrap("x", ExpiredErr()), 401, R"({"error":"session_expired"})"},
      {base::Error("구독 조회 500 Internal Server Error"), 502,
       R"({"error":"backend_unreachable"})"},
  };
  for (const auto& c : cases) {
    account_->sub_error = c.error;
    ResponseRecorder w = Send("GET", "/api/plan/subscription");
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body + "\n");
  }
  // The last case leaves an error set, and SubscribeLink reads the same field, so the portal
  // request would fail without this reset.
  account_->sub_error.reset();
  opened_.clear();
  EXPECT_EQ(Send("POST", "/api/plan/subscription/portal").body(), "{\"status\":\"opened\"}\n");
  EXPECT_EQ(opened_, std::vector<std::string>{"https://billing.example/manage"});
}

}  // namespace
}  // namespace dovrik::server
