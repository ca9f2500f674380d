// What the page reports of its own failures: one sanitised log line per report under a rate limit,
// and a problem report (the log's tail) sent through the account session.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mirel/records.h"
#include "server/router.h"

namespace dovrik::mirel {
class TokenSource;
}

namespace dovrik::server {

// `clientLogLimiter`: at most 20 reports in a window of 60 s, the window starting with the first
// report after the previous one ran out.
class ClientLogLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr int kPerWindow = 20;
  static constexpr std::chrono::seconds kWindow{60};

  explicit ClientLogLimiter(Clock now = std::chrono::steady_clock::now) : now_(std::move(now)) {}

  struct Verdict {
    bool allowed = false;
    int refused_before = 0;  // refused in the window this report closed; 0 otherwise
  };
  // `allow`.
  Verdict allow();

 private:
  std::mutex mu_;
  Clock now_;
  bool started_ = false;
  std::chrono::steady_clock::time_point window_from_;
  int count_ = 0;
  int suppressed_ = 0;
};

// `sanitizeLogField`: one trimmed line (line breaks and tabs as spaces, other control characters
// dropped, invalid bytes as U+FFFD) of at most limit bytes, else cut at a character and marked.
std::string sanitizeLogField(std::string_view text, std::size_t limit);

// `Report` and `ReportResult`: a problem report as the account service takes it, and its answer.
using Report = mirel::Report;
using ReportResult = mirel::ReportResult;

// `reportSender`: the account session's side of a report. A send failing with the account
// client's sign-in errors (mirel::ErrNoSession, mirel::ErrSessionExpired, or errors wrapping them)
// tells the page "not_logged_in" rather than a failure.
class ReportSender {
 public:
  virtual ~ReportSender() = default;
  virtual bool HasSession() = 0;
  virtual base::Result<ReportResult> SendReport(const base::Context& ctx, const Report& r) = 0;
};

// The account's token source as the report routes' sender.
std::shared_ptr<ReportSender> AccountReportSender(std::shared_ptr<mirel::TokenSource> account);

struct ReportDeps {
  // The account session's sender; none (or a null one) answers as signed out.
  std::function<std::shared_ptr<ReportSender>()> sender;
  // Every known secret and both tokens: masked in what a report shows and sends.
  std::function<std::vector<std::string>()> secrets;
  // The log file ("" when the log goes to standard error only).
  std::function<std::string()> log_path;
  std::shared_ptr<ClientLogLimiter> limiter;
};
// POST /api/clientlog, GET and POST /api/report.
void RegisterReportRoutes(Router& router, ReportDeps deps);

}  // namespace dovrik::server
