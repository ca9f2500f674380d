/*
 * Runs the HTTP client against a scripted server on loopback, and its line splitter alone with no
 * I/O. A fixture test queues Steps on fake_ first and then makes its call, so that the answer is
 * ready when the request comes in. Do covers whole exchanges; Open followed by Read or ReadAtMost
 * covers bodies that stream, stall or break off. The two connection tests use a listener with a
 * full queue instead, because there the wait has to happen before any connection exists. Tests of
 * time limits compare elapsed time or error text, with upper bounds far above the expected value.
 */
#include "httpclient/httpclient.h"

#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_provider.h"
#include "testkit/result.h"

namespace dovrik::httpclient {
namespace {

using namespace std::chrono_literals;
using fakes::FakeProvider;
using fakes::Step;

class HttpClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on without a server.
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }
  std::string URL(const std::string& path = "/v1/chat/completions") {
    return fake_.BaseURL() + path;
  }
  Request Post(std::string body = "{}") {
    Request r;
    r.method = "POST";
    r.url = URL();
    r.body = std::move(body);
    return r;
  }
  FakeProvider fake_;
};

TEST_F(HttpClientTest, PlainExchangeCarriesHeadersBodyAndStatus) {
  Step s = fakes::RawBody(404, R"({"error":"nope"})");
  s.headers.emplace_back("X-Extra", "yes");
  fake_.Enqueue(s);
  Request r = Post(R"({"model":"m"})");
  r.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
  auto reply = Do(base::Context::Background(), r);
  ASSERT_THAT(reply, testkit::IsOk());
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->status_text, "404 Not Found");
  EXPECT_EQ(reply->body, R"({"error":"nope"})");
  bool found = false;
  // The server sends "X-Extra", but the reply must hold "x-extra": names are lowered on arrival,
  // so the comparison here is exact.
  for (const auto& [k, v] : reply->headers) found = found || (k == "x-extra" && v == "yes");
  EXPECT_TRUE(found);
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"model":"m"})");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer k");
}

TEST_F(HttpClientTest, BodyCapIsEnforcedWhileReading) {
  fake_.Enqueue(fakes::RawBody(200, std::string(10000, 'x'), "application/octet-stream"));
  Request r = Post();
  // The 10000-byte body is well over this cap, so Do must return an error rather than the first
  // 4096 bytes.
  r.limits.max_body_bytes = 4096;
  auto reply = Do(base::Context::Background(), r);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message().find("exceeds 4096 bytes"), std::string::npos)
      << reply.error().message();

  // ReadAtMost takes the head of a long body without failing.
  fake_.Enqueue(fakes::RawBody(500, std::string(10000, 'y'), "text/plain"));
  auto resp = Open(base::Context::Background(), Post());
  ASSERT_TRUE(resp);
  auto head = (*resp)->ReadAtMost(100);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, std::string(100, 'y'));
}

TEST_F(HttpClientTest, StreamedChunksArriveBeforeTheBodyEnds) {
  Step s;
  s.chunks = {"data: one\n\n", "data: two\n\n"};
  s.hang = true;  // the body never ends: reading must not wait for its end
  fake_.Enqueue(s);
  // The deadline is only a backstop: a Read that waited for the end of the hanging body would fail
  // here after 20 s instead of blocking the test for good.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto resp = Open(ctx, Post());
  ASSERT_THAT(resp, testkit::IsOk());
  EXPECT_EQ((*resp)->status(), 200);
  std::string got;
  while (got.find("two") == std::string::npos) {
    // Read appends, so got collects the stream however the bytes are divided between calls; the
    // loop relies on this to find "two".
    auto more = (*resp)->Read(got);
    ASSERT_THAT(more, testkit::IsOk());
    ASSERT_TRUE(*more);
  }
  EXPECT_EQ(got, "data: one\n\ndata: two\n\n");
  cancel();
}

