/*
 * Decides whether an address may be previewed and finds out what answers there. The text is split
 * into a URL, checked for scheme and host, and written back in one normal form, and that form is
 * what callers get. The probe then requests an address, follows redirects itself and puts each
 * target through the same check. It ends with the final status and, if the page forbids being
 * shown in a frame, the header that says so.
 */
#include "preview/probe.h"

#include <chrono>
#include <optional>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/gotext.h"
#include "base/utf8.h"

namespace dovrik::preview {

namespace {

// The address rules below follow the URL reader the agent's tools were first written against, so
// that an address the agent copies from a dev server's banner is judged and rewritten the same
// way: scheme lower-cased, host kept as written, path and fragment escaped only where needed.
enum class Mode { kPath, kHost, kUserPassword, kFragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The sub-delimiters of an address: left as they are in a host name and in an escaped path.
constexpr std::string_view kSubDelims = "!$&'()*+,;=";

bool in(std::string_view set, unsigned char c) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Tells whether a byte must be written as %XX in the given part of an address. The order of the
// tests matters: the host exceptions come first, then the marks that are plain everywhere, then
// the reserved ones, which differ by part. A '/' stays in a path but becomes %2F in a user name.
// Bytes above 0x7f match no set and are escaped.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::kHost && (in(kSubDelims, c) || in(":[]<>\"", c))) return false;
  if (in("-_.~", c)) return false;
  if (in("$&+,/:;=?@", c)) {
    switch (mode) {
      case Mode::kPath:
        return c == '?';
      case Mode::kUserPassword:
        return in("@/?:", c);
      case Mode::kFragment:
        return false;
      // Only '/', '?' and '@' get here for a host, the rest of the set having returned above; they
      // fall through to be escaped.
      case Mode::kHost:
        break;
    }
  }
  if (mode == Mode::kFragment && in("!()*", c)) return false;
  return true;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX, or gives nullopt when an escape is cut short or not hexadecimal: "%41" gives 4 * 16
// + 1 = 65, 'A', while "%4" fails. Only kHost adds rules of its own. A '+' stays a plus.
std::optional<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // An escaped ASCII byte has no business in a host name.
      if (mode == Mode::kHost && hi < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    // A raw ASCII byte that a host cannot carry, such as a space, fails the whole address; bytes
    // from 0x80 up pass, so a UTF-8 host name is accepted.
    if (mode == Mode::kHost && c < 0x80 && shouldEscape(c, mode)) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Whether text can stay as it was written. A '%' passes without a look at what follows it; the
// callers run unescape next, which catches a broken escape.
bool validEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!in(kSubDelims, c) && !in(":@[]%", c) && shouldEscape(c, mode)) return false;
  }
  return true;
}

// Takes the port with its colon: "", ":" and ":3000" pass, ":30a" does not.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An address in parts. path and fragment are decoded; their raw_ twins are filled only when
// escaping the decoded text would not give back what was written. When opaque is set, host and
// path are empty.
struct URL {
  std::string scheme;
  std::string opaque;
  std::optional<std::string> user;  // as written, validated
  std::string host;
  std::string path, raw_path;
  bool force_query = false;
  std::string raw_query;
  std::string fragment, raw_fragment;
  bool omit_host = false;

  // Prefers the written form, provided it is well escaped and still decodes to path. "/a%2Fb"
  // decodes to "/a/b", and escaping that would lose the %2F, so raw_path is returned.
  std::string escapedPath() const {
    if (!raw_path.empty() && validEncoded(raw_path, Mode::kPath)) {
      if (auto p = unescape(raw_path, Mode::kPath); p && *p == path) return raw_path;
    }
    return escape(path, Mode::kPath);
  }
  std::string escapedFragment() const {
    if (!raw_fragment.empty() && validEncoded(raw_fragment, Mode::kFragment)) {
      if (auto f = unescape(raw_fragment, Mode::kFragment); f && *f == fragment) {
        return raw_fragment;
      }
    }
    return escape(fragment, Mode::kFragment);
  }

  // The host without port and brackets: "[::1]:3000" gives "::1". For "[::1]" the last colon
  // starts ":1]", which is no port, so nothing is cut before the brackets go.
  std::string hostname() const {
    std::string_view h = host;
    auto colon = h.rfind(':');
    if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
      h = h.substr(0, colon);
    }
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return std::string(h);
  }

