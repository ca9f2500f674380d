/*
 * Takes in error notes from the page and writes them to the program's log, and shows or sends a
 * masked tail of that same log as a report. Client notes are decoded under a size cap, cleaned to
 * one line and counted by a shared limiter before they are logged. Preview and send both read the
 * log through one masking step and ask the same session check, so they agree on what leaves and
 * when it can. Registration binds the handlers to one shared set of dependencies.
 */
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/utf8.h"
#include "config/installkey.h"
#include "logging/log.h"
#include "mirel/tokens.h"
#include "redact/redact.h"
#include "server/report.h"

namespace dovrik::server {

namespace {

// Larger than the field limits together (4096 + 200 + 4096 = 8392 bytes), so a somewhat overlong
// field still decodes and is cut later instead of being refused with the whole body.
constexpr std::size_t kClientLogBodyMax = 16384;
constexpr std::size_t kMessageMax = 4096;
constexpr std::size_t kWhereMax = 200;
constexpr std::size_t kStackMax = 4096;
constexpr std::size_t kReportBodyMax = 8192;
// 256 KiB, counted on the raw log before masking; masking may change the length of what is finally
// sent.
constexpr std::int64_t kReportTail = 262144;
// Shorter texts are left alone, as in the log itself: masking "abc" everywhere helps nobody.
constexpr std::size_t kMinSecret = 8;
constexpr std::string_view kNotLoggedIn = "not_logged_in";
// Reports from this program always come from a Linux desktop.
constexpr std::string_view kPlatform = "linux";

struct ClientLogRequest {
  std::string kind;
  std::string where;
  std::string message;
  std::string stack;
};
void from_json(const base::OrderedJson& j, ClientLogRequest& v) {
  base::JsonIn(j, "clientLogReq")("kind", v.kind)("where", v.where)("message", v.message)("stack",
                                                                                          v.stack);
}

struct ReportRequest {
  std::string kind;
  std::string summary;
};
void from_json(const base::OrderedJson& j, ReportRequest& v) {
  base::JsonIn(j, "reportRequest")("kind", v.kind)("summary", v.summary);
}

base::OrderedJson ReportStatus(std::string_view status) {
  base::OrderedJson j = base::OrderedJson::object();
  j["status"] = status;
  return j;
}

// The body of a request decoded into out, at most limit bytes; refused with 400 otherwise.
template <class T>
bool readCapped(ResponseWriter& w, Request& r, std::size_t limit, T& out) {
  auto body = r.Body(limit);
  if (!body) {
    writeError(w, 400, body.error());
    return false;
  }
  if (auto st = base::UnmarshalInto(*body, out); !st) {
    writeError(w, 400, st.error());
    return false;
  }
  return true;
}

void handleClientLog(const ReportDeps& d, ResponseWriter& w, Request& r) {
  ClientLogRequest req;
  if (!readCapped(w, r, kClientLogBodyMax, req)) return;
  // An empty message is dropped before the limiter is asked, so blank notes use up none of the
  // window's allowance.
  std::string message = sanitizeLogField(req.message, kMessageMax);
  if (message.empty()) return writeJSON(w, 200, ReportStatus("ignored"));
  auto verdict = d.limiter->allow();
  if (!verdict.allowed) return writeJSON(w, 200, ReportStatus("throttled"));
  // Non-zero only on the call that opens a new window, so a burst of refusals leaves one summary
  // line rather than one line each.
  if (verdict.refused_before > 0) {
    logging::Printf("clientlog: 직전 창에서 {}건이 상한에 걸려 생략됐다", verdict.refused_before);
  }
  std::string where = sanitizeLogField(req.where, kWhereMax);
  if (where.empty()) where = "-";
  std::string stack = sanitizeLogField(req.stack, kStackMax);
  // The kind is not sanitized like the other fields; limiting it to these three words is what
  // keeps line breaks and stray text out of the log tag.
  std::string kind =
      req.kind == "render" || req.kind == "error" || req.kind == "rejection" ? req.kind : "error";
  if (stack.empty()) {
    logging::Printf("clientlog[{}] {}: {}", kind, where, message);
  } else {
    logging::Printf("clientlog[{}] {}: {} | stack: {}", kind, where, message, stack);
  }
  writeJSON(w, 200, ReportStatus("ok"));
}

struct LogTail {
  std::string body;
  bool truncated = false;
};

// The log's most recent part, with every known secret masked: it may leave the machine.
LogTail readTail(const ReportDeps& d, const std::string& path) {
  LogTail out;
  // With no path or an unreadable file the tail stays empty and not truncated; a report can still
  // go out without log text.
  if (path.empty()) return out;
  auto text = logging::TailFile(path, kReportTail);
  if (!text) return out;
  struct stat st {};
  // A log of exactly 262144 bytes counts as whole; one byte more counts as truncated.
  out.truncated = ::stat(path.c_str(), &st) == 0 && st.st_size > kReportTail;
  auto secrets = redact::PrepareSecrets(d.secrets ? d.secrets() : std::vector<std::string>{},
                                        kMinSecret, /*trim=*/true);
  out.body = redact::MaskCredentials(redact::Redact(*text, secrets));
  return out;
}

// The sender when an account session exists; null otherwise.
std::shared_ptr<ReportSender> sessionSender(const ReportDeps& d) {
  // Both the getter and what it returns may be null; either way the caller sees the same null as
  // for a missing session.
  auto sender = d.sender ? d.sender() : nullptr;
  return sender && sender->HasSession() ? sender : nullptr;
}

// Works without a session too: the user can read the text, and the reply gives the reason it
// cannot be sent.
void previewReport(const ReportDeps& d, ResponseWriter& w) {
  std::string path = d.log_path ? d.log_path() : "";
  LogTail tail = readTail(d, path);
  bool can_send = sessionSender(d) != nullptr;
  base::OrderedJson j = base::OrderedJson::object();
  j["can_send"] = can_send;
  if (!can_send) j["reason"] = kNotLoggedIn;
  if (!path.empty()) j["log_path"] = path;
  j["app_version"] = config::BuildVersion();
  j["platform"] = kPlatform;
  j["body"] = tail.body;
  j["truncated"] = tail.truncated;
  writeJSON(w, 200, j);
}

base::OrderedJson NotSent() {
  base::OrderedJson j = base::OrderedJson::object();
  j["sent"] = false;
  j["reason"] = kNotLoggedIn;
  return j;
}

void sendReport(const ReportDeps& d, ResponseWriter& w, Request& r) {
  ReportRequest req;
  if (!readCapped(w, r, kReportBodyMax, req)) return;
  auto sender = sessionSender(d);
  if (!sender) return writeJSON(w, 200, NotSent());
  // The log is read anew here, so the body may hold lines written since the preview.
  Report report{.kind = req.kind,
                .client = "desktop",
                .app_version = config::BuildVersion(),
                .platform = std::string(kPlatform),
                .summary = req.summary,
                .body = readTail(d, d.log_path ? d.log_path() : "").body};
  auto result = sender->SendReport(r.ctx, report);
  if (!result) {
    // The session can end between the check above and the send, so these two errors get the same
    // 200 answer as having no session; other failures become 502.
    if (result.error().Is(mirel::ErrNoSession()) || result.error().Is(mirel::ErrSessionExpired())) {
      return writeJSON(w, 200, NotSent());
    }
    logging::Printf("report: 전송 실패: {}", result.error().message());
    return writeError(w, 502, result.error());
  }
  base::OrderedJson j = base::OrderedJson::object();
  // Sent means the call succeeded; whether the report was kept is told separately by stored, with
  // a reason if one was given.
  j["sent"] = true;
  j["stored"] = result->stored;
  if (!result->reason.empty()) j["reason"] = result->reason;
  writeJSON(w, 200, j);
}

}  // namespace

// A window starts with the first call after the last one ran out, not on a fixed clock beat. That
// call counts as 1 and carries off the refusals so far: after 5 refusals it returns allowed with
// refused_before 5, and later calls in the window return 0. The lock keeps the check and the
// counters in step across threads.
ClientLogLimiter::Verdict ClientLogLimiter::allow() {
  std::lock_guard lock(mu_);
  auto now = now_();
  if (!started_ || now - window_from_ >= kWindow) {
    Verdict v{.allowed = true, .refused_before = suppressed_};
    started_ = true;
    window_from_ = now;
    count_ = 1;
    suppressed_ = 0;
    return v;
  }
  if (count_ >= kPerWindow) {
    ++suppressed_;
    return {};
  }
  ++count_;
  return {.allowed = true};
}

// Turns page text into one log line: newline, carriage return and tab each become a space, other
// control characters (up to 0x1F, and 0x7F to 0x9F) vanish. So "a\r\nb" gives "a", two spaces,
// "b". The limit is in bytes and applies after trimming; the cut mark comes on top of it.
std::string sanitizeLogField(std::string_view text, std::size_t limit) {
  std::string line;
  line.reserve(std::min(text.size(), limit + 16));
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    char32_t c = base::DecodeRune(text, i, len);
    if (c == '\n' || c == '\r' || c == '\t') {
      line.push_back(' ');
    } else if (c > 0x1F && (c < 0x7F || c > 0x9F)) {
      base::AppendRune(line, c);
    }
    i += len;
  }
  std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.size() <= limit) return std::string(trimmed);
  return std::string(base::CutBytes(trimmed, limit)) + "…(잘림)";
}

