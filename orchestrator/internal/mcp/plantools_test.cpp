/*
 * Drives the plan tools end to end against a plan store writing into a temporary folder and an
 * in-memory history, then checks the exact texts and JSON the agent gets back. One fixture holds
 * both stores and the current caller id, so a test plays several sessions in turn by reassigning
 * that id between calls. Most tests first create the plan, because plan_start claims a box but
 * does not create the plan itself. Box ids come from the store, so they are parsed out of one
 * result and spliced into the arguments of the next call.
 */
#include "mcp/plantools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "history/store.h"
#include "mcp/catalogue.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"
#include "workplan/store.h"

namespace dovrik::mcp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kNoPlan =
    "This workspace has no work plan (the user has not started one). Nothing to read or record — "
    "continue with the request.";

class PlanTools : public ::testing::Test {
 protected:
  // The lambdas capture the fixture and read it when invoked, so a change to caller_ takes effect
  // on the next call. The folder is the temporary one even when the caller id is empty, which is
  // how a call without a run still finds the plan.
  PlanToolDeps Deps() {
    return {.store = store_,
            .plans = [this] { return plans_; },
            .caller = [this] { return std::pair(caller_, dir_.path.string()); }};
  }
  ToolResult Call(std::string_view name, std::string_view args = "") {
    return callPlanTool(Deps(), name, args);
  }
  // The JSON view that follows a result's first line.
  static base::Json View(const ToolResult& r) {
    // Parsing runs with exceptions off: a result without a newline, or with something other than
    // JSON after it, gives a discarded value instead of throwing.
    auto nl = r.text.find('\n');
    return base::Json::parse(nl == std::string::npos ? "" : r.text.substr(nl + 1), nullptr, false);
  }
  // Title and instruction are built from the id, so an expected holder such as "지시 other" can be
  // traced back to its task. Calling it again with the same id and another state is how a test
  // ends a sub-session.
  void Task(std::string id, std::string parent = "", std::string state = "",
            bool background = false) {
    model::Task t;
    t.id = std::move(id);
    t.kind = model::KindCode;
    t.parent_id = std::move(parent);
    t.title = "작업 " + t.id;
    t.instruction = "지시 " + t.id;
    t.sub_state = std::move(state);
    t.sub_background = background;
    store_->TaskUpdated(t);
  }
  // A failed ASSERT here leaves this helper only; the calling test carries on without a plan.
  void StartPlan() { ASSERT_TRUE(plans_->Create(dir_.path.string())); }
  std::string File() { return testkit::ReadFile(dir_.path / ".dovrik/plan.json"); }

  testkit::TempDir dir_;
  std::shared_ptr<history::Store> store_ = history::Store::NewMemoryStore();
  std::shared_ptr<workplan::Store> plans_ = workplan::New();
  // Empty means that no top-level run is active.
  std::string caller_;
};

TEST_F(PlanTools, WithoutAPlanEveryPlanNameAnswersTheSameNotice) {
  // Goes through the whole catalogue with a raw request, so routing by name is covered as well.
  // The sub-session dependencies are stubs: no caller and a null engine.
  AgentTools tools({.subs = {.store = store_,
                             .caller = [] { return std::pair<std::string, std::string>(); },
                             .engine = [] { return std::shared_ptr<engine::Engine>(); }},
                    .plans = Deps()});
  // The last two names belong to no tool. They still get the notice, so the missing plan is
  // noticed before the name is judged; once a plan exists, plan_zzz is an unknown tool.
  for (std::string name : {"plan_read", "plan_start", "plan_edit", "plan_report", "plan_delete",
                           "plan_zzz", "plan_"}) {
    auto r = tools.Call(base::Context::Background(), R"({"name":")" + name + R"("})");
    EXPECT_FALSE(r.is_error) << name;
    EXPECT_EQ(r.text, kNoPlan) << name;
  }
  // Not even plan_start or plan_edit may create the folder as a side effect.
  EXPECT_FALSE(fs::exists(dir_.path / ".dovrik"));
}

