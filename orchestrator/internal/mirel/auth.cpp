/*
 * Signs the user in through Google in the browser and trades the result for a session that is kept
 * in the settings. StartLogin opens a local callback server and the browser, and Callback checks
 * the redirect, exchanges the code for an id token and sends that to the account service. Watch
 * runs on its own thread and ends the attempt on completion, timeout or shutdown. At most one
 * attempt is pending at a time. Storing and clearing the session go through the token source's
 * lock when there is one, and listeners are told afterwards.
 */
#include "mirel/auth.h"

#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/event.h"
#include "base/file.h"
#include "config/settings.h"
#include "httpclient/httpclient.h"
#include "logging/log.h"
#include "mirel/callback_server.h"
#include "mirel/oauth.h"
#include "mirel/wire.h"

namespace dovrik::mirel {
namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(2);

constexpr std::string_view kDonePage =
    "<!doctype html>\n<html lang=\"ko\"><head><meta charset=\"utf-8\"><title>도브릭</title>"
    "<style>body{margin:0;height:100vh;display:flex;flex-direction:column;align-items:center;"
    "justify-content:center;font-family:sans-serif;text-align:center}</style></head>\n"
    "<body><h1>로그인 완료</h1><p>도브릭 앱으로 돌아가세요. 이 탭은 닫아도 됩니다.</p></body>"
    "</html>\n";

// One sign-in attempt.
struct LoginFlow {
  std::string state;
  std::string verifier;
  // Goes into the browser URL and again into the token exchange; OAuth requires the two to be
  // identical.
  std::string redirect_uri;
  // Its handler refers to this flow by a bare pointer, so the flow must live until the server is
  // shut down. Watch holds it that long.
  std::unique_ptr<CallbackServer> server;
  base::Event done;  // the completion signal, given once
  // Both requests in Callback run under this context, so cancelling it reaches a sign-in that is
  // still waiting for a reply.
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
};

}  // namespace

// Shared with the watcher threads and held weakly by the callback handler. The two mutexes guard
// separate things and are not held together.
struct Auth::Impl {
  AuthOptions o;
  std::mutex mu;  // pending and on_session; never held across a request or a settings access
  std::shared_ptr<LoginFlow> pending;
  std::function<void()> on_session;

  std::mutex threads_mu;
  std::vector<std::thread> watchers;
  base::Event closing;

  // Slashes are trimmed once here because each path is appended with its own, as in /auth/google.
  explicit Impl(AuthOptions opts) : o(std::move(opts)) { o.base_url = TrimSlashes(o.base_url); }

  void SessionChanged() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      // Copied so that it runs without the lock; a listener may then call Status, which takes mu
      // itself.
      fn = on_session;
    }
    if (fn) fn();
  }

  // Stores under the token source's lock, so that no refresh in flight can write an older
  // session over this one; the cached token goes with it.
  base::Status StoreSession(const config::SettingsChange& change) {
    auto store = [&]() -> base::Status {
      auto st = config::UpdateSettings(change);
      if (!st) return base::Fail(st.error());
      return base::Ok();
    };
    if (o.tokens) return o.tokens->WithSessionLock(store);
    return store();
  }

  base::Status Callback(LoginFlow& flow, std::string_view query);
  void Watch(std::shared_ptr<LoginFlow> flow);
};

void to_json(base::OrderedJson& j, const AuthStatus& s) {
  base::JsonOut(j)
      .Always("configured", s.configured)
      .Always("logged_in", s.logged_in)
      .OmitEmpty("nickname", s.nickname)
      .OmitEmpty("email", s.email)
      .Always("pending", s.pending);
}

