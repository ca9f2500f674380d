/*
 * Checks the folding rules, the store and the derived views. The folding and view tests build
 * entries by hand and call the functions directly. The store tests run a real Store on a temporary
 * folder against a fake provider server, with a clock they move by hand. Where timing matters,
 * they wait until the fake has received a request before they prune or cancel, so the check is
 * known to be in flight.
 */
#include "discovery/store.h"

#include <future>
#include <thread>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_provider.h"
#include "testkit/files.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"

namespace dovrik::discovery {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests that need a context that ends derive a cancellable one from this.
const base::Context kStoreCtx = base::Context::Background();

// The trailing true marks the entry as a chat model, which fold requires before an id can reach
// Models.
entry Chat(std::string id, std::string label = "") {
  return {{.ID = std::move(id), .Label = std::move(label)}, true};
}
entry NotChat(std::string id) { return {{.ID = std::move(id)}, false}; }

std::vector<std::string> ModelIDs(const Result& r) {
  std::vector<std::string> out;
  for (const auto& m : r.Models) out.push_back(m.ID);
  return out;
}

// The parse result is dereferenced unchecked, so the argument has to be a valid time.
base::SystemTime At(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

TEST(Fold, SnapshotsOfKnownFamiliesFoldAway) {
  Result r = fold(
      {
          Chat("zeta-9"),
          Chat("zeta-9-2026-03-14"),   // its family is listed
          Chat("gpt-5.5-2026-01-20"),  // its family is a catalog model
          Chat("zeta-9-20261301"),     // month 13: a model of its own
          Chat("nova-1-0415"),         // family not known anywhere: kept
          Chat("alpha-2"),
          Chat("alpha-2-20250705"),
      },
      false);
  EXPECT_EQ(r.Status, "ok");
  // Three of the seven fold away: the dated zeta-9, gpt-5.5 and alpha-2. "nova-1-0415" does end in
  // a real date, but "nova-1" is neither listed nor in the catalog. The order is by id, not as
  // listed.
  EXPECT_THAT(ModelIDs(r), ElementsAre("alpha-2", "nova-1-0415", "zeta-9", "zeta-9-20261301"));
  // Folding thins out Models only; IDs keeps the snapshots as well.
  EXPECT_EQ(r.IDs.size(), 7u);
  EXPECT_FALSE(r.Partial);
}

TEST(Fold, IDsAreCleanedAndCapped) {
  std::vector<entry> entries = {
      Chat("has space"), Chat("-leading"), Chat(std::string(129, 'a')),
      Chat("org/model"), Chat("ft:gpt-x"), NotChat("embed-1"),
      Chat("ok-1"),      Chat("ok-1"),     Chat(std::string(128, 'b')),
  };
  Result r = fold(entries, false);
  // Of nine entries, three have bad ids (a space, a leading "-", 129 bytes) and one repeats
  // "ok-1", which leaves five in listing order.
  EXPECT_THAT(r.IDs,
              ElementsAre("org/model", "ft:gpt-x", "embed-1", "ok-1", std::string(128, 'b')));
  // "org/model" and "ft:gpt-x" are held back by their "/" and ":", and "embed-1" is no chat model.
  EXPECT_THAT(ModelIDs(r), ElementsAre(std::string(128, 'b'), "ok-1"));  // sorted by id

  std::vector<entry> many;
  // Zero padding makes id order equal listing order, so the 300 models kept are m0000 to m0299
  // both before and after the sort.
  for (int i = 0; i < 2500; ++i) many.push_back(Chat(fmt::format("m{:04d}", i)));
  Result big = fold(many, false);
  EXPECT_EQ(big.IDs.size(), 2000u);
  EXPECT_EQ(big.Models.size(), 300u);
  EXPECT_TRUE(big.Partial);
  EXPECT_EQ(big.Models.front().ID, "m0000");
}

TEST(Fold, LabelsAndContextWindows) {
  // Covers the label rules in one string: outer spaces go, the tab and the no-break space separate
  // words, and the bell character disappears without leaving a gap.
  entry e = Chat("x-1", "  Big\tModel\u0007 \u00a0 Two  ");
  // One above the upper limit, so the window is reset to 0; the entry below sits exactly on the
  // limit and keeps its value.
  e.model.ContextWindow = 100'000'001;
  entry f = Chat("y-1", std::string(100, 'L'));
  f.model.ContextWindow = 100'000'000;
  // The partial flag passed in must survive even though no cap is reached.
  Result r = fold({e, f}, true);
  ASSERT_EQ(r.Models.size(), 2u);
  EXPECT_EQ(r.Models[0].Label, "Big Model Two");
  EXPECT_EQ(r.Models[0].ContextWindow, 0);
  EXPECT_EQ(r.Models[1].Label, std::string(80, 'L'));
  EXPECT_EQ(r.Models[1].ContextWindow, 100'000'000);
  EXPECT_TRUE(r.Partial);
  // The limit counts runes while size() counts bytes: three Hangul syllables and a space use 4 of
  // the 80 runes, which leaves 76 for the "x" run.
  EXPECT_EQ(cleanLabel("가나다 " + std::string(100, 'x')).size(),
            std::string("가나다 ").size() + 76);
}

TEST(SnapshotBase, Patterns) {
  // The rejected cases each break one rule: month 13, day 32, six digits, an empty family, no dash
  // at all. "m-2026-13-01" also fails the short form, since its last group has only two digits.
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {{"claude-x-2026-02-28", "claude-x"},
               {"gpt-4o-20240513", "gpt-4o"},
               {"qwen-max-0919", "qwen-max"},
               {"m-2026-13-01", ""},
               {"m-20261232", ""},
               {"m-123456", ""},
               {"-0101", ""},
               {"plain", ""}};
  for (const auto& c : cases) EXPECT_EQ(snapshotBase(c.id), c.want) << c.id;
}

// Gives each test its own folder, fake server and store. The store's clock reads now_ on each
// call, so a test moves time by changing that member.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    store_ = std::make_unique<Store>(dir_.path);
    store_->SetClockForTests([this] { return now_; });
  }
  std::string Base() const { return fake_.BaseURL() + "/v1"; }

