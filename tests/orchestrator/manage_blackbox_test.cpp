// The settings-change tools through the built orchestrator: a chat model asks to change a skill or
// an MCP server, the page answers the decision gate over HTTP, and only an approved change reaches
// the disk and the coding agent's configuration. Also the skills and MCP-status routes as the
// page and the coding agent meet them.
#include <gmock/gmock.h>

#include "base/apitoken.h"
#include "fake_provider.h"
#include "task_client.h"
#include "testkit/files.h"

namespace dovrik::tasktest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::size_t Count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The model answers each user message with the tool call it names, then with a short text.
fakes::Step ToolFor(const fakes::RecordedRequest& req) {
  json body = req.Json();
  const auto& messages = body.value("messages", json::array());
  if (!messages.empty() && messages.back().value("role", "") == "tool") {
    return fakes::TextReply("끝났어요.");
  }
  std::string said = messages.empty() ? "" : messages.back().dump();
  fakes::ModelReply r;
  if (said.find("skill") != std::string::npos) {
    r.tool_calls = {{"c1", "skill_save",
                     R"({"name":"회의록","description":"회의를 정리할 때","content":"1. 안건"})"}};
  } else if (said.find("own server") != std::string::npos) {
    r.tool_calls = {{"c2", "mcp_save", R"({"name":"dovrik","type":"remote","url":"https://x"})"}};
  } else {
    r.tool_calls = {
        {"c3", "mcp_save",
         R"({"name":"files","type":"local","command":["npx","-y","srv"],"env":{"API_TOKEN":"tok-9f2e71c4aa"}})"}};
  }
  return fakes::Reply(r);
}

class ManageBlackbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.Start());
    provider_.SetHandler(ToolFor);
    orch_ = std::make_unique<Orchestrator>(
        std::vector<std::string>{"DEEPSEEK_BASE_URL=" + provider_.BaseURL()});
    ASSERT_TRUE(orch_->WaitListening()) << orch_->Stderr();
    // The key is kept in the settings, as the page saves it, so that every rebuild has it.
    auto saved =
        orch_->Call("POST", "/api/settings", R"({"deepseek_api_key":"sk-blackbox-manage-31c9"})");
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  fs::path Library() const { return orch_->config_dir() / "skills"; }

  // Sends a message (starting the chat when id is empty), waits for the change question and
  // answers it; returns the question.
  json AnswerQuestion(std::string& id, const std::string& text, const std::string& choice) {
    auto r = id.empty() ? orch_->Call("POST", "/api/tasks",
                                      json{{"instruction", text}, {"kind", "chat"}}.dump())
                        : orch_->Call("POST", "/api/tasks/" + id + "/message",
                                      json{{"text", text}}.dump());
    EXPECT_EQ(r.status, 202) << r.body;
    if (id.empty()) id = r.Json().value("task_id", "");
    json gate;
    EXPECT_TRUE(testkit::WaitUntil([&] {
      auto g = orch_->Call("GET", "/api/tasks/" + id + "/gate");
      if (g.status != 200) return false;
      gate = g.Json();
      return true;
    })) << orch_->Stderr();
    json answer = {{"choice", choice}, {"permission_id", gate["permission"].value("id", "")}};
    // The coding agent cannot answer a change question for the user.
    auto agent = orch_->Call("POST", "/api/tasks/" + id + "/decision", answer.dump(),
                             base::CodeAPIToken(blackbox::kToken));
    EXPECT_EQ(agent.status, 403) << agent.body;
    auto given = orch_->Call("POST", "/api/tasks/" + id + "/decision", answer.dump());
    EXPECT_EQ(given.status, 200) << given.body;
    EXPECT_TRUE(orch_->WaitIdle()) << orch_->Stderr();
    return gate;
  }

  std::vector<std::string> Kinds(const std::string& id) {
    return EntryKinds(orch_->Call("GET", "/api/tasks/" + id + "/entries").Json());
  }

  fakes::FakeProvider provider_;
  std::unique_ptr<Orchestrator> orch_;
};

