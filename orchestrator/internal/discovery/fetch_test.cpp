/*
 * Drives the provider fetchers over real HTTP against a fake provider that each fixture test
 * starts anew. A test loads the fake with a model list or with queued raw answers, calls a
 * fetcher, then checks the parsed Listing or error and, in many cases, the requests the fake
 * recorded. Those recorded paths and headers prove how paging, authentication and refusal work,
 * since an address refused early must leave no request behind. The last two tests need no server
 * and call the chat filters and the loose JSON readers directly.
 */
#include "discovery/fetch.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "fake_provider.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"

namespace dovrik::discovery {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using testkit::IsOk;

const base::Context kFetchCtx = base::Context::Background();

class FetchTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no fetcher runs against a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }

  // The path follows the fake's address just as it would in a provider's base URL. The key is
  // fixed so that tests can compare the exact header it ends up in. An unknown provider becomes an
  // error instead of a call through a null pointer.
  base::Result<Listing> Fetch(std::string_view provider, const std::string& path) {
    const Fetcher* f = FetcherFor(provider);
    if (f == nullptr) return base::Fail(base::Error("no fetcher"));
    return (*f)(kFetchCtx, client_, fake_.BaseURL() + path, "sk-test-key");
  }
  // Keeps the listing's order, so ElementsAre on the result also checks that pages were joined in
  // the order they were asked.
  std::vector<std::string> IDs(const Listing& l) {
    std::vector<std::string> out;
    for (const auto& e : l.entries) out.push_back(e.model.ID);
    return out;
  }

  fakes::FakeProvider fake_;
  // Starts from the limits of a real check. A test may change them freely because gtest builds a
  // new fixture for each test.
  httpclient::Limits client_ = ClientLimits();
};

TEST_F(FetchTest, SinglePageProvidersReadTheirOwnMembers) {
  // One list serves four providers, so each reader must pick out its own members and ignore the
  // rest. The string and the null at the end are no models and must be skipped, which leaves four
  // entries from six elements.
  fake_.SetModelList({
      {{"id", "deepseek-x"},
       {"name", "DeepSeek X"},
       {"context_window", " 128000 "},
       {"input_modalities", {"text", "IMAGE", "audio"}}},
      {{"id", "kimi-z"},
       {"context_length", 262144},
       {"supports_image_in", true},
       {"supports_video_in", true}},
      {{"id", "MiniMax-M9"}},
      {{"id", "o3"}},
      "not an object",
      nullptr,
  });
  auto ds = Fetch("deepseek", "/v1");
  ASSERT_THAT(ds, IsOk());
  EXPECT_FALSE(ds->partial);
  ASSERT_EQ(ds->entries.size(), 4u);
  // The padded string " 128000 " is read as a number and "IMAGE" counts despite its case. "text"
  // sets no flag, and Video stays false because no modality names it.
  EXPECT_EQ(ds->entries[0].model, (Model{.ID = "deepseek-x",
                                         .Label = "DeepSeek X",
                                         .ContextWindow = 128000,
                                         .Vision = true,
                                         .Audio = true}));
  EXPECT_TRUE(ds->entries[3].chat);  // DeepSeek lists only chat models

  auto ks = Fetch("moonshot", "/v1");
  ASSERT_THAT(ks, IsOk());
  // Moonshot's window comes from context_length and its flags from separate booleans, not from a
  // modality array. The element has no name, so Label stays empty.
  EXPECT_EQ(ks->entries[1].model,
            (Model{.ID = "kimi-z", .ContextWindow = 262144, .Vision = true, .Video = true}));

  auto mm = Fetch("minimax", "/v1");
  ASSERT_THAT(mm, IsOk());
  std::vector<bool> chat;
  for (const auto& e : mm->entries) chat.push_back(e.chat);
  // Models that cannot chat stay in the listing and are only flagged, so all four places are
  // present and just MiniMax-M9 is true.
  EXPECT_THAT(chat, ElementsAre(false, false, true, false));

  auto oa = Fetch("openai", "/v1");
  ASSERT_THAT(oa, IsOk());
  EXPECT_TRUE(oa->entries[3].chat);
  EXPECT_EQ(oa->entries[0].model.Label, "");  // OpenAI's list has no label

  auto reqs = fake_.ListRequests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/v1/models");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk-test-key");
  EXPECT_EQ(reqs[0].Header("accept"), "application/json");
}

