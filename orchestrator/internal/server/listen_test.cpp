/*
 * Checks which addresses the local API accepts to listen on, and which host names follow from the
 * address it bound. The first test compares whole refusal messages without opening a socket. The
 * second binds a real port picked by the system, reads it back through Addr and carries it through
 * the later checks; its listener must live to the end, because the last check needs the port still
 * taken.
 */
#include "server/listen.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/server.h"

namespace dovrik::server {
namespace {

// The address form and port are judged before the host, so a row with a bad port gets the
// "invalid" text even on a loopback host. ":43117" parses with an empty host and so gets the
// "exposed" text, as does "LOCALHOST", since the name is compared exactly.
TEST(Listen, RequireLoopback) {
  const std::string invalid =
      " 은(는) 쓸 수 있는 주소가 아닙니다. \"호스트:포트\" 꼴로, 포트는 "
      "0–65535 의 숫자로 주세요 (예: DOVRIK_ADDR=127.0.0.1:43118).";
  const std::string exposed =
      " 은(는) 루프백 주소가 아닙니다. 도브릭의 로컬 API 를 밖에 열 수는 "
      "없어요: 127.0.0.1 같은 루프백 주소를 주세요 (예: "
      "DOVRIK_ADDR=127.0.0.1:43118).";
  struct Case {
    std::string addr;
    std::string err;  // "" passes
  } cases[] = {
      {"127.0.0.1:43117", ""},
      {"localhost:1", ""},
      {"127.0.0.2:1", ""},
      {"127.1.2.3:65535", ""},
      {"[::1]:43117", ""},
      {"127.0.0.1:0", ""},
      {"0.0.0.0:43117", "DOVRIK_ADDR \"0.0.0.0:43117\"" + exposed},
      {":43117", "DOVRIK_ADDR \":43117\"" + exposed},
      {"192.168.1.5:43117", "DOVRIK_ADDR \"192.168.1.5:43117\"" + exposed},
      {"LOCALHOST:1", "DOVRIK_ADDR \"LOCALHOST:1\"" + exposed},
      {"127.0.0.1", "DOVRIK_ADDR \"127.0.0.1\"" + invalid},
      {"::1:80", "DOVRIK_ADDR \"::1:80\"" + invalid},
      {"[::1", "DOVRIK_ADDR \"[::1\"" + invalid},
      // The resolver would read these as another port (99999 is 34463 modulo 65536) or a name.
      {"127.0.0.1:99999", "DOVRIK_ADDR \"127.0.0.1:99999\"" + invalid},
      {"127.0.0.1:65536", "DOVRIK_ADDR \"127.0.0.1:65536\"" + invalid},
      {"127.0.0.1:043117", "DOVRIK_ADDR \"127.0.0.1:043117\"" + invalid},
      {"127.0.0.1:+1", "DOVRIK_ADDR \"127.0.0.1:+1\"" + invalid},
      {"127.0.0.1:http", "DOVRIK_ADDR \"127.0.0.1:http\"" + invalid},
      {"127.0.0.1:", "DOVRIK_ADDR \"127.0.0.1:\"" + invalid},
      // Outside text is cut and shown printable.
      {"127.0.0.1:1\n" + std::string(100, 'x'),
       "DOVRIK_ADDR \"127.0.0.1:1\\n" + std::string(52, 'x') + "\"" + invalid},
  };
  // The last row is cut to 64 bytes before quoting: 12 bytes through the line feed, then 52 of the
  // 100 "x".
  for (const auto& c : cases) {
    auto st = requireLoopback("DOVRIK_ADDR", c.addr);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << c.addr << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.addr;
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
  // listenLocal checks the port itself, so this fails before any lookup even when requireLoopback
  // was not called first.
  EXPECT_FALSE(listenLocal("127.0.0.1:99999").has_value());
}

TEST(Listen, HostSetFollowsTheBoundPort) {
  auto l = listenLocal("127.0.0.1:0");
  ASSERT_TRUE(l.has_value()) << l.error().message();
  std::string addr = (*l)->Addr();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:"));
  // The first colon is enough here because the address was just checked to be IPv4; a bracketed
  // IPv6 one would be split inside the host.
  std::string port = addr.substr(addr.find(':') + 1);
  EXPECT_NE(port, "0");
  auto hosts = hostSet(addr);
  ASSERT_TRUE(hosts.has_value());
  EXPECT_EQ(*hosts,
            (std::set<std::string>{"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port}));
  EXPECT_FALSE(hostSet("no-port").has_value());
  // Another loopback address adds itself, exactly, beside the usual names.
  EXPECT_EQ(*hostSet("127.1.2.3:5000"), (std::set<std::string>{"127.0.0.1:5000", "localhost:5000",
                                                               "[::1]:5000", "127.1.2.3:5000"}));
  // The IPv4-mapped form counts as loopback too and is listed in lower case.
  EXPECT_EQ(*hostSet("[::FFFF:127.0.0.1]:5000"),
            (std::set<std::string>{"127.0.0.1:5000", "localhost:5000", "[::1]:5000",
                                   "[::ffff:127.0.0.1]:5000"}));
  // The wildcard address is not added: just the usual names remain.
  EXPECT_EQ(hostSet("0.0.0.0:5000")->size(), 3u);
  // The same address again fails: that is what keeps a second instance out.
  EXPECT_FALSE(listenLocal(addr).has_value());
}

}  // namespace
}  // namespace dovrik::server
