/*
 * Runs HTTP requests through libcurl and hands each response to its caller piece by piece. Open
 * puts a request into a Transfer and drives it until the final response head is in; the Response
 * built from it then pulls the body through the same Pump loop, so the network moves on while a
 * caller waits in Open or Read. libcurl's callbacks fill the Transfer's head and body buffer on
 * that calling thread, and a full buffer pauses the transfer until it is read. Idle curl handles
 * go back to a process-wide pool under its own mutex. The line and event readers at the end cut
 * the body text into lines and server-sent events.
 */
#include "httpclient/httpclient.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include <sys/socket.h>

#include <curl/curl.h>

#include "base/gotext.h"
#include "base/httpstatus.h"
#include "base/utf8.h"

namespace dovrik::httpclient {

namespace {

// Body bytes buffered ahead of the reader before the transfer is paused.
constexpr std::size_t kPauseAt = 1u << 20;
// Idle multi+easy pairs kept so that later calls reuse their open connections.
constexpr std::size_t kPoolMax = 8;

// Concurrent first callers wait here until the one initialisation is done, so no handle is created
// before it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle with a multi handle of its own. libcurl keeps open connections in the multi
// handle, so the two are pooled together.
struct Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Session() {
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Session() {
    // The easy handle goes first, as libcurl wants; either may be null when its creation failed.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

std::mutex g_pool_mu;
// Allocated once and never deleted, so a Transfer that ends while the process shuts down still
// finds it. Callers hold g_pool_mu.
std::vector<std::unique_ptr<Session>>& Pool() {
  static auto* pool = new std::vector<std::unique_ptr<Session>>();
  return *pool;
}

// Takes the pair given back last, or makes a new one outside the lock. Null when libcurl could not
// create one of the handles.
std::unique_ptr<Session> TakeSession() {
  {
    std::lock_guard lock(g_pool_mu);
    auto& pool = Pool();
    if (!pool.empty()) {
      auto s = std::move(pool.back());
      pool.pop_back();
      return s;
    }
  }
  auto s = std::make_unique<Session>();
  if (!s->multi || !s->easy) return nullptr;
  return s;
}

// The easy handle must be out of its multi handle by now. The reset clears the options, and with
// them the pointers into the old Transfer, but leaves the connections open. With eight pairs
// already idle, this one is destroyed instead.
void GiveBack(std::unique_ptr<Session> s) {
  curl_easy_reset(s->easy);
  std::lock_guard lock(g_pool_mu);
  if (Pool().size() < kPoolMax) Pool().push_back(std::move(s));
}

// The context's watcher may fire on another thread after the transfer ended; it reaches the multi
// handle only through this guard, which the transfer clears before the handle goes away.
struct WakeGuard {
  // Held across both the null check and the wakeup, so the handle cannot be freed between the two.
  std::mutex mu;
  CURLM* multi = nullptr;
};

// "POST" → "Post", as errors of HTTP calls read elsewhere in the system.
std::string MethodWord(std::string_view m) {
  std::string out = base::ToLowerASCII(m);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

// URLs in error texts lose their query: some services take keys there.
std::string SafeURL(std::string_view url) {
  // A fragment is cut the same way: "/v1/x?key=1" becomes "/v1/x?…", and so does "/v1/x#part".
  auto q = url.find_first_of("?#");
  if (q == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, q)) + "?…";
}

// Loopback never goes through a proxy (the plan relay, the coding agent, test fakes); setting
// the option replaces the environment's list, so that list is kept in front.
const std::string& NoProxyList() {
  // Built on first use and kept: a later change of the environment is not seen.
  static const std::string list = [] {
    std::string out;
    // The first variable that is set and not empty wins; the two lists are not merged.
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      const char* v = std::getenv(name);
      if (v != nullptr && *v != '\0') {
        out = v;
        break;
      }
    }
    // libcurl takes "*" as "every host" when it stands alone, so nothing may be appended to it.
    if (out == "*") return out;
    if (!out.empty()) out += ",";
    return out + "localhost,127.0.0.1,::1";
  }();
  return list;
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

std::string ErrorPrefix(std::string_view method, std::string_view url) {
  return MethodWord(method) + " " + base::Quote(SafeURL(url));
}

// One request from Setup to teardown. libcurl holds raw pointers into this object (error buffer,
// callback data, request body), so it must stay at one address while the transfer runs; Open keeps
// it in a unique_ptr for that.
class Transfer {
 public:
  base::Context ctx;
  Request req;
  std::unique_ptr<Session> s;
  curl_slist* hdrs = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::shared_ptr<WakeGuard> guard = std::make_shared<WakeGuard>();
  std::uint64_t watcher = 0;
  // Whether the easy handle is in the multi handle, and so has to be removed from it at the end.
  bool added = false;

  // Head of the response being received (reset at every status line).
  int code = 0;
  std::string reason;
  Headers head;
  bool location = false;
  int redirects = 0;
  // Set at the end of the final head, not at that of an interim response or of a redirect that is
  // followed.
  bool head_done = false;

  // Body.
  std::string buf;
  // Body bytes taken in all. Unlike buf it does not shrink as the reader drains, so it is what the
  // cap is measured against.
  std::size_t received = 0;
  std::size_t cap = 0;
  bool paused = false;
  bool too_large = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  // The limit on a peer that stands still (Limits::peer_getting_on), kept here instead of curl's.
  bool watch_peer = false;
  bool peer_asked = false;
  std::chrono::steady_clock::time_point started, next_peer_ask, peer_last_moved;
  // Why admit_address turned an address down (the first refusal).
  std::string refused;

  // A max_body_bytes of 0 means the default limit, not "no limit".
  Transfer(const base::Context& c, Request r) : ctx(c), req(std::move(r)) {
    cap = req.limits.max_body_bytes == 0 ? Limits{}.max_body_bytes : req.limits.max_body_bytes;
  }

  // The order matters: the watcher goes first, then the guard is cleared under its lock, and only
  // then is the handle removed and pooled or freed. A wakeup already under way therefore finishes
  // before the multi handle can go away.
  ~Transfer() {
    if (watcher != 0) ctx.Done().RemoveWatcher(watcher);
    {
      std::lock_guard lock(guard->mu);
      guard->multi = nullptr;
    }
    if (s) {
      if (added) curl_multi_remove_handle(s->multi, s->easy);
      bool clean = done && result == CURLE_OK;
      // The header list and callbacks point into this object; clear them before pooling.
      curl_easy_setopt(s->easy, CURLOPT_HTTPHEADER, nullptr);
      // A transfer that failed, or whose body was not read to its end, takes its connections with
      // it: they may be in the middle of a response.
      if (clean) {
        GiveBack(std::move(s));
      } else {
        s.reset();
      }
    }
    // libcurl does not copy the list, so it is freed only after the handle has let go of it.
    if (hdrs) curl_slist_free_all(hdrs);
  }

  std::string Prefix() const { return ErrorPrefix(req.method, req.url); }

  // libcurl calls this for each socket it is about to open, with the resolved address, so the
  // check sees the real destination and not just the host name. An empty answer admits it. After a
  // refusal libcurl can go on to the host's next address; the first reason is kept for
  // TransportError.
  static curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* a) {
    auto* t = static_cast<Transfer*>(ud);
    std::string why = purpose == CURLSOCKTYPE_IPCXN ? t->req.admit_address(&a->addr)
                                                    : "unexpected socket purpose";
    if (!why.empty()) {
      if (t->refused.empty()) t->refused = std::move(why);
      return CURL_SOCKET_BAD;
    }
    // Close-on-exec keeps the socket from being inherited by programs this process starts.
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  }

  // Gets one whole header line per call. Returning anything but size * n would make libcurl abort
  // the transfer, so lines that are skipped are reported as consumed too.
  static size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::string_view line(p, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line begins a new head, so nothing of an interim response or a followed redirect is
    // left in the final one.
    if (line.starts_with("HTTP/")) {
      t->head.clear();
      t->location = false;
      t->code = 0;
      t->reason.clear();
      auto sp = line.find(' ');
      // "HTTP/1.1 404 Not Found" gives code 404 and reason "Not Found"; HTTP/2 has no reason
      // phrase, so there it stays empty and Response fills it in.
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        auto sp2 = rest.find(' ');
        std::string_view num = rest.substr(0, sp2);
        int c = 0;
        for (char ch : num) {
          if (ch < '0' || ch > '9') break;
          c = c * 10 + (ch - '0');
        }
        t->code = c;
        if (sp2 != std::string_view::npos)
          t->reason = std::string(base::TrimSpace(rest.substr(sp2 + 1)));
      }
      return size * n;
    }
    if (line.empty()) {
      if (t->code >= 100 && t->code < 200) return size * n;  // interim response
      // With max_redirects 3, three redirects are passed over and the head of a fourth counts as
      // final. So does a redirect without a Location header, which leads nowhere.
      if (t->req.limits.follow_redirects && IsRedirect(t->code) && t->location &&
          t->redirects < t->req.limits.max_redirects) {
        t->redirects++;
        return size * n;  // libcurl follows this one
      }
      t->head_done = true;
      return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    // Names are stored in lower case, which Response::Header relies on. Repeated headers stay
    // separate entries, in the order they came.
    std::string name = base::ToLowerASCII(base::TrimSpace(line.substr(0, colon)));
    std::string value(base::TrimSpace(line.substr(colon + 1)));
    if (name == "location") t->location = true;
    t->head.emplace_back(std::move(name), std::move(value));
    return size * n;
  }

  static size_t OnBody(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    // The refused chunk is not lost: libcurl keeps it and delivers it again once Pump resumes. The
    // test comes before the append, so buf can exceed kPauseAt by up to one chunk.
    if (t->buf.size() >= kPauseAt) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Written so that the subtraction cannot wrap below zero. With cap 100 and 90 received, 10
    // more bytes pass and 11 set too_large.
    if (len > t->cap - std::min(t->cap, t->received)) {
      t->too_large = true;
      return 0;  // aborts the transfer with a write error
    }
    t->buf.append(p, len);
    t->received += len;
    return len;
  }

  // Can fail halfway; the destructor then cleans up whatever was made, going by s, added and
  // watcher.
  base::Status Setup() {
    GlobalInit();
    s = TakeSession();
    if (!s) return base::Fail(base::Error(Prefix() + ": cannot create transfer"));
    CURL* e = s->easy;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    // Set for redirects as well, so an https_only request cannot be redirected to plain http.
    const char* protocols = req.https_only ? "https" : "http,https";
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    if (!req.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, req.ca_file.c_str());
    // Keeps libcurl from using signals for its timeouts, which does not work in a process with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.limits.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.limits.max_redirects));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(req.limits.connect_timeout.count()));
    // The peer is watched only when there is a callback, a timeout, and a cap above that timeout.
    // With a timeout of 60 s and a cap of 600 s, curl stops the call at 600 s, while AskPeer asks
    // about every 30 s and gives up after 60 s of standstill. Otherwise the timeout simply limits
    // the whole call.
    watch_peer = req.limits.peer_getting_on && req.limits.timeout.count() > 0 &&
                 req.limits.timeout_cap > req.limits.timeout;
    started = peer_last_moved = std::chrono::steady_clock::now();
    next_peer_ask = started + req.limits.timeout / 2;
    if (auto whole = watch_peer ? req.limits.timeout_cap : req.limits.timeout; whole.count() > 0) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(whole.count()));
    }
    // Never switched off: without it a peer that stops sending holds the caller forever.
    long low_bytes =
        req.limits.low_speed_bytes > 0 ? req.limits.low_speed_bytes : Limits{}.low_speed_bytes;
    auto low_time =
        req.limits.low_speed_time.count() > 0 ? req.limits.low_speed_time : Limits{}.low_speed_time;
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, low_bytes);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_time.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    // Otherwise a proxy's "200 Connection established" would reach OnHeader and be taken for the
    // final head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_NOPROXY, NoProxyList().c_str());
    curl_easy_setopt(e, CURLOPT_USERAGENT, "dovrik");
    if (req.isolated) {
      // An empty proxy overrides the environment's proxy variables.
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      // Neither takes an open connection from the pooled session nor leaves one behind for later
      // calls.
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    if (req.admit_address) {
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

    bool has_expect = false;
    bool has_type = false;
    for (const auto& [name, value] : req.headers) {
      // A line break would start another header line, and a colon would end the name early. Such a
      // request fails before anything is sent.
      if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        return base::Fail(base::Error(Prefix() + ": invalid header " + base::Quote(name)));
      }
      if (base::ToLowerASCII(name) == "expect") has_expect = true;
      if (base::ToLowerASCII(name) == "content-type") has_type = true;
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      // The list copies the text, so line may go at the end of each round.
      hdrs = curl_slist_append(hdrs, line.c_str());
    }
    // A large body would otherwise wait a second for "100 Continue".
    if (!has_expect) hdrs = curl_slist_append(hdrs, "Expect:");
    // libcurl labels every POST a form; a POST that sends nothing has no type to declare.
    if (!has_type && req.body.empty() && req.method == "POST") {
      hdrs = curl_slist_append(hdrs, "Content-Type:");
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);

    if (req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      // Naming HEAD as a custom method would leave libcurl waiting for a body that does not come.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      // A PUT with a body is sent by libcurl's POST path with the method word replaced; a DELETE
      // without one is a GET with the word replaced.
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (req.method == "POST" || !req.body.empty()) {
        // The explicit size lets the body hold zero bytes. libcurl reads it in place, so req.body
        // must stay unchanged until the transfer ends.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      }
    }

    {
      std::lock_guard lock(guard->mu);
      guard->multi = s->multi;
    }
    if (curl_multi_add_handle(s->multi, e) != CURLM_OK) {
      return base::Fail(base::Error(Prefix() + ": cannot start transfer"));
    }
    added = true;
    // The watcher holds the guard weakly and does not touch the Transfer itself, so it may fire
    // late. curl_multi_wakeup is made to be called from another thread.
    std::weak_ptr<WakeGuard> weak = guard;
    watcher = ctx.Done().AddWatcher([weak] {
      if (auto g = weak.lock()) {
        std::lock_guard lock(g->mu);
        if (g->multi) curl_multi_wakeup(g->multi);
      }
    });
    return base::Ok();
  }

  void CollectDone() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(s->multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == s->easy) {
        done = true;
        // Copied at once: the message is not valid after later calls on the handle.
        result = m->data.result;
      }
    }
  }

