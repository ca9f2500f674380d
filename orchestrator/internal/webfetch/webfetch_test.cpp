#include "webfetch/webfetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <set>
#include <thread>

#include "base/utf8.h"
#include "httpclient/httpclient.h"
#include "testkit/env.h"
#include "testkit/netns.h"
#include "testkit/result.h"
#include "testkit/wait.h"

namespace dovrik::webfetch {
namespace {

using testkit::IsError;
using testkit::IsOk;

sockaddr_storage Addr(const std::string& ip) {
  sockaddr_storage ss{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr), 1) << ip;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a->sin_addr), 1) << ip;
  }
  return ss;
}

TEST(IsPublicAddress, RefusesThisMachineAndItsNetworks) {
  struct Case {
    std::string ip;
    bool is_public;
  };
  const std::vector<Case> cases = {
      {.ip = "93.184.216.34", .is_public = true},
      {.ip = "8.8.8.8", .is_public = true},
      {.ip = "192.0.2.10", .is_public = true},
      {.ip = "172.15.255.255", .is_public = true},
      {.ip = "172.32.0.1", .is_public = true},
      {.ip = "100.63.255.255", .is_public = true},
      {.ip = "100.128.0.1", .is_public = true},
      {.ip = "223.255.255.255", .is_public = true},
      {.ip = "127.0.0.1", .is_public = false},
      {.ip = "127.255.255.254", .is_public = false},
      {.ip = "10.0.0.5", .is_public = false},
      {.ip = "172.16.0.1", .is_public = false},
      {.ip = "172.31.255.255", .is_public = false},
      {.ip = "192.168.1.1", .is_public = false},
      {.ip = "169.254.169.254", .is_public = false},
      {.ip = "0.0.0.0", .is_public = false},
      {.ip = "0.1.2.3", .is_public = false},
      {.ip = "100.64.0.1", .is_public = false},
      {.ip = "100.127.255.255", .is_public = false},
      {.ip = "224.0.0.1", .is_public = false},
      {.ip = "239.255.255.250", .is_public = false},
      {.ip = "255.255.255.255", .is_public = false},
      {.ip = "2606:2800:220:1:248:1893:25c8:1946", .is_public = true},
      {.ip = "2001:db8::1", .is_public = true},
      {.ip = "::1", .is_public = false},
      {.ip = "::", .is_public = false},
      {.ip = "fc00::1", .is_public = false},
      {.ip = "fd12:3456::1", .is_public = false},
      {.ip = "fe80::1", .is_public = false},
      {.ip = "febf::1", .is_public = false},
      {.ip = "ff02::1", .is_public = false},
      {.ip = "64:ff9b::7f00:1", .is_public = false},
      {.ip = "64:ff9b::808:808", .is_public = false},
      {.ip = "64:ff9b:1::a00:5", .is_public = false},
      {.ip = "::ffff:127.0.0.1", .is_public = false},
      {.ip = "::ffff:10.0.0.5", .is_public = false},
      {.ip = "::ffff:169.254.169.254", .is_public = false},
      {.ip = "::ffff:8.8.8.8", .is_public = true},
  };
  for (const auto& c : cases) {
    auto ss = Addr(c.ip);
    EXPECT_EQ(IsPublicAddress(reinterpret_cast<const sockaddr*>(&ss)), c.is_public) << c.ip;
  }
  sockaddr_storage unix_addr{};
  unix_addr.ss_family = AF_UNIX;
  EXPECT_FALSE(IsPublicAddress(reinterpret_cast<const sockaddr*>(&unix_addr)));
}