  // Declared before store_, so the folder is still there while the store is destroyed.
  testkit::TempDir dir_;
  fakes::FakeProvider fake_;
  std::unique_ptr<Store> store_;
  // The nanosecond fraction is there to show that the cache file keeps it in full.
  base::SystemTime now_ = At("2026-12-14T10:20:30.123456789Z");
};

TEST_F(StoreTest, CacheFileHasItsExactForm) {
  fake_.SetModelList({{{"id", "moon-b"}, {"context_length", 8192}, {"supports_image_in", true}},
                      {{"id", "kimi-k3"}},
                      {{"id", "moon-a"}}});
  Result r = store_->Refresh(kStoreCtx, "moonshot", Base() + "//", "sk-moon-12345678");
  EXPECT_EQ(r.Status, "ok");
  // Moving the clock gives the two records different times, which shows that the second save
  // leaves the first record's time alone.
  now_ = At("2026-12-14T11:00:00Z");
  store_->Refresh(kStoreCtx, "minimax", Base(), "sk-mini-12345678");  // lists no MiniMax chat model
  // Providers come out in key order, so "minimax" precedes "moonshot" although it was checked
  // later. "ids" keeps the listing order while "models" is sorted. "kimi-k3" stays under "models"
  // despite being a catalog id, because catalog ids are filtered in Offered, not in fold.
  std::string want = R"({
  "providers": {
    "minimax": {
      "status": "ok",
      "checked_at": "2026-12-14T11:00:00Z",
      "ids": [
        "moon-b",
        "kimi-k3",
        "moon-a"
      ]
    },
    "moonshot": {
      "status": "ok",
      "checked_at": "2026-12-14T10:20:30.123456789Z",
      "ids": [
        "moon-b",
        "kimi-k3",
        "moon-a"
      ],
      "models": [
        {
          "id": "kimi-k3"
        },
        {
          "id": "moon-a"
        },
        {
          "id": "moon-b",
          "context_window": 8192,
          "vision": true
        }
      ]
    }
  }
})";
  // A byte-for-byte comparison: member order, indentation and the lack of a final newline are all
  // part of the format.
  EXPECT_EQ(testkit::ReadFile(store_->path()), want);
  struct stat st {};
  ASSERT_EQ(::stat(store_->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto reqs = fake_.ListRequests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].path, "/v1/models");  // trailing slashes of the base removed

  // A new store reads the same results back.
  Store again(dir_.path);
  again.Load();
  Results loaded = again.Snapshot();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded["moonshot"].CheckedAt, At("2026-12-14T10:20:30.123456789Z"));
  EXPECT_EQ(loaded["moonshot"].Models, store_->Snapshot()["moonshot"].Models);
}

