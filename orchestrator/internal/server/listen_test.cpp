#include "server/listen.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/server.h"

namespace dovrik::server {
namespace {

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
      {":43117",
       "DOVRIK_ADDR \":43117\" is not loopback: the unauthenticated local API must not be "
       "exposed"},
      {"192.168.1.5:43117",
       "DOVRIK_ADDR \"192.168.1.5:43117\" is not loopback: the unauthenticated local API must not "
       "be exposed"},
      {"LOCALHOST:1",
       "DOVRIK_ADDR \"LOCALHOST:1\" is not loopback: the unauthenticated local API must not be "
       "exposed"},
      {"127.0.0.1",
       "invalid DOVRIK_ADDR \"127.0.0.1\": address 127.0.0.1: missing port in address"},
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
  EXPECT_EQ(*hosts,
            (std::set<std::string>{"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port}));
  EXPECT_FALSE(hostSet("no-port").has_value());
  // The same address again fails: that is what keeps a second instance out.
  EXPECT_FALSE(listenLocal(addr).has_value());
}

}  // namespace
}  // namespace dovrik::server
