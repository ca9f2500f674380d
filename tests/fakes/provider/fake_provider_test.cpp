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
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(fds[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~FakeProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

httpclient::Reply Call(const std::string& method, const std::string& url, const std::string& body = "") {
  httpclient::Request r;
  r.method = method;
  r.url = url;
  r.body = body;
  auto reply = httpclient::Do(base::Context::Background(), r);
  EXPECT_TRUE(reply) << (reply ? "" : reply.error().message());
  return reply.value_or(httpclient::Reply{});
}

TEST(FakeProviderProgramTest, ServesAScriptFileThenControlRoutes) {
  auto script = std::filesystem::temp_directory_path() / ("fake-script-" + std::to_string(getpid()) + ".json");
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
  EXPECT_EQ(Call("POST", fake.URL("/_fake/enqueue"),
                 R"([{"match": "second", "unless": "title", "reply": {"text": "matched"}}, {"status": 429, "error": {"message": "slow down"}}])")
                .status,
            200);
  req.OnDelta = nullptr;
  chat::Outcome limited = client->Complete(base::Context::Background(), req);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error->message(), "deepseek chat: HTTP 429: slow down");
  req.messages[0].content = "second try, title please";
  chat::Outcome refused = client->Complete(base::Context::Background(), req);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.reply->Content, "ok");  // the built-in default answer
  req.messages[0].content = "second try";
  chat::Outcome matched = client->Complete(base::Context::Background(), req);
  ASSERT_TRUE(matched.ok());
  EXPECT_EQ(matched.reply->Content, "matched");

  auto recorded = base::Json::parse(Call("GET", fake.URL("/_fake/requests")).body);
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(recorded[0]["headers"]["authorization"], "Bearer sk-x");
  EXPECT_NE(recorded[3]["body"].get<std::string>().find("second try"), std::string::npos);

  EXPECT_EQ(Call("GET", fake.URL("/_fake/reset")).status, 200);
  EXPECT_EQ(base::Json::parse(Call("GET", fake.URL("/_fake/requests")).body).size(), 0u);
  std::filesystem::remove(script);
}

}  // namespace
