// Starts the real orchestrator and talks to it from outside, as the desktop shell and the page do.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "testkit/files.h"
#include "testkit/net.h"
#include "testkit/process.h"
#include "testkit/wait.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

const std::string kToken(64, 'a');

using dovrik::testkit::ReadFile;

std::string Hmac(const std::string& key, const std::string& msg) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

enum class Stdin { kToken, kDevNull, kSilent, kRaw };

// One orchestrator process with its own HOME and XDG folders.
class Orchestrator {
 public:
  struct Options {
    Stdin stdin_mode = Stdin::kToken;
    std::string raw_stdin;  // for Stdin::kRaw: written as is, then the pipe is closed
    std::optional<std::string> addr;
    fs::path home;                       // shared HOME for a second instance; empty makes a new one
    std::vector<std::string> env;        // extra NAME=value entries
    std::vector<std::string> args;       // command-line arguments after the program
    std::string bin = ORCHESTRATOR_BIN;  // the program, a link to the built one elsewhere
  };

  explicit Orchestrator(Options opt) : opt_(std::move(opt)) {
    if (opt_.home.empty()) {
      char tmpl[] = "/tmp/dovrik-bb-XXXXXX";
      home_ = ::mkdtemp(tmpl);
      owns_home_ = true;
    } else {
      home_ = opt_.home;
    }
    fs::create_directories(home_ / "config");
    fs::create_directories(home_ / "work");
    port_ = dovrik::testkit::FreePort();
    addr_ = opt_.addr ? *opt_.addr : "127.0.0.1:" + std::to_string(port_);
    out_path_ = home_ / ("stdout-" + std::to_string(port_));
    err_path_ = home_ / ("stderr-" + std::to_string(port_));
    Start();
  }

  ~Orchestrator() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    std::error_code ec;
    if (owns_home_) fs::remove_all(home_, ec);
  }
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  int port() const { return port_; }
  const fs::path& home() const { return home_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Stderr() const { return ReadFile(err_path_); }
  std::string Stdout() const { return ReadFile(out_path_); }

  // Waits for the "listening on" line; false when the process ended first or took too long.
  bool WaitListening() {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (Stderr().find("listening on") != std::string::npos) return true;
      if (Exited(0ms)) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The exit code once the process has ended within d.
  std::optional<int> Exited(std::chrono::milliseconds d) {
    if (exit_code_) return exit_code_;
    auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return exit_code_;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // Resident memory in KiB.
  long RssKiB() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    }
    return -1;
  }

 private:
  void Start() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.starts_with("HOME=") || kv.starts_with("XDG_") || kv.starts_with("DOVRIK_")) continue;
      env.push_back(kv);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("XDG_CONFIG_HOME=" + (home_ / "config").string());
    env.push_back("XDG_DATA_HOME=" + (home_ / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (home_ / "cache").string());
    env.push_back("DOVRIK_ADDR=" + addr_);
    for (const auto& e : opt_.env) env.push_back(e);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int pipefd[2] = {-1, -1};
    if (opt_.stdin_mode == Stdin::kDevNull) {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    } else {
      ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&fa, pipefd[0], 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, (home_ / "work").c_str());
    std::string bin = opt_.bin;
    std::vector<char*> argv{bin.data()};
    for (auto& a : opt_.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    if (pipefd[0] >= 0) {
      ::close(pipefd[0]);
      stdin_fd_ = pipefd[1];
      std::string line;
      if (opt_.stdin_mode == Stdin::kToken) line = kToken + "\n";
      if (opt_.stdin_mode == Stdin::kRaw) line = opt_.raw_stdin;
      if (!line.empty()) {
        ASSERT_EQ(::write(stdin_fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      }
      // The shell keeps the pipe open after the handshake; a raw test closes it to end input.
      if (opt_.stdin_mode == Stdin::kRaw) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
      }
    }
  }

  Options opt_;
  fs::path home_;
  bool owns_home_ = false;
  int port_ = 0;
  std::string addr_;
  fs::path out_path_, err_path_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> exit_code_;
};

struct Reply {
  int status = 0;
  std::string body;
  http::fields headers;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

Reply Send(int port, http::verb method, const std::string& target, const Fields& fields,
           const std::string& body = "", const std::string& ip = "127.0.0.1") {
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(net::ip::make_address(ip), static_cast<unsigned short>(port)));
  http::request<http::string_body> req{method, target, 11};
  for (const auto& [k, v] : fields) req.set(k, v);
  if (!body.empty()) {
    req.body() = body;
    req.prepare_payload();
  }
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.skip(method == http::verb::head);
  http::read(sock, buf, parser);
  Reply r;
  r.status = parser.get().result_int();
  r.body = parser.get().body();
  r.headers = parser.get().base();
  return r;
}

Fields Authed(const Orchestrator& o, std::string token = kToken) {
  return {{"Host", o.host()}, {"X-Dovrik-Token", std::move(token)}};
}

class Serving : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orch_ = new Orchestrator({});
    ASSERT_TRUE(orch_->WaitListening()) << orch_->Stderr();
  }
  static void TearDownTestSuite() {
    delete orch_;
    orch_ = nullptr;
  }
  static Orchestrator* orch_;
};
Orchestrator* Serving::orch_ = nullptr;

TEST_F(Serving, HealthWithTokenAndEveryJsonReplyEndsInNewline) {
  Reply r = Send(orch_->port(), http::verb::get, "/api/health", Authed(*orch_));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers[http::field::content_type], "application/json");
  EXPECT_TRUE(std::regex_match(
      r.body, std::regex(R"(\{"status":"ok","version":"0\.0\.0-dev","state_tag":"[0-9a-f]{16}",)"
                         R"("auth_tag":"[0-9a-f]{16}"\}\n)")))
      << r.body;
  // Any method.
  EXPECT_EQ(Send(orch_->port(), http::verb::post, "/api/health", Authed(*orch_)).status, 200);
}

