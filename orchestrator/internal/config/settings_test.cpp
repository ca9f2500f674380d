#include "config/settings.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "config/settings_request.h"
#include "config/settings_seal.h"
#include "secretstore/secretstore.h"
#include "testkit/env.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"
#include "testkit/unprivileged.h"

namespace dovrik::config {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::TempConfigHome;

mode_t SettingsFileMode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

base::OrderedJson FileJSON(const TempConfigHome& h) {
  auto j = base::ParseOrderedJson(h.ReadSettings());
  EXPECT_TRUE(j.has_value());
  return j ? *j : base::OrderedJson();
}

// A store under a key this installation does not have: its values can never be opened here.
const secretstore::Store& Foreign() {
  static secretstore::Store s(std::string(secretstore::kKeySize, 'f'), "file");
  return s;
}

std::string SealForeign(std::string_view v, std::string_view field) {
  return *Foreign().Seal(v, field);
}

ProviderConfig Provider(std::string id, std::vector<std::pair<std::string, std::string>> keys) {
  ProviderConfig p{std::move(id), {}};
  for (auto& [n, k] : keys) p.keys.push_back(ProviderKey{n, k, ""});
  return p;
}

TEST(Settings, MissingFileLoadsEmptyAndFirstUpdateCreatesIt) {
  TempConfigHome h;
  auto loaded = LoadSettings();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, Settings{});
  EXPECT_FALSE(fs::exists(h.dir()));

  auto saved = UpdateSettings([](Settings& s) { s.repo_dir = "/work/folder"; });
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->repo_dir, "/work/folder");
  EXPECT_EQ(SettingsFileMode(h.dir()), 0700u);
  EXPECT_EQ(SettingsFileMode(h.settings()), 0600u);
  EXPECT_EQ(h.ReadSettings(), "{\n  \"repo_dir\": \"/work/folder\"\n}");
  EXPECT_EQ(LoadSettings()->repo_dir, "/work/folder");
}

TEST(Settings, EverySecretIsSealedOnDiskAndOpensBack) {
  TempConfigHome h;
  auto saved = UpdateSettings([](Settings& s) {
    s.deepseek_api_key = "sk-deep-3";
    s.tavily_api_key = "tvly-secret-1";
    s.mirel_refresh_token = "refresh-secret-2";
    s.install_key = "install-plain";
    s.mirel_nickname = "닉네임";
    s.providers = {Provider("deepseek", {{"기본 키", "sk-deep-3"}}),
                   Provider("openai", {{"a", "sk-oa-4"}})};
    MCPServer m;
    m.name = "srv";
    m.type = "local";
    m.command = {"npx", "srv"};
    m.env = {{"TOKEN", "env-secret-5"}};
    m.headers = {{"Authorization", "Bearer hdr-secret-6"}};
    m.enabled = true;
    s.mcp_servers = {m};
  });
  ASSERT_TRUE(saved) << saved.error().message();
  // The caller's copy keeps the plain values.
  EXPECT_EQ(saved->tavily_api_key, "tvly-secret-1");
  EXPECT_EQ(saved->deepseek_api_key, "sk-deep-3");

  std::string text = h.ReadSettings();
  for (const char* plain : {"tvly-secret-1", "refresh-secret-2", "sk-deep-3", "sk-oa-4",
                            "env-secret-5", "hdr-secret-6"}) {
    EXPECT_THAT(text, Not(HasSubstr(plain)));
  }
  base::OrderedJson j = FileJSON(h);
  std::vector<std::pair<std::string, std::size_t>> sealed = {
      {j["deepseek_api_key"], 9},
      {j["tavily_api_key"], 13},
      {j["mirel_refresh_token"], 16},
      {j["providers"][0]["keys"][0]["key"], 9},
      {j["providers"][1]["keys"][0]["key"], 7},
      {j["mcp_servers"][0]["env"]["TOKEN"], 12},
      {j["mcp_servers"][0]["headers"]["Authorization"], 19},
  };
  for (const auto& [value, plain_len] : sealed) {
    ASSERT_THAT(value, StartsWith("enc:v1:"));
    auto raw = base::Base64DecodeStrict(std::string_view(value).substr(7));
    ASSERT_TRUE(raw) << value;
    EXPECT_EQ(raw->size(), 12 + plain_len + 16) << value;
  }
  EXPECT_EQ(j["install_key"], "install-plain");
  EXPECT_EQ(j["mirel_nickname"], "닉네임");
  EXPECT_EQ(j["mcp_servers"][0]["enabled"], true);
  EXPECT_FALSE(j["mcp_servers"][0].contains("timeout"));

  auto loaded = LoadSettings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *saved);
}

