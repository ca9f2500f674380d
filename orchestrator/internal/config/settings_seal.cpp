#include "config/settings_seal.h"

#include <functional>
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
// one stands for the sealed text that could not be opened, if any. store gives the sealing key,
// asked for only when there is a value to seal; without one the value is left out and missing
// is set.
std::string SealOne(const std::function<const secretstore::Store*()>& store,
                    const std::string& value, const std::string* kept, std::string_view field,
                    bool& missing) {
  if (value.empty()) return kept ? *kept : std::string();
  if (secretstore::IsSealed(value)) return value;
  const secretstore::Store* key = store();
  if (key == nullptr) {
    missing = true;
    return "";
  }
  auto sealed = key->Seal(value, field);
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
    logging::Printf("secrets: 데이터 키를 열 수 없다(키를 다시 넣으면 새 키로 봉인한다) — {}",
                    opened.error().message());
    return nullptr;
  }
  st.store = *opened;
  return st.store;
}

std::string SecretsKind() {
  auto store = Secrets();
  return store ? store->Kind() : std::string("none");
}

// The key to seal with: the opened one, or, when the key file could not be read, a new one made
// after moving that file aside; nullptr (why in error) when no key can be had.
std::shared_ptr<const secretstore::Store> SealingSecrets(std::string& error) {
  if (auto store = Secrets()) return store;
  StoreState& st = SealState();
  std::lock_guard lock(st.mu);
  if (st.store) return st.store;
  auto made = secretstore::OpenForSealing(st.folder, secretstore::PlatformProtector());
  if (!made) {
    error = made.error().message();
    logging::Printf("secrets: 새 데이터 키도 만들 수 없어 키를 저장하지 않는다 — {}", error);
    return nullptr;
  }
  logging::Printf("secrets: 읽을 수 없던 데이터 키 파일을 옮겨 두고 새 키로 봉인한다");
  st.store = *made;
  return st.store;
}

base::Result<Settings> SealSettings(const Settings& s) {
  std::shared_ptr<const secretstore::Store> holder;
  bool asked = false;
  std::string why;
  auto store = [&]() -> const secretstore::Store* {
    if (!asked) {
      asked = true;
      holder = SealingSecrets(why);
    }
    return holder.get();
  };
  bool missing = false;
  Settings out = s;
  out.deepseek_api_key = SealOne(store, s.deepseek_api_key, Find(s.kept_sealed, "deepseek_api_key"),
                                 kSealDeepSeek, missing);
  out.tavily_api_key =
      SealOne(store, s.tavily_api_key, Find(s.kept_sealed, "tavily_api_key"), kSealTavily, missing);
  out.mirel_refresh_token =
      SealOne(store, s.mirel_refresh_token, Find(s.kept_sealed, "mirel_refresh_token"),
              kSealMirelRefresh, missing);
  if (s.providers) {
    for (auto& p : *out.providers) {
      for (auto& k : p.keys) {
        k.key = SealOne(store, k.key, k.kept_sealed.empty() ? nullptr : &k.kept_sealed,
                        kSealProviderKey, missing);
      }
    }
  }
  for (auto& m : out.mcp_servers) {
    for (auto& [name, value] : m.env)
      value = SealOne(store, value, Find(m.kept_sealed_env, name), kSealMCP, missing);
    for (auto& [name, value] : m.headers) {
      value = SealOne(store, value, Find(m.kept_sealed_headers, name), kSealMCP, missing);
    }
  }
  if (missing) {
    return base::Fail(
        base::Error("API 키와 비밀 값을 암호화할 데이터 키(secret.key)를 읽지도 새로 만들지도 못해 "
                    "저장하지 않았어요 — 설정 폴더의 권한을 확인해 주세요 (" +
                    why + ")"));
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
