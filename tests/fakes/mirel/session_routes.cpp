// The session calls: signing in with a Google ID token, refreshing and signing out.
#include "fake_mirel.h"

namespace dovrik::fakes {
namespace {

using json = nlohmann::json;

// Gives "" alike for a body that is not JSON, a body that is not an object, a missing key and a
// value that is not a string. With exceptions off, a failed parse yields a discarded value, which
// fails is_object(), so a bad body does not throw out of the handler.
std::string Member(const httplib::Request& req, const char* key) {
  json j = json::parse(req.body, nullptr, false);
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

}  // namespace

void RegisterSessionRoutes(FakeMirel& f) {
  f.http().Post("/auth/google", [&f](const httplib::Request& req, httplib::Response& res) {
    if (auto step = f.Begin(req, MirelAuth::kSession)) return f.Answer(*step, res);
    FakeMirel::Account who;
    std::string refusal;
    std::string refresh = f.SignInGoogle(Member(req, "idToken"), who, refusal);
    // An empty refresh token is how SignInGoogle reports a refusal; the reason is then in refusal.
    if (refresh.empty()) return FakeMirel::Json(res, 401, {{"detail", refusal}});
    FakeMirel::Json(res, 200,
                    {{"access", f.NewAccess(who)},
                     {"refresh", refresh},
                     {"user", {{"name", who.name}, {"email", who.email}}}});
  });
  f.http().Post("/auth/refresh", [&f](const httplib::Request& req, httplib::Response& res) {
    // A scripted step returns before TakeRefresh runs, so the presented token is not spent by a
    // scripted answer.
    if (auto step = f.Begin(req, MirelAuth::kSession)) return f.Answer(*step, res);
    std::string rotated;
    auto who = f.TakeRefresh(Member(req, "refresh"), rotated);
    if (!who) return FakeMirel::Json(res, 401, {{"detail", "refresh token revoked"}});
    FakeMirel::Json(res, 200, {{"access", f.NewAccess(*who)}, {"refresh", rotated}});
  });
  f.http().Post("/auth/logout", [&f](const httplib::Request& req, httplib::Response& res) {
    if (auto step = f.Begin(req, MirelAuth::kSession)) return f.Answer(*step, res);
    // The result is dropped: an unknown or already retired token gets the same 200 as a live one.
    f.RetireRefresh(Member(req, "refresh"));
    FakeMirel::Json(res, 200, {{"ok", true}});
  });
}

}  // namespace dovrik::fakes
