/*
 * Decides from the settings which provider results the store keeps and which lists are asked for
 * again. Both refreshes first prune providers that have no key, then hand the chosen ids to the
 * store together with callbacks for key and address. RefreshStale holds its caller until that
 * ends, while RefreshChangedKeys works on a detached thread and reports through an event.
 */
#include "discovery/refresh.h"

#include <thread>

#include "config/catalog.h"

namespace dovrik::discovery {

BaseURLFunc ProviderBaseURL(std::string deepseek_base_url) {
  // The function owns its copy of the address, so it can outlive this call.
  return [deepseek = std::move(deepseek_base_url)](const std::string& provider) -> std::string {
    if (provider == "deepseek") return deepseek;
    const auto* p = config::CatalogProviderByID(provider);
    return p ? p->ChatBaseURL : "";
  };
}

bool Supported(std::string_view provider) { return FetcherFor(provider) != nullptr; }

std::vector<std::string> KeyedProviders(const config::Settings& s) {
  std::vector<std::string> out;
  for (const auto& p : config::Catalog()) {
    if (!s.PrimaryKey(p.id).empty()) out.push_back(p.id);
  }
  return out;
}

Keyed KeyedSet(const config::Settings& s) {
  auto list = KeyedProviders(s);
  return Keyed(list.begin(), list.end());
}

std::map<std::string, View> ViewsFor(const Store& store, const config::Settings& s) {
  return Views(store.Snapshot(), KeyedSet(s));
}

base::OrderedJson ViewsJSON(const std::map<std::string, View>& views) {
  base::OrderedJson j = base::OrderedJson::object();
  for (const auto& [id, v] : views) j[id] = ToJSON(v);
  return j;
}

void RefreshStale(const base::Context& ctx, Store& store, const BaseURLFunc& base_of) {
  auto settings = config::LoadSettings();
  if (!settings) return;
  store.Prune(KeyedSet(*settings));
  std::vector<std::string> stale;
  for (const auto& id : KeyedProviders(*settings)) {
    if (Supported(id) && store.Stale(id)) stale.push_back(id);
  }
  store.RefreshAll(
      ctx, stale, [&](const std::string& id) { return settings->PrimaryKey(id); }, base_of);
}

base::EventPtr RefreshChangedKeys(std::shared_ptr<Store> store, const base::Context& ctx,
                                  const config::Settings& before, const config::Settings& after,
                                  BaseURLFunc base_of) {
  auto done = std::make_shared<base::Event>();
  // Without a store there is nothing to check, but the event must still fire or a waiter would
  // hang.
  if (!store) {
    done->Fire();
    return done;
  }
  store->Prune(KeyedSet(after));
  std::vector<std::string> changed;
  for (const auto& p : config::Catalog()) {
    std::string key = after.PrimaryKey(p.id);
    // A removed key is no change to check, since the prune above has dealt with it. Going from "a"
    // to "b" or from no key to "b" is.
    if (!key.empty() && key != before.PrimaryKey(p.id) && Supported(p.id)) changed.push_back(p.id);
  }
  if (changed.empty()) {
    done->Fire();
    return done;
  }
  // The detached thread outlives this call, so it holds the store and its own copies of ctx and
  // after; references to the parameters would dangle.
  std::thread([store = std::move(store), ctx, after, changed = std::move(changed),
               base_of = std::move(base_of), done] {
    store->RefreshAll(
        ctx, changed, [&](const std::string& id) { return after.PrimaryKey(id); }, base_of);
    done->Fire();
  }).detach();
  return done;
}

}  // namespace dovrik::discovery
