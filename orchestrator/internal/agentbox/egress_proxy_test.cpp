/*
 * Tests the egress proxy in two layers. Table tests call its pure functions directly: the reading
 * of a request head, the judgment of one address, the judgment of the addresses a name has, and
 * the form of a reach entry. The serving tests then start a real proxy on a unix socket and talk
 * to it through a small raw client, with loopback servers as the destinations. Each of those tests
 * builds on one fixture, whose reach list decides which server answers and which is refused.
 */
#include "agentbox/egress_proxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/owned_fd.h"
#include "testkit/loopback_server.h"
#include "testkit/tempdir.h"

namespace dovrik::agentbox {
namespace {

// A case with status 0 must be read into the fields beside it; any other status is the one the
// refusal must carry. Refused cases leave the remaining fields at their defaults, since these are
// not compared.
TEST(EgressProxyHead, ReadsTunnelsAndAbsoluteRequestsAndRefusesTheRest) {
  const struct {
    std::string name, head;
    int status;  // 0: accepted
    bool tunnel = false;
    std::string host;
    std::uint16_t port = 0;
    std::string forward = "";
  } cases[] = {
      {.name = "connect",
       .head = "CONNECT registry.example:443 HTTP/1.1\r\nHost: registry.example:443\r\n\r\n",
       .status = 0,
       .tunnel = true,
       .host = "registry.example",
       .port = 443},
      {.name = "connect v6",
       .head = "CONNECT [::1]:8443 HTTP/1.1\r\n\r\n",
       .status = 0,
       .tunnel = true,
       .host = "::1",
       .port = 8443},
      {.name = "absolute get, proxy headers dropped",
       .head = "GET http://pypi.example:8080/simple/x/?q=1#frag HTTP/1.1\r\nHost: "
               "pypi.example:8080\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic "
               "eA==\r\nConnection: keep-alive\r\nAccept: */*\r\n\r\n",
       .status = 0,
       .host = "pypi.example",
       .port = 8080,
       .forward = "GET /simple/x/?q=1 HTTP/1.1\r\nHost: pypi.example:8080\r\nAccept: "
                  "*/*\r\nConnection: close\r\n\r\n"},
      {.name = "default port, no path, host added",
       .head = "HEAD HTTP://Example.org HTTP/1.0\r\n\r\n",
       .status = 0,
       .host = "Example.org",
       .port = 80,
       .forward = "HEAD / HTTP/1.0\r\nHost: Example.org\r\nConnection: close\r\n\r\n"},
      {.name = "origin form", .head = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", .status = 400},
      {.name = "https in absolute form", .head = "GET https://a/x HTTP/1.1\r\n\r\n", .status = 400},
      {.name = "userinfo", .head = "GET http://u:p@a/x HTTP/1.1\r\n\r\n", .status = 400},
      {.name = "connect without port", .head = "CONNECT a HTTP/1.1\r\n\r\n", .status = 400},
      {.name = "port zero", .head = "CONNECT a:0 HTTP/1.1\r\n\r\n", .status = 400},
      {.name = "port too big", .head = "CONNECT a:65536 HTTP/1.1\r\n\r\n", .status = 400},
      {.name = "port not a number", .head = "CONNECT a:8x HTTP/1.1\r\n\r\n", .status = 400},
      {.name = "host with a slash", .head = "CONNECT a/b:80 HTTP/1.1\r\n\r\n", .status = 400},
      {.name = "open bracket", .head = "CONNECT [::1:80 HTTP/1.1\r\n\r\n", .status = 400},
      {.name = "lower-case method", .head = "get http://a/ HTTP/1.1\r\n\r\n", .status = 400},
      {.name = "extra space", .head = "GET  http://a/ HTTP/1.1\r\n\r\n", .status = 400},
      {.name = "version 2", .head = "GET http://a/ HTTP/2.0\r\n\r\n", .status = 505},
      {.name = "folded header",
       .head = "GET http://a/ HTTP/1.1\r\nX: 1\r\n  2\r\n\r\n",
       .status = 400},
      {.name = "space before colon",
       .head = "GET http://a/ HTTP/1.1\r\nHost : a\r\n\r\n",
       .status = 400},
      {.name = "nul",
       .head = std::string("GET http://a/ HTTP/1.1\r\nX: \0\r\n\r\n", 31),
       .status = 400},
      {.name = "unfinished", .head = "GET http://a/ HTTP/1.1\r\nHost: a\r\n", .status = 400},
      {.name = "too long",
       .head = "GET http://a/ HTTP/1.1\r\nX: " + std::string(kProxyHeadLimit, 'x') + "\r\n\r\n",
       .status = 431},
  };
  for (const auto& c : cases) {
    auto got = ParseProxyHead(c.head);
    if (c.status != 0) {
      // An assertion rather than an expectation, because error() may be used only when there is no
      // value.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().status, c.status) << c.name;
      EXPECT_FALSE(got.error().reason.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().reason;
    EXPECT_EQ(got->tunnel, c.tunnel) << c.name;
    EXPECT_EQ(got->host, c.host) << c.name;
    EXPECT_EQ(got->port, c.port) << c.name;
    // The head is compared byte for byte, so the order of headers counts too. An address ending in
    // "/simple/x/?q=1#frag" must become "/simple/x/?q=1": the query stays and the fragment goes.
    // An address with no path becomes "/", and "Connection: close" comes last. For a tunnel the
    // expected head is empty.
    EXPECT_EQ(got->forward_head, c.forward) << c.name;
  }
}

// Judges single addresses with no socket involved. Most pairs of cases differ in one thing, the
// port, the name or the form of the address, so that a failure shows which rule moved.
TEST(EgressProxyReach, RefusesTheMachineItselfOnAnyPortButWhatTheUserLists) {
  // Port 43117 is both refused and listed, and 6010 is listed as well, to show that the list does
  // not open Dovrik's own ports or the display's.
  const LocalReach reach{.refused_ports = {43117},
                         .allowed = {"127.0.0.1:5432", "localhost:8080", "[::1]:9000",
                                     "192.0.2.7:3000", "127.0.0.1:43117", "127.0.0.1:6010"}};
  // The interfaces' addresses are given here, so the result does not depend on the computer the
  // test runs on. The link-local one has no scope, yet it must match "fe80::1%2" in the cases.
  const std::vector<std::string> machine = {"192.0.2.7", "fe80::1", "2001:db8::5"};
  const struct {
    std::string host, ip;
    std::uint16_t port;
    bool refused;
  } cases[] = {
      // Loopback and the unspecified addresses, in every form, on any port.
      {"a", "127.0.0.1", 5433, true},
      {"a", "127.9.8.7", 80, true},
      {"a", "::1", 80, true},
      {"a", "::ffff:127.0.0.1", 80, true},
      {"a", "0.0.0.0", 80, true},
      {"a", "::", 80, true},
      {"a", "::ffff:0.0.0.0", 80, true},
      {"a", "127.0.0.1", 6064, true},
      // The machine's own interfaces: the display on TCP, link-local with a scope, mapped.
      {"a", "192.0.2.7", 6059, true},
      {"a", "2001:db8::5", 6059, true},
      {"a", "fe80::1%2", 80, true},
      {"a", "::ffff:192.0.2.7", 80, true},
      // Listed: by address (in any form of it) or by the name asked for.
      {"a", "127.0.0.1", 5432, false},
      {"a", "::ffff:127.0.0.1", 5432, false},
      {"localhost", "::1", 8080, false},
      {"LocalHost", "127.0.0.1", 8080, false},
      {"a", "::1", 9000, false},
      {"a", "192.0.2.7", 3000, false},
      {"other", "127.0.0.1", 8080, true},
      {"localhost", "127.0.0.1", 8081, true},
      // Dovrik's own port and the display's stay refused even when listed.
      {"a", "127.0.0.1", 43117, true},
      {"a", "127.0.0.1", 6010, true},
      // The network at large.
      {"a", "198.51.100.1", 6000, false},
      {"a", "2001:db8::1", 43117, false},
      {"a", "10.0.0.1", 5432, false},
      {"a", "not an address", 80, true},
  };
  for (const auto& c : cases) {
    // The function answers with a reason, and an empty one means the connection may be made, hence
    // the negation.
    EXPECT_EQ(!RefusedDestination(c.host, c.ip, c.port, reach, machine).empty(), c.refused)
        << c.host << " " << c.ip << " " << c.port;
  }
  // The two kinds of refusal give different reasons: a port of Dovrik's own is named as such,
  // while an unlisted port such as 1 is refused as part of this computer.
  EXPECT_NE(RefusedDestination("a", "127.0.0.1", 43117, reach, machine).find("도브릭 자신의 주소"),
            std::string::npos);
  EXPECT_NE(RefusedDestination("a", "127.0.0.1", 1, reach, machine).find("이 컴퓨터 자신"),
            std::string::npos);
}

// A name may resolve to a mix of addresses. One refused address must not spoil the others, and the
// ones kept stay in the order they came in.
TEST(EgressProxyReach, JudgesEveryAddressANameHasAndKeepsOnlyTheAllowed) {
  const LocalReach reach{.refused_ports = {43117}};
  const std::vector<std::string> machine = {"192.0.2.7"};
  const struct {
    std::string name;
    std::vector<std::string> ips;
    std::vector<std::string> allowed;
  } cases[] = {
      {"allowed first, refused second", {"198.51.100.1", "127.0.0.1"}, {"198.51.100.1"}},
      {"refused first, allowed second", {"192.0.2.7", "2001:db8::1"}, {"2001:db8::1"}},
      {"all refused", {"::1", "127.0.0.1", "192.0.2.7"}, {}},
      {"all allowed", {"198.51.100.1", "2001:db8::1"}, {"198.51.100.1", "2001:db8::1"}},
  };
  for (const auto& c : cases) {
    auto got = JudgeDestinations("registry.example", c.ips, 443, reach, machine);
    EXPECT_EQ(got.allowed, c.allowed) << c.name;
    // A reason is set as soon as one address is refused, even if others remain: with one of two
    // allowed it is not empty, with two of two it is.
    EXPECT_EQ(got.refused_why.empty(), c.allowed.size() == c.ips.size()) << c.name;
  }
}

TEST(EgressProxyReach, KnowsTheMachinesOwnAddressesAndTheListsForm) {
  // This looks at the real interfaces of the computer, so it expects nothing beyond the loopback
  // address.
  const auto own = MachineAddresses();
  EXPECT_NE(std::find(own.begin(), own.end(), "127.0.0.1"), own.end());
  for (const char* good : {"localhost:5432", "db.lan:1", "[::1]:9000", "127.0.0.1:65535"}) {
    EXPECT_TRUE(ValidReachEntry(good)) << good;
  }
  // Each entry breaks the form in its own way: no port, port zero, a port above 65535, an unclosed
  // bracket, a blank in the host, no host, and text after the port.
  for (const char* bad : {"localhost", "a:0", "a:65536", "[::1:80", "a b:80", ":80", "a:80/x"}) {
    EXPECT_FALSE(ValidReachEntry(bad)) << bad;
  }
}

// A client of the proxy's socket, as the box's forwarder is one.
class ProxyClient {
 public:
  explicit ProxyClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    // The path is copied with its closing NUL, so it must be at most 107 characters long on Linux,
    // where sun_path holds 108 bytes.
    std::memcpy(at.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd_);
      // The value -1 marks a client that did not connect; Connected reports it and the destructor
      // then closes nothing.
      fd_ = -1;
    }
  }
  ~ProxyClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return fd_ >= 0; }
  // The proxy may already have ended the connection; without MSG_NOSIGNAL such a write would raise
  // SIGPIPE and end the whole test program.
  void Send(const std::string& s) const { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until the text shows up or the proxy ends the connection.
  std::string ReadUntil(const std::string& text) const {
    std::string out;
    char buf[4096];
    // The search covers everything read so far, so a text split over two reads is still found. The
    // result may run on past the text.
    while (out.find(text) == std::string::npos) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Looks for a NUL byte, which the expected answers do not hold, and so reads until the
  // connection ends. The length is given because a plain "\0" literal would make an empty string,
  // which is found at once, before anything is read.
  std::string ReadAll() const { return ReadUntil(std::string(1, '\0')); }

 private:
  int fd_ = -1;
};

// Runs a proxy with three servers on loopback: web_ is listed and may be reached, own_ stands for
// Dovrik's own port and is refused although listed as localhost, and user_ is a service the proxy
// was not told of. The cap of two connections is low so that a test can fill it.
class EgressProxyServing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The answer repeats the path and the Host header, so a test can see what reached the server.
    web_.http().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("hello from " + req.path + " via " + req.get_header_value("Host"),
                      "text/plain");
    });
    // The servers start before the proxy because their ports go into its reach list.
    ASSERT_TRUE(web_.Start());
    ASSERT_TRUE(own_.Start());
    ASSERT_TRUE(user_.Start());
    // The web stands on loopback here: listed, as a registry of the user's would be.
    auto started = EgressProxy::Start(
        {.socket_path = socket_,
         .reach = {.refused_ports = {static_cast<std::uint16_t>(own_.port())},
                   .allowed = {"127.0.0.1:" + std::to_string(web_.port()),
                               "localhost:" + std::to_string(own_.port()), "127.0.0.1:1"}},
         .max_connections = 2});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    proxy_ = *started;
  }
  void TearDown() override {
    // There is no proxy when SetUp failed, since TearDown runs even then. A test may have stopped
    // it already, which does no harm as Stop can be repeated.
    if (proxy_) proxy_->Stop();
  }

