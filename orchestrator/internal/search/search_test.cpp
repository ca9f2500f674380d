/*
 * Runs both search clients and their chain against a fake HTTP service, checking the requests that
 * went out and the results or error texts that came back. The fixture starts a new fake for each
 * test. A test may queue replies with Enqueue; without one, the fake answers from the query
 * itself. Requests() then gives what arrived, in order, which several tests use to prove that a
 * call was or was not made. The tests of Combine with missing clients and of an unreachable
 * service do without the fake.
 */
#include "search/search.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/installkey.h"
#include "fake_search.h"
#include "testkit/env.h"
#include "testkit/result.h"

namespace dovrik::search {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::IsOk;

constexpr std::chrono::milliseconds kTimeout{20'000};
const base::Context kBg = base::Context::Background();

// Gives the same stored result on each call. Built from a failure instead of a token, it plays a
// session that cannot supply one.
class StaticTokens : public TokenSource {
 public:
  explicit StaticTokens(base::Result<std::string> token) : token_(std::move(token)) {}
  base::Result<std::string> Token(const base::Context&) override { return token_; }

 private:
  base::Result<std::string> token_;
};

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset before and after each test, so that an install key does not carry over between tests.
    config::ResetInstallKeyForTests();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // server.
    ASSERT_TRUE(fake_.Start());
  }
  void TearDown() override { config::ResetInstallKeyForTests(); }

  std::shared_ptr<const Client> Tavily(std::string key = "tvly-test-key-123") {
    return std::make_shared<TavilyClient>(std::move(key), fake_.BaseURL(), kTimeout);
  }
  std::shared_ptr<const Client> Plan(base::Result<std::string> token) {
    // The two extra slashes exercise the trimming in PlanClient: the path is still expected to be
    // "/plan/search".
    return std::make_shared<PlanClient>(fake_.BaseURL() + "//",
                                        std::make_shared<StaticTokens>(std::move(token)), kTimeout);
  }

  // Declared before fake_, so it is set up before the server object and destroyed after it.
  testkit::TempConfigHome home_;
  fakes::FakeSearch fake_;
};

TEST_F(SearchTest, TavilySendsItsBodyAndReadsTheAnswer) {
  auto r = Tavily()->Search(kBg, "seoul weather", 3, kLaneChat);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Answer, "Answer about seoul weather");
  ASSERT_EQ(r->Results.size(), 3u);
  // The parentheses around Result{…} are needed: the macro would otherwise split its arguments at
  // the commas inside the braces.
  EXPECT_EQ(r->Results[0], (Result{"Result 1 for seoul weather", "https://example.com/1",
                                   "Snippet 1 about seoul weather"}));
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/search");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer tvly-test-key-123");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  // Compared as text, so this pins the order of the members as well as their values.
  EXPECT_EQ(reqs[0].body, R"({"query":"seoul weather","max_results":3,"search_depth":"basic",)"
                          R"("include_answer":"basic","topic":"general"})");
  // The lane was passed to Search, yet this client must not send it.
  EXPECT_EQ(reqs[0].Header("x-dovrik-lane"), "");
}

TEST_F(SearchTest, ResultCountIsBounded) {
  struct Case {
    int asked;
    int sent;
  } cases[] = {{.asked = 0, .sent = 5},
               {.asked = -3, .sent = 5},
               {.asked = 25, .sent = 10},
               {.asked = 7, .sent = 7}};
  for (const auto& c : cases) {
    ASSERT_THAT(Tavily()->Search(kBg, "q", c.asked, kLaneChat), IsOk());
    ASSERT_THAT(Plan(std::string("tok-abcdefgh"))->Search(kBg, "q", c.asked, kLaneChat), IsOk());
  }
  auto reqs = fake_.Requests();
  // Four cases with two searches each. Being fatal, this check also keeps cases[i / 2] below
  // within the array.
  ASSERT_EQ(reqs.size(), 8u);
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    // Each case sent a Tavily request and then a plan request, so i / 2 finds the case: requests 4
    // and 5 both belong to the one that asked for 25 and must carry 10.
    EXPECT_EQ(reqs[i].Json()["max_results"], cases[i / 2].sent) << "asked " << cases[i / 2].asked;
  }
}

