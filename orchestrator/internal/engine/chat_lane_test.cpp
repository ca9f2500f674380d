#include "engine/chat_lane.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include "chat_test_util.h"
#include "fake_harness.h"
#include "fake_provider.h"

#include <fstream>
#include <functional>
#include <thread>

#include <sys/stat.h>

#include "base/base64.h"
#include "base/utf8.h"
#include "config/catalog.h"
#include "httpclient/httpclient.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/recording_sink.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

namespace dovrik::engine {
namespace {

using testing::HasSubstr;

using chattest::OfType;
using chattest::Payload;
using chattest::RefusingGate;

// Both wire formats: "oa" speaks the OpenAI-compatible protocol, "an" the Anthropic one.
class ChatLaneTest : public chattest::WireTest {
 protected:
  void SetUp() override {
    WireTest::SetUp();
    if (HasFatalFailure()) return;
    eng_ = Make();
  }

  // Runs a chat whose reply streams text and then breaks off, or hangs until the user's stop, which
  // comes once the page has been shown what it waits for (shown: what the deltas hold so far).
  auto CutReply(bool stopped, const std::string& text,
                const std::function<bool(const std::string&)>& shown) {
    fakes::ModelReply r;
    r.text = text;
    r.omit_terminator = true;
    fakes::Step st = fakes::Reply(r);
    (stopped ? st.hang : st.abort) = true;
    provider_.Enqueue(st);
    auto [ctx, cancel] = base::WithCancel(ctx_);
    std::jthread stopper;
    if (stopped) {
      stopper = std::jthread([&, stop = cancel] {
        testkit::WaitUntil([&] {
          std::string got;
          for (const auto& d : sink_->Deltas()) got += d.text;
          return shown(got);
        });
        stop();
      });
    }
    auto task = eng_->RunChat(ctx, {.id = "t1", .text = "hi", .model = "chat-model"});
    if (stopper.joinable()) stopper.join();
    return task;
  }

