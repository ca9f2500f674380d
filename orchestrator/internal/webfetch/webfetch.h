// Reading one public web page for the chat lane: only http and https, never this machine or its
// networks (checked on the host before the request, on every redirect and on every address at the
// moment it is dialled), a bounded body, a bounded time, and the page's readable text.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace dovrik::webfetch {

inline constexpr std::string_view kUserAgent = "Dovrik/1.0 (+chat fetch_url)";
inline constexpr std::string_view kAccept = "text/html,text/plain,application/json;q=0.9,*/*;q=0.5";
inline constexpr std::chrono::seconds kTimeout{20};
inline constexpr int kMaxRedirects = 4;
inline constexpr std::size_t kReadMax = 120000;
inline constexpr std::size_t kTextMax = 40000;
inline constexpr std::string_view kCutNote = "\n… (본문이 길어 앞부분만 표시)";
inline constexpr std::string_view kDialRefused = "private or local fetch address is not allowed";

// False for addresses of this machine or of networks that are not the public internet: loopback,
// private, shared, link-local, unspecified, broadcast, multicast and NAT64 (IPv4-mapped IPv6 is
// judged as the IPv4 address inside). Anything but AF_INET and AF_INET6 is not public.
bool IsPublicAddress(const sockaddr* addr);

// The host's addresses; the system resolver unless a test puts its own in.
using Resolver = std::function<base::Result<std::vector<sockaddr_storage>>(const std::string&)>;
base::Result<std::vector<sockaddr_storage>> SystemResolve(const std::string& host);

// The check of a host (no port, no brackets) before anything is sent to it: "missing host",
// "cannot resolve %s" or "%s resolves to a private or local address".
base::Status blockedHost(const std::string& host, const Resolver& resolve = SystemResolve);

// Readable text of an HTML page: scripts, styles and tags gone, common entities decoded, blank
// runs folded.
std::string htmlToText(std::string_view html);

struct Page {
  std::string url;   // as given, trimmed
  std::string host;  // with the port when the URL names one
  std::string text;  // at most kTextMax bytes, cut at a character boundary
  bool cut = false;
};

struct Options {
  Resolver resolve = SystemResolve;  // for the host checks; dialled addresses are checked anyway
};

// GET of url under kTimeout. Errors are the messages the model reads ("invalid url", "only http
// and https are allowed", "HTTP 404", "response is not UTF-8 text", the client's text, …).
base::Result<Page> Fetch(const base::Context& ctx, std::string_view url, const Options& opts = {});

}  // namespace dovrik::webfetch
