// The routes of the account's own data and the plan, answered from the values a test set.
#include "fake_mirel.h"

namespace dovrik::fakes {
namespace {

using json = nlohmann::json;

// Gives the fallback when the test set no value. A value set to null counts as unset too, so
// setting null brings the default answer back.
json OrDefault(json v, json fallback) { return v.is_null() ? std::move(fallback) : v; }

// A handler of an account route: recorded, scripted or answered for a live access token.
template <class F>
auto AccountRoute(FakeMirel& f, F answer) {
  return [&f, answer](const httplib::Request& req, httplib::Response& res) {
    // Begin comes before the token check, so a request is recorded even when it ends in 401, and a
    // scripted step is played even without a live token.
    if (auto step = f.Begin(req, MirelAuth::kAccount)) return f.Answer(*step, res);
    auto who = f.AccountOf(req);
    if (!who) return FakeMirel::Unauthorized(res);
    answer(req, res, *who);
  };
}

}  // namespace

// Runs from the FakeMirel constructor, before the server starts. The handlers keep a reference to
// f, so f must outlive the running server; its destructor stops the server first.
void RegisterAccountRoutes(FakeMirel& f) {
  f.http().Get("/client/version", [&f](const httplib::Request& req, httplib::Response& res) {
    // The version check needs only the device headers, so no account is looked up and it answers
    // before sign-in.
    if (auto step = f.Begin(req, MirelAuth::kDevice)) return f.Answer(*step, res);
    FakeMirel::Json(res, 200, OrDefault(f.Get("version"), {{"enforced", false}, {"status", "ok"}}));
  });
  f.http().Get("/auth/me", AccountRoute(f, [&f](const httplib::Request&, httplib::Response& res,
                                                const FakeMirel::Account& who) {
                 FakeMirel::Json(res, 200,
                                 OrDefault(f.Get("profile:" + who.email),
                                           {{"callname", ""}, {"instructions", ""}}));
               }));
  f.http().Patch(
      "/auth/me", AccountRoute(f, [&f](const httplib::Request& req, httplib::Response& res,
                                       const FakeMirel::Account& who) {
        json in = json::parse(req.body, nullptr, false);
        // A body that fails to parse becomes a discarded value instead of throwing, and is no
        // object. That test must come first, since value() throws on anything else. A missing
        // field reads as null, fails is_string and gives 422, so both fields are required.
        if (!in.is_object() || !in.value("callname", json()).is_string() ||
            !in.value("instructions", json()).is_string()) {
          return FakeMirel::Json(res, 422, {{"detail", "invalid profile"}});
        }
        // Only these two fields are kept; anything else the client sent is dropped from the stored
        // profile and from the answer.
        json stored = {{"callname", in["callname"]}, {"instructions", in["instructions"]}};
        f.Set("profile:" + who.email, stored);
        FakeMirel::Json(res, 200, stored);
      }));
  f.http().Post(
      "/client/report", AccountRoute(f, [&f](const httplib::Request&, httplib::Response& res,
                                             const FakeMirel::Account&) {
        // Begin has already recorded this request, so the first report gets id 1. Reports that
        // were refused or answered by a script count too: after one 401, the next stored report
        // gets id 2.
        FakeMirel::Json(res, 200,
                        {{"stored", true},
                         {"id", static_cast<int64_t>(f.RequestsTo("/client/report").size())}});
      }));
  f.http().Get("/plan/models", AccountRoute(f, [&f](const httplib::Request&, httplib::Response& res,
                                                    const FakeMirel::Account&) {
                 FakeMirel::Json(res, 200, OrDefault(f.Get("models"), {{"models", json::array()}}));
               }));
  f.http().Get("/plan/usage", AccountRoute(f, [&f](const httplib::Request&, httplib::Response& res,
                                                   const FakeMirel::Account&) {
                 // By default nothing is spent of a weekly cap of 100000, which at 1000
                 // milli-credits per dollar comes to 100 dollars.
                 FakeMirel::Json(res, 200,
                                 OrDefault(f.Get("usage"),
                                           {{"unlimited", false},
                                            {"week", {{"cap_milli", 100000}, {"spent_milli", 0}}},
                                            {"pricing", {{"milli_credits_per_usd", 1000}}}}));
               }));
  f.http().Get("/plan/subscription",
               AccountRoute(f, [&f](const httplib::Request&, httplib::Response& res,
                                    const FakeMirel::Account&) {
                 FakeMirel::Json(
                     res, 200,
                     OrDefault(f.Get("subscription"),
                               {{"plan", "free"}, {"amount", nullptr}, {"subscription", nullptr}}));
               }));
  f.http().Post(
      "/subscribe/link", AccountRoute(f, [&f](const httplib::Request&, httplib::Response& res,
                                              const FakeMirel::Account&) {
        // The double braces make an object with one member; with single braces nlohmann::json
        // would build an array of two strings.
        FakeMirel::Json(res, 200,
                        OrDefault(f.Get("link"), {{"url", "https://billing.example.com/manage"}}));
      }));
  f.http().Post(
      "/v1/documents", AccountRoute(f, [](const httplib::Request& req, httplib::Response& res,
                                          const FakeMirel::Account&) {
        json in = json::parse(req.body, nullptr, false);
        // A body that is no JSON object leaves the format empty, which the next check refuses with
        // 400.
        std::string format = in.is_object() ? in.value("format", "") : "";
        if (format != "docx" && format != "pptx") {
          return FakeMirel::Json(res, 400, {{"detail", "unsupported format"}});
        }
        // The smallest ZIP container: an empty archive's end record.
        std::string zip("PK\x05\x06", 4);
        // The 4 signature bytes and 18 zeros make the 22 bytes of an end record with no entries
        // and no comment.
        zip.append(18, '\0');
        res.set_header("X-Mirel-Doc-Note", "hosted");
        // Only docx and pptx get this far, so the second branch is always pptx.
        res.set_content(zip, format == "docx" ? "application/vnd.openxmlformats-officedocument."
                                                "wordprocessingml.document"
                                              : "application/vnd.openxmlformats-officedocument."
                                                "presentationml.presentation");
      }));
}

}  // namespace dovrik::fakes
