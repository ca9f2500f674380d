#include "config/settings_seal.h"

#include <mutex>

#include "logging/log.h"
#include "platform/userdir.h"
#include "secretstore/secretstore.h"

namespace dovrik::config {
namespace {

struct StoreState {
  std::mutex mu;
  bool opened = false;
  std::string folder;
  std::shared_ptr<const secretstore::Store> store;
};

StoreState& SealState() {
  static StoreState state;
  return state;
}

// One value for the file: a non-empty value is sealed (it replaces whatever was there); an empty
// one stands for the sealed text that could not be opened, if any.
std::string SealOne(const secretstore::Store* store, const std::string& value,
                    const std::string* kept, std::string_view field) {
  if (value.empty()) return kept ? *kept : std::string();
  if (store == nullptr) return value;
  auto sealed = store->Seal(value, field);
  if (!sealed) {
    logging::Printf("secrets: 봉인 실패({}) — 값을 비운다: {}", field, sealed.error().message());
    return "";
  }
  return *sealed;
}

const std::string* Find(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() || it->second.empty() ? nullptr : &it->second;
}

// Opens value in place; on failure empties it, records its sealed text in kept and counts it.
void OpenOne(const secretstore::Store* store, std::string& value, std::string_view field,
             const std::function<void(std::string)>& keep, int& failed) {
  if (!secretstore::IsSealed(value)) return;
  auto plain = secretstore::Unseal(store, value, field);
  if (plain) {
    value = std::move(*plain);
    return;
  }
  keep(std::move(value));
  value.clear();
  ++failed;
}

}  // namespace

std::shared_ptr<const secretstore::Store> Secrets() {
  std::string folder = platform::UserConfigDir();
  StoreState& st = SealState();
  std::lock_guard lock(st.mu);
  if (st.opened && st.folder == folder) return st.store;
  st.opened = true;
  st.folder = folder;
  st.store.reset();
  auto opened = secretstore::Open(folder);
  if (!opened) {
    logging::Printf("secrets: 자격증명 암호화 없음(평문 저장) — {}", opened.error().message());
    return nullptr;
  }
  st.store = *opened;
  return st.store;
}

std::string SecretsKind() {
  auto store = Secrets();
  return store ? store->Kind() : std::string("none");
}

Settings SealSettings(const Settings& s) {
  auto holder = Secrets();
  const secretstore::Store* store = holder.get();
  Settings out = s;
  out.deepseek_api_key =
      SealOne(store, s.deepseek_api_key, Find(s.kept_sealed, "deepseek_api_key"), kSealDeepSeek);
  out.tavily_api_key =
      SealOne(store, s.tavily_api_key, Find(s.kept_sealed, "tavily_api_key"), kSealTavily);
  out.mirel_refresh_token = SealOne(store, s.mirel_refresh_token,
                                    Find(s.kept_sealed, "mirel_refresh_token"), kSealMirelRefresh);
  if (s.providers) {
    for (auto& p : *out.providers) {
      for (auto& k : p.keys) {
        k.key = SealOne(store, k.key, k.kept_sealed.empty() ? nullptr : &k.kept_sealed,
                        kSealProviderKey);
      }
    }
  }
  for (auto& m : out.mcp_servers) {
    for (auto& [name, value] : m.env)
      value = SealOne(store, value, Find(m.kept_sealed_env, name), kSealMCP);
    for (auto& [name, value] : m.headers) {
      value = SealOne(store, value, Find(m.kept_sealed_headers, name), kSealMCP);
    }
  }
  return out;
}

void UnsealSettings(Settings& s) {
  auto holder = Secrets();
  const secretstore::Store* store = holder.get();
  int failed = 0;
  auto top = [&](std::string& value, std::string_view field) {
    OpenOne(
        store, value, field,
        [&](std::string t) { s.kept_sealed[std::string(field)] = std::move(t); }, failed);
  };
  top(s.deepseek_api_key, kSealDeepSeek);
  top(s.tavily_api_key, kSealTavily);
  top(s.mirel_refresh_token, kSealMirelRefresh);
  if (s.providers) {
    for (auto& p : *s.providers) {
      for (auto& k : p.keys) {
        OpenOne(
            store, k.key, kSealProviderKey, [&](std::string t) { k.kept_sealed = std::move(t); },
            failed);
      }
    }
  }
  for (auto& m : s.mcp_servers) {
    for (auto& [name, value] : m.env) {
      OpenOne(
          store, value, kSealMCP, [&](std::string t) { m.kept_sealed_env[name] = std::move(t); },
          failed);
    }
    for (auto& [name, value] : m.headers) {
      OpenOne(
          store, value, kSealMCP,
          [&](std::string t) { m.kept_sealed_headers[name] = std::move(t); }, failed);
    }
  }
  if (failed > 0) {
    logging::Printf("secrets: 자격증명 {}건을 풀지 못해 비웠다 — 다시 입력·로그인이 필요하다",
                    failed);
  }
}

}  // namespace dovrik::config