  // Declared before socket_, whose initializer uses its path; members are initialized in the order
  // they are declared.
  testkit::TempDir dir_;
  std::string socket_ = (dir_.path / "proxy").string();
  testkit::LoopbackServer web_, own_, user_;
  std::shared_ptr<EgressProxy> proxy_;
};

TEST_F(EgressProxyServing, RelaysRequestsAndTunnelsAndRefusesDovriksOwnAddress) {
  const std::string web = "127.0.0.1:" + std::to_string(web_.port());
  {
    ProxyClient c(socket_);
    ASSERT_TRUE(c.Connected());
    c.Send("GET http://" + web + "/hello HTTP/1.1\r\nHost: " + web +
           "\r\nProxy-Connection: keep-alive\r\n\r\n");
    const std::string got = c.ReadAll();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    // The server saw the path "/hello" and not the absolute address the client sent, so the
    // request was made over on the way.
    EXPECT_NE(got.find("hello from /hello via " + web), std::string::npos) << got;
  }
  {
    // The tunnel's first request comes in the same write as its head.
    ProxyClient c(socket_);
    c.Send("CONNECT " + web + " HTTP/1.1\r\n\r\nGET /hello HTTP/1.1\r\nHost: tunnelled\r\n" +
           "Connection: close\r\n\r\n");
    const std::string got = c.ReadAll();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200")) << got;
    // The Host "tunnelled" arrives unchanged: inside a tunnel the proxy passes bytes on and does
    // not rewrite them.
    EXPECT_NE(got.find("hello from /hello via tunnelled"), std::string::npos) << got;
  }
  for (const std::string& own :
       {"127.0.0.1:" + std::to_string(own_.port()), "localhost:" + std::to_string(own_.port())}) {
    for (const std::string& head :
         {"CONNECT " + own + " HTTP/1.1\r\n\r\n", "GET http://" + own + "/api HTTP/1.1\r\n\r\n"}) {
      // A new client for each head, because a refusal ends the connection.
      ProxyClient c(socket_);
      c.Send(head);
      const std::string got = c.ReadAll();
      EXPECT_TRUE(got.starts_with("HTTP/1.1 403 Forbidden")) << head << got;
      EXPECT_NE(got.find("도브릭 자신의 주소"), std::string::npos) << got;
    }
  }
  {
    ProxyClient c(socket_);
    // Port 1 is on the list, so the request passes the judgment and fails on connecting: 502, not
    // 403.
    c.Send("GET http://127.0.0.1:1/ HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 502")) << "a closed port";
  }
}

