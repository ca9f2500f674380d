// The request and reply types every route of the local API is written against. They carry no
// networking library: route files stay cheap to compile, and tests drive handlers in memory.
#pragma once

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
#include "base/httpstatus.h"
#include "base/json.h"

namespace dovrik::server {

// Header fields with case-insensitive names; a name may repeat.
class Headers {
 public:
  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The error a body read gives when the body is larger than the route allows.
const base::Error& ErrBodyTooLarge();  // "request body too large"

class Request {
 public:
  // Reads the body at most once; a second call gives what the first one gave.
  using BodyReader = std::function<base::Result<std::string>(std::size_t limit)>;

  std::string method;  // "GET", "POST", …
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path
  std::string raw_query;
  Headers headers;
  std::string remote_addr;
  // Ends when the server shuts down.
  base::Context ctx = base::Context::Background();

  // The whole body, refused with ErrBodyTooLarge when it passes limit bytes.
  base::Result<std::string> Body(std::size_t limit);
  // The body decoded as JSON under a size cap; any failure is the caller's 400.
  base::Result<base::Json> JsonBody(std::size_t limit);
  // The first value of a query parameter, decoded; "" when absent.
  std::string Query(std::string_view name) const;
  // ctx, also ended when the client hangs up before the reply is written: for work whose result
  // only this client waits for. Every call gives the same context; the watch ends with the request.
  // Without a connection (in memory) it is ctx.
  base::Context PeerContext();

  // For the serving loop: makes PeerContext's context from ctx.
  using PeerWatcher = std::function<base::Context(const base::Context&)>;
  void SetPeerWatcher(PeerWatcher watcher) { peer_watcher_ = std::move(watcher); }

  void SetBodyReader(BodyReader reader) { body_reader_ = std::move(reader); }
  // For tests: a request whose body is text.
  void SetBodyForTests(std::string text);

  // Opaque hook the serving loop uses to hand a connection to an upgrading route.
  void* connection = nullptr;

 private:
  BodyReader body_reader_;
  PeerWatcher peer_watcher_;
  std::optional<base::Context> peer_ctx_;
  bool body_read_ = false;
  base::Result<std::string> body_result_{std::string()};
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after WriteHeader have no effect.
  virtual Headers& Header() = 0;
  // Sends the status line and headers; later calls are ignored. Write calls it with 200.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; false once the client is gone.
  virtual bool Write(std::string_view data) = 0;
  // Sends what has been written so far (streaming replies).
  virtual bool Flush() = 0;
  // True once the status has been sent (or fixed).
  virtual bool HeaderWritten() const = 0;
};

// An in-memory ResponseWriter for tests and for routes that call other routes.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override { return true; }
  bool HeaderWritten() const override { return wrote_header_; }

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const Headers& headers() const { return headers_; }

 private:
  Headers headers_;
  Headers sent_headers_;
  int status_ = 200;
  bool wrote_header_ = false;
  std::string body_;
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

// `writeJSON`: Content-Type application/json, the status, the value in compact form with "<", ">"
// and "&" escaped, then one line feed.
void writeJSON(ResponseWriter& w, int status, const base::Json& value);
void writeJSON(ResponseWriter& w, int status, const base::OrderedJson& value);
// The same for a value already encoded by the kit's writer (replies built as text).
void writeJSONText(ResponseWriter& w, int status, std::string_view encoded);
// `writeError`: {"error": message}.
void writeError(ResponseWriter& w, int status, std::string_view message);
void writeError(ResponseWriter& w, int status, const base::Error& err);
// The body under limit, or nothing once the refusal is written: 413 with too_large as the
// message when the body passes the limit, 400 for any other read failure.
std::optional<std::string> ReadBodyOrRefuse(ResponseWriter& w, Request& r, std::size_t limit,
                                            std::string_view too_large);

// Plain text with a line feed, the form of the router's own refusals.
void writePlain(ResponseWriter& w, int status, std::string_view text);

using base::StatusText;

// The comma-separated items of a Sec-WebSocket-Protocol header, each without surrounding spaces
// and tabs; none for an empty header.
std::vector<std::string_view> SplitSubprotocols(std::string_view header);

// Go's path.Clean for request paths: always rooted, no "." or ".." segments, no doubled slashes,
// a trailing slash kept.
std::string CleanPath(std::string_view p);
// Decodes %XX escapes; false on a malformed escape.
bool PercentDecode(std::string_view in, std::string& out, bool plus_as_space = false);

}  // namespace dovrik::server
