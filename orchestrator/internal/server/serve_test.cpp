#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/apitoken.h"
#include "server/server_test_util.h"
#include "testkit/net.h"
#include "testkit/wait.h"

namespace dovrik::server {
namespace {

using namespace testing;

// A raw HTTP exchange over loopback: what is sent is exactly what a client wrote.
std::string Exchange(const std::string& addr, const std::string& request) {
  std::string host, port;
  EXPECT_TRUE(SplitHostPort(addr, host, port).has_value());
  int fd = testkit::DialLoopback(std::stoi(port));
  EXPECT_GE(fd, 0);
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(sent, request.size()) << "the server cut the upload off";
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
  s->AddRoute({.pattern = "/echo", .handler = [](ResponseWriter& w, Request& r, const Params&) {
                 auto body = r.Body(10);
                 if (!body) {
                   writeError(w, 400, body.error());
                   return;
                 }
                 writeJSON(w, 200, base::Json{{"got", *body}});
               }});
  auto l = listenLocal("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::shared_ptr<Listener> listener = std::move(*l);
  std::string addr = listener->Addr();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status served = base::Fail(base::Error("not returned"));
  std::thread serving([&, c = ctx] { served = s->Serve(c, listener); });

  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: " + addr + "\r\nX-Dovrik-Token: " + kLaunch;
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
      // A refused upload is read away after the reply, so the client can finish sending it
      // and still read why it was refused.
      {"large upload refused",
       head + "\r\nContent-Length: 8388608\r\n\r\n" + std::string(8 << 20, 'x'),
       "HTTP/1.1 400 Bad Request", "{\"error\":\"request body too large\"}\n"},
      {"chunked past the cap",
       head + "\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n6\r\nworld!\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "{\"error\":\"request body too large\"}\n"},
      {"chunked within the cap",
       head + "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 200 OK",
       "{\"got\":\"abc\"}\n"},
      {"malformed request line", "NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request\n"},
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

int ThreadsOfThisProcess() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Kept-alive connections that say nothing more are not held without bound: past the cap the
// idle ones are cut for newcomers, so the threads stay bounded and a new request is answered.
TEST(ServeLoop, IdleConnectionsAreCappedAndNewOnesStillServed) {
  auto s = NewServer();
  s->AddRoute({.pattern = "/ping", .handler = [](ResponseWriter& w, Request&, const Params&) {
                 writeJSON(w, 200, base::Json{{"ok", true}});
               }});
  auto l = listenLocal("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::shared_ptr<Listener> listener = std::move(*l);
  std::string addr = listener->Addr();
  std::string host, port;
  ASSERT_TRUE(SplitHostPort(addr, host, port).has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread serving([&, c = ctx] { (void)s->Serve(c, listener); });

  const std::string ping =
      "GET /ping HTTP/1.1\r\nHost: " + addr + "\r\nX-Dovrik-Token: " + kLaunch + "\r\n\r\n";
  const int before = ThreadsOfThisProcess();
  std::vector<int> idle;
  for (std::size_t i = 0; i < kMaxConnections + 100; ++i) {
    int fd = testkit::DialLoopback(std::stoi(port));
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    ASSERT_EQ(::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(ping.size()));
    char buf[512];
    // The answer comes, and the connection stays open for the next request.
    ASSERT_GT(::read(fd, buf, sizeof buf), 0) << "connection " << i;
  }
  EXPECT_TRUE(Exchange(addr, ping).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return ThreadsOfThisProcess() - before <= static_cast<int>(kMaxConnections) + 8;
  })) << ThreadsOfThisProcess() - before
      << " threads more than before";

  for (int fd : idle) ::close(fd);
  cancel();
  serving.join();
  EXPECT_TRUE(WaitConnections(std::chrono::seconds(10)));
}

// Local processes without the token that send a request head announcing a body and never send
// it, more of them than the server takes connections: the window's request is still answered.
// With the token, a body that stops coming fails its read instead of holding the connection.
TEST(ServeLoop, BodiesThatNeverComeDoNotShutTheWindowOut) {
  auto s = NewServer();
  s->AddRoute({.pattern = "/ping", .handler = [](ResponseWriter& w, Request& r, const Params&) {
                 auto body = r.Body(1 << 20);
                 if (!body) return writeError(w, 400, body.error());
                 writeJSON(w, 200, base::Json{{"ok", true}});
               }});
  s->SetBodyStallForTests(std::chrono::milliseconds(300));
  auto l = listenLocal("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::shared_ptr<Listener> listener = std::move(*l);
  std::string addr = listener->Addr();
  std::string host, port;
  ASSERT_TRUE(SplitHostPort(addr, host, port).has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread serving([&, c = ctx] { (void)s->Serve(c, listener); });

  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"no token", "POST /ping HTTP/1.1\r\nHost: " + addr + "\r\nContent-Length: 100000\r\n\r\n"},
      {"wrong token", "POST /ping HTTP/1.1\r\nHost: " + addr +
                          "\r\nX-Dovrik-Token: not-the-token\r\nContent-Length: 100000\r\n\r\n"},
      {"chunked, no token",
       "POST /ping HTTP/1.1\r\nHost: " + addr + "\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  const std::string ping =
      "GET /ping HTTP/1.1\r\nHost: " + addr + "\r\nX-Dovrik-Token: " + kLaunch + "\r\n\r\n";
  for (const auto& c : cases) {
    std::vector<int> held;
    for (int i = 0; i < 300; ++i) {
      int fd = testkit::DialLoopback(std::stoi(port));
      ASSERT_GE(fd, 0) << c.name;
      held.push_back(fd);
      // A connection refused at once is what the fault looks like; only the window's answer is
      // judged below.
      (void)::send(fd, c.head.data(), c.head.size(), MSG_NOSIGNAL);
    }
    EXPECT_TRUE(Exchange(addr, ping).starts_with("HTTP/1.1 200 OK\r\n")) << c.name;
    for (int fd : held) ::close(fd);
  }

  int fd = testkit::DialLoopback(std::stoi(port));
  ASSERT_GE(fd, 0);
  const std::string stalled = "POST /ping HTTP/1.1\r\nHost: " + addr +
                              "\r\nX-Dovrik-Token: " + kLaunch +
                              "\r\nContent-Length: 100\r\n\r\npart";
  ASSERT_EQ(::send(fd, stalled.data(), stalled.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(stalled.size()));
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
  EXPECT_NE(reply.find("read request body"), std::string::npos) << reply;

  cancel();
  serving.join();
  EXPECT_TRUE(WaitConnections(std::chrono::seconds(10)));
}

// The coding agent's requests that are refused (a route that is the window's) are answered
// without waiting for their bodies, which nobody reads, and the agent's connections do not take
// the window's room: hundreds of them held open still leave the window answered.
TEST(ServeLoop, TheAgentsRefusalsNeitherWaitForBodiesNorTakeTheWindowsRoom) {
  auto s = NewServer();
  s->AddRoute({.pattern = "/ping", .handler = [](ResponseWriter& w, Request& r, const Params&) {
                 auto body = r.Body(1 << 20);
                 if (!body) return writeError(w, 400, body.error());
                 writeJSON(w, 200, base::Json{{"ok", true}});
               }});
  // A body that is waited for would hold the test far past its time-out.
  s->SetBodyStallForTests(std::chrono::hours(1));
  auto l = listenLocal("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::shared_ptr<Listener> listener = std::move(*l);
  std::string addr = listener->Addr();
  std::string host, port;
  ASSERT_TRUE(SplitHostPort(addr, host, port).has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread serving([&, c = ctx] { (void)s->Serve(c, listener); });

  const std::string refused = "POST /ping HTTP/1.1\r\nHost: " + addr +
                              "\r\nX-Dovrik-Token: " + base::CodeAPIToken(kLaunch) +
                              "\r\nContent-Length: 1000\r\n\r\n";
  // One refusal: the answer comes and the connection closes, the body never sent.
  int fd = testkit::DialLoopback(std::stoi(port));
  ASSERT_GE(fd, 0);
  // Well short of the minute a body is waited for at most, and generous for a loopback answer.
  timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ASSERT_EQ(::send(fd, refused.data(), refused.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(refused.size()));
  std::string reply;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << "the connection was not closed: " << std::strerror(errno);
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n")) << reply;

  // Three hundred of them held open, their bodies never sent: the window is still answered.
  std::vector<int> held;
  for (int i = 0; i < 300; ++i) {
    int h = testkit::DialLoopback(std::stoi(port));
    ASSERT_GE(h, 0);
    held.push_back(h);
    (void)::send(h, refused.data(), refused.size(), MSG_NOSIGNAL);
  }
  const std::string ping =
      "GET /ping HTTP/1.1\r\nHost: " + addr + "\r\nX-Dovrik-Token: " + kLaunch + "\r\n\r\n";
  EXPECT_TRUE(Exchange(addr, ping).starts_with("HTTP/1.1 200 OK\r\n"));
  for (int h : held) ::close(h);

  cancel();
  serving.join();
  EXPECT_TRUE(WaitConnections(std::chrono::seconds(10)));
}

// Refusals of the agent's that reopen as fast as they are closed, their clients keeping the closed
// connections: each answered connection lingers to read away a body that never comes, and more of
// them than the server takes leave a new connection of the window's, which has shown no token yet,
// alone. The answered ones make room.
TEST(ServeLoop, AnsweredConnectionsThatLingerMakeRoomBeforeAWindowsNewOne) {
  auto s = NewServer();
  s->AddRoute({.pattern = "/ping", .handler = [](ResponseWriter& w, Request&, const Params&) {
                 writeJSON(w, 200, base::Json{{"ok", true}});
               }});
  auto l = listenLocal("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::shared_ptr<Listener> listener = std::move(*l);
  std::string addr = listener->Addr();
  std::string host, port;
  ASSERT_TRUE(SplitHostPort(addr, host, port).has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread serving([&, c = ctx] { (void)s->Serve(c, listener); });

  // The window's connection is made first and says nothing yet, as one made a moment before the
  // flood's next connection is.
  int window = testkit::DialLoopback(std::stoi(port));
  ASSERT_GE(window, 0);
  const std::string refused = "POST /ping HTTP/1.1\r\nHost: " + addr +
                              "\r\nX-Dovrik-Token: " + base::CodeAPIToken(kLaunch) +
                              "\r\nContent-Length: 1000\r\n\r\n";
  std::vector<int> held;
  for (std::size_t i = 0; i < kMaxConnections + 44; ++i) {
    int h = testkit::DialLoopback(std::stoi(port));
    ASSERT_GE(h, 0);
    held.push_back(h);
    ASSERT_EQ(::send(h, refused.data(), refused.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(refused.size()));
    // Read to the server's end of sending: the reply is out and the connection lingers.
    std::string reply;
    char buf[1024];
    for (ssize_t n; (n = ::read(h, buf, sizeof buf)) > 0;)
      reply.append(buf, static_cast<size_t>(n));
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n"))
        << "connection " << i << ": " << reply;
  }
  const std::string ping =
      "GET /ping HTTP/1.1\r\nHost: " + addr + "\r\nX-Dovrik-Token: " + kLaunch + "\r\n\r\n";
  ASSERT_EQ(::send(window, ping.data(), ping.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(ping.size()));
  ::shutdown(window, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(window, buf, sizeof buf)) > 0;)
    reply.append(buf, static_cast<size_t>(n));
  ::close(window);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << "the window's connection: " << reply;
  for (int h : held) ::close(h);

  cancel();
  serving.join();
  EXPECT_TRUE(WaitConnections(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace dovrik::server
