// The chat lane: one reply of a chat model with tool rounds, its tools' outcome record, and the
// rebuild of a conversation from a chat task's stored entries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat.h"
#include "engine/attachments.h"
#include "engine/engine.h"
#include "model/records.h"
#include "skills/skill.h"
#include "tools/files.h"
#include "tools/registry.h"
#include "tools/web.h"

namespace dovrik::engine {

inline constexpr int kChatToolRounds = 6;
inline constexpr std::size_t kActivityArgsMax = 300;
inline constexpr std::string_view kChatClientMissing = "chat client not configured";

// The outcome of one chat tool call; the lane gives a failed result to the model with "error: "
// before it.
using ChatToolOutcome = tools::Outcome;

class ChatLane;

// What one chat tool call reaches: the lane (and through it the engine), the task and the
// conversation so far.
struct ChatCall {
  ChatLane& lane;
  model::Task& task;
  const std::vector<chat::Message>& messages;
};

// The chat lane's tools, registered once, in the order the lane offers them.
const tools::Registry<ChatCall>& ChatTools();

// The model-facing conversation of a chat task, rebuilt from its entries in stored order.
std::vector<chat::Message> BuildChatHistory(const std::vector<model::Entry>& entries);

std::string toolBudgetNote(int rounds_left);
using tools::countLines;
using tools::formatSearchResults;
using tools::toolDetail;
using tools::truncateText;
// Who a chat model's requests go to, as the user knows it: the plan's server, the catalog
// provider, else the model's label; "" for a model not registered.
std::string chatProviderName(const chat::Registry* models, std::string_view model_id);
// A failed reply as the page shows it: the classified failure, its message without the addresses
// of the servers asked; a provider that could not be reached at all is named (when known).
model::RunError chatFailure(const base::Error& err, std::string_view provider = "");
// "image/png" and the like from the name's extension; empty for anything else.
std::string imageMime(std::string_view name);

// The model one reply talks to, with what goes with every request of it.
struct ChatModel {
  std::shared_ptr<const chat::Client> client;
  std::string id;
  std::string label;
  base::Json extra;
  bool vision = false;
};

// The user's message as the model gets it: the text with the attachments' block, the images for
// a vision model, and the images withheld from a text-only one (those of them saved as files a
// document can embed named again).
struct PreparedMessage {
  std::string text;
  std::vector<std::string> images;
  std::vector<std::string> withheld;
  std::vector<std::string> embeddable;
};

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
  ChatToolOutcome execLoadSkill(const std::string& args);
  // A settings-change tool for the task; the user's decision is marked in its log.
  ChatToolOutcome execManageTool(const Context& ctx, const model::Task& task,
                                 const std::string& name, std::string_view args);
  bool manageEnabled() const;
  ChatToolOutcome execReadSkillFile(const std::string& args);
  const std::string& workFolder() const;
  // Null without a search client.
  SearchClient* search() const;
  // The skills the engine's Skills option gives, asked afresh each time.
  std::vector<skills::Skill> activeSkills();
  // Engine::Brief, whose model reply (a failed call's too, when it came with one) goes to
  // on_reply first, so that its tokens can be counted.
  Result<std::string> brief(const Context& ctx, const std::vector<chat::Message>& messages,
                            const std::string& model_id,
                            const std::function<void(const chat::Reply&)>& on_reply);
  ChatToolOutcome execProposeImplementation(const Context& ctx, model::Task& task,
                                            const std::vector<chat::Message>& messages);
  // create_document for the task; a notice about what the document lost goes to the task too.
  ChatToolOutcome execCreateDocument(const model::Task& task, std::string_view args);
  void accountChatReply(model::Task& task, const chat::Reply& reply);
  // Ends a reply that did not finish: a stop (ctx cancelled) is recorded as one, a failure with
  // its classified error.
  base::Error chatError(const Context& ctx, model::Task& task, const base::Error& err);
  // One saved workspace-relative path per attachment, by position (empty: not saved), and why
  // each one not saved was not.
  AttachmentSave saveChatAttachments(const Context& ctx,
                                     const std::vector<Attachment>& attachments);
  Status replyTo(const Context& ctx, model::Task& task, const std::vector<chat::Message>& history,
                 const std::string& text, const std::vector<Attachment>& attachments);

 private:
  // The client for the task's model (else the default one); the task takes the model and
  // reasoning level actually used.
  Result<ChatModel> chatModel(model::Task& task);
  PreparedMessage prepareChatMessage(const std::string& text,
                                     const std::vector<Attachment>& attachments,
                                     const std::vector<std::string>& saved, bool vision);
  void noticeWithheld(const model::Task& task, const std::string& label,
                      const PreparedMessage& user);
  // The assemble run's kickoff record after the recent messages.
  Status kickoff(const Context& ctx, model::Task& task, AssembleRun& run,
                 std::vector<chat::Message>& messages);
  Result<chat::Reply> ask(const Context& ctx, model::Task& task, const ChatModel& m,
                          chat::Request& req, const std::vector<chat::Message>& messages,
                          bool no_tools);
  // Up to kChatToolRounds rounds of tool calls, then one answer without tools.
  Status toolRounds(const Context& ctx, model::Task& task, const ChatModel& m, AssembleRun* run,
                    std::vector<chat::Message>& messages);
  // What a request that ended without its reply had streamed, stored as the reply's message
  // (the chat's end marker follows it), with the files the reply's tools made.
  void keepCutReply(const model::Task& task, const std::string& streamed,
                    const std::vector<std::string>& created);
  // Runs one tool call, records its activity and gives the model its result.
  void answerCall(const Context& ctx, model::Task& task, std::vector<chat::Message>& messages,
                  const chat::ToolCall& call, int rounds_left, std::vector<std::string>& created);

  Engine& e_;
};

}  // namespace dovrik::engine
