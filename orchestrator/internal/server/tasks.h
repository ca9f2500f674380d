// What the task routes read from a request and show of a task: the start and message bodies, the
// attachments on the wire and their decoding, and the task views of the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/seams.h"
#include "model/records.h"

namespace dovrik::server {

// Attachments travel as Base64 inside the JSON body: 32 MiB of them take about 43 MiB.
inline constexpr std::size_t kTaskBodyLimit = std::size_t{48} << 20;
// A start or message without attachments is a few lines of text and settings.
inline constexpr std::size_t kTaskBodyLimitPlain = std::size_t{1} << 20;

inline constexpr int kMaxAttachments = 20;
inline constexpr std::size_t kAttachmentMax = std::size_t{10} << 20;
inline constexpr std::size_t kExtractedMax = std::size_t{2} << 20;
inline constexpr std::size_t kAttachmentsTotalMax = std::size_t{32} << 20;

// One attachment on the wire.
struct AttachmentRequest {
  std::string name;
  bool is_text = false;
  std::string text;
  std::string base64;
  std::string extracted;
  std::string extract_note;
  std::int64_t pages = 0;
  std::int64_t text_chars = 0;
  std::vector<std::int64_t> pages_without_text;
  std::int64_t images = 0;
};
void from_json(const base::OrderedJson& j, AttachmentRequest& v);

// POST /api/tasks.
struct CreateTaskRequest {
  std::string instruction;
  std::string kind;
  std::string mode;
  std::string model;
  std::string reasoning;
  std::optional<model::AssembleConfig> assemble;
  std::vector<AttachmentRequest> attachments;
  std::optional<model::SubsessionConfig> subsessions;
  bool start_plan = false;
};
void from_json(const base::OrderedJson& j, CreateTaskRequest& v);

// POST /api/tasks/{id}/message.
struct ChatMessageRequest {
  std::string text;
  std::string model;
  std::string reasoning;
  std::string mode;
  std::optional<model::AssembleConfig> assemble;
  std::vector<AttachmentRequest> attachments;
  std::optional<model::SubsessionConfig> subsessions;
  bool start_plan = false;
};
void from_json(const base::OrderedJson& j, ChatMessageRequest& v);

// The reasoning word when it is one of the known levels (exact case), else "".
std::string KnownReasoning(std::string_view word);
// Every model id of the setting in its current form.
void CanonicalizeAssemble(std::optional<model::AssembleConfig>& a);

// The most bytes the contents of the attachments that are kept (those with a usable name) can
// take in a JSON body: the rest of the body is held to the cap of a request without attachments.
std::size_t AttachmentContentOnTheWire(const std::vector<AttachmentRequest>& in);

// `decodeAttachments`: the accepted attachments, or the first refusal (text for the user). An
// attachment whose name leaves no usable file name is dropped.
base::Result<std::vector<engine::Attachment>> decodeAttachments(
    const std::vector<AttachmentRequest>& in);

// `taskViewOf`: the task record's keys and repo_dir_missing (left out when false).
base::OrderedJson taskViewOf(const model::Task& t);
// The same without each turn's producer_events (the list the page polls).
base::OrderedJson taskListViewOf(const model::Task& t);

}  // namespace dovrik::server
