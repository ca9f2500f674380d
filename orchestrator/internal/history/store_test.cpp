#include "history/store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/id.h"
#include "base/jsonscan.h"
#include "testkit/files.h"
#include "testkit/mountns.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

namespace dovrik::history {
namespace {

namespace fs = std::filesystem;
using model::Entry;
using model::Task;

using TempDir = testkit::TempDir;

model::Time At(int sec) {
  return model::Time{base::SystemTime(std::chrono::seconds(1767225600 + sec)), 9 * 3600};
}

Entry MakeEntry(const std::string& task, int n, const std::string& text = "hi <b>") {
  auto e = model::NewEntry(task, n, model::LaneAssistant, model::EntryAssistantMessage,
                           model::AssistantMessagePayload{text, {}}, At(n));
  EXPECT_TRUE(e.has_value());
  return *e;
}

Task MakeTask(const std::string& id, const std::string& instruction = "do it") {
  Task t;
  t.id = id;
  t.kind = model::KindCode;
  t.instruction = instruction;
  t.mode = model::ModeAuto;
  t.final_outcome = model::OutcomePending;
  return t;
}

std::string Line(const Entry& e) { return *model::EncodeEntry(e) + "\n"; }

// Everything queued for a subscriber once the store's frames so far have been handed out.
std::vector<std::string> Drain(Store& store, Subscription& sub) {
  store.FlushFrames();
  std::vector<std::string> out;
  std::optional<FrameText> f;
  while (sub.Frames().TryRecv(f) == base::Chan<FrameText>::RecvState::kValue) {
    out.push_back(**f);
    f.reset();
  }
  return out;
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string Joined(const FrameParts& f) {
  return std::string(f.parts[0]) + std::string(f.parts[1]) + std::string(f.parts[2]);
}

TEST(HistoryStore, WrittenByOneProcessReadBackByTheNext) {
  TempDir dir;
  fs::path h = dir.path / "history";
  Task a = MakeTask("a");
  Task b = MakeTask("b", "second & <last>");
  Entry e1 = MakeEntry("a", 1);
  Entry e2 = MakeEntry("b", 2);
  Entry e3 = MakeEntry("a", 3);
  {
    auto s = Store::NewPersistentStore(h);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    (*s)->TaskUpdated(a);
    (*s)->TaskUpdated(b);
    (*s)->Emit(e1);
    (*s)->Emit(e2);
    (*s)->Emit(e3);
    ASSERT_TRUE((*s)->Close().has_value());
  }
  EXPECT_EQ(testkit::ReadFile(h / "order.json"), R"(["a","b"])");
  EXPECT_EQ(testkit::ReadFile(h / "tasks" / "b.json"), *base::Marshal(b));
  EXPECT_NE(testkit::ReadFile(h / "tasks" / "b.json").find(R"(second \u0026 \u003clast\u003e)"),
            std::string::npos);
  EXPECT_EQ(testkit::ReadFile(h / "entries.jsonl"), Line(e1) + Line(e2) + Line(e3));
  EXPECT_EQ(Mode(h), 0700u);
  EXPECT_EQ(Mode(h / "tasks"), 0700u);
  EXPECT_EQ(Mode(h / "entries.jsonl"), 0600u);
  EXPECT_EQ(Mode(h / "order.json"), 0600u);
  EXPECT_EQ(Mode(h / "tasks" / "a.json"), 0600u);

  auto s = Store::NewPersistentStore(h);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->TaskIDs(), (std::vector<std::string>{"a", "b"}));
  ASSERT_NE((*s)->Task("b"), nullptr);
  EXPECT_EQ(*(*s)->Task("b"), b);
  EXPECT_EQ((*s)->Entries("a"), (std::vector<Entry>{e1, e3}));
  auto all = (*s)->AllEntries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1], e2);
  EXPECT_EQ(all[1].payload, e2.payload);
  EXPECT_EQ(all[1].at.Format(), e2.at.Format());
  EXPECT_EQ((*s)->Dir(), h);
}

// A line edited by hand is replayed and rewritten in the writer's own form, never as typed.
TEST(HistoryStore, HandEditedLineIsReEncodedForReplayAndRewrite) {
  TempDir dir;
  fs::path h = dir.path;
  Entry kept = MakeEntry("a", 2);
  testkit::WriteFile(h / "entries.jsonl",
                     "{ \"id\": \"e1\", \"task_id\": \"a\", \"turn\": 1, \"lane\": \"assistant\", "
                     "\"type\": \"assistant-message\", \"at\": \"2026-01-01T09:00:00+09:00\", "
                     "\"payload\": {\"text\": \"<b>&\", \"x\": [1, 2]} }\n" +
                         Line(kept));
  std::string want =
      R"({"id":"e1","task_id":"a","turn":1,"lane":"assistant","type":"assistant-message",)"
      R"("at":"2026-01-01T09:00:00+09:00","payload":{"text":"\u003cb\u003e\u0026","x":[1,2]}})";
  auto s = *Store::NewPersistentStore(h);
  auto frames = s->ReplayFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(*frames[0], R"({"kind":"entry","entry":)" + want + "}\n");
  EXPECT_EQ(*frames[1], R"({"kind":"entry","entry":)" + *model::EncodeEntry(kept) + "}\n");

  // A rewrite (here: cutting the second entry away) writes the first in the same form.
  ASSERT_TRUE(s->Truncate("a", kept.id).has_value());
  EXPECT_EQ(testkit::ReadFile(h / "entries.jsonl"), want + "\n");
}

// An entry that cannot be encoded blocks a rewrite with an error instead of vanishing from the
// file.
TEST(HistoryStore, RewriteFailsOnAnEntryThatCannotBeEncoded) {
  TempDir dir;
  fs::path h = dir.path;
  auto s = *Store::NewPersistentStore(h);
  s->TaskUpdated(MakeTask("a"));
  s->TaskUpdated(MakeTask("b"));
  Entry good = MakeEntry("a", 1);
  Entry bad = MakeEntry("a", 2);
  bad.payload = "{not json";
  s->Emit(good);
  s->Emit(bad);
  Entry other = MakeEntry("b", 3);
  s->Emit(other);
  std::string before = testkit::ReadFile(h / "entries.jsonl");

  auto r = s->Delete({"b"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("entries.jsonl 인코딩: ")) << r.error().message();
  EXPECT_EQ(s->TaskIDs(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->AllEntries().size(), 3u);
  EXPECT_EQ(testkit::ReadFile(h / "entries.jsonl"), before);

  auto t = s->Truncate("b", other.id);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().message().starts_with("entries.jsonl 인코딩: ")) << t.error().message();
  EXPECT_EQ(s->Entries("b").size(), 1u);
}

std::vector<fs::path> TornFiles(const fs::path& h,
                                std::string_view prefix = "entries.jsonl.torn-") {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(h)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

TEST(HistoryStore, TornLastLineIsSetAsideAndNewEntriesFollowCleanly) {
  TempDir dir;
  fs::path h = dir.path;
  Entry e1 = MakeEntry("t", 1);
  Entry e2 = MakeEntry("t", 2);
  std::string torn = Line(e2).substr(0, 40);
  // A garbled line in the middle is skipped; the reader goes on after it.
  testkit::WriteFile(h / "entries.jsonl", Line(e1) + "{\"id\":\n" + Line(e2) + torn);
  auto s = Store::NewPersistentStore(h);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->Entries("t"), (std::vector<Entry>{e1, e2}));
  EXPECT_EQ(testkit::ReadFile(h / "entries.jsonl"), Line(e1) + "{\"id\":\n" + Line(e2));
  auto aside = TornFiles(h);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testkit::ReadFile(aside[0]), torn);
  Entry e3 = MakeEntry("t", 3);
  (*s)->Emit(e3);
  s->reset();
  auto again = Store::NewPersistentStore(h);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Entries("t"), (std::vector<Entry>{e1, e2, e3}));
}

// Only the line feed was missing: the entry is kept, never cut, whether or not other lines
// come before it.
TEST(HistoryStore, WholeLastEntryWithoutItsLineFeedIsKept) {
  Entry e1 = MakeEntry("t", 1), e2 = MakeEntry("t", 2);
  std::string bare2 = Line(e2).substr(0, Line(e2).size() - 1);
  struct Case {
    std::string file;
    std::vector<Entry> want;
  } cases[] = {
      {.file = Line(e1) + bare2, .want = {e1, e2}},
      {.file = bare2, .want = {e2}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testkit::WriteFile(dir.path / "entries.jsonl", c.file);
    auto s = Store::NewPersistentStore(dir.path);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)->AllEntries(), c.want);
    EXPECT_EQ(testkit::ReadFile(dir.path / "entries.jsonl"), c.file + "\n");
    EXPECT_TRUE(TornFiles(dir.path).empty());
  }
}

TEST(HistoryStore, FileWithoutAnyLineFeedThatDoesNotDecodeIsMovedAsideWhole) {
  TempDir dir;
  std::string junk = "{\"id\":\"x\",\"ta" + std::string(100000, 'z');
  testkit::WriteFile(dir.path / "entries.jsonl", junk);
  auto s = Store::NewPersistentStore(dir.path);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE((*s)->AllEntries().empty());
  EXPECT_EQ(testkit::ReadFile(dir.path / "entries.jsonl"), "");
  auto aside = TornFiles(dir.path);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testkit::ReadFile(aside[0]), junk);
}

// Special files where the history's files should be never hang the start; the log itself must be
// a plain file or the store is not opened; stale temporaries go; a task file whose id is not its
// name is not listed.
TEST(HistoryStore, HostileFilesInTheFolder) {
  TempDir dir;
  fs::path h = dir.path;
  fs::create_directories(h / "tasks");
  Task good = MakeTask("good"), other = MakeTask("other");
  testkit::WriteFile(h / "tasks" / "good.json", *base::Marshal(good));
  testkit::WriteFile(h / "tasks" / "renamed.json", *base::Marshal(other));
  ASSERT_EQ(::mkfifo((h / "tasks" / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", h / "tasks" / "zero.json");
  testkit::WriteFile(h / "order.json", R"(["fifo","zero","renamed","good"])");
  testkit::WriteFile(h / "order.json.tmp-00112233aabb", "[");
  testkit::WriteFile(h / "tasks" / "good.json.tmp-00112233aabb", "{");
  auto s = Store::NewPersistentStore(h);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->TaskIDs(), (std::vector<std::string>{"good"}));
  EXPECT_FALSE(fs::exists(h / "order.json.tmp-00112233aabb"));
  EXPECT_FALSE(fs::exists(h / "tasks" / "good.json.tmp-00112233aabb"));
  s->reset();

  ::mkfifo((dir.path / "fifo-log").c_str(), 0600);
  fs::remove(h / "entries.jsonl");
  fs::rename(dir.path / "fifo-log", h / "entries.jsonl");
  auto refused = Store::NewPersistentStore(h);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("not a regular file"), std::string::npos);
}

// Other writers share the folder: the session reaper may be writing its queue through a
// temporary while the store loads, and that temporary is not the store's to remove.
TEST(HistoryStore, LoadRemovesOnlyTheTemporariesOfItsOwnFiles) {
  TempDir dir;
  fs::path h = dir.path;
  struct {
    std::string name;
    bool removed;
  } cases[] = {{"order.json.tmp-00112233aabb", true},
               {"running.json.tmp-00112233aabb", true},
               {"entries.jsonl.tmp-00112233aabb", true},
               {"entries.jsonl.torn-20260101-000000-1.tmp-00112233aabb", true},
               {"pending-session-deletes.json.tmp-00112233aabb", false},
               {"another.json.tmp-00112233aabb", false}};
  for (const auto& c : cases) testkit::WriteFile(h / c.name, "[");
  auto s = Store::NewPersistentStore(h);
  ASSERT_TRUE(s.has_value());
  (*s)->WaitLoaded();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(h / c.name), !c.removed) << c.name;
}