TEST_F(Serving, GuardRefusals) {
  const std::string host = orch_->host();
  const std::string port = std::to_string(orch_->port());
  struct Case {
    const char* name;
    Fields fields;
    std::string target;
    int status;
    std::string body;
  };
  const std::string kUnauthorized = "{\"error\":\"unauthorized\"}\n";
  std::vector<Case> cases = {
      {"no token", {{"Host", host}}, "/api/health", 401, kUnauthorized},
      {"wrong token",
       {{"Host", host}, {"X-Dovrik-Token", std::string(64, 'b')}},
       "/api/health",
       401,
       kUnauthorized},
      {"token prefix",
       {{"Host", host}, {"X-Dovrik-Token", kToken.substr(0, 63)}},
       "/api/health",
       401,
       kUnauthorized},
      {"foreign origin",
       {{"Host", host}, {"X-Dovrik-Token", kToken}, {"Origin", "http://evil.example"}},
       "/api/health",
       403,
       "{\"error\":\"origin not allowed\"}\n"},
      {"null origin",
       {{"Host", host}, {"X-Dovrik-Token", kToken}, {"Origin", "null"}},
       "/api/health",
       403,
       "{\"error\":\"origin not allowed\"}\n"},
      {"foreign host",
       {{"Host", "evil.example:" + port}, {"X-Dovrik-Token", kToken}},
       "/api/health",
       403,
       "{\"error\":\"host not allowed\"}\n"},
      {"host without port",
       {{"Host", "localhost"}, {"X-Dovrik-Token", kToken}},
       "/api/health",
       403,
       "{\"error\":\"host not allowed\"}\n"},
      {"host with another port",
       {{"Host", "127.0.0.1:1"}, {"X-Dovrik-Token", kToken}},
       "/api/health",
       403,
       "{\"error\":\"host not allowed\"}\n"},
      // The header is the only token considered when it is present.
      {"wrong header, right subprotocols",
       {{"Host", host},
        {"X-Dovrik-Token", "x"},
        {"Sec-WebSocket-Protocol", "dovrik.v1, " + kToken}},
       "/api/health",
       401,
       kUnauthorized},
      {"three subprotocols",
       {{"Host", host}, {"Sec-WebSocket-Protocol", "dovrik.v1, " + kToken + ", x"}},
       "/api/health",
       401,
       kUnauthorized},
      // The coding agent's token opens /plan/ and /mcp only; the page's routes refuse it with 403.
      {"code token on /api", Authed(*orch_, Hmac(kToken, "dovrik-code-v1")), "/api/health", 403,
       "{\"error\":\"ui token required\"}\n"},
      {"code token on an unknown path", Authed(*orch_, Hmac(kToken, "dovrik-code-v1")), "/api/nope",
       401, kUnauthorized},
      {"unknown path", Authed(*orch_), "/api/nope", 404, "404 page not found\n"},
      {"wrong method", Authed(*orch_), "/api/version/open", 405,
       "{\"error\":\"method not allowed\"}\n"},
  };
  for (const auto& c : cases) {
    Reply r = Send(orch_->port(), http::verb::get, c.target, c.fields);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

TEST_F(Serving, TokensThatPass) {
  const std::string host = orch_->host();
  const std::string code = Hmac(kToken, "dovrik-code-v1");
  // Capital host names, the subprotocol pair, and the code-lane token where it belongs (no route
  // there yet, so the router's 404 shows the guards let it through).
  EXPECT_EQ(
      Send(orch_->port(), http::verb::get, "/api/health",
           {{"Host", "LOCALHOST:" + std::to_string(orch_->port())}, {"X-Dovrik-Token", kToken}})
          .status,
      200);
  EXPECT_EQ(Send(orch_->port(), http::verb::get, "/api/health",
                 {{"Host", host}, {"Sec-WebSocket-Protocol", "dovrik.v1, " + kToken}})
                .status,
            200);
  EXPECT_EQ(Send(orch_->port(), http::verb::get, "/api/health",
                 {{"Host", host}, {"X-Dovrik-Token", kToken}, {"Origin", "dovrik://localhost"}})
                .status,
            200);
  // The agent's token reaches the plan relay, which answers in its own error form.
  Reply plan = Send(orch_->port(), http::verb::post, "/plan/chat/x", Authed(*orch_, code));
  EXPECT_NE(plan.status, 401);
  EXPECT_NE(plan.body.find(R"("dovrik_source":"plan")"), std::string::npos) << plan.body;
}

TEST_F(Serving, PreflightNeedsNoToken) {
  Reply r = Send(orch_->port(), http::verb::options, "/api/tasks",
                 {{"Origin", "dovrik://localhost"}, {"Host", "elsewhere"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], "dovrik://localhost");
  EXPECT_EQ(r.headers["Vary"], "Origin");
  EXPECT_EQ(r.headers["Access-Control-Allow-Methods"], "GET, POST, DELETE, OPTIONS");
  EXPECT_EQ(r.headers["Access-Control-Allow-Headers"], "Content-Type, X-Dovrik-Token");
  EXPECT_EQ(r.body, "");

  Reply bare = Send(orch_->port(), http::verb::options, "/api/tasks", {{"Host", orch_->host()}});
  EXPECT_EQ(bare.status, 204);
  EXPECT_EQ(bare.headers.count("Access-Control-Allow-Origin"), 0u);
  EXPECT_EQ(bare.headers["Access-Control-Allow-Methods"], "GET, POST, DELETE, OPTIONS");

  // Only the shell's own scheme: the forms other web views use, and "null", are refused.
  for (const char* origin : {"http://dovrik.localhost.evil", "http://dovrik.localhost",
                             "https://dovrik.localhost", "null", "dovrik://localhost:1"}) {
    EXPECT_EQ(Send(orch_->port(), http::verb::options, "/api/tasks",
                   {{"Origin", origin}, {"Host", orch_->host()}})
                  .status,
              403)
        << origin;
  }
}

TEST_F(Serving, CoreRoutes) {
  Reply state = Send(orch_->port(), http::verb::get, "/api/state", Authed(*orch_));
  EXPECT_EQ(state.status, 200);
  EXPECT_TRUE(
      std::regex_match(state.body, std::regex(R"(\{"tasks":\[\],"state_tag":"[0-9a-f]{16}"\}\n)")))
      << state.body;

  Reply version = Send(orch_->port(), http::verb::get, "/api/version", Authed(*orch_));
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body,
            "{\"current\":\"0.0.0-dev\",\"status\":\"unknown\",\"enforced\":false}\n");

  Reply open = Send(orch_->port(), http::verb::post, "/api/version/open", Authed(*orch_));
  EXPECT_EQ(open.status, 503);
  EXPECT_EQ(open.body, "{\"error\":\"아직 내려받을 곳이 준비되지 않았습니다\"}\n");
}

TEST_F(Serving, DecisionRoutesWithNothingToDecide) {
  Reply gate = Send(orch_->port(), http::verb::get, "/api/tasks/t1/gate", Authed(*orch_));
  EXPECT_EQ(gate.status, 204);
  EXPECT_EQ(gate.body, "");
  Reply late = Send(orch_->port(), http::verb::post, "/api/tasks/t1/decision", Authed(*orch_),
                    "{\"choice\":\"accept\"}");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, "{\"error\":\"gate: no pending decision for task t1\"}\n");
  for (auto verb : {http::verb::get, http::verb::post}) {
    Reply agent = Send(orch_->port(), verb,
                       verb == http::verb::get ? "/api/tasks/t1/gate" : "/api/tasks/t1/decision",
                       Authed(*orch_, Hmac(kToken, "dovrik-code-v1")), "{\"choice\":\"accept\"}");
    EXPECT_EQ(agent.status, 403);
    EXPECT_EQ(agent.body, "{\"error\":\"이 승인은 앱 화면에서만 할 수 있습니다\"}\n");
  }
}

TEST_F(Serving, KeepAliveServesSeveralRequestsOnOneConnection) {
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"),
                             static_cast<unsigned short>(orch_->port())));
  beast::flat_buffer buf;
  for (const char* target : {"/api/health", "/api/nope", "/api/state"}) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, orch_->host());
    req.set("X-Dovrik-Token", kToken);
    req.body() = "{\"unread\":true}";  // no route here reads it; the next request must still parse
    req.prepare_payload();
    http::write(sock, req);
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    EXPECT_NE(res.result_int(), 400) << target;
    EXPECT_TRUE(res.keep_alive()) << target;
  }
}