TEST_F(StoreTest, LoadDropsUnknownProvidersAndSurvivesBadFiles) {
  // "retired" is not a provider in the catalog, so its well-formed record is left out on loading.
  testkit::WriteFile(store_->path(), R"({"providers":{
    "openai":{"status":"failed","checked_at":"2026-12-01T00:00:00Z","error":"401 x"},
    "retired":{"status":"ok","checked_at":"2026-12-01T00:00:00Z"}}})");
  store_->Load();
  Results r = store_->Snapshot();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r["openai"].Error, "401 x");

  // The first text is not JSON at all; the second parses, but its "ids" is a string, which
  // ResultFromJSON refuses.
  for (std::string bad : {"{not json", R"({"providers":{"openai":{"ids":"x"}}})"}) {
    testkit::WriteFile(store_->path(), bad);
    // A new store each time, because a failed Load keeps whatever the store already held, here the
    // "openai" record from above.
    Store fresh(dir_.path);
    fresh.Load();
    EXPECT_THAT(fresh.Snapshot(), IsEmpty()) << bad;
  }
}

TEST_F(StoreTest, StaleAfterADayOrAtOnceWhenFailed) {
  fake_.SetModels({"gpt-5.5"});
  store_->Refresh(kStoreCtx, "openai", Base(), "k-openai-12345678");
  fake_.EnqueueList(fakes::Error(401, "no"));
  Result failed = store_->Refresh(kStoreCtx, "deepseek", Base(), "k-deep-12345678");
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Error, "401 키가 거절됐어요(만료·삭제·오타)");
  // The clock has not moved since this check: the failed status alone makes it stale.
  EXPECT_TRUE(store_->Stale("deepseek"));
  EXPECT_TRUE(store_->Stale("google"));  // never checked
  now_ += std::chrono::hours(23);
  EXPECT_FALSE(store_->Stale("openai"));
  // 23 and 2 hours add up to 25, past the 24-hour limit.
  now_ += std::chrono::hours(2);
  EXPECT_TRUE(store_->Stale("openai"));
}

TEST_F(StoreTest, EmptyListsFailAndUnsupportedProvidersAreSaidSo) {
  // Both ids fail validation, so the fetch succeeds but fold is left with no ids.
  fake_.SetModelList({{{"id", "bad id"}}, {{"id", "-x"}}});
  Result r = store_->Refresh(kStoreCtx, "openai", Base(), "k-openai-12345678");
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error, "이 키로 받은 모델 목록이 비어 있어요");
  Result z = store_->Refresh(kStoreCtx, "zhipu", Base(), "k-zhipu-12345678");
  EXPECT_EQ(z.Status, "unsupported");
  // Refresh stamps the time on unsupported results too, so they are not seen as never checked.
  EXPECT_TRUE(z.CheckedAt.has_value());
  // The one request came from "openai"; "zhipu" has no fetcher, so nothing was sent for it.
  EXPECT_EQ(fake_.ListRequests().size(), 1u);
}