TEST_F(FetchTest, AnthropicPagesByAfterID) {
  std::vector<json> models;
  for (int i = 1; i <= 5; ++i) {
    // Image support is nested under capabilities and is true for odd numbers only, so claude-1
    // must get Vision and claude-2 must not.
    models.push_back({{"id", "claude-" + std::to_string(i)},
                      {"display_name", "Claude " + std::to_string(i)},
                      {"max_input_tokens", 200000},
                      {"capabilities", {{"image_input", {{"supported", i % 2 == 1}}}}}});
  }
  fake_.SetModelList(models);
  // Five models at two a page make pages of 2, 2 and 1, hence the three requests expected below
  // even though each asks for up to 1000.
  fake_.SetListPageSize(2);
  auto r = Fetch("anthropic", "/v1");
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(r->partial);
  EXPECT_THAT(IDs(*r), ElementsAre("claude-1", "claude-2", "claude-3", "claude-4", "claude-5"));
  EXPECT_EQ(
      r->entries[0].model,
      (Model{.ID = "claude-1", .Label = "Claude 1", .ContextWindow = 200000, .Vision = true}));
  EXPECT_FALSE(r->entries[1].model.Vision);
  auto reqs = fake_.ListRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v1/models?limit=1000");
  // The cursor is the last id of the page before: the first page ends in claude-2, so the second
  // is asked after it.
  EXPECT_EQ(reqs[1].path, "/v1/models?limit=1000&after_id=claude-2");
  EXPECT_EQ(reqs[0].Header("x-api-key"), "sk-test-key");
  EXPECT_EQ(reqs[0].Header("anthropic-version"), "2023-06-01");
  // The key travels in x-api-key alone; a bearer header beside it would show up here.
  EXPECT_EQ(reqs[0].Header("authorization"), "");
}

TEST_F(FetchTest, PagingStopsAtTenPagesAsPartial) {
  std::vector<json> anthropic, google, alibaba;
  // Twelve models at one a page need twelve requests, two more than kMaxPages. The fetcher must
  // return the ten it has and set partial, not fail.
  for (int i = 0; i < 12; ++i) {
    anthropic.push_back({{"id", "claude-" + std::to_string(i)}});
  }
  fake_.SetModelList(anthropic);
  fake_.SetListPageSize(1);
  auto a = Fetch("anthropic", "/v1");
  ASSERT_THAT(a, IsOk());
  EXPECT_TRUE(a->partial);
  EXPECT_EQ(a->entries.size(), 10u);
  EXPECT_EQ(fake_.ListRequests().size(), 10u);

  for (int i = 0; i < 12; ++i) {
    google.push_back({{"name", "models/gemini-" + std::to_string(i)},
                      {"supportedGenerationMethods", {"generateContent"}}});
  }
  // Clears the recorded requests so that the next count starts from zero. The page size of 1 stays
  // in force, as the ten single-model pages below show.
  fake_.Reset();
  fake_.SetModelList(google);
  auto g = Fetch("google", "/v1beta/openai");
  ASSERT_THAT(g, IsOk());
  EXPECT_TRUE(g->partial);
  EXPECT_EQ(g->entries.size(), 10u);
  // The "models/" prefix of the name is cut off to give the id.
  EXPECT_EQ(g->entries[0].model.ID, "gemini-0");
  auto greqs = fake_.ListRequests();
  ASSERT_EQ(greqs.size(), 10u);
  // Google's own list sits beside the OpenAI-style address, so "/openai" is dropped from the base
  // before "/models" is added.
  EXPECT_EQ(greqs[0].path, "/v1beta/models?pageSize=1000");
  EXPECT_EQ(greqs[1].path, "/v1beta/models?pageSize=1000&pageToken=page-1");
  EXPECT_EQ(greqs[0].Header("x-goog-api-key"), "sk-test-key");

  for (int i = 0; i < 12; ++i) alibaba.push_back({{"model", "qwen-" + std::to_string(i)}});
  fake_.Reset();
  fake_.SetModelList(alibaba);
  auto q = Fetch("alibaba", "/compatible-mode/v1");
  ASSERT_THAT(q, IsOk());
  EXPECT_TRUE(q->partial);
  EXPECT_EQ(q->entries.size(), 10u);
  auto qreqs = fake_.ListRequests();
  ASSERT_EQ(qreqs.size(), 10u);
  // The "/compatible-mode/v1" ending is exchanged for "/api/v1". Pages are numbered from 1, so the
  // tenth and last request asks for page_no=10.
  EXPECT_EQ(qreqs[0].path, "/api/v1/models?page_size=100&page_no=1");
  EXPECT_EQ(qreqs[9].path, "/api/v1/models?page_size=100&page_no=10");
}