// The event stream: a page with the right token gets the stored history; others get nothing.
TEST(EventStream, ReplaysStoredEntriesAndRefusesBeforeTheUpgrade) {
  char tmpl[] = "/tmp/dovrik-bb-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  fs::path hist = home / "config" / "dovrik" / "history";
  fs::create_directories(hist);
  const std::vector<std::string> lines = {
      "{\"id\":\"" + std::string(32, '1') +
          "\",\"task_id\":\"t1\",\"turn\":0,\"lane\":\"user\",\"type\":\"user-instruction\","
          "\"at\":\"2026-01-02T03:04:05.5+09:00\",\"payload\":{\"text\":\"a \\u003c b\"}}",
      "{\"id\":\"" + std::string(32, '2') +
          "\",\"task_id\":\"t1\",\"turn\":1,\"lane\":\"assistant\",\"type\":\"assistant-message\","
          "\"at\":\"2026-01-02T03:04:06+09:00\",\"payload\":{\"text\":\"안녕\"}}",
  };
  {
    std::ofstream out(hist / "entries.jsonl", std::ios::binary);
    for (const auto& l : lines) out << l << "\n";
  }
  Orchestrator::Options opt;
  opt.home = home;
  {
    Orchestrator o(opt);
    ASSERT_TRUE(o.WaitListening()) << o.Stderr();

    net::io_context ioc;  // outlives every stream below
    auto open = [&](const std::string& protocols, const std::string& origin,
                    websocket::response_type& res) {
      auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
      ws->next_layer().connect(
          tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.port())));
      ws->set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
        if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
        if (!origin.empty()) req.set(http::field::origin, origin);
      }));
      boost::system::error_code ec;
      ws->handshake(res, o.host(), "/ws", ec);
      return std::make_pair(std::move(ws), ec);
    };

    {
      websocket::response_type res;
      auto [ws, ec] = open("dovrik.v1, " + kToken, "dovrik://localhost", res);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(res[http::field::sec_websocket_protocol], "dovrik.v1");
      for (const auto& line : lines) {
        beast::flat_buffer buf;
        ws->read(buf);
        EXPECT_TRUE(ws->got_text());
        EXPECT_EQ(beast::buffers_to_string(buf.data()),
                  "{\"kind\":\"entry\",\"entry\":" + line + "}\n");
      }
      ws->close(websocket::close_code::normal);
    }

    struct Refusal {
      const char* name;
      std::string protocols, origin;
      unsigned status;
    } refusals[] = {
        {"wrong token", "dovrik.v1, " + std::string(64, 'b'), "", 401},
        {"no token", "dovrik.v1", "", 401},
        {"code-lane token", "dovrik.v1, " + Hmac(kToken, "dovrik-code-v1"), "", 403},
        {"foreign origin", "dovrik.v1, " + kToken, "https://evil.example", 403},
    };
    for (const auto& r : refusals) {
      websocket::response_type res;
      auto [ws, ec] = open(r.protocols, r.origin, res);
      EXPECT_TRUE(ec) << r.name;
      EXPECT_EQ(res.result_int(), r.status) << r.name;
      EXPECT_EQ(res.body().find("안녕"), std::string::npos) << r.name;
    }
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}