TEST_F(StoreTest, ACheckOvertakenByPruneIsThrownAway) {
  std::promise<void> release;
  // The handler holds a copy of the future, and a std::function needs a copyable target, which a
  // plain std::future would not be.
  std::shared_future<void> released = release.get_future().share();
  fake_.SetListHandler([released](const fakes::RecordedRequest&) -> std::optional<fakes::Step> {
    released.wait();
    return std::nullopt;
  });
  std::future<Result> running = std::async(std::launch::async, [&] {
    return store_->Refresh(kStoreCtx, "openai", Base(), "k-openai-12345678");
  });
  // Once the request has arrived, Refresh has taken its generation number. Pruning earlier would
  // find no counter to raise, and the result would be stored after all.
  ASSERT_TRUE(fake_.WaitForListRequests(1, std::chrono::seconds(30)));
  store_->Prune({});  // the key was removed meanwhile
  release.set_value();
  Result r = running.get();
  EXPECT_EQ(r.Status, "ok");  // the caller still learns what the check found
  // Prune raised the number from 1 to 2 while the check still held 1, so its ok result was not
  // stored.
  EXPECT_THAT(store_->Snapshot(), IsEmpty());
}

TEST_F(StoreTest, ACancelledCheckKeepsThePreviousResult) {
  fake_.SetModels({"gpt-5.5"});
  store_->Refresh(kStoreCtx, "openai", Base(), "k-openai-12345678");
  fakes::Step hang;
  hang.hang = true;
  fake_.EnqueueList(hang);
  auto [ctx, cancel] = base::WithCancel(kStoreCtx);
  std::jthread canceller([&] {
    // The first request belongs to the successful Refresh above; waiting for the second means the
    // cancel hits the hanging check.
    if (fake_.WaitForListRequests(2, std::chrono::seconds(30))) cancel();
  });
  Result r = store_->Refresh(ctx, "openai", Base(), "k-openai-12345678");
  canceller.join();
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error, "확인이 중단됐어요");
  // The caller gets the failure, but the stored record is still the one from the first check.
  EXPECT_EQ(store_->Snapshot()["openai"].Status, "ok");
}

TEST_F(StoreTest, ACheckEndsAfterItsOwnTimeLimit) {
  fakes::Step hang;
  hang.hang = true;
  fake_.EnqueueList(hang);
  // The request limit is far above the limit for the whole check, so only the 300 ms can end this
  // one.
  store_->SetTimeoutsForTests(std::chrono::seconds(60), std::chrono::milliseconds(300));
  Result r = store_->Refresh(kStoreCtx, "openai", Base(), "k-openai-12345678");
  // The message has a fixed wording: it speaks of 8 seconds although the limit here is 300 ms.
  EXPECT_EQ(r.Error, "응답이 없어요(8초 초과)");
  // Unlike a cancelled check, this failure is stored, because the caller's own context has not
  // ended.
  EXPECT_EQ(store_->Snapshot()["openai"].Status, "failed");
}

TEST_F(StoreTest, RefreshAllChecksEveryKeyedProvider) {
  fake_.SetModels({"gpt-5.5", "kimi-k3"});
  store_->RefreshAll(
      kStoreCtx, {"openai", "moonshot", "google"},
      [](const std::string& p) { return p == "google" ? "" : "k-" + p + "-12345678"; },
      [this](const std::string&) { return Base(); });
  Results r = store_->Snapshot();
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r["openai"].Status, "ok");
  EXPECT_EQ(r["moonshot"].Status, "ok");
  EXPECT_EQ(fake_.ListRequests().size(), 2u);
}

TEST(OffersAndViews, FirstProviderInCatalogOrderOffersASharedModel) {
  Results results;
  // Both listings hold "shared-1", so only one of the two providers may offer it.
  results["openai"] = fold({Chat("shared-1"), Chat("gpt-5.5"), Chat("only-openai")}, false);
  results["moonshot"] = fold({Chat("shared-1"), Chat("kimi-k3"), Chat("deepseek-v4-flash")}, false);
  Keyed keyed = {"openai", "moonshot"};
  auto offers = Offered(results, keyed);
  std::vector<std::string> got;
  for (const auto& o : offers) got.push_back(o.Provider + ":" + o.model.ID);
  // catalog and retired ids (deepseek-v4-flash) are never offered
  EXPECT_THAT(got, ElementsAre("openai:only-openai", "openai:shared-1"));
  // An empty label and a zero context window are left out of the model's members.
  EXPECT_EQ(ToJSON(offers[0]).dump(), R"({"provider":"openai","id":"only-openai"})");
  // A provider that is not keyed offers nothing.
  EXPECT_THAT(Offered(results, {"moonshot"}),
              ElementsAre(::testing::Field(&Offer::Provider, "moonshot")));
}