// order.json is read up to 8 MiB: a larger one is damaged, and the list is rebuilt from the
// task files (and stalls nothing).
TEST(HistoryStore, OrderFileIsReadUpToEightMiB) {
  // ["a" and spaces up to the size, then ].
  auto padded = [](std::size_t size) {
    std::string text = "[\"a\"";
    text.append(size - text.size() - 1, ' ');
    return text + "]";
  };
  struct Case {
    std::size_t size;
    bool set_aside;
  } cases[] = {
      {.size = 8388608, .set_aside = false},
      {.size = 8388609, .set_aside = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    fs::create_directories(dir.path / "tasks");
    testkit::WriteFile(dir.path / "tasks" / "a.json", *base::Marshal(MakeTask("a")));
    testkit::WriteFile(dir.path / "order.json", padded(c.size));
    auto s = Store::NewPersistentStore(dir.path);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)->TaskIDs(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(TornFiles(dir.path, "order.json.torn-").size(), c.set_aside ? 1u : 0u);
  }
}

// A missing or damaged order.json must not hide the conversations whose files are all there: the
// list is rebuilt from the task files, oldest file first, written back, and a damaged file is
// kept aside. A new conversation then joins the others instead of replacing them.
TEST(HistoryStore, DamagedOrMissingOrderFileIsRebuiltFromTheTaskFiles) {
  struct Case {
    std::string name;
    std::optional<std::string> order;  // nothing: no order.json at all
  } cases[] = {
      {.name = "missing", .order = std::nullopt},
      {.name = "torn", .order = R"(["old","mid)"},
      {.name = "not a list", .order = R"({"old":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path h = dir.path;
    fs::create_directories(h / "tasks");
    // Written in one order, dated in another: the dates decide.
    struct {
      std::string id;
      int age;
    } files[] = {{"mid", 200}, {"new", 100}, {"old", 300}};
    for (const auto& f : files) {
      fs::path p = h / "tasks" / (f.id + ".json");
      testkit::WriteFile(p, *base::Marshal(MakeTask(f.id)));
      fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(f.age));
    }
    testkit::WriteFile(h / "tasks" / "broken.json", "{");
    if (c.order) testkit::WriteFile(h / "order.json", *c.order);
    {
      auto s = Store::NewPersistentStore(h);
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ((*s)->TaskIDs(), (std::vector<std::string>{"old", "mid", "new"}));
      (*s)->FlushFiles();
      EXPECT_EQ(testkit::ReadFile(h / "order.json"), R"(["old","mid","new"])");
      EXPECT_EQ(Mode(h / "order.json"), 0600u);
      auto aside = TornFiles(h, "order.json.torn-");
      if (c.order) {
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(testkit::ReadFile(aside[0]), *c.order);
      } else {
        EXPECT_TRUE(aside.empty());
      }
      (*s)->TaskUpdated(MakeTask("newest"));
      ASSERT_TRUE((*s)->Close().has_value());
    }
    auto again = Store::NewPersistentStore(h);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)->TaskIDs(), (std::vector<std::string>{"old", "mid", "new", "newest"}));
  }
}

// An order.json that reads well but lists too few (an older copy put back by a backup or a sync
// tool) must not hide the conversations it misses: they follow the listed ones, oldest file
// first, ids without a file leave the list, the mended list is written back and the change is
// logged. A new conversation and a restart then keep all of them.
TEST(HistoryStore, AnOrderListingTooFewIsMendedFromTheTaskFiles) {
  struct Case {
    std::string name;
    std::string order;
    std::vector<std::string> want;  // "" when the list stands as it is
  } cases[] = {
      {.name = "null", .order = "null", .want = {"old", "mid", "new", "newer"}},
      {.name = "empty", .order = "[]", .want = {"old", "mid", "new", "newer"}},
      {.name = "only unknown ids",
       .order = R"(["nope1","nope2"])",
       .want = {"old", "mid", "new", "newer"}},
      {.name = "one of four", .order = R"(["new"])", .want = {"new", "old", "mid", "newer"}},
      {.name = "listed out of date order, one twice, one gone",
       .order = R"(["newer","gone","old","newer"])",
       .want = {"newer", "old", "mid", "new"}},
      {.name = "complete", .order = R"(["mid","old","newer","new"])", .want = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path h = dir.path;
    fs::create_directories(h / "tasks");
    struct {
      std::string id;
      int age;
    } files[] = {{"new", 200}, {"mid", 300}, {"newer", 100}, {"old", 400}};
    for (const auto& f : files) {
      fs::path p = h / "tasks" / (f.id + ".json");
      testkit::WriteFile(p, *base::Marshal(MakeTask(f.id)));
      fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(f.age));
    }
    testkit::WriteFile(h / "order.json", c.order);
    std::vector<std::string> want = c.want;
    if (want.empty()) want = *base::Unmarshal<std::vector<std::string>>(c.order);
    {
      ::testing::internal::CaptureStderr();
      auto s = Store::NewPersistentStore(h);
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ((*s)->TaskIDs(), want);
      (*s)->FlushFiles();
      std::string log = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(*base::Unmarshal<std::vector<std::string>>(testkit::ReadFile(h / "order.json")),
                want);
      EXPECT_EQ(log.find("order.json이 대화 파일과 맞지 않아") != std::string::npos,
                !c.want.empty())
          << log;
      // A list that reads well is mended, not set aside.
      EXPECT_TRUE(TornFiles(h, "order.json.torn-").empty());
      (*s)->TaskUpdated(MakeTask("newest"));
      ASSERT_TRUE((*s)->Close().has_value());
    }
    want.push_back("newest");
    auto again = Store::NewPersistentStore(h);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)->TaskIDs(), want);
  }
}

// An empty history folder is not a damaged one: nothing is written or logged for it.
TEST(HistoryStore, FreshFolderWritesNoOrderFile) {
  TempDir dir;
  auto s = Store::NewPersistentStore(dir.path);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE((*s)->TaskIDs().empty());
  (*s)->FlushFiles();
  EXPECT_FALSE(fs::exists(dir.path / "order.json"));
}

// A list naming only conversations whose files are gone (deleted by hand, or a list put back
// without them) is mended to the files there are, and the mending is logged; and so is one that
// lists every file besides one that is gone.
TEST(HistoryStore, AnOrderNamingMissingConversationsIsMended) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string order;
    std::vector<std::string> want;
  } cases[] = {
      {.name = "only a missing one", .files = {}, .order = R"(["gone"])", .want = {}},
      {.name = "all there and one missing",
       .files = {"a", "b"},
       .order = R"(["a","gone","b"])",
       .want = {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path h = dir.path;
    fs::create_directories(h / "tasks");
    for (const auto& id : c.files) {
      testkit::WriteFile(h / "tasks" / (id + ".json"), *base::Marshal(MakeTask(id)));
    }
    testkit::WriteFile(h / "order.json", c.order);
    ::testing::internal::CaptureStderr();
    {
      auto s = Store::NewPersistentStore(h);
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ((*s)->TaskIDs(), c.want);
      (*s)->FlushFiles();
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(*base::Unmarshal<std::vector<std::string>>(testkit::ReadFile(h / "order.json")),
              c.want);
    EXPECT_NE(log.find("order.json이 대화 파일과 맞지 않아"), std::string::npos) << log;
    EXPECT_NE(log.find("항목 1개를 뺐다"), std::string::npos) << log;
    EXPECT_TRUE(TornFiles(h, "order.json.torn-").empty());
  }
}

TEST(HistoryStore, LoadStopsRunningSubSessionsAndDropsUnreadableTasks) {
  TempDir dir;
  fs::path h = dir.path;
  fs::create_directories(h / "tasks");
  Task sub = MakeTask("sub");
  sub.parent_id = "parent";
  sub.sub_state = model::SubRunning;
  sub.sub_background = true;
  Task quiet = MakeTask("quiet");
  quiet.parent_id = "parent";
  quiet.sub_state = model::SubRunning;
  quiet.final_outcome = model::OutcomeApproved;
  testkit::WriteFile(h / "tasks" / "sub.json", *base::Marshal(sub));
  testkit::WriteFile(h / "tasks" / "quiet.json", *base::Marshal(quiet));
  testkit::WriteFile(h / "tasks" / "broken.json", "{");
  testkit::WriteFile(h / "order.json", R"(["sub","missing","broken","../escape","quiet","sub"])");
  Entry orphan = MakeEntry("missing", 1);
  testkit::WriteFile(h / "entries.jsonl", Line(orphan));

  auto s = Store::NewPersistentStore(h);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->TaskIDs(), (std::vector<std::string>{"sub", "quiet"}));
  auto loaded = (*s)->Task("sub");
  EXPECT_EQ(loaded->sub_state, model::SubStopped);
  EXPECT_EQ(loaded->final_outcome, model::OutcomeUnapproved);
  EXPECT_TRUE(loaded->sub_untold);
  auto q = (*s)->Task("quiet");
  EXPECT_EQ(q->sub_state, model::SubStopped);
  EXPECT_EQ(q->final_outcome, model::OutcomeApproved);
  EXPECT_FALSE(q->sub_untold);
  // Only memory changes; the file keeps what it had.
  EXPECT_EQ(testkit::ReadFile(h / "tasks" / "sub.json"), *base::Marshal(sub));
  EXPECT_EQ((*s)->AllEntries(), (std::vector<Entry>{orphan}));
  EXPECT_EQ((*s)->Entries("missing").size(), 1u);
}

// A task file torn by a crash or cut by a sync tool: the file goes aside (its bytes kept, its name
// in the log) and the conversation is made again from its entries, in its lane, with what was
// asked; it stays listed after the next start too. A torn file without entries only goes aside.
TEST(HistoryStore, ATornTaskFileIsSetAsideAndItsTaskMadeAgainFromItsEntries) {
  TempDir dir;
  fs::path h = dir.path;
  const std::string chat_id(32, 'c'), code_id(32, 'd'), empty_id(32, 'e'), good_id(32, 'f');
  {
    auto s = Store::NewPersistentStore(h);
    ASSERT_TRUE(s.has_value());
    Task chat = MakeTask(chat_id, "hello there");
    chat.kind = model::KindChat;
    Task code = MakeTask(code_id, "add a test");
    for (const Task& t : {chat, code, MakeTask(empty_id), MakeTask(good_id, "fine")}) {
      (*s)->TaskUpdated(t);
    }
    for (const Task& t : {chat, code}) {
      auto asked = model::NewEntry(t.id, 0, model::LaneUser, model::EntryUserInstruction,
                                   model::UserInstructionPayload{t.instruction, {}, {}, {}}, At(1));
      ASSERT_TRUE(asked.has_value());
      (*s)->Emit(*asked);
    }
    (*s)->Emit(MakeEntry(chat_id, 0, "hi"));
    (*s)->Emit(MakeEntry(code_id, 1, "done"));
    ASSERT_TRUE((*s)->Close());
  }
  const std::map<std::string, std::string> torn = {
      {chat_id, testkit::ReadFile(h / "tasks" / (chat_id + ".json")).substr(0, 20)},
      {code_id, ""},
      {empty_id, "{\"id\":"}};
  for (const auto& [id, text] : torn) testkit::WriteFile(h / "tasks" / (id + ".json"), text);

  ::testing::internal::CaptureStderr();
  {
    auto s = Store::NewPersistentStore(h);
    ASSERT_TRUE(s.has_value());
    (*s)->WaitLoaded();
    std::string log = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> ids = (*s)->TaskIDs();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{chat_id, code_id, good_id}));
    auto chat = (*s)->Task(chat_id);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->kind, model::KindChat);
    EXPECT_EQ(chat->instruction, "hello there");
    auto code = (*s)->Task(code_id);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->kind, model::KindCode);
    EXPECT_EQ(code->instruction, "add a test");
    EXPECT_EQ(code->final_outcome, model::OutcomeUnapproved);
    EXPECT_EQ((*s)->Entries(code_id).size(), 2u);
    for (const auto& [id, text] : torn) {
      SCOPED_TRACE(id);
      std::vector<fs::path> aside;
      for (const auto& e : fs::directory_iterator(h / "tasks")) {
        if (e.path().filename().string().starts_with(id + ".json.torn-")) aside.push_back(e);
      }
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(testkit::ReadFile(aside[0]), text);
      EXPECT_NE(log.find((h / "tasks" / (id + ".json")).string()), std::string::npos) << log;
      EXPECT_NE(log.find(aside[0].filename().string()), std::string::npos) << log;
    }
    (*s)->FlushFiles();
    ASSERT_TRUE((*s)->Close());
  }
  ::testing::internal::CaptureStderr();
  auto again = Store::NewPersistentStore(h);
  ASSERT_TRUE(again.has_value());
  (*again)->WaitLoaded();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("torn-"), std::string::npos) << log;
  EXPECT_TRUE((*again)->Task(chat_id));
  EXPECT_TRUE((*again)->Task(code_id));
}