TEST_F(ManageBlackbox, RoutesAnswerThePageAndTheAgent) {
  const std::string agent = base::CodeAPIToken(blackbox::kToken);
  auto refused = orch_->Call("POST", "/api/skills/state", R"({"name":"x"})", agent);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Json().value("error", ""), "이 변경은 앱 화면에서만 할 수 있어요");
  auto list = orch_->Call("GET", "/api/skills", "", agent);
  ASSERT_EQ(list.status, 200);
  json groups = list.Json()["groups"];
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups[0]["root"], Library().string());
  EXPECT_EQ(groups[0]["skills"], json::array());
  // No server of the user's is configured, and the app's own is never listed.
  auto status = orch_->Call("GET", "/api/mcp/status", "", agent);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.Json()["servers"], json::object()) << status.body;
}

TEST_F(ManageBlackbox, AChangeIsWrittenOnlyOnceTheUserApprovesIt) {
  const std::string built = "engine ready: ";
  std::string id;
  json gate = AnswerQuestion(id, "save a skill for meetings", "reject");
  EXPECT_EQ(gate["reason"], "permission");
  EXPECT_EQ(gate["permission"]["permission"], "skill_write");
  EXPECT_EQ(gate["permission"]["change"]["files"][0]["after"], "1. 안건");
  EXPECT_FALSE(fs::exists(Library()) && !fs::is_empty(Library()));
  EXPECT_THAT(Kinds(id), ::testing::Contains("permission-denied"));

  std::size_t before = Count(orch_->Stderr(), built);
  AnswerQuestion(id, "save the skill again", "once");
  EXPECT_THAT(testkit::ReadFile(Library() / "회의록" / "SKILL.md"), HasSubstr("1. 안건"));
  EXPECT_THAT(Kinds(id), ::testing::Contains("permission-allowed"));
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return Count(orch_->Stderr(), built) == before + 1 &&
           orch_->Stderr().find("server: 스킬 변경 — ") != std::string::npos;
  })) << orch_->Stderr();
  auto listed = orch_->Call("GET", "/api/skills").Json();
  EXPECT_EQ(listed["groups"][0]["skills"][0]["name"], "회의록");

  // The app's own server name is refused before anything is asked.
  auto more = orch_->Call("POST", "/api/tasks/" + id + "/message",
                          json{{"text", "add my own server"}}.dump());
  ASSERT_EQ(more.status, 202);
  ASSERT_TRUE(orch_->WaitIdle()) << orch_->Stderr();
  auto entries = orch_->Call("GET", "/api/tasks/" + id + "/entries").Json();
  json last_activity;
  for (const auto& e : entries) {
    if (e.value("type", "") == "activity") last_activity = e;
  }
  ASSERT_TRUE(last_activity.is_object()) << entries.dump();
  EXPECT_EQ(last_activity["payload"].value("status", ""), "failed") << entries.dump();
  EXPECT_EQ(last_activity["payload"].value("detail", ""), "MCP 서버 저장 — dovrik");

  before = Count(orch_->Stderr(), built);
  gate = AnswerQuestion(id, "add the files server", "once");
  EXPECT_EQ(gate["permission"]["change"]["lines"][1]["value"], "npx -y srv");
  EXPECT_THAT(gate.dump(), Not(HasSubstr("tok-9f2e71c4aa")));
  ASSERT_TRUE(testkit::WaitUntil([&] { return Count(orch_->Stderr(), built) == before + 1; }))
      << orch_->Stderr();
  json agent_config =
      json::parse(testkit::ReadFile(orch_->config_dir() / "agent" / "opencode" / "opencode.json"),
                  nullptr, false);
  ASSERT_TRUE(agent_config.is_object());
  EXPECT_EQ(agent_config["mcp"]["files"]["command"], json({"npx", "-y", "srv"}))
      << agent_config.dump();
  EXPECT_THAT(orch_->Stderr(), Not(HasSubstr("tok-9f2e71c4aa")));
}

}  // namespace
}  // namespace dovrik::tasktest