TEST(OffersAndViews, ViewsPerKeyedProvider) {
  Results results;
  Result openai = fold({Chat("gpt-5.5"), Chat("gpt-5-mini-2026-05-01"), Chat("new-1")}, false);
  openai.CheckedAt = At("2026-12-14T10:20:30.5Z");
  results["openai"] = openai;
  // Folded as a partial listing with a single model, so many catalog models are absent without
  // being reported.
  Result partial = fold({Chat("claude-sonnet-5")}, true);
  results["anthropic"] = partial;
  results["deepseek"] = {
      .Status = "failed", .CheckedAt = At("2026-12-14T09:00:00Z"), .Error = "503 공급자 서버 오류"};
  // "zhipu" and "google" have no entry in results; they show how a keyed provider without a result
  // is presented.
  auto views = Views(results, {"openai", "anthropic", "deepseek", "zhipu", "google"});
  ASSERT_EQ(views.size(), 5u);
  const View& o = views["openai"];
  EXPECT_EQ(o.Status, "ok");
  // The half second is cut off, not rounded up.
  EXPECT_EQ(o.CheckedAt, "2026-12-14T10:20:30Z");
  EXPECT_EQ(o.Count, 2);  // the snapshot of a catalog model folds away
  ASSERT_EQ(o.Extra.size(), 1u);
  EXPECT_EQ(o.Extra[0].ID, "new-1");
  // gpt-5-mini is listed through its dated snapshot: not missing
  EXPECT_THAT(o.Missing, ElementsAre("gpt-5.6-terra", "gpt-5.6-luna"));
  EXPECT_THAT(views["anthropic"].Missing, IsEmpty());  // partial lists show nothing missing
  EXPECT_EQ(
      ToJSON(views["deepseek"]).dump(),
      R"({"status":"failed","checked_at":"2026-12-14T09:00:00Z","error":"503 공급자 서버 오류","count":0})");
  EXPECT_EQ(ToJSON(views["zhipu"]).dump(), R"({"status":"unsupported","count":0})");
  // "google" has a fetcher but no result yet, so its status is empty where "zhipu" reads
  // unsupported.
  EXPECT_EQ(ToJSON(views["google"]).dump(), R"({"status":"","count":0})");
}

TEST(OffersAndViews, AModelListedUnderItsRetiredIDIsNotMissing) {
  struct Case {
    std::vector<entry> listed;
    std::vector<std::string> missing;
  };
  // "deepseek-v4-flash" is the retired id of "deepseek-flash". It counts when listed directly or
  // through a dated snapshot; the last case lists neither form, so the current id is reported
  // missing.
  const std::vector<Case> cases = {
      {{Chat("deepseek-v4-flash"), Chat("deepseek-v4-pro")}, {}},
      {{Chat("deepseek-v4-flash-2026-03-01"), Chat("deepseek-v4-pro")}, {}},
      {{Chat("deepseek-v4-pro")}, {"deepseek-flash"}},
  };
  for (const auto& c : cases) {
    Results results;
    results["deepseek"] = fold(c.listed, false);
    auto views = Views(results, {"deepseek"});
    EXPECT_EQ(views["deepseek"].Missing, c.missing) << c.listed[0].model.ID;
    // Retired ids count as known to the catalog, so they are not offered as extra models either.
    EXPECT_THAT(views["deepseek"].Extra, IsEmpty());
  }
}

}  // namespace
}  // namespace dovrik::discovery
