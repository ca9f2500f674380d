// The process-wide log: every line goes to standard error and then to the rotating log file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace dovrik::logging {

// Writes one line: "YYYY/MM/DD hh:mm:ss message\n" (local time). Messages begin with an area word
// and a colon. Never pass a secret.
void Print(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// From now on every line masks each of these texts as "[가림]" (trimmed; texts shorter than 8
// bytes are left alone, as in live tool output). Replaces the list set before.
void SetSecrets(const std::vector<std::string>& secrets);

// The text with the user-info part of every URL in it ("https://user:key@host") replaced by
// "(redacted)": a secret put into a base URL must never reach a log line.
std::string RedactURLUserinfo(std::string_view text);

// Formats a line as written (with the local date and time), URL user-info redacted.
std::string FormatLine(std::string_view message);

// The file half of the log: appends whole lines and moves the file to ".1" (".1" to ".2", and so
// on up to keep) before a write would take it past the limit.
class Rotator {
 public:
  static constexpr int64_t kDefaultLimit = 4 * 1024 * 1024;
  static constexpr int kDefaultKeep = 2;

  // Opens (creating, 0600) the file for appending; the byte count starts at its size.
  static base::Result<std::shared_ptr<Rotator>> Open(std::string path,
                                                     int64_t limit = kDefaultLimit,
                                                     int keep = kDefaultKeep);
  ~Rotator();
  Rotator(const Rotator&) = delete;
  Rotator& operator=(const Rotator&) = delete;

  // Writes one line. After Close the line is reported as written and dropped. A failed rotation
  // is reported on standard error and the line still goes to the current file.
  base::Result<std::size_t> Write(std::string_view line);
  base::Status Close();
  const std::string& path() const { return path_; }

 private:
  Rotator(std::string path, int64_t limit, int keep)
      : path_(std::move(path)), limit_(limit), keep_(keep) {}
  base::Status OpenFile();
  base::Status Rotate();
  std::string Old(int n) const { return fmt::format("{}.{}", path_, n); }

  std::mutex mu_;
  std::string path_;
  int64_t limit_;
  int keep_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// What Install set up: close stops the file half (standard error goes on), path is the log file.
struct Installed {
  std::function<base::Status()> close;
  std::string path;
};

// Sends the process-wide log to standard error and to "<config_dir>/logs/orchestrator.log"
// (folder 0700, file 0600). Ignores SIGPIPE for the whole process first, so that a closed reader
// of standard error cannot end the process; lines keep reaching the file when standard error is
// broken. On failure the log stays on standard error alone.
base::Result<Installed> Install(const std::string& config_dir);

// The path of the current log file; "" while the log goes to standard error only.
std::string Path();

// The last max_bytes of the current log file, starting at a whole line.
base::Result<std::string> Tail(int64_t max_bytes);
// The same over any file (Tail uses the installed log's path).
base::Result<std::string> TailFile(const std::string& path, int64_t max_bytes);

}  // namespace dovrik::logging
