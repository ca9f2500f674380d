// Model discovery as the page sees it: the per-provider views the settings replies carry and
// POST /api/models/discover, which checks one provider again at once.
#include "base/jsonscan.h"
#include "config/catalog.h"
#include "discovery/refresh.h"
#include "server/routes.h"

namespace dovrik::server {
namespace {

// The request names one provider; nothing larger is needed.
constexpr std::size_t kDiscoverBodyLimit = 4096;

// One JSON value and nothing after it but white space.
base::Result<base::Json> OneValue(std::string_view body) {
  base::JsonScanner scan(body);
  if (scan.SkipValue()) {
    scan.Space();
    if (!scan.AtEnd()) return base::Fail(base::Error("trailing data"));
  }
  return base::ParseJson(body);
}

void handleModelsDiscover(const DiscoveryDeps& d, ResponseWriter& w, Request& r) {
  if (!d.store) {
    writeError(w, 501, "모델 조회가 이 빌드에서 비활성이에요");
    return;
  }
  auto body = r.Body(kDiscoverBodyLimit);
  if (!body) {
    writeError(w, 400, "invalid body: " + body.error().message());
    return;
  }
  auto j = OneValue(*body);
  if (!j) {
    writeError(w, 400, "invalid body: " + j.error().message());
    return;
  }
  std::string provider;
  if (j->is_object()) {
    if (auto it = j->find("provider"); it != j->end() && !it->is_null()) {
      if (!it->is_string()) {
        writeError(w, 400, "invalid body: provider: not a text");
        return;
      }
      provider = *it;
    }
  } else if (!j->is_null()) {
    writeError(w, 400, "invalid body: the body is not a JSON object");
    return;
  }
  if (config::CatalogProviderByID(provider) == nullptr) {
    writeError(w, 400, "알 수 없는 공급자예요");
    return;
  }
  auto settings = config::LoadSettings();
  if (!settings) {
    writeError(w, 500, "read settings: " + settings.error().message());
    return;
  }
  std::string key = settings->PrimaryKey(provider);
  if (key.empty()) {
    writeError(w, 409, "이 공급자에 저장된 키가 없어요");
    return;
  }
  // The page closing the connection does not cut the check short; the store's own time limit
  // bounds it.
  std::string base = d.base_url ? d.base_url(provider) : "";
  d.store->Refresh(base::WithoutCancel(r.ctx), provider, base, key);
  base::OrderedJson reply = base::OrderedJson::object();
  reply["discovery"] = *discoveryViews(d, *settings);
  writeJSON(w, 200, reply);
}

}  // namespace

std::optional<base::OrderedJson> discoveryViews(const DiscoveryDeps& d, const config::Settings& s) {
  if (!d.store) return std::nullopt;
  return discovery::ViewsJSON(discovery::ViewsFor(*d.store, s));
}

base::EventPtr refreshChangedKeys(const DiscoveryDeps& d, const config::Settings& before,
                                  const config::Settings& after) {
  base::Context ctx = d.base_context ? d.base_context() : base::Context::Background();
  return discovery::RefreshChangedKeys(d.store, ctx, before, after, d.base_url);
}

void RefreshStaleDiscovery(const DiscoveryDeps& d, const base::Context& ctx) {
  if (!d.store) return;
  discovery::RefreshStale(ctx, *d.store, d.base_url);
}

void RegisterDiscoveryRoutes(Router& router, DiscoveryDeps deps) {
  auto d = std::make_shared<const DiscoveryDeps>(std::move(deps));
  router.Add({.methods = {"POST"},
              .pattern = "/api/models/discover",
              .refusal = kUIOnlyChange,
              .handler = [d](ResponseWriter& w, Request& r, const Params&) {
                handleModelsDiscover(*d, w, r);
              }});
}

}  // namespace dovrik::server
