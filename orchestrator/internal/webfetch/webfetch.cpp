/*
 * Fetches one web page and turns it into bounded text, refusing hosts that are not public. Fetch
 * parses the URL, has blockedHost check the host, then loops with one request per hop, checking
 * each redirect target the same way before going there. One libcurl URL handle carries the current
 * address through the loop, so relative redirects resolve against it. IsPublicAddress judges both
 * the looked-up addresses and those the client dials. The final body is limited in size, checked
 * as UTF-8, stripped of markup when it is HTML, and cut.
 */
#include "webfetch/webfetch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "base/gotext.h"
#include "base/utf8.h"
#include "httpclient/httpclient.h"

namespace dovrik::webfetch {

namespace {

// Takes the address in host byte order, like the table. A row matches when the leading bits are
// equal: 0xAC1F0501 >> 20 is 0xAC1, the same as 0xAC100000 >> 20, so it is refused, while
// 0xAC200001 gives 0xAC2 and matches no row.
bool PublicV4(std::uint32_t a) {
  struct Net {
    std::uint32_t net;
    int bits;
  };
  static constexpr std::array<Net, 9> kRefused = {{
      {0x00000000, 8},   // 0.0.0.0/8: unspecified, "this network"
      {0x0A000000, 8},   // 10.0.0.0/8: private
      {0x64400000, 10},  // 100.64.0.0/10: shared (carrier-grade NAT)
      {0x7F000000, 8},   // 127.0.0.0/8: loopback
      {0xA9FE0000, 16},  // 169.254.0.0/16: link-local
      {0xAC100000, 12},  // 172.16.0.0/12: private
      {0xC0A80000, 16},  // 192.168.0.0/16: private
      {0xE0000000, 4},   // 224.0.0.0/4: multicast
      {0xFFFFFFFF, 32},  // broadcast
  }};
  for (const auto& n : kRefused) {
    // bits has to stay within 1 to 32: a row with 0 would shift a 32-bit value by 32, which is
    // undefined in C++.
    if ((a >> (32 - n.bits)) == (n.net >> (32 - n.bits))) return false;
  }
  return true;
}

// Reads the 16 address bytes in network order.
bool PublicV6(const std::uint8_t* b) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr std::uint8_t kNat64Local[6] = {0, 0x64, 0xff, 0x9b, 0, 0x01};
  // A mapped address is an IPv4 one in IPv6 form, so the IPv4 table decides: final bytes 7f 00 00
  // 01 become 0x7F000001, which is loopback. The casts come before the shifts because a byte
  // promotes to signed int, where a shift by 24 could reach the sign bit.
  if (std::memcmp(b, kMapped, 12) == 0) {
    return PublicV4(static_cast<std::uint32_t>(b[12]) << 24 |
                    static_cast<std::uint32_t>(b[13]) << 16 |
                    static_cast<std::uint32_t>(b[14]) << 8 | b[15]);
  }
  bool zero_head = true;
  for (int i = 0; i < 15; ++i) zero_head = zero_head && b[i] == 0;
  if (zero_head && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  if ((b[0] & 0xfe) == 0xfc) return false;                    // fc00::/7 unique-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;    // fe80::/10 link-local
  if (b[0] == 0xff) return false;                             // ff00::/8 multicast
  // NAT64 addresses carry an IPv4 address inside, which a gateway may translate to a private
  // target, so both ranges are refused whole.
  if (std::memcmp(b, kNat64, 12) == 0) return false;          // 64:ff9b::/96
  if (std::memcmp(b, kNat64Local, 6) == 0) return false;      // 64:ff9b:1::/48
  return true;
}

// Hands libcurl's URL handle back however a function leaves.
struct URLHandle {
  CURLU* u = curl_url();
  ~URLHandle() {
    if (u) curl_url_cleanup(u);
  }
  URLHandle() = default;
  // Two copies would clean up the same handle twice.
  URLHandle(const URLHandle&) = delete;
  URLHandle& operator=(const URLHandle&) = delete;