// A run that the process never finished (its note still in running.json at the next start) gets
// the end it never wrote; runs that did end, sub-sessions and unknown ids are left alone.
TEST(HistoryStore, RunsCutOffWithTheProcessAreEndedAtTheNextLoad) {
  const std::string kCutOff = "도브릭이 실행 도중에 종료되어 작업이 중단됐어요";
  auto marker = [](const std::string& task, std::int64_t turn, const std::string& kind) {
    return *model::NewEntry(task, turn, model::LaneEngine, model::EntryEngineMarker,
                            model::MarkerPayload{.kind = kind, .detail = "x"}, At(9));
  };
  Task chat = MakeTask("chat");
  chat.kind = model::KindChat;
  Task code = MakeTask("code");
  code.turns.resize(2);
  struct Case {
    std::string name;
    Task task;
    std::vector<Entry> log;
    // The marker kind appended, "" for none; the outcome after the load.
    std::string ended_with;
    std::string outcome;
  } cases[] = {
      {.name = "code task in its second turn",
       .task = code,
       .log = {MakeEntry("code", 1), MakeEntry("code", 2)},
       .ended_with = "task-error",
       .outcome = "unapproved"},
      {.name = "code task whose end was written",
       .task =
           [&] {
             Task t = code;
             t.final_outcome = model::OutcomeApproved;
             return t;
           }(),
       .log = {marker("code", 2, "task-done")},
       .outcome = "approved"},
      {.name = "chat waiting for its answer",
       .task = chat,
       .log = {marker("chat", 0, "chat-error"), MakeEntry("chat", 0)},
       .ended_with = "chat-error",
       .outcome = "pending"},
      {.name = "chat whose failure was written",
       .task = chat,
       .log = {MakeEntry("chat", 0), marker("chat", 0, "chat-error")},
       .outcome = "pending"},
      {.name = "chat whose stop was written",
       .task = chat,
       .log = {MakeEntry("chat", 0), marker("chat", 0, "chat-stopped")},
       .outcome = "pending"},
      {.name = "sub-session (stopped by its own rule)",
       .task =
           [&] {
             Task t = code;
             t.parent_id = "parent";
             return t;
           }(),
       .log = {MakeEntry("code", 1)},
       .outcome = "pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto s = *Store::NewPersistentStore(dir.path);
      s->TaskUpdated(c.task);
      for (const auto& e : c.log) s->Emit(e);
      s->SetActiveRun("never-stored");
      s->SetActiveRun(c.task.id);
      s->FlushFiles();
      EXPECT_EQ(testkit::ReadFile(dir.path / "running.json"), "[\"" + c.task.id + "\"]");
      // The process ends here without its run ending.
    }
    auto s = *Store::NewPersistentStore(dir.path);
    s->WaitLoaded();
    s->FlushFiles();
    auto log = s->Entries(c.task.id);
    std::string added;
    if (log.size() > c.log.size()) {
      ASSERT_EQ(log.size(), c.log.size() + 1);
      auto p = model::DecodePayload<model::MarkerPayload>(log.back());
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(log.back().type, model::EntryEngineMarker);
      EXPECT_EQ(log.back().lane, model::LaneEngine);
      EXPECT_EQ(log.back().turn, c.task.kind == model::KindChat ? 0 : 2);
      EXPECT_EQ(p->detail, kCutOff);
      EXPECT_EQ(p->error.has_value(), p->kind == model::MarkerTaskError);
      added = p->kind;
    }
    EXPECT_EQ(added, c.ended_with);
    EXPECT_EQ(s->Task(c.task.id)->final_outcome, c.outcome);
    EXPECT_FALSE(fs::exists(dir.path / "running.json"));
    // What was settled is on disk, so the next start finds nothing more to do.
    s->SetActiveRun(c.task.id);
    s->SetActiveRun("");
    s.reset();
    auto again = *Store::NewPersistentStore(dir.path);
    EXPECT_EQ(again->Entries(c.task.id), log);
    EXPECT_EQ(again->Task(c.task.id)->final_outcome, c.outcome);
  }
}

// A chat cut off with the process while its reply streamed keeps the streamed text, once, as an
// assistant message right before the end marker (which the page shows as not the final answer);
// a reply whose next entry was written leaves no draft behind.
TEST(HistoryStore, AReplyCutOffWhileStreamingKeepsItsTextOnce) {
  const std::string kCutOff = "도브릭이 실행 도중에 종료되어 작업이 중단됐어요";
  Task chat = MakeTask("chat");
  chat.kind = model::KindChat;
  auto instruction = *model::NewEntry("chat", 0, model::LaneUser, model::EntryUserInstruction,
                                      model::UserInstructionPayload{.text = "tell me"}, At(1));
  auto tool =
      *model::NewEntry("chat", 0, model::LaneAssistant, model::EntryActivity,
                       model::ActivityPayload{.kind = "file-read", .status = "done"}, At(2));
  auto stopped = *model::NewEntry("chat", 0, model::LaneEngine, model::EntryEngineMarker,
                                  model::MarkerPayload{.kind = model::MarkerChatStopped}, At(3));
  struct Step {
    std::string delta;           // streamed, one second after the step before
    std::optional<Entry> entry;  // then emitted
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool run_ended = false;
    // The texts of the log's assistant messages after the load, and whether it ends cut off.
    std::vector<std::string> messages;
    bool cut_off = true;
  } cases[] = {
      {.name = "cut off mid-reply",
       .steps = {{.delta = "Part "}, {.delta = "of "}, {.delta = "it"}},
       .messages = {"Part of it"}},
      {.name = "finished, run ended",
       .steps = {{.delta = "All of it"}, {.entry = MakeEntry("chat", 0, "All of it.")}},
       .run_ended = true,
       .messages = {"All of it."},
       .cut_off = false},
      {.name = "finished, cut off before the run's end",
       .steps = {{.delta = "All of it"}, {.entry = MakeEntry("chat", 0, "All of it.")}},
       .messages = {"All of it."}},
      {.name = "cut off after a tool call",
       .steps = {{.delta = "Let me look"}, {.entry = tool}, {.delta = "Found it"}},
       .messages = {"Found it"}},
      {.name = "stopped, its text kept by the stop",
       .steps = {{.delta = "Half"}, {.entry = MakeEntry("chat", 0, "Half")}, {.entry = stopped}},
       .run_ended = true,
       .messages = {"Half"},
       .cut_off = false},
      {.name = "nothing but blanks streamed", .steps = {{.delta = " \n "}}, .messages = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      // Read by the drafts' timer too; outlives the store.
      std::atomic<std::chrono::steady_clock::time_point> now{};
      auto s = *Store::NewPersistentStore(dir.path);
      s->SetDraftClockForTests([&now] { return now.load(); });
      s->TaskUpdated(chat);
      s->SetActiveRun("chat");
      s->Emit(instruction);
      for (const auto& step : c.steps) {
        now = now.load() + std::chrono::seconds(1);
        if (!step.delta.empty()) s->Delta("chat", step.delta);
        if (step.entry) s->Emit(*step.entry);
      }
      if (c.run_ended) s->SetActiveRun("");
      s->FlushFiles();
      // The process ends here.
    }
    auto s = *Store::NewPersistentStore(dir.path);
    s->WaitLoaded();
    auto log = s->Entries("chat");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), instruction);
    std::vector<std::string> messages;
    for (const auto& e : log) {
      if (e.type != model::EntryAssistantMessage) continue;
      auto p = model::DecodePayload<model::AssistantMessagePayload>(e);
      ASSERT_TRUE(p.has_value());
      messages.push_back(p->text);
    }
    EXPECT_EQ(messages, c.messages);
    auto end = model::DecodePayload<model::MarkerPayload>(log.back());
    EXPECT_EQ(end.has_value() && end->detail == kCutOff, c.cut_off);
    if (c.cut_off && !c.messages.empty()) {
      // The kept text is the reply's last word before its end marker, which marks it as not final.
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ(log[log.size() - 2].type, model::EntryAssistantMessage);
    }
    // No draft outlives the load, and the next start adds nothing.
    EXPECT_TRUE(!fs::exists(dir.path / "drafts") || fs::is_empty(dir.path / "drafts"));
    s->FlushFiles();
    s.reset();
    auto again = *Store::NewPersistentStore(dir.path);
    EXPECT_EQ(again->Entries("chat"), log);
  }
}