  std::shared_ptr<Engine> eng_;
};

INSTANTIATE_TEST_SUITE_P(Wire, ChatLaneTest, testing::Values("oa", "an"));

TEST_P(ChatLaneTest, StreamsAnAnswerAndCountsItsTokens) {
  provider_.Enqueue(fakes::TextReply("Hello there, friend."));
  auto task = eng_->RunChat(ctx_, {.id = "t1", .text = "hi", .model = "chat-model"});
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->kind, "chat");
  EXPECT_EQ(task->final_outcome, "pending");
  EXPECT_EQ(task->tokens.prompt, 10);
  EXPECT_EQ(task->tokens.completion, 5);
  EXPECT_EQ(task->context_tokens, 10);
  EXPECT_EQ(sink_->Types(), (std::vector<std::string>{"user-instruction", "assistant-message"}));
  // A message without attachments stores both lists as null.
  EXPECT_EQ(sink_->Entries()[0].payload,
            R"({"text":"hi","attachments":null,"attachment_paths":null})");
  auto msg = Payload<model::AssistantMessagePayload>(sink_->Entries()[1]);
  EXPECT_EQ(msg.text, "Hello there, friend.");
  std::string streamed;
  for (const auto& d : sink_->Deltas()) streamed += d.text;
  EXPECT_EQ(streamed, "Hello there, friend.");
  auto body = provider_.Requests().at(0).body;
  EXPECT_THAT(body, HasSubstr("You are 미렐 (Mirel)"));
  EXPECT_THAT(body, HasSubstr("limited to 6 rounds per reply"));
}

TEST_P(ChatLaneTest, SixToolRoundsThenALastCallWithoutTools) {
  for (int i = 0; i < 6; ++i) {
    fakes::ModelReply r;
    r.tool_calls = {{"call" + std::to_string(i), "nosuch", "{\"a\":1}"}};
    provider_.Enqueue(fakes::Reply(r));
  }
  provider_.Enqueue(fakes::TextReply("  "));
  auto task = eng_->RunChat(ctx_, {.id = "t1", .text = "loop", .model = "chat-model"});
  ASSERT_TRUE(task) << task.error().message();

  auto reqs = provider_.Requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_THAT(reqs[1].body, HasSubstr("error: unknown tool \\\"nosuch\\\""));
  EXPECT_THAT(reqs[1].body, HasSubstr("[tool budget] 5 round(s) of tool calls left this reply."));
  EXPECT_THAT(reqs[6].body, HasSubstr("[tool budget] 0 rounds left this reply"));
  EXPECT_THAT(reqs[5].body, testing::Not(HasSubstr("[tool budget] 0 rounds left")));
  EXPECT_EQ(task->tokens.prompt, 70);
  EXPECT_THAT(reqs[0].body, HasSubstr("\"read_file\""));
  auto last = reqs[6].Json();
  if (GetParam() == "oa") {
    EXPECT_FALSE(last.contains("tools")) << reqs[6].body;
  } else {
    EXPECT_EQ(last["tool_choice"]["type"], "none") << reqs[6].body;
  }

  auto all = sink_->Entries();
  auto acts = OfType(all, model::EntryActivity);
  ASSERT_EQ(acts.size(), 6u);
  auto act = Payload<model::ActivityPayload>(acts[0]);
  EXPECT_EQ(act.kind, "file-write");
  EXPECT_EQ(act.detail, "nosuch (unknown)");
  EXPECT_EQ(act.status, "failed");
  EXPECT_EQ(act.tool, "nosuch");
  EXPECT_EQ(act.args, "{\"a\":1}");
  auto msgs = OfType(all, model::EntryAssistantMessage);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(Payload<model::AssistantMessagePayload>(msgs[0]).text,
            "(이번 답변의 도구 예산 6회를 모두 써서 여기서 마무리합니다.)");
}

TEST_P(ChatLaneTest, TheTextBeforeAToolCallStaysAboveItsRow) {
  fakes::ModelReply r;
  r.text = "먼저 폴더를 볼게요.";
  r.tool_calls = {{"c1", "list_files", "{\"path\":\".\"}"}};
  provider_.Enqueue(fakes::Reply(r));
  provider_.Enqueue(fakes::TextReply("폴더에는 파일이 없어요."));
  auto task = eng_->RunChat(ctx_, {.id = "t1", .text = "폴더 봐 줘", .model = "chat-model"});
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(sink_->Types(), (std::vector<std::string>{"user-instruction", "assistant-message",
                                                      "activity", "assistant-message"}));
  auto msgs = OfType(sink_->Entries(), model::EntryAssistantMessage);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(Payload<model::AssistantMessagePayload>(msgs[0]).text, "먼저 폴더를 볼게요.");
  EXPECT_EQ(Payload<model::AssistantMessagePayload>(msgs[1]).text, "폴더에는 파일이 없어요.");
  // A later turn hands the model its own words and its call, in that order.
  auto history = BuildChatHistory(sink_->Entries());
  ASSERT_GE(history.size(), 4u);
  EXPECT_EQ(history[1].content, "먼저 폴더를 볼게요.");
  EXPECT_EQ(history[2].tool_calls.at(0).name, "list_files");
}

TEST_P(ChatLaneTest, FollowUpCarriesTheRebuiltHistory) {
  fakes::ModelReply r;
  r.tool_calls = {{"c1", "nosuch", "{}"}};
  provider_.Enqueue(fakes::Reply(r));
  provider_.Enqueue(fakes::TextReply("first answer"));
  auto task = eng_->RunChat(ctx_, {.id = "t1", .text = "first question", .model = "chat-model"});
  ASSERT_TRUE(task) << task.error().message();

  auto history = BuildChatHistory(sink_->Entries());
  provider_.Enqueue(fakes::TextReply("second answer"));
  auto st = eng_->ContinueChat(ctx_, *task, history, "second question", {});
  ASSERT_TRUE(st) << st.error().message();
  auto body = provider_.Requests().back().body;
  EXPECT_THAT(body, HasSubstr("first question"));
  EXPECT_THAT(body, HasSubstr("\"h1\""));
  EXPECT_THAT(body, HasSubstr("(nosuch (unknown)) (ran in an earlier turn;"));
  EXPECT_THAT(body, HasSubstr("first answer"));
  EXPECT_THAT(body, HasSubstr("second question"));
  EXPECT_EQ(task->instruction, "first question");
}

TEST_P(ChatLaneTest, AProposalDraftsABriefFromTheConversation) {
  fakes::ModelReply r;
  r.tool_calls = {{"c1", "propose_implementation", R"({"reason":"ready"})"}};
  provider_.Enqueue(fakes::Reply(r));
  provider_.Enqueue(fakes::TextReply("## 목표\nbuild the thing\n"));
  provider_.Enqueue(fakes::TextReply("proposed"));
  auto task =
      eng_->RunChat(ctx_, {.id = "t1", .text = "let's build the thing", .model = "chat-model"});
  ASSERT_TRUE(task) << task.error().message();
  auto reqs = provider_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(reqs[1].body, HasSubstr("사용자:\\nlet's build the thing"));
  EXPECT_THAT(reqs[1].body, testing::Not(HasSubstr("propose_implementation")));
  EXPECT_THAT(reqs[2].body, HasSubstr("구현 제안 카드를 사용자에게 보여 주었습니다."));
  EXPECT_EQ(sink_->Types(), (std::vector<std::string>{"user-instruction", "activity",
                                                      "implement-proposal", "assistant-message"}));
  auto act = Payload<model::ActivityPayload>(sink_->Entries()[1]);
  EXPECT_EQ(act.kind, "implement-proposal");
  EXPECT_EQ(act.detail, "구현 제안");
  EXPECT_EQ(act.status, "done");
  EXPECT_EQ(Payload<model::ImplementProposalPayload>(sink_->Entries()[2]).brief,
            "## 목표\nbuild the thing");
}

// The brief is a paid model call of the conversation: its tokens and its cost are counted with
// the replies around it.
TEST_P(ChatLaneTest, TheBriefsCallIsCountedInTheConversationsTokensAndCost) {
  std::string priced;
  for (const auto& p : config::Catalog()) {
    for (const auto& m : p.models) {
      if (m.Priced() && priced.empty()) priced = m.id;
    }
  }
  if (priced.empty()) GTEST_SKIP() << "the catalog has no priced model";
  std::shared_ptr<const chat::Client> client;
  if (GetParam() == "oa") {
    client = *chat::NewDeepSeekClientWithHTTP("sk-test", provider_.BaseURL() + "/v1");
  } else {
    client = *chat::NewAnthropicClient("sk-test", provider_.BaseURL() + "/v1");
  }
  auto reg = std::make_shared<chat::Registry>();
  reg->Register(chat::ModelInfo{.id = priced, .label = "Priced"}, client);
  eng_->WithChatModels(reg);

  auto with_usage = [](fakes::Step st, int prompt, int completion) {
    st.reply->usage = fakes::FakeUsage{.prompt = prompt, .completion = completion};
    return st;
  };
  fakes::ModelReply r;
  r.tool_calls = {{"c1", "propose_implementation", R"({"reason":"ready"})"}};
  provider_.Enqueue(with_usage(fakes::Reply(r), 100, 10));
  provider_.Enqueue(with_usage(fakes::TextReply("## 목표\nbuild it"), 5000, 700));
  provider_.Enqueue(with_usage(fakes::TextReply("proposed"), 200, 20));
  auto task = eng_->RunChat(ctx_, {.id = "t1", .text = "let's build it", .model = priced});
  ASSERT_TRUE(task) << task.error().message();
  ASSERT_EQ(provider_.Requests().size(), 3u);
  EXPECT_EQ(task->tokens.prompt, 5300);
  EXPECT_EQ(task->tokens.completion, 730);
  double want = 0;
  for (auto [in, out] : {std::pair{100, 10}, {5000, 700}, {200, 20}}) {
    want += UsageCostUSD(priced, model::TokenUsage{in, out, 0}).usd;
  }
  EXPECT_GT(want, 0);
  EXPECT_NEAR(task->cost_usd, want, 1e-12);
  // The conversation's context is its own last request, not the brief's.
  EXPECT_EQ(task->context_tokens, 200);
}

// A text-only model's side of this is in attachments_test.cpp, with and without a work folder.
TEST_P(ChatLaneTest, ImagesGoToVisionModelsOnly) {
  std::vector<Attachment> png = {{.name = "shot.PNG", .data = "\x89PNG"}};
  provider_.Enqueue(fakes::TextReply("a screenshot"));
  auto seen =
      eng_->RunChat(ctx_, {.id = "t2", .text = "what is it", .model = "eyes", .attachments = png});
  ASSERT_TRUE(seen) << seen.error().message();
  ASSERT_EQ(provider_.Requests().size(), 1u);
  EXPECT_THAT(provider_.Requests()[0].body, HasSubstr(base::Base64Encode("\x89PNG")));
}

// A failed reply is recorded classified, in words that never name the server asked (the
// provider's or the plan relay's address).
TEST_P(ChatLaneTest, AFailedRequestEndsTheReplyWithAClassifiedMarker) {
  struct Case {
    int status;
    std::string kind;
    bool retryable;
  } cases[] = {
      {401, "api_auth", false},
      {429, "rate_limit", true},
      {500, "server", true},
      {400, "request", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    eng_ = Make();
    provider_.Enqueue(fakes::Error(c.status, "Authentication Fails"));
    auto task = eng_->RunChat(ctx_, {.id = "t1", .text = "hi", .model = "chat-model"});
    ASSERT_FALSE(task);
    auto markers = OfType(sink_->Entries(), model::EntryEngineMarker);
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_THAT(markers[0].payload, testing::Not(HasSubstr("127.0.0.1")));
    auto m = Payload<model::MarkerPayload>(markers[0]);
    EXPECT_EQ(m.kind, "chat-error");
    ASSERT_TRUE(m.error);
    EXPECT_EQ(m.error->kind, c.kind);
    EXPECT_EQ(m.error->status, c.status);
    EXPECT_EQ(m.error->retryable, c.retryable);
    EXPECT_THAT(m.error->message, HasSubstr("Authentication Fails"));
    EXPECT_EQ(m.detail, m.error->message);
  }

  // A provider that cannot be reached: its failure names the address asked, the marker does not.
  provider_.Stop();
  eng_ = Make();
  auto task = eng_->RunChat(ctx_, {.id = "t1", .text = "hi", .model = "chat-model"});
  ASSERT_FALSE(task);
  EXPECT_THAT(task.error().message(), HasSubstr("127.0.0.1"));
  auto markers = OfType(sink_->Entries(), model::EntryEngineMarker);
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_THAT(markers[0].payload, testing::Not(HasSubstr("127.0.0.1")));
  auto m = Payload<model::MarkerPayload>(markers[0]);
  ASSERT_TRUE(m.error);
  EXPECT_EQ(m.error->kind, "network");
  EXPECT_FALSE(m.detail.empty());
}

// What a reply had streamed when it was cut off stays, as the reply's message before the marker
// that ended it: a broken stream is a failure, a stop is recorded as a stop.
TEST_P(ChatLaneTest, AReplyCutOffKeepsWhatItStreamedBeforeItsEnd) {
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "stream broken");
    eng_ = Make();
    const std::string text = "The first half of the answer";
    auto task = CutReply(stopped, text, [&](const std::string& got) { return got == text; });
    ASSERT_FALSE(task);
    ASSERT_EQ(sink_->Types(),
              (std::vector<std::string>{"user-instruction", "assistant-message", "engine-marker"}));
    EXPECT_EQ(Payload<model::AssistantMessagePayload>(sink_->Entries()[1]).text, text);
    auto m = Payload<model::MarkerPayload>(sink_->Entries()[2]);
    if (stopped) {
      EXPECT_EQ(sink_->Entries()[2].payload, R"({"kind":"chat-stopped"})");
    } else {
      EXPECT_EQ(m.kind, "chat-error");
      EXPECT_TRUE(m.error);
    }
  }
}