TEST_F(HttpClientTest, CancelStopsARunningStreamAtOnce) {
  Step s;
  s.chunks = {"data: first\n\n"};
  s.hang = true;
  fake_.Enqueue(s);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto resp = Open(ctx, Post());
  ASSERT_TRUE(resp);
  std::string got;
  // value_or(false) makes an error and an early end of the body fail alike. Taking the first event
  // here leaves nothing more to arrive, so the next Read has to wait.
  ASSERT_TRUE((*resp)->Read(got).value_or(false));
  // The pause lets the main thread get into the blocking Read before the cancel comes from another
  // thread. The jthread joins when it is destroyed, and being declared after ctx and resp it is
  // gone before they are.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  got.clear();
  auto more = (*resp)->Read(got);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(more);
  EXPECT_TRUE(more.error().Is(base::ErrCanceled())) << more.error().message();
  EXPECT_NE(more.error().message().find("Post \"http://127.0.0.1:"), std::string::npos)
      << more.error().message();
  // The backstop poll is 10 s; only the wake-up explains a quick return.
  EXPECT_LT(took, 5s);
}

TEST_F(HttpClientTest, DeadlineEndsAWaitForTheHead) {
  Step s;
  s.head_delay = 30s;
  fake_.Enqueue(s);
  // The server holds the head back for 30 s, so Open itself has to fail at 200 ms, with the
  // context's error still in the chain.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto resp = Open(ctx, Post());
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(base::ErrDeadlineExceeded())) << resp.error().message();
  cancel();
}

TEST_F(HttpClientTest, StalledTransferFailsOnTheLowSpeedLimit) {
  Step s;
  s.hang = true;  // head sent, then silence
  fake_.Enqueue(s);
  Request r = Post();
  // low_speed_bytes keeps its default of 1, so one second with no bytes at all is enough to fail.
  // Neither the context nor the request sets a deadline, which leaves this limit to end the read.
  r.limits.low_speed_time = 1s;
  auto resp = Open(base::Context::Background(), r);
  ASSERT_TRUE(resp);
  std::string got;
  // Starts as a success holding true so that the loop is entered; it then ends on an error or on
  // false, the end of the body, and the assertion below tells the two apart.
  base::Result<bool> more = true;
  while (more && *more) more = (*resp)->Read(got);
  ASSERT_FALSE(more);
  EXPECT_NE(more.error().message().find("timeout"), std::string::npos) << more.error().message();
}

// A peer that is slow but getting on keeps its exchange past the timeout, up to the cap; one that
// stands still loses it a timeout after it last moved.
TEST_F(HttpClientTest, ATimeoutWaitsForAPeerThatIsGettingOn) {
  struct Case {
    const char* name;
    int moves;  // how many asks answer yes before the peer stands still
    std::chrono::milliseconds at_least;
    const char* says;  // the peer's stillness, or the cap
  };
  // With a 400 ms timeout the peer is asked every 200 ms. Three yeses fall at about 200, 400 and
  // 600 ms; the first only sets where the peer stands, hence "moves twice". The last yes at 600 ms
  // plus a whole timeout gives the 1 s bound. A thousand yeses would last 200 s, so there the 4 s
  // cap decides.
  const Case cases[] = {
      {"stands still from the start", 0, 400ms, "the peer idle for "},
      {"moves twice, then stands still", 3, 1s, "the peer idle for "},
      {"keeps moving", 1000, 4s, "Operation timed out after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case, so that none meets a 30 s step left over from the one before.
    FakeProvider slow;
    ASSERT_TRUE(slow.Start());
    Step s;
    s.head_delay = 30s;
    slow.Enqueue(s);
    Request r = Post();
    r.url = slow.BaseURL() + "/v1/chat/completions";
    r.limits.timeout = 400ms;
    r.limits.timeout_cap = 4s;
    int asked = 0;
    r.limits.peer_getting_on = [&] { return ++asked <= c.moves; };
    auto start = std::chrono::steady_clock::now();
    auto resp = Open(base::Context::Background(), r);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp);
    EXPECT_NE(resp.error().message().find(c.says), std::string::npos) << resp.error().message();
    // Both endings, the idle peer and the cap, must be found as a NetworkError.
    EXPECT_NE(resp.error().As<NetworkError>(), nullptr);
    // curl counts its limits in whole milliseconds from its own clock: it may end one early.
    EXPECT_GE(took + 5ms, c.at_least);
    EXPECT_LT(took, 25s);  // the head would come at 30 s
  }
}