// Where no data key can be had (no folder to keep it in), sealing refuses every secret in Korean,
// naming none of the values, rather than giving them back in clear for the file.
TEST(Settings, WithoutADataKeyNoSecretIsGivenBackInClear) {
  testkit::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  testkit::ScopedEnv home("HOME", std::nullopt);
  const std::vector<std::string> plains = {"sk-deep-nokey-1", "tvly-nokey-2", "refresh-nokey-3",
                                           "sk-oa-nokey-4",   "env-nokey-5",  "hdr-nokey-6"};
  Settings s;
  s.deepseek_api_key = plains[0];
  s.tavily_api_key = plains[1];
  s.mirel_refresh_token = plains[2];
  s.providers = {Provider("openai", {{"a", plains[3]}})};
  MCPServer m;
  m.name = "srv";
  m.env = {{"TOKEN", plains[4]}};
  m.headers = {{"Authorization", plains[5]}};
  s.mcp_servers = {m};
  auto sealed = SealSettings(s);
  ASSERT_FALSE(sealed) << "a secret would be stored without its seal";
  EXPECT_THAT(sealed.error().message(), HasSubstr("데이터 키(secret.key)를 읽지도 새로 만들지도"));
  for (const auto& plain : plains) EXPECT_THAT(sealed.error().message(), Not(HasSubstr(plain)));
}

TEST(Settings, LegacyDeepSeekKeyMovesOnlyWithoutAProviderList) {
  struct Case {
    std::string name, file;
    bool migrated;
  } cases[] = {
      {"absent", R"({"deepseek_api_key":"sk-legacy"})", true},
      {"null", R"({"deepseek_api_key":"sk-legacy","providers":null})", true},
      {"empty list", R"({"deepseek_api_key":"sk-legacy","providers":[]})", false},
  };
  for (const auto& c : cases) {
    TempConfigHome h;
    h.WriteSettings(c.file);
    auto s = LoadSettings();
    ASSERT_TRUE(s) << c.name;
    if (c.migrated) {
      ASSERT_EQ(s->ProviderList().size(), 1u) << c.name;
      EXPECT_EQ(s->ProviderList()[0], Provider("deepseek", {{"기본 키", "sk-legacy"}})) << c.name;
      EXPECT_EQ(s->deepseek_api_key, "sk-legacy") << c.name;
    } else {
      ASSERT_TRUE(s->providers.has_value()) << c.name;
      EXPECT_TRUE(s->providers->empty()) << c.name;
      EXPECT_EQ(s->deepseek_api_key, "") << c.name;
    }
  }
}

TEST(Settings, HandTypedPlainKeyIsReadAndSealedByTheNextSave) {
  TempConfigHome h;
  h.WriteSettings(
      R"({"tavily_api_key":"tvly-typed","providers":[{"id":"openai","keys":[{"name":"k","key":"sk-typed"}]}]})");
  auto s = UpdateSettings([](Settings&) {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tavily_api_key, "tvly-typed");
  EXPECT_EQ(s->PrimaryKey("openai"), "sk-typed");
  EXPECT_THAT(h.ReadSettings(), Not(HasSubstr("typed")));
  EXPECT_EQ(LoadSettings()->tavily_api_key, "tvly-typed");
}

// The damaged file is never written over: it is moved aside, so a save can mend the settings.
TEST(Settings, DamagedFileIsMovedAsideAndTheSettingsGoOn) {
  const struct {
    const char* name;
    std::string text;
    std::string callname;  // what was still read
    std::string notice;
  } cases[] = {
      {.name = "not json",
       .text = "not json {",
       .notice = "설정 파일(settings.json)이 손상돼 읽을 수 없어서 "},
      {.name = "a member of the wrong type",
       .text = R"({"repo_dir":5,"user_callname":"민지"})",
       .callname = "민지",
       .notice = "설정 파일(settings.json)의 일부를 읽을 수 없어서 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempConfigHome h;
    h.WriteSettings(c.text);
    ::testing::internal::CaptureStderr();
    auto loaded = LoadSettings();
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_THAT(loaded, testkit::IsOk());
    EXPECT_EQ(loaded->user_callname, c.callname);
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(h.dir())) {
      if (e.path().filename().string().starts_with("settings.json.broken-")) aside.push_back(e);
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testkit::ReadFile(aside[0]), c.text);
    std::string name = aside[0].filename().string();
    EXPECT_THAT(log, HasSubstr("settings.json 을 읽을 수 없어 " + name));
    EXPECT_THAT(SettingsRecoveryNotice(), StartsWith(c.notice));
    EXPECT_THAT(SettingsRecoveryNotice(), HasSubstr(name));

    // Saves work again and keep what could be read.
    auto saved = UpdateSettings([](Settings& s) { s.tavily_api_key = "tvly-new"; });
    ASSERT_THAT(saved, testkit::IsOk());
    EXPECT_EQ(LoadSettings()->user_callname, c.callname);
    EXPECT_EQ(LoadSettings()->tavily_api_key, "tvly-new");
    EXPECT_EQ(testkit::ReadFile(aside[0]), c.text);
  }
}

// One form of something in settings.json's place that cannot be read as it is.
struct OddSettingsCase {
  const char* name;
  std::function<void(const fs::path& place, const fs::path& elsewhere)> make;
  fs::file_type aside;  // not_found: nothing set aside, the file read through
  std::string what;
  // A file that cannot be read rather than something that is no file.
  bool unreadable = false;
};

// The form is set aside, the user told in Korean with its new name, and a save works again.
void CheckOddSettings(const OddSettingsCase& c) {
  SCOPED_TRACE(c.name);
  TempConfigHome h;
  testkit::TempDir elsewhere;
  fs::create_directories(h.dir());
  c.make(h.settings(), elsewhere.path);
  std::string notice_before = SettingsRecoveryNotice();
  ::testing::internal::CaptureStderr();
  auto loaded = LoadSettings();
  ::testing::internal::GetCapturedStderr();
  ASSERT_THAT(loaded, testkit::IsOk());
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(h.dir())) {
    if (e.path().filename().string().starts_with("settings.json.broken-")) aside.push_back(e);
  }
  if (c.aside == fs::file_type::not_found) {
    EXPECT_TRUE(aside.empty());
    EXPECT_EQ(loaded->user_callname, "민지");
    EXPECT_EQ(SettingsRecoveryNotice(), notice_before);
  } else {
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::symlink_status(aside[0]).type(), c.aside);
    EXPECT_EQ(*loaded, Settings{});
    EXPECT_THAT(
        SettingsRecoveryNotice(),
        StartsWith(c.unreadable ? "설정 파일(settings.json)을 읽을 수 없어서(" + c.what + ")"
                                : "설정 파일(settings.json)이 보통 파일이 아니라(" + c.what + ")"));
    EXPECT_THAT(SettingsRecoveryNotice(), HasSubstr(aside[0].filename().string()));
  }
  ::testing::internal::CaptureStderr();
  auto saved = UpdateSettings([](Settings& st) {
    st.tavily_api_key = "tvly-new";
    st.user_callname = "하늘";
  });
  ::testing::internal::GetCapturedStderr();
  ASSERT_THAT(saved, testkit::IsOk());
  EXPECT_EQ(fs::symlink_status(h.settings()).type(), fs::file_type::regular);
  EXPECT_EQ(LoadSettings()->tavily_api_key, "tvly-new");
  EXPECT_EQ(LoadSettings()->user_callname, "하늘");
}