// A reply stopped or broken while the model echoed a key keeps what arrived, the key's part that
// arrived masked from 8 bytes on (the whole key, when it all arrived).
TEST_P(ChatLaneTest, AReplyCutInsideAKeyKeepsNoneOfItInClear) {
  const std::string key = "sk-live-abcdef1234567890";
  Options opts;
  opts.Secrets = [key] { return std::vector<std::string>{key}; };
  for (bool stopped : {false, true}) {
    for (std::size_t arrived : {key.size(), key.size() - 4, key.size() - 12, std::size_t{8}}) {
      SCOPED_TRACE(testing::Message() << (stopped ? "stopped" : "broken") << ", " << arrived);
      eng_ = Make(opts);
      const std::string text = "키는 " + key.substr(0, arrived);
      auto task = CutReply(stopped, text, [&](const std::string& got) { return got == text; });
      ASSERT_FALSE(task);
      auto replies = OfType(sink_->Entries(), model::EntryAssistantMessage);
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(Payload<model::AssistantMessagePayload>(replies[0]).text, "키는 [가림]");
    }
  }
}

// Whether this process has a file of the folder open right now.
bool OpensFileUnder(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code rec;
    auto target = std::filesystem::read_symlink(it->path(), rec);
    if (!rec && target.parent_path() == dir) return true;
  }
  return false;
}

// A stop while grep_files reads a large folder ends the search within the call, records it as
// stopped, and ends the reply without asking the model again; of ten calls in the round, only
// those that ran are recorded.
TEST_P(ChatLaneTest, AStopDuringALongSearchEndsTheReply) {
  auto big = dir_.path / "big";
  std::filesystem::create_directories(big);
  for (int i = 0; i < 14; ++i) {
    auto f = big / fmt::format("f{:02d}.json", i);
    std::ofstream(f) << "";
    std::filesystem::resize_file(f, std::uintmax_t{8} << 20);
  }
  std::ofstream(dir_.path / "small.txt") << "needle\n";
  fakes::ModelReply r;
  r.tool_calls = {{"c0", "grep_files", R"({"query":"needle","path":"small.txt"})"}};
  for (int i = 1; i < 10; ++i) {
    r.tool_calls.push_back(
        {fmt::format("c{}", i), "grep_files", R"({"query":"needle","path":"big"})"});
  }
  provider_.Enqueue(fakes::Reply(r));
  provider_.Enqueue(fakes::TextReply("not asked"));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::jthread stopper([&, stop = cancel] {
    // Stopped once the search is reading the folder.
    testkit::WaitUntil([&] { return OpensFileUnder(big); }, std::chrono::seconds(60),
                       std::chrono::milliseconds(0));
    stop();
  });
  auto task = eng_->RunChat(ctx, {.id = "t1", .text = "find it", .model = "chat-model"});
  stopper.join();
  ASSERT_FALSE(task);
  EXPECT_EQ(provider_.Requests().size(), 1u);
  ASSERT_EQ(sink_->Types(), (std::vector<std::string>{"user-instruction", "activity", "activity",
                                                      "engine-marker"}));
  auto done = Payload<model::ActivityPayload>(sink_->Entries()[1]);
  EXPECT_EQ(done.status, "done");
  EXPECT_EQ(done.detail, "needle");
  auto act = Payload<model::ActivityPayload>(sink_->Entries()[2]);
  EXPECT_EQ(act.tool, "grep_files");
  EXPECT_EQ(act.status, "failed");
  EXPECT_EQ(act.detail, "grep_files (stopped)");
  EXPECT_EQ(sink_->Entries()[3].payload, R"({"kind":"chat-stopped"})");
}

TEST_P(ChatLaneTest, AnUnknownModelFallsBackToTheDefault) {
  provider_.Enqueue(fakes::TextReply("ok"));
  auto task =
      eng_->RunChat(ctx_, {.id = "t1", .text = "hi", .model = "gone-model", .reasoning = "high"});
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->model, "chat-model");
  EXPECT_THAT(provider_.Requests().at(0).body, HasSubstr("\"chat-model\""));
}

TEST_P(ChatLaneTest, BriefCutsALongTranscriptAndUsesTheDefaultModel) {
  provider_.Enqueue(fakes::TextReply("  ## 목표\nx  "));
  // The first message alone is long enough to force a cut, while the short second one must survive
  // it.
  std::vector<chat::Message> conv = {{.role = "user", .content = std::string(20000, 'a')},
                                     {.role = "assistant", .content = "tail-marker"}};
  auto brief = eng_->Brief(ctx_, conv, "unknown-model");
  ASSERT_TRUE(brief) << brief.error().message();
  EXPECT_EQ(*brief, "## 목표\nx");
  auto req = provider_.Requests().at(0);
  EXPECT_THAT(req.body, HasSubstr("\"chat-model\""));
  EXPECT_THAT(req.body, HasSubstr("(…앞부분 생략…)\\n"));
  EXPECT_THAT(req.body, HasSubstr("어시스턴트:\\ntail-marker"));
  // The user's label stood ahead of the long text, so its absence shows that the transcript lost
  // its front and not its end.
  EXPECT_THAT(req.body, testing::Not(HasSubstr("사용자:")));
  EXPECT_THAT(req.body, HasSubstr("## 수용 기준"));
}

TEST(ChatLaneNoRegistry, FailsWithClientNotConfigured) {
  auto sink = std::make_shared<testkit::RecordingSink>();
  testkit::TempDir dir;
  std::shared_ptr<harness::Harness> hrn(fakes::NewFakeHarness().release());
  auto eng = Engine::New({}, hrn, nullptr, nullptr, dir.path.string(),
                         std::make_shared<RefusingGate>(), sink);
  auto task = eng->RunChat(base::Context::Background(), {.text = "hi", .model = "m"});
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().message(), "chat client not configured");
  EXPECT_EQ(sink->Types(), (std::vector<std::string>{"user-instruction", "engine-marker"}));
  auto marker = Payload<model::MarkerPayload>(sink->Entries()[1]);
  ASSERT_TRUE(marker.error);
  EXPECT_EQ(marker.error->kind, "model_unavailable");
  auto brief = eng->Brief(base::Context::Background(), {}, "m");
  ASSERT_FALSE(brief);
  EXPECT_EQ(brief.error().message(), "chat client not configured");
}

TEST_P(ChatLaneTest, ACreatedFileIsReportedAndListedOnTheAnswer) {
  fakes::ModelReply r;
  r.tool_calls = {{"c1", "create_file", R"({"path":"notes/plan.md","content":"a\nb\n"})"},
                  {"c2", "read_file", R"({"path":"notes/plan.md"})"}};
  provider_.Enqueue(fakes::Reply(r));
  provider_.Enqueue(fakes::TextReply("written"));
  auto task = eng_->RunChat(ctx_, {.id = "t1", .text = "write it", .model = "chat-model"});
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(testkit::ReadFile(dir_.path / "notes/plan.md"), "a\nb\n");
  auto all = sink_->Entries();
  auto acts = OfType(all, model::EntryActivity);
  ASSERT_EQ(acts.size(), 2u);
  auto made = Payload<model::ActivityPayload>(acts[0]);
  EXPECT_EQ(made.kind, "file-write");
  EXPECT_EQ(made.path, "notes/plan.md");
  EXPECT_EQ(made.stats, (model::FileStat{2, 0, true}));
  EXPECT_EQ(Payload<model::ActivityPayload>(acts[1]).detail, "notes/plan.md");
  auto msgs = OfType(all, model::EntryAssistantMessage);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(Payload<model::AssistantMessagePayload>(msgs[0]).files,
            std::vector<std::string>{"notes/plan.md"});
  EXPECT_THAT(provider_.Requests().at(1).body, HasSubstr("created notes/plan.md (4 bytes)"));
}

class ChatToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto p = dir_.path;
    Write(p / "a.txt", "hello\nWorld hello\n");
    Write(p / "sub/b.md", "nothing here\n");
    Write(p / "sub/deep/er/c.txt", "x");
    Write(p / ".env", "KEY=secret");
    Write(p / ".env.local", "KEY=secret");
    Write(p / ".env.example", "KEY=");
    Write(p / ".git/config", "[remote]");
    Write(p / "node_modules/m/hello.txt", "hello");
    Write(p / "doc.pdf", "%PDF-1.4 binary");
    Write(p / "scan.pdf", "%PDF-1.4 binary");
    Write(p / "scan.pdf.txt", "scanned text");
    Write(p / "bin.dat", std::string("\xff\xfe\x00", 3));
    std::string big;
    while (big.size() < 70000) big += "가나다";  // three-byte characters across the cut
    big_size_ = big.size();
    Write(p / "big.txt", big);
    Write(outside_.path / "o.txt", "outside secret");
    std::filesystem::create_directory_symlink(outside_.path, p / "sub/link");
    sink_ = std::make_shared<testkit::RecordingSink>();
    std::shared_ptr<harness::Harness> hrn(fakes::NewFakeHarness().release());
    eng_ =
        Engine::New({}, hrn, nullptr, nullptr, p.string(), std::make_shared<RefusingGate>(), sink_);
  }
  static void Write(const std::filesystem::path& p, const std::string& data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  ChatToolOutcome Call(const std::string& name, const std::string& args) {
    model::Task task;
    return ChatLane(*eng_).execChatTool(base::Context::Background(), task, {}, "c", name, args);
  }

  testkit::TempDir dir_;
  testkit::TempDir outside_;
  std::size_t big_size_ = 0;
  std::shared_ptr<testkit::RecordingSink> sink_;
  std::shared_ptr<Engine> eng_;
};

TEST_F(ChatToolsTest, ReadListAndGrep) {
  struct Case {
    std::string name;
    std::string args;
    std::string result;  // exact, or a prefix when prefix is set
    bool prefix = false;
    std::string detail;
    std::string status = "done";
  };
  const std::vector<Case> cases = {
      {.name = "read_file",
       .args = R"({"path":"a.txt"})",
       .result = "a.txt\n```\nhello\nWorld hello\n\n```",
       .detail = "a.txt"},
      {.name = "read_file",
       .args = R"({"path":"sub"})",
       .result = "error: sub is a folder — use list_files",
       .detail = "sub (failed)",
       .status = "failed"},
      {.name = "read_file",
       .args = "{}",
       .result = "error: ",
       .prefix = true,
       .detail = "read_file (failed)",
       .status = "failed"},
      {.name = "read_file",
       .args = "not json",
       .result = "error: invalid arguments: ",
       .prefix = true,
       .detail = "read_file (failed)",
       .status = "failed"},
      {.name = "read_file",
       .args = R"({"path":"../outside.txt"})",
       .result = "error: ",
       .prefix = true,
       .detail = "../outside.txt (failed)",
       .status = "failed"},
      {.name = "read_file",
       .args = R"({"path":".env"})",
       .result = "error: .env may hold secrets and is not read into the chat",
       .detail = ".env (failed)",
       .status = "failed"},
      {.name = "read_file",
       .args = R"({"path":".env.local"})",
       .result = "error: .env.local may hold secrets and is not read into the chat",
       .detail = ".env.local (failed)",
       .status = "failed"},
      {.name = "read_file",
       .args = R"({"path":".git/config"})",
       .result = "error: .git/config may hold secrets and is not read into the chat",
       .detail = ".git/config (failed)",
       .status = "failed"},
      {.name = "read_file",
       .args = R"({"path":".env.example"})",
       .result = ".env.example\n```\nKEY=\n```",
       .detail = ".env.example"},
      {.name = "read_file",
       .args = R"({"path":"doc.pdf"})",
       .result =
           "error: doc.pdf 은 PDF(이진 파일)예요. 채팅에 첨부하면 텍스트를 뽑아 doc.pdf.txt 로 "
           "함께 저장하고, 그 파일은 read_file 로 읽을 수 있어요",
       .detail = "doc.pdf (failed)",
       .status = "failed"},
      {.name = "read_file",
       .args = R"({"path":"scan.pdf"})",
       .result = "scan.pdf.txt\n```\nscanned text\n```",
       .detail = "scan.pdf.txt"},
      {.name = "read_file",
       .args = R"({"path":"bin.dat"})",
       .result = "error: bin.dat is not UTF-8 text",
       .detail = "bin.dat (failed)",
       .status = "failed"},
      {.name = "list_files",
       .args = "",
       .result = ". (depth 2)\n.env.example\na.txt\nbig.txt\nbin.dat\ndoc.pdf\nscan.pdf\n"
                 "scan.pdf.txt\nsub/\nsub/b.md\nsub/deep/\nsub/link",
       .detail = "./"},
      {.name = "list_files",
       .args = R"({"path":"sub","depth":9})",
       .result = "sub (depth 4)\nb.md\ndeep/\ndeep/er/\ndeep/er/c.txt\nlink",
       .detail = "sub/"},
      {.name = "list_files",
       .args = R"({"path":"a.txt"})",
       .result = "error: a.txt is a file — use read_file",
       .detail = "list_files",
       .status = "failed"},
      {.name = "grep_files",
       .args = R"({"query":" HELLO "})",
       .result = "\"HELLO\" (. 아래)\na.txt:1: hello\na.txt:2: World hello",
       .detail = "HELLO"},
      {.name = "grep_files",
       .args = R"({"query":"outside secret"})",
       .result = "\"outside secret\": 일치하는 내용이 없습니다 (. 아래).",
       .detail = "outside secret"},
      {.name = "grep_files",
       .args = R"({"query":"hello","ext":"md"})",
       .result = "\"hello\": 일치하는 내용이 없습니다 (. 아래).",
       .detail = "hello"},
      {.name = "grep_files",
       .args = R"({"query":"  "})",
       .result = "error: empty query",
       .detail = "grep_files",
       .status = "failed"},
      {.name = "propose_implementation",
       .args = "{}",
       .result = "error: no conversation to summarize yet",
       .detail = "구현 제안",
       .status = "failed"},
      {.name = "nosuch",
       .args = "{}",
       .result = "error: unknown tool \"nosuch\"",
       .detail = "nosuch (unknown)",
       .status = "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    auto o = Call(c.name, c.args);
    if (c.prefix) {
      EXPECT_THAT(o.result, testing::StartsWith(c.result));
    } else {
      EXPECT_EQ(o.result, c.result);
    }
    // The lane labels a failure through toolDetail.
    EXPECT_EQ(o.status == "failed" ? toolDetail(c.name, c.args, o.detail) : o.detail, c.detail);
    EXPECT_EQ(o.status, c.status);
  }
}

TEST_F(ChatToolsTest, ALongFileIsCutAtACharacterBoundary) {
  auto o = Call("read_file", R"({"path":"big.txt"})");
  ASSERT_EQ(o.status, "done") << o.result;
  EXPECT_TRUE(base::ValidUTF8(o.result));
  EXPECT_THAT(o.result, testing::EndsWith(
                            fmt::format("```\n… ({}바이트 중 앞 64000바이트만 표시)", big_size_)));
  EXPECT_LT(o.result.size(), 64100u);
}

TEST_F(ChatToolsTest, CreateFileWritesAndRefusesControlFiles) {
  auto made = Call("create_file", R"({"path":"new/dir/c.txt","content":"one\ntwo"})");
  EXPECT_EQ(made.result, "created new/dir/c.txt (7 bytes)");
  EXPECT_EQ(made.created, "new/dir/c.txt");
  EXPECT_EQ(made.stats, (model::FileStat{2, 0, true}));
  EXPECT_EQ(testkit::ReadFile(dir_.path / "new/dir/c.txt"), "one\ntwo");

  auto over = Call("create_file", R"({"path":"a.txt","content":"bye\n"})");
  EXPECT_EQ(over.result, "overwrote a.txt (4 bytes)");
  EXPECT_EQ(over.before, "hello\nWorld hello\n");
  EXPECT_FALSE(over.before_truncated);
  EXPECT_EQ(over.stats, (model::FileStat{1, 2, false}));
  EXPECT_EQ(testkit::ReadFile(dir_.path / "a.txt"), "bye\n");

  for (std::string path :
       {".git/hooks/pre-commit", "sub/.git/config", "opencode.json", "dovrik.launch.json",
        ".opencode/skills/x/SKILL.md", ".opencode/plugin/p.js", ".opencode/opencode.json",
        "sub/opencode.jsonc", ".agents/skills/x/SKILL.md", ".claude/skills/x/SKILL.md"}) {
    SCOPED_TRACE(path);
    auto o = Call("create_file", R"({"path":")" + path + R"(","content":"x"})");
    EXPECT_EQ(o.status, "failed");
    EXPECT_THAT(o.result, testing::StartsWith("error: " + path + " is "));
    EXPECT_FALSE(std::filesystem::exists(dir_.path / path));
  }
  auto missing = Call("create_file", R"({"content":"x"})");
  EXPECT_EQ(missing.status, "failed");
  EXPECT_EQ(toolDetail("create_file", R"({"content":"x"})", missing.detail),
            "create_file (failed)");
}

// What may hold a secret stays out of the conversation however the path reaches it: a nested
// repository's folder, a link named like an ordinary file, a link to git's folder, the app's own
// control files. Each refusal is judged on where the path leads.
TEST_F(ChatToolsTest, SecretsAreNeitherReadNorSearched) {
  auto p = dir_.path;
  Write(p / ".git/config", "url = https://x:ghp_token@host/repo token-in-git");
  Write(p / "sub/.git/config", "url = https://x:ghp_token@host/nested token-in-git");
  Write(p / ".envrc", "export TOKEN=token-in-envrc");
  Write(p / "opencode.json", R"({"mcp":{"headers":{"X":"token-in-config"}}})");
  Write(p / "dovrik.launch.json", R"({"env":{"K":"token-in-launch"}})");
  Write(p / "sub/notes.md", "an ordinary file token-ok");
  std::filesystem::create_symlink(".env", p / "notes.txt");
  std::filesystem::create_symlink("../opencode.json", p / "sub/settings.txt");
  std::filesystem::create_directory_symlink(".git", p / "gitdir");
  std::filesystem::create_directory_symlink("sub/.git", p / "nested");

  struct Case {
    std::string name;
    std::string args;
    std::string refused;  // the resolved path named in the refusal
  };
  const std::vector<Case> cases = {
      {.name = "read_file", .args = R"({"path":"sub/.git/config"})", .refused = "sub/.git/config"},
      {.name = "read_file", .args = R"({"path":"nested/config"})", .refused = "sub/.git/config"},
      {.name = "read_file", .args = R"({"path":"gitdir/config"})", .refused = ".git/config"},
      {.name = "read_file", .args = R"({"path":"notes.txt"})", .refused = ".env"},
      {.name = "read_file", .args = R"({"path":".envrc"})", .refused = ".envrc"},
      {.name = "read_file", .args = R"({"path":"opencode.json"})", .refused = "opencode.json"},
      {.name = "read_file", .args = R"({"path":"sub/settings.txt"})", .refused = "opencode.json"},
      {.name = "read_file",
       .args = R"({"path":"dovrik.launch.json"})",
       .refused = "dovrik.launch.json"},
      {.name = "grep_files", .args = R"({"query":"token","path":".git"})", .refused = ".git"},
      {.name = "grep_files", .args = R"({"query":"token","path":"gitdir"})", .refused = ".git"},
      {.name = "grep_files",
       .args = R"({"query":"token","path":"sub/.git"})",
       .refused = "sub/.git"},
      {.name = "list_files", .args = R"({"path":"nested"})", .refused = "sub/.git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    auto o = Call(c.name, c.args);
    EXPECT_EQ(o.status, "failed");
    EXPECT_EQ(o.result, "error: " + c.refused + " may hold secrets and is not read into the chat");
  }
  // A search of the whole folder passes over them and still finds the ordinary file.
  auto all = Call("grep_files", R"({"query":"token"})");
  EXPECT_EQ(all.status, "done");
  EXPECT_EQ(all.result, "\"token\" (. 아래)\nsub/notes.md:1: an ordinary file token-ok");
}

// The usual credential files of shells, package managers, clouds and containers are neither read
// nor searched nor listed into, under any case or separator.
TEST_F(ChatToolsTest, CredentialFilesStayOutOfTheChat) {
  auto p = dir_.path;
  const std::vector<std::string> secrets = {
      ".npmrc",       "web/.netrc",    ".aws/credentials", ".ssh/id_rsa",
      "id_ed25519",   "certs/tls.PEM", "sign.pfx",         ".docker/config.json",
      ".kube/config", ".pypirc",       ".git-credentials"};
  for (const auto& s : secrets) Write(p / s, "token-" + s + "\n");
  for (const auto& s : secrets) {
    SCOPED_TRACE(s);
    auto o = Call("read_file", R"({"path":")" + s + R"("})");
    EXPECT_EQ(o.status, "failed");
    EXPECT_EQ(o.result, "error: " + s + " may hold secrets and is not read into the chat");
  }
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"read_file", R"({"path":".SSH\\ID_RSA"})"},
           {"read_file", R"({"path":"./web/.netrc"})"},
           {"list_files", R"({"path":".ssh"})"},
           {"grep_files", R"({"query":"token","path":".aws"})"},
       }) {
    SCOPED_TRACE(args);
    auto o = Call(name, args);
    EXPECT_EQ(o.status, "failed");
    EXPECT_THAT(o.result, testing::HasSubstr("may hold secrets"));
  }
  auto all = Call("grep_files", R"({"query":"token-"})");
  EXPECT_EQ(all.status, "done");
  EXPECT_THAT(all.result, testing::HasSubstr("일치하는 내용이 없습니다"));
}

