/*
 * Tests of which addresses may be previewed, of the frame check and of the probe built on both.
 * The first two run tables of inputs and expected texts. The Probe tests make real requests to a
 * loopback server that the fixture starts for each test, with one route for each kind of answer:
 * framed, missing, slow, redirecting. Redirect tests pass their target in the query, so one route
 * can send the probe to a local name or to a second server, whose visit counter shows whether it
 * was reached.
 */
#include "preview/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "testkit/loopback_server.h"
#include "testkit/net.h"

namespace dovrik::preview {
namespace {

using namespace std::chrono_literals;

TEST(LocalPreviewURL, OnlyLocalWebAddressesInTheirNormalForm) {
  struct Case {
    std::string in;
    std::string want;  // the normal form, or the error text
    // Rows that leave this out expect success; a refusing row must say false, or its error text
    // would be compared as an address.
    bool ok = true;
  };
  const Case cases[] = {
      {" http://localhost:3000/a?b=c ", "http://localhost:3000/a?b=c"},
      {"HTTP://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://[::1]:5173/app#top", "https://[::1]:5173/app#top"},
      {"https://0.0.0.0/", "https://0.0.0.0/"},
      {"http://localhost/a b?q=1 2", "http://localhost/a%20b?q=1 2"},
      {"http://user@localhost/", "http://user@localhost/"},
      {"http://LOCALHOST:3000/", R"(only localhost addresses can be previewed, got "LOCALHOST")",
       false},
      {"http://example.com/", R"(only localhost addresses can be previewed, got "example.com")",
       false},
      {"http://127.0.0.2/", R"(only localhost addresses can be previewed, got "127.0.0.2")", false},
      {"http:///path", R"(only localhost addresses can be previewed, got "")", false},
      {"ftp://localhost/", "only http and https are allowed", false},
      {"", "only http and https are allowed", false},
      {"localhost:3000", "only http and https are allowed", false},
      {"/relative", "only http and https are allowed", false},
      {"127.0.0.1:3000", "invalid url", false},
      {"http://local host/", "invalid url", false},
      {"http://localhost:30a0/", "invalid url", false},
      {"http://[::1/", "invalid url", false},
      {"http://localhost/%zz", "invalid url", false},
      {"http://localhost/\x01", "invalid url", false},
      {":3000", "invalid url", false},
  };
  for (const auto& c : cases) {
    auto r = localPreviewURL(c.in);
    if (c.ok) {
      // ASSERT leaves the test on failure, so the dereference below is reached only with a value;
      // the message, and with it error(), is evaluated only when the check fails.
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in << " gave " << *r;
      EXPECT_EQ(r.error().message(), c.want) << c.in;
    }
  }
}

TEST(FrameRefusal, FromFrameOptionsOrAFrameAncestorsNone) {
  struct Case {
    httpclient::Headers headers;  // names in lower case, as the client gives them
    std::string want;
  };
  // The refusal text trims the value and squeezes runs of spaces but keeps the sender's letter
  // case. 'none' counts only when nothing else stands beside it: 'none' 'none' refuses, 'none'
  // 'self' does not. A DENY after an ALLOWALL is not reported, while a policy in a second header
  // is found.
  const Case cases[] = {
      {{{"x-frame-options", "sameorigin"}}, "X-Frame-Options: sameorigin"},
      {{{"x-frame-options", "  DENY  "}}, "X-Frame-Options: DENY"},
      {{{"x-frame-options", "allow-from http://a"}}, ""},
      {{{"x-frame-options", "ALLOWALL"}, {"x-frame-options", "DENY"}}, ""},
      {{{"content-security-policy", "default-src 'self'; frame-ancestors  'NONE' "}},
       "Content-Security-Policy: frame-ancestors 'NONE'"},
      {{{"content-security-policy", "frame-ancestors 'self'"}}, ""},
      {{{"content-security-policy", "frame-ancestors 'none' 'self'"}}, ""},
      {{{"content-security-policy", "frame-ancestors"}}, ""},
      {{{"content-security-policy", "script-src 'none'"},
        {"content-security-policy", "FRAME-ANCESTORS 'none' 'none'"}},
       "Content-Security-Policy: FRAME-ANCESTORS 'none' 'none'"},
      {{{"content-type", "text/html"}}, ""},
  };
  for (const auto& c : cases) {
    // front() needs at least one header, so a row with an empty list cannot be added without
    // changing this message.
    EXPECT_EQ(frameRefusal(c.headers), c.want) << c.headers.front().second;
  }
}

class Probe : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so every test has its own server; if Start fails, the
  // fatal assertion keeps the test body from running.
  void SetUp() override {
    auto& h = srv_.http();
    h.Get("/framed", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Frame-Options", "sameorigin");
      res.set_content("hi", "text/html");
    });
    h.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // Far longer than the probe's 3 s limit, so a probe of this route ends by its timeout and not
    // by an answer.
    h.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      srv_.Sleep(30s);
      res.set_content("late", "text/plain");
    });
    // /hop/n redirects n more times before answering.
    h.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The route matches digits only, so stoi always has a number to read.
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("end", "text/plain");
      } else {
        res.set_redirect("/hop/" + std::to_string(n - 1));
      }
    });
    // /to?l=<address> redirects there.
    h.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
      // The server has already decoded the parameter, so l may be a full address, one without a
      // scheme, or a bare path.
      res.set_redirect(req.get_param_value("l"));
    });
    ASSERT_TRUE(srv_.Start());
  }
  // The port is known only once the server has started, so this is for test bodies and not for use
  // before Start.
  std::string URL(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(srv_.port()) + path;
  }
  testkit::LoopbackServer srv_;
};