// A code task cut off with the process while the agent's message streamed keeps that message's
// text in its turn, right before the end marker, as a failed message (which the page shows as cut).
// The steps the agent records while it writes leave the text be; the message's own entry, a new
// message, its reasoning or the next turn supersede it.
TEST(HistoryStore, AnAgentsMessageCutOffWhileStreamingKeepsItsTextInItsTurn) {
  const std::string kCutOff = "도브릭이 실행 도중에 종료되어 작업이 중단됐어요";
  Task code = MakeTask("code");
  code.turns.resize(2);
  auto instruction = *model::NewEntry("code", 2, model::LaneUser, model::EntryUserInstruction,
                                      model::UserInstructionPayload{.text = "fix it"}, At(1));
  auto activity = [](const std::string& kind, const std::string& detail) {
    return *model::NewEntry(
        "code", 2, model::LaneProducer, model::EntryActivity,
        model::ActivityPayload{.kind = kind, .detail = detail, .status = "done"}, At(2));
  };
  auto marker = [](const std::string& kind, std::int64_t turn) {
    return *model::NewEntry("code", turn, model::LaneEngine, model::EntryEngineMarker,
                            model::MarkerPayload{.kind = kind, .detail = "x"}, At(3));
  };
  struct Step {
    std::string message = "m1";  // the agent's message the piece belongs to
    std::string delta;           // streamed, one second after the step before
    std::string kind = "text";
    std::optional<Entry> entry;  // then emitted
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool run_ended = false;
    // The log's agent messages after the load ("failed: " before a failed one's text).
    std::vector<std::string> messages;
  } cases[] = {
      {.name = "cut off mid-message",
       .steps = {{.delta = "Let me "}, {.delta = "fix the paren"}},
       .messages = {"failed: Let me fix the paren"}},
      {.name = "a command and an edit recorded while it streams",
       .steps = {{.delta = "Reading"},
                 {.entry = activity("tool-run", "bash ls")},
                 {.delta = " the file"},
                 {.entry = activity("file-edit", "a.go")}},
       .messages = {"failed: Reading the file"}},
      {.name = "a permission given while it streams",
       .steps = {{.delta = "Asking"},
                 {.entry = marker("permission-allowed", 2)},
                 {.delta = " first"}},
       .messages = {"failed: Asking first"}},
      {.name = "its message recorded",
       .steps = {{.delta = "Done"}, {.entry = activity("message", "Done.")}},
       .messages = {"done: Done."}},
      {.name = "a new message starts anew",
       .steps = {{.delta = "First"}, {.message = "m2", .delta = "Second"}},
       .messages = {"failed: Second"}},
      {.name = "a consultation streaming beside it",
       .steps = {{.delta = "Half"}, {.message = "call-1", .delta = "advice", .kind = "assemble"}},
       .messages = {"failed: Half"}},
      {.name = "the next message's reasoning",
       .steps = {{.delta = "First"}, {.message = "m2", .delta = "hmm", .kind = "reasoning"}},
       .messages = {}},
      {.name = "its reasoning recorded",
       .steps = {{.delta = "First"},
                 {.entry = *model::NewEntry("code", 2, model::LaneProducer,
                                            model::EntryProducerReasoning,
                                            model::ReasoningPayload{"hmm"}, At(2))}},
       .messages = {}},
      {.name = "the turn ended",
       .steps = {{.delta = "Half"}, {.entry = marker("task-done", 2)}},
       .run_ended = true,
       .messages = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      std::atomic<std::chrono::steady_clock::time_point> now{};
      auto s = *Store::NewPersistentStore(dir.path);
      s->SetDraftClockForTests([&now] { return now.load(); });
      s->TaskUpdated(code);
      s->SetActiveRun("code");
      s->Emit(instruction);
      for (const auto& step : c.steps) {
        now = now.load() + std::chrono::seconds(1);
        if (!step.delta.empty()) s->ProducerDelta("code", step.message, step.kind, step.delta);
        if (step.entry) s->Emit(*step.entry);
      }
      if (c.run_ended) s->SetActiveRun("");
      s->FlushFiles();
      // The process ends here.
    }
    auto s = *Store::NewPersistentStore(dir.path);
    s->WaitLoaded();
    auto log = s->Entries("code");
    ASSERT_FALSE(log.empty());
    std::vector<std::string> messages;
    std::size_t last_message = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
      auto p = model::DecodePayload<model::ActivityPayload>(log[i]);
      if (log[i].type != model::EntryActivity || !p || p->kind != "message") continue;
      messages.push_back(p->status + ": " + p->detail);
      last_message = i;
    }
    EXPECT_EQ(messages, c.messages);
    auto end = model::DecodePayload<model::MarkerPayload>(log.back());
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->detail == kCutOff, !c.run_ended);
    if (!messages.empty() && messages.back().starts_with("failed: ")) {
      // In the turn that was running, the last word before the end marker.
      EXPECT_EQ(last_message, log.size() - 2);
      EXPECT_EQ(log[last_message].turn, 2);
      EXPECT_EQ(log[last_message].lane, model::LaneProducer);
      EXPECT_EQ(log.back().turn, 2);
    }
    EXPECT_TRUE(!fs::exists(dir.path / "drafts") || fs::is_empty(dir.path / "drafts"));
    s->FlushFiles();
    s.reset();
    auto again = *Store::NewPersistentStore(dir.path);
    EXPECT_EQ(again->Entries("code"), log);
  }
}

// A secret the reply streams is masked in its draft on disk, in the entry a crash (kill -9) turns
// the draft into and in the pieces the page is sent: split over two pieces that both arrived, and
// cut after the pieces that arrived (from 8 bytes of it on, no chance match), for a chat's reply
// and a coding agent's message alike.
TEST(HistoryStore, AKeptStreamIsMaskedOnDiskAfterACrashAndLive) {
  const std::string kSecret = "sk-live-0123456789abcdef";
  struct Case {
    std::size_t arrived;  // bytes of the secret that arrived before the stream ended
    std::string tail;     // what followed it
  };
  const Case cases[] = {
      {.arrived = kSecret.size(), .tail = ", keep it"},
      {.arrived = kSecret.size() - 4},
      {.arrived = kSecret.size() - 12},
      {.arrived = 8},
  };
  for (const bool chat : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (chat ? "chat" : "code") << ", " << c.arrived);
      Task task = MakeTask("t");
      task.kind = chat ? model::KindChat : "code";
      if (!chat) task.turns.resize(1);
      TempDir dir;
      std::string live;
      {
        std::atomic<std::chrono::steady_clock::time_point> now{};
        auto s = *Store::NewPersistentStore(dir.path);
        s->SetDraftClockForTests([&now] { return now.load(); });
        s->MaskKeptStreams([&] { return std::vector<std::string>{kSecret}; });
        auto sub = s->Subscribe();
        s->TaskUpdated(task);
        s->SetActiveRun("t");
        const std::string streamed = "the key is " + kSecret.substr(0, c.arrived) + c.tail;
        for (const std::string& piece : {streamed.substr(0, 16), streamed.substr(16)}) {
          now = now.load() + std::chrono::seconds(1);
          if (chat) {
            s->Delta("t", piece);
          } else {
            s->ProducerDelta("t", "m1", "text", piece);
          }
        }
        s->FlushFiles();
        for (const auto& frame : Drain(*s, *sub)) live += frame;
        const std::string draft = testkit::ReadFile(dir.path / "drafts" / "t.json");
        EXPECT_NE(draft.find("the key is [가림]" + c.tail), std::string::npos) << draft;
        EXPECT_EQ(draft.find("sk-live"), std::string::npos) << draft;
      }
      EXPECT_NE(live.find("the key is "), std::string::npos) << live;
      EXPECT_EQ(live.find("sk-live"), std::string::npos) << live;
      auto s = *Store::NewPersistentStore(dir.path);
      s->WaitLoaded();
      std::string kept;
      for (const auto& e : s->Entries("t")) {
        if (auto p = model::DecodePayload<model::AssistantMessagePayload>(e);
            chat && e.type == model::EntryAssistantMessage && p) {
          kept = p->text;
        }
        if (auto p = model::DecodePayload<model::ActivityPayload>(e);
            !chat && e.type == model::EntryActivity && p && p->kind == "message") {
          kept = p->detail;
        }
      }
      EXPECT_EQ(kept, "the key is [가림]" + c.tail);
    }
  }
}

// A link in place of the drafts folder is neither written through nor swept through.
TEST(HistoryStore, ALinkInPlaceOfTheDraftsFolderIsLeftAlone) {
  TempDir dir, elsewhere;
  testkit::WriteFile(elsewhere.path / "keep.json", "{}");
  fs::create_directory_symlink(elsewhere.path, dir.path / "drafts");
  auto s = *Store::NewPersistentStore(dir.path);
  s->WaitLoaded();
  s->Delta("chat", "text");
  EXPECT_TRUE(fs::exists(elsewhere.path / "keep.json"));
  EXPECT_FALSE(fs::exists(elsewhere.path / "chat.json"));
}