TEST_F(PlanTools, ArgumentsAreReadStrictly) {
  StartPlan();
  // Empty, blank and null arguments count the same as an empty object.
  for (std::string_view args : {"", "null", "  ", "{}"}) {
    EXPECT_FALSE(Call("plan_read", args).is_error) << args;
  }
  // One unknown key refuses the whole call. Box "aa" does not exist either, but the complaint is
  // about the form, so arguments are checked before any box is looked up.
  auto r = Call("plan_read", R"({"box":"aa","colour":"red"})");
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(r.text, StartsWith("양식에 없는 값이 있습니다(넣을 수 있는 칸: box · title · status "
                                 "· after · docs · comment): invalid arguments"));
  EXPECT_TRUE(Call("plan_edit", R"({"after":"aa"})").is_error);
  EXPECT_EQ(Call("plan_zzz").text, "unknown tool: plan_zzz");
}

TEST_F(PlanTools, ABrokenPlanIsOnlyEverRead) {
  fs::create_directories(dir_.path / ".dovrik");
  // Well-formed JSON whose schema name is not accepted, so the refusal comes from the form check
  // and not from the parser.
  const std::string broken = R"({"schema":"dovrik.plan/2","boxes":[]})";
  ASSERT_TRUE(testkit::WriteFile(dir_.path / ".dovrik/plan.json", broken));
  // With a run active, plan_start cannot fail merely for lack of one.
  caller_ = "t1";
  Task("t1");
  // plan_read does not take a title, yet it too reports the broken file, so the file is checked
  // ahead of each tool's own field rules.
  for (std::string_view name : {"plan_read", "plan_start", "plan_edit"}) {
    auto r = Call(name, R"({"title":"새 일"})");
    EXPECT_TRUE(r.is_error);
    EXPECT_THAT(r.text, StartsWith("계획 파일(.dovrik/plan.json)이 양식에 맞지 않아 읽기만 됩니다: "
                                   "양식 이름이"));
  }
  EXPECT_EQ(File(), broken);
}

TEST_F(PlanTools, ReadingWithoutARunAndWithFilters) {
  StartPlan();
  // Without a box id, plan_edit adds a new box, and it needs no active run to do so.
  ASSERT_FALSE(Call("plan_edit", R"({"title":"설계"})").is_error);
  auto id = View(Call("plan_read"))[0]["id"].get<std::string>();
  auto all = Call("plan_read");
  EXPECT_THAT(all.text,
              StartsWith("Work plan of this workspace: 1 boxes. Box held by this session: "
                         "none — call plan_start before working.\n"));
  // Empty relations appear as empty arrays, while held_by is left out altogether when nobody holds
  // the box.
  auto view = View(all)[0];
  EXPECT_EQ(view["after"], base::Json::array());
  EXPECT_EQ(view["next"], base::Json::array());
  EXPECT_EQ(view["docs"], base::Json::array());
  EXPECT_FALSE(view.contains("held_by"));

  // Both filters apply together: the box matches but is not done, so the count is 0 and the list
  // empty, while the total stays at 1.
  auto none = Call("plan_read", R"({"box":")" + id + R"(","status":"done"})");
  EXPECT_EQ(none.text, "Work plan of this workspace: 1 boxes. Showing box " + id +
                           ". Showing status done: 0. Box held by this session: none — call "
                           "plan_start before working.\n[]");
  struct Case {
    std::string args, error;
  } refused[] = {
      {R"({"status":"Done"})", "상태 \"Done\" 는 없다(todo · doing · done · blocked 중 하나)"},
      {R"({"box":"zz"})", "박스 \"zz\" 가 없다. box 없이 plan_read 를 불러 id 를 확인하라"},
      {R"({"comment":"x"})", "plan_read 에는 box · status 만 넣습니다(둘 다 없으면 계획 전체)."},
  };
  for (const auto& c : refused) {
    auto r = Call("plan_read", c.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, c.error);
  }
}