TEST(Startup, NoTokenMeansEveryRequestIsRefused) {
  for (Stdin mode : {Stdin::kDevNull, Stdin::kRaw}) {
    Orchestrator::Options opt;
    opt.stdin_mode = mode;
    opt.raw_stdin = "\n";  // an empty line
    Orchestrator o(opt);
    ASSERT_TRUE(o.WaitListening()) << o.Stderr();
    Reply r = Send(o.port(), http::verb::get, "/api/health", Authed(o, ""));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
    // The code-lane token of an empty launch token is empty too, and opens nothing.
    EXPECT_EQ(
        Send(o.port(), http::verb::post, "/mcp", Authed(o, Hmac("", "dovrik-code-v1"))).status,
        401);
    EXPECT_NE(o.Stderr().find("auth: no local API token — requests will be rejected"),
              std::string::npos);
  }
}

// Asking for the version or the usage answers and ends; an argument the program does not know
// ends it with the usage instead of starting a server on the default address.
TEST(Startup, ArgumentsAreAnsweredWithoutServing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;  // expected at the start of each stream; "" means empty
  };
  const std::string usage = "usage: orchestrator [--version | --help]\n";
  const Case cases[] = {
      {.args = {"--version"}, .code = 0, .out = "orchestrator "},
      {.args = {"--help"}, .code = 0, .out = usage},
      {.args = {"--port", "9999"}, .code = 2, .err = "orchestrator: unknown argument --port\n"},
      {.args = {"--version", "extra"}, .code = 2, .err = "orchestrator: unknown argument extra\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Orchestrator o({.stdin_mode = Stdin::kDevNull, .args = c.args});
    auto code = o.Exited(30s);
    ASSERT_TRUE(code.has_value()) << "still running: " << o.Stderr();
    EXPECT_EQ(*code, c.code);
    std::string out = o.Stdout(), err = o.Stderr();
    if (c.out.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_TRUE(out.starts_with(c.out)) << out;
    }
    if (c.err.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(err.starts_with(c.err)) << err;
      EXPECT_NE(err.find(usage), std::string::npos) << err;
    }
    EXPECT_EQ(err.find("listening"), std::string::npos);
  }
}

TEST(Startup, TokenLineIsTrimmedAndMayLackItsNewline) {
  for (const char* raw : {"  abc\r\n", "abc"}) {
    Orchestrator::Options opt;
    opt.stdin_mode = Stdin::kRaw;
    opt.raw_stdin = raw;
    Orchestrator o(opt);
    ASSERT_TRUE(o.WaitListening()) << o.Stderr();
    EXPECT_EQ(Send(o.port(), http::verb::get, "/api/health", Authed(o, "abc")).status, 200) << raw;
  }
}

TEST(Startup, TokenWaitEndsAfterThreeSeconds) {
  Orchestrator::Options opt;
  opt.stdin_mode = Stdin::kSilent;  // the pipe stays open and nothing arrives
  Orchestrator o(opt);
  ASSERT_TRUE(o.WaitListening()) << o.Stderr();
  EXPECT_NE(o.Stderr().find("auth: no local API token on stdin after 3s"), std::string::npos);
  EXPECT_EQ(Send(o.port(), http::verb::get, "/api/health", Authed(o)).status, 401);
}

TEST(Startup, ListenAddressMustBeLoopback) {
  struct Case {
    std::string addr;
    std::string message;
  };
  std::vector<Case> cases = {
      {"0.0.0.0:43117",
       "orchestrator: 멈춘 까닭: DOVRIK_ADDR \"0.0.0.0:43117\" 은(는) 루프백 주소가 아닙니다. "
       "도브릭의 "
       "로컬 API 를 밖에 열 수는 없어요"},
      {":43117", "orchestrator: 멈춘 까닭: DOVRIK_ADDR \":43117\" 은(는) 루프백 주소가 아닙니다."},
      {"192.168.1.5:43117",
       "orchestrator: 멈춘 까닭: DOVRIK_ADDR \"192.168.1.5:43117\" 은(는) 루프백 주소가 아닙니다."},
      {"127.0.0.1",
       "orchestrator: 멈춘 까닭: DOVRIK_ADDR \"127.0.0.1\" 은(는) 쓸 수 있는 주소가 아닙니다. "
       "\"호스트:포트\" "
       "꼴로, 포트는 0–65535 의 숫자로 주세요 (예: DOVRIK_ADDR=127.0.0.1:43118)."},
      // Read by the resolver as port 34463, it would listen where the window does not look.
      {"127.0.0.1:99999",
       "orchestrator: 멈춘 까닭: DOVRIK_ADDR \"127.0.0.1:99999\" 은(는) 쓸 수 있는 주소가 "
       "아닙니다."},
  };
  for (const auto& c : cases) {
    Orchestrator::Options opt;
    opt.addr = c.addr;
    Orchestrator o(opt);
    auto code = o.Exited(30000ms);
    ASSERT_TRUE(code.has_value()) << c.addr;
    EXPECT_EQ(*code, 1) << c.addr;
    EXPECT_NE(o.Stderr().find(c.message), std::string::npos) << o.Stderr();
    EXPECT_EQ(o.Stderr().find("listening on"), std::string::npos) << o.Stderr();
    EXPECT_EQ(o.Stdout(), "");
  }
}

