// The page's side of the decision gate: what is open for a task, and the user's answer.
#include <string>

#include "base/json.h"
#include "gate/gate.h"
#include "model/records.h"
#include "server/routes.h"

namespace dovrik::server {

namespace {

// An answer is a choice, a note and an id: far below this.
constexpr std::size_t kDecisionBodyLimit = 1 << 20;

struct DecisionRequest {
  std::string choice;
  std::string note;
  std::string permission_id;
};

void handleGate(const gate::RestGate& g, ResponseWriter& w, const Params& p) {
  std::string_view id = p.Get("id");
  auto open = g.PendingDetail(id);
  if (!open) {
    // Nothing open is the usual answer of the page's poll, not a failure.
    w.WriteHeader(204);
    return;
  }
  base::OrderedJson j = base::OrderedJson::object();
  j["reason"] = open->reason;
  j["turn"] = open->turn;
  if (open->permission) {
    base::OrderedJson perm;
    to_json(perm, *open->permission);
    j["permission"] = std::move(perm);
  }
  if (std::int64_t waiting = g.Waiting(); waiting != 0) j["waiting"] = waiting;
  writeJSON(w, 200, j);
}

void handleDecision(gate::RestGate& g, const std::function<bool(const Request&)>& ui,
                    ResponseWriter& w, Request& r, const Params& p) {
  auto body =
      ReadBodyOrRefuse(w, r, kDecisionBodyLimit, "invalid body: 승인 요청이 너무 커요(1 MiB까지)");
  if (!body) return;
  DecisionRequest req;
  auto decoded = base::DecodeObject(*body, base::JsonKeys::kFold, [&](base::JsonIn& in) {
    in("choice", req.choice)("note", req.note)("permission_id", req.permission_id);
  });
  if (!decoded) {
    writeError(w, 400, "invalid body: " + decoded.error().message());
    return;
  }
  auto st = g.ResolveAuthorized(p.Get("id"), req.choice, req.note, ui && ui(r), req.permission_id);
  if (!st) {
    writeError(w, st.error().Is(gate::ErrUIOnly()) ? 403 : 409, st.error());
    return;
  }
  writeJSON(w, 200, base::OrderedJson{{"status", "accepted"}});
}

}  // namespace

void RegisterGateRoutes(Router& router, std::shared_ptr<gate::RestGate> g,
                        std::function<bool(const Request&)> ui) {
  router.Add(
      {.methods = {"GET"},
       .pattern = "/api/tasks/{id}/gate",
       .refusal = kUIOnlyDecision,
       .handler = [g](ResponseWriter& w, Request&, const Params& p) { handleGate(*g, w, p); }});
  router.Add({.methods = {"POST"},
              .pattern = "/api/tasks/{id}/decision",
              .refusal = kUIOnlyDecision,
              .handler = [g, ui](ResponseWriter& w, Request& r, const Params& p) {
                handleDecision(*g, ui, w, r, p);
              }});
}

}  // namespace dovrik::server
