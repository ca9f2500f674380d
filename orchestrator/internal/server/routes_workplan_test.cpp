/*
 * Sends in-memory requests to the server's handler and checks how a work folder's plan is read,
 * started, deferred or refused. Make ties one plan store, one memory history store and one
 * scripted agent to a server, so a test can compare the reply with the plan file, the stored tasks
 * and the prompts. Files, agent runs and the live_ and starting_ flags are set before the request
 * that depends on them. A bootstrap conversation runs in the background, so tests wait until no
 * run is left before they look at its results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/engine.h"
#include "engine/turn_test_util.h"
#include "fake_harness.h"
#include "hardeval/hardeval.h"
#include "history/store.h"
#include "server/server_test_util.h"
#include "server/workplan.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"
#include "workplan/store.h"

namespace dovrik::server {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // the server tests' kit
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compared with the file byte for byte, so the indentation and the final newline count.
constexpr std::string_view kEmptyPlan = "{\n  \"schema\": \"dovrik.plan/1\",\n  \"boxes\": []\n}\n";
// Well-formed JSON whose only trouble is that aa waits for bb and bb for aa. It has no final
// newline; the test adds one to see that even this byte survives.
constexpr std::string_view kCycle =
    R"({"schema":"dovrik.plan/1","boxes":[)"
    R"({"id":"aa","title":"A","status":"todo","after":["bb"],"rev":1},)"
    R"({"id":"bb","title":"B","status":"todo","after":["aa"],"rev":1}]})";
constexpr std::string_view kOneBox =
    R"({"schema":"dovrik.plan/1","boxes":[{"id":"aa","title":"A","status":"todo","rev":1}]})";

// Splits the target as a real request line would be: "/api/workplan?dir=/a" gives the path
// "/api/workplan" and the raw query "dir=/a". The query stays percent-encoded, so decoding is left
// to the code under test.
ResponseRecorder SendWithQuery(Server& s, std::string method, std::string path,
                               std::string body = "") {
  ResponseRecorder w;
  std::string query;
  if (auto q = path.find('?'); q != std::string::npos) {
    // The query is copied out before the path is cut, since resize throws that text away.
    query = path.substr(q + 1);
    path.resize(q);
  }
  Request r =
      Req(std::move(method), std::move(path), {{"Host", kHost}, {"X-Dovrik-Token", kLaunch}});
  r.raw_query = std::move(query);
  r.SetBodyForTests(std::move(body));
  s.Handler()(w, r);
  return w;
}

// A server whose engine works in work_ with a scripted coding agent; live_ says whether the build
// counts as a live agent (false: the demo producer).
class WorkplanRoutes : public ::testing::Test {
 protected:
  // commitCount is a hook shared by the whole process. Holding it at 0 keeps the outcome
  // independent of any repository around the temp folder, and the old value is kept for TearDown
  // so that other tests get it back.
  void SetUp() override {
    fs::create_directories(work_);
    commit_count_ = commitCount;
    commitCount = [](const std::string&) { return 0; };
  }
  void TearDown() override { commitCount = commit_count_; }

  // With with_engine false neither a builder nor a folder is set, which leaves the server without
  // a current work folder. The builder captures this, so the server must not outlive the fixture.
  std::shared_ptr<Server> Make(bool with_engine = true) {
    Options o{.store = store_};
    if (with_engine) {
      o.builder = [this](const Settings& st) -> base::Result<BuildResult> {
        std::string dir = st.repo_dir.empty() ? work_.string() : st.repo_dir;
        BuildResult b;
        b.info["repo_dir"] = dir;
        // Copied when the builder runs: a test has to set live_ before that.
        b.info["producer_live"] = live_;
        // A callback, unlike producer_live: starting_ is read again at each call.
        b.producer_starting = [this] { return starting_; };
        auto hard = std::make_shared<const hardeval::Runner>(
            hardeval::NewRunner(dir, std::chrono::seconds(30), {}));
        engine::Options eo;
        eo.Plans = NewPlanBook(plans_, store_);
        b.engine = engine::Engine::New(eo, fake_, hard, nullptr, dir,
                                       std::make_shared<engine::turntest::EndGate>(), store_);
        return b;
      };
      o.settings.repo_dir = work_.string();
    }
    auto s = NewServer(std::move(o));
    // The same store the engine's plan book holds, so the routes and the engine work on one view
    // of the plans.
    s->UseWorkplans(plans_);
    return s;
  }
  // Adds the folder without escaping it. It ends the target, so a test can append to the folder's
  // name, as in Q(work_) + "/".
  static std::string Q(const fs::path& p) { return "/api/workplan?dir=" + p.string(); }

  testkit::TempConfigHome home_;
  testkit::TempDir dir_;
  // Initialised from dir_, so it must stay declared below it.
  fs::path work_ = dir_.path / "work";
  std::shared_ptr<history::Store> store_ = history::Store::NewMemoryStore();
  std::shared_ptr<workplan::Store> plans_ = workplan::New();
  std::shared_ptr<fakes::FakeHarness> fake_ = std::make_shared<fakes::FakeHarness>();
  bool live_ = true;
  bool starting_ = false;
  std::function<int(const std::string&)> commit_count_;
};

// A folder may be spelled loosely but must be absolute and known: either the current work folder
// or one that a stored task worked in.
TEST_F(WorkplanRoutes, FolderResolution) {
  auto bare = Make(false);
  EXPECT_EQ(SendWithQuery(*bare, "GET", "/api/workplan").status(), 400);
  EXPECT_EQ(Body(SendWithQuery(*bare, "GET", "/api/workplan"))["error"], "작업 폴더가 없습니다");

  auto s = Make();
  model::Task old;
  old.id = "old";
  old.kind = model::KindCode;
  old.repo_dir = (dir_.path / "old").string();
  fs::create_directories(old.repo_dir);
  // Storing the task is what makes its folder known; creating the directory alone would not, as
  // the refused parent folder below shows.
  store_->TaskUpdated(old);
  // A trailing slash, a "/." and encoded blanks around the path all come back as the plain folder.
  // "WORK" differs from the real folder only in case, and the last row is the parent of two known
  // folders; neither counts as known.
  struct Case {
    std::string path;
    int status;
    std::string dir_or_error;
  } cases[] = {
      {"/api/workplan", 200, work_.string()},
      {Q(work_) + "/", 200, work_.string()},
      {Q(work_ / "."), 200, work_.string()},
      {"/api/workplan?dir=%20" + work_.string() + "%20", 200, work_.string()},
      {Q(dir_.path / "old"), 200, (dir_.path / "old").string()},
      {"/api/workplan?dir=work", 400, "폴더는 절대 경로여야 합니다"},
      {Q(dir_.path / "WORK"), 400, "이 앱이 아는 작업 폴더가 아닙니다"},
      {Q(dir_.path), 400, "이 앱이 아는 작업 폴더가 아닙니다"},
  };
  for (const auto& c : cases) {
    auto w = SendWithQuery(*s, "GET", c.path);
    EXPECT_EQ(w.status(), c.status) << c.path << " " << w.body();
    auto j = Body(w);
    // The fourth field is the expected "dir" on success and the expected "error" on refusal, so
    // the status picks the key.
    EXPECT_EQ(j.value(c.status == 200 ? "dir" : "error", ""), c.dir_or_error) << c.path;
    if (c.status == 200) {
      // Reading a folder without a plan is no error: it says so and leaves "plan" out.
      EXPECT_EQ(j["exists"], false);
      EXPECT_FALSE(j.contains("plan"));
    }
  }
  EXPECT_EQ(SendWithQuery(*s, "PUT", "/api/workplan").status(), 405);
  EXPECT_EQ(Body(SendWithQuery(*s, "PUT", "/api/workplan"))["error"], "method not allowed");
}

TEST_F(WorkplanRoutes, ABrokenPlanKeepsTheLastGoodOneAndChangesReachTheStream) {
  auto s = Make();
  // Subscribed before the first plan is read; otherwise the frame for the good plan would be
  // missed.
  auto sub = store_->Subscribe();
  fs::create_directories(work_ / ".dovrik");
  ASSERT_TRUE(testkit::WriteFile(work_ / ".dovrik/plan.json", kOneBox));
  auto good = Body(SendWithQuery(*s, "GET", "/api/workplan"));
  EXPECT_EQ(good["plan"]["boxes"][0]["id"], "aa");

  // A hand edit is found by the sweep alone, without a request.
  ASSERT_TRUE(testkit::WriteFile(work_ / ".dovrik/plan.json", std::string(kCycle) + "\n"));
  // The file now holds a cycle, while the store still has the one-box plan from the request above.
  s->sweepWorkplans();
  auto broken = Body(SendWithQuery(*s, "GET", "/api/workplan"));
  // The reply carries both the error and the older plan: its single box is from kOneBox, as the
  // cyclic file has two.
  EXPECT_EQ(broken["exists"], true);
  EXPECT_EQ(broken["error"], "선행 관계가 돈다: aa → bb → aa");
  EXPECT_EQ(broken["plan"]["boxes"].size(), 1u);

  std::vector<base::Json> frames;
  std::optional<history::FrameText> f;
  // Takes what is already queued without blocking and stops at the first state that is not a
  // value.
  while (sub->Frames().TryRecv(f) == base::Chan<history::FrameText>::RecvState::kValue) {
    auto j = base::Json::parse(**f, nullptr, false);
    // The stream carries other kinds too; only plan changes are counted.
    if (j.value("kind", "") == "workplan") frames.push_back(j["workplan"]);
  }
  // One frame for the good plan and one for the broken one: the request after the sweep found
  // nothing new to announce. It is an ASSERT because the next lines index both.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["seq"], 1);
  EXPECT_EQ(frames[1]["error"], "선행 관계가 돈다: aa → bb → aa");

  // A start on a broken plan writes nothing over it.
  auto start = Body(SendWithQuery(*s, "POST", "/api/workplan", "{}"));
  EXPECT_EQ(start["start"]["branch"], "broken");
  EXPECT_EQ(testkit::ReadFile(work_ / ".dovrik/plan.json"), std::string(kCycle) + "\n");
}

// The README would be enough for a survey, as the next test shows with the same file. Here the
// agent is neither live nor starting, so the reason is "no-model" and no conversation begins.
TEST_F(WorkplanRoutes, StartWithoutALiveAgentWritesTheEmptyPlanOnly) {
  live_ = false;
  ASSERT_TRUE(testkit::WriteFile(work_ / "README.md", std::string(600, 'x')));
  auto s = Make();
  auto w = SendWithQuery(*s, "POST", "/api/workplan", "{}");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto j = Body(w);
  EXPECT_EQ(j["start"], base::Json({{"branch", "empty"}, {"reason", "no-model"}}));
  EXPECT_EQ(j["exists"], true);
  EXPECT_EQ(j["plan"]["boxes"], base::Json::array());
  EXPECT_FALSE(j.contains("survey"));
  EXPECT_FALSE(j.contains("task_id"));
  EXPECT_EQ(testkit::ReadFile(work_ / ".dovrik/plan.json"), kEmptyPlan);
  // Once there is a plan, every start answers with it and starts nothing.
  EXPECT_EQ(Body(SendWithQuery(*s, "POST", "/api/workplan", R"({"dir":""})"))["start"],
            base::Json({{"branch", "existing"}}));
  // Neither the first start nor the repeated one stored a task.
  EXPECT_TRUE(store_->Tasks().empty());
}

// The agent's first start can take minutes on a busy machine; the plan's first conversation waits
// for it like any code task instead of the plan starting empty.
TEST_F(WorkplanRoutes, AnAgentStillStartingReadsTheFolderAsALiveOneWould) {
  // Only starting_ differs from the test before, so the survey can be put down to it alone.
  live_ = false;
  starting_ = true;
  ASSERT_TRUE(testkit::WriteFile(work_ / "README.md", std::string(600, 'x')));
  // The idle event ends the scripted turn. It is queued before the request because the run begins
  // on its own once the start is accepted.
  fake_->AddRun({harness::MustEvent(harness::EventSessionIdle)});
  auto s = Make();
  auto w = SendWithQuery(*s, "POST", "/api/workplan", "{}");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto j = Body(w);
  EXPECT_EQ(j["start"], base::Json({{"branch", "survey"}, {"reason", "docs"}}));
  EXPECT_FALSE(j.value("task_id", "").empty()) << j.dump();
  // The run uses the fixture's agent and folders, so it has to end before the test does.
  ASSERT_TRUE(testkit::WaitUntil([&] { return s->Runs().Running().empty(); }));
}

TEST_F(WorkplanRoutes, BadRequests) {
  auto s = Make();
  // The third body is 16,385 blanks and "{}", 16,387 bytes in all. It would parse if it were
  // short, so its length is what gets it refused.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "요청을 읽지 못했습니다"},
      {"{", "요청을 읽지 못했습니다"},
      {std::string(16385, ' ') + "{}", "요청을 읽지 못했습니다"},
      {R"({"dir":"rel/ative"})", "폴더는 절대 경로여야 합니다"},
  };
  for (const auto& c : cases) {
    auto w = SendWithQuery(*s, "POST", "/api/workplan", c.body);
    EXPECT_EQ(w.status(), 400) << c.body.substr(0, 20);
    EXPECT_EQ(Body(w)["error"], c.error);
  }
  // Checked before the accepted request below, which may create the folder.
  EXPECT_FALSE(fs::exists(work_ / ".dovrik"));
  // Unknown keys are ignored.
  EXPECT_EQ(SendWithQuery(*s, "POST", "/api/workplan", R"({"colour":"red"})").status(), 200);
}

TEST_F(WorkplanRoutes, ADocumentedFolderStartsTheBootstrapWithItsBrief) {
  // The sizes are chosen for the brief: 600 bytes show as "600 B" and the four bytes of "- a\n" as
  // "4 B".
  ASSERT_TRUE(testkit::WriteFile(work_ / "README.md", std::string(600, 'x')));
  ASSERT_TRUE(testkit::WriteFile(work_ / "docs/TODO.md", "- a\n"));
  harness::MessagePayload reply;
  reply.text = "이 폴더는 … 질문이 있어요.";
  fake_->AddRun({harness::MustEvent(harness::EventMessage, reply),
                 harness::MustEvent(harness::EventSessionIdle)});
  auto s = Make();
  // Neither value is a known one. The start is still accepted, and the task gets the automatic
  // mode and an empty reasoning.
  auto w = SendWithQuery(*s, "POST", "/api/workplan", R"({"mode":"weird","reasoning":"loud"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto j = Body(w);
  EXPECT_EQ(j["start"], base::Json({{"branch", "survey"}, {"reason", "docs"}}));
  EXPECT_EQ(j["survey"]["doc_count"], 2);
  EXPECT_EQ(j["survey"]["docs"][0]["path"], "README.md");
  std::string id = j.value("task_id", "");
  ASSERT_FALSE(id.empty());
  // The task and the prompt are read only after the run has ended, when nothing changes them any
  // more.
  ASSERT_TRUE(testkit::WaitUntil([&] { return s->Runs().Running().empty(); }));
  auto task = store_->Task(id);
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->plan_bootstrap);
  EXPECT_EQ(task->mode, model::ModeAuto);
  EXPECT_EQ(task->reasoning, "");
  EXPECT_EQ(task->instruction,
            "계획 시작 — 기존 자료를 읽고, 계획을 만들기 전에 확인할 것을 물어봐 줘");
  auto prompts = fake_->Prompts();
  ASSERT_FALSE(prompts.empty());
  EXPECT_THAT(prompts[0].Prompt,
              StartsWith("[Plan bootstrap — read, summarize, ask. Do not build the plan yet]"));
  EXPECT_THAT(prompts[0].Prompt,
              HasSubstr("- Planning/status documents: README.md (600 B), docs/TODO.md (4 B)\n"));
  // The bootstrap's own turn is exempt: no check-in was asked of the agent.
  EXPECT_EQ(prompts.size(), 1u);
}

// One start can wait at a time: while a run is held, the start for other takes the place of the
// one for work_.
TEST_F(WorkplanRoutes, AStartDuringARunWaitsAndTheLaterOneReplacesIt) {
  fs::path other = dir_.path / "other";
  fs::create_directories(other);
  model::Task old;
  old.id = "old";
  old.kind = model::KindCode;
  old.repo_dir = other.string();
  old.instruction = "옛 작업";
  // Serves twice: it makes other a known folder and is the one earlier session its survey counts.
  store_->TaskUpdated(old);
  // Five empty source files and no documents give the reason "traces" instead of "docs".
  for (const fs::path& p : {work_, other}) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(testkit::WriteFile(p / fmt::format("f{}.c", i), ""));
  }
  // One run is scripted, as only the later start should reach the agent.
  fake_->AddRun({harness::MustEvent(harness::EventSessionIdle)});
  auto s = Make();
  // Stands in for a running conversation. Starts are deferred until held is released.
  auto held = s->Runs().Claim("chat");
  ASSERT_TRUE(held);

  auto first = Body(SendWithQuery(*s, "POST", "/api/workplan", "{}"));
  EXPECT_EQ(first["start"], base::Json({{"branch", "survey"}, {"reason", "traces"}}));
  EXPECT_EQ(first["deferred"], true);
  EXPECT_FALSE(first.contains("task_id"));
  auto second =
      Body(SendWithQuery(*s, "POST", "/api/workplan", R"({"dir":")" + other.string() + "\"}"));
  EXPECT_EQ(second["deferred"], true);
  EXPECT_EQ(second["survey"]["sessions"], 1);
  EXPECT_EQ(s->Runs().PlanPending(), other.string());

  held.reset();
  // The old task is one and the bootstrap makes two. This is waited for first, so that a moment in
  // which nothing runs yet is not taken for the end.
  ASSERT_TRUE(testkit::WaitUntil([&] { return store_->Tasks().size() == 2; }));
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return s->Runs().Running().empty() && s->Runs().PlanPending().empty(); }));
  std::shared_ptr<const model::Task> started;
  // Picked by its flag, so the order of the stored tasks does not matter.
  for (const auto& t : store_->Tasks()) {
    if (t->plan_bootstrap) started = t;
  }
  ASSERT_TRUE(started);
  EXPECT_EQ(started->repo_dir, other.string());
  EXPECT_THAT(fake_->Prompts()[0].Prompt, HasSubstr("Earlier conversations in this app for this "
                                                    "folder (1): \"옛 작업\""));
  // The earlier folder keeps its empty plan and got no bootstrap.
  EXPECT_EQ(testkit::ReadFile(work_ / ".dovrik/plan.json"), kEmptyPlan);
}

// The plan is looked at again when the wait ends: a box added meanwhile means there is nothing
// left to bootstrap.
TEST_F(WorkplanRoutes, AWaitingStartIsDroppedWhenItsPlanGotBoxes) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(testkit::WriteFile(work_ / fmt::format("f{}.c", i), ""));
  auto s = Make();
  auto held = s->Runs().Claim("chat");
  EXPECT_EQ(Body(SendWithQuery(*s, "POST", "/api/workplan", "{}"))["deferred"], true);
  // Replaces the plan while the start still waits, so it has to happen before held is released.
  ASSERT_TRUE(testkit::WriteFile(work_ / ".dovrik/plan.json", kOneBox));
  held.reset();
  // An emptied slot alone could also mean that the start went ahead; the two checks after it rule
  // that out.
  ASSERT_TRUE(testkit::WaitUntil([&] { return s->Runs().PlanPending().empty(); }));
  EXPECT_TRUE(s->Runs().Running().empty());
  EXPECT_TRUE(store_->Tasks().empty());
}

TEST_F(WorkplanRoutes, ACodeTaskAskedToStartAPlanGetsAnEmptyOne) {
  fake_->AddRun({harness::MustEvent(harness::EventSessionIdle)});
  auto s = Make();
  auto w =
      SendWithQuery(*s, "POST", "/api/tasks",
                    R"({"instruction":"do it","kind":"code","mode":"auto","start_plan":true})");
  ASSERT_EQ(w.status(), 202) << w.body();
  // Checked without waiting for the run, so the plan has to exist by the time the 202 is back.
  EXPECT_TRUE(fs::exists(work_ / ".dovrik/plan.json"));
  ASSERT_TRUE(testkit::WaitUntil([&] { return s->Runs().Running().empty(); }));
}

}  // namespace
}  // namespace dovrik::server