  // Drives the transfer until enough() holds or the transfer ended; the only place that waits.
  base::Status Pump(const std::function<bool()>& enough) {
    // Tested before any network work, so bytes already buffered are served at once. Ok means only
    // that the wait is over: a transfer that failed also ends the loop, and the caller has to look
    // at result.
    while (!enough() && !done) {
      if (auto err = ctx.Err()) return base::Fail(base::Error::Wrap(Prefix(), *err));
      if (paused && buf.size() < kPauseAt) {
        // Cleared before the call, because curl_easy_pause may deliver the held chunk right away
        // and OnBody may set paused again.
        paused = false;
        curl_easy_pause(s->easy, CURLPAUSE_CONT);
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(s->multi, &running);
      if (mc != CURLM_OK) {
        return base::Fail(base::Error(Prefix() + ": " + curl_multi_strerror(mc)));
      }
      CollectDone();
      // The callbacks ran inside the perform call, so what was waited for may be here already;
      // polling now could sleep for nothing.
      if (enough() || done) break;
      long wait_ms = 10000;  // the context wakes us; this is only a backstop
      if (auto rem = ctx.Remaining()) {
        // Rounded up: with 0.4 ms left the cast gives 0, and the loop would spin until the
        // deadline instead of sleeping 1 ms.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count() + 1;
        wait_ms = std::clamp<long>(static_cast<long>(ms), 0, wait_ms);
      }
      if (watch_peer) {
        if (auto st = AskPeer(); !st) return st;
        auto until = std::chrono::duration_cast<std::chrono::milliseconds>(
                         next_peer_ask - std::chrono::steady_clock::now())
                         .count() +
                     1;
        wait_ms = std::clamp<long>(static_cast<long>(until), 0, wait_ms);
      }
      // Returns early on socket activity, when one of libcurl's own timers is due, or on the
      // watcher's wakeup.
      curl_multi_poll(s->multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
    return base::Ok();
  }

  // Asks the peer's progress when it is due; an error once it stood still for a whole timeout.
  base::Status AskPeer() {
    auto now = std::chrono::steady_clock::now();
    if (now < next_peer_ask) return base::Ok();
    bool moved = req.limits.peer_getting_on();
    // The first answer does not count as movement, even when true. With a timeout of 60 s the peer
    // is asked at about 30 s and 60 s; unless the second answer is true, the call fails there. If
    // it is, the 60 s start again from that moment.
    if (moved && peer_asked) peer_last_moved = now;
    peer_asked = true;
    next_peer_ask = now + req.limits.timeout / 2;
    if (now - peer_last_moved < req.limits.timeout) return base::Ok();
    auto ms = [](auto d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    return base::Fail(base::Error::Typed(
        NetworkError{}, Prefix() + fmt::format(": timeout: no answer after {} ms, the peer idle "
                                               "for {} ms",
                                               ms(now - started), ms(now - peer_last_moved))));
  }

  base::Error TransportError() const {
    // Checked first, since libcurl reports OnBody's refusal only as a write error. This one is not
    // typed as a NetworkError.
    if (too_large) {
      return base::Error(Prefix() + ": " + fmt::format("response body exceeds {} bytes", cap));
    }
    long os_errno = 0;
    curl_easy_getinfo(s->easy, CURLINFO_OS_ERRNO, &os_errno);
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
    std::string os =
        os_errno != 0 ? base::ToLowerASCII(std::strerror(static_cast<int>(os_errno))) : "";
    std::string text;
    switch (result) {
      case CURLE_COULDNT_RESOLVE_HOST:
        // A dial that checks every address found none to check.
        text = req.admit_address ? "no address for host" : "lookup: no such host (" + detail + ")";
        break;
      case CURLE_COULDNT_CONNECT:
        // A refusal by admit_address explains more than libcurl's plain "could not connect", so it
        // takes precedence.
        text = !refused.empty() ? refused : "dial tcp: connect: " + (os.empty() ? detail : os);
        break;
      case CURLE_OPERATION_TIMEDOUT: {
        // curl's text then names the address and port it tried ("Failed to connect to 127.0.0.1
        // port 4444 after …"), which the call's own prefix already says as the URL it asked.
        curl_off_t connect_us = 0;
        curl_easy_getinfo(s->easy, CURLINFO_CONNECT_TIME_T, &connect_us);
        curl_off_t total_us = 0;
        curl_easy_getinfo(s->easy, CURLINFO_TOTAL_TIME_T, &total_us);
        // No connect time was recorded, so the time ran out before there was a connection; the
        // typed flag lets a caller tell this from a slow answer. The total is in microseconds:
        // 2500000 reads as 2500 ms.
        if (connect_us == 0) {
          return base::Error::Typed(
              NetworkError{.connect_timeout = true},
              Prefix() + fmt::format(": timeout: no connection after {} ms", total_us / 1000));
        }
        text = "timeout: " + detail;
        break;
      }
      case CURLE_PARTIAL_FILE:
        // The connection closed before the announced length of the body had come.
        text = "unexpected EOF";
        break;
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
        text = os_errno == ECONNRESET ? "connection reset by peer" : detail;
        break;
      case CURLE_TOO_MANY_REDIRECTS:
        text = fmt::format("stopped after {} redirects", req.limits.max_redirects);
        break;
      default:
        text = detail;
    }
    return base::Error::Typed(NetworkError{}, Prefix() + ": " + text);
  }
};

Response::Response(std::unique_ptr<Transfer> t) : t_(std::move(t)) {
  status_ = t_->code;
  // Without a reason phrase the standard text for the code is used; a code that has none either is
  // shown as the bare number.
  std::string reason = t_->reason.empty() ? std::string(base::StatusText(status_)) : t_->reason;
  status_text_ = reason.empty() ? std::to_string(status_) : fmt::format("{} {}", status_, reason);
  headers_ = t_->head;
}

Response::~Response() = default;

// Gives the first header of that name in any letter case. An absent header and an empty one both
// give "".
std::string Response::Header(std::string_view name) const {
  std::string lower = base::ToLowerASCII(name);
  for (const auto& [n, v] : headers_) {
    if (n == lower) return v;
  }
  return "";
}

// Appends what has arrived and gives true, or false at the regular end of the body. Bytes received
// before a failure are handed out first; the error comes with the next call.
base::Result<bool> Response::Read(std::string& out) {
  Transfer& t = *t_;
  if (auto st = t.Pump([&t] { return !t.buf.empty(); }); !st) return base::Fail(st.error());
  if (!t.buf.empty()) {
    if (out.empty()) {
      // Swapping avoids a copy. Either way buf is left empty, which lets Pump resume a paused
      // transfer.
      out.swap(t.buf);
    } else {
      out.append(t.buf);
      t.buf.clear();
    }
    return true;
  }
  if (t.too_large || t.result != CURLE_OK) return base::Fail(t.TransportError());
  return false;
}

base::Result<std::string> Response::ReadAll() {
  std::string out;
  while (true) {
    auto more = Read(out);
    if (!more) return base::Fail(more.error());
    if (!*more) return out;
  }
}

// Whole chunks are read and the rest is cut off: with n = 10 and a first chunk of 4096 bytes, the
// other 4086 are gone for later reads. With n = 0 nothing is read.
base::Result<std::string> Response::ReadAtMost(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    auto more = Read(out);
    if (!more) return base::Fail(more.error());
    if (!*more) break;
  }
  if (out.size() > n) out.resize(n);
  return out;
}

// Gives the response as soon as its head is complete. An HTTP error status such as 404 or 500 is a
// response here, not a failure.
base::Result<std::unique_ptr<Response>> Open(const base::Context& ctx, Request req) {
  auto t = std::make_unique<Transfer>(ctx, std::move(req));
  // A context that has already ended fails the call before a session is taken or anything is sent.
  if (auto err = ctx.Err()) return base::Fail(base::Error::Wrap(t->Prefix(), *err));
  if (auto st = t->Setup(); !st) return base::Fail(st.error());
  Transfer* raw = t.get();
  if (auto st = t->Pump([raw] { return raw->head_done; }); !st) return base::Fail(st.error());
  if (!t->head_done) {
    if (t->result != CURLE_OK || t->too_large) return base::Fail(t->TransportError());
    if (t->code == 0) return base::Fail(base::Error(t->Prefix() + ": no response"));
  }
  return std::unique_ptr<Response>(new Response(std::move(t)));
}

base::Result<Reply> Do(const base::Context& ctx, Request req) {
  auto r = Open(ctx, std::move(req));
  if (!r) return base::Fail(r.error());
  auto body = (*r)->ReadAll();
  if (!body) return base::Fail(body.error());
  Reply out;
  out.status = (*r)->status();
  out.status_text = (*r)->status_text();
  out.headers = (*r)->headers();
  out.body = std::move(*body);
  return out;
}

void LineSplitter::Push(std::string_view chunk) {
  // Consumed text is removed only once it makes up at least half of the buffer, so short lines do
  // not each cause a move. scan_ shifts along with pos_ and stays at or after it. Views given by
  // earlier calls of Next are invalid after this.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  buf_.append(chunk);
}

base::Result<std::optional<std::string_view>> LineSplitter::Next() {
  // The search goes on where the last one stopped, so a long line that comes in many chunks is not
  // scanned from its start each time.
  auto nl = buf_.find('\n', scan_);
  if (nl == std::string::npos) {
    scan_ = buf_.size();
    // An unfinished line is measured too; otherwise a peer that sends no newline could grow the
    // buffer without end.
    if (buf_.size() - pos_ > max_line_) {
      return base::Fail(base::Errorf("line longer than {} bytes", max_line_));
    }
    return std::optional<std::string_view>();
  }
  std::string_view line(buf_.data() + pos_, nl - pos_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos_ = nl + 1;
  scan_ = pos_;
  if (line.size() > max_line_)
    return base::Fail(base::Errorf("line longer than {} bytes", max_line_));
  return std::optional<std::string_view>(line);
}

// Gives a last line that has no newline, once. When the text ended with a newline there is nothing
// left to give.
std::optional<std::string_view> LineSplitter::Finish() {
  if (finished_ || pos_ >= buf_.size()) return std::nullopt;
  finished_ = true;
  std::string_view line(buf_.data() + pos_, buf_.size() - pos_);
  pos_ = buf_.size();
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The view points into the splitter's buffer and is good only until the next call, which may push
// more text.
base::Result<std::optional<std::string_view>> LineReader::Next() {
  while (true) {
    auto line = split_.Next();
    if (!line) return base::Fail(line.error());
    if (*line) return *line;
    if (eof_) return split_.Finish();
    // Read appends to a string that is not empty, so without this the previous chunk would be
    // pushed a second time.
    chunk_.clear();
    auto more = r_.Read(chunk_);
    if (!more) return base::Fail(more.error());
    if (!*more) {
      eof_ = true;
    } else {
      split_.Push(chunk_);
    }
  }
}

// An event ends at an empty line, and its data lines are joined by newlines: "data: a", "data: b"
// and an empty line give "a\nb".
base::Result<std::optional<SSEEvent>> SSEReader::Next() {
  SSEEvent ev;
  bool has_data = false;
  while (true) {
    auto line = lines_.Next();
    if (!line) return base::Fail(line.error());
    if (!*line) return std::optional<SSEEvent>();  // a cut-off event is dropped
    std::string_view l = **line;
    if (l.empty()) {
      if (has_data) return std::optional<SSEEvent>(std::move(ev));
      // An empty line without data before it drops the event name and id read so far, so they do
      // not leak into the next event.
      ev = SSEEvent{};
      continue;
    }
    // A line that starts with a colon is a comment, which servers often send to keep the
    // connection alive.
    if (l.front() == ':') continue;
    std::string_view field = l;
    std::string_view value;
    if (auto c = l.find(':'); c != std::string_view::npos) {
      field = l.substr(0, c);
      value = l.substr(c + 1);
      // Only one space belongs to the syntax; further ones are part of the value.
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
      if (has_data) ev.data.push_back('\n');
      ev.data.append(value);
      has_data = true;
      // Limits the joined data of one event, which many lines of allowed length could otherwise
      // grow without end.
      if (ev.data.size() > max_)
        return base::Fail(base::Errorf("event longer than {} bytes", max_));
    } else if (field == "event") {
      ev.event = std::string(value);
    } else if (field == "id") {
      ev.id = std::string(value);
    }
  }
}

}  // namespace dovrik::httpclient
