// One owner for a file descriptor. A descriptor number is reused by the next open anywhere in the
// process, so a second close hits whatever holds the number then (a client's socket, a log file):
// the owner can be moved but never copied, and closes exactly once.
#pragma once

#include <unistd.h>

#include <utility>

namespace dovrik::base {

class OwnedFd {
 public:
  OwnedFd() = default;
  // Takes fd over; a negative one (a failed open) owns nothing.
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it from now on.
  int Release() { return std::exchange(fd_, -1); }
  // Closes what is owned and takes fd instead.
  void Reset(int fd = -1) {
    int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) ::close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace dovrik::base
