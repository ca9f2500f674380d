#include "discovery/refresh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_provider.h"
#include "testkit/env.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"
#include "testkit/unprivileged.h"

namespace dovrik::discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const base::Context kRefreshCtx = base::Context::Background();

config::Settings With(std::vector<std::pair<std::string, std::vector<std::string>>> keys) {
  config::Settings s;
  std::vector<config::ProviderConfig> list;
  for (auto& [id, ks] : keys) {
    config::ProviderConfig p{.id = id};
    for (auto& k : ks) p.keys.push_back({.name = "키", .key = k});
    list.push_back(std::move(p));
  }
  s.providers = std::move(list);
  return s;
}

std::vector<std::string> Keys(const Results& r) {
  std::vector<std::string> out;
  for (const auto& [id, _] : r) out.push_back(id);
  return out;
}

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    fake_.SetModels({"gpt-5.5", "kimi-k3"});
    store_ = std::make_shared<Store>(dir_.path);
  }
  BaseURLFunc Base() {
    return [this](const std::string&) { return fake_.BaseURL() + "/v1"; };
  }
  void Wait(const base::EventPtr& s) { ASSERT_TRUE(s->WaitFor(std::chrono::seconds(60))); }

  testkit::TempDir dir_;
  fakes::FakeProvider fake_;
  std::shared_ptr<Store> store_;
};

TEST(ProviderBase, DeepSeekUsesTheConfiguredAddress) {
  auto base_of = ProviderBaseURL("http://127.0.0.1:9/ds");
  EXPECT_EQ(base_of("deepseek"), "http://127.0.0.1:9/ds");
  EXPECT_EQ(base_of("openai"), "https://api.openai.com/v1");
  EXPECT_EQ(base_of("nope"), "");
  EXPECT_THAT(KeyedProviders(With({{"moonshot", {"a"}}, {"openai", {"b"}}, {"zhipu", {""}}})),
              ElementsAre("openai", "moonshot"));  // catalog order; an empty first key is no key
}

TEST_F(RefreshTest, OnlyNewOrReplacedFirstKeysAreChecked) {
  auto before = With({{"openai", {"sk-open-1"}}, {"moonshot", {"sk-moon-1"}}});
  // No change: the signal is set at once and nothing is asked.
  auto same = RefreshChangedKeys(store_, kRefreshCtx, before, before, Base());
  EXPECT_TRUE(same->Fired());
  EXPECT_TRUE(fake_.ListRequests().empty());

  // A second key beside the same first key is no change; a replaced first key and a new
  // provider are; a key without a fetcher is never checked.
  auto after = With({{"openai", {"sk-open-1", "sk-open-2"}},
                     {"moonshot", {"sk-moon-2"}},
                     {"minimax", {"sk-mini-1"}},
                     {"zhipu", {"z-1"}}});
  Wait(RefreshChangedKeys(store_, kRefreshCtx, before, after, Base()));
  EXPECT_THAT(Keys(store_->Snapshot()), UnorderedElementsAre("moonshot", "minimax"));
  std::vector<std::string> auths;
  for (const auto& r : fake_.ListRequests()) auths.push_back(r.Header("authorization"));
  EXPECT_THAT(auths, UnorderedElementsAre("Bearer sk-moon-2", "Bearer sk-mini-1"));
  auto views = ViewsFor(*store_, after);
  EXPECT_EQ(views["zhipu"].Status, "unsupported");
  EXPECT_EQ(views["openai"].Status, "");

  // Removing the only key drops the result and the view.
  auto removed = With({{"openai", {"sk-open-1"}}, {"minimax", {"sk-mini-1"}}});
  Wait(RefreshChangedKeys(store_, kRefreshCtx, after, removed, Base()));
  EXPECT_THAT(Keys(store_->Snapshot()), ElementsAre("minimax"));
  EXPECT_FALSE(ViewsFor(*store_, removed).contains("moonshot"));
}

TEST_F(RefreshTest, StartUpChecksOnlyStaleKeyedProviders) {
  testkit::TempConfigHome home;
  ASSERT_THAT(config::UpdateSettings([](config::Settings& s) {
                s = With({{"openai", {"sk-open-1"}}, {"moonshot", {"sk-moon-1"}}});
              }),
              testkit::IsOk());
  // A fresh result stays, a result of a provider without a key goes.
  store_->Refresh(kRefreshCtx, "moonshot", fake_.BaseURL() + "/v1", "sk-moon-1");
  store_->Refresh(kRefreshCtx, "minimax", fake_.BaseURL() + "/v1", "sk-mini-1");
  fake_.Reset();
  RefreshStale(kRefreshCtx, *store_, Base());
  EXPECT_THAT(Keys(store_->Snapshot()), ElementsAre("moonshot", "openai"));
  auto reqs = fake_.ListRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk-open-1");
}

TEST_F(RefreshTest, StartUpWithUnreadableSettingsDoesNothing) {
  // The file must be one the system refuses: as root the case runs again as an ordinary user.
  if (auto rerun = testkit::RerunUnprivileged()) {
    EXPECT_TRUE(*rerun);
    return;
  }
  testkit::TempConfigHome home;
  // No permission, in a folder it cannot be moved out of (a damaged file, one that is no file or
  // one that can be moved is moved aside and reads empty).
  home.WriteSettings("{}");
  const auto folder = home.settings().parent_path();
  std::filesystem::permissions(home.settings(), std::filesystem::perms::none);
  std::filesystem::permissions(
      folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  store_->Refresh(kRefreshCtx, "minimax", fake_.BaseURL() + "/v1", "sk-mini-1");
  fake_.Reset();
  RefreshStale(kRefreshCtx, *store_, Base());
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  EXPECT_THAT(Keys(store_->Snapshot()), ElementsAre("minimax"));
  EXPECT_TRUE(fake_.ListRequests().empty());
}

}  // namespace
}  // namespace dovrik::discovery
