// A chat task that consults two collaborators through the built orchestrator, as the page drives
// it: the models are served by one loopback provider, the user's budget stops the second
// collaborator, and the first one's staged file is published into the work folder.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include "fake_provider.h"
#include "task_client.h"

namespace dovrik::tasktest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The user's own endpoint lists a model beyond the catalog: it leads, and the two priced catalog
// models collaborate.
constexpr char kLead[] = "deepseek-lab-9";
constexpr char kWriter[] = "deepseek-flash";
constexpr char kReviewer[] = "deepseek-v4-pro";

// Takes the first system message whose content is a string; null or array content is passed over,
// and a request with no such message gives an empty string. Answer searches this text for the run
// id, so an empty result puts the lead on its plain reply.
std::string SystemText(const json& body) {
  for (const auto& m : body.value("messages", json::array())) {
    if (m.value("role", "") == "system" && m["content"].is_string()) return m["content"];
  }
  return "";
}

// Every tool answer in a request, in order.
std::string ToolAnswers(const json& body) {
  std::string out;
  for (const auto& m : body.value("messages", json::array())) {
    if (m.value("role", "") == "tool" && m["content"].is_string()) {
      out += m["content"].get<std::string>() + "\n";
    }
  }
  return out;
}

// Puts the whole vector into one model reply, so calls passed together arrive in a single turn.
// The scripts here pass one call at a time, which makes the next step wait for that call's answer.
fakes::Step Calls(std::vector<fakes::FakeToolCall> calls) {
  fakes::ModelReply r;
  r.tool_calls = std::move(calls);
  return fakes::Reply(r);
}

class AssembleBlackbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.Start());
    // The list and the handler are in place before the orchestrator starts, because saving the key
    // below already makes it read the list. Answer is static and decides from the request alone,
    // so it needs no counter and no lock.
    provider_.SetModelList({{{"id", kWriter}}, {{"id", kReviewer}}, {{"id", kLead}}});
    provider_.SetHandler([](const fakes::RecordedRequest& req) { return Answer(req.Json()); });
    orch_ = std::make_unique<Orchestrator>(
        std::vector<std::string>{"DEEPSEEK_BASE_URL=" + provider_.BaseURL() + "/v1"});
    ASSERT_TRUE(orch_->WaitListening()) << orch_->Stderr();
    // As in the settings dialog: the key first (its model list is read), then the listed model
    // switched on.
    auto key =
        orch_->Call("POST", "/api/settings", R"({"deepseek_api_key":"sk-bb-assemble-3c9a"})");
    ASSERT_EQ(key.status, 200) << key.body;
    json on = {{"enabled_models", {{kLead, true}}}};
    auto sw = orch_->Call("POST", "/api/settings", on.dump());
    ASSERT_EQ(sw.status, 200) << sw.body;
    // The reply to the switch must already list the lead among the chat models. Stopping here
    // tells a settings failure apart from a failure of the task that later names this model.
    bool listed = false;
    for (const auto& m : sw.Json().value("chat_models", json::array())) {
      if (m.value("id", "") == kLead) listed = true;
    }
    ASSERT_TRUE(listed) << sw.body;
    work_ = sw.Json().value("repo_dir", "");
    ASSERT_FALSE(work_.empty());
  }

  // The lead assigns the writer, then the reviewer, then answers; the writer stages REVIEW.md.
  static fakes::Step Answer(const json& body) {
    std::string model = body.value("model", "");
    std::string system = SystemText(body);
    // This count picks the step of each script. The writer stages its file at 0 and hands off in
    // text after that; the lead consults the writer at 0, the reviewer at 1, and gives its final
    // answer from 2 on.
    int answered = ToolsSinceUser(body);
    if (model == kWriter) {
      if (answered == 0) {
        return Calls({{"w1", "write_file",
                       json{{"path", "REVIEW.md"},
                            {"content", "# Review\n\nShip it.\n"},
                            {"base_version", "missing"}}
                           .dump()}});
      }
      return fakes::TextReply("Staged REVIEW.md with the review.");
    }
    // The reviewer is answered too, although the first test expects it never to be asked. A
    // request that does slip through then ends normally and shows up in the check of the recorded
    // requests.
    if (model != kLead) return fakes::TextReply("Review from " + model + ".");
    auto at = system.find("Active run_id: ");
    // A lead request without the run id gets plain text and no tool call. The test has to come
    // before the substr: npos + 15 wraps round to 14, which would cut an id out of unrelated text.
    if (at == std::string::npos) return fakes::TextReply("검토 요청");
    // "Active run_id: " is 15 characters long, and the 32 characters after it are taken as the id.
    // A change to the label or to the id's length in the prompt must be followed here.
    std::string run_id = system.substr(at + 15, 32);
    auto consult = [&](const char* id, const char* who, const char* role, json tools, json paths) {
      json a = {{"run_id", run_id},
                {"model", who},
                {"role", role},
                {"question", "릴리스 검토를 작성해 주세요."},
                {"context", "release notes"},
                {"tools", std::move(tools)}};
      // A null paths leaves write_paths out of the arguments altogether, which is how the reviewer
      // is consulted. For the writer, the braced {"REVIEW.md"} becomes a one-element JSON array.
      if (!paths.is_null()) a["write_paths"] = std::move(paths);
      return fakes::FakeToolCall{id, "assemble_consult", a.dump()};
    };
    // The consults go out in separate turns, so the writer has finished, and used up its calls,
    // before the reviewer is asked for. In one turn the order in which they spend the budget would
    // not be fixed by this script.
    if (answered == 0) {
      return Calls({consult("k1", kWriter, "implement", {"write_file"}, {"REVIEW.md"})});
    }
    if (answered == 1) return Calls({consult("k2", kReviewer, "review", json::array(), nullptr)});
    return fakes::TextReply("검토 파일을 만들었고 두 번째 검토는 예산 때문에 생략됐습니다.");
  }

  // Declared before orch_, so it is destroyed after it: the orchestrator goes away while its
  // provider still exists.
  fakes::FakeProvider provider_;
  std::unique_ptr<Orchestrator> orch_;
  fs::path work_;
};