  std::string String() const {
    std::string b;
    if (!scheme.empty()) b += scheme + ":";
    if (!opaque.empty()) {
      b += opaque;
    } else {
      if (!scheme.empty() || !host.empty() || user) {
        if (!(omit_host && host.empty() && !user)) {
          if (!host.empty() || !path.empty() || user) b += "//";
          if (user) b += *user + "@";
          if (!host.empty()) b += escape(host, Mode::kHost);
        }
      }
      std::string p = escapedPath();
      if (!p.empty() && p[0] != '/' && !host.empty()) b += "/";
      // With nothing written before it, a first segment such as "a:b" would read back as scheme
      // "a"; "./" prevents that.
      if (b.empty()) {
        std::string_view seg = std::string_view(p).substr(0, p.find('/'));
        if (seg.find(':') != std::string_view::npos) b += "./";
      }
      b += p;
    }
    if (force_query || !raw_query.empty()) b += "?" + raw_query;
    if (!fragment.empty()) {
      b += '#';
      b += escapedFragment();
    }
    return b;
  }
};

// Checks and decodes host and port together; the result keeps its brackets and port.
std::optional<std::string> parseHost(std::string_view host) {
  if (host.starts_with("[")) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // The zone of a bracketed address is decoded apart, because it may hold escapes that host
      // mode refuses. "[fe80::1%25eth0]:80" becomes "[fe80::1%eth0]:80".
      auto a = unescape(host.substr(0, zone), Mode::kHost);
      auto z = unescape(host.substr(zone, close - zone), Mode::kFragment);
      auto c = unescape(host.substr(close), Mode::kHost);
      if (!a || !z || !c) return std::nullopt;
      return *a + *z + *c;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, Mode::kHost);
}

bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!isAlnum(c) && !in(kSubDelims, c) && !in("-._:~%@", c)) return false;
  }
  return true;
}

// Splits an address, or gives nullopt when a part is malformed. The fragment is cut first and the
// query before the authority, so that a '/', '?' or '@' inside them is not taken for structure.
std::optional<URL> parseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  URL u;
  std::string_view frag;
  if (auto hash = raw.find('#'); hash != std::string_view::npos) {
    frag = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  std::string_view rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // a missing scheme
      u.scheme = base::ToLowerASCII(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  // A lone '?' at the end is remembered apart, since an empty raw_query could not tell "/a?" from
  // "/a".
  if (rest.ends_with("?") && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last '@' ends the user part, so in "a@b@localhost" the host is "localhost" and the user
    // is written back as "a%40b".
    auto at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::nullopt;
    u.host = *host;
    if (at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      if (!validUserinfo(info)) return std::nullopt;
      auto colon = info.find(':');
      auto name = unescape(info.substr(0, colon), Mode::kUserPassword);
      if (!name) return std::nullopt;
      std::string written = escape(*name, Mode::kUserPassword);
      if (colon != std::string_view::npos) {
        auto pass = unescape(info.substr(colon + 1), Mode::kUserPassword);
        if (!pass) return std::nullopt;
        written += ":" + escape(*pass, Mode::kUserPassword);
      }
      u.user = written;
    }
  } else if (!u.scheme.empty() && rest.starts_with("/")) {
    u.omit_host = true;
  }
  auto path = unescape(rest, Mode::kPath);
  if (!path) return std::nullopt;
  u.path = *path;
  if (escape(u.path, Mode::kPath) != rest) u.raw_path = std::string(rest);
  if (!frag.empty()) {
    auto f = unescape(frag, Mode::kFragment);
    if (!f) return std::nullopt;
    u.fragment = *f;
    if (escape(u.fragment, Mode::kFragment) != frag) u.raw_fragment = std::string(frag);
  }
  return u;
}

constexpr std::string_view kSpace = " \t\n\v\f\r";

// Splits at runs of white space; empty or blank text gives no words. The views point into s, which
// must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    i = s.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    std::size_t end = s.find_first_of(kSpace, i);
    out.push_back(s.substr(i, end == std::string_view::npos ? end : end - i));
    if (end == std::string_view::npos) break;
    i = end;
  }
  return out;
}