TEST(Startup, LoopbackNamesPass) {
  for (std::string host : {"localhost", "127.0.0.2", "[::1]"}) {
    Orchestrator::Options opt;
    opt.addr = host + ":0";
    Orchestrator o(opt);
    EXPECT_TRUE(o.WaitListening()) << host << "\n" << o.Stderr();
  }
}

// Any loopback address may be given; the page then names that address in its Host, which passes,
// while every other host, and that address with another port, is still refused.
TEST(Startup, TheListenAddressIsAnAllowedHost) {
  Orchestrator::Options opt;
  const int port = dovrik::testkit::FreePort();
  const std::string self = "127.1.2.3:" + std::to_string(port);
  opt.addr = self;
  Orchestrator o(opt);
  ASSERT_TRUE(o.WaitListening()) << o.Stderr();
  const std::string p = std::to_string(port);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {self, 200},
      {"localhost:" + p, 200},
      {"127.0.0.1:" + p, 200},
      {"127.1.2.4:" + p, 403},
      {"127.1.2.3:" + std::to_string(port + 1), 403},
      {"127.1.2.3", 403},
      {"127.1.2.30:" + p, 403},
  };
  for (const auto& c : cases) {
    Reply r = Send(port, http::verb::get, "/api/health",
                   {{"Host", c.host}, {"X-Dovrik-Token", kToken}}, "", "127.1.2.3");
    EXPECT_EQ(r.status, c.status) << c.host << ": " << r.body;
  }
}

TEST(Startup, SecondInstanceFailsToBindAndTheFirstKeepsServing) {
  Orchestrator first({});
  ASSERT_TRUE(first.WaitListening()) << first.Stderr();
  Orchestrator::Options opt;
  opt.addr = first.host();
  Orchestrator second(opt);
  auto code = second.Exited(30000ms);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_NE(second.Stderr().find("orchestrator: 멈춘 까닭: " + first.host() +
                                 " 바인드 실패 — 도브릭이 이미 실행 중인지 확인할 것: listen tcp " +
                                 first.host() + ": bind: address already in use"),
            std::string::npos)
      << second.Stderr();
  EXPECT_EQ(Send(first.port(), http::verb::get, "/api/health", Authed(first)).status, 200);
}

// A second orchestrator on the same data folder, at another address, is refused in Korean before
// it touches the folder: two would write one history and lose one side's messages. The first
// keeps serving, and once it has ended the folder can be opened again.
TEST(Startup, ASecondInstanceOnTheSameDataFolderIsRefused) {
  auto first = std::make_unique<Orchestrator>(Orchestrator::Options{});
  ASSERT_TRUE(first->WaitListening()) << first->Stderr();
  const fs::path home = first->home();
  Orchestrator::Options opt;
  opt.home = home;
  {
    Orchestrator second(opt);
    auto code = second.Exited(30000ms);
    ASSERT_TRUE(code.has_value()) << second.Stderr();
    EXPECT_EQ(*code, 1);
    EXPECT_NE(
        second.Stderr().find("orchestrator: 멈춘 까닭: 다른 도브릭 서버가 이미 이 데이터 폴더(" +
                             (home / "config" / "dovrik").string() + ")를 쓰고 있어"),
        std::string::npos)
        << second.Stderr();
    EXPECT_EQ(second.Stderr().find("listening on"), std::string::npos);
  }
  EXPECT_EQ(Send(first->port(), http::verb::get, "/api/health", Authed(*first)).status, 200);
  // The first's object (and so its folders) outlives the third.
  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  ASSERT_TRUE(first->Exited(30000ms).has_value());
  Orchestrator third(opt);
  EXPECT_TRUE(third.WaitListening()) << third.Stderr();
}

// A lock file that cannot be used (left by a start as another user, mode 000, a folder or a
// dangling link in its place) is no other server: the program serves, and the window learns why
// nothing of the history shows, naming the file and the cause in Korean. New work is refused with
// the same words, and the file is left as it was.
TEST(Startup, AnUnusableLockFileIsToldAndTheProgramStillServes) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string cause;
  };
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root opens a file of mode 000; the suite runs as an ordinary uid";
  }
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "파일 자리에 폴더가 있음"},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); },
       "그 자리에 링크가 있거나"},
      {"mode 000",
       [](const fs::path& p) {
         dovrik::testkit::WriteFile(p, "");
         fs::permissions(p, fs::perms::none);
       },
       "접근 권한이 없음"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/dovrik-bb-lock-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    const fs::path lock = home / "config" / "dovrik" / "orchestrator.lock";
    fs::create_directories(lock.parent_path());
    c.make(lock);
    {
      Orchestrator o({.home = home});
      ASSERT_TRUE(o.WaitListening()) << o.Stderr();
      Reply facts = Send(o.port(), http::verb::get, "/api/settings", Authed(o));
      EXPECT_EQ(facts.status, 200) << facts.body;
      const std::string notice_start =
          "데이터 폴더의 잠금 파일(" + lock.string() + ")을 쓸 수 없어";
      EXPECT_NE(facts.body.find("\"history_notice\":\"" + notice_start), std::string::npos)
          << facts.body;
      EXPECT_NE(facts.body.find(c.cause), std::string::npos) << facts.body;
      Reply start = Send(o.port(), http::verb::post, "/api/tasks", Authed(o),
                         R"({"instruction":"hi","kind":"chat"})");
      EXPECT_EQ(start.status, 503) << start.body;
      EXPECT_NE(start.body.find(notice_start), std::string::npos) << start.body;
      EXPECT_FALSE(fs::exists(home / "config" / "dovrik" / "history" / "entries.jsonl"));
    }
    // Left as it was found.
    if (c.name == "a dangling link") {
      EXPECT_TRUE(fs::is_symlink(lock));
    } else if (c.name == "a folder") {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(lock)));
    } else {
      EXPECT_EQ(fs::status(lock).permissions(), fs::perms::none);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
  }
}