TEST_F(PlanTools, StartReportAndTheRecordsTheGuardReads) {
  StartPlan();
  const std::string dir = dir_.path.string();
  EXPECT_EQ(Call("plan_start", R"({"title":"x"})").text,
            "지금 도는 대화가 없어 박스를 맡을 수 없습니다.");
  caller_ = "t1";
  Task("t1");
  EXPECT_EQ(Call("plan_start", R"({"status":"doing"})").text,
            "plan_start 에는 status 를 넣지 않습니다 — 맡으면 doing 이 됩니다.");
  EXPECT_EQ(Call("plan_start").text, "새 박스에는 제목(title)이 있어야 한다");
  // None of the refused starts above may leave a claim behind.
  EXPECT_EQ(plans_->ClaimSeq(dir, "t1"), 0u);

  auto taken = Call("plan_start", R"({"title":"로그인 화면","docs":["docs/login.md"]})");
  ASSERT_FALSE(taken.is_error) << taken.text;
  EXPECT_THAT(taken.text,
              StartsWith("Taken. Do the work, then call plan_report as the last thing in your "
                         "turn.\n"));
  auto box = View(taken);
  EXPECT_EQ(box["status"], "doing");
  EXPECT_EQ(box["held_by"], "this session");
  EXPECT_EQ(box["docs"], base::Json({"docs/login.md"}));
  EXPECT_GT(plans_->ClaimSeq(dir, "t1"), 0u);

  struct Case {
    std::string args, error;
  } refused[] = {
      {R"({"title":"x","status":"done","comment":"c"})",
       "plan_report 에는 box · status · comment · docs 만 넣습니다. 제목·선행은 plan_edit 로 "
       "고칩니다."},
      {R"({"status":"done","comment":"  "})",
       "plan_report 에는 status(doing · done · blocked)와 comment 가 있어야 합니다."},
      {R"({"status":"todo","comment":"c"})",
       "보고의 상태는 doing(아직 진행 중) · done(끝남) · blocked(막힘) 중 하나여야 한다"},
  };
  for (const auto& c : refused) EXPECT_EQ(Call("plan_report", c.args).text, c.error);
  EXPECT_EQ(plans_->ReportSeq(dir, "t1"), 0u);

  auto done = Call("plan_report", R"({"status":"done","comment":"끝","docs":["out/a.png"]})");
  EXPECT_THAT(done.text, StartsWith("Recorded.\n"));
  // Docs given in a report are added after those named at the start; they do not replace them.
  EXPECT_EQ(View(done)["docs"], base::Json({"docs/login.md", "out/a.png"}));
  EXPECT_GT(plans_->ReportSeq(dir, "t1"), 0u);
  // Without a box, the box it last held.
  EXPECT_FALSE(Call("plan_report", R"({"status":"done","comment":"다시"})").is_error);
}

TEST_F(PlanTools, OwnershipEditAndDelete) {
  StartPlan();
  Task("other");
  Task("t1");
  caller_ = "other";
  auto a = View(Call("plan_start", R"({"title":"A"})"))["id"].get<std::string>();
  // B and C are added with no run active, so nobody holds them. The chain is A, then B after A,
  // then C after B.
  caller_ = "";
  auto b =
      View(Call("plan_edit", R"({"title":"B","after":[")" + a + R"("]})"))["id"].get<std::string>();
  auto c =
      View(Call("plan_edit", R"({"title":"C","after":[")" + b + R"("]})"))["id"].get<std::string>();

  caller_ = "t1";
  auto read = View(Call("plan_read", R"({"box":")" + a + R"("})"));
  EXPECT_EQ(read[0]["held_by"], "another session: 지시 other");
  // The next list is the reverse of after: B names A as its prerequisite, so A shows B.
  EXPECT_EQ(read[0]["next"], base::Json({b}));
  // "other" is not a sub-session of t1, so the box it is working on is closed to t1 for both
  // editing and deleting.
  EXPECT_EQ(Call("plan_edit", R"({"box":")" + a + R"(","comment":"x"})").text,
            "박스 " + a + "(A)는 다른 세션이 진행 중이라 고칠 수 없다");
  EXPECT_EQ(Call("plan_delete", R"({"box":")" + a + R"("})").text,
            "박스 " + a + "(A)는 다른 세션이 진행 중이라 지울 수 없다");
  EXPECT_EQ(Call("plan_delete", R"({"box":")" + b + R"(","status":"done"})").text,
            "plan_delete 에는 box 와 comment(지우는 이유)만 넣습니다.");
  EXPECT_EQ(Call("plan_delete", R"({"comment":"why"})").text,
            "plan_delete 에는 지울 박스의 id(box)가 있어야 합니다. plan_read 로 id 를 확인하세요.");

  // Starting an existing box can rename it in the same call, and B can be taken although its
  // prerequisite A is still in progress.
  ASSERT_FALSE(Call("plan_start", R"({"box":")" + b + R"(","title":"B2"})").is_error);
  EXPECT_EQ(View(Call("plan_read", R"({"box":")" + b + R"("})"))[0]["title"], "B2");
  EXPECT_EQ(Call("plan_delete", R"({"box":")" + b + R"(","comment":"중복"})").text,
            "Deleted box " + b + " (B2). Its followers took over its prerequisites: " + c +
                ". This session no longer has a box: call plan_start before you report.");
  // Deleting B closes the gap in the chain: C had [B] as its prerequisites and now has [A].
  EXPECT_EQ(View(Call("plan_read", R"({"box":")" + c + R"("})"))[0]["after"], base::Json({a}));
}

