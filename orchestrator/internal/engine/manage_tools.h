// Inside the settings-change tools: the steps one call of them takes over one engine. Shared by
// the skill tools (manage.cpp) and the MCP server tools (manage_mcp.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/manage.h"
#include "skills/library.h"

namespace dovrik::engine {

// `manageFail`: "subject — message", or the message alone without a subject.
ManageResult manageFail(std::string kind, std::string detail, std::string_view subject,
                        std::string message);

// A failure met while applying an approved change: the approval still stands.
inline ManageResult afterApproval(ManageResult failed) {
  failed.approval = kApproved;
  return failed;
}

// The common tail of every changing tool, after the question was asked.
struct Asked {
  bool approved = false;
  std::optional<base::Error> error;
};

class Manage {
 public:
  explicit Manage(Engine& e) : e_(e) {}

  // `allSkills`: every discovered skill with its state, and the settings it was read with.
  std::pair<std::vector<skills::Skill>, config::Settings> allSkills();
  skills::Library library() const;
  // `askChange`
  Asked askChange(const Context& ctx, const std::string& task_id, std::string_view kind,
                  const model::ChangeRequest& change);
  // The result when the question could not be put or was refused; nullopt when approved.
  std::optional<ManageResult> unapproved(const Asked& asked, const std::string& kind,
                                         const std::string& detail, std::string_view subject,
                                         std::string_view refusal);
  // `settingsChanged`
  void settingsChanged(std::string_view reason);

  ManageResult skillList();
  ManageResult skillSave(const Context& ctx, const std::string& task_id, std::string_view raw);
  ManageResult skillSet(const Context& ctx, const std::string& task_id, std::string_view raw);
  ManageResult skillDelete(const Context& ctx, const std::string& task_id, std::string_view raw);
  ManageResult mcpList();
  ManageResult mcpSave(const Context& ctx, const std::string& task_id, std::string_view raw);
  ManageResult mcpDelete(const Context& ctx, const std::string& task_id, std::string_view raw);

 private:
  Engine& e_;
};

}  // namespace dovrik::engine