// Something other than a file in settings.json's place (a link to nothing, a FIFO, a folder), or
// a file that cannot be read at all (a link to itself, more than the bound), is set aside like
// damaged text, the user told in Korean, and saves work again; a link to a good file is read
// through.
TEST(Settings, AnEntryThatIsNoFileIsMovedAsideAndSavesWork) {
  const OddSettingsCase cases[] = {
      {.name = "link to nothing",
       .make = [](const fs::path& p, const fs::path& e) { fs::create_symlink(e / "gone.json", p); },
       .aside = fs::file_type::symlink,
       .what = "가리키는 곳이 없는 링크"},
      {.name = "fifo",
       .make = [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       .aside = fs::file_type::fifo,
       .what = "FIFO(파이프)"},
      {.name = "folder",
       .make = [](const fs::path& p, const fs::path&) { fs::create_directory(p); },
       .aside = fs::file_type::directory,
       .what = "폴더"},
      {.name = "link to a folder",
       .make = [](const fs::path& p, const fs::path& e) { fs::create_directory_symlink(e, p); },
       .aside = fs::file_type::symlink,
       .what = "폴더"},
      {.name = "link to itself",
       .make = [](const fs::path& p, const fs::path&) { fs::create_symlink(p, p); },
       .aside = fs::file_type::symlink,
       .what = "자기 자신으로 이어지는 링크",
       .unreadable = true},
      {.name = "over 32 MiB",
       .make =
           [](const fs::path& p, const fs::path&) {
             std::ofstream(p) << R"({"user_callname":"민지"})";
             fs::resize_file(p, (std::uintmax_t{32} << 20) + 1);
           },
       .aside = fs::file_type::regular,
       .what = "32 MiB가 넘는 파일",
       .unreadable = true},
      {.name = "link to a good file",
       .make =
           [](const fs::path& p, const fs::path& e) {
             testkit::WriteFile(e / "real.json", R"({"user_callname":"민지"})");
             fs::create_symlink(e / "real.json", p);
           },
       .aside = fs::file_type::not_found},
  };
  for (const auto& c : cases) CheckOddSettings(c);
}

// A settings file without read permission: as root the case runs again as an ordinary user.
TEST(Settings, AnUnreadableFileIsMovedAsideAndSavesWork) {
  if (auto rerun = testkit::RerunUnprivileged()) {
    EXPECT_TRUE(*rerun);
    return;
  }
  CheckOddSettings({.name = "mode 000",
                    .make =
                        [](const fs::path& p, const fs::path&) {
                          std::ofstream(p) << R"({"user_callname":"민지"})";
                          fs::permissions(p, fs::perms::none);
                        },
                    .aside = fs::file_type::regular,
                    .what = "읽을 권한이 없는 파일",
                    .unreadable = true});
}

TEST(Settings, ValuesThatCannotBeOpenedAreEmptiedAndCounted) {
  TempConfigHome h;
  auto store = Secrets();
  ASSERT_TRUE(store);
  std::string provider_sealed = *store->Seal("sk-moved", "provider_key");
  std::string good = *store->Seal("tvly-good", "tavily_api_key");
  std::string cut = *store->Seal("refresh-cut", "mirel_refresh_token");
  cut.pop_back();
  base::OrderedJson file = {{"tavily_api_key", good},
                            {"mirel_refresh_token", cut},
                            {"deepseek_api_key", provider_sealed},  // sealed for another field
                            {"providers", base::OrderedJson::array()}};
  h.WriteSettings(file.dump());
  ::testing::internal::CaptureStderr();
  auto s = LoadSettings();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tavily_api_key, "tvly-good");
  EXPECT_EQ(s->mirel_refresh_token, "");
  EXPECT_EQ(s->deepseek_api_key, "");
  EXPECT_THAT(log, HasSubstr("secrets: 자격증명 2건을 풀지 못해 비웠다"));
  EXPECT_THAT(log, Not(HasSubstr("sk-moved")));
  EXPECT_THAT(log, Not(HasSubstr(cut)));
}