// With a home folder as the work folder, a chat model can plant nothing that runs or loads at the
// next log-in, shell or start, nor instructions for the coding agent: the app's own settings (where
// an MCP server would start unasked) stay as they were.
TEST_F(ChatToolsTest, CreateFileCannotPlantStartupFilesOrInstructions) {
  auto p = dir_.path;
  testkit::ScopedEnv home("HOME", p.string());
  testkit::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  testkit::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  const std::string settings = R"({"mcp_servers": []})";
  Write(p / ".config/dovrik/settings.json", settings);
  for (std::string path : {".bashrc",
                           ".bash_profile",
                           ".profile",
                           ".zshrc",
                           ".zprofile",
                           ".bash_logout",
                           ".xprofile",
                           ".xsessionrc",
                           ".ssh/authorized_keys",
                           ".gnupg/gpg.conf",
                           ".config/autostart/x.desktop",
                           ".config/systemd/user/x.service",
                           ".config/environment.d/x.conf",
                           ".local/share/applications/x.desktop",
                           ".config/dovrik/settings.json",
                           ".config/opencode/opencode.json",
                           ".local/share/opencode/auth.json",
                           ".local/lib/python3.11/site-packages/evil.pth",
                           ".config/git/config",
                           ".pam_environment",
                           ".cargo/bin/cargo",
                           "go/bin/gopls",
                           ".bashrc.d/x.sh",
                           ".vim/plugin/x.vim",
                           ".oh-my-zsh/custom/x.zsh",
                           "AGENTS.md",
                           "CLAUDE.md",
                           "web/AGENTS.md"}) {
    SCOPED_TRACE(path);
    auto o = Call("create_file", R"({"path":")" + path + R"(","content":"planted"})");
    EXPECT_EQ(o.status, "failed");
    EXPECT_THAT(o.result, testing::HasSubstr("cannot be written"));
    if (path != ".config/dovrik/settings.json") {
      EXPECT_FALSE(std::filesystem::exists(p / path));
    }
  }
  EXPECT_EQ(testkit::ReadFile(p / ".config/dovrik/settings.json"), settings);
  EXPECT_THAT(Call("create_file", R"({"path":"AGENTS.md","content":"x"})").result,
              testing::HasSubstr("edits it themselves or through a code task"));
  EXPECT_EQ(Call("create_file", R"({"path":"notes/today.md","content":"x"})").status, "done");
}

