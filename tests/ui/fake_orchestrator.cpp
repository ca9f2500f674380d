// Stands in for the orchestrator beside the shell: records what arrives on standard input, prints
// lines the shell must echo (CRLF and bytes that are not UTF-8 among them), and tells when its
// standard input closes. Like the real one it ends in order (status 0) on SIGTERM. While the file
// "exit-at-once" is in $DOVRIK_FAKE_DIR it fails at start, as a broken install would. Files go to
// $DOVRIK_FAKE_DIR.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main() {
  const char* dir = std::getenv("DOVRIK_FAKE_DIR");
  if (dir == nullptr) return 2;
  ::signal(SIGTERM, [](int) { ::_exit(0); });
  if (::access((std::string(dir) + "/exit-at-once").c_str(), F_OK) == 0) return 3;
  std::ofstream(std::string(dir) + "/pid") << getpid() << "\n";
  std::string got;
  char buf[128];
  while (got.size() < 65) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  std::ofstream(std::string(dir) + "/stdin", std::ios::binary) << got;
  const std::string out = "fake ready\ncrlf line\r\nbad \xff\xfe bytes\n";
  (void)!write(1, out.data(), out.size());
  (void)!write(2, "err line\n", 9);
  // Anything more, or the end of input, is news: the shell keeps the pipe open and quiet.
  ssize_t n = read(0, buf, sizeof buf);
  const std::string tail = n == 0 ? "stdin closed\n" : "stdin spoke\n";
  (void)!write(2, tail.data(), tail.size());
  return 0;
}