// Whatever the process is asked, the tokens never reach standard error or the log.
TEST(Startup, TheTokensNeverReachStderrOrTheLog) {
  Orchestrator o({});
  ASSERT_TRUE(o.WaitListening()) << o.Stderr();
  const std::string code = Hmac(kToken, "dovrik-code-v1");
  const std::string host = o.host();
  // Accepted and refused requests alike, with the tokens in the header and in the subprotocols.
  EXPECT_EQ(Send(o.port(), http::verb::get, "/api/health", Authed(o)).status, 200);
  EXPECT_EQ(Send(o.port(), http::verb::get, "/api/state",
                 {{"Host", host}, {"Sec-WebSocket-Protocol", "dovrik.v1, " + kToken}})
                .status,
            200);
  EXPECT_EQ(Send(o.port(), http::verb::get, "/api/state", Authed(o, code)).status, 403);
  EXPECT_EQ(Send(o.port(), http::verb::post, "/mcp", Authed(o, kToken + "x")).status, 401);
  EXPECT_NE(Send(o.port(), http::verb::post, "/plan/code/v1/chat", Authed(o, code)).status, 401);
  EXPECT_EQ(Send(o.port(), http::verb::get, "/api/health",
                 {{"Host", "evil.example"}, {"X-Dovrik-Token", kToken}})
                .status,
            403);
  {
    net::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.port())));
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(http::field::sec_websocket_protocol, "dovrik.v1, " + kToken);
    }));
    boost::system::error_code ec;
    ws.handshake(host, "/ws", ec);
    EXPECT_FALSE(ec) << ec.message();
    ws.close(websocket::close_code::normal, ec);
  }
  o.Signal(SIGTERM);
  ASSERT_TRUE(o.Exited(10000ms).has_value());

  std::string log = ReadFile(o.home() / "config" / "dovrik" / "logs" / "orchestrator.log");
  ASSERT_NE(log.find("listening on"), std::string::npos) << "the log was not written";
  for (const auto& [name, text] : {std::pair{"stderr", o.Stderr()}, std::pair{"log", log}}) {
    EXPECT_EQ(text.find(kToken), std::string::npos) << "launch token in " << name << ":\n" << text;
    EXPECT_EQ(text.find(code), std::string::npos) << "code-lane token in " << name;
  }
}

TEST(Shutdown, TerminateEndsInOrderWithCodeZeroAndNothingOnStdout) {
  for (int sig : {SIGTERM, SIGINT}) {
    Orchestrator o({});
    ASSERT_TRUE(o.WaitListening()) << o.Stderr();
    // An idle keep-alive connection must not hold the exit up.
    net::io_context ioc;
    tcp::socket idle(ioc);
    idle.connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.port())));
    EXPECT_EQ(Send(o.port(), http::verb::get, "/api/health", Authed(o)).status, 200);
    o.Signal(sig);
    // Generous: the orchestrator itself does not wait on anything here.
    auto code = o.Exited(10000ms);
    ASSERT_TRUE(code.has_value()) << "still running after the signal";
    EXPECT_EQ(*code, 0) << o.Stderr();
    EXPECT_EQ(o.Stdout(), "");
    EXPECT_EQ(o.Stderr().find("orchestrator: "), std::string::npos) << o.Stderr();
    // The log file got the same lines.
    std::string log = ReadFile(o.home() / "config" / "dovrik" / "logs" / "orchestrator.log");
    EXPECT_NE(log.find("listening on 127.0.0.1:"), std::string::npos);
  }
}

// ---- under load and faults ----

int RawConnect(int port) { return dovrik::testkit::DialLoopback(port); }

// True when the server has closed the connection (reads end) within d.
bool ClosedWithin(int fd, std::chrono::milliseconds d) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(d.count())) <= 0) return false;
  char b[256];
  return ::recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0;
}

std::string RawRequest(const Orchestrator& o, const std::string& path,
                       const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + o.host() + "\r\nX-Dovrik-Token: " + kToken +
         "\r\n" + extra + "\r\n";
}

// A page's fetch leaves Nagle's algorithm on and acknowledges late; a reply sent in two pieces then
// waits for that acknowledgement on every request after the first. Each reply must arrive whole
// in one piece, and promptly (the bound is far above a loaded machine's, far below the stall's
// 40 ms per request).
TEST_F(Serving, KeepAliveRepliesArriveWholeAndWithoutDelay) {
  int fd = RawConnect(orch_->port());
  ASSERT_GE(fd, 0);
  std::vector<double> ms;
  for (int i = 0; i < 21; ++i) {
    std::string req = RawRequest(*orch_, i % 2 ? "/api/state" : "/api/health");
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    std::string got(1 << 16, '\0');
    ssize_t n = ::recv(fd, got.data(), got.size(), 0);
    ASSERT_GT(n, 0);
    got.resize(static_cast<std::size_t>(n));
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    // The first read holds the whole reply: head and its whole body.
    std::size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << "request " << i;
    std::size_t cl = got.find("Content-Length: ");
    ASSERT_NE(cl, std::string::npos) << got;
    std::size_t len = std::strtoul(got.c_str() + cl + 16, nullptr, 10);
    EXPECT_EQ(got.size(), head_end + 4 + len) << "request " << i << " arrived in pieces";
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  }
  ::close(fd);
  std::vector<double> later(ms.begin() + 1, ms.end());
  std::sort(later.begin(), later.end());
  EXPECT_LT(later[later.size() / 2], 30.0) << "median of the later requests, ms";
}