Auth::Auth(AuthOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Auth::~Auth() {
  // Fired before the joins, otherwise they could wait for the rest of the login window.
  impl_->closing.Fire();
  std::vector<std::thread> watchers;
  {
    std::lock_guard lock(impl_->threads_mu);
    // Taken out under the lock and joined after it, so threads_mu is not held while the threads
    // finish.
    watchers.swap(impl_->watchers);
  }
  for (auto& t : watchers) t.join();
}

bool Auth::Configured() const {
  return !impl_->o.client_id.empty() && !impl_->o.client_secret.empty();
}

void Auth::OnSessionChange(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->on_session = std::move(fn);
}

AuthStatus Auth::Status() {
  AuthStatus st;
  st.configured = Configured();
  // Read before mu is taken. If the settings cannot be loaded, the status shows signed out and
  // carries no error.
  if (auto s = config::LoadSettings()) {
    st.logged_in = !s->mirel_refresh_token.empty();
    st.nickname = s->mirel_nickname;
    st.email = s->mirel_email;
  }
  std::lock_guard lock(impl_->mu);
  st.pending = impl_->pending != nullptr;
  return st;
}

base::Status Auth::StartLogin(const std::function<base::Status(const std::string& url)>& open) {
  if (!Configured()) return base::Fail(base::Error(std::string(kErrNotConfigured)));
  auto flow = std::make_shared<LoginFlow>();
  {
    std::lock_guard lock(impl_->mu);
    // Tested and set under one lock, so of two simultaneous calls only one gets the attempt. Once
    // pending is set it has to be cleared again: below if the listener fails, otherwise by Watch.
    if (impl_->pending) return base::Fail(base::Error(std::string(kErrLoginPending)));
    auto state = randomToken();
    auto verifier = randomToken();
    // Returns before pending is set, so a failure here does not block the next attempt.
    if (!state || !verifier) return base::Fail(base::Error("로그인 준비 실패: random source"));
    flow->state = *state;
    flow->verifier = *verifier;
    std::tie(flow->ctx, flow->cancel) = base::WithCancel(base::Context::Background());
    impl_->pending = flow;
  }
  // The handler owns neither object. The flow owns the server and pending owns the flow, so strong
  // pointers would form a cycle that keeps them all alive.
  std::weak_ptr<Impl> weak = impl_;
  LoginFlow* raw = flow.get();
  auto server = CallbackServer::Start([weak, raw](std::string_view query) {
    CallbackServer::Reply reply;
    auto impl = weak.lock();
    base::Status st = impl ? impl->Callback(*raw, query) : base::Fail(base::Error("closing"));
    if (st) {
      reply = {.status = 200,
               .content_type = "text/html; charset=utf-8",
               .body = std::string(kDonePage)};
    } else {
      reply = {.status = 400,
               .content_type = "text/plain; charset=utf-8",
               .body = "로그인 실패: " + st.error().message()};
    }
    // Fired for a failed reply too, so Watch ends the attempt either way and does not sit out the
    // login window.
    raw->done.Fire();
    return reply;
  });
  if (!server) {
    std::lock_guard lock(impl_->mu);
    if (impl_->pending == flow) impl_->pending.reset();
    return base::Fail(base::Error::Wrap("루프백 리스너 실패", server.error()));
  }
  flow->server = std::move(*server);
  // Built only now because the address comes from the running server.
  flow->redirect_uri = "http://" + flow->server->Addr() + "/callback";
  {
    std::lock_guard lock(impl_->threads_mu);
    // The thread shares ownership of the flow, which keeps the handler's bare pointer valid until
    // the server is down.
    impl_->watchers.emplace_back([impl = impl_, flow] { impl->Watch(flow); });
  }
  // Carries only the S256 challenge. Callback later sends the verifier itself, so Google can tell
  // that both steps come from the same client (PKCE).
  std::string url = impl_->o.google_auth_url + "?" +
                    FormEncode({{"client_id", impl_->o.client_id},
                                {"code_challenge", challengeS256(flow->verifier)},
                                {"code_challenge_method", "S256"},
                                {"redirect_uri", flow->redirect_uri},
                                {"response_type", "code"},
                                {"scope", "openid email profile"},
                                {"state", flow->state}});
  if (auto st = open(url); !st) {
    return base::Fail(base::Error::Wrap("브라우저 열기 실패", st.error()));
  }
  return base::Ok();
}

void Auth::Impl::Watch(std::shared_ptr<LoginFlow> flow) {
  const auto until = std::chrono::steady_clock::now() + o.login_window;
  // The wait watches done but not closing, so it is cut into slices of at most 200 ms to notice a
  // shutdown soon. The steady clock keeps changes of the system time from moving the deadline.
  while (!flow->done.Fired() && !closing.Fired() && std::chrono::steady_clock::now() < until) {
    flow->done.WaitFor(std::min<std::chrono::steady_clock::duration>(
        until - std::chrono::steady_clock::now(), std::chrono::milliseconds(200)));
  }
  // A finished or expired attempt gets two seconds of grace, a closing one none. The function
  // passed along cancels the requests a callback may still be making.
  flow->server->Shutdown(closing.Fired() ? std::chrono::milliseconds(0) : kShutdownGrace,
                         [&] { flow->cancel(); });
  flow->cancel();
  std::lock_guard lock(mu);
  // Clears only its own attempt and lets StartLogin accept a new one.
  if (pending == flow) pending.reset();
}

base::Status Auth::Impl::Callback(LoginFlow& flow, std::string_view query) {
  // Checked before any other parameter is used, so a redirect that does not belong to this attempt
  // supplies neither an error nor a code.
  if (QueryValue(query, "state").value_or("") != flow.state) {
    return base::Fail(base::Error("state 불일치"));
  }
  if (auto err = QueryValue(query, "error"); err && !err->empty()) {
    return base::Fail(base::Errorf("구글 인증 거부: {}", *err));
  }
  std::string code = QueryValue(query, "code").value_or("");
  if (code.empty()) return base::Fail(base::Error("code 없음"));

  httpclient::Request exchange;
  exchange.method = "POST";
  exchange.url = o.google_token_url;
  exchange.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  exchange.body = FormEncode({{"client_id", o.client_id},
                              {"client_secret", o.client_secret},
                              {"code", code},
                              {"code_verifier", flow.verifier},
                              {"grant_type", "authorization_code"},
                              {"redirect_uri", flow.redirect_uri}});
  exchange.limits = ClientLimits();
  auto google = httpclient::Do(flow.ctx, std::move(exchange));
  if (!google) return base::Fail(base::Error::Wrap("구글 토큰 교환 실패", google.error()));
  std::string id_token, error_description;
  auto decoded = base::DecodeObject(google->body, base::JsonKeys::kExact, [&](base::JsonIn& in) {
    in("id_token", id_token)("error_description", error_description);
  });
  if (!decoded) return base::Fail(base::Error::Wrap("구글 토큰 응답 파싱 실패", decoded.error()));
  // The token decides here, not the HTTP status. The reply's own description is preferred for the
  // message, with the status line as a fallback.
  if (id_token.empty()) {
    return base::Fail(
        base::Error("구글 토큰 교환 실패: " + (error_description.empty()
                                                   ? StatusLine(google->status, google->status_text)
                                                   : error_description)));
  }

  httpclient::Request signin;
  signin.method = "POST";
  signin.url = o.base_url + "/auth/google";
  signin.headers = {{"Content-Type", "application/json"}};
  signin.body = OneMember("idToken", id_token);
  signin.limits = ClientLimits();
  auto mirel = httpclient::Do(flow.ctx, std::move(signin));
  if (!mirel) return base::Fail(base::Error::Wrap("미렐 서버 연결 실패", mirel.error()));
  std::string refresh, name, email, detail;
  decoded = base::DecodeObject(mirel->body, base::JsonKeys::kExact, [&](base::JsonIn& in) {
    in("refresh", refresh)("detail", detail);
    // An absent or null user leaves name and email empty and does not fail the sign-in.
    if (const auto* user = in.Find("user"); user && !user->is_null()) {
      base::JsonIn u(*user, "user");
      u("name", name)("email", email);
    }
  });
  if (!decoded) return base::Fail(base::Error::Wrap("미렐 응답 파싱 실패", decoded.error()));
  // Both are needed: a 200 without a refresh token gives no session to store.
  if (mirel->status != 200 || refresh.empty()) {
    return base::Fail(
        base::Error("미렐 로그인 실패: " +
                    (detail.empty() ? StatusLine(mirel->status, mirel->status_text) : detail)));
  }
  if (auto st = StoreSession([&](config::Settings& s) {
        s.mirel_refresh_token = refresh;
        // An account without a name is shown by what localPart takes from its email.
        s.mirel_nickname = name.empty() ? localPart(email) : name;
        s.mirel_email = email;
      });
      !st) {
    // A session that could not be stored is neither logged nor announced to the listener.
    return st;
  }
  logging::Print("auth: 미렐 로그인 완료");
  SessionChanged();
  return base::Ok();
}

// Clears the stored session first and then asks the service to forget it. Only a failure of the
// local part is returned.
base::Status Auth::Logout() {
  std::string told;  // the refresh token the service is asked to forget
  auto clear = [&]() -> base::Status {
    auto s = config::LoadSettings();
    if (!s) return base::Fail(s.error());
    config::Settings cleared = *s;
    ClearSession(cleared);
    // told stays empty on this path, so no request goes out below.
    if (cleared == *s) return base::Ok();  // already signed out: nothing to write
    if (auto updated = config::UpdateSettings(ClearSession); !updated) {
      return base::Fail(updated.error());
    }
    // Set only after the clearing has been stored. If that failed, the service is not asked to
    // drop a session that is still in the settings.
    told = s->mirel_refresh_token;
    return base::Ok();
  };
  // Cleared under the token lock: a refresh in flight has stored its rotated token before the
  // read above, and none can store one after the clearing.
  base::Status cleared = impl_->o.tokens ? impl_->o.tokens->WithSessionLock(clear) : clear();
  if (!cleared) return cleared;
  if (!told.empty()) {
    // Outside the lock: a slow service must not hold up every other account call. The service
    // forgets the session if it can; signing out here does not depend on it.
    httpclient::Request req;
    req.method = "POST";
    req.url = impl_->o.base_url + "/auth/logout";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = OneMember("refresh", told);
    req.limits = ClientLimits();
    (void)httpclient::Do(base::Context::Background(), std::move(req));
  }
  // Also runs when there was nothing to clear, so a listener must cope with a call that brings no
  // change.
  impl_->SessionChanged();
  return base::Ok();
}

InstalledClient LoadInstalledClient(const std::string& dir) {
  InstalledClient c;
  if (dir.empty()) return c;
  // Reads at most 64 * 1024 = 65536 bytes. A failed read gives an empty client and a decoding
  // error is ignored, so callers must check the fields themselves.
  auto text = base::ReadFileLimited(std::filesystem::path(dir) / "google-client.json", 64 * 1024);
  if (!text) return c;
  (void)base::DecodeObject(*text, base::JsonKeys::kExact, [&](base::JsonIn& in) {
    in("client_id", c.client_id)("client_secret", c.client_secret);
  });
  return c;
}

}  // namespace dovrik::mirel