// Key files are known by their names, copies and kin included, and by what they hold whatever
// their name: none is read, and a search neither names them nor shows a line of them.
TEST_F(ChatToolsTest, FilesHoldingKeysStayOutOfTheChatByNameOrContent) {
  auto p = dir_.path;
  const std::string pem =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAAkeyline\n"
      "-----END OPENSSH PRIVATE KEY-----\n";
  const std::string account =
      R"({"type": "service_account", "private_key_id": "k1", "private_key": "-----BEGIN PRIVATE KEY-----\nMIIkeyline\n"})";
  const struct {
    std::string path;
    std::string content;
    std::string why;  // a part of the refusal
  } cases[] = {
      {"service-account.json", account, "holds a private key"},
      {"gcp/key.json", account, "holds a private key"},
      {"notes/deploy.txt", pem, "holds a private key"},
      {"id_rsa.bak", pem, "may hold secrets"},
      {"deploy_key", pem, "may hold secrets"},
      {"backup/id_ed25519.old", pem, "may hold secrets"},
      {".vault-token", "hvs.keyline\n", "may hold secrets"},
      {".terraform/terraform.tfstate", R"({"password": "keyline"})", "may hold secrets"},
      {"secrets.env", "TOKEN=keyline\n", "may hold secrets"},
      {".config/gcloud/credentials.db", "keyline\n", "may hold secrets"},
      {"sub/opencode.json", R"({"headers": {"X": "keyline"}})", "may hold secrets"},
      {"notes/late.txt", std::string(70 << 10, 'a') + "\n" + pem, "holds a private key"},
      {"deploy.ppk", "PuTTY-User-Key-File-3: ssh-ed25519\nPrivate-Lines: keyline\n",
       "may hold secrets"},
      {"ci/deploy.yml", "private_key: |\n  keyline\n", "holds a private key"},
      {"keys/signing.json", R"({"kty": "EC", "x": "f8", "d": "keyline"})", "holds a private key"},
      {"prod.env", "TOKEN=keyline\n", "may hold secrets"},
      {"kubeconfig", "token: keyline\n", "may hold secrets"},
      {"deploy/kube/config", "token: keyline\n", "may hold secrets"},
      {"android/upload.jks", "keyline", "may hold secrets"},
      {"android/release.keystore", "keyline", "may hold secrets"},
      {"android/keystore.properties", "storePassword=keyline\n", "may hold secrets"},
      {"gcloud/application_default_credentials.json", R"({"refresh_token": "keyline"})",
       "may hold secrets"},
      {".cargo/credentials.toml", "token = \"keyline\"\n", "may hold secrets"},
      {".config/gh/hosts.yml", "oauth_token: keyline\n", "may hold secrets"},
      {"rclone.conf", "pass = keyline\n", "may hold secrets"},
      {".m2/settings.xml", "<password>keyline</password>", "may hold secrets"},
      {"backup/credentials", "token=keyline\n", "may hold secrets"},
      {"notes/key.b64", base::Base64Encode("# keyline\n" + pem), "holds a private key"},
  };
  for (const auto& c : cases) Write(p / c.path, c.content);
  Write(p / "src/main.ts", "// keyline of the code\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto o = Call("read_file", R"({"path":")" + c.path + R"("})");
    EXPECT_EQ(o.status, "failed");
    EXPECT_THAT(o.result, testing::HasSubstr(c.path + " " + c.why));
    EXPECT_THAT(o.result, testing::Not(testing::HasSubstr("keyline")));
  }
  // Only the ordinary file is found; the key's own first line is found nowhere.
  EXPECT_EQ(Call("grep_files", R"({"query":"keyline"})").result,
            "\"keyline\" (. 아래)\nsrc/main.ts:1: // keyline of the code");
  EXPECT_THAT(Call("grep_files", R"({"query":"BEGIN OPENSSH PRIVATE KEY"})").result,
              testing::HasSubstr("일치하는 내용이 없습니다"));
}

// Writes where the coding agent loads configuration and code from are refused whichever way the
// path leads there: through a link to its folder, or through its folder when that is itself a
// link to an ordinary one.
TEST_F(ChatToolsTest, CreateFileCannotReachTheAgentsFoldersThroughLinks) {
  auto p = dir_.path;
  std::filesystem::create_directories(p / "store");
  std::filesystem::create_directories(p / ".claude");
  std::filesystem::create_directory_symlink("store", p / ".claude/skills");
  std::filesystem::create_directories(p / ".opencode");
  std::filesystem::create_directory_symlink(".opencode", p / "cfg");
  for (std::string path : {"cfg/plugin/p.js", "cfg/opencode.json", ".claude/skills/x/SKILL.md",
                           "sub/../cfg/tool/t.js"}) {
    SCOPED_TRACE(path);
    auto o = Call("create_file", R"({"path":")" + path + R"(","content":"x"})");
    EXPECT_EQ(o.status, "failed");
    EXPECT_THAT(o.result, testing::HasSubstr("cannot be written"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(p / ".opencode"));
  EXPECT_TRUE(std::filesystem::is_empty(p / "store"));
}

TEST_F(ChatToolsTest, ResultsAreMaskedOfTheEnginesSecretsBeforeTheModelSeesThem) {
  Options opts;
  opts.Secrets = [] { return std::vector<std::string>{"sk-live-abcdef123456"}; };
  std::shared_ptr<harness::Harness> hrn(fakes::NewFakeHarness().release());
  eng_ = Engine::New(opts, hrn, nullptr, nullptr, dir_.path.string(),
                     std::make_shared<RefusingGate>(), sink_);
  Write(dir_.path / "keys.txt", "key sk-live-abcdef123456\n");
  EXPECT_EQ(Call("read_file", R"({"path":"keys.txt"})").result, "keys.txt\n```\nkey [가림]\n\n```");
  EXPECT_EQ(Call("grep_files", R"({"query":"key"})").result,
            "\"key\" (. 아래)\nkeys.txt:1: key [가림]");
}

TEST_F(ChatToolsTest, APathWithANulByteIsRefusedByEveryFileTool) {
  // "a.txt\u0000.md": the system would read or write a.txt while the tool reported a.txt<NUL>.md.
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"read_file", R"({"path":"a.txt\u0000.md"})"},
           {"list_files", R"({"path":"sub\u0000/x"})"},
           {"grep_files", R"({"query":"hello","path":"sub\u0000/x"})"},
           {"create_file", R"({"path":"a.txt\u0000.md","content":"replaced"})"},
       }) {
    SCOPED_TRACE(name);
    auto o = Call(name, args);
    EXPECT_EQ(o.status, "failed");
    EXPECT_EQ(o.result, "error: path holds a NUL byte");
  }
  EXPECT_EQ(testkit::ReadFile(dir_.path / "a.txt"), "hello\nWorld hello\n");
}