// A data key that is briefly unavailable must not cost the user what they stored: values that
// cannot be opened keep their sealed text on disk across saves, until the user replaces them.
TEST(Settings, UnopenedValuesSurviveSaves) {
  TempConfigHome h;
  base::OrderedJson file = {
      {"tavily_api_key", SealForeign("tvly-old", "tavily_api_key")},
      {"mirel_refresh_token", SealForeign("refresh-old", "mirel_refresh_token")},
      {"providers",
       {{{"id", "deepseek"},
         {"keys", {{{"name", "기본 키"}, {"key", SealForeign("sk-old", "provider_key")}}}}},
        {{"id", "openai"},
         {"keys", {{{"name", "main"}, {"key", SealForeign("sk-oa-old", "provider_key")}}}}}}},
      {"deepseek_api_key", SealForeign("sk-old", "deepseek_api_key")},
      {"mcp_servers",
       {{{"name", "srv"},
         {"type", "remote"},
         {"url", "https://mcp.example"},
         {"env", {{"A", SealForeign("env-old", "mcp_secret")}}},
         {"headers", {{"Authorization", SealForeign("hdr-old", "mcp_secret")}}},
         {"enabled", true}}}},
  };
  h.WriteSettings(file.dump());
  base::OrderedJson before = *base::ParseOrderedJson(h.ReadSettings());

  // An unrelated change keeps every sealed text as it was.
  ::testing::internal::CaptureStderr();
  auto s = UpdateSettings([](Settings& st) { st.repo_dir = "/elsewhere"; });
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->tavily_api_key, "");
  EXPECT_EQ(s->PrimaryKey("openai"), "");
  EXPECT_FALSE(s->AnyProviderKey());
  base::OrderedJson after = FileJSON(h);
  for (const char* key :
       {"tavily_api_key", "mirel_refresh_token", "providers", "deepseek_api_key", "mcp_servers"}) {
    EXPECT_EQ(after[key], before[key]) << key;
  }

  // The page's round trip (masked values sent back, merged with the stored ones) keeps them too.
  ::testing::internal::CaptureStderr();
  Settings stored = *LoadSettings();
  Settings page = stored.Redacted();
  s = UpdateSettings([&](Settings& st) {
    st.providers = MergeProviderSecrets(*page.providers, stored.ProviderList());
    st.mcp_servers = MergeMCPSecrets(page.mcp_servers, stored.mcp_servers);
    st = NormalizeSettings(st);
  });
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s);
  after = FileJSON(h);
  for (const char* key : {"providers", "deepseek_api_key", "mcp_servers"}) {
    EXPECT_EQ(after[key], before[key]) << key;
  }

  // Values the user replaces or forgets are written anew.
  ::testing::internal::CaptureStderr();
  s = UpdateSettings([](Settings& st) {
    st.tavily_api_key = "tvly-new";
    st.ForgetSecret("mirel_refresh_token");
    (*st.providers)[1].keys[0].key = "sk-oa-new";
    st.mcp_servers[0].env.clear();
  });
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s);
  after = FileJSON(h);
  EXPECT_NE(after["tavily_api_key"], before["tavily_api_key"]);
  EXPECT_FALSE(after.contains("mirel_refresh_token"));
  EXPECT_EQ(after["providers"][0], before["providers"][0]);
  EXPECT_NE(after["providers"][1], before["providers"][1]);
  EXPECT_FALSE(after["mcp_servers"][0].contains("env"));
  EXPECT_EQ(after["mcp_servers"][0]["headers"], before["mcp_servers"][0]["headers"]);
  auto reread = LoadSettings();
  EXPECT_EQ(reread->tavily_api_key, "tvly-new");
  EXPECT_EQ(reread->PrimaryKey("openai"), "sk-oa-new");
}

TEST(Settings, ReplacedDataKeyKeepsTheOldKeyFileAndTheOldValues) {
  TempConfigHome h;
  fs::create_directories(h.dir());
  { std::ofstream(h.dir() / "secret.key", std::ios::binary) << "short"; }
  h.WriteSettings(
      base::OrderedJson{{"tavily_api_key", SealForeign("tvly-old", "tavily_api_key")}}.dump());
  std::string sealed_before = FileJSON(h)["tavily_api_key"];
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(SecretsKind(), "file");
  auto s = UpdateSettings([](Settings& st) { st.user_callname = "민지"; });
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tavily_api_key, "");
  EXPECT_EQ(FileJSON(h)["tavily_api_key"], sealed_before);
  EXPECT_THAT(log, HasSubstr("secret.key.unreadable-"));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(h.dir())) {
    if (e.path().filename().string().starts_with("secret.key.unreadable-")) ++aside;
  }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(fs::file_size(h.dir() / "secret.key"), secretstore::kKeySize);
  EXPECT_EQ(SettingsFileMode(h.dir() / "secret.key"), 0600u);
}