TEST_F(SearchTest, TavilyRefusalKeepsAMaskedCutBody) {
  // The body echoes the key: the text must not.
  std::string body = "invalid key tvly-test-key-123 " + std::string(470, 'x');
  // 30 bytes of message and key plus 470 of filler. Masking shortens the 17-byte key to the 8
  // bytes of the mask, which leaves 491, still enough to be cut at 300.
  ASSERT_EQ(body.size(), 500u);
  fake_.Enqueue({.status = 401, .body = body});
  auto r = Tavily()->Search(kBg, "q", 5, kLaneChat);
  ASSERT_FALSE(r);
  const std::string& msg = r.error().message();
  EXPECT_THAT(msg, StartsWith("tavily: status 401: invalid key [가림] xxx"));
  EXPECT_THAT(msg, ::testing::Not(HasSubstr("tvly-test-key-123")));
  std::string rest = msg.substr(std::string("tavily: status 401: ").size());
  EXPECT_THAT(rest, ::testing::EndsWith("…"));
  // Sizes are in bytes: the cut falls among the x's, so all 300 are used, and the ellipsis comes
  // on top.
  EXPECT_EQ(rest.size(), 300u + std::string("…").size());
}

TEST_F(SearchTest, RefusalTextIsCutAtACharacterBoundary) {
  // 299 bytes then a three-byte Hangul character: the cut may not split it.
  std::string body = std::string(299, 'a') + "가나다";
  // 308 bytes in all. The limit of 300 would keep one byte of the first Hangul character, so the
  // cut steps back to 299.
  fake_.Enqueue({.status = 500, .body = body});
  auto r = Tavily()->Search(kBg, "q", 5, kLaneChat);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tavily: status 500: " + std::string(299, 'a') + "…");
}

TEST_F(SearchTest, UndecodableRepliesFailWithTheClientsText) {
  fake_.Enqueue({.body = "<html>nope</html>"});
  auto t = Tavily()->Search(kBg, "q", 5, kLaneChat);
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().message(), StartsWith("tavily: decode: "));
  // This is valid JSON, so it passes the parser and fails on the kind of the member instead.
  fake_.Enqueue({.body = R"({"answer": 3})"});
  auto p = Plan(std::string("tok-abcdefgh"))->Search(kBg, "q", 5, kLaneChat);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), StartsWith("plan 검색: 응답 해석: "));
  // A reply longer than the read cap is cut and so cannot decode.
  fake_.Enqueue({.body = R"({"answer":")" + std::string(kMaxReplyBytes, 'a') + R"("})"});
  // The body is 13 bytes over the read cap, so its closing quote and brace are lost. It stays
  // below the transfer limit of twice the cap, which is why the failure comes from decoding and
  // not from the request.
  auto big = Tavily()->Search(kBg, "q", 5, kLaneChat);
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().message(), StartsWith("tavily: decode: "));
}

TEST_F(SearchTest, PlanSendsTokenDeviceHeadersAndLane) {
  auto plan = Plan(std::string("tok-abcdefgh"));
  ASSERT_THAT(plan->Search(kBg, "q", 4, kLaneCode), IsOk());
  ASSERT_THAT(plan->Search(kBg, "q", 4, ""), IsOk());
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/plan/search");
  EXPECT_EQ(reqs[0].body, R"({"query":"q","max_results":4})");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer tok-abcdefgh");
  EXPECT_EQ(reqs[0].Header("x-dovrik-lane"), "code");
  // For the device headers only their presence is checked, not their values.
  EXPECT_NE(reqs[0].Header("x-dovrik-version"), "");
  EXPECT_NE(reqs[0].Header("x-dovrik-install"), "");
  // An empty lane sends no lane header at all.
  for (const auto& [k, v] : reqs[1].headers) EXPECT_NE(k, "x-dovrik-lane");
}