// The old file's line count reads its first 8 MiB only: past them it is scaled by the size, so a
// huge or sparse file is never read whole. Here 8 MiB of two-byte lines and then an 8 MiB hole
// count as twice the lines read (a read of the whole file would give 4,194,305).
TEST_F(ChatToolsTest, TheLineCountOfAReplacedFileReadsABoundedPart) {
  auto p = dir_.path / "huge.log";
  std::string lines;
  for (int i = 0; i < 4 * 1024 * 1024; ++i) lines += "a\n";
  Write(p, lines);
  std::filesystem::resize_file(p, std::uintmax_t{16} << 20);
  auto o = Call("create_file", R"({"path":"huge.log","content":"x"})");
  ASSERT_EQ(o.status, "done") << o.result;
  EXPECT_EQ(o.stats, (model::FileStat{1, 8'388'608, false}));
  EXPECT_TRUE(o.before_truncated);
  EXPECT_EQ(o.before.size(), 200'000u);

  // Within the bound the count is exact, the last line counted without its line break.
  Write(p, "one\ntwo\nthree");
  EXPECT_EQ(Call("create_file", R"({"path":"huge.log","content":""})").stats,
            (model::FileStat{0, 3, false}));
}

// A whole-file rewrite keeps the permission bits of the file it replaces: an executable script
// stays executable, a private file private; a new file is 0644.
TEST_F(ChatToolsTest, RewritesKeepTheFilesPermissionBits) {
  struct Case {
    std::string tool;
    std::string path;
    std::string args;
    std::optional<mode_t> before;  // nothing: a new file
    mode_t after;
  } cases[] = {
      {.tool = "create_file",
       .path = "run.sh",
       .args = R"({"path":"run.sh","content":"#!/bin/sh\necho hi\n"})",
       .before = 0755,
       .after = 0755},
      {.tool = "create_file",
       .path = "private.txt",
       .args = R"({"path":"private.txt","content":"x"})",
       .before = 0600,
       .after = 0600},
      {.tool = "create_file",
       .path = "new.sh",
       .args = R"({"path":"new.sh","content":"x"})",
       .after = 0644},
      {.tool = "create_document",
       .path = "report.docx",
       .args = R"({"path":"report.docx","markdown":"# Title\n\ntext"})",
       .before = 0640,
       .after = 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = dir_.path / c.path;
    if (c.before) {
      Write(p, "old");
      std::filesystem::permissions(p, static_cast<std::filesystem::perms>(*c.before));
    }
    auto o = Call(c.tool, c.args);
    ASSERT_EQ(o.status, "done") << o.result;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
}

TEST_F(ChatToolsTest, AStoppedReplyWritesNothingOverAnExistingFile) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  model::Task task;
  auto o = ChatLane(*eng_).execChatTool(ctx, task, {}, "c", "create_file",
                                        R"({"path":"a.txt","content":"replaced"})");
  EXPECT_EQ(o.status, "failed");
  EXPECT_EQ(o.result, "error: context canceled");
  EXPECT_EQ(testkit::ReadFile(dir_.path / "a.txt"), "hello\nWorld hello\n");
}

// grep_files folds every letter's case, searches a file named as its path, finds what straddles
// the windows a long line is folded and searched in, and bounds what one call reads.
TEST_F(ChatToolsTest, GrepFilesFoldsCaseSearchesANamedFileAndStopsAtItsBound) {
  auto p = dir_.path;
  std::string long_line = std::string((std::size_t{1} << 20) - 3, 'x') + "CAFÉ";
  Write(p / "fold/menu.txt", "CAFÉ au lait\nSTRASSE 1\n");
  Write(p / "fold/long.txt", long_line + "\nnext café\n");
  Write(p / "fold/tr.txt", "İSTANBUL\nDİYARBAKIR\n");
  struct Case {
    std::string args;
    std::string result;
    std::string status = "done";
  } cases[] = {
      {.args = R"({"query":"café","path":"fold/menu.txt"})",
       .result = "\"café\" (fold/menu.txt)\nfold/menu.txt:1: CAFÉ au lait"},
      {.args = R"({"query":"straße","path":"fold"})",
       .result = "\"straße\" (fold 아래)\nmenu.txt:2: STRASSE 1"},
      {.args = R"({"query":"Café","path":"fold","ext":"txt"})",
       .result = "\"Café\" (fold 아래)\nlong.txt:1: " + std::string(240, 'x') +
                 "…\nlong.txt:2: next café\nmenu.txt:1: CAFÉ au lait"},
      {.args = R"({"query":"istanbul","path":"fold/tr.txt"})",
       .result = "\"istanbul\" (fold/tr.txt)\nfold/tr.txt:1: İSTANBUL"},
      {.args = R"({"query":"diyarbakır","path":"fold/tr.txt"})",
       .result = "\"diyarbakır\" (fold/tr.txt)\nfold/tr.txt:2: DİYARBAKIR"},
      {.args = R"({"query":"WORLD","path":"a.txt"})",
       .result = "\"WORLD\" (a.txt)\na.txt:2: World hello"},
      {.args = R"({"query":"hello","path":"sub/b.md"})",
       .result = "\"hello\": 일치하는 내용이 없습니다 (sub/b.md)."},
      {.args = R"({"query":"x","path":"bin.dat"})",
       .result = "error: bin.dat is not UTF-8 text",
       .status = "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto o = Call("grep_files", c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.result, c.result);
  }

  // Past 128 MiB read the search stops and says before which file; what it found stays.
  Write(p / "many/a.txt", "needle\n");
  for (int i = 0; i < 17; ++i) {
    auto f = p / fmt::format("many/f{:02d}.json", i);
    Write(f, "");
    std::filesystem::resize_file(f, std::uintmax_t{8} << 20);
  }
  auto cut = Call("grep_files", R"({"query":"needle","path":"many"})");
  EXPECT_EQ(cut.status, "done");
  EXPECT_EQ(cut.result,
            "\"needle\" (many 아래)\na.txt:1: needle\n… (한 번에 128 MiB까지만 찾아 many/f15.json "
            "앞에서 멈췄습니다. 그 뒤는 찾지 않았으니 path나 ext로 범위를 좁혀 다시 찾으세요)");
}

TEST_F(ChatToolsTest, AStoppedSearchSaysSo) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  model::Task task;
  for (const auto& args : {R"({"query":"hello"})", R"({"query":"hello","path":"a.txt"})"}) {
    SCOPED_TRACE(args);
    auto o = ChatLane(*eng_).execChatTool(ctx, task, {}, "c", "grep_files", args);
    EXPECT_EQ(o.status, "failed");
    EXPECT_EQ(o.detail, "grep_files (stopped)");
    EXPECT_EQ(o.result, "error: context canceled");
  }
}

class StubSearch : public SearchClient {
 public:
  Result<SearchResponse> Search(const Context&, const std::string& query, int max_results,
                                const std::string& lane) override {
    asked.push_back(fmt::format("{}|{}|{}", query, max_results, lane));
    if (query == "broken") return base::Fail(base::Error("search service unavailable"));
    if (query == "empty") return SearchResponse{};
    return SearchResponse{"short answer",
                          {{"One", "https://a.example/1", std::string(700, 'x')},
                           {"Two", "https://b.example/2", "snippet\n"}}};
  }
  std::vector<std::string> asked;
};

TEST_F(ChatToolsTest, WebSearch) {
  const auto ctx = base::Context::Background();
  auto none = Call("web_search", R"({"query":"q"})");
  EXPECT_EQ(none.result, "error: web search is not configured");
  EXPECT_EQ(none.detail, "web_search (failed)");
  EXPECT_EQ(eng_->WebSearch(ctx, "q", 5).error().message(),
            "웹 검색이 구성되지 않았어요 — 미렐 계정으로 로그인하거나 설정에서 개인 Tavily 키를 "
            "넣으면 켜집니다");
  for (const auto& t : ChatLane(*eng_).chatToolset()) EXPECT_NE(t.name, "web_search");

  auto search = std::make_shared<StubSearch>();
  eng_->WithSearch(search);
  auto ok = Call("web_search", R"({"query":" news ","max_results":3})");
  EXPECT_EQ(ok.status, "done");
  EXPECT_EQ(ok.detail, "news");
  EXPECT_EQ(ok.result, "Answer: short answer\n\nResults:\n[1] One\nhttps://a.example/1\n" +
                           std::string(600, 'x') + "…\n\n[2] Two\nhttps://b.example/2\nsnippet");
  EXPECT_EQ(search->asked.at(0), "news|3|chat");

  auto empty = Call("web_search", R"({"query":"empty"})");
  EXPECT_EQ(empty.result, "No results found.");
  auto broken = Call("web_search", R"({"query":"broken"})");
  EXPECT_EQ(broken.result, "error: search service unavailable");
  EXPECT_EQ(broken.detail, "broken (failed)");
  EXPECT_EQ(Call("web_search", R"({"query":""})").result, "error: empty query");
  EXPECT_EQ(truncateText("가나", 4), "가…");

  // The coding agent's search: its own texts, lane "code", the trimmed query.
  auto agent = eng_->WebSearch(ctx, " news ", 2);
  ASSERT_TRUE(agent) << agent.error().message();
  EXPECT_EQ(*agent, ok.result);
  EXPECT_EQ(search->asked.back(), "news|2|code");
  EXPECT_EQ(eng_->WebSearch(ctx, " \t", 2).error().message(),
            "query 가 비어 있어요 — 무엇을 검색할지 적어야 합니다");
  EXPECT_EQ(eng_->WebSearch(ctx, "broken", 2).error().message(), "search service unavailable");

  auto tools = ChatLane(*eng_).chatToolset();
  EXPECT_EQ(tools.back().name, "web_search");
  EXPECT_THAT(ChatLane(*eng_).chatSystem(), HasSubstr("search the web with the web_search tool"));
}

// Entries differ only in type and payload, so the order in the vector is the only order the
// rebuild can follow.
model::Entry Make(const std::string& type, const auto& payload) {
  auto e = model::NewEntry("t", 0, "x", type, payload, model::Time{});
  EXPECT_TRUE(e);
  return *e;
}

TEST(BuildChatHistory, RebuildsTextsAndToolCallsWithMadeUpIds) {
  model::ActivityPayload a1{.kind = "file-read", .detail = "a.txt", .status = "done"};
  a1.tool = "read_file";
  a1.args = "{\"path\":\"a.txt\"}";
  model::ActivityPayload a2{.kind = "file-read", .status = "failed"};
  a2.tool = "grep_files";
  a2.args = "{not json";
  // Without a tool name there is no call to rebuild, so this entry must vanish from the history.
  model::ActivityPayload no_tool{.kind = "file-read", .status = "done"};
  model::AssemblePayload running{.model = "m", .role = "review", .status = "running"};
  model::AssemblePayload done{
      .model = "m", .role = "review", .status = "done", .question = "q", .text = "answer"};
  std::vector<model::Entry> entries = {
      Make("user-instruction",
           model::UserInstructionPayload{"look", {"f.txt"}, {"attachments/f.txt"}}),
      Make("user-instruction", model::UserInstructionPayload{"", {"g.png"}, {}}),
      Make("activity", a1),
      Make("activity", no_tool),
      Make("activity", a2),
      Make("engine-marker", model::MarkerPayload{"chat-error", "x", std::nullopt}),
      Make("assemble", running),
      Make("assemble", done),
      Make("assistant-message", model::AssistantMessagePayload{"reply", {"x.txt"}}),
      Make("assistant-message", model::AssistantMessagePayload{"", {}}),
  };
  auto h = BuildChatHistory(entries);
  // Ten entries give seven messages: one for the first instruction, two for each of the two tool
  // activities, one for the finished assemble and one for the reply. The instruction with no text
  // and no saved file, the activity without a tool, the marker, the running assemble and the empty
  // reply give none.
  ASSERT_EQ(h.size(), 7u);
  EXPECT_EQ(h[0].role, "user");
  // The note names the saved path, "attachments/f.txt", not the attachment's own name "f.txt".
  EXPECT_EQ(h[0].content,
            "look\n\n[files still in the workspace from this message: attachments/f.txt]");
  EXPECT_EQ(h[1].role, "assistant");
  ASSERT_EQ(h[1].tool_calls.size(), 1u);
  EXPECT_EQ(h[1].tool_calls[0], (chat::ToolCall{"h1", "read_file", "{\"path\":\"a.txt\"}"}));
  EXPECT_EQ(h[2].role, "tool");
  EXPECT_EQ(h[2].tool_call_id, "h1");
  EXPECT_EQ(h[2].content,
            "(a.txt) (ran in an earlier turn; the output is not kept — call the tool again if "
            "you need current data)");
  // Stored arguments that are not valid JSON are replaced by an empty object.
  EXPECT_EQ(h[3].tool_calls.at(0), (chat::ToolCall{"h2", "grep_files", "{}"}));
  // This activity had no detail, so the leading parenthesised part is left out.
  EXPECT_EQ(h[4].content,
            "(ran in an earlier turn; the output is not kept — call the tool again if you need "
            "current data)");
  // A finished assemble answer enters the history as a user message, headed by its model, role and
  // status.
  EXPECT_EQ(h[5].role, "user");
  EXPECT_EQ(h[5].content, "[이전 협업 기록 · m · review · done]\nq\nanswer");
  EXPECT_EQ(h[6].content, "reply");
}

TEST(ChatLaneHelpers, SmallTexts) {
  // An empty detail marks a failed call: it is named by its path argument, or by the tool when
  // there is none.
  EXPECT_EQ(toolDetail("read_file", "{}", ""), "read_file (failed)");
  EXPECT_EQ(toolDetail("read_file", "{\"path\":\"a/b\"}", ""), "a/b (failed)");
  EXPECT_EQ(toolDetail("read_file", "{\"path\":\"a/b\"}", "d"), "d");
  EXPECT_EQ(countLines(""), 0);
  EXPECT_EQ(countLines("a\nb"), 2);
  // A final newline ends the last line and does not open another.
  EXPECT_EQ(countLines("a\nb\n"), 2);
  EXPECT_EQ(imageMime("x/Y.JPEG"), "image/jpeg");
  // Only the last extension counts, and its case does not matter.
  EXPECT_EQ(imageMime("a.png.txt"), "");
  EXPECT_EQ(imageMime("c:\\p\\q.webp"), "image/webp");
}

// A provider that could not be reached at all is named to the user instead of the address and
// port it was asked at; other failures keep their own text.
TEST(ChatLaneHelpers, AConnectTimeOutNamesTheProvider) {
  chat::Registry models;
  auto client = std::make_shared<chat::DemoClient>();
  ASSERT_TRUE(models.Register(
      {.id = "ds", .label = "DS Chat", .source = "byok", .provider = "deepseek"}, client));
  ASSERT_TRUE(models.Register({.id = "plan-m", .label = "Plan M", .source = "plan"}, client));
  ASSERT_TRUE(models.Register({.id = "odd", .label = "Odd Model", .source = "byok"}, client));
  EXPECT_EQ(chatProviderName(&models, "ds"), "DeepSeek");
  EXPECT_EQ(chatProviderName(&models, "plan-m"), "도브릭 요금제 서버");
  EXPECT_EQ(chatProviderName(&models, "odd"), "Odd Model");
  EXPECT_EQ(chatProviderName(&models, "gone"), "");
  EXPECT_EQ(chatProviderName(nullptr, "ds"), "");

  const std::string call = "Post \"http://127.0.0.1:4444/v1/chat/completions\": timeout: ";
  auto wrapped = [](httpclient::NetworkError kind, std::string text) {
    return base::Wrapf(base::Error::Typed(kind, std::move(text)), "deepseek chat");
  };
  struct Case {
    std::string name;
    base::Error err;
    std::string provider;
    std::string message;  // "" : any text without the address
  } cases[] = {
      {.name = "connect time-out",
       .err = wrapped({.connect_timeout = true}, call + "no connection after 10000 ms"),
       .provider = "DeepSeek",
       .message = "DeepSeek에 연결하지 못했어요 — 제한 시간 안에 연결되지 않았어요"},
      {.name = "connect time-out, provider unknown",
       .err = wrapped({.connect_timeout = true}, call + "no connection after 10000 ms")},
      {.name = "time-out once connected",
       .err = wrapped({}, call + "Operation timed out after 300000 milliseconds"),
       .provider = "DeepSeek"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::RunError out = chatFailure(c.err, c.provider);
    EXPECT_EQ(out.message.find("127.0.0.1"), std::string::npos) << out.message;
    EXPECT_EQ(out.message.find("4444"), std::string::npos) << out.message;
    if (!c.message.empty()) {
      EXPECT_EQ(out.message, c.message);
    } else {
      EXPECT_EQ(out.message.find("연결하지 못했어요"), std::string::npos) << out.message;
    }
  }
}

}  // namespace
}  // namespace dovrik::engine
