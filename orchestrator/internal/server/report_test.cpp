/*
 * Tests the page's failure reports from the helpers up to the HTTP routes. The sanitiser and the
 * rate limiter are called directly, the limiter on a clock the test moves. The route tests share a
 * fixture that installs a log file, builds a server and calls its handler without a socket; they
 * judge by the answer, the log read back and what a fake sender recorded. A null sender means
 * signed out, which is how each route test starts.
 */
#include "server/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "logging/log.h"
#include "mirel/tokens.h"
#include "server/server_test_util.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::server {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(SanitizeLogField, OneTrimmedLineWithoutControlsCutAtACharacter) {
  // A syllable is 3 bytes, so this stops at 5001. Cutting at 4096 would split a character; 1365 of
  // them make 4095, and the mark's 11 bytes come on top of the limit, for 4106 in all.
  std::string hangul_5000;
  while (hangul_5000.size() < 5000) hangul_5000 += "가";
  // Each break or tab gives its own space, so a CR LF pair becomes two. Dropping the escape
  // character leaves [31m behind as text. The length 11 takes in the literal's closing NUL, which
  // must go too, and C2 85 is one control character in two bytes. The invalid-byte literals are
  // split because \xffb would read as a single escape.
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {.name = "blank", .in = " \t\r\n  \n", .want = ""},
      {.name = "line breaks", .in = "a\nb\r\nc\td", .want = "a b  c d"},
      {.name = "controls",
       .in = std::string("x\0y\x1b[31mz\x7f", 11) + "\xC2\x85!",
       .want = "xy[31mz!"},
      {.name = "invalid byte",
       .in = "a\xff"
             "b",
       .want = "a\xEF\xBF\xBD"
               "b"},
      {.name = "at the limit", .in = std::string(4096, 'm'), .want = std::string(4096, 'm')},
      {.name = "over the limit",
       .in = hangul_5000,
       .want = hangul_5000.substr(0, 4095) + "…(잘림)"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeLogField(c.in, 4096), c.want) << c.name;
}

TEST(ClientLogLimiter, TwentyAWindowAndTheRefusedCountedWhenTheNextOneOpens) {
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ClientLogLimiter limiter([&] { return t; });
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(limiter.allow().allowed) << i;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter.allow().allowed);
  // Windows are not aligned to the clock: this one began with the first report.
  t += std::chrono::seconds(59);
  EXPECT_FALSE(limiter.allow().allowed);
  t += std::chrono::seconds(1);
  // At exactly 60 s the old window is over. The count handed on is 4: three refusals at the start
  // and the one at 59 s.
  auto v = limiter.allow();
  EXPECT_TRUE(v.allowed);
  EXPECT_EQ(v.refused_before, 4);
  EXPECT_EQ(limiter.allow().refused_before, 0);
}

// The account session's side as the account client will offer it.
class Sender : public ReportSender {
 public:
  bool HasSession() override { return session; }
  base::Result<ReportResult> SendReport(const base::Context&, const Report& r) override {
    // Recorded before the failure check, so sent counts attempts, not successes.
    sent.push_back(r);
    if (fail) return base::Fail(*fail);
    return ReportResult{.stored = true};
  }
  bool session = true;
  std::optional<base::Error> fail;
  std::vector<Report> sent;
};

// A server whose log goes to a file of its own.
class ReportRoutes : public ::testing::Test {
 protected:
  // The log has to be installed first, or lines the server writes while starting would miss the
  // file. The lambda reads sender_ when it is called, which lets a test sign in after the server
  // is up.
  void SetUp() override {
    auto installed = logging::Install(home_.dir().string());
    ASSERT_TRUE(installed.has_value());
    close_log_ = installed->close;
    log_path_ = installed->path;
    server_ = NewServer({.report_sender = [this] { return sender_; }});
  }
  // Runs even when SetUp stopped at its assertion, hence the check on close_log_. The server goes
  // first, while its log is still open.
  void TearDown() override {
    server_.reset();
    if (close_log_) (void)close_log_();
  }
  ResponseRecorder Send(std::string method, std::string path, std::string body = "") {
    ResponseRecorder w;
    Request r =
        Req(std::move(method), std::move(path), {{"Host", kHost}, {"X-Dovrik-Token", kLaunch}});
    r.SetBodyForTests(std::move(body));
    server_->Handler()(w, r);
    return w;
  }
  static base::Json Body(const ResponseRecorder& w) {
    return base::Json::parse(w.body(), nullptr, false);
  }
  std::string Log() { return testkit::ReadFile(log_path_); }

