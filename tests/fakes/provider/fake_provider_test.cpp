// The fake as later black-box suites use it: the standalone program, scripted from a file and
// over its control routes, answering a real client.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "chat/openai.h"
#include "httpclient/httpclient.h"

namespace {

using namespace dovrik;

// Runs the standalone program as a child process for the lifetime of the object. The port it
// prints is read through a pipe; a port of 0 means it never came up, which is why the tests assert
// on port() first.
class FakeProgram {
 public:
  explicit FakeProgram(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      std::string prog = FAKE_PROVIDER_PATH;
      argv.push_back(prog.data());
      // execv wants writable char pointers, so argv points into these local strings, which must
      // stay alive and unresized until the call.
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      // Reached only when execv fails. _exit ends the child without running the test process's
      // exit handlers or flushing its copied stdio buffers.
      _exit(127);
    }
    // The parent has to drop its own write end, or the read below would never see end of file when
    // the child dies without printing a line.
    close(fds[1]);
    // Reading blocks until the newline. The program prints its port only after Start succeeded, so
    // a finished line also means that it is listening.
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(fds[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~FakeProgram() {
    // The guard matters because pid_ stays -1 when pipe or fork failed, and kill(-1, ...) would
    // signal every process this user may signal. SIGTERM ends the program's sigwait, and waitpid
    // then reaps the child.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  FakeProgram(const FakeProgram&) = delete;
  FakeProgram& operator=(const FakeProgram&) = delete;
  int port() const { return port_; }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

httpclient::Reply Call(const std::string& method, const std::string& url,
                       const std::string& body = "") {
  httpclient::Request r;
  r.method = method;
  r.url = url;
  r.body = body;
  auto reply = httpclient::Do(base::Context::Background(), r);
  EXPECT_TRUE(reply) << (reply ? "" : reply.error().message());
  // A failed call is recorded by the EXPECT and yields an empty Reply, so the caller goes on.
  // ASSERT cannot be used in a function that returns a value.
  return reply.value_or(httpclient::Reply{});
}

TEST(FakeProviderProgramTest, ServesAScriptFileThenControlRoutes) {
  // The process id keeps test runs going on at the same time from overwriting each other's script.
  auto script = std::filesystem::temp_directory_path() /
                ("fake-script-" + std::to_string(getpid()) + ".json");
  {
    std::ofstream out(script);
    out << R"([{"reply": {"text": "from the file", "tool_calls": [{"id": "c1", "name": "bash", "arguments": {"cmd": "ls"}}]}}])";
  }
  FakeProgram fake({"--script", script.string()});
  ASSERT_GT(fake.port(), 0);
  auto client = *chat::NewDeepSeekClientWithHTTP("sk-x", fake.URL("/v1"));
  chat::Request req;
  req.model = "fake-model";
  req.messages = {{.role = "user", .content = "list files"}};
  std::string streamed;
  req.OnDelta = [&](std::string_view s) { streamed += s; };
  chat::Outcome first = client->Complete(base::Context::Background(), req);
  ASSERT_TRUE(first.ok()) << first.error->message();
  EXPECT_EQ(streamed, "from the file");
  ASSERT_EQ(first.reply->ToolCalls.size(), 1u);
  EXPECT_EQ(first.reply->ToolCalls[0].args, R"({"cmd":"ls"})");

  // A step that matches only a later request, and an error status rendered in the route's shape.
  EXPECT_EQ(
      Call(
          "POST", fake.URL("/_fake/enqueue"),
          R"([{"match": "second", "unless": "title", "reply": {"text": "matched"}}, {"status": 429, "error": {"message": "slow down"}}])")
          .status,
      200);
  // This request still says "list files", so the queued step that needs "second" is passed over
  // and stays queued while the 429 step behind it is served.
  req.OnDelta = nullptr;
  chat::Outcome limited = client->Complete(base::Context::Background(), req);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error->message(), "deepseek chat: HTTP 429: slow down");
  // Contains "second" but also "title", so the remaining step is ruled out by its "unless" and the
  // default answers.
  req.messages[0].content = "second try, title please";
  chat::Outcome refused = client->Complete(base::Context::Background(), req);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.reply->Content, "ok");  // the built-in default answer
  req.messages[0].content = "second try";
  chat::Outcome matched = client->Complete(base::Context::Background(), req);
  ASSERT_TRUE(matched.ok());
  EXPECT_EQ(matched.reply->Content, "matched");

  auto recorded = base::Json::parse(Call("GET", fake.URL("/_fake/requests")).body);
  // Four Complete calls give four records; the control requests are not among them. Index 3 is
  // therefore the "second try" call.
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(recorded[0]["headers"]["authorization"], "Bearer sk-x");
  EXPECT_NE(recorded[3]["body"].get<std::string>().find("second try"), std::string::npos);

  EXPECT_EQ(Call("GET", fake.URL("/_fake/reset")).status, 200);
  EXPECT_EQ(base::Json::parse(Call("GET", fake.URL("/_fake/requests")).body).size(), 0u);
  std::filesystem::remove(script);
}

// One list of three models is read in four shapes, picked by header or path. The configured page
// size of 2 wins over the larger sizes the requests ask for, except in the OpenAI shape, which is
// not paged.
TEST(FakeProviderProgramTest, ModelListsInEachProvidersShape) {
  FakeProgram fake({});
  ASSERT_GT(fake.port(), 0);
  EXPECT_EQ(Call("POST", fake.URL("/_fake/models"),
                 R"({"models": [{"id": "a"}, {"id": "b"}, {"id": "c"}], "page_size": 2})")
                .status,
            200);
  auto get = [&](const std::string& path, httpclient::Headers h) {
    httpclient::Request r;
    r.url = fake.URL(path);
    r.headers = std::move(h);
    auto reply = httpclient::Do(base::Context::Background(), r);
    EXPECT_TRUE(reply);
    return reply ? base::Json::parse(reply->body) : base::Json();
  };
  auto openai = get("/v1/models", {});
  EXPECT_EQ(openai["data"].size(), 3u);
  // Starting after "a" leaves "b" and "c", which just fill a page of 2, so has_more is false.
  auto anthropic = get("/v1/models?limit=1000&after_id=a", {{"anthropic-version", "2023-06-01"}});
  EXPECT_EQ(anthropic["data"].size(), 2u);
  EXPECT_EQ(anthropic["has_more"], false);
  EXPECT_EQ(anthropic["last_id"], "c");
  // The first page holds "a" and "b"; the token points to the page with "c".
  auto google = get("/v1beta/models?pageSize=1000", {{"x-goog-api-key", "k"}});
  EXPECT_EQ(google["models"].size(), 2u);
  EXPECT_EQ(google["nextPageToken"], "page-2");
  // Page 2 holds only "c", while total still counts the whole list.
  auto alibaba = get("/api/v1/models?page_size=100&page_no=2", {});
  EXPECT_EQ(alibaba["output"]["models"].size(), 1u);
  EXPECT_EQ(alibaba["output"]["total"], 3);
}

}  // namespace
