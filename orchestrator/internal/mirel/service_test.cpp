/*
 * Runs the service calls of TokenSource, the version check and the start-up profile sync against a
 * local fake of the service. The fixture gives each test its own configuration directory, a
 * running fake and a signed-in token source. Tests queue replies for a path or set the fake's
 * stored data, make the call, then check the result together with the requests the fake recorded.
 * Those records build up within a test, so later checks compare counts or look at the last
 * request.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/installkey.h"
#include "fake_mirel.h"
#include "mirel/tokens.h"
#include "mirel/version.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/result.h"

namespace dovrik::mirel {
namespace {

using json = nlohmann::json;
using ::testing::IsEmpty;
using testkit::HasErrorSubstr;
using testkit::IsError;
using testkit::IsOk;
using namespace std::chrono_literals;

// Has no deadline of its own, so the time limits set inside the calls are the ones that apply.
const auto kBg = base::Context::Background();

// The order in SetUp matters: the fake has to be listening before its address is handed to the
// token source, and the refresh token is saved before a test asks for an access token.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.Start());
    SignIn();
    src = std::make_unique<TokenSource>(
        TokenSourceOptions{.base_url = fake.BaseURL(), .config_dir = home.dir().string()});
  }
  // Puts a refresh token straight into the settings in place of the browser sign-in. A failed
  // ASSERT_THAT leaves this helper alone, not the test that called it.
  void SignIn() {
    std::string refresh = fake.IssueSession("민지", "minji@example.com");
    ASSERT_THAT(
        config::UpdateSettings([&](config::Settings& s) { s.mirel_refresh_token = refresh; }),
        IsOk());
  }
  // Both steps are needed: clearing the saved refresh token stops new access tokens, and
  // Invalidate drops the one that may still be cached.
  void SignOut() {
    ASSERT_THAT(config::UpdateSettings([](config::Settings& s) { s.mirel_refresh_token.clear(); }),
                IsOk());
    src->Invalidate();
  }
  // Must name the same file as TokenSource::catalogPath.
  std::filesystem::path CachePath() const { return home.dir() / "plan-models.json"; }

  // Members are destroyed in reverse order, so the token source goes first, then the fake, and the
  // configuration directory last.
  testkit::TempConfigHome home;
  fakes::FakeMirel fake;
  std::unique_ptr<TokenSource> src;
};

// Runs the version check through good, odd and broken replies. Only the status, the target, the
// address and the enforced flag are spelled out in the rows.
TEST_F(ServiceTest, VersionPolicy) {
  struct Case {
    const char* name;
    std::optional<fakes::MirelStep> step;
    VersionInfo want;
  };
  // The fake serves plain http; the address it names must still be https on its host.
  const std::string on_service =
      "https://" + fake.BaseURL().substr(fake.BaseURL().find("://") + 3) + "/dl/x";
  // A row without a step gets the fake's standard reply, which is "ok".
  std::vector<Case> cases = {
      {.name = "unknown status text",
       .step = fakes::MirelStep{.body = R"({"enforced":true,"status":"deprecated",
                                  "min_supported":"1.4.0","download_url":")" +
                                        on_service + R"("})"},
       .want =
           {.status = "unknown", .target = "1.4.0", .download_url = on_service, .enforced = true}},
      {.name = "a download address off the service is left out",
       .step = fakes::MirelStep{.body = R"({"status":"ok","download_url":"https://dl/x"})"},
       .want = {.status = "ok"}},
      {.name = "unsupported",
       .step = fakes::MirelStep{.body = R"({"enforced":true,"status":"unsupported"})"},
       .want = {.status = "unsupported", .enforced = true}},
      {.name = "ok", .want = {.status = "ok"}},
      {.name = "server error",
       .step = fakes::MirelStep{.status = 503, .body = "{}"},
       .want = {.status = "unknown"}},
      {.name = "not JSON",
       .step = fakes::MirelStep{.body = "<html>"},
       .want = {.status = "unknown"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.step) fake.Enqueue("/client/version", *c.step);
    // The added "/" checks that a base with a trailing slash still reaches "/client/version" and
    // not "//client/version".
    VersionInfo got = FetchVersionInfo(kBg, fake.BaseURL() + "/");
    // The build's version is not known when the table is written, so it is filled in here.
    c.want.current = config::BuildVersion();
    // VersionInfo has no comparison operator, so the JSON forms are compared, which covers all its
    // fields at once.
    EXPECT_EQ(got.ToJson(), c.want.ToJson());
  }
  EXPECT_THAT(fake.Problems(), IsEmpty());
  EXPECT_FALSE(fake.RequestsTo("/client/version")[0].Header("x-dovrik-version").empty());
  EXPECT_TRUE(fake.RequestsTo("/client/version")[0].Header("authorization").empty());

  // Starting and stopping a second fake gives a well-formed address where nothing listens any
  // more, so this takes the connection failure path and not a bad status.
  fakes::FakeMirel closed;
  ASSERT_TRUE(closed.Start());
  std::string addr = closed.BaseURL();
  closed.Stop();
  EXPECT_EQ(FetchVersionInfo(kBg, addr).status, "unknown");
}

// Only the configured service answers: a redirect elsewhere gets nothing and changes nothing.
TEST_F(ServiceTest, VersionPolicyFollowsNoRedirect) {
  fakes::FakeMirel elsewhere;
  ASSERT_TRUE(elsewhere.Start());
  // This answer differs from "unknown" and from not enforced, so following the redirect would show
  // in the result as well as in the request log.
  elsewhere.Enqueue("/client/version",
                    fakes::MirelStep{.body = R"({"enforced":true,"status":"unsupported",
                                       "download_url":")" +
                                             elsewhere.BaseURL() + R"(/dl"})"});
  // 302 and 307 are both tried because clients may treat them differently: a 307 keeps the method,
  // while a 302 may change it.
  for (int status : {302, 307}) {
    fake.Enqueue(
        "/client/version",
        fakes::MirelStep{.status = status,
                         .body = "",
                         .headers = {{"Location", elsewhere.BaseURL() + "/client/version"}}});
    VersionInfo got = FetchVersionInfo(kBg, fake.BaseURL());
    EXPECT_EQ(got.status, "unknown") << status;
    EXPECT_FALSE(got.enforced) << status;
    EXPECT_EQ(got.download_url, "") << status;
  }
  EXPECT_THAT(elsewhere.RequestsTo("/client/version"), IsEmpty());
}

// The window opens the download address: only the service's own https address counts.
TEST(DownloadOnService, HttpsOnTheServicesHostAndPort) {
  const struct {
    const char* url;
    const char* base;
    bool want;
  } cases[] = {
      {"https://svc.example/dl/1.2", "https://svc.example", true},
      {"https://SVC.example:443/dl", "https://svc.example:443/", true},
      {"HTTPS://svc.example/dl", "https://svc.example/", true},
      {"https://127.0.0.1:9/dl", "http://127.0.0.1:9", true},
      {"http://svc.example/dl", "https://svc.example", false},
      {"https://other.example/dl", "https://svc.example", false},
      {"https://svc.example.other/dl", "https://svc.example", false},
      {"https://svc.example@other/dl", "https://svc.example", false},
      {"https://svc.example:8443/dl", "https://svc.example", false},
      {"javascript:alert(1)", "https://svc.example", false},
      {"", "https://svc.example", false},
      {"https://svc.example/dl", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadOnService(c.url, c.base), c.want) << c.url;
}

TEST_F(ServiceTest, RenderDocument) {
  auto doc = src->RenderDocument(kBg, "docx", R"({"title":"보고서"})");
  ASSERT_THAT(doc, IsOk());
  EXPECT_TRUE(doc->bytes.starts_with("PK"));
  EXPECT_EQ(doc->note, "hosted");
  auto sent = fake.RequestsTo("/v1/documents")[0];
  // The exact text is compared, which shows that the spec went in as an object and not as a quoted
  // string.
  EXPECT_EQ(sent.body, R"({"format":"docx","spec":{"title":"보고서"}})");
  EXPECT_THAT(fake.Problems(), IsEmpty());

  // want is the whole error message, since the loop compares it with IsError and not with a part
  // of it.
  struct Case {
    const char* name;
    std::string format = "pptx";
    std::optional<fakes::MirelStep> step;
    std::string want;
  };
  // The format row has no step because that call ends before a request; a queued reply would be
  // left over for the next row. "PK!" has the right start but is one byte short of the four
  // required.
  std::vector<Case> cases = {
      {.name = "format", .format = "xlsx", .want = "지원하지 않는 형식: xlsx"},
      {.name = "three bytes",
       .step = fakes::MirelStep{.body = "PK!"},
       .want = "문서가 아닌 응답(3바이트)"},
      {.name = "an HTML page",
       .step = fakes::MirelStep{.body = "<html></html>"},
       .want = "문서가 아닌 응답(13바이트)"},
      {.name = "refused",
       .step = fakes::MirelStep{.status = 422, .body = "  bad spec \n"},
       .want = "문서 렌더 422 Unprocessable Entity: bad spec"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.step) fake.Enqueue("/v1/documents", *c.step);
    EXPECT_THAT(src->RenderDocument(kBg, c.format, "{}"), IsError(c.want));
  }

  // A refused token is dropped: the next call refreshes.
  std::size_t refreshes = fake.RequestsTo("/auth/refresh").size();
  // RenderDocument does not retry after a 401. The first call fails and drops the token, the
  // second succeeds with a new one, so exactly one refresh is added to the count taken before.
  fake.Enqueue("/v1/documents", {.status = 401, .body = R"({"detail":"expired"})"});
  EXPECT_THAT(src->RenderDocument(kBg, "docx", "{}"), HasErrorSubstr("문서 렌더 401"));
  EXPECT_THAT(src->RenderDocument(kBg, "docx", "{}"), IsOk());
  EXPECT_EQ(fake.RequestsTo("/auth/refresh").size(), refreshes + 1);

  SignOut();
  // The message gains a prefix, but the wrapped error must still be recognised as ErrNoSession.
  auto none = src->RenderDocument(kBg, "docx", "{}");
  EXPECT_THAT(none, IsError("미렐 세션: 미렐 계정으로 로그인하지 않았어요"));
  EXPECT_TRUE(none.error().Is(ErrNoSession()));
}

TEST_F(ServiceTest, CatalogIsKeptForWhenTheServiceIsDown) {
  // The off-peak prices are half the normal ones, so a mix-up between the two sets would show. The
  // code lane is closed although the model is marked for code, which keeps the two flags apart.
  json catalog = {{"models",
                   {{{"id", "plan-pro"},
                     {"label", "Pro"},
                     {"chat", true},
                     {"code", true},
                     {"vision", false},
                     {"rates",
                      {{"input", 0.5},
                       {"cache_hit", 0.1},
                       {"output", 2},
                       {"offpeak", {{"input", 0.25}, {"cache_hit", 0.05}, {"output", 1}}}}}}}},
                  {"peak_hours_utc", {1, 2}},
                  {"lanes", {{"chat", true}, {"code", false}}}};
  fake.Set("models", catalog);
  PlanCatalog got = src->Catalog(kBg);
  ASSERT_EQ(got.models.size(), 1u);
  EXPECT_FALSE(got.AllowsCode());
  ASSERT_TRUE(got.models[0].rates && got.models[0].rates->offpeak);
  EXPECT_EQ(got.models[0].rates->offpeak->output, 1);
  struct stat st {};
  ASSERT_EQ(::stat(CachePath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the kept copy is readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // Compared as parsed values, so the indentation and key order of the file do not matter, and 2
  // equals 2.0.
  EXPECT_EQ(json::parse(testkit::ReadFile(CachePath())), catalog);

  // The failed request makes the call read the file written a moment ago, so this also checks that
  // the peak hours survive the round trip.
  fake.Enqueue("/plan/models", {.status = 503, .body = "{}"});
  PlanCatalog cached = src->Catalog(kBg);
  EXPECT_EQ(cached.models.size(), 1u);
  EXPECT_EQ(cached.peak_hours, (std::vector<int>{1, 2}));

  // The older form of the file: a bare list of models, so no lanes and the code lane allowed.
  testkit::WriteFile(CachePath(), R"([{"id":"old","label":"Old","chat":true,"code":true}])");
  fake.Enqueue("/plan/models", {.status = 500, .body = ""});
  PlanCatalog old = src->Catalog(kBg);
  ASSERT_EQ(old.models.size(), 1u);
  EXPECT_EQ(old.models[0].id, "old");
  EXPECT_TRUE(old.AllowsCode());

  // An empty answer replaces the kept copy; a later failure then finds nothing.
  fake.Set("models", {{"models", json::array()}});
  EXPECT_TRUE(src->Catalog(kBg).models.empty());
  fake.Enqueue("/plan/models", {.status = 500, .body = ""});
  EXPECT_TRUE(src->Catalog(kBg).models.empty());

  // With neither a session nor a file, the result is an empty catalog and not an error.
  std::filesystem::remove(CachePath());
  SignOut();
  EXPECT_TRUE(src->Catalog(kBg).models.empty());
}

TEST_F(ServiceTest, PlanBudgetRetriesOnceAfterA401) {
  // Takes a token first, so that the 401 meets a cached one and the retry has to replace it.
  ASSERT_THAT(src->Token(kBg), IsOk());
  fake.Enqueue("/plan/usage", {.status = 401, .body = "{}"});
  auto b = src->PlanUsageBudget(kBg);
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(b->week.cap_milli, 100000);
  // One refused request and one retry. The second part below adds two more, which makes four and
  // shows that a repeated 401 is not tried a third time.
  EXPECT_EQ(fake.RequestsTo("/plan/usage").size(), 2u);

  fake.Enqueue("/plan/usage", {.status = 401, .body = "{}"});
  fake.Enqueue("/plan/usage", {.status = 401, .body = "{}"});
  EXPECT_THAT(src->PlanUsageBudget(kBg),
              IsError("플랜 사용량을 확인하지 못했습니다. 다시 시도해 주세요"));
  EXPECT_EQ(fake.RequestsTo("/plan/usage").size(), 4u);

  SignOut();
  EXPECT_THAT(src->PlanUsageBudget(kBg),
              IsError("플랜 검토 예산을 확인하려면 미렐 로그인이 필요합니다"));
}

// Each row sets the account's profile and the local settings, runs the sync, and checks the push,
// the returned settings and the stored ones.
TEST_F(ServiceTest, StartupProfileSync) {
  struct Case {
    const char* name;
    json account;  // null: empty
    std::string local_callname;
    std::string local_instructions;
    bool pushed;
    Profile want;
  };
  // The first row has an empty account and padded local text, the second nothing but blanks, and
  // the third values on both sides. In the second, nothing is pushed but the settings still
  // change, from "   " to "".
  std::vector<Case> cases = {
      {.name = "empty account takes the trimmed local call name",
       .local_callname = "  민지 ",
       .pushed = true,
       .want = {.callname = "민지"}},
      {.name = "blanks only push nothing and are stored empty",
       .local_callname = "   ",
       .local_instructions = "\n",
       .pushed = false,
       .want = {}},
      {.name = "the account wins over different local values",
       .account = {{"callname", "하늘"}, {"instructions", "짧게"}},
       .local_callname = "민지",
       .pushed = false,
       .want = {.callname = "하늘", .instructions = "짧게"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key carries the address that SignIn used, so this is the profile of the signed-in
    // account.
    fake.Set("profile:minji@example.com", c.account);
    auto s = config::UpdateSettings([&](config::Settings& st) {
      st.user_callname = c.local_callname;
      st.user_instructions = c.local_instructions;
    });
    ASSERT_THAT(s, IsOk());
    // The fake's request log spans all rows, so the PATCH requests are counted before and after
    // the sync, and the difference belongs to this row.
    std::size_t patches = 0;
    for (const auto& r : fake.RequestsTo("/auth/me")) patches += r.method == "PATCH";
    // *s holds the untrimmed values just saved, as at start-up.
    auto got = SyncProfile(kBg, src.get(), *s);
    ASSERT_THAT(got, IsOk());
    std::size_t after = 0;
    for (const auto& r : fake.RequestsTo("/auth/me")) after += r.method == "PATCH";
    EXPECT_EQ(after - patches, c.pushed ? 1u : 0u);
    EXPECT_EQ(got->user_callname, c.want.callname);
    EXPECT_EQ(got->user_instructions, c.want.instructions);
    // Read back from disk, because updating just the returned copy would pass the checks above.
    auto stored = config::LoadSettings();
    EXPECT_EQ(stored->user_callname, c.want.callname);
    EXPECT_EQ(stored->user_instructions, c.want.instructions);
  }
  // Without a token source the sync succeeds and leaves the settings alone. Once signed out, with
  // a source present, it has to fail instead.
  EXPECT_THAT(SyncProfile(kBg, nullptr, config::Settings{}), IsOk());
  SignOut();
  auto none = SyncProfile(kBg, src.get(), config::Settings{});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrNoSession()));
}

TEST_F(ServiceTest, PullAndSaveProfile) {
  fake.Set("profile:minji@example.com", {{"callname", "민지"}, {"instructions", ""}});
  auto pulled = src->PullProfile(kBg);
  EXPECT_FALSE(pulled.error);
  EXPECT_EQ(config::LoadSettings()->user_callname, "민지");
  // Equal values are not written again.
  struct stat before {};
  // The inode shows whether the file was replaced: a save that moves a new file into place would
  // change st_ino, so equal numbers mean the second pull wrote nothing.
  ASSERT_EQ(::stat(home.settings().c_str(), &before), 0);
  EXPECT_FALSE(src->PullProfile(kBg).error);
  struct stat after {};
  ASSERT_EQ(::stat(home.settings().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  auto saved = src->SaveProfile(kBg, {.callname = "하늘", .instructions = "존댓말"});
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ(saved->callname, "하늘");
  // back() is the PATCH just sent; the earlier entries for this path are the GETs of the pulls.
  EXPECT_EQ(fake.RequestsTo("/auth/me").back().body,
            R"({"callname":"하늘","instructions":"존댓말"})");
  // A reply with a detail shows that text. The next one, "oops", is not JSON, so the message falls
  // back to the status line.
  fake.Enqueue("/auth/me", {.status = 422, .body = R"({"detail":"호칭이 너무 길어요"})"});
  EXPECT_THAT(src->SaveProfile(kBg, {}), IsError("프로필 저장 실패: 호칭이 너무 길어요"));
  fake.Enqueue("/auth/me", {.status = 500, .body = "oops"});
  EXPECT_THAT(src->SaveProfile(kBg, {}), IsError("프로필 저장 실패: 500 Internal Server Error"));
  fake.Enqueue("/auth/me", {.status = 503, .body = ""});
  EXPECT_THAT(src->FetchProfile(kBg), IsError("프로필 조회 503 Service Unavailable"));
  EXPECT_THAT(fake.Problems(), IsEmpty());
}

TEST_F(ServiceTest, Report) {
  auto r = src->SendReport(kBg, {.kind = "bug",
                                 .client = "desktop",
                                 .app_version = "1.0.0",
                                 .platform = "windows",
                                 .summary = "멈춤",
                                 .body = "log"});
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->stored);
  // Compared as text, so the order of the keys in the report's to_json is checked too.
  EXPECT_EQ(fake.RequestsTo("/client/report")[0].body,
            R"({"kind":"bug","client":"desktop","app_version":"1.0.0","platform":"windows",)"
            R"("summary":"멈춤","body":"log"})");
  fake.Enqueue("/client/report", {.status = 500, .body = ""});
  // The empty report is sent like another one; the error comes from the queued 500.
  EXPECT_THAT(src->SendReport(kBg, {}), IsError("오류 보고 전송 500 Internal Server Error"));
}

TEST_F(ServiceTest, Subscription) {
  // currentPeriodEnd and scheduled are null here so that the comparison below covers unset
  // optional fields.
  fake.Set("subscription", {{"plan", "pro"},
                            {"amount", 9900},
                            {"subscription",
                             {{"plan", "pro"},
                              {"amount", 9900},
                              {"status", "active"},
                              {"nextBillingAt", "2027-01-01T00:00:00Z"},
                              {"currentPeriodEnd", nullptr},
                              {"hasCard", true},
                              {"cardCompany", "국민"},
                              {"cardNumber", "1234"},
                              {"failureCount", 0},
                              {"maxAttempts", 3},
                              {"retryIntervalDays", 2},
                              {"scheduled", nullptr}}}});
  auto info = src->FetchSubscription(kBg);
  ASSERT_THAT(info, IsOk());
  ASSERT_TRUE(info->subscription);
  EXPECT_EQ(info->subscription->cardCompany, "국민");
  base::OrderedJson j;
  to_json(j, *info);
  // Decoding and encoding must give back the fake's record in full, so a field missing from either
  // function, or a null that was dropped, fails here.
  EXPECT_EQ(json::parse(j.dump()), fake.Get("subscription"));

  // A 401 leaves no cached token behind.
  std::size_t refreshes = fake.RequestsTo("/auth/refresh").size();
  fake.Enqueue("/plan/subscription", {.status = 401, .body = "{}"});
  auto expired = src->FetchSubscription(kBg);
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().Is(ErrSessionExpired()));
  // Asking for a token now makes the fake see one more refresh, which proves that the refused
  // token was dropped.
  ASSERT_THAT(src->Token(kBg), IsOk());
  EXPECT_EQ(fake.RequestsTo("/auth/refresh").size(), refreshes + 1);

  struct Case {
    json link;
    std::string want;  // "" for success
  };
  // The second row shows that the scheme may be in capitals. An empty url has its own message,
  // apart from the one for links that are present but refused.
  std::vector<Case> cases = {
      {{{"url", "https://billing.example.com/manage?u=1"}}, ""},
      {{{"url", "HTTPS://billing.example.com/manage"}}, ""},
      {{{"url", "http://billing.example.com/manage"}}, "구독 관리 링크가 올바르지 않아요"},
      {{{"url", "javascript:alert(1)"}}, "구독 관리 링크가 올바르지 않아요"},
      {{{"url", "https:///nohost"}}, "구독 관리 링크가 올바르지 않아요"},
      {{{"url", "https://user@evil.example/"}}, "구독 관리 링크가 올바르지 않아요"},
      {{{"url", ""}}, "구독 링크를 받지 못했어요"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.dump());
    fake.Set("link", c.link);
    auto got = src->SubscribeLink(kBg);
    if (c.want.empty()) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, IsError(c.want));
    }
  }
  fake.Enqueue("/subscribe/link", {.status = 409, .body = R"({"detail":"no plan"})"});
  // An error from this path shows the status and the service's detail together, unlike a failed
  // profile save, which shows the detail alone.
  EXPECT_THAT(src->SubscribeLink(kBg), IsError("구독 링크 409 Conflict: no plan"));
  // The POST has no body, so it must not claim a content type.
  EXPECT_TRUE(fake.RequestsTo("/subscribe/link")[0].Header("content-type").empty());

  // Being signed out is told apart from the expired session above: ErrNoSession here,
  // ErrSessionExpired after a 401.
  SignOut();
  auto none = src->FetchSubscription(kBg);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrNoSession()));
}

}  // namespace
}  // namespace dovrik::mirel