TEST(HtmlToText, KeepsTheReadableText) {
  struct Case {
    std::string html;
    std::string text;
  };
  // Entities are decoded once: "&amp;lt;" becomes "&lt;" and must not go on to become "<". A
  // closing tag counts in any letter case and with a space before the bracket, as in "</Script >",
  // but a tag name has to match in full, so the text inside "<scripted>" stays. Runs of line
  // breaks shrink to one blank line, and two &nbsp; to one space.
  const std::vector<Case> cases = {
      {.html = "<p>Hello <b>world</b></p>", .text = "Hello world"},
      {.html = "<SCRIPT type=x>var a = '<p>no</p>';</Script >keep<style>\np{}\n</style>"
               "<noscript>js</noscript>",
       .text = "keep"},
      {.html = "a &amp;lt; b &lt;c&gt; &quot;q&quot; &#39;s&#39;&nbsp;&nbsp;d",
       .text = "a &lt; b <c> \"q\" 's' d"},
      {.html = "<div>\n  one  \t two\n\n\n\n\nthree\n</div>", .text = "one two\n\nthree"},
      {.html = "<a\nhref='x'>link</a>", .text = "link"},
      {.html = "<scripted>text</scripted>", .text = "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlToText(c.html), c.text) << c.html;
}

TEST(BlockedHost, NamesTheHost) {
  // Its own message, "no such host", is replaced by one that names the host. Using it for the
  // empty host too shows that "missing host" is decided ahead of a failed lookup.
  Resolver none = [](const std::string&) -> base::Result<std::vector<sockaddr_storage>> {
    return base::Fail(base::Error("no such host"));
  };
  // The public address comes first on purpose of the case: one private address anywhere in the
  // answer is enough to refuse the host, since a connection could be made to either.
  Resolver mixed = [](const std::string&) -> base::Result<std::vector<sockaddr_storage>> {
    return std::vector<sockaddr_storage>{Addr("93.184.216.34"), Addr("10.0.0.5")};
  };
  EXPECT_THAT(blockedHost("", none), IsError("missing host"));
  EXPECT_THAT(blockedHost("nowhere.example", none), IsError("cannot resolve nowhere.example"));
  EXPECT_THAT(blockedHost("split.example", mixed),
              IsError("split.example resolves to a private or local address"));
}

// Addresses of this machine are refused before anything is sent, and a listener there sees no
// connection.
TEST(Fetch, RefusesBadURLsAndLocalHostsBeforeConnecting) {
  // No port is asked for, so the one the listener got is read back and put into the local URLs. A
  // connection that slipped through would then land on this listener.
  testkit::WatchListener v4;
  ASSERT_TRUE(v4.Listen("127.0.0.1"));
  const std::string port = std::to_string(v4.port());
  struct Case {
    std::string url;
    std::string error;
  };
  // Text without a scheme, even an empty string, gets the scheme error, while ":nothing" fails to
  // parse at all. Surrounding spaces are dropped and "HTTP" in capitals is accepted, so those two
  // cases get as far as the host check. IPv6 hosts appear in the message without their brackets.
  const std::vector<Case> cases = {
      {.url = "ftp://example.com/file", .error = "only http and https are allowed"},
      {.url = "", .error = "only http and https are allowed"},
      {.url = "  example.com/page ", .error = "only http and https are allowed"},
      {.url = "javascript:alert(1)", .error = "only http and https are allowed"},
      {.url = ":nothing", .error = "invalid url"},
      {.url = "http://exa mple.com/", .error = "invalid url"},
      {.url = "http://", .error = "missing host"},
      {.url = " http://127.0.0.1:" + port + "/ ",
       .error = "127.0.0.1 resolves to a private or local address"},
      {.url = "HTTP://localhost:" + port + "/x",
       .error = "localhost resolves to a private or local address"},
      {.url = "http://[::1]:" + port + "/", .error = "::1 resolves to a private or local address"},
      {.url = "http://[::ffff:127.0.0.1]:" + port + "/",
       .error = "::ffff:127.0.0.1 resolves to a private or local address"},
      {.url = "http://10.0.0.5/", .error = "10.0.0.5 resolves to a private or local address"},
      {.url = "https://169.254.169.254/latest/meta-data/",
       .error = "169.254.169.254 resolves to a private or local address"},
      {.url = "http://0.0.0.0:" + port + "/",
       .error = "0.0.0.0 resolves to a private or local address"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Fetch(base::Context::Background(), c.url), IsError(c.error)) << c.url;
  }
  // Looked at once after the loop, so a connection made by any of the cases to this address and
  // port would show here.
  EXPECT_FALSE(v4.Connected());
}

// A name that resolved to a public address a moment ago may point here when it is dialled: the
// check at dial time sees the address really used.
TEST(Fetch, RefusesALocalAddressAtDialTime) {
  testkit::WatchListener v4;
  ASSERT_TRUE(v4.Listen("127.0.0.1"));
  Options looks_public;
  // Answers with a public address whatever the name, so the early check passes. The error expected
  // below is the dial's, wrapped in the request URL, and not the "resolves to" text of the host
  // check; that difference shows which of the two checks refused.
  looks_public.resolve = [](const std::string&) -> base::Result<std::vector<sockaddr_storage>> {
    return std::vector<sockaddr_storage>{Addr("93.184.216.34")};
  };
  for (std::string host : {"127.0.0.1", "localhost"}) {
    std::string url = "http://" + host + ":" + std::to_string(v4.port()) + "/";
    EXPECT_THAT(Fetch(base::Context::Background(), url, looks_public),
                IsError("Get \"" + url + "\": " + std::string(kDialRefused)));
  }
  EXPECT_FALSE(v4.Connected());
}

// A lookup that hangs does not hold the chat: the fetch ends with its context and leaves the
// lookup behind.
TEST(Fetch, AHangingLookupEndsWithTheContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Shared and captured by value because the lookup is left behind by the fetch and may still be
  // waiting on the event when this test's locals are gone.
  auto release = std::make_shared<base::Event>();
  Options hangs;
  hangs.resolve = [cancel,
                   release](const std::string&) -> base::Result<std::vector<sockaddr_storage>> {
    // Cancelling from inside the resolver makes the context end while the lookup is running, with
    // no timing to guess. The wait then holds the lookup open; its 60 seconds are a ceiling for
    // the case where nobody fires the event.
    cancel();
    release->WaitFor(std::chrono::seconds(60));
    return std::vector<sockaddr_storage>{Addr("93.184.216.34")};
  };
  EXPECT_THAT(Fetch(ctx, "http://slow.example/", hangs), IsError("cannot resolve slow.example"));
  // Lets the abandoned lookup return now; fired before the fetch, it would have let the lookup
  // finish and the test would show nothing.
  release->Fire();
}

// The pattern has to follow the name of the fixture below. Outside the namespace those tests skip,
// so a mismatch would leave them without a real run.
TEST(WebFetchNetns, PassesInAPrivateNetwork) { testkit::ExpectPassesInNetns("WebFetchInNetns.*"); }

// A public-looking site inside the private network namespace: 192.0.2.10 (TEST-NET-1) on lo.
class WebFetchInNetns : public testing::Test {
 protected:
  // Has to count as public, or the host check would refuse the fetches of this fixture; the
  // address table above pins that.
  static constexpr const char* kSite = "192.0.2.10";

  // The skip comes first, so that outside the namespace no address is added and port 80 is not
  // touched. After that the address must exist before the server can bind to it, and the handlers
  // are in place before it starts to listen.
  void SetUp() override {
    if (!testkit::InPrivateNetwork()) {
      GTEST_SKIP() << "helper: runs inside a private network namespace, started by "
                      "WebFetchNetns.PassesInAPrivateNetwork";
    }
    ASSERT_EQ(testkit::AddLoopbackAddress(kSite), "");
    auto& s = server_;
    s.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<html><head><title>Doc</title><script>var s = '<p>';</script></head>"
          "<body><h1>Hello</h1>\n\n\n\n<p>fish &amp; chips</p></body></html>",
          "text/html; charset=utf-8");
    });
    // Echoes the two request headers, so the body shows what the fetch sent, also when it arrives
    // here through /relative.
    s.Get("/plain", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("plain text for " + req.get_header_value("User-Agent") + " accepting " +
                          req.get_header_value("Accept"),
                      "text/plain");
    });
    // Counts down one redirect at a time: /r/4 takes four to reach the body at /r/0, exactly
    // kMaxRedirects, and /r/5 would take five.
    s.Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("end of the chain", "text/plain");
      } else {
        res.set_redirect("/r/" + std::to_string(n - 1));
      }
    });
    // The port matches the listener that the refusal test opens on 127.0.0.1.
    s.Get("/to-loopback", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:8080/");
    });
    s.Get("/to-private", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://10.0.0.5/admin", 307);
    });
    s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://192.0.2.10/x");
    });
    // The Location has no leading slash or host, so it must be resolved against /relative, which
    // gives /plain.
    s.Get("/relative",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("plain", 301); });
    s.Get("/image", [](const httplib::Request&, httplib::Response& res) {
      // The length is spelled out because the literal contains zero bytes, at the first of which a
      // plain C string would end.
      res.set_content(std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\xff", 17), "image/png");
    });
    s.Get("/scripts-only", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><script>x()</script>  </html>", "text/html");
    });
    // Reports the client's source port, which serves as the identity of the connection in the test
    // on shared connections.
    s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    s.Get("/korean", [](const httplib::Request&, httplib::Response& res) {
      // Each round adds ten bytes, three for each Hangul character and one for the space, so the
      // body stops at 300001 bytes, well past both kReadMax and kTextMax.
      std::string body = "a";  // one byte ahead, so the read limit splits a character
      while (body.size() < 300000) body += "한국어 ";
      res.set_content(body, "text/plain; charset=utf-8");
    });
    // Binding happens on the test thread, where a failure can be reported; only the accept loop
    // moves to the other thread. Waiting until it runs keeps a quick test from reaching the stop
    // in TearDown before the loop has begun.
    ASSERT_TRUE(s.bind_to_port(kSite, 80));
    thread_ = std::thread([&s] { s.listen_after_bind(); });
    ASSERT_TRUE(testkit::WaitUntil([&s] { return s.is_running(); }));
  }
  // Runs after a skipped or failed SetUp too, when no thread was started, hence the joinable
  // check. Stopping first makes the listening call return; joining first would wait forever.
  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  static std::string URL(const std::string& path) { return std::string("http://") + kSite + path; }

  httplib::Server server_;
  std::thread thread_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(WebFetchInNetns, ReadsPagesAndFollowsUpToFourRedirects) {
  struct Case {
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {.path = "/page", .text = "Doc Hello\n\nfish & chips"},
      {.path = "/plain",
       .text = "plain text for Dovrik/1.0 (+chat fetch_url) accepting "
               "text/html,text/plain,application/json;q=0.9,*/*;q=0.5"},
      {.path = "/r/4", .text = "end of the chain"},
      {.path = "/relative",
       .text = "plain text for Dovrik/1.0 (+chat fetch_url) accepting "
               "text/html,text/plain,application/json;q=0.9,*/*;q=0.5"},
  };
  for (const auto& c : cases) {
    auto page = Fetch(ctx_, URL(c.path));
    ASSERT_THAT(page, IsOk()) << c.path;
    EXPECT_EQ(page->text, c.text) << c.path;
    // The URL is the one asked for, not the one that answered: /r/4 is still reported as /r/4
    // after four redirects.
    EXPECT_EQ(page->url, URL(c.path));
    EXPECT_EQ(page->host, kSite);
    EXPECT_FALSE(page->cut);
  }
  // Port 80 is the default for http, yet it stays in host because the URL spelled it out.
  auto with_port = Fetch(ctx_, std::string("http://") + kSite + ":80/plain");
  ASSERT_THAT(with_port, IsOk());
  EXPECT_EQ(with_port->host, std::string(kSite) + ":80");
}

