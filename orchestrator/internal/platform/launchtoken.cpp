/*
 * Reads one line from standard input on a detached thread and waits for it through a one-slot
 * channel, so a silent writer delays the caller by about kTokenWait at most.
 */
#include "platform/launchtoken.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/chan.h"
#include "base/gotext.h"
#include "base/utf8.h"
#include "logging/log.h"

namespace dovrik::platform {

namespace {

constexpr std::size_t kTokenLineLimit = 64 * 1024;

}  // namespace

std::string readAPIToken() {
  struct stat st {};
  // Checked before the thread starts, so a console is neither waited for nor read from.
  if (::fstat(STDIN_FILENO, &st) != 0 || S_ISCHR(st.st_mode)) return "";
  auto result = base::MakeChan<std::string>(1);
  std::thread([result] {
    std::string line;
    char c;
    for (;;) {
      // One byte at a time, so whatever follows the newline stays unread in standard input.
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      line.push_back(c);
      // The shell writes 65 bytes; a line that never ends must not grow without bound.
      if (line.size() >= kTokenLineLimit) break;
    }
    result->TrySend(std::move(line));
  }).detach();
  auto got = result->RecvFor(kTokenWait);
  if (!got) {
    logging::Printf("auth: no local API token on stdin after {}", base::FormatDuration(kTokenWait));
    return "";
  }
  return std::string(base::Trim(*got, " \t\r\n\v\f"));
}

}  // namespace dovrik::platform