TEST_F(FetchTest, AlibabaStopsAtTheTotalAndReadsChatFlags) {
  // A chat model needs both the TG capability and the function-calling feature, each compared
  // without regard to case. qwen-chat has both, qwen-no-tools lacks the feature and qwen-embed
  // lacks the capability.
  std::vector<json> models = {
      {{"model", "qwen-chat"},
       {"name", "Qwen Chat"},
       {"capabilities", {"tg"}},
       {"features", {"Function-Calling"}},
       {"model_info", {{"context_window", 131072}}},
       {"inference_metadata", {{"request_modality", {"Text", "Image", "Video"}}}}},
      {{"model", "qwen-no-tools"}, {"capabilities", {"TG"}}, {"features", {"json"}}},
      {{"model", "qwen-embed"}, {"capabilities", {"TE"}}, {"features", {"function-calling"}}},
  };
  fake_.SetModelList(models);
  fake_.SetListPageSize(2);
  // This call is refused before anything is sent, so the two requests counted at the end all
  // belong to the call after it.
  auto r = Fetch("alibaba", "/compatible-mode/v1/");
  ASSERT_FALSE(r) << "a trailing slash is the store's to remove";
  r = Fetch("alibaba", "/compatible-mode/v1");
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(r->partial);
  EXPECT_THAT(IDs(*r), ElementsAre("qwen-chat", "qwen-no-tools", "qwen-embed"));
  EXPECT_EQ(r->entries[0].model, (Model{.ID = "qwen-chat",
                                        .Label = "Qwen Chat",
                                        .ContextWindow = 131072,
                                        .Vision = true,
                                        .Video = true}));
  EXPECT_TRUE(r->entries[0].chat);
  EXPECT_FALSE(r->entries[1].chat);
  EXPECT_FALSE(r->entries[2].chat);
  EXPECT_EQ(fake_.ListRequests().size(), 2u);  // 2 + 1 reaches the total of 3
}

TEST_F(FetchTest, PagingEndsOnARepeatedCursorOrAnEmptyPage) {
  // has_more with the same last_id as the page was asked after: complete, not partial.
  fake_.EnqueueList(fakes::RawBody(200, R"({"data":[{"id":"a"}],"has_more":true,"last_id":"a"})"));
  // Page two was asked after "a" and names "a" again, so following it would repeat the same page
  // up to the limit. Its model b is still kept before the paging stops.
  fake_.EnqueueList(fakes::RawBody(200, R"({"data":[{"id":"b"}],"has_more":true,"last_id":"a"})"));
  auto a = Fetch("anthropic", "/v1");
  ASSERT_THAT(a, IsOk());
  EXPECT_FALSE(a->partial);
  EXPECT_THAT(IDs(*a), ElementsAre("a", "b"));

  fake_.EnqueueList(fakes::RawBody(200, R"({"models":[{"name":"models/x"}],"nextPageToken":"t"})"));
  // The same rule for Google: token "t" comes back unchanged, so y is kept and no third request is
  // made.
  fake_.EnqueueList(fakes::RawBody(200, R"({"models":[{"name":"models/y"}],"nextPageToken":"t"})"));
  auto g = Fetch("google", "/v1beta/openai");
  ASSERT_THAT(g, IsOk());
  EXPECT_FALSE(g->partial);
  EXPECT_THAT(IDs(*g), ElementsAre("x", "y"));

  // An empty page ends Alibaba's list even when the total says more.
  fake_.EnqueueList(fakes::RawBody(200, R"({"output":{"models":[{"model":"q"}],"total":50}})"));
  // One model of a claimed 50 has been seen. Trusting the total alone would keep asking until the
  // page limit and report the list as partial.
  fake_.EnqueueList(fakes::RawBody(200, R"({"output":{"models":[],"total":50}})"));
  auto q = Fetch("alibaba", "/compatible-mode/v1");
  ASSERT_THAT(q, IsOk());
  EXPECT_FALSE(q->partial);
  EXPECT_THAT(IDs(*q), ElementsAre("q"));
}

TEST_F(FetchTest, NativeBasesAreCheckedBeforeAnyRequest) {
  // Neither path has the ending its fetcher must replace, "/openai" for Google and
  // "/compatible-mode/v1" for Alibaba, so no list address can be derived from it.
  for (auto [provider, path] : {std::pair{"google", "/v1beta"}, std::pair{"alibaba", "/v1"}}) {
    auto r = Fetch(provider, path);
    ASSERT_FALSE(r) << provider;
    EXPECT_EQ(r.error().message(), kErrBadAddress) << provider;
  }
  EXPECT_TRUE(fake_.ListRequests().empty());
  EXPECT_EQ(FetcherFor("zhipu"), nullptr);
}