// A service of the user's on loopback, and one on the machine's own address, are not the network.
TEST_F(EgressProxyServing, RefusesTheUsersOwnServicesItWasNotToldOf) {
  std::vector<std::string> targets = {"127.0.0.1:" + std::to_string(user_.port()),
                                      "[::ffff:127.0.0.1]:" + std::to_string(user_.port()),
                                      "0.0.0.0:" + std::to_string(user_.port()),
                                      "localhost:" + std::to_string(user_.port())};
  // Listens on each IPv4 address of the computer, so a connection there could succeed; the 403
  // below therefore comes from the judgment and not from a closed port.
  testkit::LoopbackServer everywhere;
  ASSERT_TRUE(everywhere.Start(0, "0.0.0.0"));
  for (const auto& ip : MachineAddresses()) {
    // IPv6 addresses are passed over because the server listens on IPv4, and loopback is among the
    // targets above. A computer with no other address adds no target here.
    if (ip.find(':') == std::string::npos && !ip.starts_with("127.")) {
      targets.push_back(ip + ":" + std::to_string(everywhere.port()));
    }
  }
  for (const auto& target : targets) {
    for (const std::string& head : {"CONNECT " + target + " HTTP/1.1\r\n\r\n",
                                    "GET http://" + target + "/ HTTP/1.1\r\n\r\n"}) {
      ProxyClient c(socket_);
      c.Send(head);
      const std::string got = c.ReadAll();
      EXPECT_TRUE(got.starts_with("HTTP/1.1 403 Forbidden")) << head << got;
      EXPECT_NE(got.find("이 컴퓨터 자신"), std::string::npos) << got;
    }
  }  // A port Dovrik serves a dev server's box on is reached as the window reaches it, while
     // served.
  const std::string served =
      "CONNECT 127.0.0.1:" + std::to_string(user_.port()) + " HTTP/1.1\r\n\r\n";
  // Takes effect on the proxy that is already running. The port is not on its list, so being
  // served is what lets the tunnel through.
  AddServedPort(static_cast<std::uint16_t>(user_.port()));
  {
    ProxyClient c(socket_);
    c.Send(served);
    // Reads just the head, since an open tunnel would keep ReadAll waiting.
    EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  }
  RemoveServedPort(static_cast<std::uint16_t>(user_.port()));
  ProxyClient c(socket_);
  c.Send(served);
  EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 403")) << "no longer served";
}