// However many pieces a reply streams, its draft is written at most once a second, each write
// holding everything streamed so far; and what a burst left pending is written a second after the
// last write even when the stream then pauses (nothing more arrives to trigger it). The in-memory
// store writes none.
TEST(HistoryStore, AStreamingReplysDraftIsWrittenAtMostOnceASecondAndAfterAPause) {
  using std::chrono::milliseconds;
  std::atomic<std::chrono::steady_clock::time_point> now{};
  auto advance = [&](milliseconds by) { now = now.load() + by; };
  struct Write {
    milliseconds at;
    std::string data;
  };
  std::vector<Write> writes;
  std::mutex mu;
  TempDir dir;
  auto s = *Store::NewPersistentStore(dir.path);
  s->WaitLoaded();
  s->SetDraftClockForTests([&now] { return now.load(); });
  s->SetFileWriterForTests([&](const fs::path& p, std::string_view data, mode_t mode) {
    if (p.parent_path().filename() == "drafts") {
      std::lock_guard lock(mu);
      writes.push_back({std::chrono::duration_cast<milliseconds>(now.load().time_since_epoch()),
                        std::string(data)});
    }
    return base::WriteFileAtomic(p, data, mode);
  });
  auto draft_writes = [&] {
    std::lock_guard lock(mu);
    return writes.size();
  };
  auto record = [](const std::string& text) {
    return R"({"task_id":"chat","text":")" + text + R"("})";
  };
  std::string all;
  auto burst = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::string piece = "w" + std::to_string(i) + " ";
      all += piece;
      s->Delta("chat", piece);
    }
  };
  burst(1000);
  EXPECT_EQ(draft_writes(), 1u);  // the first piece, at once
  advance(milliseconds(300));
  burst(1000);
  advance(milliseconds(699));
  burst(1);
  EXPECT_EQ(draft_writes(), 1u);
  // The stream pauses: the timer writes what is pending once its second is over.
  advance(milliseconds(1));
  ASSERT_TRUE(testkit::WaitUntil([&] { return draft_writes() == 2; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(writes[0].data, record("w0 "));
    EXPECT_EQ(writes[1].at, milliseconds(1000));
    EXPECT_EQ(writes[1].data, record(all));
  }
  EXPECT_EQ(Mode(dir.path / "drafts" / "chat.json"), 0600u);
  // A piece right after the timer's write waits for the next second.
  burst(1);
  advance(milliseconds(999));
  EXPECT_EQ(draft_writes(), 2u);
  advance(milliseconds(1));
  ASSERT_TRUE(testkit::WaitUntil([&] { return draft_writes() == 3; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(writes[2].at, milliseconds(2000));
    EXPECT_EQ(writes[2].data, record(all));
  }
  // Nothing new streamed: a later second writes nothing.
  advance(std::chrono::seconds(5));
  s->Emit(MakeEntry("other", 0));
  EXPECT_EQ(draft_writes(), 3u);
  s->Emit(MakeEntry("chat", 0));
  EXPECT_FALSE(fs::exists(dir.path / "drafts" / "chat.json"));

  auto mem = Store::NewMemoryStore();
  int mem_writes = 0;
  mem->SetFileWriterForTests([&](const fs::path&, std::string_view, mode_t) {
    ++mem_writes;
    return base::Ok();
  });
  mem->Delta("chat", "text");
  EXPECT_EQ(mem_writes, 0);
}

// A journal that cannot be read is dropped, and every task stays as it was stored.
TEST(HistoryStore, UnreadableRunJournalIsIgnored) {
  TempDir dir;
  {
    auto s = *Store::NewPersistentStore(dir.path);
    s->TaskUpdated(MakeTask("a"));
  }
  testkit::WriteFile(dir.path / "running.json", "{\"a\":1}");
  auto s = *Store::NewPersistentStore(dir.path);
  s->WaitLoaded();
  s->FlushFiles();
  EXPECT_EQ(s->Task("a")->final_outcome, model::OutcomePending);
  EXPECT_TRUE(s->Entries("a").empty());
  EXPECT_FALSE(fs::exists(dir.path / "running.json"));
}

TEST(HistoryStore, TaskUpdatedReplacesWithoutTouchingHolders) {
  TempDir dir;
  auto s = *Store::NewPersistentStore(dir.path);
  Task t = MakeTask("t", "first");
  s->TaskUpdated(t);
  auto held = s->Task("t");
  s->FlushFiles();
  std::string order_before = testkit::ReadFile(dir.path / "order.json");
  t.instruction = "changed";
  s->TaskUpdated(t);
  EXPECT_EQ(held->instruction, "first");
  EXPECT_EQ(s->Task("t")->instruction, "changed");
  EXPECT_EQ(s->TaskIDs(), (std::vector<std::string>{"t"}));
  s->FlushFiles();
  EXPECT_EQ(testkit::ReadFile(dir.path / "order.json"), order_before);
  EXPECT_EQ(testkit::ReadFile(dir.path / "tasks" / "t.json"), *base::Marshal(t));
  EXPECT_EQ(s->Task("nope"), nullptr);
}

TEST(HistoryStore, TaskIDsThatAreNotFileNamesStayInMemory) {
  TempDir dir;
  fs::path h = dir.path / "history";
  auto s = *Store::NewPersistentStore(h);
  s->TaskUpdated(MakeTask("../../evil"));
  EXPECT_NE(s->Task("../../evil"), nullptr);
  EXPECT_FALSE(fs::exists(dir.path / "evil.json"));
  EXPECT_FALSE(fs::exists(h / "evil.json"));
  auto n = s->Delete({"../../evil"});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1);
}

TEST(HistoryStore, EntriesOfATaskWithoutEntriesIsAnEmptyList) {
  auto s = Store::NewMemoryStore();
  auto list = s->Entries("none");
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(*base::Marshal(list), "[]");
}

TEST(HistoryStore, EmitForAnUnknownTaskLandsEverywhere) {
  TempDir dir;
  auto s = *Store::NewPersistentStore(dir.path);
  auto sub = s->Subscribe();
  Entry e = MakeEntry("ghost", 0);
  s->Emit(e);
  EXPECT_EQ(s->AllEntries(), (std::vector<Entry>{e}));
  EXPECT_EQ(testkit::ReadFile(dir.path / "entries.jsonl"), Line(e));
  auto frames = Drain(*s, *sub);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], R"({"kind":"entry","entry":)" + *model::EncodeEntry(e) + "}\n");
}

TEST(HistoryStore, DeleteKnownAndUnknown) {
  TempDir dir;
  fs::path h = dir.path;
  auto s = *Store::NewPersistentStore(h);
  s->TaskUpdated(MakeTask("keep"));
  s->TaskUpdated(MakeTask("gone"));
  Entry k = MakeEntry("keep", 1);
  s->Emit(k);
  s->Emit(MakeEntry("gone", 1));
  testkit::WriteFile(h / "tasks" / "unknown.json", "{}");
  auto sub = s->Subscribe();

  auto none = s->Delete({"x", "y"});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);
  EXPECT_TRUE(Drain(*s, *sub).empty());
  EXPECT_EQ(*s->Delete({}), 0);

  auto n = s->Delete({"gone", "unknown", "gone"});
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Drain(*s, *sub), (std::vector<std::string>{R"({"kind":"deleted","deleted":["gone"]})"
                                                       "\n"}));
  EXPECT_FALSE(fs::exists(h / "tasks" / "gone.json"));
  EXPECT_FALSE(fs::exists(h / "tasks" / "unknown.json"));
  EXPECT_EQ(s->TaskIDs(), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(s->AllEntries(), (std::vector<Entry>{k}));
  EXPECT_TRUE(s->Entries("gone").empty());
  EXPECT_EQ(testkit::ReadFile(h / "entries.jsonl"), Line(k));
  EXPECT_EQ(testkit::ReadFile(h / "order.json"), R"(["keep"])");
  // Appends still go to the rewritten file.
  Entry later = MakeEntry("keep", 2);
  s->Emit(later);
  EXPECT_EQ(testkit::ReadFile(h / "entries.jsonl"), Line(k) + Line(later));
}

// A writer that fails for one file name and writes everything else.
Store::FileWriter FailingFor(std::string name, int* calls = nullptr) {
  return [name, calls](const fs::path& p, std::string_view data, mode_t mode) -> base::Status {
    if (p.filename() == name) {
      if (calls) ++*calls;
      return base::Fail(base::Error("disk full"));
    }
    return base::WriteFileAtomic(p, data, mode);
  };
}

// A rewritten log that cannot be written.
Store::StagedHook FailingStaged() {
  return [](const fs::path&) -> base::Status { return base::Fail(base::Error("disk full")); };
}