// A replaced data key costs the keys and the sign-in sealed under the old one: the user is told
// which (never their values), the page shows no row for a key that is gone, and a key entered
// again for that provider takes its place.
TEST(Settings, LostSecretsAreNamedAndHaveNoRow) {
  TempConfigHome h;
  fs::create_directories(h.dir());
  { std::ofstream(h.dir() / "secret.key", std::ios::binary) << "overwritten"; }
  base::OrderedJson file = {
      {"tavily_api_key", SealForeign("tvly-old", "tavily_api_key")},
      {"mirel_refresh_token", SealForeign("refresh-old", "mirel_refresh_token")},
      {"providers",
       {{{"id", "deepseek"},
         {"keys", {{{"name", "기본 키"}, {"key", SealForeign("sk-ds-old", "provider_key")}}}}},
        {{"id", "openai"},
         {"keys",
          {{{"name", "typed"}, {"key", "sk-oa-plain"}},
           {{"name", "old"}, {"key", SealForeign("sk-oa-old", "provider_key")}}}}}}},
  };
  h.WriteSettings(file.dump());
  std::string sealed_ds = file["providers"][0]["keys"][0]["key"];

  ::testing::internal::CaptureStderr();
  Settings stored = *LoadSettings();
  ::testing::internal::GetCapturedStderr();
  std::string notice = SettingsRecoveryNotice();
  for (const char* named : {"저장된 자격증명 4건을 풀 수 없어 비웠어요", "DeepSeek 키 '기본 키'",
                            "OpenAI 키 'old'", "Tavily API 키", "미렐 계정 로그인"}) {
    EXPECT_THAT(notice, HasSubstr(named));
  }
  EXPECT_THAT(notice, Not(HasSubstr("OpenAI 키 'typed'")));
  EXPECT_THAT(notice, Not(HasSubstr("enc:v1:")));

  Settings page = stored.Redacted();
  EXPECT_EQ(*page.providers,
            (std::vector<ProviderConfig>{Provider("openai", {{"typed", "sk-o····"}})}));

  // The page sends its list back with a new DeepSeek key: the lost one is replaced; OpenAI still
  // works, so its lost key goes too.
  std::vector<ProviderConfig> sent = *page.providers;
  sent.push_back(Provider("deepseek", {{"new", "sk-ds-new"}}));
  ::testing::internal::CaptureStderr();
  auto saved = UpdateSettings(
      [&](Settings& st) { st.providers = MergeProviderSecrets(sent, stored.ProviderList()); });
  Settings after = *LoadSettings();
  ::testing::internal::GetCapturedStderr();
  ASSERT_THAT(saved, testkit::IsOk());
  EXPECT_EQ(after.PrimaryKey("deepseek"), "sk-ds-new");
  EXPECT_EQ(after.PrimaryKey("openai"), "sk-oa-plain");
  EXPECT_THAT(h.ReadSettings(), Not(HasSubstr(sealed_ds)));
  notice = SettingsRecoveryNotice();
  EXPECT_THAT(notice, HasSubstr("저장된 자격증명 2건을 풀 수 없어 비웠어요"));
  EXPECT_THAT(notice, Not(HasSubstr("DeepSeek 키")));
  EXPECT_THAT(notice, Not(HasSubstr("OpenAI 키")));

  // Everything entered again: nothing more to tell.
  ::testing::internal::CaptureStderr();
  ASSERT_THAT(UpdateSettings([](Settings& st) {
                st.tavily_api_key = "tvly-new";
                st.ForgetSecret("mirel_refresh_token");
              }),
              testkit::IsOk());
  (void)LoadSettings();
  ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(SettingsRecoveryNotice(), Not(HasSubstr("자격증명")));
}

// A file saved since holds the older DeepSeek field beside the list, sealed as its first DeepSeek
// key: one lost key is told once.
TEST(Settings, ALostKeyMirroredInTheOlderFieldIsCountedOnce) {
  TempConfigHome h;
  fs::create_directories(h.dir());
  { std::ofstream(h.dir() / "secret.key", std::ios::binary) << "overwritten"; }
  std::string sealed = SealForeign("sk-ds-old", "provider_key");
  h.WriteSettings(base::OrderedJson{
      {"deepseek_api_key", SealForeign("sk-ds-old", "deepseek_api_key")},
      {"providers",
       {{{"id", "deepseek"}, {"keys", {{{"name", "기본 키"}, {"key", sealed}}}}},
        {{"id", "openai"},
         {"keys", {{{"name", "old"}, {"key", SealForeign("sk-oa", "provider_key")}}}}}}},
  }
                      .dump());
  ::testing::internal::CaptureStderr();
  (void)LoadSettings();
  ::testing::internal::GetCapturedStderr();
  std::string notice = SettingsRecoveryNotice();
  EXPECT_THAT(notice, HasSubstr("저장된 자격증명 2건을 풀 수 없어 비웠어요"));
  EXPECT_THAT(notice, HasSubstr("DeepSeek 키 '기본 키', OpenAI 키 'old'."));
}