// Clients that connect and never send a request are cut after the head deadline, and past a cap
// the oldest go first; the page is answered all the while.
TEST_F(Serving, SilentConnectionsAreCappedAndTimedOut) {
  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) {
    int fd = RawConnect(orch_->port());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  EXPECT_EQ(Send(orch_->port(), http::verb::get, "/api/health", Authed(*orch_)).status, 200);
  // The first ones are cut at once by the cap, without waiting for any deadline.
  int early_cut = 0;
  for (int i = 0; i < 100; ++i) early_cut += ClosedWithin(silent[i], 5000ms) ? 1 : 0;
  EXPECT_EQ(early_cut, 100);
  // The rest go once the head deadline passes (generously waited for).
  int later_cut = 0;
  for (std::size_t i = 100; i < silent.size(); ++i) later_cut += ClosedWithin(silent[i], 60000ms);
  EXPECT_EQ(later_cut, 200);
  for (int fd : silent) ::close(fd);
  EXPECT_EQ(Send(orch_->port(), http::verb::get, "/api/health", Authed(*orch_)).status, 200);
}

TEST_F(Serving, RepeatedHostOrOriginIsRefused) {
  struct Case {
    const char* name;
    std::string extra;
    int status;
  } cases[] = {
      {"two Host", "Host: evil.example\r\n", 400},
      {"two Origin", "Origin: dovrik://localhost\r\nOrigin: https://evil.example\r\n", 400},
      {"one Origin", "Origin: dovrik://localhost\r\n", 200},
  };
  for (const auto& c : cases) {
    int fd = RawConnect(orch_->port());
    ASSERT_GE(fd, 0);
    std::string req = RawRequest(*orch_, "/api/health", c.extra);
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string got;
    char b[4096];
    ssize_t n;
    while (got.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, b, sizeof b, 0)) > 0) {
      got.append(b, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.name << ": " << got;
    ::close(fd);
  }
}

// A page that connects to /ws, takes the replay and leaves, a hundred times, leaves the process's
// memory where it was after the first few.
TEST(EventStream, ConnectAndLeaveAHundredTimesKeepsMemoryFlat) {
  char tmpl[] = "/tmp/dovrik-bb-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  fs::path hist = home / "config" / "dovrik" / "history";
  fs::create_directories(hist);
  const int kEntries = 5000;
  {
    std::ofstream out(hist / "entries.jsonl", std::ios::binary);
    for (int i = 0; i < kEntries; ++i) {
      char id[33];
      std::snprintf(id, sizeof id, "%032x", i + 1);
      out << "{\"id\":\"" << id
          << "\",\"task_id\":\"t1\",\"turn\":1,\"lane\":\"assistant\",\"type\":"
             "\"assistant-message\",\"at\":\"2026-01-02T03:04:06+09:00\",\"payload\":{\"text\":\""
          << std::string(400, 'x') << "\"}}\n";
    }
  }
  Orchestrator::Options opt;
  opt.home = home;
  {
    Orchestrator o(opt);
    ASSERT_TRUE(o.WaitListening()) << o.Stderr();
    auto cycle = [&] {
      net::io_context ioc;
      websocket::stream<tcp::socket> ws(ioc);
      ws.next_layer().connect(
          tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.port())));
      ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
        req.set(http::field::sec_websocket_protocol, "dovrik.v1, " + kToken);
      }));
      ws.handshake(o.host(), "/ws");
      beast::flat_buffer buf;
      for (int i = 0; i < kEntries; ++i) {
        ws.read(buf);
        buf.consume(buf.size());
      }
      boost::system::error_code ec;
      ws.next_layer().close(ec);  // leaves without a goodbye, as a closed tab does
    };
    for (int i = 0; i < 10; ++i) cycle();
    long before = o.RssKiB();
    for (int i = 0; i < 100; ++i) cycle();
    // Every connection is gone before memory is read again.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Send(o.port(), http::verb::get, "/api/health", Authed(o)).status, 200);
    long after = o.RssKiB();
    ASSERT_GT(before, 0);
    // Generous: a leak of one replay's frames per client would be over 200 MiB here.
    EXPECT_LT(after, before + 32 * 1024) << "RSS KiB before " << before << ", after " << after;
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}