  testkit::TempConfigHome home_;
  std::function<base::Status()> close_log_;
  std::string log_path_;
  std::shared_ptr<Sender> sender_;
  std::shared_ptr<Server> server_;
};

TEST_F(ReportRoutes, TwentyFiveReportsInAMinuteLogTwentyAsSanitisedLines) {
  std::vector<std::string> statuses;
  for (int i = 0; i < 25; ++i) {
    auto w = Send("POST", "/api/clientlog",
                  R"({"kind":"render","where":"Panel\n","message":"boom )" + std::to_string(i) +
                      R"(\nline two","stack":"at x\u0000"})");
    statuses.push_back(Body(w).value("status", w.body()));
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "ok"), 20);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "throttled"), 5);
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("clientlog[render] Panel: boom 0 line two | stack: at x\n"));
  EXPECT_THAT(log, HasSubstr("clientlog[render] Panel: boom 19 line two"));
  EXPECT_THAT(log, Not(HasSubstr("boom 20")));

  // Blank messages are not counted; they would be throttled now if they were.
  EXPECT_EQ(Body(Send("POST", "/api/clientlog", R"({"message":" \n\t"})"))["status"], "ignored");
}

TEST_F(ReportRoutes, ClientLogRefusalsAndTheLineOfAnUnknownKind) {
  auto w = Send("POST", "/api/clientlog", R"({"kind":"weird","message":"m","where":""})");
  EXPECT_EQ(Body(w)["status"], "ok");
  // An unknown kind is logged as error, an empty place as a dash, and without a stack the part
  // after the bar is left out.
  EXPECT_THAT(Log(), HasSubstr("clientlog[error] -: m\n"));

  w = Send("POST", "/api/clientlog", R"({"message":")" + std::string(20 << 10, 'x') + R"("})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(Body(w)["error"], "request body too large");
  EXPECT_EQ(Send("POST", "/api/clientlog", "{").status(), 400);
  w = Send("GET", "/api/clientlog");
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.headers().Get("Allow"), "POST");
  w = Send("DELETE", "/api/report");
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.headers().Get("Allow"), "GET, POST");
}

TEST_F(ReportRoutes, SignedOutThePreviewShowsTheLogMaskedAndNothingIsSent) {
  logging::Printf("server: a line with the launch token {}", kLaunch);
  auto j = Body(Send("GET", "/api/report"));
  EXPECT_EQ(j["can_send"], false);
  EXPECT_EQ(j["reason"], "not_logged_in");
  EXPECT_EQ(j["log_path"], log_path_);
  EXPECT_EQ(j["platform"], "linux");
  EXPECT_EQ(j["truncated"], false);
  // The expected preview is the file with its launch token masked. It is read after the request,
  // so a preview that logged a line once its body was built would fail here.
  std::string log = Log();
  log.replace(log.find(kLaunch), kLaunch.size(), "[가림]");
  EXPECT_EQ(j["body"], log);
  EXPECT_EQ(Send("POST", "/api/report", R"({"kind":"render","summary":"x"})").body(),
            R"({"sent":false,"reason":"not_logged_in"})"
            "\n");

  // A longer log: the most recent 262,144 bytes from a line's beginning.
  for (int i = 0; i < 3000; ++i) logging::Printf("filler: {} {}", i, std::string(100, 'z'));
  // Each filler line is at least 111 bytes, so 3000 of them pass 333,000 and push the token's line
  // out of the tail. With nothing left to mask, the body is as long as the raw tail, which lets
  // the checks below find its start by counting back from the log's end.
  j = Body(Send("GET", "/api/report"));
  EXPECT_EQ(j["truncated"], true);
  std::string body = j["body"];
  EXPECT_LE(body.size(), 262144u);
  EXPECT_THAT(body, StartsWith(Log().substr(Log().size() - body.size(), 10)));
  EXPECT_EQ(Log()[Log().size() - body.size() - 1], '\n');
}

