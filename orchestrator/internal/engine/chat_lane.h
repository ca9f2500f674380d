// The chat lane: one reply of a chat model with tool rounds, its tools' outcome record, and the
// rebuild of a conversation from a chat task's stored entries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat.h"
#include "engine/engine.h"
#include "model/records.h"
#include "skills/skill.h"

namespace dovrik::engine {

inline constexpr int kChatToolRounds = 6;
inline constexpr std::size_t kActivityArgsMax = 300;
inline constexpr std::string_view kChatClientMissing = "chat client not configured";

// The outcome of one chat tool call; a failed result begins with "error: ".
struct ChatToolOutcome {
  std::string result;
  std::string kind;
  std::string detail;
  std::string status;
  std::string created;
  std::string brief;
  std::string path;
  std::string before;
  bool before_truncated = false;
  std::optional<model::FileStat> stats;
};

// The model-facing conversation of a chat task, rebuilt from its entries in stored order.
std::vector<chat::Message> BuildChatHistory(const std::vector<model::Entry>& entries);

std::string toolBudgetNote(int rounds_left);
std::int64_t countLines(std::string_view bytes);
std::string toolDetail(std::string_view tool, std::string_view raw_args, std::string_view detail);
// The search answer and results as the model reads them.
std::string formatSearchResults(const std::string& answer,
                                const std::vector<SearchResult>& results);
// At most max bytes, ending on a whole character, with "…" when cut.
std::string truncateText(std::string_view text, std::size_t max);
// "image/png" and the like from the name's extension; empty for anything else.
std::string imageMime(std::string_view name);

// The chat lane's steps over one engine.
class ChatLane {
 public:
  explicit ChatLane(Engine& eng) : e_(eng) {}

  Status chatRound(const Context& ctx, model::Task& task, const std::vector<chat::Message>& history,
                   const std::string& text, const std::vector<Attachment>& attachments,
                   const std::vector<std::string>& saved);
  std::string chatSystem();
  std::vector<chat::Tool> chatToolset();
  ChatToolOutcome execChatTool(const Context& ctx, model::Task& task,
                               const std::vector<chat::Message>& messages,
                               const std::string& call_id, const std::string& name,
                               const std::string& args);
  ChatToolOutcome execReadFile(const std::string& args);
  ChatToolOutcome execListFiles(const std::string& args);
  ChatToolOutcome execGrepFiles(const std::string& args);
  ChatToolOutcome execCreateFile(const std::string& args);
  ChatToolOutcome execWebSearch(const Context& ctx, const std::string& args);
  ChatToolOutcome execLoadSkill(const std::string& args);
  ChatToolOutcome execReadSkillFile(const std::string& args);
  // The skills the engine's Skills option gives, asked afresh each time.
  std::vector<skills::Skill> activeSkills();
  ChatToolOutcome execFetchURL(const Context& ctx, const std::string& args);
  ChatToolOutcome execProposeImplementation(const Context& ctx, const model::Task& task,
                                            const std::vector<chat::Message>& messages);
  void accountChatReply(model::Task& task, const chat::Reply& reply);
  base::Error chatError(model::Task& task, const base::Error& err);
  // One saved workspace-relative path per attachment, by position (empty: not saved).
  std::vector<std::string> saveChatAttachments(const Context& ctx,
                                               const std::vector<Attachment>& attachments);
  Status replyTo(const Context& ctx, model::Task& task, const std::vector<chat::Message>& history,
                 const std::string& text, const std::vector<Attachment>& attachments);

 private:
  Engine& e_;
};

}  // namespace dovrik::engine
