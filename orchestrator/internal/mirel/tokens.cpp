/*
 * Keeps one access token in memory under mu_ and gets a fresh one by posting the stored refresh
 * token to the service. Token serves the cached value while usableLocked allows it and otherwise
 * runs refreshLocked, which stores the rotated refresh token before caching the new access token.
 * A decoded 401 clears the stored session and the cache, while connection, parse and other status
 * failures leave the settings alone. Methods ending in Locked expect mu_ to be held already.
 */
#include "mirel/tokens.h"

#include <utility>

#include "base/json.h"
#include "httpclient/httpclient.h"
#include "logging/log.h"
#include "mirel/wire.h"
#include "platform/userdir.h"

namespace dovrik::mirel {
namespace {

// A member missing from the reply stays empty, and the checks below treat empty as absent.
struct RefreshReply {
  std::string access;
  std::string refresh;
  std::string detail;
};

}  // namespace

const base::Error& ErrNoSession() {
  static const base::Error e = base::Error::Sentinel("미렐 계정으로 로그인하지 않았어요");
  return e;
}

const base::Error& ErrSessionExpired() {
  static const base::Error e =
      base::Error::Sentinel("미렐 세션이 만료됐어요 — 다시 로그인해 주세요");
  return e;
}

TokenSource::TokenSource(TokenSourceOptions options)
    : base_url_(TrimSlashes(std::move(options.base_url))),
      config_dir_(options.config_dir.empty() ? platform::UserConfigDir()
                                             : std::move(options.config_dir)),
      now_(options.now ? std::move(options.now) : [] { return std::chrono::system_clock::now(); }),
      update_(options.update_settings ? std::move(options.update_settings)
                                      : [](const config::SettingsChange& change) {
                                          return config::UpdateSettings(change);
                                        }) {}

std::chrono::system_clock::time_point TokenSource::now() const { return now_(); }

// The comparison is strict: a token cached at 12:00 expires at 12:10 and is served until just
// before 12:08.
bool TokenSource::usableLocked() const {
  return !access_.empty() && now() < expires_ - kTokenMargin;
}

base::Result<config::Settings> TokenSource::updateSettings(const config::SettingsChange& change) {
  return update_(change);
}

base::Result<std::string> TokenSource::Token(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (usableLocked()) return access_;
  return refreshLocked(ctx);
}

// Reads the settings anew on each refresh, so a session stored since the last one is picked up.
// mu_ stays held during the request, so other callers wait.
base::Result<std::string> TokenSource::refreshLocked(const base::Context& ctx) {
  config::Settings s;
  if (auto st = config::LoadSettings(s); !st) {
    return base::Fail(base::Error::Wrap("설정 읽기 실패", st.error()));
  }
  if (s.mirel_refresh_token.empty()) return base::Fail(ErrNoSession());

  // A refresh cut short after the service rotated the token would lose the new one, so the
  // caller's cancellation does not reach it; its own limit does.
  auto [rctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kRefreshTimeout);
  httpclient::Request req;
  req.method = "POST";
  req.url = base_url_ + "/auth/refresh";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = OneMember("refresh", s.mirel_refresh_token);
  req.limits = ClientLimits();
  auto reply = httpclient::Do(rctx, std::move(req));
  cancel();
  if (!reply) {
    logging::Printf("mirel: refresh 실패(연결): {} (호출자 취소됨={})", reply.error().message(),
                    ctx.Cancelled());
    return base::Fail(base::Error::Wrap("미렐 서버 연결 실패", reply.error()));
  }

  RefreshReply r;
  // Decoding comes before the status check, so a 401 whose body is not a JSON object ends as a
  // parse failure and keeps the session.
  auto decoded = base::DecodeObject(reply->body, base::JsonKeys::kExact, [&](base::JsonIn& in) {
    in("access", r.access)("refresh", r.refresh)("detail", r.detail);
  });
  if (!decoded) {
    logging::Printf("mirel: refresh 실패(응답 파싱, status {}): {}", reply->status,
                    decoded.error().message());
    return base::Fail(base::Error::Wrap("미렐 응답 파싱 실패", decoded.error()));
  }
  std::string detail = r.detail.empty() ? StatusLine(reply->status, reply->status_text) : r.detail;

  if (reply->status == 401) {
    logging::Printf("mirel: refresh 거절(401): {} — 저장된 세션을 지운다", detail);
    (void)updateSettings(ClearSession);
    access_.clear();
    expires_ = {};
    // The sentinel goes in as the cause, so Is(ErrSessionExpired()) still matches although the
    // message now carries the detail.
    return base::Fail(
        base::Error::WithCause(ErrSessionExpired().message() + ": " + detail, ErrSessionExpired()));
  }
  // A 200 lacking either token falls through to the general failure below, with "200 OK" as its
  // text when no detail came.
  if (reply->status == 200 && !r.access.empty() && !r.refresh.empty()) {
    // The rotated token is stored before the new access token is used: a session whose new
    // refresh token was lost must not carry on, or the next start would find itself signed out.
    auto stored = updateSettings([&](config::Settings& st) { st.mirel_refresh_token = r.refresh; });
    if (!stored) {
      return base::Fail(
          base::Error::Wrap("갱신된 세션 저장 실패(로그아웃 방지를 위해 중단)", stored.error()));
    }
    access_ = r.access;
    expires_ = now() + kTokenLifetime;
    return access_;
  }
  logging::Printf("mirel: refresh 실패(status {}): {}", reply->status, detail);
  return base::Fail(base::Error("미렐 토큰 갱신 실패: " + detail));
}

void TokenSource::Invalidate() {
  std::lock_guard lock(mu_);
  access_.clear();
  expires_ = {};
}

// The lock is released before the settings are read. Settings that cannot be read count as no
// session.
bool TokenSource::HasSession() {
  {
    std::lock_guard lock(mu_);
    if (usableLocked()) return true;
  }
  auto s = config::LoadSettings();
  return s && !s->mirel_refresh_token.empty();
}

// mu_ is not recursive: fn must not call Token, Invalidate or HasSession on this source, or it
// deadlocks.
base::Status TokenSource::WithSessionLock(const std::function<base::Status()>& fn) {
  std::lock_guard lock(mu_);
  access_.clear();
  expires_ = {};
  return fn();
}

// Token and HasSession each take mu_, so call this without it. After a 401 the settings are
// cleared and the caller sees ErrNoSession; after a connection failure the refresh token remains
// and the original error is returned.
base::Result<std::string> TokenSource::accountToken(const base::Context& ctx) {
  auto token = Token(ctx);
  if (!token && !HasSession()) return base::Fail(ErrNoSession());
  return token;
}

}  // namespace dovrik::mirel
