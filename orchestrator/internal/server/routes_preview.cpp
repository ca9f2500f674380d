// GET /api/preview/probe: the page asks again whether a previewed address answers and may be
// shown in a frame.
#include "base/json.h"
#include "preview/probe.h"
#include "server/routes.h"

namespace dovrik::server {

namespace {

void handlePreviewProbe(ResponseWriter& w, Request& r) {
  auto url = preview::localPreviewURL(r.Query("url"));
  if (!url) {
    writeError(w, 400, url.error());
    return;
  }
  // The probe ends with the page's connection too.
  auto probe = preview::probePreviewURL(r.PeerContext(), *url);
  base::OrderedJson out;
  out["url"] = *url;
  out["reachable"] = probe.has_value();
  if (probe) {
    if (probe->status != 0) out["status"] = probe->status;
    if (!probe->refusal.empty()) out["refusal"] = probe->refusal;
  }
  writeJSON(w, 200, out);
}

}  // namespace

void RegisterPreviewRoutes(Router& router) {
  router.Add(
      {.methods = {"GET"},
       .pattern = "/api/preview/probe",
       .access = Access::kAnyToken,
       .handler = [](ResponseWriter& w, Request& r, const Params&) { handlePreviewProbe(w, r); }});
}

}  // namespace dovrik::server