TEST_F(WebFetchInNetns, RefusesRedirectsOutOfBoundsAndUnreadableBodies) {
  testkit::WatchListener loopback;
  ASSERT_TRUE(loopback.Listen("127.0.0.1", 8080));
  struct Case {
    std::string path;
    std::string error;
  };
  // The URL in the message tells where a chain stopped. From /r/5 four redirects lead to /r/1, and
  // the fifth, to /r/0, is refused, so /r/1 is named. A blocked host likewise names the page that
  // redirected, whereas the ftp case names the target. No handler serves /nowhere, so the server
  // answers 404 itself.
  const std::vector<Case> cases = {
      {.path = "/r/5", .error = "Get \"" + URL("/r/1") + "\": too many redirects"},
      {.path = "/to-loopback",
       .error =
           "Get \"" + URL("/to-loopback") + "\": 127.0.0.1 resolves to a private or local address"},
      {.path = "/to-private",
       .error =
           "Get \"" + URL("/to-private") + "\": 10.0.0.5 resolves to a private or local address"},
      {.path = "/to-ftp",
       .error = "Get \"ftp://192.0.2.10/x\": unsupported protocol scheme \"ftp\""},
      {.path = "/nowhere", .error = "HTTP 404"},
      {.path = "/image", .error = "response is not UTF-8 text"},
      {.path = "/scripts-only", .error = "page had no readable text"},
  };
  for (const auto& c : cases) EXPECT_THAT(Fetch(ctx_, URL(c.path)), IsError(c.error)) << c.path;
  EXPECT_FALSE(loopback.Connected());
}

