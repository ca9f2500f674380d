// The page's small state routes: health, version, the download opener and the state snapshot.
#include "base/json.h"
#include "config/installkey.h"
#include "history/store.h"
#include "model/records.h"
#include "server/routes.h"

namespace dovrik::server {

base::OrderedJson VersionInfo::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["current"] = current;
  j["status"] = status;
  if (!target.empty()) j["target"] = target;
  if (!download_url.empty()) j["download_url"] = download_url;
  j["enforced"] = enforced;
  return j;
}

namespace {

void handleHealth(ResponseWriter& w) {
  base::OrderedJson body = base::OrderedJson::object();
  body["status"] = "ok";
  body["version"] = config::BuildVersion();
  writeJSON(w, 200, body);
}

VersionInfo fetchVersion(const StateDeps& d, const base::Context& ctx) {
  if (!d.mirel_base_url.empty() && d.fetch_version) return d.fetch_version(ctx, d.mirel_base_url);
  VersionInfo v;
  v.current = config::BuildVersion();
  v.status = "unknown";
  return v;
}

void handleVersionOpen(const StateDeps& d, ResponseWriter& w, Request& r) {
  if (d.mirel_base_url.empty() || !d.open_url) {
    writeError(w, 503, "다운로드 주소를 확인할 수 없습니다");
    return;
  }
  VersionInfo v = fetchVersion(d, r.ctx);
  if (v.download_url.empty()) {
    writeError(w, 503, "아직 내려받을 곳이 준비되지 않았습니다");
    return;
  }
  if (!d.open_url(v.download_url)) {
    writeError(w, 500, "브라우저를 열지 못했습니다");
    return;
  }
  base::OrderedJson body = base::OrderedJson::object();
  body["opened"] = v.download_url;
  writeJSON(w, 200, body);
}

void handleState(const StateDeps& d, ResponseWriter& w) {
  std::string running = d.runs->Running();
  std::string pending = d.runs->PlanPending();
  base::OrderedJson body = base::OrderedJson::object();
  base::OrderedJson tasks = base::OrderedJson::array();
  if (d.store) {
    for (const auto& task : d.store->Tasks()) {
      if (d.task_list_view) {
        tasks.push_back(d.task_list_view(*task));
      } else {
        base::OrderedJson j;
        to_json(j, *task);
        tasks.push_back(std::move(j));
      }
    }
  }
  body["tasks"] = std::move(tasks);
  if (!running.empty()) body["running_task"] = running;
  if (!pending.empty()) body["plan_pending"] = pending;
  writeJSON(w, 200, body);
}

}  // namespace

void RegisterStateRoutes(Router& router, StateDeps deps) {
  auto d = std::make_shared<const StateDeps>(std::move(deps));
  router.Add({.pattern = "/api/health",
              .handler = [](ResponseWriter& w, Request&, const Params&) { handleHealth(w); }});
  router.Add({.methods = {"GET"},
              .pattern = "/api/version",
              .handler = [d](ResponseWriter& w, Request& r, const Params&) {
                writeJSON(w, 200, fetchVersion(*d, r.ctx).ToJson());
              }});
  router.Add({.methods = {"POST"},
              .pattern = "/api/version/open",
              .handler = [d](ResponseWriter& w, Request& r, const Params&) {
                handleVersionOpen(*d, w, r);
              }});
  router.Add({.methods = {"GET"},
              .pattern = "/api/state",
              .handler = [d](ResponseWriter& w, Request&, const Params&) { handleState(*d, w); }});
}

}  // namespace dovrik::server
