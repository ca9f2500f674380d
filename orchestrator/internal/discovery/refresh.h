// What the process does with the store around the settings: which providers are keyed, the
// views for a settings value, the refresh of stale results at start-up and the refresh of
// providers whose key a save changed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/event.h"
#include "config/settings.h"
#include "discovery/store.h"

namespace dovrik::discovery {

// The address a provider's list is asked at: the configured DeepSeek base URL for "deepseek",
// the catalog's chat base URL for the others, "" for ids outside the catalog.
using BaseURLFunc = std::function<std::string(const std::string& provider)>;
BaseURLFunc ProviderBaseURL(std::string deepseek_base_url);

// A fetcher exists for the provider.
bool Supported(std::string_view provider);

// Catalog providers whose first key is not empty, in catalog order.
std::vector<std::string> KeyedProviders(const config::Settings& s);
Keyed KeyedSet(const config::Settings& s);

// The views of the keyed providers of s.
std::map<std::string, View> ViewsFor(const Store& store, const config::Settings& s);
base::OrderedJson ViewsJSON(const std::map<std::string, View>& views);

// Start-up: prune to the keyed providers of the stored settings and check the stale ones. An
// unreadable settings file does nothing. Returns when the checks ended.
void RefreshStale(const base::Context& ctx, Store& store, const BaseURLFunc& base_of);

// After a save: prune to the keyed providers of after and check, on a thread of its own under
// ctx, every supported provider whose first key is new or replaced. The signal fires when those
// checks ended (at once when there are none).
base::EventPtr RefreshChangedKeys(std::shared_ptr<Store> store, const base::Context& ctx,
                                  const config::Settings& before, const config::Settings& after,
                                  BaseURLFunc base_of);

}  // namespace dovrik::discovery