// A list the page can aim anywhere is only ever asked of a web server: a local file holding a
// valid list must not be read, nor any other scheme tried.
TEST_F(FetchTest, OnlyWebAddressesAreAsked) {
  testkit::TempDir dir("dovrik-discovery-");
  // The file is named "models" because the fetchers append "/models" to the base. A file URL that
  // got through would therefore find a valid list and succeed, which the test would notice.
  ASSERT_THAT(
      base::WriteFileAtomic(dir.path / "models", R"({"data":[{"id":"from-a-file"}]})", 0600),
      IsOk());
  // Keeps only host and port, so the other schemes point at the running fake and a request that
  // slipped through would be recorded. The forms without a scheme and the one with a leading space
  // must be refused, not repaired into an http address.
  std::string host = fake_.BaseURL().substr(std::string_view("http://").size());
  for (const std::string& base :
       {"file://" + dir.path.string(), "ftp://" + host + "/v1", "gopher://" + host + "/v1",
        "//" + host + "/v1", host + "/v1", " http://" + host + "/v1"}) {
    for (const char* provider : {"openai", "deepseek", "anthropic"}) {
      auto r = (*FetcherFor(provider))(kFetchCtx, client_, base, "sk-test-key");
      ASSERT_FALSE(r) << provider << " " << base;
      EXPECT_EQ(r.error().message(), kErrBadAddress) << provider << " " << base;
    }
  }
  EXPECT_TRUE(fake_.ListRequests().empty());
}

TEST_F(FetchTest, RefusedAnswersGiveTheirTexts) {
  struct Case {
    int status;
    std::string want;
  } cases[] = {
      {.status = 401, .want = "401 키가 거절됐어요(만료·삭제·오타)"},
      {.status = 403, .want = "403 키가 거절됐어요(만료·삭제·오타)"},
      {.status = 404, .want = "404 모델 목록 주소가 응답하지 않아요"},
      {.status = 429, .want = "429 요청이 많아 거절됐어요 — 잠시 뒤 다시 확인해 주세요"},
      {.status = 503, .want = "503 공급자 서버 오류"},
      {.status = 418, .want = "418 목록 조회가 거절됐어요"},
  };
  for (const auto& c : cases) {
    // The provider's answer repeats the key. The exact comparison below shows that none of that
    // body reaches the text people see.
    fake_.EnqueueList(fakes::Error(c.status, "sk-test-key is not valid"));
    auto r = Fetch("openai", "/v1");
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().message(), c.want);
    // The status also stays readable by type, so callers need not parse it out of the text.
    ASSERT_NE(r.error().As<statusError>(), nullptr);
    EXPECT_EQ(r.error().As<statusError>()->status, c.status);
  }
}

TEST_F(FetchTest, RedirectsAreNotFollowed) {
  fakes::Step moved = fakes::RawBody(302, "");
  // The target is the fake itself, so following the redirect would add a second recorded request.
  // The 302 instead becomes an ordinary refusal with the same general text as 418.
  moved.headers = {{"Location", fake_.BaseURL() + "/elsewhere/models"}};
  fake_.EnqueueList(moved);
  auto r = Fetch("openai", "/v1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "302 목록 조회가 거절됐어요");
  EXPECT_EQ(fake_.ListRequests().size(), 1u);
}

TEST_F(FetchTest, BodyCapIsFourMiB) {
  // Pads a valid list to exactly size bytes. The size must be at least that of head and tail
  // together, or the unsigned subtraction wraps around.
  auto body_of = [](std::size_t size) {
    std::string head = R"({"data":[{"id":"m"}],"pad":")";
    std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  fake_.EnqueueList(fakes::RawBody(200, body_of(kMaxListBytes)));
  auto ok = Fetch("openai", "/v1");
  ASSERT_THAT(ok, IsOk());
  EXPECT_THAT(IDs(*ok), ElementsAre("m"));
  // Still valid JSON, but one byte over the cap, so the refusal can only come from the size. The
  // answer of exactly kMaxListBytes above is accepted.
  fake_.EnqueueList(fakes::RawBody(200, body_of(kMaxListBytes + 1)));
  auto big = Fetch("openai", "/v1");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), kErrUnreadable);
  fake_.EnqueueList(fakes::RawBody(200, "<html>"));
  auto bad = Fetch("openai", "/v1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kErrUnreadable);
}

