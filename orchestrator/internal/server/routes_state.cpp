// The page's small state routes: health, version, the download opener and the state snapshot.
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json.h"
#include "config/installkey.h"
#include "history/store.h"
#include "mirel/version.h"
#include "model/records.h"
#include "server/routes.h"

namespace dovrik::server {

namespace {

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
  // Only the service's own https address is opened, whatever the answer said.
  if (!mirel::DownloadOnService(v.download_url, d.mirel_base_url)) {
    writeError(w, 502, "내려받을 주소가 도브릭 서비스의 https 주소가 아니라 열지 않았어요");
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

// Each task's text in the list, kept while its stored record stays the same: records are never
// changed in place, so a task that was not updated needs no new encoding on the page's next poll.
struct TaskTexts {
  struct Kept {
    std::shared_ptr<const model::Task> task;
    std::string text;
  };
  std::mutex mu;
  std::unordered_map<std::string, Kept> by_id;
};

// The state as the page reads it, less its tag and closing brace.
std::string pageStateText(const StateDeps& d, TaskTexts& cache) {
  std::string running = d.runs ? d.runs->Running() : "";
  std::string pending = d.runs ? d.runs->PlanPending() : "";
  std::string out = "{\"tasks\":[";
  if (d.store) {
    auto tasks = d.store->Tasks();
    std::lock_guard lock(cache.mu);
    bool first = true;
    for (const auto& task : tasks) {
      auto& kept = cache.by_id[task->id];
      if (kept.task != task) {
        base::OrderedJson j;
        if (d.task_list_view) {
          j = d.task_list_view(*task);
        } else {
          to_json(j, *task);
        }
        kept = {task, base::DumpCompact(j)};
      }
      if (!first) out.push_back(',');
      first = false;
      out += kept.text;
    }
    // Deleted tasks leave the cache once it holds more than the list.
    if (cache.by_id.size() > tasks.size()) {
      std::unordered_set<std::string_view> live;
      for (const auto& task : tasks) live.insert(task->id);
      std::erase_if(cache.by_id, [&](const auto& kv) { return !live.contains(kv.first); });
    }
  }
  out.push_back(']');
  if (!running.empty()) out += ",\"running_task\":" + base::DumpCompact(base::OrderedJson(running));
  if (!pending.empty()) out += ",\"plan_pending\":" + base::DumpCompact(base::OrderedJson(pending));
  return out;
}

// A short name of the state that changes whenever the state does. The state answer carries it and
// so does the health answer: the idle page, which asks only for the health every few seconds, asks
// for the state itself when the two differ, so a change no event-stream frame announced still
// shows within one ping.
std::string pageStateTag(const std::string& text) {
  return fmt::format("{:016x}", std::hash<std::string>{}(text));
}

void handleState(const StateDeps& d, TaskTexts& cache, ResponseWriter& w) {
  std::string out = pageStateText(d, cache);
  out += ",\"state_tag\":\"" + pageStateTag(out) + "\"}\n";
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(out);
}

void handleHealth(const StateDeps& d, TaskTexts& cache, ResponseWriter& w) {
  base::OrderedJson body = base::OrderedJson::object();
  body["status"] = "ok";
  body["version"] = config::BuildVersion();
  body["state_tag"] = pageStateTag(pageStateText(d, cache));
  // The account status by its tag too: the idle page then asks for the status only once it changed.
  if (d.auth_status) body["auth_tag"] = pageStateTag(base::DumpCompact(d.auth_status()));
  writeJSON(w, 200, body);
}

}  // namespace

void RegisterStateRoutes(Router& router, StateDeps deps) {
  auto d = std::make_shared<const StateDeps>(std::move(deps));
  auto texts = std::make_shared<TaskTexts>();
  router.Add(
      {.pattern = "/api/health", .handler = [d, texts](ResponseWriter& w, Request&, const Params&) {
         handleHealth(*d, *texts, w);
       }});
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
              .handler = [d, texts](ResponseWriter& w, Request&, const Params&) {
                handleState(*d, *texts, w);
              }});
}

}  // namespace dovrik::server