TEST_F(EgressProxyServing, AnswersAnOverlongHeadWithoutWaitingForItsEnd) {
  ProxyClient c(socket_);
  // The filler alone is as long as the limit, so the head is too long with its request line, and
  // its blank line never comes.
  c.Send("GET http://127.0.0.1/ HTTP/1.1\r\nX: " + std::string(kProxyHeadLimit, 'x'));
  EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 431"));
}

TEST_F(EgressProxyServing, TurnsAwayConnectionsOverItsCap) {
  // Two held open (their heads not finished): the third is turned away at once.
  ProxyClient first(socket_), second(socket_);
  first.Send("GET http://127.0.0.1/");
  second.Send("GET http://127.0.0.1/");
  ProxyClient third(socket_);
  // The third client sends nothing: connections are counted as they come in, not once their heads
  // are read.
  EXPECT_TRUE(third.ReadAll().starts_with("HTTP/1.1 503")) << "over the cap";
}

TEST_F(EgressProxyServing, StopEndsOpenTunnelsAndRemovesTheSocket) {
  const std::string web = "127.0.0.1:" + std::to_string(web_.port());
  ProxyClient c(socket_);
  c.Send("CONNECT " + web + " HTTP/1.1\r\n\r\n");
  // Waiting for this answer makes sure the tunnel is open when Stop is called.
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  proxy_->Stop();
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

// A temporary folder deep enough that the socket's path is longer than a socket address holds.
TEST_F(EgressProxyServing, ListensWhereTheSocketsPathIsLong) {
  // The folder's name of 120 characters alone is longer than a socket address holds, yet within
  // the 255 bytes a file name may have.
  const auto deep = dir_.path / std::string(120, 'd');
  std::filesystem::create_directories(deep);
  const std::string path = (deep / "proxy").string();
  // A second proxy beside the fixture's own, with its own list; TearDown does not stop it, so the
  // test does.
  auto started = EgressProxy::Start(
      {.socket_path = path, .reach = {.allowed = {"127.0.0.1:" + std::to_string(web_.port())}}});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // Reached as the box reaches it, by a short name: here its folder's handle.
  base::OwnedFd folder(::open(deep.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The path leads through the open folder, so its handle must stay open until the client has
  // connected.
  ProxyClient c("/proc/self/fd/" + std::to_string(folder.Get()) + "/proxy");
  ASSERT_TRUE(c.Connected());
  c.Send("CONNECT 127.0.0.1:" + std::to_string(web_.port()) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  (*started)->Stop();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace dovrik::agentbox
