// Starts the real orchestrator and talks to it from outside, as the desktop shell and the page do.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  ::close(fd);
  return port;
}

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
    fs::path home;  // shared HOME for a second instance; empty makes a new one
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
    port_ = FreePort();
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
    std::string bin = ORCHESTRATOR_BIN;
    char* argv[] = {bin.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()), 0);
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
           const std::string& body = "") {
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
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
  EXPECT_EQ(r.body, "{\"status\":\"ok\",\"version\":\"0.0.0-dev\"}\n");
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
  Reply plan = Send(orch_->port(), http::verb::post, "/plan/chat/x", Authed(*orch_, code));
  EXPECT_EQ(plan.status, 404);
  EXPECT_EQ(plan.body, "404 page not found\n");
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
  EXPECT_EQ(state.body, "{\"tasks\":[]}\n");

  Reply version = Send(orch_->port(), http::verb::get, "/api/version", Authed(*orch_));
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body,
            "{\"current\":\"0.0.0-dev\",\"status\":\"unknown\",\"enforced\":false}\n");

  Reply open = Send(orch_->port(), http::verb::post, "/api/version/open", Authed(*orch_));
  EXPECT_EQ(open.status, 503);
  EXPECT_EQ(open.body, "{\"error\":\"아직 내려받을 곳이 준비되지 않았습니다\"}\n");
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
       "orchestrator: DOVRIK_ADDR \"0.0.0.0:43117\" is not loopback: the unauthenticated local API "
       "must not be exposed"},
      {":43117", "orchestrator: DOVRIK_ADDR \":43117\" is not loopback"},
      {"192.168.1.5:43117", "orchestrator: DOVRIK_ADDR \"192.168.1.5:43117\" is not loopback"},
      {"127.0.0.1",
       "orchestrator: invalid DOVRIK_ADDR \"127.0.0.1\": address 127.0.0.1: missing "
       "port in address"},
  };
  for (const auto& c : cases) {
    Orchestrator::Options opt;
    opt.addr = c.addr;
    Orchestrator o(opt);
    auto code = o.Exited(30000ms);
    ASSERT_TRUE(code.has_value()) << c.addr;
    EXPECT_EQ(*code, 1) << c.addr;
    EXPECT_NE(o.Stderr().find(c.message), std::string::npos) << o.Stderr();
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

TEST(Startup, SecondInstanceFailsToBindAndTheFirstKeepsServing) {
  Orchestrator first({});
  ASSERT_TRUE(first.WaitListening()) << first.Stderr();
  Orchestrator::Options opt;
  opt.addr = first.host();
  Orchestrator second(opt);
  auto code = second.Exited(30000ms);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_NE(second.Stderr().find("orchestrator: " + first.host() +
                                 " 바인드 실패 — 도브릭가 이미 실행 중인지 확인할 것: listen tcp " +
                                 first.host() + ": bind: address already in use"),
            std::string::npos)
      << second.Stderr();
  EXPECT_EQ(Send(first.port(), http::verb::get, "/api/health", Authed(first)).status, 200);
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
  EXPECT_EQ(Send(o.port(), http::verb::post, "/plan/code/v1/chat", Authed(o, code)).status, 404);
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

}  // namespace