// Special files and links where the program's own files should be: start-up neither hangs nor
// changes anything outside its folder, and a key file it cannot read is left in place.
TEST(Startup, HostileFilesNeitherHangNorReachOutside) {
  char tmpl[] = "/tmp/dovrik-bb-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  fs::path cfg = home / "config" / "dovrik";
  fs::path hist = cfg / "history";
  fs::create_directories(hist / "tasks");
  fs::path outside = home / "outside";
  fs::create_directories(outside);
  ::chmod(outside.c_str(), 0755);
  ASSERT_EQ(::mkfifo((cfg / "settings.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((cfg / "secret.key").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((hist / "tasks" / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", hist / "tasks" / "zero.json");
  std::ofstream(hist / "order.json") << "[\"fifo\",\"zero\"]";
  { std::ofstream(hist / "entries.jsonl.tmp-0123456789ab") << "half"; }
  Orchestrator::Options opt;
  opt.home = home;
  opt.env = {"DEEPSEEK_BASE_URL=https://user:sk-in-the-url-123@api.example.com/v1"};
  {
    Orchestrator o(opt);
    ASSERT_TRUE(o.WaitListening()) << o.Stderr();
    EXPECT_EQ(Send(o.port(), http::verb::get, "/api/health", Authed(o)).status, 200);
    std::string err = o.Stderr();
    EXPECT_NE(err.find("secret.key"), std::string::npos) << err;
    EXPECT_EQ(err.find("sk-in-the-url-123"), std::string::npos) << err;
    std::string log = ReadFile(cfg / "logs" / "orchestrator.log");
    EXPECT_EQ(log.find("sk-in-the-url-123"), std::string::npos);
    EXPECT_NE(log.find("api.example.com"), std::string::npos);
  }
  struct stat st {};
  ASSERT_EQ(::lstat((cfg / "secret.key").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the unreadable key was replaced";
  EXPECT_FALSE(fs::exists(hist / "entries.jsonl.tmp-0123456789ab"));

  // A linked history folder is not used: the outside folder is untouched.
  fs::remove_all(hist);
  fs::create_symlink(outside, hist);
  {
    Orchestrator o(opt);
    ASSERT_TRUE(o.WaitListening()) << o.Stderr();
    EXPECT_NE(o.Stderr().find("history: 기록 폴더"), std::string::npos) << o.Stderr();
  }
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(outside / "tasks"));
  std::error_code ec;
  fs::remove_all(home, ec);
}

// The coding agent takes its time to come up: the program serves the page at once, without waiting
// for it, and the agent, started from the first moment, comes up in the background.
TEST(Startup, ServesAtOnceWhileTheAgentIsStillComingUp) {
  char tmpl[] = "/tmp/dovrik-bb-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  // The program looks for the agent beside itself first: a link of it in a folder of the test's
  // own finds the stand-in there.
  fs::path app = home / "app";
  fs::create_directories(app);
  std::error_code ec;
  fs::create_hard_link(ORCHESTRATOR_BIN, app / "orchestrator", ec);
  if (ec) fs::copy_file(ORCHESTRATOR_BIN, app / "orchestrator");
  // In the agent's own data folder: the one place outside the work folder its sandbox shares.
  const fs::path signals = home / "data" / "opencode";
  fs::create_directories(signals);
  const fs::path started = signals / "agent-started";
  const fs::path go = signals / "agent-may-serve";
  // It says it has started, then serves only once the test lets it.
  ASSERT_TRUE(dovrik::testkit::WriteFile(
      app / "opencode", "#!/bin/sh\necho $$ > '" + started.string() + "'\nwhile [ ! -e '" +
                            go.string() +
                            "' ]; do sleep 0.05; done\nexec '" DOVRIK_FAKE_AGENT "' \"$@\"\n"));
  fs::permissions(app / "opencode", fs::perms::owner_all);
  {
    Orchestrator o({.home = home,
                    .env = {"DEEPSEEK_API_KEY=sk-startup-agent-test-1234"},
                    .bin = (app / "orchestrator").string()});
    ASSERT_TRUE(o.WaitListening()) << o.Stderr();
    EXPECT_EQ(Send(o.port(), http::verb::get, "/api/state", Authed(o)).status, 200);
    // Answered while the agent has not served: it cannot before the test lets it.
    ASSERT_FALSE(fs::exists(go));
    auto settings = Send(o.port(), http::verb::get, "/api/settings", Authed(o));
    EXPECT_EQ(settings.status, 200);
    EXPECT_NE(settings.body.find("\"producer_starting\":true"), std::string::npos) << settings.body;
    EXPECT_NE(settings.body.find("\"producer_live\":false"), std::string::npos) << settings.body;
    // The start did not wait for the agent before serving, and it is no failure.
    EXPECT_NE(o.Stderr().find("harness: opencode를 뒤에서 띄우는 중 (pid "), std::string::npos)
        << o.Stderr();
    EXPECT_EQ(o.Stderr().find("준비되지 않아"), std::string::npos) << o.Stderr();
    ASSERT_TRUE(dovrik::testkit::WaitUntil([&] { return fs::exists(started); }, 30s));

    ASSERT_TRUE(dovrik::testkit::WriteFile(go, "x"));
    EXPECT_TRUE(dovrik::testkit::WaitUntil(
        [&] {
          auto r = Send(o.port(), http::verb::get, "/api/settings", Authed(o));
          return r.body.find("\"producer_live\":true") != std::string::npos;
        },
        60s, 50ms))
        << o.Stderr();
    EXPECT_NE(o.Stderr().find("harness: spawned "), std::string::npos) << o.Stderr();
    o.Signal(SIGTERM);
    EXPECT_EQ(o.Exited(30000ms), std::optional<int>(0)) << o.Stderr();
  }
  // The stand-in ran in the agent's own process namespace, so its number there says nothing out
  // here: no process may be left that runs it.
  EXPECT_FALSE(ReadFile(started).empty());
  const std::string program = (app / "opencode").string();
  auto left = [&] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string cmdline = ReadFile(e.path() / "cmdline");
      if (cmdline.find(program) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(dovrik::testkit::WaitUntil([&] { return !left(); }, 10s));
  fs::remove_all(home, ec);
}

// A terminate signal during start-up ends the process there, before it ever listens: the window
// was closed, which is no failure.
TEST(Startup, TerminateDuringStartupEndsIt) {
  Orchestrator o({.stdin_mode = Stdin::kSilent});  // start-up waits for a token that never comes
  auto until = std::chrono::steady_clock::now() + 30s;
  while (o.Stderr().find("secrets:") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  o.Signal(SIGTERM);
  auto code = o.Exited(30000ms);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(o.Stderr().find("listening on"), std::string::npos) << o.Stderr();
  EXPECT_NE(o.Stderr().find("시작 도중 종료 신호"), std::string::npos) << o.Stderr();
}

}  // namespace