// A data key file that cannot be read: a key the user enters again is sealed under a new key,
// made after the old file was moved aside (never deleted), and never reaches the file in clear.
void CheckKeyEnteredOverAnUnreadableDataKey(const std::function<void(const fs::path&)>& make_bad,
                                            fs::file_type aside_type) {
  TempConfigHome h;
  fs::create_directories(h.dir());
  const fs::path key_file = h.dir() / "secret.key";
  make_bad(key_file);
  ::testing::internal::CaptureStderr();
  (void)LoadSettings();
  auto saved = UpdateSettings([](Settings& st) {
    st.providers =
        std::vector<ProviderConfig>{Provider("deepseek", {{"기본 키", "sk-typed-again"}})};
  });
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_THAT(saved, testkit::IsOk());
  EXPECT_THAT(h.ReadSettings(), Not(HasSubstr("sk-typed-again")));
  EXPECT_THAT(h.ReadSettings(), HasSubstr("enc:v1:"));
  EXPECT_THAT(log, Not(HasSubstr("sk-typed-again")));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(h.dir())) {
    if (e.path().filename().string().starts_with("secret.key.unreadable-")) aside.push_back(e);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::symlink_status(aside[0]).type(), aside_type);
  EXPECT_EQ(fs::file_size(key_file), secretstore::kKeySize);
  EXPECT_EQ(SettingsFileMode(key_file), 0600u);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(LoadSettings()->PrimaryKey("deepseek"), "sk-typed-again");
  ::testing::internal::GetCapturedStderr();
}

TEST(Settings, AKeyEnteredOverADataKeyFolderIsSealedUnderANewKey) {
  CheckKeyEnteredOverAnUnreadableDataKey(
      [](const fs::path& p) { fs::create_directories(p / "inside"); }, fs::file_type::directory);
}

// Permissions hold only for an ordinary user: as root the case runs again as one.
TEST(Settings, AKeyEnteredOverAnUnreadableDataKeyIsSealedUnderANewKey) {
  if (auto rerun = testkit::RerunUnprivileged()) {
    EXPECT_TRUE(*rerun);
    return;
  }
  CheckKeyEnteredOverAnUnreadableDataKey(
      [](const fs::path& p) {
        std::ofstream(p, std::ios::binary) << std::string(secretstore::kKeySize, 'k');
        fs::permissions(p, fs::perms::none);
      },
      fs::file_type::regular);
}

TEST(Settings, NormaliseMovesRetiredModelSwitches) {
  struct Case {
    std::string name;
    std::map<std::string, bool> in, want;
  } cases[] = {
      {"retired on", {{"deepseek-v4-flash", true}}, {{"deepseek-flash", true}}},
      {"current off wins",
       {{"deepseek-v4-flash", true}, {"deepseek-flash", false}},
       {{"deepseek-flash", false}}},
      {"retired off dropped", {{"deepseek-v4-flash", false}}, {}},
      {"two retired ids, one on",
       {{"MiniMax-M2.5", false}, {"MiniMax-M2.5-highspeed", true}, {"gpt-5.5", true}},
       {{"MiniMax-M3.1-Flash", true}, {"gpt-5.5", true}}},
      {"references untouched", {{"minimax/MiniMax-M2.5", true}}, {{"minimax/MiniMax-M2.5", true}}},
  };
  for (const auto& c : cases) {
    Settings s;
    s.enabled_models = c.in;
    Settings n = NormalizeSettings(s);
    EXPECT_EQ(n.enabled_models, c.want) << c.name;
    EXPECT_EQ(s.enabled_models, c.in) << c.name;
  }
  Settings legacy;
  legacy.deepseek_api_key = "sk-1";
  Settings n = NormalizeSettings(legacy);
  EXPECT_EQ(n.ProviderList(),
            std::vector<ProviderConfig>{Provider("deepseek", {{"기본 키", "sk-1"}})});
  legacy.providers = std::vector<ProviderConfig>{};
  EXPECT_EQ(NormalizeSettings(legacy).deepseek_api_key, "");
}

