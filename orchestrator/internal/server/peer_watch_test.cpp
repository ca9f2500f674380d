#include "server/peer_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "testkit/wait.h"

namespace dovrik::server {
namespace {

struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~Pair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void Close(int i) {
    ::close(fd[i]);
    fd[i] = -1;
  }
  int fd[2] = {-1, -1};
};

TEST(PeerWatch, AHangUpIsNoticedButPendingBytesAreNot) {
  Pair p;
  std::atomic<int> gone = 0;
  auto h = PeerWatch::Shared().Add(p.fd[0], [&] { ++gone; });
  ASSERT_NE(h, 0u);
  // A client that pipelines its next request is still there.
  ASSERT_EQ(::write(p.fd[1], "GET / HTTP/1.1\r\n", 16), 16);
  EXPECT_FALSE(testkit::WaitUntil([&] { return gone.load() > 0; }, std::chrono::milliseconds(200)));
  p.Close(1);
  EXPECT_TRUE(testkit::WaitUntil([&] { return gone.load() == 1; }));
  PeerWatch::Shared().Remove(h);  // after it fired: nothing more happens
  EXPECT_EQ(gone.load(), 1);
}

TEST(PeerWatch, ARemovedWatchNeverFires) {
  Pair p;
  std::atomic<int> gone = 0;
  auto h = PeerWatch::Shared().Add(p.fd[0], [&] { ++gone; });
  PeerWatch::Shared().Remove(h);
  p.Close(1);
  // The same descriptor may be watched again once the first watch is gone.
  std::atomic<int> again = 0;
  auto h2 = PeerWatch::Shared().Add(p.fd[0], [&] { ++again; });
  EXPECT_TRUE(testkit::WaitUntil([&] { return again.load() == 1; }));
  PeerWatch::Shared().Remove(h2);
  EXPECT_EQ(gone.load(), 0);
}

}  // namespace
}  // namespace dovrik::server