TEST_F(HttpClientTest, DroppedConnectionKeepsWhatArrivedThenFails) {
  Step s;
  s.chunks = {"partial"};
  s.abort = true;
  fake_.Enqueue(s);
  auto resp = Open(base::Context::Background(), Post());
  ASSERT_TRUE(resp);
  std::string got;
  base::Result<bool> more = true;
  while (more && *more) more = (*resp)->Read(got);
  // The bytes that came before the break are delivered first; the error comes from a later Read
  // and does not take them back.
  EXPECT_EQ(got, "partial");
  ASSERT_FALSE(more);
  EXPECT_NE(more.error().message().find("unexpected EOF"), std::string::npos)
      << more.error().message();
}

TEST_F(HttpClientTest, RedirectsFollowOnlyWhenAllowed) {
  Step s;
  s.status = 302;
  s.headers = {{"Location", "/v1/models"}};
  s.body = "";
  fake_.Enqueue(s);
  // One redirect for each of the two calls. The target /v1/models has no step of its own: the fake
  // answers it with a list that names "fake-model".
  fake_.Enqueue(s);
  Request r = Post();
  r.limits.follow_redirects = false;
  auto held = Do(base::Context::Background(), r);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 302);

  auto followed = Do(base::Context::Background(), Post());
  ASSERT_THAT(followed, testkit::IsOk());
  EXPECT_EQ(followed->status, 200);
  EXPECT_NE(followed->body.find("fake-model"), std::string::npos);
}

TEST_F(HttpClientTest, TransportFailuresNameTheCall) {
  // The port is read while the server still runs; after Stop nothing listens there, so the
  // connection is refused.
  int port = fake_.port();
  fake_.Stop();
  Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions?key=secret";
  auto reply = Do(base::Context::Background(), r);
  ASSERT_FALSE(reply);
  const std::string& m = reply.error().message();
  EXPECT_NE(m.find("connection refused"), std::string::npos) << m;
  EXPECT_EQ(m.find("secret"), std::string::npos) << m;

  // The line break in the value would start a header line of its own. The URL still points at the
  // closed port, so getting "invalid header" rather than "connection refused" shows that headers
  // are checked before connecting.
  r.headers = {{"X-Bad", "a\r\nInjected: 1"}};
  auto bad = Do(base::Context::Background(), r);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid header"), std::string::npos);
}

// A loopback listener that never accepts, its queue already full: the kernel drops every further
// handshake, so a connection to it is never made, as with a peer that cannot be reached.
class UnreachableListener {
 public:
  UnreachableListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding to port 0 lets the kernel choose a free port, which getsockname then writes back
    // into a. If any of the three calls fails, full_ stays false and the tests skip.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    // Connections the queue takes complete at once; the first that does not shows it is full.
    for (int i = 0; i < 64; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      // Kept open until the destructor, so the connections that fill the queue last as long as the
      // listener.
      fillers_.push_back(c);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), len) == 0) continue;
      // The socket is non-blocking, so connect may return before the handshake is done. Becoming
      // writable within 300 ms means it was settled and the loop goes on; a poll that returns 0
      // means the handshake got no answer.
      pollfd p{.fd = c, .events = POLLOUT, .revents = 0};
      if (::poll(&p, 1, 300) == 0) {
        full_ = true;
        return;
      }
    }
  }
  ~UnreachableListener() {
    for (int c : fillers_) ::close(c);
    if (listener_ >= 0) ::close(listener_);
  }
  bool full() const { return full_; }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

TEST(HttpClientConnect, ATimeOutBeforeAnyConnectionIsToldAsSuchWithoutTheAddress) {
  UnreachableListener peer;
  if (!peer.full()) GTEST_SKIP() << "the kernel here accepts handshakes past a full queue";
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/v1/chat/completions";
  // No overall timeout is set, so the connect limit alone ends this call.
  r.limits.connect_timeout = 300ms;
  auto reply = Do(base::Context::Background(), r);
  ASSERT_FALSE(reply);
  const auto* net = reply.error().As<NetworkError>();
  ASSERT_NE(net, nullptr);
  EXPECT_TRUE(net->connect_timeout);
  const std::string& m = reply.error().message();
  EXPECT_NE(m.find(": timeout: no connection after "), std::string::npos) << m;
  // The quoted URL at the start of the message still holds host and port; " port " with its spaces
  // matches curl's own wording, which must not be passed on.
  EXPECT_EQ(m.find(" port "), std::string::npos) << m;
}