TEST_F(WebFetchInNetns, ALongPageIsCutOnCharacterBoundaries) {
  auto page = Fetch(ctx_, URL("/korean"));
  ASSERT_THAT(page, IsOk());
  EXPECT_TRUE(page->cut);
  EXPECT_LE(page->text.size(), kTextMax);
  // A UTF-8 character has at most four bytes, so backing up to a boundary costs at most three: the
  // size must lie between 39997 and 40000.
  EXPECT_GT(page->text.size(), kTextMax - 4);
  EXPECT_TRUE(base::ValidUTF8(page->text));
  EXPECT_TRUE(page->text.starts_with("a한국어 "));
}

// Each connection to the site comes from a port of its own, which the site names. The other
// calls of the process keep their connections open in a shared pool; a fetch must never ride on
// one of them (a connection made without this fetch's address checks) nor leave its own there.
TEST_F(WebFetchInNetns, AFetchNeverSharesTheProcessConnections) {
  auto pooled = [&] {
    auto r = httpclient::Do(ctx_, {.url = URL("/port")});
    EXPECT_THAT(r, IsOk());
    return r ? r->body : std::string();
  };
  const std::string kept = pooled();
  ASSERT_FALSE(kept.empty());
  // A precondition: the same source port twice proves that the pool reuses its connection, without
  // which the comparisons below would pass for the wrong reason.
  ASSERT_EQ(pooled(), kept) << "the pool no longer keeps connections, so this test shows nothing";

  std::set<std::string> fetched;
  for (int i = 0; i < 2; ++i) {
    auto page = Fetch(ctx_, URL("/port"));
    ASSERT_THAT(page, IsOk());
    EXPECT_NE(page->text, kept);
    fetched.insert(page->text);
  }
  // Two different ports mean that the second fetch did not reuse the connection of the first.
  EXPECT_EQ(fetched.size(), 2u);
  // The reverse direction: a pooled call made after the fetches must not pick up a connection that
  // one of them opened.
  EXPECT_FALSE(fetched.contains(pooled()));
}