TEST(Settings, RedactedMasksKeysAndLeavesOutOtherSecrets) {
  Settings s;
  s.repo_dir = "/r";
  s.tavily_api_key = "tvly-secret";
  s.mirel_refresh_token = "refresh-secret";
  s.install_key = "install";
  s.mirel_email = "a@b.c";
  s.skill_state = {{"x", {true, false}}};
  s.enabled_models = {{"gpt-5.5", true}};
  s.providers = {
      Provider("openai", {{"eight", "sk-12345"}, {"four", "abcd"}, {"long", "sk-proj-abcdef"}})};
  MCPServer m;
  m.name = "srv";
  m.type = "local";
  m.command = {"run"};
  m.env = {{"TOKEN", "secret"}};
  m.timeout = 30;
  m.enabled = true;
  s.mcp_servers = {m};
  Settings r = s.Redacted();
  EXPECT_EQ(r.ProviderList()[0].keys[0].key, "sk-1····");
  EXPECT_EQ(r.ProviderList()[0].keys[1].key, "····");
  EXPECT_EQ(r.ProviderList()[0].keys[2].key, "sk-p····");
  EXPECT_EQ(MaskKey("키키키키키"), "키키키키····");
  EXPECT_EQ(MaskKey("키키키키"), "····");
  EXPECT_EQ(r.mcp_servers[0].env.at("TOKEN"), "***");
  EXPECT_EQ(r.mcp_servers[0].timeout, 0);
  EXPECT_EQ(r.mcp_servers[0].command, std::vector<std::string>{"run"});
  EXPECT_EQ(r.repo_dir, "/r");
  EXPECT_EQ(r.enabled_models, s.enabled_models);
  std::string text = base::DumpCompact(base::OrderedJson(r));
  for (const char* hidden :
       {"tvly-secret", "refresh-secret", "install", "a@b.c", "skill_state", "secret"}) {
    EXPECT_THAT(text, Not(HasSubstr(hidden)));
  }
}

TEST(Settings, MergeProviderSecrets) {
  std::vector<ProviderConfig> stored = {
      Provider("openai", {{"main", "sk-stored-1"}, {"short", "abc"}}),
      Provider("anthropic", {{"main", "sk-ant-9"}})};
  struct Case {
    std::string name;
    std::vector<ProviderConfig> incoming, want;
  } cases[] = {
      {"masks come back as the stored keys",
       {Provider("openai", {{"main", "sk-s····"}, {"short", "····"}})},
       {Provider("openai", {{"main", "sk-stored-1"}, {"short", "abc"}})}},
      {"new key kept, order kept",
       {Provider("anthropic", {{"second", "sk-new"}, {"main", "sk-a····"}})},
       {Provider("anthropic", {{"second", "sk-new"}, {"main", "sk-ant-9"}})}},
      {"mask without a stored match is dropped, empty provider disappears",
       {Provider("openai", {{"renamed", "sk-s····"}}), Provider("google", {{"main", "AIza····"}})},
       {}},
      {"blank names and keys are dropped, untrimmed values kept",
       {Provider("openai", {{" ", "sk-x"}, {"a", "  "}, {" b ", " sk-y "}})},
       {Provider("openai", {{" b ", " sk-y "}})}},
  };
  for (const auto& c : cases) EXPECT_EQ(MergeProviderSecrets(c.incoming, stored), c.want) << c.name;
}

TEST(Settings, MergeMCPSecretsAndSecretValues) {
  MCPServer stored;
  stored.name = "srv";
  stored.headers = {{"Authorization", "Bearer real"}};
  MCPServer incoming = stored;
  incoming.headers = {{"Authorization", "***"}, {"X-New", "***"}};
  MCPServer other;
  other.name = "other";
  other.env = {{"K", "***"}};
  auto merged = MergeMCPSecrets({incoming, other}, {stored});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].headers.at("Authorization"), "Bearer real");
  EXPECT_EQ(merged[0].headers.at("X-New"), "***");
  EXPECT_EQ(merged[1].env.at("K"), "***");

  Settings s;
  s.deepseek_api_key = "d";
  s.tavily_api_key = "t";
  s.install_key = "i";
  s.mirel_refresh_token = "m";
  s.providers = {Provider("openai", {{"a", "p1"}, {"b", ""}}), Provider("google", {{"c", "p2"}})};
  s.mcp_servers = merged;
  s.mcp_servers[0].env = {{"E", "e1"}};
  EXPECT_EQ(s.SecretValues(),
            (std::vector<std::string>{"d", "t", "i", "m", "p1", "p2", "e1", "Bearer real"}));
}