TEST(HistoryStore, FailedDeleteLeavesMemoryAndDiskAgreeing) {
  TempDir dir;
  fs::path h = dir.path;
  auto s = *Store::NewPersistentStore(h);
  s->TaskUpdated(MakeTask("a"));
  Entry e = MakeEntry("a", 1);
  s->Emit(e);
  s->FlushFiles();
  std::string entries = testkit::ReadFile(h / "entries.jsonl");

  // order.json cannot be written: nothing changes anywhere.
  s->SetFileWriterForTests(FailingFor("order.json"));
  auto r = s->Delete({"a"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "order.json: disk full");
  EXPECT_EQ(s->TaskIDs(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(testkit::ReadFile(h / "entries.jsonl"), entries);

  // The log cannot be rewritten: order.json is put back, the task keeps its entries.
  s->SetFileWriterForTests(base::WriteFileAtomic);
  s->SetStagedLogHookForTests(FailingStaged());
  r = s->Delete({"a"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "entries.jsonl 재작성: disk full");
  EXPECT_EQ(testkit::ReadFile(h / "order.json"), R"(["a"])");
  EXPECT_EQ(testkit::ReadFile(h / "entries.jsonl"), entries);
  EXPECT_EQ(s->Entries("a"), (std::vector<Entry>{e}));
  EXPECT_TRUE(fs::exists(h / "tasks" / "a.json"));
  // The append handle was reopened: the log still grows.
  Entry e2 = MakeEntry("a", 2);
  s->Emit(e2);
  EXPECT_EQ(testkit::ReadFile(h / "entries.jsonl"), entries + Line(e2));

  // Neither the log can be moved into place (its new file vanished) nor order.json restored: the
  // task is unlisted in memory as it is in order.json, and its entries stay in both. Its file is
  // still there, so the next start lists it again, entries and all: the deletion never happened.
  int order_writes = 0;
  s->SetStagedLogHookForTests([](const fs::path& staged) -> base::Status {
    fs::remove(staged);
    return base::Ok();
  });
  s->SetFileWriterForTests(
      [&](const fs::path& p, std::string_view data, mode_t mode) -> base::Status {
        if (p.filename() == "order.json" && order_writes++ > 0) {
          return base::Fail(base::Error("disk full"));
        }
        return base::WriteFileAtomic(p, data, mode);
      });
  r = s->Delete({"a"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(s->TaskIDs().empty());
  EXPECT_EQ(testkit::ReadFile(h / "order.json"), "[]");
  EXPECT_EQ(s->AllEntries().size(), 2u);
  s->SetFileWriterForTests(base::WriteFileAtomic);
  s->SetStagedLogHookForTests(nullptr);
  s.reset();
  auto reopened = *Store::NewPersistentStore(h);
  EXPECT_EQ(reopened->TaskIDs(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(reopened->Entries("a"), (std::vector<Entry>{e, e2}));
}

// The new log of a Delete or Truncate is written while Emit goes on; what was emitted meanwhile
// lands in it, and the cut takes effect at one point as if it had run there whole.
TEST(HistoryStore, RewritesLetEmitThroughAndKeepWhatArrivedMeanwhile) {
  TempDir dir;
  fs::path h = dir.path;
  auto s = *Store::NewPersistentStore(h);
  s->TaskUpdated(MakeTask("gone"));
  s->TaskUpdated(MakeTask("keep"));
  Entry g1 = MakeEntry("gone", 1), k1 = MakeEntry("keep", 1), k2 = MakeEntry("keep", 2);
  for (const auto& e : {g1, k1, k2}) s->Emit(e);
  auto sub = s->Subscribe();

  // Entries emitted while the new log is being written, each from another thread that must not
  // be held up by the rewrite.
  std::vector<Entry> during;
  s->SetStagedLogHookForTests([&](const fs::path&) -> base::Status {
    for (const auto& e : during) {
      auto done = std::async(std::launch::async, [&] { s->Emit(e); });
      EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready)
          << "Emit waited for the rewrite";
      done.wait();
    }
    return base::Ok();
  });

  Entry k3 = MakeEntry("keep", 3), g2 = MakeEntry("gone", 2);
  during = {k3, g2};
  ASSERT_EQ(s->Delete({"gone"}).value(), 1);
  EXPECT_EQ(s->AllEntries(), (std::vector<Entry>{k1, k2, k3}));
  EXPECT_EQ(testkit::ReadFile(h / "entries.jsonl"), Line(k1) + Line(k2) + Line(k3));

  // A cut at k2: k4 of the same task, emitted meanwhile, went to the page before the cut and
  // goes with it; o1 of another task stays.
  s->TaskUpdated(MakeTask("other"));
  Entry k4 = MakeEntry("keep", 4), o1 = MakeEntry("other", 1);
  during = {k4, o1};
  auto removed = s->Truncate("keep", k2.id);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(*removed, (std::vector<Entry>{k2, k3, k4}));
  EXPECT_EQ(s->Entries("keep"), (std::vector<Entry>{k1}));
  EXPECT_EQ(s->AllEntries(), (std::vector<Entry>{k1, o1}));
  EXPECT_EQ(testkit::ReadFile(h / "entries.jsonl"), Line(k1) + Line(o1));
  EXPECT_FALSE(fs::exists(h / "entries.jsonl.next"));

  // Frames in the order the page must apply them.
  s->FlushFrames();
  std::vector<std::string> kinds;
  std::optional<FrameText> f;
  while (sub->Frames().TryRecv(f) == base::Chan<FrameText>::RecvState::kValue) {
    auto j = base::ParseJson(**f);
    kinds.push_back((*j)["kind"].get<std::string>());
    f.reset();
  }
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"entry", "entry", "deleted", "entry", "entry", "truncated"}));
  s.reset();
  auto again = *Store::NewPersistentStore(h);
  EXPECT_EQ(again->AllEntries(), (std::vector<Entry>{k1, o1}));
}

TEST(HistoryStore, ReopenFailureAfterRewriteStillAppliesTheDeletion) {
  TempDir dir;
  fs::path h = dir.path;
  auto s = *Store::NewPersistentStore(h);
  s->TaskUpdated(MakeTask("a"));
  s->TaskUpdated(MakeTask("b"));
  Entry keep = MakeEntry("b", 1);
  s->Emit(MakeEntry("a", 1));
  s->Emit(keep);
  // The rewrite lands as a link the append handle refuses to follow once it is moved into place.
  s->SetStagedLogHookForTests([h](const fs::path& staged) -> base::Status {
    fs::rename(staged, h / "entries.jsonl.real");
    fs::create_symlink("entries.jsonl.real", staged);
    return base::Ok();
  });
  auto r = s->Delete({"a"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("로그 다시 열기: ", 0), 0u) << r.error().message();
  EXPECT_EQ(s->TaskIDs(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(s->AllEntries(), (std::vector<Entry>{keep}));
  EXPECT_EQ(testkit::ReadFile(h / "entries.jsonl.real"), Line(keep));
  // With the handle closed, entries are kept in memory only.
  s->Emit(MakeEntry("b", 2));
  EXPECT_EQ(s->AllEntries().size(), 2u);
  EXPECT_EQ(testkit::ReadFile(h / "entries.jsonl.real"), Line(keep));
}

TEST(HistoryStore, Truncate) {
  TempDir dir;
  fs::path h = dir.path;
  auto s = *Store::NewPersistentStore(h);
  Entry a1 = MakeEntry("a", 1), b1 = MakeEntry("b", 1), a2 = MakeEntry("a", 2),
        a3 = MakeEntry("a", 3);
  for (const auto& e : {a1, b1, a2, a3}) s->Emit(e);
  auto sub = s->Subscribe();

  auto wrong = s->Truncate("a", b1.id);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "entry " + b1.id + " not in task a");
  EXPECT_FALSE(s->Truncate("nobody", a1.id).has_value());

  auto removed = s->Truncate("a", a2.id);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, (std::vector<Entry>{a2, a3}));
  EXPECT_EQ(s->Entries("a"), (std::vector<Entry>{a1}));
  EXPECT_EQ(s->AllEntries(), (std::vector<Entry>{a1, b1}));
  EXPECT_EQ(testkit::ReadFile(h / "entries.jsonl"), Line(a1) + Line(b1));
  EXPECT_EQ(Drain(*s, *sub), (std::vector<std::string>{R"({"kind":"truncated","truncated":{)"
                                                       R"("task_id":"a","from":")" +
                                                       a2.id + "\"}}\n"}));

  removed = s->Truncate("a", a1.id);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, (std::vector<Entry>{a1}));
  EXPECT_TRUE(s->Entries("a").empty());

  s->SetStagedLogHookForTests(FailingStaged());
  auto failed = s->Truncate("b", b1.id);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(s->Entries("b"), (std::vector<Entry>{b1}));
  EXPECT_EQ(testkit::ReadFile(h / "entries.jsonl"), Line(b1));
}

TEST(HistoryStore, TruncateKeepsAnotherTasksEntryWithTheSameID) {
  auto s = Store::NewMemoryStore();
  Entry a = MakeEntry("a", 1);
  Entry b = a;
  b.task_id = "b";
  s->Emit(a);
  s->Emit(b);
  ASSERT_TRUE(s->Truncate("a", a.id).has_value());
  EXPECT_EQ(s->AllEntries(), (std::vector<Entry>{b}));
}

TEST(HistoryStore, InMemoryStoreDoesEverythingButWrite) {
  auto s = Store::NewMemoryStore();
  EXPECT_TRUE(s->Dir().empty());
  auto sub = s->Subscribe();
  s->TaskUpdated(MakeTask("a"));
  Entry e = MakeEntry("a", 1);
  s->Emit(e);
  s->Emit(MakeEntry("a", 2));
  EXPECT_EQ(s->Entries("a").size(), 2u);
  ASSERT_TRUE(s->Truncate("a", s->Entries("a")[1].id).has_value());
  EXPECT_EQ(*s->Delete({"a"}), 1);
  EXPECT_TRUE(s->AllEntries().empty());
  auto frames = Drain(*s, *sub);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].rfind(R"({"kind":"entry",)", 0), 0u);
  EXPECT_EQ(frames[2].rfind(R"({"kind":"truncated",)", 0), 0u);
  EXPECT_EQ(frames[3], R"({"kind":"deleted","deleted":["a"]})"
                       "\n");
  EXPECT_TRUE(s->Close().has_value());
}

TEST(HistoryStore, BroadcastFrames) {
  auto s = Store::NewMemoryStore();
  auto sub = s->Subscribe();
  s->Delta("t", "");
  s->ProducerDelta("t", "m", "text", "");
  s->Delta("t", "a<b");
  s->ProducerDelta("t", "m1", "reasoning", "think");
  s->ProducerDelta("t", "", "text", "x");
  s->Preview("open", "http://127.0.0.1:5173/", "앱", 0);
  s->Preview("close", "", "", 5173);
  s->Preview("close", "", "", 0);
  s->Workplan(R"({ "dir": "/w", "exists": true, "seq": 3 })");
  s->Workplan("{broken");
  EXPECT_EQ(Drain(*s, *sub),
            (std::vector<std::string>{
                "{\"kind\":\"delta\",\"delta\":{\"task_id\":\"t\",\"text\":\"a\\u003cb\"}}\n",
                "{\"kind\":\"delta\",\"delta\":{\"task_id\":\"t\",\"text\":\"think\","
                "\"message_id\":\"m1\",\"kind\":\"reasoning\"}}\n",
                "{\"kind\":\"delta\",\"delta\":{\"task_id\":\"t\",\"text\":\"x\",\"kind\":"
                "\"text\"}}\n",
                "{\"kind\":\"preview\",\"preview\":{\"action\":\"open\",\"url\":"
                "\"http://127.0.0.1:5173/\",\"title\":\"앱\"}}\n",
                "{\"kind\":\"preview\",\"preview\":{\"action\":\"close\",\"port\":5173}}\n",
                "{\"kind\":\"preview\",\"preview\":{\"action\":\"close\"}}\n",
                "{\"kind\":\"workplan\",\"workplan\":{\"dir\":\"/w\",\"exists\":true,\"seq\":3}}"
                "\n"}));
}

engine_api::Frame ToolFrame(const std::string& task, const std::string& call,
                            const std::string& state, const std::string& mode,
                            const std::string& text, std::int64_t seq) {
  engine_api::Frame f;
  f.task_id = task;
  f.call_id = call;
  f.tool = "bash";
  f.command = "make";
  f.state = state;
  f.started_at = At(0);
  f.seq = seq;
  f.mode = mode;
  f.text = text;
  return f;
}

TEST(HistoryStore, LiveToolOutputIsKeptAndSent) {
  auto s = Store::NewMemoryStore();
  auto sub = s->Subscribe();
  s->ToolLive(ToolFrame("t", "", "running", "append", "lost", 1));
  EXPECT_TRUE(Drain(*s, *sub).empty());

  s->ToolLive(ToolFrame("t", "c", "running", "replace", "one\n", 1));
  s->ToolLive(ToolFrame("t", "c", "running", "append", "two\n", 2));
  s->ToolLive(ToolFrame("t", "c", "running", "append", "three", 3));
  auto frames = Drain(*s, *sub);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0],
            "{\"kind\":\"tool\",\"tool\":{\"task_id\":\"t\",\"call_id\":\"c\",\"tool\":\"bash\","
            "\"command\":\"make\",\"state\":\"running\",\"started_at\":"
            "\"2026-01-01T09:00:00+09:00\",\"seq\":1,\"mode\":\"replace\",\"text\":\"one\\n\"}}\n");
  EXPECT_EQ(frames[2],
            "{\"kind\":\"tool\",\"tool\":{\"task_id\":\"t\",\"call_id\":\"c\",\"state\":"
            "\"running\",\"seq\":3,\"mode\":\"append\",\"text\":\"three\"}}\n");
  auto kept = s->LiveToolOutput("t", "c");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->text, "one\ntwo\nthree");
  EXPECT_EQ(kept->mode, "replace");
  EXPECT_EQ(kept->seq, 3);
  EXPECT_FALSE(s->LiveToolOutput("other", "c").has_value());
  EXPECT_FALSE(s->LiveToolOutput("t", "nope").has_value());
  ASSERT_EQ(s->LiveToolSnapshot().size(), 1u);

  auto done = ToolFrame("t", "c", "done", "append", "", 4);
  done.exit = 0;
  done.ended_at = At(5);
  s->ToolLive(done);
  EXPECT_TRUE(s->LiveToolSnapshot().empty());
  kept = s->LiveToolOutput("t", "c");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->state, "done");
  ASSERT_TRUE(kept->exit.has_value());
  EXPECT_EQ(*kept->exit, 0);
}