TEST_F(AssembleBlackbox, AChatTaskConsultsTwoCollaboratorsWithinItsBudget) {
  // Connected before the task is posted, so that the task's early frames are caught as well.
  EventStream ws(*orch_);
  json start = {{"instruction", "릴리스를 검토해 줘"},
                {"kind", "chat"},
                {"model", kLead},
                {"assemble",
                 {{"enabled", true},
                  {"models", {kWriter, kReviewer}},
                  {"max_calls", 2},
                  {"max_cost_usd", 1}}}};
  auto started = orch_->Call("POST", "/api/tasks", start.dump());
  ASSERT_EQ(started.status, 202) << started.body << orch_->Stderr();
  std::string id = started.Json().value("task_id", "");

  // A frame's kind is also the name of the member that holds its body. The comparison comes first
  // because f is const, and reading a member that is absent from a const json is undefined.
  auto of_task = [&](const json& f, const char* kind) {
    return f.value("kind", "") == kind && f[kind].is_object() && f[kind].value("task_id", "") == id;
  };
  // The final message has to have arrived on the stream before the frames are gone through below;
  // otherwise message would stay null.
  ASSERT_TRUE(ws.WaitFor([&](const json& f) {
    return of_task(f, "entry") && f["entry"].value("type", "") == "assistant-message";
  })) << orch_->Stderr();
  ASSERT_TRUE(orch_->WaitIdle()) << orch_->Stderr();

  std::vector<json> assemble;
  std::vector<std::string> notices;
  json message;
  bool streamed = false;
  for (const auto& f : ws.Frames()) {
    if (of_task(f, "delta") && f["delta"].value("kind", "") == "assemble") streamed = true;
    if (!of_task(f, "entry")) continue;
    const json& e = f["entry"];
    if (e.value("type", "") == "assemble") assemble.push_back(e["payload"]);
    if (e.value("type", "") == "assistant-message") message = e["payload"];
    if (e.value("type", "") == "engine-marker" &&
        e["payload"].value("kind", "") == "assemble-notice") {
      notices.push_back(e["payload"].value("detail", ""));
    }
  }
  // Gives the first match in arrival order, or a null json when there is none. Calling value() on
  // null throws, so each result is asserted to be an object before it is read.
  auto find = [&](auto pred) {
    auto it = std::find_if(assemble.begin(), assemble.end(), pred);
    return it == assemble.end() ? json() : *it;
  };

  // The writer's handoff names its staged file, and the publication wrote it.
  json handoff = find([](const json& p) {
    return p.value("model", "") == kWriter && p.value("step", "") == "handoff";
  });
  ASSERT_TRUE(handoff.is_object()) << orch_->Stderr();
  EXPECT_EQ(handoff.value("status", ""), "done") << handoff.dump();
  EXPECT_EQ(handoff["handoff"]["staged_files"], json({"REVIEW.md"})) << handoff.dump();
  json published = find([](const json& p) {
    return p.value("step", "") == "publish" && p.value("status", "") == "applied";
  });
  ASSERT_TRUE(published.is_object());
  EXPECT_EQ(published.value("decision", ""), "version_checked");
  EXPECT_EQ(testkit::ReadFile(work_ / "REVIEW.md"), "# Review\n\nShip it.\n");
  struct stat st {};
  ASSERT_EQ(::stat((work_ / "REVIEW.md").c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100644 becomes 0644, readable by everyone
  // and writable by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(streamed) << "the collaborators' text reaches the page as it streams";

  // Two calls were allowed and the writer used both: the reviewer is stopped by the budget
  // before any request reaches its model.
  json limited = find([](const json& p) {
    return p.value("model", "") == kReviewer && p.value("status", "") == "limited";
  });
  ASSERT_TRUE(limited.is_object());
  EXPECT_EQ(limited.value("error_code", ""), "budget_limit");
  EXPECT_THAT(limited.value("text", ""),
              HasSubstr("사용자가 설정한 참여 모델 호출 횟수에 도달했습니다."));
  int writer_calls = 0;
  std::string lead_saw;
  for (const auto& r : provider_.Requests()) {
    json body = r.Json();
    std::string model = body.value("model", "");
    EXPECT_NE(model, kReviewer);
    if (model == kWriter) ++writer_calls;
    // Overwritten by each lead request, so it ends with the tool answers of the last one. That
    // request carries the results of both consults, the publication and the budget stop.
    if (model == kLead) lead_saw = ToolAnswers(body);
  }
  // One request was answered with the write_file call and the next with the handoff text, which
  // together reach max_calls.
  EXPECT_EQ(writer_calls, 2);
  EXPECT_THAT(lead_saw, HasSubstr("Actual publication result:\n"));
  EXPECT_THAT(lead_saw, HasSubstr("원본 반영 완료: REVIEW.md"));
  EXPECT_THAT(lead_saw, HasSubstr("참여 모델 호출 횟수에 도달했습니다"));

  // The lead has no known price, so its kickoff call could not be budgeted: the page is told.
  EXPECT_THAT(notices, ::testing::Contains(HasSubstr("착수 회의를 완료하지 못했습니다: ")));
  // Contains with a plain string compares the whole notice, not a part of it. This notice says
  // that no additional model review ran, which would be untrue here since the writer did its work.
  EXPECT_THAT(notices,
              Not(::testing::Contains("이번 작업에서는 추가 모델 검토가 실행되지 않았습니다.")));
  EXPECT_EQ(message.value("files", json::array()), json({"REVIEW.md"})) << message.dump();
  auto task = orch_->Call("GET", "/api/tasks/" + id).Json();
  // The lead has no price and the reviewer was never asked, so the cost can only come from the
  // writer's two calls. A missing field reads as 0.0 and fails the check.
  EXPECT_GT(task.value("cost_usd", 0.0), 0) << task.dump();
  EXPECT_THAT(orch_->Stderr(), Not(HasSubstr("sk-bb-assemble-3c9a")));
}

TEST_F(AssembleBlackbox, AStartWhoseSettingFailsItsCheckIsRefused) {
  // Each case breaks one rule and keeps the other: the first names the lead as its own
  // collaborator with a cost of 1, the second has a proper collaborator but asks for 5.01, just
  // over the limit of 5.
  struct Case {
    json assemble;
    std::string error;
  } cases[] = {
      {{{"enabled", true}, {"models", {kLead}}, {"max_cost_usd", 1}},
       "참여 모델은 진행 모델과 서로 달라야 합니다"},
      {{{"enabled", true}, {"models", {kWriter}}, {"max_cost_usd", 5.01}},
       "추가 검토 추정 비용 한도는 $0 초과 $5 이하입니다"},
  };
  for (const auto& c : cases) {
    json start = {
        {"instruction", "x"}, {"kind", "chat"}, {"model", kLead}, {"assemble", c.assemble}};
    auto r = orch_->Call("POST", "/api/tasks", start.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.Json().value("error", ""), c.error);
  }
  // Both starts were turned down before any model was asked.
  EXPECT_TRUE(provider_.Requests().empty());
}

}  // namespace
}  // namespace dovrik::tasktest
