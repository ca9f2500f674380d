/*
 * Tests the fetch_url chat tool on two levels. The ChatFetch fixture calls execChatTool on a bare
 * engine and checks the tool's offer, its argument errors and its refusal of local addresses, with
 * a listener proving that no connection was made. The namespace test drives a whole RunChat
 * instead: a fake provider scripts the model's tool calls, a small HTTP server plays the public
 * site, and the recorded entries and the second provider request are checked. That test needs an
 * address and ports of its own, so ChatFetchNetns starts it inside a private network.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "chat/openai.h"
#include "chat_test_util.h"
#include "engine/chat_lane.h"
#include "fake_harness.h"
#include "fake_provider.h"
#include "testkit/netns.h"
#include "testkit/recording_sink.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

namespace dovrik::engine {
namespace {

using testing::HasSubstr;

using chattest::RefusingGate;

class ChatFetch : public testing::Test {
 protected:
  // No chat registry is attached, because these tests call the tool through ChatLane directly and
  // no model is asked.
  void SetUp() override {
    std::shared_ptr<harness::Harness> hrn(fakes::NewFakeHarness().release());
    eng_ = Engine::New({}, hrn, nullptr, nullptr, dir_.path.string(),
                       std::make_shared<RefusingGate>(), sink_);
  }
  // Goes through the dispatcher and not execFetchURL, so the name lookup and the outcome handling
  // of execChatTool are covered too. The task is a throwaway and the message list is empty, since
  // fetch_url reads neither.
  ChatToolOutcome Call(const std::string& args) {
    model::Task task;
    return ChatLane(*eng_).execChatTool(base::Context::Background(), task, {}, "c", "fetch_url",
                                        args);
  }

  // Members are destroyed in reverse order, so the fixture lets go of the engine before the folder
  // it was given.
  testkit::TempDir dir_;
  std::shared_ptr<testkit::RecordingSink> sink_ = std::make_shared<testkit::RecordingSink>();
  std::shared_ptr<Engine> eng_;
};

TEST_F(ChatFetch, IsOfferedBetweenTheFileToolsAndTheProposal) {
  auto tools = ChatLane(*eng_).chatToolset();
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  auto at = std::find(names.begin(), names.end(), "fetch_url");
  // Must be an ASSERT: the lines below dereference the iterator and its neighbours, which would be
  // undefined for end().
  ASSERT_NE(at, names.end());
  EXPECT_EQ(*(at - 1), "create_document");
  EXPECT_EQ(*(at + 1), "propose_implementation");
  const auto& tool = tools[static_cast<std::size_t>(at - names.begin())];
  EXPECT_THAT(tool.description, HasSubstr("private and loopback addresses are refused"));
  EXPECT_THAT(tool.parameters, HasSubstr(R"("required":["url"])"));
}

TEST_F(ChatFetch, FailuresNameTheURLAndNeverConnect) {
  // A real listener on loopback turns a wrongly allowed fetch into an observable connection;
  // without it the attempt would just fail and look much like a refusal.
  testkit::WatchListener listener;
  ASSERT_TRUE(listener.Listen("127.0.0.1"));
  const std::string local = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  struct Case {
    std::string args;
    std::string result;  // a prefix when prefix is set
    std::string detail;
    bool prefix = false;
  };
  // The first case also covers trimming: the blanks around the ftp URL are gone from the detail.
  // Empty and missing url share one result, and as there is no URL to name, the detail keeps the
  // tool's name. The last case aims at the listener's own port.
  const std::vector<Case> cases = {
      {.args = R"({"url":"  ftp://example.com/f "})",
       .result = "error: only http and https are allowed",
       .detail = "ftp://example.com/f (failed)"},
      {.args = R"({"url":""})",
       .result = "error: only http and https are allowed",
       .detail = "fetch_url (failed)"},
      {.args = R"({})",
       .result = "error: only http and https are allowed",
       .detail = "fetch_url (failed)"},
      {.args = "not json",
       .result = "error: invalid arguments: ",
       .detail = "fetch_url (failed)",
       .prefix = true},
      {.args = R"({"url":5})",
       .result = "error: invalid arguments: url must be a string",
       .detail = "fetch_url (failed)"},
      {.args = R"({"url":")" + local + R"("})",
       .result = "error: 127.0.0.1 resolves to a private or local address",
       .detail = local + " (failed)"},
  };
  for (const auto& c : cases) {
    auto o = Call(c.args);
    // The text after this prefix comes from the JSON parser, so the test does not pin its wording.
    if (c.prefix) {
      EXPECT_THAT(o.result, testing::StartsWith(c.result)) << c.args;
    } else {
      EXPECT_EQ(o.result, c.result) << c.args;
    }
    EXPECT_EQ(o.detail, c.detail) << c.args;
    EXPECT_EQ(o.kind, "web-fetch");
    EXPECT_EQ(o.status, "failed");
  }
  EXPECT_FALSE(listener.Connected());
}

// The pattern has to match the suite name of the test below, which skips itself when run outside
// the namespace.
TEST(ChatFetchNetns, PassesInAPrivateNetwork) {
  testkit::ExpectPassesInNetns("ChatFetchInNetns.*");
}

// A chat reply in which the model fetches a page of a public-looking site (192.0.2.10 on lo of a
// private network namespace) and is refused this machine's own port 8080.
TEST(ChatFetchInNetns, TheModelReadsAPublicPageAndIsKeptOffThisMachine) {
  if (!testkit::InPrivateNetwork()) {
    GTEST_SKIP() << "helper: runs inside a private network namespace, started by "
                    "ChatFetchNetns.PassesInAPrivateNetwork";
  }
  // The address has to exist on the loopback interface before the server can bind to it.
  ASSERT_EQ(testkit::AddLoopbackAddress("192.0.2.10"), "");
  httplib::Server site;
  // The tags and the &amp; entity are there on purpose: the model must receive "Release 2.0 Faster
  // & smaller." as plain text.
  site.Get("/news", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body><h1>Release 2.0</h1><p>Faster &amp; smaller.</p></body></html>",
                    "text/html");
  });
  // The first hop is allowed and the second is not, so this shows that the address check also
  // covers redirect targets.
  site.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:8080/");
  });
  ASSERT_TRUE(site.bind_to_port("192.0.2.10", 80));
  std::thread serving([&site] { site.listen_after_bind(); });
  // Stops the server and joins its thread on every way out, including a failed ASSERT, which
  // returns early; destroying a thread that is still joinable would end the process. It is
  // declared after both objects, so it runs before they are destroyed.
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{site, serving};
  ASSERT_TRUE(testkit::WaitUntil([&site] { return site.is_running(); }));
  // Watches the port that both the direct call f2 and the redirect of f3 point at.
  testkit::WatchListener local;
  ASSERT_TRUE(local.Listen("127.0.0.1", 8080));

  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Start());
  auto reg = std::make_shared<chat::Registry>();
  reg->Register(chat::ModelInfo{.id = "chat-model", .label = "Chat Model"},
                *chat::NewDeepSeekClientWithHTTP("sk-test", provider.BaseURL() + "/v1"));
  testkit::TempDir dir;
  auto sink = std::make_shared<testkit::RecordingSink>();
  std::shared_ptr<harness::Harness> hrn(fakes::NewFakeHarness().release());
  auto eng = Engine::New({}, hrn, nullptr, nullptr, dir.path.string(),
                         std::make_shared<RefusingGate>(), sink);
  eng->WithChatModels(reg);

  // All three calls arrive in one reply and so form one tool round. The second queued reply has no
  // calls and ends the chat, which is why exactly two requests are expected further down.
  fakes::ModelReply r;
  r.tool_calls = {{"f1", "fetch_url", R"({"url":"http://192.0.2.10/news"})"},
                  {"f2", "fetch_url", R"({"url":"http://127.0.0.1:8080/"})"},
                  {"f3", "fetch_url", R"({"url":"http://192.0.2.10/moved"})"}};
  provider.Enqueue(fakes::Reply(r));
  provider.Enqueue(fakes::TextReply("Release 2.0 is faster."));
  auto task = eng->RunChat(base::Context::Background(),
                           {.id = "t1", .text = "what is new?", .model = "chat-model"});
  ASSERT_TRUE(task) << task.error().message();

  std::vector<model::ActivityPayload> acts;
  for (const auto& e : sink->Entries()) {
    // The sink also holds the user's instruction and the assistant's answer; the activity entries
    // that remain are in call order, f1 to f3.
    if (e.type != model::EntryActivity) continue;
    model::ActivityPayload p;
    ASSERT_TRUE(decode(e.payload, p)) << e.payload;
    acts.push_back(p);
  }
  ASSERT_EQ(acts.size(), 3u);
  EXPECT_EQ(acts[0].kind, "web-fetch");
  EXPECT_EQ(acts[0].detail, "192.0.2.10");
  EXPECT_EQ(acts[0].status, "done");
  EXPECT_EQ(acts[1].detail, "http://127.0.0.1:8080/ (failed)");
  EXPECT_EQ(acts[1].status, "failed");
  EXPECT_EQ(acts[2].detail, "http://192.0.2.10/moved (failed)");
  EXPECT_EQ(acts[2].status, "failed");
  auto reqs = provider.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second request carries the tool results back to the model. The body is JSON text, so the
  // raw strings below look for escaped newlines and quotes, not real ones.
  const auto& body = reqs[1].body;
  EXPECT_THAT(body, HasSubstr(R"(http://192.0.2.10/news\n\nRelease 2.0 Faster & smaller.)"));
  EXPECT_THAT(body, HasSubstr("error: 127.0.0.1 resolves to a private or local address"));
  EXPECT_THAT(body, HasSubstr(R"(error: Get \"http://192.0.2.10/moved\": 127.0.0.1 resolves)"));
  EXPECT_FALSE(local.Connected());
}

}  // namespace
}  // namespace dovrik::engine