  // A part of the URL, "" when it has none.
  std::string Get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return "";
    // libcurl allocates the part, so it is copied before being freed.
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// The scheme as a URL parser reads it: letters first, then letters, digits, '+', '-' or '.', up to
// the first ':'. Empty when the text has none; nullopt for a ':' in the first place.
std::optional<std::string> SchemeOf(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;
      return base::ToLowerASCII(s.substr(0, i));
    }
    return std::string();
  }
  return std::string();
}

// libcurl returns an IPv6 host in brackets, but the resolver takes the bare address.
std::string Unbracket(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Host with the port when the URL names one; brackets kept around IPv6.
std::string HostPort(const URLHandle& h) {
  std::string host = h.Get(CURLUPART_HOST);
  std::string port = h.Get(CURLUPART_PORT);
  return port.empty() ? host : host + ":" + port;
}

// Other 3xx codes, such as 304, are not followed; Fetch goes on to read their body like a page's.
bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The bytes without a character that the read limit cut in two.
std::string_view DropSplitTail(std::string_view s) {
  // A UTF-8 character has at most three continuation bytes, so three steps back suffice. For a
  // tail of E2 82, the second step finds E2, which wants 3 bytes but has 2, and both are dropped;
  // E2 82 AC is whole and stays.
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (want > back) return s.substr(0, s.size() - back);
    return s;
  }
  return s;
}

std::string ReplaceEntities(std::string_view s) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEntities = {{
      {"&nbsp;", " "},
      {"&amp;", "&"},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&#39;", "'"},
  }};
  std::string out;
  out.reserve(s.size());
  // A single pass that never rereads its own output, so "&amp;lt;" becomes "&lt;" and not "<". An
  // unknown entity is copied unchanged.
  for (std::size_t i = 0; i < s.size();) {
    bool hit = false;
    if (s[i] == '&') {
      for (const auto& [from, to] : kEntities) {
        if (s.substr(i, from.size()) == from) {
          out += to;
          i += from.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

// The lazy .*? ends each match at the nearest closing tag; a greedy one would swallow the text
// between two scripts. The static inside the function is built on first use, whatever the order of
// initialisation.
const RE2& HiddenElements() {
  static const RE2 re(
      R"((?is)<script\b[^>]*>.*?</script\s*>|<style\b[^>]*>.*?</style\s*>|<noscript\b[^>]*>.*?</noscript\s*>)");
  return re;
}
const RE2& AnyTag() {
  static const RE2 re(R"((?s)<[^>]+>)");
  return re;
}
const RE2& BlankLines() {
  static const RE2 re(R"(\n{3,})");
  return re;
}
const RE2& SpaceRuns() {
  static const RE2 re(R"([ \t]{2,})");
  return re;
}

// Compiled at start, so no request pays for it and a broken pattern shows at once.
[[maybe_unused]] const bool kPatternsReady =
    HiddenElements().ok() && AnyTag().ok() && BlankLines().ok() && SpaceRuns().ok();

// A name lookup cannot be cancelled: one that outlives the fetch's time finishes on a thread of
// its own and is forgotten, so the fetch still ends on time.
base::Result<std::vector<sockaddr_storage>> ResolveWithin(const base::Context& ctx,
                                                          const Resolver& resolve,
                                                          const std::string& host) {
  struct Shared {
    base::Event wake;
    std::mutex mu;
    bool finished = false;
    base::Result<std::vector<sockaddr_storage>> out;
  };
  // Both the thread and this function own the shared state, so a lookup that ends after the return
  // still writes to live memory. The lambda holds resolve and host by value for the same reason.
  auto sh = std::make_shared<Shared>();
  auto work = [sh, resolve, host] {
    auto r = resolve(host);
    {
      std::lock_guard lock(sh->mu);
      sh->out = std::move(r);
      sh->finished = true;
    }
    sh->wake.Fire();
  };
  try {
    std::thread(work).detach();
  } catch (const std::system_error&) {
    // When no thread can be started the lookup runs here, and ctx does not cut it short.
    return resolve(host);
  }
  // Either the finished lookup or the end of ctx fires the same event.
  auto watcher = ctx.Done().AddWatcher([sh] { sh->wake.Fire(); });
  sh->wake.Wait();
  if (watcher != 0) ctx.Done().RemoveWatcher(watcher);
  std::lock_guard lock(sh->mu);
  // The flag, not the cause of the wake-up, decides: if the lookup finished as the time ran out,
  // its result is still used.
  if (!sh->finished) return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
  return sh->out;
}

}  // namespace

bool IsPublicAddress(const sockaddr* addr) {
  if (addr == nullptr) return false;
  if (addr->sa_family == AF_INET) {
    // Copying into the concrete type avoids reading through a cast pointer, which could break
    // alignment or aliasing rules.
    sockaddr_in in;
    std::memcpy(&in, addr, sizeof in);
    return PublicV4(ntohl(in.sin_addr.s_addr));
  }
  if (addr->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, addr, sizeof in6);
    return PublicV6(in6.sin6_addr.s6_addr);
  }
  return false;
}

base::Result<std::vector<sockaddr_storage>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return base::Fail(base::Error(gai_strerror(rc)));
  }
  std::vector<sockaddr_storage> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.push_back(ss);
  }
  ::freeaddrinfo(res);
  return out;
}