TEST_F(ReportRoutes, SendingGoesThroughTheSessionAndASessionLostIsNotAnError) {
  sender_ = std::make_shared<Sender>();
  logging::Printf("server: key sk-report-secret-123456 in a line");
  ASSERT_TRUE(config::UpdateSettings([](config::Settings& s) {
                s.tavily_api_key = "sk-report-secret-123456";
              }).has_value());
  EXPECT_EQ(Body(Send("GET", "/api/report"))["can_send"], true);
  auto w = Send("POST", "/api/report", R"({"kind":"render","summary":"TypeError: x"})");
  EXPECT_EQ(w.body(), R"({"sent":true,"stored":true})"
                      "\n");
  ASSERT_EQ(sender_->sent.size(), 1u);
  // Refers into the vector, which the next send may reallocate, so the checks through r must come
  // before it.
  const Report& r = sender_->sent[0];
  EXPECT_EQ(r.kind, "render");
  EXPECT_EQ(r.client, "desktop");
  EXPECT_EQ(r.platform, "linux");
  EXPECT_EQ(r.summary, "TypeError: x");
  EXPECT_THAT(r.body, HasSubstr("server: key [가림] in a line"));

  // A lost session must be recognised even inside another error. The plain error after it is a
  // real failure: a 502 and a log line.
  sender_->fail = base::Error::Wrap("report", mirel::ErrSessionExpired());
  EXPECT_EQ(Body(Send("POST", "/api/report", "{}"))["reason"], "not_logged_in");
  sender_->fail = base::Error("오류 보고 전송 500 Internal Server Error");
  w = Send("POST", "/api/report", "{}");
  EXPECT_EQ(w.status(), 502);
  EXPECT_THAT(Log(), HasSubstr("report: 전송 실패: 오류 보고 전송 500"));
  sender_->session = false;
  Send("POST", "/api/report", "{}");
  // One success and two failures reached the sender; the last request did not, as there was no
  // session.
  EXPECT_EQ(sender_->sent.size(), 3u);
}

// A report may leave the machine: a line that holds a credential nobody told us about is masked
// by its shape, in what the user previews and in what is sent.
TEST_F(ReportRoutes, CredentialsOfUnknownValuesAreMaskedByTheirShape) {
  // After a name and = or :, the value is masked up to a space, comma, semicolon or quote, and the
  // name, quotes and spacing stay, as does the Bearer scheme. Bare tokens are known by their
  // prefix. The last row must pass unchanged: desk-lamp contains sk-, secretary contains secret
  // and passwordless contains password, so a match inside a longer word must not count.
  struct Case {
    std::string line, want;
  } cases[] = {
      {"api_key=ak-1 more", "api_key=[가림] more"},
      {"API-KEY: 'Zx9q'", "API-KEY: '[가림]'"},
      {"apikey=q1w2e3", "apikey=[가림]"},
      {R"(access_token="at-77")", R"(access_token="[가림]")"},
      {"Refresh-Token : rt_9,next", "Refresh-Token : [가림],next"},
      {"oauth client_secret=cs-1;x", "oauth client_secret=[가림];x"},
      {"Password = hunter2 ok", "Password = [가림] ok"},
      {"x-dovrik-token: launch-xyz", "x-dovrik-token: [가림]"},
      {"Authorization: BEARER  eyJhbGciOi.x.y", "Authorization: BEARER  [가림]"},
      {"key sk-proj-Ab_1 end", "key [가림] end"},
      {"push ghp_abcDEF123 done", "push [가림] done"},
      {"(gho_16C7e42F292c) github_pat_11AB_cd", "([가림]) [가림]"},
      {"desk-lamp, a secretary and a passwordless login",
       "desk-lamp, a secretary and a passwordless login"},
  };
  for (const auto& c : cases) logging::Printf("probe: {}", c.line);
  sender_ = std::make_shared<Sender>();
  auto j = Body(Send("GET", "/api/report"));
  ASSERT_TRUE(j["body"].is_string());
  std::string preview = j["body"];
  ASSERT_EQ(Send("POST", "/api/report", R"({"kind":"bug","summary":"s"})").status(), 200);
  ASSERT_EQ(sender_->sent.size(), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_THAT(preview, HasSubstr("probe: " + c.want + "\n"));
    EXPECT_THAT(sender_->sent[0].body, HasSubstr("probe: " + c.want + "\n"));
  }
}

}  // namespace
}  // namespace dovrik::server
