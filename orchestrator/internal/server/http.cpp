/*
 * Holds the request and response helpers that handlers share: header lookup, body reading, JSON
 * and plain replies, and parsing of queries and paths. A body is read once and its result kept in
 * the Request, so later calls see the same text or the same error. Replies set their headers
 * first, then the status, then the body, and errors go out as a JSON object with an "error" key.
 */
#include "server/http.h"

#include <algorithm>

#include "base/utf8.h"

namespace dovrik::server {

namespace {

// Returns -1 for anything that is not a hex digit, which PercentDecode uses to reject a bad
// escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Gives the first match, ignoring ASCII case. An absent header and an empty one both return "";
// Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return base::EqualFoldASCII(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

// Replaces every earlier value of the name, whatever its case, and puts the new one at the end of
// the list.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFoldASCII(f.first, name); });
}

// One shared object, so callers can recognise this failure with Is() and answer 413 instead of
// 400.
const base::Error& ErrBodyTooLarge() {
  static const base::Error err = base::Error::Sentinel("request body too large");
  return err;
}

// The reader runs at most once, with the first caller's limit. A failure is kept too, so asking
// again with a higher limit does not help.
base::Result<std::string> Request::Body(std::size_t limit) {
  if (!body_read_) {
    body_read_ = true;
    body_result_ = body_reader_ ? body_reader_(limit) : base::Result<std::string>(std::string());
  }
  // Checks the kept text against this call's limit. After a 100-byte body was read, Body(50) fails
  // but a later Body(100) still succeeds, because the kept result is not changed.
  if (body_result_ && body_result_->size() > limit) return base::Fail(ErrBodyTooLarge());
  return body_result_;
}

base::Result<base::Json> Request::JsonBody(std::size_t limit) {
  auto body = Body(limit);
  if (!body) return base::Fail(body.error());
  return base::ParseJson(*body);
}

// Clears body_read_ so that the new text replaces a result already kept.
void Request::SetBodyForTests(std::string text) {
  body_reader_ = [text = std::move(text)](std::size_t limit) -> base::Result<std::string> {
    if (text.size() > limit) return base::Fail(ErrBodyTooLarge());
    return text;
  };
  body_read_ = false;
}

// Calls the watcher on first use only and keeps its context; without a watcher the request's own
// context is used.
base::Context Request::PeerContext() {
  if (!peer_ctx_) peer_ctx_ = peer_watcher_ ? peer_watcher_(ctx) : ctx;
  return *peer_ctx_;
}

// Returns the first value that decodes, skipping broken pairs: for "a=%zz&a=1" the value of a is
// "1". A name without "=" gives "", the same as a missing one.
std::string Request::Query(std::string_view name) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    std::size_t eq = part.find('=');
    std::string key;
    if (!PercentDecode(part.substr(0, eq), key, true) || key != name) continue;
    std::string value;
    if (eq != std::string_view::npos && !PercentDecode(part.substr(eq + 1), value, true)) continue;
    return value;
  }
  return "";
}

// The first status wins; later calls are ignored.
void ResponseRecorder::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
}

// Writing a body before any status settles it as 200.
bool ResponseRecorder::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  body_.append(data);
  return true;
}

void writeJSON(ResponseWriter& w, int status, const base::Json& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string text = base::DumpCompact(value);
  text.push_back('\n');
  w.Write(text);
}

void writeJSON(ResponseWriter& w, int status, const base::OrderedJson& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string text = base::DumpCompact(value);
  text.push_back('\n');
  w.Write(text);
}

// The text must already be valid JSON, as it is sent unchanged apart from the newline.
void writeJSONText(ResponseWriter& w, int status, std::string_view encoded) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string text(encoded);
  text.push_back('\n');
  w.Write(text);
}

void writeError(ResponseWriter& w, int status, std::string_view message) {
  base::OrderedJson body = base::OrderedJson::object();
  body["error"] = std::string(message);
  writeJSON(w, status, body);
}

void writeError(ResponseWriter& w, int status, const base::Error& err) {
  writeError(w, status, err.message());
}

// An empty result means the refusal has been sent: 413 for a body over the limit, 400 for any
// other read error.
std::optional<std::string> ReadBodyOrRefuse(ResponseWriter& w, Request& r, std::size_t limit,
                                            std::string_view too_large) {
  auto body = r.Body(limit);
  if (body) return std::move(*body);
  if (body.error().Is(ErrBodyTooLarge())) {
    writeError(w, 413, too_large);
  } else {
    writeError(w, 400, "invalid body: " + body.error().message());
  }
  return std::nullopt;
}

void writePlain(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

// The items are views into header, so its text must outlive them. Empty items are kept: "a,,b"
// gives three, the middle one empty.
std::vector<std::string_view> SplitSubprotocols(std::string_view header) {
  std::vector<std::string_view> items;
  if (header.empty()) return items;
  for (;;) {
    std::size_t comma = header.find(',');
    items.push_back(base::Trim(header.substr(0, comma), " \t"));
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return items;
}

// Makes the path absolute and resolves dots as text, without touching the file system:
// "/a/./b/../c/" becomes "/a/c/". A ".." at the root is dropped.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) out.push_back('/');
  // A path ending in a slash or a dot segment names a directory, so "/a/b/.." becomes "/a/"; the
  // root is not given a second slash.
  bool trailing = p.back() == '/' || p.ends_with("/.") || p.ends_with("/..");
  if (trailing && out != "/") out.push_back('/');
  return out;
}

// On false, out holds only the part decoded so far and must not be used. Since out is cleared
// first, in must not point into it. "%41" gives 4 * 16 + 1 = 65, the letter A.
bool PercentDecode(std::string_view in, std::string& out, bool plus_as_space) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be present: "%4" at the end is refused here, before the reads below could
      // pass the end.
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace dovrik::server
