/*
 * Turns recorded conversations into text for a model, in two forms. BuildChatHistory maps stored
 * entries to the chat messages that a later turn is given as its history. The brief methods
 * flatten messages into one transcript and ask a chat model to condense it into an implementation
 * brief; Engine::Brief is the plain entry point, while ChatLane's own version can also report the
 * reply so that its usage is charged.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/chat_lane.h"
#include "engine/prompts.h"
#include "model/entry.h"

namespace dovrik::engine {

namespace {

constexpr std::string_view kEarlierNote =
    "(ran in an earlier turn; the output is not kept — call the tool again if you need current "
    "data)";

// Counted in bytes, not characters: a Hangul syllable takes three bytes in UTF-8, so purely Korean
// text reaches the limit after about 5,300 syllables.
constexpr std::size_t kBriefTranscriptMax = 16000;

constexpr std::string_view kBriefSystem =
    "다음은 사용자와 어시스턴트가 나눈 기획 대화입니다. 이 대화를 코딩 에이전트에게 줄 구현 "
    "지시서로 바꾸세요. 최종적으로 합의된 요구사항, 설계 결정, 제약만 남기고, 버려진 선택지, "
    "잡담, 아직 열린 질문은 빼세요. Markdown과 한국어로, 정확히 다음 형식으로 답하세요:\n"
    "## 목표\n(한 줄 요약)\n"
    "## 요구사항\n(합의된 항목의 글머리표)\n"
    "## 제약·주의\n(기술 선택, 지켜야 할 경계)\n"
    "## 수용 기준\n(완료를 판단할 확인 항목)\n"
    "지시서 외에는 아무것도 덧붙이지 마세요.";

}  // namespace

// Entry order is kept. Entries of other types, undecodable payloads and empty texts are skipped,
// and no system message is produced; chatRound puts its own in front.
std::vector<chat::Message> BuildChatHistory(const std::vector<model::Entry>& entries) {
  std::vector<chat::Message> out;
  int n = 0;
  for (const auto& e : entries) {
    if (e.type == model::EntryUserInstruction) {
      model::UserInstructionPayload p;
      if (!decode(e.payload, p) || p.text.empty()) continue;
      std::string text = p.text;
      if (!p.attachment_paths.empty()) {
        text += fmt::format("\n\n[files still in the workspace from this message: {}]",
                            fmt::join(p.attachment_paths, ", "));
      }
      out.push_back({.role = chat::RoleUser, .content = std::move(text)});
    } else if (e.type == model::EntryAssistantMessage) {
      model::AssistantMessagePayload p;
      if (!decode(e.payload, p) || p.text.empty()) continue;
      out.push_back({.role = chat::RoleAssistant, .content = p.text});
    } else if (e.type == model::EntryActivity) {
      model::ActivityPayload p;
      if (!decode(e.payload, p) || p.tool.empty()) continue;
      // The ids are made up here to tie each call to its result, h1 for the first kept activity,
      // h2 for the next. The counter moves after the skip check, so the numbers have no gaps.
      std::string id = fmt::format("h{}", ++n);
      // Arguments that were not recorded or do not parse are replayed as an empty object, so the
      // call stays well-formed.
      std::string args = !p.args.empty() && base::Json::accept(p.args) ? p.args : "{}";
      out.push_back({.role = chat::RoleAssistant, .tool_calls = {{id, p.tool, args}}});
      std::string note = p.detail.empty() ? std::string(kEarlierNote)
                                          : fmt::format("({}) {}", p.detail, kEarlierNote);
      out.push_back({.role = chat::RoleTool, .content = std::move(note), .tool_call_id = id});
    } else if (e.type == model::EntryAssemble) {
      model::AssemblePayload p;
      if (!decode(e.payload, p)) continue;
      // A consultation that has not finished has no final text to show the model yet.
      if (p.status == "running" || p.status == "waiting" || p.status == "permission") continue;
      out.push_back({.role = chat::RoleUser,
                     .content = fmt::format("[이전 협업 기록 · {} · {} · {}]\n{}\n{}", p.model,
                                            p.role, p.status, p.question, p.text)});
    }
  }
  return out;
}

Result<std::string> Engine::Brief(const Context& ctx, const std::vector<chat::Message>& messages,
                                  const std::string& model_id) {
  return ChatLane(*this).brief(ctx, messages, model_id, nullptr);
}

Result<std::string> ChatLane::brief(const Context& ctx, const std::vector<chat::Message>& messages,
                                    const std::string& model_id,
                                    const std::function<void(const chat::Reply&)>& on_reply) {
  const auto& reg = e_.chat_reg_;
  if (!reg) return base::Fail(base::Error(std::string(kChatClientMissing)));
  std::string id = model_id;
  auto client = reg->ClientFor(id);
  if (!client) {
    id = reg->DefaultID();
    client = reg->ClientFor(id);
  }
  if (!client) return base::Fail(base::Error("사용 가능한 chat 모델이 없어요"));
  std::string transcript;
  for (const auto& m : messages) {
    // Any role but user is labelled as the assistant, so callers should filter out tool and system
    // messages first, as execProposeImplementation does.
    transcript +=
        fmt::format("{}:\n{}\n\n", m.role == chat::RoleUser ? "사용자" : "어시스턴트", m.content);
  }
  if (transcript.size() > kBriefTranscriptMax) {
    // The cut moves forward to a whole character so the request stays valid UTF-8.
    transcript = "(…앞부분 생략…)\n" + std::string(TailBytes(transcript, kBriefTranscriptMax));
  }
  chat::Request req;
  req.model = id;
  req.messages = {{.role = chat::RoleSystem, .content = std::string(kBriefSystem)},
                  {.role = chat::RoleUser, .content = std::move(transcript)}};
  chat::Outcome out = client->Complete(ctx, req);
  // Runs before the error check, so a call that failed but still returned a reply is reported to
  // the caller as well.
  if (out.reply && on_reply) {
    chat::Reply counted = *out.reply;
    if (counted.Model.empty()) counted.Model = id;
    on_reply(counted);
  }
  if (!out.ok()) return base::Fail(*out.error);
  if (!out.reply) return base::Fail(base::Error("chat: empty reply"));
  auto& c = out.reply->Content;
  auto b = c.find_first_not_of(" \t\r\n");
  // A blank reply is a success with an empty string, not an error; execProposeImplementation tests
  // for that itself.
  if (b == std::string::npos) return std::string();
  // For "\n a \n" the first and last kept positions are both 2, so the length is 2 - 2 + 1 = 1 and
  // "a" remains.
  return c.substr(b, c.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace dovrik::engine
