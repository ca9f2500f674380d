#include "server/server.h"

#include "config/installkey.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include <string>
#include <vector>

namespace dovrik::server {
namespace {

const std::string kLaunch(64, 'f');
const std::string kHost = "127.0.0.1:43117";

Request Req(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> h) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path;
  for (auto& [k, v] : h) r.headers.Add(k, v);
  return r;
}

std::shared_ptr<Server> NewServer() {
  auto s = Server::NewWithBuilder(nullptr, nullptr, Settings{});
  EXPECT_TRUE(s.has_value());
  (*s)->WithAuthToken(kLaunch);
  (*s)->SetHosts(*hostSet(kHost));
  return *s;
}

TEST(Paths, CleanPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},           {"/", "/"},
      {"/api/health", "/api/health"},
      {"/api//health", "/api/health"},
      {"/api/tasks/", "/api/tasks/"},
      {"/api/./x", "/api/x"},
      {"/api/tasks/../../mcp", "/mcp"},
      {"/..", "/"},
      {"/a/b/..", "/a/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Paths, MuxPicksLongestPatternAndAnswersPlain404) {
  Mux mux;
  std::string hit;
  mux.Handle("/api/tasks/", [&](ResponseWriter&, Request&) { hit = "subtree"; });
  mux.Handle("/api/tasks", [&](ResponseWriter&, Request&) { hit = "exact"; });
  mux.Handle("/api/tasks/special/", [&](ResponseWriter&, Request&) { hit = "longer"; });
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/api/tasks", "exact"},
      {"/api/tasks/abc", "subtree"},
      {"/api/tasks/special/x", "longer"},
  };
  for (const auto& c : cases) {
    hit.clear();
    ResponseRecorder w;
    Request r = Req("GET", c.path, {});
    mux.Serve(w, r);
    EXPECT_EQ(hit, c.want) << c.path;
  }
  ResponseRecorder w;
  Request r = Req("GET", "/api/task", {});
  mux.Serve(w, r);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");

  // A path that climbs out of a subtree is sent to its clean form, never handled under the subtree.
  hit.clear();
  ResponseRecorder moved;
  Request climb = Req("GET", "/api/tasks/../../mcp", {});
  mux.Serve(moved, climb);
  EXPECT_EQ(hit, "");
  EXPECT_EQ(moved.status(), 301);
  EXPECT_EQ(moved.headers().Get("Location"), "/mcp");
}