// What a call's frames cost on the event stream beside the text they carry: a command that prints
// a short line at a time sends its call's fixed fields once, not with every line.
TEST(HistoryStore, LaterAppendsOfARunningCallCarryOnlyWhatChanges) {
  engine_api::Frame base;
  base.task_id = "3f9a1c0e5b7d42e8a6c1f0b9d8e7a6c5";
  base.call_id = "call_7Hq2mZk9Xv4Rb8Ns1Tc6Wd3Y";
  base.tool = "bash";
  base.command = "cd /home/kim/projects/shop-api && npm test -- --watch=false";
  base.started_at =
      model::Time{base::SystemTime(std::chrono::nanoseconds(1767225600123456789)), 9 * 3600};
  base.timeout_ms = 120000;
  const std::string line = "  ✓ GET /orders returns the open orders (12 ms)\n";
  struct Case {
    const char* name;
    std::int64_t seq;
    const char* state;
    const char* mode;
    bool cut;
    bool whole;
  };
  const Case cases[] = {
      {.name = "first frame", .seq = 1, .state = "running", .mode = "append", .whole = true},
      {.name = "later append", .seq = 2, .state = "running", .mode = "append", .whole = false},
      {.name = "later append after a cut",
       .seq = 7,
       .state = "running",
       .mode = "append",
       .cut = true,
       .whole = false},
      {.name = "replace", .seq = 3, .state = "running", .mode = "replace", .whole = true},
      {.name = "final done", .seq = 4, .state = "done", .mode = "append", .whole = true},
      {.name = "stopped", .seq = 5, .state = "stopped", .mode = "append", .whole = true},
  };
  std::size_t whole_cost = 0, later_cost = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Store::NewMemoryStore();
    auto sub = s->Subscribe();
    auto f = base;
    f.seq = c.seq;
    f.state = c.state;
    f.mode = c.mode;
    f.text = line;
    f.cut = c.cut;
    if (f.state != engine_api::ToolRunning) {
      f.ended_at = At(9);
      f.exit = 0;
    }
    s->ToolLive(f);
    auto frames = Drain(*s, *sub);
    ASSERT_EQ(frames.size(), 1u);
    auto got = base::OrderedJson::parse(frames[0], nullptr, false);
    ASSERT_TRUE(got.is_object()) << frames[0];
    const auto& tool = got["tool"];
    if (c.whole) {
      engine_api::Frame back;
      from_json(tool, back);
      EXPECT_EQ(back, f);
    } else {
      std::vector<std::string> keys;
      for (const auto& [k, v] : tool.items()) keys.push_back(k);
      std::vector<std::string> want = {"task_id", "call_id", "state", "seq", "mode", "text"};
      if (c.cut) want.push_back("cut");
      EXPECT_EQ(keys, want);
      EXPECT_EQ(tool.value("task_id", ""), f.task_id);
      EXPECT_EQ(tool.value("call_id", ""), f.call_id);
      EXPECT_EQ(tool.value("seq", 0), c.seq);
      EXPECT_EQ(tool.value("text", ""), line);
      EXPECT_EQ(tool.value("cut", false), c.cut);
    }
    const std::size_t cost = frames[0].size() - line.size();
    if (c.seq == 1) whole_cost = cost;
    if (c.seq == 2) later_cost = cost;
  }
  // Over 300 bytes of fields with every line before; half of that now, most of it the two ids.
  EXPECT_GT(whole_cost, 300u);
  EXPECT_LE(later_cost, 170u);
  std::printf("bytes per frame beside its text: first %zu, later appends %zu\n", whole_cost,
              later_cost);
}

TEST(HistoryStore, FinishedCallsBeyondAHundredArePushedOut) {
  auto s = Store::NewMemoryStore();
  s->ToolLive(ToolFrame("t", "long", "running", "replace", "still going", 1));
  for (int i = 0; i < 101; ++i) {
    std::string id = "c" + std::to_string(i);
    s->ToolLive(ToolFrame("t", id, "running", "replace", "x", 1));
    s->ToolLive(ToolFrame("t", id, "done", "append", "", 2));
    if (i == 1) {
      // A second final frame does not count the call again (or c1 would be pushed out too).
      s->ToolLive(ToolFrame("t", id, "failed", "append", "", 3));
    }
  }
  EXPECT_FALSE(s->LiveToolOutput("t", "c0").has_value());
  EXPECT_TRUE(s->LiveToolOutput("t", "c1").has_value());
  EXPECT_EQ(s->LiveToolOutput("t", "c1")->state, "failed");
  EXPECT_TRUE(s->LiveToolOutput("t", "c100").has_value());
  EXPECT_TRUE(s->LiveToolOutput("t", "long").has_value());
}

TEST(HistoryStore, KeptOutputIsCutAtALineStart) {
  std::string head(100 * 1024, 'a');
  std::string body;
  while (body.size() < 500 * 1024) body += std::string(1000, 'b') + "\n";
  std::string text = head + body;  // about 600 KiB
  std::string kept = engine_api::CapOutput(text, LiveToolKeepBytes);
  std::string_view last(text.data() + text.size() - LiveToolKeepBytes, LiveToolKeepBytes);
  auto nl = last.find('\n');
  EXPECT_EQ(kept, std::string(last.substr(nl + 1)));
  EXPECT_EQ(engine_api::CapOutput("short", 10), "short");
  EXPECT_EQ(engine_api::CapOutput("abcdef", 3), "def");
  EXPECT_EQ(engine_api::CapOutput("abc\nde\nf", 5), "de\nf");
  EXPECT_EQ(engine_api::CapOutput("abcdef\n", 3), "ef\n");

  auto s = Store::NewMemoryStore();
  s->ToolLive(ToolFrame("t", "c", "running", "replace", text, 1));
  EXPECT_EQ(s->LiveToolOutput("t", "c")->text, kept);
}

TEST(HistoryStore, ReplayThenLiveFrames) {
  auto s = Store::NewMemoryStore();
  Entry e1 = MakeEntry("t", 1), e2 = MakeEntry("t", 2);
  s->Emit(e1);
  s->Emit(e2);
  s->ToolLive(ToolFrame("t", "c", "running", "replace", "out\n", 1));
  s->ToolLive(ToolFrame("t", "c", "running", "append", "more", 2));

  auto sub = s->Subscribe();
  Entry e3 = MakeEntry("t", 3);
  std::vector<std::string> written;
  std::atomic<std::size_t> count{0};
  std::thread feeder([&] {
    // Once the replay has been written, a live entry arrives and the client goes away.
    while (count.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s->Emit(e3);
    while (count.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sub->Cancel();
  });
  auto st = s->Stream(*sub, [&](std::span<const FrameParts> frames) -> base::Status {
    for (const auto& f : frames) {
      written.push_back(Joined(f));
      ++count;
    }
    return base::Ok();
  });
  feeder.join();
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[0], R"({"kind":"entry","entry":)" + *model::EncodeEntry(e1) + "}\n");
  EXPECT_EQ(written[1], R"({"kind":"entry","entry":)" + *model::EncodeEntry(e2) + "}\n");
  EXPECT_NE(written[2].find(R"("mode":"replace","text":"out\nmore")"), std::string::npos)
      << written[2];
  EXPECT_EQ(written[3], R"({"kind":"entry","entry":)" + *model::EncodeEntry(e3) + "}\n");
  EXPECT_EQ(s->Subscribers(), 0u);
}

// The replay is the history as it stood at Subscribe, written in batches straight from the stored
// lines; what is emitted meanwhile follows as live frames, in order, after it.
TEST(HistoryStore, LongReplayComesInBatchesAndLiveFramesFollowIt) {
  auto s = Store::NewMemoryStore();
  const int kStored = static_cast<int>(StreamBatch) * 3 + 5;
  std::vector<Entry> stored;
  for (int i = 0; i < kStored; ++i) {
    stored.push_back(MakeEntry("t", i));
    s->Emit(stored.back());
  }
  auto sub = s->Subscribe();
  std::vector<std::string> written;
  std::size_t largest = 0;
  Entry live = MakeEntry("t", kStored);
  auto st = s->Stream(*sub, [&](std::span<const FrameParts> frames) -> base::Status {
    largest = std::max(largest, frames.size());
    for (const auto& f : frames) written.push_back(Joined(f));
    if (written.size() == StreamBatch) s->Emit(live);  // lands during the replay
    if (written.size() == static_cast<std::size_t>(kStored) + 1) sub->Cancel();
    return base::Ok();
  });
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kStored) + 1);
  EXPECT_EQ(largest, StreamBatch);
  for (int i = 0; i < kStored; ++i) {
    EXPECT_EQ(written[i], R"({"kind":"entry","entry":)" + *model::EncodeEntry(stored[i]) + "}\n");
  }
  EXPECT_EQ(written.back(), R"({"kind":"entry","entry":)" + *model::EncodeEntry(live) + "}\n");
}

TEST(HistoryStore, FailedWriteEndsTheStreamAndUnsubscribes) {
  auto s = Store::NewMemoryStore();
  s->Emit(MakeEntry("t", 1));
  auto sub = s->Subscribe();
  auto st = s->Stream(*sub, [](std::span<const FrameParts>) -> base::Status {
    return base::Fail(base::Error("broken pipe"));
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "broken pipe");
  EXPECT_EQ(s->Subscribers(), 0u);
  EXPECT_TRUE(sub->Frames().Closed());
  sub->Cancel();  // a second cancel does nothing
}

TEST(HistoryStore, AFullQueueLosesFramesForThatClientOnly) {
  auto s = Store::NewMemoryStore();
  auto slow = s->Subscribe();
  auto fast = s->Subscribe();
  std::atomic<int> got{0};
  std::thread reader([&] {
    while (fast->Frames().Recv()) ++got;
  });
  const int total = static_cast<int>(SubscriberQueue) + 10;
  auto caught_up = [&](int n) {
    s->FlushFrames();
    for (int k = 0; k < 10000 && got.load() < n; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  for (int i = 0; i < total; ++i) {
    s->Delta("t", "x");
    // The reading client keeps up; the other never reads.
    if (i % 100 == 99) caught_up(i + 1);
  }
  caught_up(total);
  EXPECT_EQ(slow->Frames().Size(), SubscriberQueue);
  fast->Cancel();
  reader.join();
  EXPECT_EQ(got.load(), total);
  // The slow client still gets what its queue held.
  EXPECT_EQ(Drain(*s, *slow).size(), SubscriberQueue);
  // Dropping a subscription unsubscribes it.
  slow.reset();
  EXPECT_EQ(s->Subscribers(), 0u);
}

TEST(HistoryStore, ConcurrentEmitsKeepOneOrder) {
  TempDir dir;
  auto s = *Store::NewPersistentStore(dir.path);
  auto sub = s->Subscribe();
  std::vector<std::string> framed;
  std::thread reader([&] {
    while (auto f = sub->Frames().Recv()) framed.push_back(**f);
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) {
        s->Emit(MakeEntry("t" + std::to_string(w), i));
        if (i % 10 == 0) s->TaskUpdated(MakeTask("t" + std::to_string(w)));
      }
    });
  }
  for (auto& t : writers) t.join();
  // The hub's thread may still be putting the last frames into the queue; closing it first
  // would lose them.
  s->FlushFrames();
  sub->Cancel();
  reader.join();
  auto all = s->AllEntries();
  ASSERT_EQ(all.size(), 400u);
  std::string expected_file;
  for (const auto& e : all) expected_file += Line(e);
  EXPECT_EQ(testkit::ReadFile(dir.path / "entries.jsonl"), expected_file);
  ASSERT_EQ(framed.size(), 400u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(framed[i], R"({"kind":"entry","entry":)" + *model::EncodeEntry(all[i]) + "}\n");
  }
  EXPECT_EQ(s->TaskIDs().size(), 4u);
}

TEST(HistoryStore, OpenFailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  testkit::WriteFile(dir.path / "file", "x");
  auto s = Store::NewPersistentStore(dir.path / "file" / "history");
  EXPECT_FALSE(s.has_value());
}

// TaskUpdated stores the record at once and leaves the disk to the store's writer: a caller never
// waits for a slow disk, several changes meanwhile reach the disk as the last one, a new task's
// file comes before order.json, and the note of a run comes before its task's file and leaves
// after it.
TEST(HistoryStore, TaskFilesAreWrittenOffTheCallersWay) {
  TempDir dir;
  auto s = *Store::NewPersistentStore(dir.path);
  s->WaitLoaded();
  // The disk is stuck until the test opens it.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> written;
  s->SetFileWriterForTests(
      [&](const fs::path& p, std::string_view data, mode_t mode) -> base::Status {
        std::unique_lock lock(mu);
        written.push_back(p.filename().string() + " " + std::string(data));
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        return base::WriteFileAtomic(p, data, mode);
      });
  s->SetActiveRun("t");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !written.empty(); }));
  }
  Task t = MakeTask("t", "first");
  auto stored = std::async(std::launch::async, [&] {
    s->TaskUpdated(t);
    t.instruction = "second";
    s->TaskUpdated(t);
    t.instruction = "third";
    s->TaskUpdated(t);
    s->SetActiveRun("");
  });
  ASSERT_EQ(stored.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "TaskUpdated waited for the disk";
  EXPECT_EQ(s->Task("t")->instruction, "third");
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  s->FlushFiles();
  EXPECT_EQ(written,
            (std::vector<std::string>{"running.json [\"t\"]", "t.json " + *base::Marshal(t),
                                      "order.json [\"t\"]"}));
  EXPECT_EQ(testkit::ReadFile(dir.path / "tasks" / "t.json"), *base::Marshal(t));
  EXPECT_FALSE(fs::exists(dir.path / "running.json"));
}