// The progress asks also cover the wait for a connection: a peer too busy to take it is waited
// for while it gets on, and one standing still loses it after the timeout.
TEST(HttpClientConnect, AWaitForTheConnectionFollowsThePeersProgress) {
  UnreachableListener peer;
  if (!peer.full()) GTEST_SKIP() << "the kernel here accepts handshakes past a full queue";
  for (bool moving : {true, false}) {
    SCOPED_TRACE(moving ? "getting on" : "standing still");
    Request r;
    r.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/v1/chat/completions";
    r.limits.timeout = 300ms;
    r.limits.timeout_cap = 1500ms;
    // The connect limit is raised to the cap, as a shorter one would end the moving case before
    // 1500 ms. The two limits then fall together, so that case checks the time only and not which
    // of them is reported.
    r.limits.connect_timeout = r.limits.timeout_cap;
    r.limits.peer_getting_on = [moving] { return moving; };
    auto start = std::chrono::steady_clock::now();
    auto reply = Do(base::Context::Background(), r);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    if (moving) {
      EXPECT_GE(took + 5ms, 1500ms) << reply.error().message();  // whole milliseconds, as above
    } else {
      EXPECT_NE(reply.error().message().find("the peer idle for "), std::string::npos)
          << reply.error().message();
    }
  }
}

TEST(LineSplitterTest, SplitsAcrossChunksAndCapsLineLength) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    bool too_long;
  };
  std::vector<Case> cases = {
      {{"a\nb", "c\r\n", "\n"}, {"a", "bc", ""}, false},
      {{"ab\n", "tail"}, {"ab", "tail"}, false},
      {{"12345", "6\n"}, {}, true},  // 6 bytes: over the cap of 5
      {{"12345\r\nok\n"}, {"12345", "ok"}, false},
      {{"123456"}, {}, true},  // an unterminated run past the cap fails early
  };
  for (const auto& c : cases) {
    LineSplitter s(5);
    std::vector<std::string> got;
    bool failed = false;
    for (const auto& chunk : c.chunks) {
      s.Push(chunk);
      while (true) {
        auto l = s.Next();
        if (!l) {
          failed = true;
          break;
        }
        if (!*l) break;
        // Copied at once, because the view is valid only until the next Push.
        got.emplace_back(**l);
      }
      if (failed) break;
    }
    if (!failed) {
      if (auto last = s.Finish()) got.emplace_back(*last);
    }
    EXPECT_EQ(failed, c.too_long) << c.chunks[0];
    if (!c.too_long) {
      EXPECT_EQ(got, c.lines) << c.chunks[0];
    }
  }
}

TEST_F(HttpClientTest, SSEReaderJoinsDataLinesAndDropsACutEvent) {
  Step s;
  // The first event spans two chunks, and its comment line leaves no trace. "data:c" shows that
  // the space after the colon is optional. "data: cut" has no blank line to close it, so the third
  // Next succeeds with no event.
  s.chunks = {": comment\nevent: start\ndata: a\n", "data: b\nid: 7\n\n", "data:c\n\n",
              "data: cut"};
  fake_.Enqueue(s);
  auto resp = Open(base::Context::Background(), Post());
  ASSERT_TRUE(resp);
  SSEReader reader(**resp, 1024);
  auto e1 = reader.Next();
  ASSERT_TRUE(e1 && *e1);
  EXPECT_EQ((*e1)->event, "start");
  EXPECT_EQ((*e1)->data, "a\nb");
  EXPECT_EQ((*e1)->id, "7");
  auto e2 = reader.Next();
  ASSERT_TRUE(e2 && *e2);
  EXPECT_EQ((*e2)->data, "c");
  auto e3 = reader.Next();
  ASSERT_TRUE(e3);
  EXPECT_FALSE(*e3);
}

}  // namespace
}  // namespace dovrik::httpclient