TEST(Listen, RequireLoopback) {
  struct Case {
    std::string addr;
    std::string err;  // "" passes
  } cases[] = {
      {"127.0.0.1:43117", ""},
      {"localhost:1", ""},
      {"127.0.0.2:1", ""},
      {"[::1]:43117", ""},
      {"0.0.0.0:43117",
       "DOVRIK_ADDR \"0.0.0.0:43117\" is not loopback: the unauthenticated local API must not be "
       "exposed"},
      {":43117", "DOVRIK_ADDR \":43117\" is not loopback: the unauthenticated local API must not be "
                 "exposed"},
      {"192.168.1.5:43117",
       "DOVRIK_ADDR \"192.168.1.5:43117\" is not loopback: the unauthenticated local API must not "
       "be exposed"},
      {"LOCALHOST:1",
       "DOVRIK_ADDR \"LOCALHOST:1\" is not loopback: the unauthenticated local API must not be "
       "exposed"},
      {"127.0.0.1", "invalid DOVRIK_ADDR \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"::1:80", "invalid DOVRIK_ADDR \"::1:80\": address ::1:80: too many colons in address"},
      {"[::1", "invalid DOVRIK_ADDR \"[::1\": address [::1: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto st = requireLoopback("DOVRIK_ADDR", c.addr);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << c.addr << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.addr;
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

TEST(Listen, HostSetFollowsTheBoundPort) {
  auto l = listenLocal("127.0.0.1:0");
  ASSERT_TRUE(l.has_value()) << l.error().message();
  std::string addr = (*l)->Addr();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:"));
  std::string port = addr.substr(addr.find(':') + 1);
  EXPECT_NE(port, "0");
  auto hosts = hostSet(addr);
  ASSERT_TRUE(hosts.has_value());
  EXPECT_EQ(*hosts, (std::set<std::string>{"127.0.0.1:" + port, "localhost:" + port,
                                           "[::1]:" + port}));
  EXPECT_FALSE(hostSet("no-port").has_value());
  // The same address again fails: that is what keeps a second instance out.
  EXPECT_FALSE(listenLocal(addr).has_value());
}

TEST(Tokens, CodeAPITokenAndTokenOf) {
  EXPECT_EQ(CodeAPIToken(""), "");
  std::string code = CodeAPIToken(kLaunch);
  EXPECT_EQ(code.size(), 64u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(code, CodeAPIToken(kLaunch));
  EXPECT_NE(code, CodeAPIToken(std::string(64, 'e')));

  auto s = NewServer();
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {{{"X-Dovrik-Token", "abc"}}, "abc"},
      {{{"Sec-WebSocket-Protocol", "dovrik.v1, tok"}}, "tok"},
      {{{"Sec-WebSocket-Protocol", " dovrik.v1 ,tok "}}, "tok"},
      {{{"Sec-WebSocket-Protocol", "dovrik.v1"}}, ""},
      {{{"Sec-WebSocket-Protocol", "dovrik.v1, tok, x"}}, ""},
      {{{"Sec-WebSocket-Protocol", "other, tok"}}, ""},
      {{{"X-Dovrik-Token", ""}, {"Sec-WebSocket-Protocol", "dovrik.v1, tok"}}, "tok"},
      {{{"X-Dovrik-Token", "hdr"}, {"Sec-WebSocket-Protocol", "dovrik.v1, tok"}}, "hdr"},
  };
  for (const auto& c : cases) {
    Request r = Req("GET", "/ws", c.headers);
    EXPECT_EQ(s->tokenOf(r), c.want);
  }

  EXPECT_TRUE(s->uiAuthenticated(Req("GET", "/x", {{"X-Dovrik-Token", kLaunch}})));
  EXPECT_FALSE(s->uiAuthenticated(Req("GET", "/x", {{"X-Dovrik-Token", code}})));
  ResponseRecorder refused;
  EXPECT_FALSE(s->uiOnly(refused, Req("POST", "/x", {{"X-Dovrik-Token", code}})));
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.body(), "{\"error\":\"이 변경은 앱 화면에서만 할 수 있어요\"}\n");
  ResponseRecorder allowed;
  EXPECT_TRUE(s->uiOnly(allowed, Req("POST", "/x", {{"X-Dovrik-Token", kLaunch}})));
  EXPECT_FALSE(allowed.HeaderWritten());
  EXPECT_FALSE(base::TokenEqual("", ""));
}

struct GuardCase {
  const char* name;
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string body;
};

TEST(Guards, ChainOrderAndCodeLaneScope) {
  auto s = NewServer();
  s->Handle("/mcp", [](ResponseWriter& w, Request&) { writeJSON(w, 200, base::Json{{"mcp", 1}}); });
  HandlerFunc h = s->Handler();
  const std::string code = CodeAPIToken(kLaunch);
  std::vector<GuardCase> cases = {
      // Origin comes first: a bad origin is refused even with a bad host and no token.
      {"origin before host", "GET", "/api/health", {{"Origin", "https://evil"}, {"Host", "x"}}, 403,
       "{\"error\":\"origin not allowed\"}\n"},
      {"host before token", "GET", "/api/health", {{"Host", "evil:43117"}}, 403,
       "{\"error\":\"host not allowed\"}\n"},
      {"launch token", "GET", "/api/health", {{"Host", kHost}, {"X-Dovrik-Token", kLaunch}}, 200,
       "{\"status\":\"ok\",\"version\":\"" + config::BuildVersion() + "\"}\n"},
      {"code token on /api", "GET", "/api/state", {{"Host", kHost}, {"X-Dovrik-Token", code}}, 401,
       "{\"error\":\"unauthorized\"}\n"},
      {"code token on /ws", "GET", "/ws",
       {{"Host", kHost}, {"Sec-WebSocket-Protocol", "dovrik.v1, " + code}}, 401,
       "{\"error\":\"unauthorized\"}\n"},
      {"code token on /mcp", "POST", "/mcp", {{"Host", kHost}, {"X-Dovrik-Token", code}}, 200,
       "{\"mcp\":1}\n"},
      {"code token on /plan/", "POST", "/plan/code/v1/chat",
       {{"Host", kHost}, {"X-Dovrik-Token", code}}, 404, "404 page not found\n"},
      {"state route", "GET", "/api/state", {{"Host", kHost}, {"X-Dovrik-Token", kLaunch}}, 200,
       "{\"tasks\":[]}\n"},
      {"state wrong method", "POST", "/api/state", {{"Host", kHost}, {"X-Dovrik-Token", kLaunch}},
       405, "{\"error\":\"method not allowed\"}\n"},
  };
  for (auto& c : cases) {
    ResponseRecorder w;
    Request r = Req(c.method, c.path, c.headers);
    h(w, r);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
  }
}

TEST(Guards, RefusedAgentCallsReachTheOneSlotChannel) {
  auto s = NewServer();
  auto ch = base::MakeChan<std::string>(1);
  s->WithAuthRejectSink(ch);
  HandlerFunc h = s->Handler();
  for (const char* path : {"/api/health", "/mcp", "/plan/chat/x"}) {
    ResponseRecorder w;
    Request r = Req("POST", path, {{"Host", kHost}, {"X-Dovrik-Token", "stale"}});
    h(w, r);
    EXPECT_EQ(w.status(), 401) << path;
  }
  // /api paths are not the agent's; the first agent path stays, the second is dropped.
  std::optional<std::string> got;
  ASSERT_EQ(ch->TryRecv(got), base::Chan<std::string>::RecvState::kValue);
  EXPECT_EQ(*got, "/mcp");
  got.reset();
  EXPECT_EQ(ch->TryRecv(got), base::Chan<std::string>::RecvState::kEmpty);
}

TEST(Guards, EmptyLaunchTokenRefusesEverything) {
  auto s = *Server::NewWithBuilder(nullptr, nullptr, Settings{});
  s->SetHosts(*hostSet(kHost));
  HandlerFunc h = s->Handler();
  for (std::string token : {std::string(), CodeAPIToken("")}) {
    for (const char* path : {"/api/health", "/mcp"}) {
      ResponseRecorder w;
      Request r = Req("GET", path, {{"Host", kHost}, {"X-Dovrik-Token", token}});
      h(w, r);
      EXPECT_EQ(w.status(), 401) << path;
    }
  }
}

TEST(Construction, FirstBuildDecides) {
  auto failed = Server::NewWithBuilder(
      nullptr, [](const Settings&) -> base::Result<BuildResult> { return base::Fail(base::Error("boom")); },
      Settings{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "boom");

  int cleaned = 0;
  auto ok = Server::NewWithBuilder(
      nullptr,
      [&](const Settings&) -> base::Result<BuildResult> {
        BuildResult b;
        b.cleanup = [&] { ++cleaned; };
        return b;
      },
      Settings{});
  ASSERT_TRUE(ok.has_value());
  (*ok)->Close();
  EXPECT_EQ(cleaned, 1);
}

TEST(Routes, VersionOpen) {
  struct Case {
    const char* name;
    std::string base_url;
    bool opener;
    std::string download;
    bool open_fails;
    int status;
    std::string body;
  } cases[] = {
      {"no service", "", true, "https://dl/x", false, 503,
       "{\"error\":\"다운로드 주소를 확인할 수 없습니다\"}\n"},
      {"no opener", "https://svc", false, "https://dl/x", false, 503,
       "{\"error\":\"다운로드 주소를 확인할 수 없습니다\"}\n"},
      {"no address", "https://svc", true, "", false, 503,
       "{\"error\":\"아직 내려받을 곳이 준비되지 않았습니다\"}\n"},
      {"browser fails", "https://svc", true, "https://dl/x", true, 500,
       "{\"error\":\"브라우저를 열지 못했습니다\"}\n"},
      {"opened", "https://svc/", true, "https://dl/x?a=1&b=2", false, 200,
       "{\"opened\":\"https://dl/x?a=1\\u0026b=2\"}\n"},
  };
  for (const auto& c : cases) {
    auto s = NewServer();
    s->SetMirelBaseURL(c.base_url);
    std::string asked_base, opened;
    s->SetVersionFetcher([&](const base::Context&, const std::string& base_url) {
      asked_base = base_url;
      VersionInfo v;
      v.current = "1.0.0";
      v.status = "ok";
      v.download_url = c.download;
      return v;
    });
    if (c.opener) {
      bool fails = c.open_fails;
      s->SetOpenURL([&opened, fails](const std::string& url) -> base::Status {
        if (fails) return base::Fail(base::Error("no browser"));
        opened = url;
        return {};
      });
    }
    ResponseRecorder w;
    Request r = Req("POST", "/api/version/open", {{"Host", kHost}, {"X-Dovrik-Token", kLaunch}});
    s->Handler()(w, r);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(opened, c.download);
      EXPECT_EQ(asked_base, "https://svc");  // trailing "/" trimmed
    }
  }
}

TEST(Replies, WriteJSONEscapesAndEndsInNewline) {
  ResponseRecorder w;
  writeError(w, 400, "bad <b> & more");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.headers().Get("content-type"), "application/json");
  EXPECT_EQ(w.body(), "{\"error\":\"bad \\u003cb\\u003e \\u0026 more\"}\n");
}

TEST(Replies, BodyCap) {
  Request r;
  r.SetBody(std::string(11, 'x'));
  auto body = r.Body(10);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().Is(ErrBodyTooLarge()));

  Request bad;
  bad.SetBody("{not json");
  EXPECT_FALSE(bad.JsonBody(100).has_value());

  Request good;
  good.SetBody("{\"a\":1}");
  auto j = good.JsonBody(100);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["a"], 1);

  Request q;
  q.raw_query = "path=a%2Fb+c&x=1";
  EXPECT_EQ(q.Query("path"), "a/b c");
  EXPECT_EQ(q.Query("missing"), "");
}

}  // namespace
}  // namespace dovrik::server

