// Reads what a server sends on a WebSocket once the upgrade was asked for on fd: the status line of
// its answer, then each frame's payload as it arrives (a server's frames are not masked), until the
// connection ends.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace dovrik::testkit {

template <class OnAnswer, class OnFrame>
void ReadWebSocket(int fd, OnAnswer&& on_answer, OnFrame&& on_frame) {
  std::string buf;
  auto fill = [&] {
    char b[65536];
    ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) return false;
    buf.append(b, static_cast<std::size_t>(n));
    return true;
  };
  while (buf.find("\r\n\r\n") == std::string::npos) {
    if (!fill()) return;
  }
  on_answer(std::string_view(buf).substr(0, buf.find("\r\n")));
  buf.erase(0, buf.find("\r\n\r\n") + 4);
  for (;;) {
    while (buf.size() < 2) {
      if (!fill()) return;
    }
    std::size_t len = static_cast<unsigned char>(buf[1]) & 0x7F, at = 2;
    if (len == 126 || len == 127) {
      at = len == 126 ? 4 : 10;
      while (buf.size() < at) {
        if (!fill()) return;
      }
      len = 0;
      for (std::size_t i = 2; i < at; ++i) len = (len << 8) | static_cast<unsigned char>(buf[i]);
    }
    while (buf.size() < at + len) {
      if (!fill()) return;
    }
    on_frame(std::string_view(buf.data() + at, len));
    buf.erase(0, at + len);
  }
}

}  // namespace dovrik::testkit