// MCP servers' values sealed under a data key that is gone: the user is told which server lost
// how many, the page shows those values empty (never the mask of a value that is set) and its
// round trip keeps their sealed text, until the user enters a value again.
TEST(Settings, LostMCPSecretsAreNamedAndShownEmpty) {
  TempConfigHome h;
  fs::create_directories(h.dir());
  { std::ofstream(h.dir() / "secret.key", std::ios::binary) << "overwritten"; }
  base::OrderedJson file = {
      {"mcp_servers",
       {{{"name", "ctx"},
         {"type", "local"},
         {"command", {"npx", "ctx"}},
         {"env", {{"TOKEN", SealForeign("env-old", "mcp_secret")}, {"MODE", "fast"}}},
         {"enabled", true}},
        {{"name", "web"},
         {"type", "remote"},
         {"url", "https://mcp.example"},
         {"headers",
          {{"Authorization", SealForeign("hdr-old", "mcp_secret")},
           {"X-Key", SealForeign("key-old", "mcp_secret")}}},
         {"enabled", true}}}},
  };
  h.WriteSettings(file.dump());

  ::testing::internal::CaptureStderr();
  Settings stored = *LoadSettings();
  ::testing::internal::GetCapturedStderr();
  std::string notice = SettingsRecoveryNotice();
  EXPECT_THAT(notice, HasSubstr("MCP 서버 'ctx'의 비밀 값 1개"));
  EXPECT_THAT(notice, HasSubstr("MCP 서버 'web'의 비밀 값 2개"));
  EXPECT_THAT(notice, Not(HasSubstr("enc:v1:")));

  Settings page = stored.Redacted();
  ASSERT_EQ(page.mcp_servers.size(), 2u);
  EXPECT_EQ(page.mcp_servers[0].env,
            (std::map<std::string, std::string>{{"MODE", "***"}, {"TOKEN", ""}}));
  EXPECT_EQ(page.mcp_servers[1].headers,
            (std::map<std::string, std::string>{{"Authorization", ""}, {"X-Key", ""}}));

  // The page sends the list back as it showed it: the sealed values stay as they were.
  ::testing::internal::CaptureStderr();
  ASSERT_THAT(UpdateSettings([&](Settings& st) {
                st.mcp_servers = MergeMCPSecrets(page.mcp_servers, stored.mcp_servers);
              }),
              testkit::IsOk());
  ::testing::internal::GetCapturedStderr();
  base::OrderedJson after = FileJSON(h);
  EXPECT_EQ(after["mcp_servers"][0]["env"]["TOKEN"], file["mcp_servers"][0]["env"]["TOKEN"]);
  EXPECT_EQ(after["mcp_servers"][1]["headers"], file["mcp_servers"][1]["headers"]);

  // A value entered again takes the lost one's place and leaves the notice.
  std::vector<MCPServer> sent = page.mcp_servers;
  sent[0].env["TOKEN"] = "env-new";
  ::testing::internal::CaptureStderr();
  ASSERT_THAT(UpdateSettings([&](Settings& st) {
                st.mcp_servers = MergeMCPSecrets(sent, stored.mcp_servers);
              }),
              testkit::IsOk());
  Settings reread = *LoadSettings();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reread.mcp_servers[0].env.at("TOKEN"), "env-new");
  EXPECT_EQ(reread.Redacted().mcp_servers[0].env.at("TOKEN"), "***");
  notice = SettingsRecoveryNotice();
  EXPECT_THAT(notice, Not(HasSubstr("'ctx'")));
  EXPECT_THAT(notice, HasSubstr("MCP 서버 'web'의 비밀 값 2개"));
}

TEST(Settings, DerivedRoutes) {
  Settings s;
  EXPECT_FALSE(s.HasModelRoute());
  s.providers = {Provider("unknown-vendor", {{"a", "k"}})};
  EXPECT_FALSE(s.AnyProviderKey());
  s.providers->push_back(Provider("deepseek", {}));
  s.providers->push_back(Provider("deepseek", {{"a", "second-entry"}}));
  EXPECT_EQ(s.PrimaryKey("deepseek"), "");
  EXPECT_TRUE(s.AnyProviderKey());
  Settings plan;
  plan.mirel_refresh_token = "r";
  EXPECT_TRUE(plan.PlanRouting());
  plan.source_priority = "byok";
  EXPECT_FALSE(plan.PlanRouting());
  EXPECT_FALSE(plan.HasModelRoute());
}

TEST(Settings, WorkFolderUnderTheFormerNameFollowsTheRename) {
  TempConfigHome h;
  fs::create_directories(h.home() / "Dovrik" / "proj");
  std::string old_dir = (h.home() / "Quillmoor" / "proj").string();
  h.WriteSettings(base::OrderedJson{{"repo_dir", old_dir}}.dump());
  EXPECT_EQ(LoadSettings()->repo_dir, (h.home() / "Dovrik" / "proj").string());
  // Still there: left alone.
  fs::create_directories(old_dir);
  EXPECT_EQ(LoadSettings()->repo_dir, old_dir);
  // A look-alike prefix is not the former folder.
  h.WriteSettings(base::OrderedJson{{"repo_dir", old_dir + "x"}}.dump());
  EXPECT_EQ(LoadSettings()->repo_dir, old_dir + "x");
}

TEST(Settings, WithoutAConfigurationFolder) {
  testkit::ScopedEnv home("HOME", std::nullopt);
  testkit::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(SettingsPath(), "");
  EXPECT_TRUE(LoadSettings());
  auto s = UpdateSettings([](Settings& st) { st.repo_dir = "/x"; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no user config dir available");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(SecretsKind(), "none");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("secrets: 데이터 키를 열 수 없다"));
}

TEST(Settings, ChangesInsideAChangeFailInsteadOfDeadlocking) {
  TempConfigHome h;
  base::Status inner_load, inner_update;
  auto s = UpdateSettings([&](Settings&) {
    Settings tmp;
    inner_load = LoadSettings(tmp);
    inner_update = UpdateSettings([](Settings&) {}, tmp);
  });
  ASSERT_TRUE(s);
  EXPECT_FALSE(inner_load);
  EXPECT_FALSE(inner_update);
  EXPECT_TRUE(LoadSettings());
}

TEST(Settings, ConcurrentUpdatesAreNotLost) {
  TempConfigHome h;
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        auto r = UpdateSettings([&](Settings& s) {
          s.skill_state[fmt::format("s{}-{}", t, i)] = {true, false};
        });
        if (!r) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(LoadSettings()->skill_state.size(), std::size_t(kThreads * kEach));
}

}  // namespace
}  // namespace dovrik::config
