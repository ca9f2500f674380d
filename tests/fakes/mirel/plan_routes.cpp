// The routes behind the page's plan, payment and device views, each answered from the value a
// test set under its name (or a small default) for a live access token; the tier list needs no
// token.
#include "fake_mirel.h"

namespace dovrik::fakes {
namespace {

using json = nlohmann::json;

struct PlanRoute {
  const char* method;
  const char* pattern;  // httplib pattern on the service's paths
  const char* value;    // the name the answer is set under
  json fallback;
};

}  // namespace

void RegisterPlanRoutes(FakeMirel& f) {
  const std::vector<PlanRoute> routes = {
      {"GET", "/plan/payments", "payments", {{"payments", json::array()}}},
      {"GET", "/plan/checkout/preview", "checkout_preview", {{"amount", 0}}},
      {"POST",
       "/plan/checkout",
       "checkout",
       {{"url", "https://groble.im/checkout/1"}, {"amount", 0}, {"direction", "upgrade"}}},
      {"GET",
       "/plan/groble",
       "groble",
       {{"orderLookupUrl", "https://groble.im/orders"},
        {"guestLookupUrl", "https://groble.im/guest"}}},
      {"POST", "/plan/groble/refund", "refund", {{"status", "refunded"}}},
      {"GET", "/device", "devices", {{"devices", json::array()}}},
      {"POST", "/device/verify/resend", "device_resend", {{"status", "sent"}}},
      {"POST", "/device/verify/confirm", "device_confirm", {{"status", "verified"}}},
      {"DELETE", R"(/device/([^/]+))", "device_delete", {{"status", "deleted"}}},
  };
  for (const auto& r : routes) {
    std::string value = r.value;
    json fallback = r.fallback;
    auto handler = [&f, value, fallback](const httplib::Request& req, httplib::Response& res) {
      if (auto step = f.Begin(req, MirelAuth::kAccount)) return f.Answer(*step, res);
      if (!f.AccountOf(req)) return FakeMirel::Unauthorized(res);
      json answer = f.Get(value);
      if (answer.is_null()) answer = fallback;
      // A checkout answers for the plan it was asked about unless a test said otherwise.
      json in = json::parse(req.body, nullptr, false);
      if (answer.is_object() && !answer.contains("plan") && in.is_object() && in.contains("plan")) {
        answer["plan"] = in["plan"];
      }
      FakeMirel::Json(res, 200, answer);
    };
    std::string m = r.method;
    if (m == "GET") f.http().Get(r.pattern, handler);
    if (m == "POST") f.http().Post(r.pattern, handler);
    if (m == "DELETE") f.http().Delete(r.pattern, handler);
  }
  f.http().Get("/subscribe/config", [&f](const httplib::Request& req, httplib::Response& res) {
    if (auto step = f.Begin(req, MirelAuth::kSession)) return f.Answer(*step, res);
    json tiers = f.Get("tiers");
    FakeMirel::Json(res, 200, tiers.is_null() ? json({{"tiers", json::array()}}) : tiers);
  });
}

}  // namespace dovrik::fakes
