// The one HTTP client of the orchestrator (libcurl underneath): every call is bounded by the
// caller's Context, which stops a transfer at once even while a body is streaming, and by
// per-request limits on time, stalls, redirects and body size.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sockaddr;

namespace dovrik::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Limits {
  // Whole exchange, body included; zero leaves the bound to the context alone.
  std::chrono::milliseconds timeout{0};
  // Set, `timeout` bounds a peer that stands still rather than a slow one: while the exchange
  // runs, this is asked every half `timeout` whether the peer got on since it was last asked (the
  // first answer only sets where it stands), and the exchange ends once a whole `timeout` passed
  // without a yes, or at `timeout_cap` in any case. Needs both `timeout` and `timeout_cap`.
  std::function<bool()> peer_getting_on;
  std::chrono::milliseconds timeout_cap{0};
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer that moves fewer than low_speed_bytes per second for low_speed_time fails. This
  // (with TCP keepalive) is what ends a silently dead connection when nobody set a deadline;
  // zero or less means the default, never "off".
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{300};
  // Bytes of response body we accept (after content decoding); passing it fails the read.
  std::size_t max_body_bytes = 64u << 20;
  bool follow_redirects = true;
  int max_redirects = 10;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  Limits limits;
  // Asked with every address just before a connection to it is opened (redirects included); a
  // non-empty answer refuses that address and becomes the cause in the error text. A host that
  // gives no address to ask about fails with the cause "no address for host".
  std::function<std::string(const ::sockaddr* addr)> admit_address;
  // No proxy from the environment, and a connection of its own that is closed afterwards.
  bool isolated = false;
  // https only, redirects included (the self-updater's feed and packages).
  bool https_only = false;
  // Certificates to trust instead of the system's (a test's own authority); empty: the system's.
  std::string ca_file;
};

// The kind of a transport failure (no connection, a reset, a broken transfer), found in an
// error's chain with As<NetworkError>(); refusals by the peer and local limits are not of it.
struct NetworkError {
  // No connection was made before the time ran out: the peer could not be reached at all.
  bool connect_timeout = false;
};

// How the errors of a call begin: Get "https://host/path" (the query left out).
std::string ErrorPrefix(std::string_view method, std::string_view url);

class Transfer;

// A response whose head has arrived; the body is read through it on the caller's thread.
// Destroying it before the body ends aborts the transfer.
class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const { return status_; }
  // Code and reason phrase, e.g. "404 Not Found".
  const std::string& status_text() const { return status_text_; }
  // Names in lower case, in arrival order.
  const Headers& headers() const { return headers_; }
  // First value of the named header (any case), "" when absent.
  std::string Header(std::string_view name) const;

  // Appends the next available bytes of the body to out (waiting for them); false at the end.
  base::Result<bool> Read(std::string& out);
  // The rest of the body; an error when it passes max_body_bytes.
  base::Result<std::string> ReadAll();
  // At most n more bytes of the body; a longer body is cut without error.
  base::Result<std::string> ReadAtMost(std::size_t n);

 private:
  friend base::Result<std::unique_ptr<Response>> Open(const base::Context& ctx, Request req);
  explicit Response(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
  int status_ = 0;
  std::string status_text_;
  Headers headers_;
};

// Sends the request and returns when the final response head has arrived (redirects followed
// when allowed). Transport failures, cancellation and time-outs are errors whose text begins with
// the method and the quoted URL; a cancelled or expired context stays findable with Is().
base::Result<std::unique_ptr<Response>> Open(const base::Context& ctx, Request req);

struct Reply {
  int status = 0;
  std::string status_text;
  Headers headers;
  std::string body;
};
// Open and read the whole body.
base::Result<Reply> Do(const base::Context& ctx, Request req);

// Splits a byte stream into lines ("\n", with a "\r" before it dropped) and refuses a line
// longer than max_line bytes. No I/O: feed it chunks.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}
  void Push(std::string_view chunk);
  // The next complete line, nullopt when none is complete yet. The view lives until the next
  // Push.
  base::Result<std::optional<std::string_view>> Next();
  // After the input ended: the unterminated last line, if any.
  std::optional<std::string_view> Finish();

 private:
  std::size_t max_line_;
  std::string buf_;
  std::size_t pos_ = 0;   // start of the unread part
  std::size_t scan_ = 0;  // where the search for the next newline resumes
  bool finished_ = false;
};

// Lines of a response body, read as they arrive.
class LineReader {
 public:
  LineReader(Response& r, std::size_t max_line) : r_(r), split_(max_line) {}
  // The next line, nullopt at the end of the body (an unterminated last line is returned first).
  base::Result<std::optional<std::string_view>> Next();

 private:
  Response& r_;
  LineSplitter split_;
  std::string chunk_;
  bool eof_ = false;
};

// One server-sent event: the "event", "id" and joined "data" fields.
struct SSEEvent {
  std::string event;
  std::string data;
  std::string id;
};

// Events of a text/event-stream body. Lines longer than max_line, or an event whose data passes
// max_line, are errors. An event cut off by the end of the body is dropped.
class SSEReader {
 public:
  SSEReader(Response& r, std::size_t max_line) : lines_(r, max_line), max_(max_line) {}
  base::Result<std::optional<SSEEvent>> Next();

 private:
  LineReader lines_;
  std::size_t max_;
};

}  // namespace dovrik::httpclient
