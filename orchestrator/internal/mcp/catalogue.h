// The tools the coding agent reaches on /mcp, in the order they are listed, and the dispatcher
// that runs a tools/call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "mcp/plantools.h"
#include "mcp/rpc.h"
#include "mcp/subtools.h"
#include "preview/tools.h"

namespace dovrik::mcp {

struct AgentDeps {
  SubToolDeps subs;
  PlanToolDeps plans;
  // Whether the settings-management tools are offered now: a current engine that manages
  // settings, with a decision gate and a known skill library.
  std::function<bool()> manage_offered;
  // Whether the sub-session tools are offered now: the agent can start sub-agents and the
  // running task has not switched them off. None: offered.
  std::function<bool()> subs_offered;
  // The preview and dev-server tools; without them they answer that this build lacks them.
  std::shared_ptr<preview::Tools> previews;
  // `callManageTool`: one settings-management tool call for the run in progress.
  std::function<ToolResult(const base::Context&, std::string_view name, std::string_view args)>
      manage;
};

class AgentTools {
 public:
  explicit AgentTools(AgentDeps deps);
  ~AgentTools();

  // The tools/list array as JSON text: 23 tools while the settings and the sub-session tools are
  // offered; 7 fewer without the settings tools, 3 fewer without the sub-session tools.
  std::string List() const;
  // `callPreviewTool`: one tools/call with its params as sent. Failures are results, never
  // errors of the transport.
  ToolResult Call(const base::Context& ctx, std::string_view params) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovrik::mcp
