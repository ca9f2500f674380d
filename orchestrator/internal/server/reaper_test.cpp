#include "server/reaper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "engine/engine.h"
#include "fake_harness.h"
#include "gate/gate.h"
#include "history/store.h"
#include "server/server_test_util.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

namespace dovrik::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Ids = std::vector<std::string>;

class ReaperTest : public ::testing::Test {
 protected:
  std::filesystem::path File() const { return dir_.path / kPendingSessionDeletesFile; }
  std::string Read() const {
    std::ifstream in(File(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::string& text) const {
    ASSERT_TRUE(base::WriteFileAtomic(File(), text, 0600).has_value());
  }
  std::shared_ptr<SessionReaper> Load() const { return SessionReaper::newSessionReaper(dir_.path); }

  testkit::TempDir dir_;
};

// A deleter that fails the listed ids and remembers what it was asked.
struct Deleter {
  Ids fail;
  std::vector<Ids> asked;
  std::function<void()> during;  // runs while the reaper waits for the deletions
  SessionDeleter Fn() {
    return [this](const base::Context&, const Ids& ids) {
      asked.push_back(ids);
      if (during) during();
      Ids failed;
      for (const auto& id : ids) {
        if (std::find(fail.begin(), fail.end(), id) != fail.end()) failed.push_back(id);
      }
      return failed;
    };
  }
};

TEST_F(ReaperTest, QueueKeepsOrderWithoutRepeatsAndSurvivesARestart) {
  auto r = Load();
  EXPECT_THAT(r->Queued(), IsEmpty());
  r->add({"b"});
  r->add({"a", "", "a", "b"});
  EXPECT_THAT(r->Queued(), ElementsAre("b", "a"));
  EXPECT_EQ(Read(), R"(["b","a"])");
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  r->add({"<x&y>"});
  EXPECT_EQ(Read(), R"(["b","a","\u003cx\u0026y\u003e"])");

  EXPECT_THAT(Load()->Queued(), ElementsAre("b", "a", "<x&y>"));
}

// The demo producer's sessions lived in the process that made them: none is queued, and ones an
// earlier version queued are dropped when the queue is read.
TEST_F(ReaperTest, DemoProducerSessionsAreNeverQueued) {
  Write(R"(["fake-session-1","s1","fake-session-2"])");
  auto r = Load();
  EXPECT_THAT(r->Queued(), ElementsAre("s1"));
  r->add({"fake-session-3", "s2"});
  EXPECT_THAT(r->Queued(), ElementsAre("s1", "s2"));
  EXPECT_EQ(Read(), R"(["s1","s2"])");
}

TEST_F(ReaperTest, DrainRetriesWhatFailedAndRemovesTheFileWhenDone) {
  auto r = Load();
  r->add({"s1", "s2", "s3"});
  Deleter d{.fail = {"s2"}};
  r->drain(d.Fn());
  EXPECT_THAT(d.asked, ElementsAre(Ids{"s1", "s2", "s3"}));
  EXPECT_THAT(r->Queued(), ElementsAre("s2"));
  EXPECT_EQ(Read(), R"(["s2"])");

  // Every deletion failing keeps the whole queue.
  Deleter all{.fail = {"s2"}};
  r->drain(all.Fn());
  EXPECT_THAT(Load()->Queued(), ElementsAre("s2"));

  Deleter ok;
  r->drain(ok.Fn());
  EXPECT_THAT(r->Queued(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(File()));
  // Nothing queued: the deleter is not asked.
  r->drain(ok.Fn());
  EXPECT_EQ(ok.asked.size(), 1u);
  r->drain(nullptr);
}

TEST_F(ReaperTest, AnIdQueuedDuringADrainStays) {
  auto r = Load();
  r->add({"a", "b"});
  Deleter d;
  d.during = [&] { r->add({"c", "a"}); };
  r->drain(d.Fn());
  EXPECT_THAT(r->Queued(), ElementsAre("c"));
  EXPECT_THAT(Load()->Queued(), ElementsAre("c"));
}

TEST_F(ReaperTest, UnreadableQueueFiles) {
  // A queue file of exactly 8 MiB: ["a", then spaces up to the size, then ].
  auto padded = [](std::size_t size) {
    std::string text = "[\"a\"";
    text.append(size - text.size() - 1, ' ');
    return text + "]";
  };
  struct Case {
    const char* name;
    std::string text;
    Ids loaded;
  } cases[] = {
      {.name = "empty array", .text = "[]"},
      {.name = "not an array", .text = R"({"a":1})"},
      {.name = "not strings", .text = R"(["a",1])"},
      {.name = "not JSON", .text = "[\"a\""},
      {.name = "8 MiB is read", .text = padded(8388608), .loaded = {"a"}},
      {.name = "one byte more is not", .text = padded(8388609)},
      {.name = "empties, repeats and ids over 256 bytes are dropped",
       .text = R"(["a","","a","b",")" + std::string(257, 'l') + R"(",")" + std::string(256, 'k') +
               "\"]",
       .loaded = {"a", "b", std::string(256, 'k')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    auto r = Load();
    EXPECT_EQ(r->Queued(), c.loaded);
    // A drain with nothing queued leaves the file as it is.
    Deleter d;
    if (c.loaded.empty()) {
      r->drain(d.Fn());
      EXPECT_EQ(Read(), c.text);
    }
    // The next save replaces it.
    r->add({"z"});
    Ids want = c.loaded;
    want.push_back("z");
    EXPECT_EQ(Load()->Queued(), want);
  }
  // A save of a queue still empty removes the broken file.
  Write("{}");
  Load()->add({""});
  EXPECT_FALSE(std::filesystem::exists(File()));
}

// At most 4,096 ids of at most 256 bytes each: the oldest give way, longer ids are never kept,
// whether they are queued now or read from the file.
TEST_F(ReaperTest, TheQueueIsBounded) {
  auto r = Load();
  r->add({std::string(257, 'l')});
  EXPECT_THAT(r->Queued(), IsEmpty());
  Ids many;
  for (int i = 0; i < 4098; ++i) many.push_back(std::string(248, 'x') + fmt::format("{:08}", i));
  r->add(many);
  auto kept = r->Queued();
  ASSERT_EQ(kept.size(), 4096u);
  EXPECT_EQ(kept.front(), many[2]);
  EXPECT_EQ(kept.back(), many.back());
  EXPECT_EQ(kept.back().size(), 256u);
  // What was saved is read back whole after a restart.
  EXPECT_EQ(Load()->Queued(), kept);

  // A file written with more (by hand, or by a build without the bound) keeps its newest 4,096.
  Ids more;
  for (int i = 0; i < 4100; ++i) more.push_back(fmt::format("s{}", i));
  Write(*base::EncodeGo(base::Json(more)));
  auto loaded = Load()->Queued();
  ASSERT_EQ(loaded.size(), 4096u);
  EXPECT_EQ(loaded.front(), "s4");
  EXPECT_EQ(loaded.back(), "s4099");
}

TEST_F(ReaperTest, InMemoryHistoryWritesNothing) {
  auto r = SessionReaper::newSessionReaper({});
  r->add({"a"});
  EXPECT_THAT(r->Queued(), ElementsAre("a"));
  Deleter d{.fail = {"a"}};
  r->drain(d.Fn());
  EXPECT_THAT(r->Queued(), ElementsAre("a"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path));
}

// The server's side: sessions of deleted tasks go through the current engine, what fails waits
// in the queue, and every rebuild that makes an engine drains it.
TEST_F(ReaperTest, ServerDeletesThroughTheEngineAndDrainsAfterRebuilds) {
  auto store = history::Store::NewPersistentStore(dir_.path);
  ASSERT_TRUE(store.has_value());
  model::Task both, single, none;
  both.id = "t1";
  both.session_id = "s1";
  both.session_ids = {"s1", "s1b"};
  single.id = "t2";
  single.session_id = "s2";
  none.id = "t3";
  for (const auto& t : {both, single, none}) (*store)->TaskUpdated(t);

  // Queued by an earlier run of the process.
  Write(R"(["old"])");
  std::shared_ptr<fakes::FakeHarness> fake = fakes::NewFakeHarness();
  auto g = std::make_shared<gate::RestGate>();
  auto work = dir_.path / "work";
  std::filesystem::create_directories(work);
  auto s = testing::NewServer(
      {.store = *store, .gate = g, .builder = [&](const Settings&) -> base::Result<BuildResult> {
         return BuildResult{
             .engine = engine::Engine::New({}, fake, nullptr, nullptr, work.string(), g, *store)};
       }});
  EXPECT_THAT(producerSessions(**store, {"t1", "gone", "t2", "t3"}),
              ElementsAre("s1", "s1b", "s2"));
  EXPECT_THAT(s->Reaper().Queued(), ElementsAre("old"));

  fake->SetDeleteErr(base::Error("busy"));
  auto reap = [&](const std::vector<std::string>& ids) {
    reapSessions(s->Reaper(), s->Runs().Engine().get(), base::Context::Background(), ids);
  };
  reap(producerSessions(**store, {"t1"}));
  EXPECT_THAT(s->Reaper().Queued(), ElementsAre("old", "s1", "s1b"));

  ASSERT_TRUE(s->Runs().reconfigure({}).has_value());
  ASSERT_TRUE(WaitConnections(std::chrono::seconds(60)));
  EXPECT_THAT(s->Reaper().Queued(), ElementsAre("old", "s1", "s1b"));

  fake->SetDeleteErr(std::nullopt);
  reap({"s2"});
  ASSERT_TRUE(s->Runs().reconfigure({}).has_value());
  ASSERT_TRUE(WaitConnections(std::chrono::seconds(60)));
  EXPECT_THAT(s->Reaper().Queued(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_THAT(fake->Deleted(), ::testing::UnorderedElementsAre("old", "s1", "s1b", "s2"));
}

TEST_F(ReaperTest, ServingStartDrainsTheQueue) {
  Write(R"(["s1","s2"])");
  auto store = history::Store::NewPersistentStore(dir_.path);
  ASSERT_TRUE(store.has_value());
  std::shared_ptr<fakes::FakeHarness> fake = fakes::NewFakeHarness();
  auto g = std::make_shared<gate::RestGate>();
  auto s = testing::NewServer(
      {.store = *store, .gate = g, .builder = [&](const Settings&) -> base::Result<BuildResult> {
         return BuildResult{.engine = engine::Engine::New({}, fake, nullptr, nullptr,
                                                          dir_.path.string(), g, *store)};
       }});
  EXPECT_THAT(s->Reaper().Queued(), ElementsAre("s1", "s2"));
  auto l = listenLocal("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::shared_ptr<Listener> listener = std::move(*l);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread serving([&, c = ctx] { EXPECT_TRUE(s->Serve(c, listener).has_value()); });
  EXPECT_TRUE(testkit::WaitUntil([&] { return s->Reaper().Queued().empty(); }));
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_THAT(fake->Deleted(), ::testing::UnorderedElementsAre("s1", "s2"));
  cancel();
}

TEST_F(ReaperTest, WithoutAnEngineSessionsWaitForTheNextStart) {
  {
    auto store = history::Store::NewPersistentStore(dir_.path);
    ASSERT_TRUE(store.has_value());
    auto s = testing::NewServer({.store = *store});
    reapSessions(s->Reaper(), s->Runs().Engine().get(), base::Context::Background(), {"a", "b"});
    reapSessions(s->Reaper(), s->Runs().Engine().get(), base::Context::Background(), {});
  }
  auto store = history::Store::NewPersistentStore(dir_.path);
  ASSERT_TRUE(store.has_value());
  auto s = testing::NewServer({.store = *store});
  EXPECT_THAT(s->Reaper().Queued(), ElementsAre("a", "b"));
}

}  // namespace
}  // namespace dovrik::server