// Lines are served as they are stored: the replay and a task's entries list give the file's bytes
// (escapes and all), not a new encoding of them, and only Entries decodes.
TEST(HistoryStore, StoredLinesAreServedAsTheyAre) {
  TempDir dir;
  std::string a1 =
      R"({"id":"e1","task_id":"a","turn":1,"lane":"assistant","type":"assistant-message",)"
      R"("at":"2026-01-01T09:00:00+09:00","payload":{"text":"caf\u00e9 → \"done\"","n":1.50}})";
  Entry b1 = MakeEntry("b", 1);
  testkit::WriteFile(dir.path / "entries.jsonl", a1 + "\n" + Line(b1));
  auto s = *Store::NewPersistentStore(dir.path);
  EXPECT_EQ(s->EntriesJSON("a"), "[" + a1 + "]");
  EXPECT_EQ(s->EntriesJSON("b"), "[" + *model::EncodeEntry(b1) + "]");
  EXPECT_EQ(s->EntriesJSON("none"), "[]");
  auto frames = s->ReplayFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(*frames[0], R"({"kind":"entry","entry":)" + a1 + "}\n");
  auto entries = s->Entries("a");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "e1");
  EXPECT_EQ(*model::DecodePayload<model::AssistantMessagePayload>(entries[0]),
            (model::AssistantMessagePayload{"café → \"done\"", {}}));
}

// Damaged lines in the middle of the log: what cannot be read as an entry is skipped, what can
// is kept in the writer's form, and the lines after them load as they were.
TEST(HistoryStore, DamagedLinesAreSkippedOrKeptInTheWritersForm) {
  const std::string head =
      R"({"id":"x","task_id":"t","turn":1,"lane":"assistant","type":"assistant-message",)"
      R"("at":"2026-01-01T09:00:00+09:00","payload":{"text":")";
  struct Case {
    std::string name;
    std::string line;
    std::string kept;  // the line the log keeps; empty: skipped
  } cases[] = {
      {.name = "zero bytes", .line = std::string(40, '\0')},
      {.name = "control byte in a string", .line = head + "a\x01" + "b\"}}"},
      {.name = "cut short", .line = head + "abc"},
      {.name = "brackets that do not pair", .line = head + "abc\"]}"},
      {.name = "in form but not JSON",
       .line = R"({"id":"x","task_id":"t",,"turn":1})",
       .kept = R"({"id":"x","task_id":"t",,"turn":1})"},
      {.name = "invalid UTF-8",
       .line = head + "a\xff" + "b\"}}",
       .kept = head + "a\xef\xbf\xbd" + "b\"}}"},
      {.name = "raw line separator",
       .line = head + "a\xe2\x80\xa8" + "b\"}}",
       .kept = head + "a\\u2028b\"}}"},
  };
  Entry before = MakeEntry("t", 1), after = MakeEntry("t", 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testkit::WriteFile(dir.path / "entries.jsonl", Line(before) + c.line + "\n" + Line(after));
    auto s = *Store::NewPersistentStore(dir.path);
    auto frames = s->ReplayFrames();
    std::vector<std::string> want = {R"({"kind":"entry","entry":)" + *model::EncodeEntry(before) +
                                     "}\n"};
    if (!c.kept.empty()) want.push_back(R"({"kind":"entry","entry":)" + c.kept + "}\n");
    want.push_back(R"({"kind":"entry","entry":)" + *model::EncodeEntry(after) + "}\n");
    std::vector<std::string> got;
    for (const auto& f : frames) got.push_back(*f);
    EXPECT_EQ(got, want);
    // A task's list stays JSON: a kept line that is not JSON is left out of it.
    auto list = base::ParseJson(s->EntriesJSON("t"));
    ASSERT_TRUE(list.has_value());
    bool json = !c.kept.empty() && base::JsonScanner::Valid(c.kept);
    EXPECT_EQ(list->size(), json ? 3u : 2u);
    EXPECT_EQ(s->Entries("t").front(), before);
    EXPECT_EQ(s->Entries("t").back(), after);
  }
}

// A run that ends only after the history was closed (the way out of an orderly stop did not wait
// for it) cannot write its end any more: it stays listed as running, so the next load ends it,
// instead of leaving it with no end at all.
TEST(HistoryStore, ARunEndingAfterCloseIsEndedAtTheNextLoad) {
  TempDir dir;
  fs::path h = dir.path / "history";
  Task chat = MakeTask("c");
  chat.kind = model::KindChat;
  {
    auto s = Store::NewPersistentStore(h);
    ASSERT_TRUE(s.has_value());
    (*s)->TaskUpdated(chat);
    (*s)->Emit(MakeEntry("c", 0));
    (*s)->SetActiveRun("c");
    ASSERT_TRUE((*s)->Close().has_value());
    // Late: the stopped run's marker and the end of its run.
    model::MarkerPayload stopped{model::MarkerChatStopped, "", {}};
    (*s)->Emit(
        *model::NewEntry("c", 0, model::LaneEngine, model::EntryEngineMarker, stopped, At(5)));
    (*s)->SetActiveRun("");
  }
  auto s = Store::NewPersistentStore(h);
  ASSERT_TRUE(s.has_value());
  (*s)->WaitLoaded();
  auto entries = (*s)->Entries("c");
  ASSERT_EQ(entries.size(), 2u);
  auto end = model::DecodePayload<model::MarkerPayload>(entries.back());
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, model::MarkerChatError);
  EXPECT_EQ(end->detail, "도브릭이 실행 도중에 종료되어 작업이 중단됐어요");
}

TEST(HistoryStore, AFullDiskLosesNothingAccepted) {
  testkit::ExpectPassesInMountns("HistoryStoreInMountns.*");
}

// The history on a small filesystem of its own that fills up while the program runs: what was
// accepted meanwhile stays readable, the store says why it cannot write, and once room comes back
// everything reaches the disk, in order, without anyone asking again.
TEST(HistoryStoreInMountns, FullDiskKeepsWhatWasAcceptedAndWritesItLater) {
  if (!testkit::InPrivateMounts()) GTEST_SKIP() << "helper: runs inside a private mount namespace";
  TempDir dir;
  const fs::path disk = dir.path / "disk";
  fs::create_directories(disk);
  testkit::TmpfsMount mounted(disk, 1 << 20);
  ASSERT_EQ(mounted.error(), "");
  const fs::path h = disk / "history";
  // Larger than a page, so the filled disk cannot take it in the slack of the log's last page.
  const std::string big(6000, 'w');
  Entry e1 = MakeEntry("a", 1), e2 = MakeEntry("a", 2, big), e3 = MakeEntry("b", 3, big),
        e4 = MakeEntry("a", 4);
  Task a = MakeTask("a"), b = MakeTask("b");
  {
    auto s = Store::NewPersistentStore(h);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    Store& st = **s;
    st.TaskUpdated(a);
    st.Emit(e1);
    st.FlushFiles();
    EXPECT_EQ(st.WriteTrouble(), std::nullopt);

    ASSERT_EQ(testkit::FillDisk(disk / "filler"), "");
    st.TaskUpdated(b);
    st.Emit(e2);
    st.Emit(e3);
    a.final_outcome = model::OutcomeApproved;
    st.TaskUpdated(a);
    st.FlushFiles();
    auto why = st.WriteTrouble();
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find(std::strerror(ENOSPC)), std::string::npos) << *why;
    // Nothing accepted is lost from view meanwhile.
    EXPECT_EQ(st.TaskIDs(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(st.Entries("a").size(), 2u);
    EXPECT_EQ(st.Entries("b").size(), 1u);
    EXPECT_EQ(st.Task("a")->final_outcome, model::OutcomeApproved);
    EXPECT_EQ(testkit::ReadFile(h / "entries.jsonl"), Line(e1));

    // An entry after the failure waits behind the ones owed, though it might fit.
    st.Emit(e4);
    EXPECT_EQ(testkit::ReadFile(h / "entries.jsonl"), Line(e1));

    fs::remove(disk / "filler");
    const std::string all = Line(e1) + Line(e2) + Line(e3) + Line(e4);
    EXPECT_TRUE(testkit::WaitUntil([&] {
      return testkit::ReadFile(h / "entries.jsonl") == all &&
             testkit::ReadFile(h / "order.json") == R"(["a","b"])" &&
             fs::exists(h / "tasks" / "b.json") &&
             testkit::ReadFile(h / "tasks" / "a.json") == *base::Marshal(a);
    })) << testkit::ReadFile(h / "entries.jsonl").size();
    EXPECT_EQ(st.WriteTrouble(), std::nullopt);
    ASSERT_TRUE(st.Close().has_value());
  }
  auto again = Store::NewPersistentStore(h);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->TaskIDs(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*again)->Entries("a").size(), 3u);
  EXPECT_EQ((*again)->Entries("b").size(), 1u);
  EXPECT_EQ((*again)->Task("a")->final_outcome, model::OutcomeApproved);
}

}  // namespace
}  // namespace dovrik::history
