#include "base/owned_fd.h"

#include <fcntl.h>
#include <sys/eventfd.h>

#include <cstdint>
#include <memory>
#include <type_traits>

#include <gtest/gtest.h>

namespace dovrik::base {
namespace {

static_assert(!std::is_copy_constructible_v<OwnedFd> && !std::is_copy_assignable_v<OwnedFd>,
              "a copy would close the descriptor twice");

bool Open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int NewEventFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

TEST(OwnedFd, TheDescriptorSurvivesTheWrapping) {
  // A shared owner made from a temporary, as a watcher that may outlive its caller keeps one.
  int fd = NewEventFd();
  ASSERT_GE(fd, 0);
  auto shared = std::make_shared<OwnedFd>(OwnedFd(fd));
  ASSERT_TRUE(Open(fd));
  EXPECT_EQ(shared->Get(), fd);
  std::uint64_t one = 1;
  EXPECT_EQ(::write(shared->Get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));

  // Moved twice more: still open, and only the last owner closes it.
  OwnedFd a(std::move(*shared));
  OwnedFd b;
  b = std::move(a);
  EXPECT_EQ(shared->Get(), -1);
  EXPECT_EQ(a.Get(), -1);
  shared.reset();
  EXPECT_TRUE(Open(fd));
  b.Reset();
  EXPECT_FALSE(Open(fd));
}

TEST(OwnedFd, AnEmptiedOwnerNeverClosesTheNumberAgain) {
  int fd = NewEventFd();
  ASSERT_GE(fd, 0);
  int reused = -1;
  {
    OwnedFd first(fd);
    { OwnedFd second(std::move(first)); }
    // The next open gets the freed number; the owner moved from must leave it alone.
    reused = NewEventFd();
    ASSERT_EQ(reused, fd);
    first.Reset();
  }
  EXPECT_TRUE(Open(reused));
  ::close(reused);
}

TEST(OwnedFd, ReleaseHandsTheDescriptorOver) {
  int fd = NewEventFd();
  ASSERT_GE(fd, 0);
  {
    OwnedFd o(fd);
    EXPECT_EQ(o.Release(), fd);
    EXPECT_FALSE(o.Valid());
  }
  EXPECT_TRUE(Open(fd));
  OwnedFd back(fd);
  back = OwnedFd(NewEventFd());
  EXPECT_FALSE(Open(fd));  // assigning over an owner closes what it held
  EXPECT_TRUE(Open(back.Get()));
}

}  // namespace
}  // namespace dovrik::base