TEST_F(Probe, ReportsTheFinalAnswerWithoutReadingIt) {
  auto framed = probePreviewURL(base::Context::Background(), URL("/framed"));
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->status, 200);
  EXPECT_EQ(framed->refusal, "X-Frame-Options: sameorigin");

  // An error status is still an answer: the probe succeeds and hands on the 404.
  auto missing = probePreviewURL(base::Context::Background(), URL("/missing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->refusal, "");

  // Ten requests in all: nine redirects are followed, a tenth is a failure.
  auto nine = probePreviewURL(base::Context::Background(), URL("/hop/9"));
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->status, 200);
  // /hop/9 takes ten requests, from /hop/9 down to /hop/0; /hop/10 would need an eleventh.
  auto ten = probePreviewURL(base::Context::Background(), URL("/hop/10"));
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().message(), "연결 실패");
}

// A dev server's redirect is judged like the address the agent gave: one that leaves the local
// names is not followed, however it is written.
TEST_F(Probe, EveryRedirectMeetsTheRuleOfTheFirstAddress) {
  // Another server on the loopback network, under a name the rule does not accept.
  std::atomic<int> visits{0};
  testkit::LoopbackServer other;
  // The handler runs on a server thread, hence the atomic counter. It holds visits by reference,
  // so visits is declared before the server and outlives it.
  other.http().Get("/seen", [&](const httplib::Request&, httplib::Response& res) {
    ++visits;
    res.set_content("seen", "text/plain");
  });
  ASSERT_TRUE(other.Start(0, "127.0.0.2"));
  const std::string elsewhere = "127.0.0.2:" + std::to_string(other.port());
  // Reached directly, so a refusal below is the rule's and not the network's.
  auto direct = probePreviewURL(base::Context::Background(), "http://" + elsewhere + "/seen");
  // The probe does not judge the address it is handed, only those that redirects name; a caller
  // must pass the first one through localPreviewURL itself, as Tools::Open does.
  ASSERT_TRUE(direct);
  ASSERT_EQ(visits, 1);

  const std::string here = std::to_string(srv_.port());
  struct Case {
    std::string location;
    int status;  // 0: refused
  } cases[] = {
      {"http://" + elsewhere + "/seen", 0},
      {"//" + elsewhere + "/seen", 0},
      {"http://localhost:" + here + "/hop/1", 200},
      {"/missing", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // Encoded so that the colons and slashes of the target travel as one value of l.
    auto got = probePreviewURL(base::Context::Background(),
                               URL("/to?l=" + httplib::detail::encode_query_param(c.location)));
    if (c.status == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "연결 실패");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, c.status);
    }
  }
  // Still the one direct visit. A failed result alone would not show that the refused redirects
  // were never requested.
  EXPECT_EQ(visits, 1);
}

TEST_F(Probe, SlowOrSilentAddressesFailAlike) {
  // A port bound and never listened on refuses for as long as the socket is held, where a port
  // found free a moment ago could be taken meanwhile by another test's server.
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0, so the kernel picks a free port; getsockname then writes the chosen one
  // into a, in network byte order.
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string refusing = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  // One runs into the time limit and the other is refused at once, yet the caller must see the
  // same text.
  for (std::string url : {URL("/slow"), refusing}) {
    auto r = probePreviewURL(base::Context::Background(), url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message(), "연결 실패") << url;
  }
  ::close(held);
}

}  // namespace
}  // namespace dovrik::preview