base::Status blockedHost(const std::string& host, const Resolver& resolve) {
  if (host.empty()) return base::Fail(base::Error("missing host"));
  auto addrs = resolve(host);
  // A failed lookup and an empty list are treated alike, so a host without addresses never passes.
  if (!addrs || addrs->empty()) return base::Fail(base::Errorf("cannot resolve {}", host));
  for (const auto& a : *addrs) {
    // One address that is not public refuses the host, even if the others are public, since a
    // connection could go to any of them.
    if (!IsPublicAddress(reinterpret_cast<const sockaddr*>(&a))) {
      return base::Fail(base::Errorf("{} resolves to a private or local address", host));
    }
  }
  return base::Ok();
}

std::string htmlToText(std::string_view html) {
  std::string s(html);
  // The order matters. Scripts and styles go first, as removing only their tags would leave their
  // code as text. Entities are decoded after the tags are gone, so "&lt;b&gt;" survives as the
  // visible text "<b>". Tags become spaces, which keeps "a<br>b" from joining into "ab".
  RE2::GlobalReplace(&s, HiddenElements(), " ");
  RE2::GlobalReplace(&s, AnyTag(), " ");
  s = ReplaceEntities(s);
  RE2::GlobalReplace(&s, SpaceRuns(), " ");
  std::string joined;
  joined.reserve(s.size());
  std::string_view rest = s;
  while (true) {
    auto nl = rest.find('\n');
    // Trimming each line empties those holding only spaces, so the blank-line pattern can see
    // them: "a", " ", " ", "b" on four lines ends as "a", one empty line, "b".
    joined += base::TrimSpace(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    joined += '\n';
    rest = rest.substr(nl + 1);
  }
  RE2::GlobalReplace(&joined, BlankLines(), "\n\n");
  return std::string(base::TrimSpace(joined));
}

base::Result<Page> Fetch(const base::Context& parent, std::string_view url, const Options& opts) {
  const std::string trimmed(base::TrimSpace(url));
  auto scheme = SchemeOf(trimmed);
  if (!scheme) return base::Fail(base::Error("invalid url"));
  if (*scheme != "http" && *scheme != "https") {
    return base::Fail(base::Error("only http and https are allowed"));
  }
  URLHandle at;
  if (at.u == nullptr) return base::Fail(base::Error("invalid url"));
  if (auto rc = curl_url_set(at.u, CURLUPART_URL, trimmed.c_str(), 0); rc != CURLUE_OK) {
    return base::Fail(base::Error(rc == CURLUE_NO_HOST ? "missing host" : "invalid url"));
  }
  // One deadline covers the lookups and all hops together; the per-request limits below do not add
  // up to more time.
  auto [ctx, cancel] = base::WithTimeout(parent, kTimeout);
  // Runs the cancel function on every return path below.
  struct CancelAtEnd {
    base::CancelFunc& f;
    ~CancelAtEnd() { f(); }
  } cancel_at_end{cancel};
  const Resolver& lookup = opts.resolve ? opts.resolve : Resolver(SystemResolve);
  // Passes lookup itself to ResolveWithin, so a thread that outlives Fetch holds a copy of the
  // resolver and not this lambda's references to local variables.
  const Resolver resolve = [&ctx, &lookup](const std::string& host) {
    return ResolveWithin(ctx, lookup, host);
  };

  Page page;
  page.url = trimmed;
  page.host = HostPort(at);
  if (auto st = blockedHost(Unbracket(at.Get(CURLUPART_HOST)), resolve); !st) {
    return base::Fail(st.error());
  }
  std::string current = at.Get(CURLUPART_URL);
  for (int redirects = 0;; ++redirects) {
    httpclient::Request req;
    req.url = current;
    req.headers = {{"User-Agent", std::string(kUserAgent)}, {"Accept", std::string(kAccept)}};
    req.limits.timeout = kTimeout;
    req.limits.connect_timeout = kTimeout;
    // The client must not follow redirects itself, or the next hop would skip the scheme and host
    // checks below.
    req.limits.follow_redirects = false;
    // Room past the read limit; the reader stops at the limit and drops the rest.
    req.limits.max_body_bytes = kReadMax + (1u << 20);
    req.isolated = true;
    // The host check looked the name up earlier, and a later lookup may answer differently, so the
    // address being dialled is judged again.
    req.admit_address = [](const sockaddr* a) {
      return IsPublicAddress(a) ? std::string() : std::string(kDialRefused);
    };
    auto resp = httpclient::Open(ctx, req);
    if (!resp) {
      return base::Fail(resp.error());
    }
    auto& r = **resp;
    std::string location = r.Header("location");
    // A redirect status without a Location is handled as a final response.
    if (IsRedirect(r.status()) && !location.empty()) {
      const std::string prefix = httpclient::ErrorPrefix("GET", current);
      // Four redirects are followed, so at most five requests go out; a redirect in the fifth
      // response ends the fetch.
      if (redirects == kMaxRedirects) {
        return base::Fail(base::Error(prefix + ": too many redirects"));
      }
      // Relative targets resolve against the address that sent them.
      if (curl_url_set(at.u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
        return base::Fail(
            base::Error(prefix + ": cannot follow the redirect to " + base::Quote(location)));
      }
      // The handle now holds the absolute target: "z" sent from "/x/y" has become "/x/z". Other
      // schemes were let through the parser so that this check can name them in its error.
      std::string next = at.Get(CURLUPART_URL);
      std::string next_scheme = base::ToLowerASCII(at.Get(CURLUPART_SCHEME));
      if (next_scheme != "http" && next_scheme != "https") {
        return base::Fail(base::Error(httpclient::ErrorPrefix("GET", next) +
                                      ": unsupported protocol scheme " + base::Quote(next_scheme)));
      }
      if (auto st = blockedHost(Unbracket(at.Get(CURLUPART_HOST)), resolve); !st) {
        return base::Fail(base::Error::Wrap(prefix, st.error()));
      }
      current = std::move(next);
      continue;
    }
    if (r.status() > 399) {
      return base::Fail(base::Errorf("HTTP {}", r.status()));
    }
    auto body = r.ReadAtMost(kReadMax);
    std::string content_type = base::ToLowerASCII(r.Header("content-type"));
    // r refers to the response released here, so the body and content type have to be read first.
    resp->reset();
    if (!body) return base::Fail(body.error());
    std::string_view bytes = *body;
    // Only a body that fills the limit may end inside a character. A shorter one was not cut, so a
    // broken tail there is left to fail the UTF-8 check.
    if (bytes.size() == kReadMax) bytes = DropSplitTail(bytes);
    if (!base::ValidUTF8(bytes)) return base::Fail(base::Error("response is not UTF-8 text"));
    std::string text =
        content_type.find("html") != std::string::npos ? htmlToText(bytes) : std::string(bytes);
    std::string_view shown = base::CutBytes(text, kTextMax);
    // Tests the part to be shown, so plain text whose first kTextMax bytes are blank fails even if
    // words follow.
    if (base::TrimSpace(shown).empty()) return base::Fail(base::Error("page had no readable text"));
    page.cut = shown.size() < text.size();
    page.text = std::string(shown);
    return page;
  }
}

}  // namespace dovrik::webfetch