// Hands libcurl's URL handle back however a function leaves.
struct URLHandle {
  // May be null when libcurl cannot allocate; probePreviewURL checks this before use.
  CURLU* u = curl_url();
  URLHandle() = default;
  URLHandle(const URLHandle&) = delete;
  URLHandle& operator=(const URLHandle&) = delete;
  ~URLHandle() {
    if (u) curl_url_cleanup(u);
  }
  // The whole address, "" when it has none.
  std::string Get() const {
    char* out = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return "";
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Other 3xx answers, such as 304, count as final.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

base::Result<std::string> localPreviewURL(std::string_view text) {
  auto u = parseURL(base::TrimSpace(text));
  if (!u) return base::Fail(base::Error("invalid url"));
  if (u->scheme != "http" && u->scheme != "https") {
    return base::Fail(base::Error("only http and https are allowed"));
  }
  std::string host = u->hostname();
  if (host != "localhost" && host != "127.0.0.1" && host != "::1" && host != "0.0.0.0") {
    return base::Fail(
        base::Errorf("only localhost addresses can be previewed, got {}", base::Quote(host)));
  }
  return u->String();
}

// The header that keeps a page out of a frame, or "" when none does. X-Frame-Options is looked at
// first and wins. Names are compared in lower case, so headers must hold them that way.
std::string frameRefusal(const httpclient::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "x-frame-options") continue;
    std::string_view v = base::TrimSpace(value);
    if (!v.empty()) {
      std::string first = base::ToUpperASCII(fields(v).front());
      if (first == "DENY" || first == "SAMEORIGIN") return "X-Frame-Options: " + std::string(v);
    }
    break;  // only the first value counts
  }
  for (const auto& [name, value] : headers) {
    if (name != "content-security-policy") continue;
    std::string_view rest = value;
    while (true) {
      auto semi = rest.find(';');
      auto words = fields(rest.substr(0, semi));
      if (words.size() >= 2 && base::ToLowerASCII(words[0]) == "frame-ancestors") {
        // Counts as a refusal only if every source listed is 'none'; one other source, such as
        // 'self', clears it. From "default-src 'self'; frame-ancestors 'none'" only the second
        // directive is returned.
        bool none = true;
        for (std::size_t i = 1; i < words.size(); ++i) {
          none = none && base::ToLowerASCII(words[i]) == "'none'";
        }
        if (none) {
          std::string joined;
          for (auto w : words) {
            if (!joined.empty()) joined += ' ';
            joined += w;
          }
          return "Content-Security-Policy: " + joined;
        }
      }
      if (semi == std::string_view::npos) break;
      rest = rest.substr(semi + 1);
    }
  }
  return "";
}

// Requests url as given: only redirect targets are checked here, so url should already have passed
// localPreviewURL. Whatever goes wrong, the error is the same kConnectFailed.
base::Result<ProbeResult> probePreviewURL(const base::Context& ctx, const std::string& url) {
  using namespace std::chrono_literals;
  const base::Error failed{std::string(kConnectFailed)};
  // One deadline for the whole chain; redirects do not renew it.
  auto [pctx, cancel] = base::WithTimeout(ctx, 3000ms);
  URLHandle at;
  if (at.u == nullptr) return base::Fail(failed);
  std::string current = url;
  // Ten requests in all: the first and nine redirects.
  for (int request = 1;; ++request) {
    httpclient::Request req;
    req.url = current;
    req.limits.connect_timeout = 3000ms;
    // Followed here, so that every address of the chain meets the rule the first one met.
    req.limits.follow_redirects = false;
    req.isolated = true;
    auto resp = httpclient::Open(pctx, std::move(req));
    if (!resp) return base::Fail(failed);
    int status = (*resp)->status();
    std::string location = (*resp)->Header("location");
    if (!isRedirect(status) || location.empty()) {
      return ProbeResult{.status = status, .refusal = frameRefusal((*resp)->headers())};
    }
    // status and location are copies, so the response can be dropped before the next request
    // opens.
    resp->reset();
    if (request == 10) return base::Fail(failed);  // the chain did not end
    // A relative target resolves against the address that sent it.
    if (curl_url_set(at.u, CURLUPART_URL, current.c_str(), 0) != CURLUE_OK ||
        curl_url_set(at.u, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
      return base::Fail(failed);
    }
    // A target that leaves localhost ends the probe as a failure. So does an empty string from
    // Get, which has no scheme.
    auto next = localPreviewURL(at.Get());
    if (!next) return base::Fail(failed);
    current = std::move(*next);
  }
}

}  // namespace dovrik::preview