// The early check saw an address; the dial finds none (the private network has no name server).
TEST_F(WebFetchInNetns, AHostWithoutAnAddressWhenDialledIsNamed) {
  Options looked_public;
  // Any name passes the early check with the site's address. The dial looks the name up by itself,
  // and .invalid is reserved so that it does not resolve.
  looked_public.resolve = [](const std::string&) -> base::Result<std::vector<sockaddr_storage>> {
    return std::vector<sockaddr_storage>{Addr(kSite)};
  };
  EXPECT_THAT(Fetch(ctx_, "http://gone.invalid/", looked_public),
              IsError("Get \"http://gone.invalid/\": no address for host"));
}

TEST_F(WebFetchInNetns, IgnoresProxiesFromTheEnvironment) {
  testkit::WatchListener proxy;
  ASSERT_TRUE(proxy.Listen(kSite, 3128));
  const std::string at = std::string("http://") + kSite + ":3128";
  // The all-scheme variable is set in both spellings because clients differ in which letter case
  // they read. The page arriving while the listener stays untouched shows that the request went
  // straight to the site.
  testkit::ScopedEnv a("http_proxy", at), b("HTTPS_PROXY", at), c("ALL_PROXY", at),
      d("all_proxy", at);
  auto page = Fetch(ctx_, URL("/r/0"));
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page->text, "end of the chain");
  EXPECT_FALSE(proxy.Connected());
}

}  // namespace
}  // namespace dovrik::webfetch