TEST_F(PlanTools, WritesWaitForSubSessionsAndForTheUsersAnswer) {
  StartPlan();
  caller_ = "t1";
  Task("t1");
  // While this background sub-session runs, calls made under t1 are answered as if a sub-session
  // had made them: reading works, writing is refused.
  Task("s1", "t1", model::SubRunning, true);
  auto read = Call("plan_read");
  EXPECT_FALSE(read.is_error);
  EXPECT_THAT(read.text, HasSubstr("Box held by the session that started the sub-sessions: none."));
  auto w = Call("plan_edit", R"({"title":"x"})");
  EXPECT_TRUE(w.is_error);
  EXPECT_THAT(w.text, StartsWith("하위 세션은 계획을 읽기만 합니다(plan_read)."));

  caller_ = "boot";
  model::Task boot;
  boot.id = "boot";
  boot.kind = model::KindCode;
  // The flag keeps plan writes shut until the user has answered. The first instruction entry opens
  // the conversation and does not count as an answer; the second one does.
  boot.plan_bootstrap = true;
  store_->TaskUpdated(boot);
  auto instruction = [&] {
    store_->Emit(*model::NewEntry("boot", 0, model::LaneUser, model::EntryUserInstruction,
                                  model::UserInstructionPayload{.text = "x"}, model::Time::Now()));
  };
  instruction();
  EXPECT_THAT(Call("plan_edit", R"({"title":"x"})").text,
              StartsWith("The user has not answered yet."));
  EXPECT_FALSE(Call("plan_read").is_error);
  instruction();
  EXPECT_FALSE(Call("plan_edit", R"({"title":"x"})").is_error);
}

TEST_F(PlanTools, TheParentReportsWhatAnEndedSubSessionLeft) {
  StartPlan();
  Task("t1");
  Task("s1", "t1", model::SubRunning);
  caller_ = "s1";
  auto id = View(Call("plan_start", R"({"title":"조사"})"))["id"].get<std::string>();
  caller_ = "t1";
  // While the sub-session runs, its box is nobody else's and the parent only reads.
  EXPECT_EQ(View(Call("plan_read"))[0]["held_by"], "sub-session: \"작업 s1\" (running)");
  // Ending s1 makes it kin of t1, so its box moves from merely visible to one the parent may
  // report on.
  Task("s1", "t1", model::SubDone);
  auto read = Call("plan_read");
  EXPECT_EQ(View(read)[0]["held_by"], "your sub-session: \"작업 s1\" (finished)");
  EXPECT_THAT(read.text, HasSubstr(" Boxes your sub-sessions worked on, waiting for your "
                                   "plan_report: " +
                                   id + " (조사).\n"));
  // The box must be named, since t1 never held one that a report without an id could fall back on.
  auto r = Call("plan_report", R"({"box":")" + id + R"(","status":"done","comment":"확인함"})");
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(View(r)["status"], "done");
  // The caller held no box of its own, so this is its report.
  EXPECT_GT(plans_->ReportSeq(dir_.path.string(), "t1"), 0u);
}

TEST_F(PlanTools, DescriptorsShareTheFieldSchemas) {
  auto ds = PlanToolDescriptors();
  // Must stop the test on failure, because the descriptors are then picked by position: 1 is
  // plan_start, 3 is plan_report and 4 is plan_delete.
  ASSERT_EQ(ds.size(), 5u);
  auto report = base::Json::parse(ds[3].schema);
  EXPECT_EQ(report["required"], base::Json({"status", "comment"}));
  EXPECT_EQ(report["additionalProperties"], false);
  EXPECT_EQ(report["properties"]["status"]["enum"], base::Json({"doing", "done", "blocked"}));
  auto start = base::Json::parse(ds[1].schema);
  EXPECT_EQ(start["properties"]["title"]["description"],
            "One-line name of the work, max 80 characters.");
  // Nothing is marked required because the need depends on the call: a title is demanded only when
  // no box is given, which the tool checks itself.
  EXPECT_FALSE(start.contains("required"));
  EXPECT_EQ(base::Json::parse(ds[4].schema)["required"], base::Json({"box"}));
}

}  // namespace
}  // namespace dovrik::mcp
