// The account's profile (call name and instructions) and its mirror in the settings, problem
// reports, and the subscription with its billing-management link.
#include "base/utf8.h"
#include "mirel/tokens.h"
#include "mirel/wire.h"

namespace dovrik::mirel {
namespace {

// Best effort: the decode status is dropped, so a body that is not JSON, such as "oops", gives ""
// and the caller falls back to the status line.
std::string Detail(const std::string& body) {
  std::string detail;
  (void)base::DecodeObject(body, base::JsonKeys::kExact,
                           [&](base::JsonIn& in) { in("detail", detail); });
  return detail;
}

// Parsing and filling the record can fail separately, and both failures come back as the status.
// The callers pass a fresh record and drop it on failure, so a half-filled one does not get out.
template <class T>
base::Status DecodeRecord(const std::string& body, T& out) {
  auto parsed = base::ParseOrderedJson(body);
  if (!parsed) return base::Fail(parsed.error());
  return base::JsonDecode(*parsed, out);
}

// Both fields are set in a single update, so the mirror does not hold a new call name beside old
// instructions. The callback leaves the other settings alone.
base::Result<config::Settings> StoreProfile(const Profile& p) {
  auto st = config::UpdateSettings([&](config::Settings& s) {
    s.user_callname = p.callname;
    s.user_instructions = p.instructions;
  });
  if (!st) return base::Fail(base::Error::Wrap("프로필 캐시 저장 실패", st.error()));
  return st;
}

// An address the system browser may be handed: https (in any case, as the opener reads schemes)
// with a host, and nothing hidden in it.
bool SafeLink(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  // substr stops at the end of the text, so a URL shorter than eight characters gives a prefix
  // that cannot match. Past this line the URL has at least eight characters, which the next substr
  // relies on.
  if (base::ToLowerASCII(std::string_view(url).substr(0, kScheme.size())) != kScheme) return false;
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  // Read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative and fail
  // the c <= 0x20 test.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  // A leading ":" is a port without a host. front() needs the check above that the authority is
  // not empty.
  return authority.front() != ':';
}

}  // namespace

base::Result<Profile> TokenSource::FetchProfile(const base::Context& ctx) {
  // One deadline covers both the token, which may have to be refreshed first, and the request
  // itself.
  auto [pctx, cancel] = base::WithTimeout(ctx, kAccountCallTimeout);
  auto token = Token(pctx);
  if (!token) return base::Fail(token.error());
  auto reply = httpclient::Do(pctx, accountRequest({.method = "GET", .path = "/auth/me"}, *token));
  if (!reply) return base::Fail(reply.error());
  if (reply->status != 200) {
    return base::Fail(
        base::Errorf("프로필 조회 {}", StatusLine(reply->status, reply->status_text)));
  }
  Profile p;
  if (auto st = DecodeRecord(reply->body, p); !st) return base::Fail(st.error());
  return p;
}

base::Result<Profile> TokenSource::SaveProfile(const base::Context& ctx, const Profile& p) {
  auto [pctx, cancel] = base::WithTimeout(ctx, kAccountCallTimeout);
  auto token = Token(pctx);
  if (!token) return base::Fail(token.error());
  auto body = base::Marshal(p, false);
  if (!body) return base::Fail(body.error());
  auto reply = httpclient::Do(
      pctx, accountRequest({.method = "PATCH", .path = "/auth/me", .body = *body}, *token));
  if (!reply) return base::Fail(reply.error());
  if (reply->status != 200) {
    // The service's own reason is preferred to the status: a 422 whose detail explains the refusal
    // shows that text after the prefix.
    std::string detail = Detail(reply->body);
    return base::Fail(
        base::Error("프로필 저장 실패: " +
                    (detail.empty() ? StatusLine(reply->status, reply->status_text) : detail)));
  }
  // The reply's record is returned, not p, so callers keep the values as the account now holds
  // them.
  Profile stored;
  if (auto st = DecodeRecord(reply->body, stored); !st) return base::Fail(st.error());
  return stored;
}

// Profile and error can both be set: when the account answered but the settings could not be
// written, the caller still gets the fetched profile. A failed load or fetch returns the error
// alone.
TokenSource::Pulled TokenSource::PullProfile(const base::Context& ctx) {
  auto s = config::LoadSettings();
  if (!s) return {.error = s.error()};
  auto p = FetchProfile(ctx);
  if (!p) return {.error = p.error()};
  if (p->callname == s->user_callname && p->instructions == s->user_instructions) {
    return {.profile = *p};
  }
  if (auto st = StoreProfile(*p); !st) return {.profile = *p, .error = st.error()};
  return {.profile = *p};
}

// The account wins unless both its fields are empty while the trimmed local ones are not; then the
// local values are pushed first and the reply is taken as the account's. Without a token source
// the settings come back unchanged. s is a copy, brought in line after the store succeeds.
base::Result<config::Settings> SyncProfile(const base::Context& ctx, TokenSource* tokens,
                                           config::Settings s) {
  Profile local{.callname = std::string(base::TrimSpace(s.user_callname)),
                .instructions = std::string(base::TrimSpace(s.user_instructions))};
  if (!tokens) return s;
  auto remote = tokens->FetchProfile(ctx);
  if (!remote) return base::Fail(remote.error());
  // The trimmed values decide, so a local call name of "   " counts as empty and is not pushed.
  if (remote->callname.empty() && remote->instructions.empty() &&
      (!local.callname.empty() || !local.instructions.empty())) {
    auto saved = tokens->SaveProfile(ctx, local);
    if (!saved) return base::Fail(saved.error());
    remote = *saved;
  }
  // Compared with the untrimmed settings: after "  민지 " is pushed as "민지" the two differ, so the
  // trimmed form is also stored locally.
  if (remote->callname != s.user_callname || remote->instructions != s.user_instructions) {
    if (auto st = StoreProfile(*remote); !st) return base::Fail(st.error());
    s.user_callname = remote->callname;
    s.user_instructions = remote->instructions;
  }
  return s;
}

base::Result<ReportResult> TokenSource::SendReport(const base::Context& ctx, const Report& r) {
  auto [rctx, cancel] = base::WithTimeout(ctx, kReportTimeout);
  auto token = Token(rctx);
  if (!token) return base::Fail(token.error());
  auto body = base::Marshal(r, false);
  if (!body) return base::Fail(body.error());
  auto req = accountRequest({.method = "POST", .path = "/client/report", .body = *body}, *token);
  auto reply = httpclient::Do(rctx, std::move(req));
  if (!reply) return base::Fail(reply.error());
  if (reply->status != 200) {
    return base::Fail(
        base::Errorf("오류 보고 전송 {}", StatusLine(reply->status, reply->status_text)));
  }
  ReportResult res;
  if (auto st = DecodeRecord(reply->body, res); !st) return base::Fail(st.error());
  return res;
}

base::Result<SubscriptionInfo> TokenSource::FetchSubscription(const base::Context& ctx) {
  auto [sctx, cancel] = base::WithTimeout(ctx, kAccountCallTimeout);
  auto token = accountToken(sctx);
  if (!token) return base::Fail(token.error());
  auto reply =
      httpclient::Do(sctx, accountRequest({.method = "GET", .path = "/plan/subscription"}, *token));
  if (!reply) return base::Fail(base::Error::Wrap("미렐 서버 연결 실패", reply.error()));
  if (reply->status == 401) {
    // The refused token is dropped, so the next call that needs one refreshes instead of sending
    // it again.
    Invalidate();
    return base::Fail(ErrSessionExpired());
  }
  if (reply->status != 200) {
    return base::Fail(base::Errorf("구독 조회 {}", StatusLine(reply->status, reply->status_text)));
  }
  SubscriptionInfo info;
  if (auto st = DecodeRecord(reply->body, info); !st) {
    return base::Fail(base::Error::Wrap("구독 응답 파싱 실패", st.error()));
  }
  return info;
}

base::Result<std::string> TokenSource::SubscribeLink(const base::Context& ctx) {
  auto [sctx, cancel] = base::WithTimeout(ctx, kAccountCallTimeout);
  auto token = accountToken(sctx);
  if (!token) return base::Fail(token.error());
  auto reply =
      httpclient::Do(sctx, accountRequest({.method = "POST", .path = "/subscribe/link"}, *token));
  if (!reply) return base::Fail(base::Error::Wrap("미렐 서버 연결 실패", reply.error()));
  if (reply->status == 401) {
    Invalidate();
    return base::Fail(ErrSessionExpired());
  }
  std::string url, detail;
  // Decoded before the status is checked because a refusal carries its "detail" in the same kind
  // of object. The decode result waits until after that check, so an error page that is not JSON
  // is still reported by its status.
  auto decoded = base::DecodeObject(reply->body, base::JsonKeys::kExact,
                                    [&](base::JsonIn& in) { in("url", url)("detail", detail); });
  if (reply->status != 200) {
    return base::Fail(
        base::Errorf("구독 링크 {}: {}", StatusLine(reply->status, reply->status_text), detail));
  }
  if (!decoded) return base::Fail(base::Error::Wrap("구독 링크 응답 파싱 실패", decoded.error()));
  if (url.empty()) return base::Fail(base::Error("구독 링크를 받지 못했어요"));
  // The link goes to the system browser: only an https page is opened.
  if (!SafeLink(url)) return base::Fail(base::Error("구독 관리 링크가 올바르지 않아요"));
  return url;
}

}  // namespace dovrik::mirel