namespace dovrik::server {
namespace {

// A raw HTTP exchange over loopback: what is sent is exactly what a client wrote.
std::string Exchange(const std::string& addr, const std::string& request) {
  std::string host, port;
  EXPECT_TRUE(SplitHostPort(addr, host, port).has_value());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(ServeLoop, BodiesAreReadThroughTheRoutesCapAndShutdownEndsServe) {
  auto s = NewServer();
  s->Handle("/echo", [](ResponseWriter& w, Request& r) {
    auto body = r.Body(10);
    if (!body) {
      writeError(w, 400, body.error());
      return;
    }
    writeJSON(w, 200, base::Json{{"got", *body}});
  });
  auto l = listenLocal("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::shared_ptr<Listener> listener = std::move(*l);
  std::string addr = listener->Addr();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status served = base::Fail(base::Error("not returned"));
  std::thread serving([&, c = ctx] { served = s->Serve(c, listener); });

  const std::string head = "POST /echo HTTP/1.1\r\nHost: " + addr + "\r\nX-Dovrik-Token: " + kLaunch;
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
    std::string body;
  } cases[] = {
      {"within the cap", head + "\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK",
       "{\"got\":\"hello\"}\n"},
      {"declared too large", head + "\r\nContent-Length: 11\r\n\r\nhello world",
       "HTTP/1.1 400 Bad Request", "{\"error\":\"request body too large\"}\n"},
      {"chunked past the cap",
       head + "\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n6\r\nworld!\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "{\"error\":\"request body too large\"}\n"},
      {"chunked within the cap", head + "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", "{\"got\":\"abc\"}\n"},
      {"malformed request line", "NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
  };
  for (const auto& c : cases) {
    std::string reply = Exchange(addr, c.request);
    EXPECT_TRUE(reply.starts_with(c.status_line + "\r\n")) << c.name << ":\n" << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << c.name << ":\n" << reply;
  }

  cancel();
  serving.join();
  EXPECT_TRUE(served.has_value());
  EXPECT_TRUE(listener->Closed());
  EXPECT_TRUE(WaitConnections(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace dovrik::server

#include "history/store.h"
#include "model/entry.h"

namespace dovrik::server {
namespace {

// A WebSocket client on a raw socket, enough to see exactly what the server sends.
class RawWS {
 public:
  RawWS(const std::string& addr, const std::vector<std::string>& extra_headers, int rcvbuf = 0) {
    std::string host, port;
    EXPECT_TRUE(SplitHostPort(addr, host, port).has_value());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string req = "GET /ws HTTP/1.1\r\nHost: " + addr +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& h : extra_headers) req += h + "\r\n";
    req += "\r\n";
    EXPECT_EQ(::write(fd_, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // The handshake reply, up to its blank line; anything after it is already frame bytes.
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill()) break;
    }
    std::size_t end = buf_.find("\r\n\r\n");
    if (end != std::string::npos) {
      response_ = buf_.substr(0, end + 4);
      buf_.erase(0, end + 4);
    } else {
      response_ = buf_;
      buf_.clear();
    }
  }
  ~RawWS() { ::close(fd_); }

  const std::string& response() const { return response_; }
  // Whatever else arrives within a moment (a refused request's connection stays open).
  std::string rest() {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 300) > 0 && Fill()) {
    }
    return buf_;
  }

  // The next text message; nullopt on a close frame or a broken connection.
  std::optional<std::string> Next() {
    for (;;) {
      if (!Need(2)) return std::nullopt;
      unsigned op = static_cast<unsigned char>(buf_[0]) & 0x0F;
      std::uint64_t len = static_cast<unsigned char>(buf_[1]) & 0x7F;
      std::size_t at = 2;
      if (len == 126) {
        if (!Need(4)) return std::nullopt;
        len = (std::uint64_t{static_cast<unsigned char>(buf_[2])} << 8) |
              static_cast<unsigned char>(buf_[3]);
        at = 4;
      } else if (len == 127) {
        if (!Need(10)) return std::nullopt;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[i]);
        at = 10;
      }
      if (!Need(at + len)) return std::nullopt;
      std::string payload = buf_.substr(at, len);
      buf_.erase(0, at + len);
      if (op == 0x8) return std::nullopt;
      if (op == 0x1) return payload;
    }
  }

  // A masked close frame, as a page sends when it leaves.
  void SendClose() {
    const unsigned char frame[] = {0x88, 0x82, 1, 2, 3, 4, 0x03 ^ 1, 0xE8 ^ 2};
    EXPECT_EQ(::write(fd_, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
  }

 private:
  bool Fill() {
    char b[65536];
    ssize_t n = ::read(fd_, b, sizeof b);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  bool Need(std::size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    return true;
  }

  int fd_;
  std::string buf_;
  std::string response_;
};

class WsStream : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = history::Store::NewMemoryStore();
    auto s = Server::NewWithBuilder(store_, nullptr, Settings{});
    ASSERT_TRUE(s.has_value());
    server_ = *s;
    server_->WithAuthToken(kLaunch);
    auto l = listenLocal("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    listener_ = std::move(*l);
    addr_ = listener_->Addr();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    serving_ = std::thread([this, c = ctx] { (void)server_->Serve(c, listener_); });
  }
  void TearDown() override {
    cancel_();
    serving_.join();
    EXPECT_TRUE(WaitConnections(std::chrono::seconds(20)));
  }

  model::Entry Emit(const std::string& task, const std::string& text) {
    auto e = model::NewEntryRaw(task, 0, model::LaneUser, model::EntryUserInstruction,
                                "{\"text\":\"" + text + "\"}", model::Time::Now());
    EXPECT_TRUE(e.has_value());
    store_->Emit(*e);
    return *e;
  }

  std::vector<std::string> Auth() {
    return {"Sec-WebSocket-Protocol: dovrik.v1, " + kLaunch};
  }

  std::shared_ptr<history::Store> store_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<Listener> listener_;
  std::string addr_;
  base::CancelFunc cancel_;
  std::thread serving_;
};

TEST_F(WsStream, ReplaysStoredEntriesThenStreamsLiveFrames) {
  model::Entry first = Emit("t1", "one");
  model::Entry second = Emit("t2", "two");

  RawWS ws(addr_, Auth());
  ASSERT_TRUE(ws.response().starts_with("HTTP/1.1 101")) << ws.response();
  EXPECT_NE(ws.response().find("Sec-WebSocket-Protocol: dovrik.v1\r\n"), std::string::npos);
  EXPECT_EQ(ws.response().find(kLaunch), std::string::npos) << "the token must never be echoed";

  for (const auto& want : {first, second}) {
    auto frame = ws.Next();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, "{\"kind\":\"entry\",\"entry\":" + *model::EncodeEntry(want) + "}\n");
  }
  // Live frames follow, in the order they were sent.
  model::Entry third = Emit("t1", "three");
  store_->Delta("t1", "<partial>");
  auto live = ws.Next();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(*live, "{\"kind\":\"entry\",\"entry\":" + *model::EncodeEntry(third) + "}\n");
  auto delta = ws.Next();
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(*delta,
            "{\"kind\":\"delta\",\"delta\":{\"task_id\":\"t1\",\"text\":\"\\u003cpartial\\u003e\"}}\n");

  // The page leaving ends its subscription; the server answers the close.
  ws.SendClose();
  EXPECT_FALSE(ws.Next().has_value());
  for (int i = 0; i < 500 && store_->Subscribers() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(store_->Subscribers(), 0u);
}

TEST_F(WsStream, RefusedBeforeTheUpgrade) {
  Emit("t1", "secret history");
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string status_line;
  } cases[] = {
      {"no token", {"Sec-WebSocket-Protocol: dovrik.v1"}, "HTTP/1.1 401 "},
      {"wrong token", {"Sec-WebSocket-Protocol: dovrik.v1, " + std::string(64, '0')}, "HTTP/1.1 401 "},
      {"code-lane token", {"Sec-WebSocket-Protocol: dovrik.v1, " + CodeAPIToken(kLaunch)},
       "HTTP/1.1 401 "},
      {"foreign origin",
       {"Sec-WebSocket-Protocol: dovrik.v1, " + kLaunch, "Origin: https://evil.example"},
       "HTTP/1.1 403 "},
  };
  for (const auto& c : cases) {
    RawWS ws(addr_, c.headers);
    EXPECT_TRUE(ws.response().starts_with(c.status_line)) << c.name << ":\n" << ws.response();
    EXPECT_EQ(ws.rest().find("secret history"), std::string::npos) << c.name;
  }
  EXPECT_EQ(store_->Subscribers(), 0u);

  // The token in the header with an allowed origin is fine; no subprotocol offered, none answered.
  RawWS ok(addr_, {"X-Dovrik-Token: " + kLaunch, "Origin: dovrik://localhost"});
  EXPECT_TRUE(ok.response().starts_with("HTTP/1.1 101")) << ok.response();
  EXPECT_EQ(ok.response().find("Sec-WebSocket-Protocol"), std::string::npos);
  EXPECT_TRUE(ok.Next().has_value());
}

TEST_F(WsStream, AClientThatStopsReadingDoesNotSlowTheOthers) {
  // The stalled client reads nothing; its socket buffers and then its queue fill up.
  RawWS stalled(addr_, Auth(), 4096);
  ASSERT_TRUE(stalled.response().starts_with("HTTP/1.1 101"));
  RawWS reader(addr_, Auth());
  ASSERT_TRUE(reader.response().starts_with("HTTP/1.1 101"));

  const std::string chunk(8 * 1024, 'x');
  const int kFrames = 3000;  // far more than the stalled client's queue and socket hold
  for (int i = 0; i < kFrames; ++i) {
    store_->Delta("t1", std::to_string(i) + chunk);
    auto frame = reader.Next();
    ASSERT_TRUE(frame.has_value()) << "frame " << i;
    ASSERT_NE(frame->find("\"text\":\"" + std::to_string(i) + "xxx"), std::string::npos) << i;
  }
  // The stalled client's blocked write passes its deadline and the connection is dropped, while
  // the reading one stays.
  for (int i = 0; i < 600 && store_->Subscribers() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(store_->Subscribers(), 1u);
  store_->Delta("t1", "still here");
  auto after = reader.Next();
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->find("still here"), std::string::npos);
}

}  // namespace
}  // namespace dovrik::server

namespace dovrik::server {
namespace {

TEST(Routes, ToolOutputIsForThePageOnly) {
  auto store = history::Store::NewMemoryStore();
  auto s = *Server::NewWithBuilder(store, nullptr, Settings{});
  s->WithAuthToken(kLaunch);
  s->SetHosts(*hostSet(kHost));
  engine_api::Frame f;
  f.task_id = "t1";
  f.call_id = "c1";
  f.tool = "bash";
  f.state = "running";
  f.mode = "replace";
  f.text = "line 1\n";
  store->ToolLive(f);
  f.mode = "append";
  f.seq = 1;
  f.text = "line 2\n";
  store->ToolLive(f);

  struct Case {
    const char* name;
    std::string path, token;
    int status;
  } cases[] = {
      {"kept", "/api/tasks/t1/toolout/c1", kLaunch, 200},
      {"agent token", "/api/tasks/t1/toolout/c1", CodeAPIToken(kLaunch), 401},
      {"another task", "/api/tasks/t2/toolout/c1", kLaunch, 404},
      {"unknown call", "/api/tasks/t1/toolout/c9", kLaunch, 404},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    Request r = Req("GET", c.path, {{"Host", kHost}, {"X-Dovrik-Token", c.token}});
    s->Handler()(w, r);
    EXPECT_EQ(w.status(), c.status) << c.name;
    if (c.status == 404) {
      EXPECT_EQ(w.body(), "{\"error\":\"no output kept for this call\"}\n");
    }
    if (c.status == 200) {
      auto j = base::ParseJson(w.body());
      ASSERT_TRUE(j.has_value());
      EXPECT_EQ((*j)["mode"], "replace");
      EXPECT_EQ((*j)["text"], "line 1\nline 2\n");
      EXPECT_EQ((*j)["call_id"], "c1");
    }
  }
  // The check itself, for a caller that got past the guards without the launch token.
  ResponseRecorder w;
  Request r = Req("GET", "/api/tasks/t1/toolout/c1", {{"X-Dovrik-Token", CodeAPIToken(kLaunch)}});
  s->handleToolOut(w, r, "t1", "c1");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), "{\"error\":\"ui token required\"}\n");
}

TEST(Startup, ChangeNotifierCallsOutsideItsLock) {
  ChangeNotifier n;
  n.fire("before anything listens");  // nothing to call, nothing happens
  std::vector<std::string> got;
  n.set([&](const std::string& reason) {
    got.push_back(reason);
    if (reason == "first") n.fire("again");  // re-entry must not deadlock
  });
  n.fire("first");
  EXPECT_EQ(got, (std::vector<std::string>{"first", "again"}));
}

}  // namespace
}  // namespace dovrik::server

#include "server/transport.h"

namespace dovrik::server {
namespace {

TEST(Transport, TokenReplacesWhateverTheCallerSet) {
  httpclient::Request seen;
  tokenTransport t;
  t.token = kLaunch;
  t.base = [&](const base::Context&, httpclient::Request req)
      -> base::Result<std::unique_ptr<httpclient::Response>> {
    seen = std::move(req);
    return base::Fail(base::Error("upstream refused"));
  };
  httpclient::Request req;
  req.url = "http://127.0.0.1:43117/plan/chat/v1/chat/completions";
  req.headers = {{"x-dovrik-token", "stale"}, {"Content-Type", "application/json"}};
  auto got = t.RoundTrip(base::Context::Background(), req);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "upstream refused");  // base's answer, unchanged
  EXPECT_EQ(seen.url, req.url);
  EXPECT_EQ(seen.headers, (httpclient::Headers{{"Content-Type", "application/json"},
                                               {"X-Dovrik-Token", kLaunch}}));
}

}  // namespace
}  // namespace dovrik::server
