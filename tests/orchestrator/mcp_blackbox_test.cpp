// The agent's tool endpoint of the built orchestrator, as the coding agent reaches it: raw
// JSON-RPC over POST with the code-lane token (ids copied byte for byte, parse errors), and the
// official MCP client over Streamable HTTP listing, calling and aborting a call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <array>
#include <cstdlib>
#include <string>

#include "base/apitoken.h"
#include "orchestrator_process.h"

namespace dovrik::blackbox {
namespace {

using ::testing::HasSubstr;

const std::string kCodeToken = base::CodeAPIToken(kToken);

// The demo producer cannot start sub-agents, so the sub-session tools are not offered.
const std::vector<std::string> kAllTools = {
    "preview_open", "preview_close", "create_document", "web_search", "preview_start",
    "preview_stop", "preview_logs",  "plan_read",       "plan_start", "plan_edit",
    "plan_report",  "plan_delete",   "skill_list",      "skill_save", "skill_set",
    "skill_delete", "mcp_list",      "mcp_save",        "mcp_delete", "assemble_consult"};

class MCPBlackbox : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(orch_.WaitListening()) << orch_.Stderr(); }
  Reply Rpc(const std::string& body, const std::string& token = kCodeToken) {
    return orch_.Call("POST", "/mcp", body, token);
  }
  OrchestratorProcess orch_{{}};
};

TEST_F(MCPBlackbox, IdsComeBackAsSentAndBadBodiesGetTheParseError) {
  for (std::string id : {"7", R"("7")", "7.0", R"("\u0037")", "-0", "1e2"}) {
    auto r = Rpc(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})");
    EXPECT_EQ(r.status, 200) << id;
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})" + "\n") << id;
  }
  for (std::string body : {"", "[]", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "{\"id\":"}) {
    auto r = Rpc(body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"
                      "\n")
        << body;
  }
  std::string long_id = "\"" + std::string(255, 'x') + "\"";  // 257 bytes of id text
  EXPECT_EQ(Rpc(R"({"jsonrpc":"2.0","id":)" + long_id +
                R"(,"method":"tools/call","params":{"name":"sub_list"}})")
                .body,
            R"({"jsonrpc":"2.0","id":)" + long_id +
                R"(,"error":{"code":-32600,"message":"invalid request id"}})" + "\n");

  // Three different calls, each answered under its own id.
  for (std::string id : {"7", R"("7")", "7.0"}) {
    auto r = Rpc(R"({"jsonrpc":"2.0","id":)" + id +
                 R"(,"method":"tools/call","params":{"name":"sub_list","arguments":null}})");
    EXPECT_EQ(
        r.body,
        R"({"jsonrpc":"2.0","id":)" + id +
            R"(,"result":{"content":[{"type":"text","text":"지금 도는 대화가 없습니다."}],"isError":true}})" +
            "\n");
  }

  auto list = Rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").Json();
  std::vector<std::string> names;
  for (const auto& t : list["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, kAllTools);

  EXPECT_EQ(Rpc(R"({"id":1,"method":"ping"})", std::string(64, 'd')).status, 401);
  EXPECT_EQ(orch_.Call("GET", "/mcp", "", kCodeToken).status, 405);
  // The agent's token opens the tool endpoint, not the page's routes.
  EXPECT_NE(orch_.Call("GET", "/api/state", "", kCodeToken).status, 200);
}

TEST_F(MCPBlackbox, TheOfficialClientListsCallsAndAborts) {
  fs::path dir = fs::path(DOVRIK_SOURCE_DIR) / "tests" / "mcp_client";
  ASSERT_TRUE(fs::exists(dir / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "run scripts/install-deps (npm ci in " << dir << ")";
  std::string names = "[";
  for (const auto& n : kAllTools) names += (names.size() > 1 ? ",\"" : "\"") + n + "\"";
  names += "]";
  ::setenv("DOVRIK_MCP_URL", ("http://" + orch_.host() + "/mcp").c_str(), 1);
  ::setenv("DOVRIK_MCP_TOKEN", kCodeToken.c_str(), 1);
  ::setenv("DOVRIK_MCP_TOOLS", names.c_str(), 1);
  std::string cmd = "cd '" + dir.string() + "' && node client.mjs 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int status = ::pclose(p);
  ::unsetenv("DOVRIK_MCP_TOKEN");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << orch_.Stderr();
  EXPECT_EQ(out, "ok\n");
  fs::path made = orch_.home() / "Dovrik" / "workspace" / "sdk" / "보고서.docx";
  EXPECT_TRUE(fs::exists(made)) << orch_.Stderr();
  EXPECT_THAT(testkit::ReadFile(made).substr(0, 2), "PK");
  // The token never reaches the log.
  EXPECT_THAT(orch_.Stderr(), ::testing::Not(HasSubstr(kCodeToken)));
}

}  // namespace
}  // namespace dovrik::blackbox
