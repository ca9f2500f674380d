// Settings-change tools: a model lists and changes the user's skills and MCP servers, every change
// shown to the user as a precise request and applied only once approved. The chat lane and the
// agent's tool endpoint both reach them through Engine::ManageTool.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/event.h"
#include "config/settings.h"
#include "engine/seams.h"
#include "model/records.h"
#include "tools/registry.h"

namespace dovrik::engine {

// The name under which the coding agent knows the orchestrator's own tool server.
inline constexpr std::string_view kOwnMCPName = "dovrik";
inline constexpr std::string_view kManageDisabled =
    "이 실행에서는 스킬 · MCP 서버를 바꿀 수 없습니다";
inline constexpr std::string_view kSkillsChanged = "스킬 변경";
inline constexpr std::string_view kMCPChanged = "MCP 서버 변경";

inline constexpr std::string_view kApproved = "approved";
inline constexpr std::string_view kDenied = "denied";

// What one settings-change tool call gives its caller.
struct ManageResult {
  std::string text;
  bool is_error = false;
  std::string kind;      // "skill" or "mcp"
  std::string detail;    // the operation and its subject, for the activity list and markers
  std::string approval;  // "approved", "denied", or "" when nothing was asked or obtained
};

// The seven tool records, in the order the chat lane and the agent's endpoint offer them.
const std::vector<tools::Descriptor>& manageTools();
bool IsManageTool(std::string_view name);
// The permissions whose answers only the desktop page may give.
bool IsChangePermission(std::string_view permission);

// The rules one MCP server entry must meet; the first refusal, in Korean.
base::Status ValidateMCPServer(const config::MCPServer& m);
// A command as the user is shown it: each argument through quoteArg, joined by blanks.
std::string commandLine(const std::vector<std::string>& args);
// One argument as shown: bare, double-quoted, single-quoted or escaped. Characters that would not
// be seen as they are (controls, zero-width and direction marks) always come out escaped.
std::string quoteArg(std::string_view arg);
// A value shown as code (an address, a variable's name) with those characters escaped.
std::string showCode(std::string_view text);
std::vector<std::string> sortedKeys(const std::map<std::string, std::string>& m);

// `approvalTracker`: how many change questions wait for the user now; the code lane's idle limit
// does not end a turn that waits for one.
class approvalTracker : public Approvals {
 public:
  void add(int delta);
  // (a question is waiting, the signal that fires at the next change)
  std::pair<bool, base::EventPtr> snapshot();

  int pendingApprovals() override;
  base::EventPtr approvalsChanged() override;

 private:
  std::mutex mu_;
  int n_ = 0;
  base::EventPtr changed_;
};

}  // namespace dovrik::engine