// The token, the install key and the query go to the account service only: a redirect to another
// host is not followed.
TEST_F(SearchTest, PlanFollowsNoRedirect) {
  // A second server as the redirect's target: had a redirect been followed, the request would show
  // up in its list.
  fakes::FakeSearch elsewhere;
  ASSERT_TRUE(elsewhere.Start());
  // Clients commonly turn a 302 after a POST into a GET, while a 307 repeats the method and body,
  // so both ways of following are covered.
  for (int status : {302, 307}) {
    fake_.Enqueue({.status = status,
                   .body = "",
                   .headers = {{"Location", elsewhere.BaseURL() + "/plan/search"}}});
    auto r = Plan(std::string("tok-abcdefgh"))->Search(kBg, "q", 4, kLaneChat);
    EXPECT_FALSE(r) << status;
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(SearchTest, PlanErrorTexts) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {.name = "service message",
       .status = 402,
       .body = R"({"error":{"message":"크레딧이 부족해요","code":"quota"}})",
       .want = "plan 검색: 크레딧이 부족해요"},
      {.name = "message echoing the token is masked",
       .status = 401,
       .body = R"({"error":{"message":"bad token tok-abcdefgh"}})",
       .want = "plan 검색: bad token [가림]"},
      {.name = "empty message falls back to the status",
       .status = 503,
       .body = R"({"error":{"message":""}})",
       .want = R"(plan 검색: 503 Service Unavailable: {"error":{"message":""}})"},
      {.name = "plain body",
       .status = 502,
       .body = "upstream down",
       .want = "plan 검색: 502 Bad Gateway: upstream down"},
  };
  for (const auto& c : cases) {
    fake_.Enqueue({.status = c.status, .body = c.body});
    // No secrets source is given, so the masking in the second case rests on the token that the
    // client adds itself. Its 12 bytes are above the minimum of 8 for masking.
    auto r = Plan(std::string("tok-abcdefgh"))->Search(kBg, "q", 5, kLaneChat);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST_F(SearchTest, ChainOrderAndErrors) {
  // The second pairing below relies on this: its Tavily client carries another key and has to be
  // refused.
  fake_.SetKey("tvly-test-key-123");
  auto no_session = Plan(base::Fail(base::Error("세션이 없어요")));
  // Plan fails at its token, Tavily answers: the chain succeeds quietly.
  auto wired = Combine(no_session, Tavily(), "plan");
  EXPECT_EQ(wired.source, "plan");
  auto ok = wired.client->Search(kBg, "q", 2, kLaneChat);
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->Results.size(), 2u);
  // Both fail: the plan client's error is the one reported.
  auto both =
      Combine(no_session, Tavily("tvly-wrong-key-999"), "").client->Search(kBg, "q", 2, kLaneChat);
  ASSERT_FALSE(both);
  // The prefix comes from PlanClient, which wraps the token source's error before any request is
  // sent.
  EXPECT_EQ(both.error().message(), "미렐 세션: 세션이 없어요");
  // "byok" puts the own key first: the plan's token source is never asked.
  auto plan_ok = Plan(std::string("tok-abcdefgh"));
  auto byok = Combine(plan_ok, Tavily(), "byok");
  EXPECT_EQ(byok.source, "byok");
  // The fake has already recorded the searches above, so the check is on the increase.
  std::size_t before = fake_.Requests().size();
  ASSERT_THAT(byok.client->Search(kBg, "q", 2, kLaneChat), IsOk());
  auto reqs = fake_.Requests();
  // Exactly one more request shows that the chain stopped at its first success.
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(reqs.back().path, "/search");
}

TEST(CombineTest, MissingClientsAreLeftOut) {
  // No search is run in this test, so the address is never contacted.
  auto one = std::make_shared<TavilyClient>("k", "http://127.0.0.1:1", kTimeout);
  auto only = Combine(nullptr, one, "plan");
  // The same pointer comes back: a single client is not wrapped in a chain.
  EXPECT_EQ(only.client, one);
  // Plan was asked for but is missing, so source names the client really used.
  EXPECT_EQ(only.source, "byok");
  auto none = Combine(nullptr, nullptr, "byok");
  EXPECT_EQ(none.client, nullptr);
  EXPECT_EQ(none.source, "");
}

TEST_F(SearchTest, UnreachableServiceFailsWithTheSendText) {
  // Relies on nothing listening on port 1 of the local machine, so that connecting fails.
  TavilyClient t("k", "http://127.0.0.1:1", kTimeout);
  auto r = t.Search(kBg, "q", 5, kLaneChat);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("tavily: request: "));
  // The token source succeeds here, so that the failure comes from sending and not from the
  // session.
  PlanClient p("http://127.0.0.1:1", std::make_shared<StaticTokens>(std::string("t")), kTimeout);
  auto pr = p.Search(kBg, "q", 5, kLaneChat);
  ASSERT_FALSE(pr);
  EXPECT_THAT(pr.error().message(), StartsWith("plan 검색: 미렐 서버 연결 실패: "));
}

}  // namespace
}  // namespace dovrik::search