void RegisterReportRoutes(Router& router, ReportDeps deps) {
  // The handlers each hold a share of this, so it lives as long as any of them, and all client
  // notes count against the same limiter.
  auto d = std::make_shared<const ReportDeps>(std::move(deps));
  router.Add({.methods = {"POST"},
              .pattern = "/api/clientlog",
              .handler = [d](ResponseWriter& w, Request& r, const Params&) {
                handleClientLog(*d, w, r);
              }});
  router.Add(
      {.methods = {"GET"},
       .pattern = "/api/report",
       .handler = [d](ResponseWriter& w, Request&, const Params&) { previewReport(*d, w); }});
  router.Add(
      {.methods = {"POST"},
       .pattern = "/api/report",
       .handler = [d](ResponseWriter& w, Request& r, const Params&) { sendReport(*d, w, r); }});
}

namespace {

class AccountReports : public ReportSender {
 public:
  explicit AccountReports(std::shared_ptr<mirel::TokenSource> account)
      : account_(std::move(account)) {}

  bool HasSession() override { return account_->HasSession(); }

  base::Result<ReportResult> SendReport(const base::Context& ctx, const Report& r) override {
    return account_->SendReport(ctx, r);
  }

 private:
  std::shared_ptr<mirel::TokenSource> account_;
};

}  // namespace

std::shared_ptr<ReportSender> AccountReportSender(std::shared_ptr<mirel::TokenSource> account) {
  // No account gives a null sender, which the session check reads as not logged in.
  if (!account) return nullptr;
  return std::make_shared<AccountReports>(std::move(account));
}

}  // namespace dovrik::server