TEST_F(FetchTest, TransportFailuresAreToldApart) {
  // Silence past the request's time limit.
  fakes::Step hang;
  hang.hang = true;
  fake_.EnqueueList(hang);
  // Shortened so the test need not wait the usual 8 s; the error text is a constant and does not
  // change with the limit.
  client_.timeout = std::chrono::milliseconds(300);
  auto slow = Fetch("openai", "/v1");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), kErrTimeout);
  ASSERT_NE(slow.error().As<transportError>(), nullptr);
  EXPECT_TRUE(slow.error().As<transportError>()->isTimeout);

  // The check was cancelled while waiting.
  fake_.EnqueueList(hang);
  // Long enough that the cancellation, not the time limit, ends the request. Otherwise the text
  // would be kErrTimeout.
  client_.timeout = std::chrono::seconds(60);
  auto [ctx, cancel] = base::WithCancel(kFetchCtx);
  // Waits for the second recorded request, the first being the timed-out one above, so that cancel
  // hits a request already under way and not one still to be sent.
  std::jthread canceller([&] {
    if (fake_.WaitForListRequests(2, std::chrono::seconds(30))) cancel();
  });
  auto stopped = (*FetcherFor("openai"))(ctx, client_, fake_.BaseURL() + "/v1", "k");
  canceller.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), kErrCancelled);

  // Nobody listening.
  auto refused = (*FetcherFor("openai"))(kFetchCtx, client_, "http://127.0.0.1:1/v1", "k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kErrConnect);
}

// A known prefix is not enough: gpt-5.5 and o3 pass, while gpt-6, o1-pro and the realtime, codex
// and instruct variants do not. Case is ignored, as GPT-4.1 shows.
TEST(ChatTests, OpenAIAndGoogle) {
  struct Case {
    const char* id;
    bool chat;
  } openai[] = {{"gpt-5.5", true},
                {"o3", true},
                {"GPT-4.1", true},
                {"o1-pro", false},
                {"gpt-4o-realtime-preview", false},
                {"gpt-6", false},
                {"gpt-6-mini", false},
                {"omni-moderation-latest", false},
                {"o0-x", false},
                {"text-embedding-3-large", false},
                {"gpt-5-codex", false},
                {"gpt-3.5-turbo-instruct", false}};
  for (const auto& c : openai) EXPECT_EQ(openAIChat(c.id), c.chat) << c.id;
  // The method name matches in any case, and its presence is required but not sufficient: gemma-4
  // and the image and native-audio models are refused with this same list.
  std::vector<std::string> gen = {"countTokens", "GENERATECONTENT"};
  EXPECT_TRUE(googleChat("gemini-3.9-pro", gen));
  EXPECT_FALSE(googleChat("gemini-3.9-pro", {"embedContent"}));
  EXPECT_FALSE(googleChat("gemma-4", gen));
  EXPECT_FALSE(googleChat("gemini-3-flash-image", gen));
  EXPECT_FALSE(googleChat("gemini-2.5-flash-native-audio", gen));
}

// Whatever is no usable count reads as 0, the same as a missing one. 2147483647 is the largest
// value accepted; 3000000000 gives 0 and is neither clamped nor wrapped. Fractions are not
// truncated, and true does not count as 1.
TEST(JSONHelpers, CountReadsOnlyPositiveWholeNumbers) {
  struct Case {
    json in;
    std::int64_t want;
  } cases[] = {{" 128000 ", 128000},
               {128000, 128000},
               {1.5, 0},
               {-3, 0},
               {3000000000LL, 0},
               {"abc", 0},
               {0, 0},
               {"2147483647", 2147483647},
               {true, 0},
               {nullptr, 0},
               {"1.5", 0}};
  for (const auto& c : cases) EXPECT_EQ(count(&c.in), c.want) << c.in.dump();
  EXPECT_EQ(count(nullptr), 0);
  json nested = {{"a", {{"b", 7}}}, {"s", "x"}};
  // A null pointer counts as 0, so the result of field can be passed straight on without a check
  // for a missing member.
  EXPECT_EQ(count(field(nested, {"a", "b"})), 7);
  // The path runs into a string where an object is needed, which gives nullptr just like a missing
  // member.
  EXPECT_EQ(field(nested, {"s", "b"}), nullptr);
  EXPECT_EQ(field(nested, {"missing"}), nullptr);
  json mixed = {"a", 1, "", nullptr, "b"};
  // Elements that are no strings and empty strings are dropped; the others keep their order.
  EXPECT_THAT(strs(&mixed), ElementsAre("a", "b"));
}

}  // namespace
}  // namespace dovrik::discovery
