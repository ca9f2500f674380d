/*
 * Decodes the bodies of task and chat requests, turns their attachments into the form the engine
 * takes, and renders tasks as JSON for the page. Attachments pass through decodeAttachments, which
 * enforces the count and size limits and rejects the whole set at the first violation.
 * AttachmentContentOnTheWire estimates the same attachments' size in the request body and follows
 * the same rules on which names and fields count, so the two have to change together.
 */
#include "server/tasks.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "base/base64.h"
#include "base/gotext.h"
#include "base/utf8.h"
#include "config/catalog.h"
#include "engine/attachments.h"

namespace dovrik::server {

void from_json(const base::OrderedJson& j, AttachmentRequest& v) {
  base::JsonIn(j, "attachmentRequest")("name", v.name)("is_text", v.is_text)("text", v.text)(
      "base64", v.base64)("extracted", v.extracted)("extract_note", v.extract_note)(
      "pages", v.pages)("text_chars", v.text_chars)("pages_without_text", v.pages_without_text)(
      "images", v.images);
}

void from_json(const base::OrderedJson& j, CreateTaskRequest& v) {
  base::JsonIn(j, "createTaskRequest")("instruction", v.instruction)("kind", v.kind)(
      "mode", v.mode)("model", v.model)("reasoning", v.reasoning)("assemble", v.assemble)(
      "attachments", v.attachments)("subsessions", v.subsessions)("start_plan", v.start_plan);
}

void from_json(const base::OrderedJson& j, ChatMessageRequest& v) {
  base::JsonIn(j, "chatMessageRequest")("text", v.text)("model", v.model)("reasoning", v.reasoning)(
      "mode", v.mode)("assemble", v.assemble)("attachments", v.attachments)(
      "subsessions", v.subsessions)("start_plan", v.start_plan);
}

// The match is exact and case-sensitive: "high" comes back as it is, "High" and unknown words as
// an empty string.
std::string KnownReasoning(std::string_view word) {
  static constexpr std::array<std::string_view, 8> kLevels = {"on",     "off",  "minimal", "low",
                                                              "medium", "high", "xhigh",   "max"};
  for (auto level : kLevels) {
    if (word == level) return std::string(word);
  }
  return "";
}

// Rewrites the ids in place, keeping their order and any duplicates.
void CanonicalizeAssemble(std::optional<model::AssembleConfig>& a) {
  if (!a) return;
  for (auto& m : a->models) m = config::CanonicalModelID(m);
}

namespace {

std::int64_t NonNegative(std::int64_t v) { return v < 0 ? 0 : v; }

bool IsPDFName(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::size_t sep = name.find_last_of("/\\");
  // A dot before the last separator belongs to a folder, so "a.pdf/b" is not a PDF while
  // "dir/x.PDF" is.
  if (sep != std::string_view::npos && sep > dot) return false;
  return base::EqualFoldASCII(name.substr(dot), ".pdf");
}

// The most bytes s can take as a JSON string's content, whatever a client escapes: a control
// byte as \u00XX, a quote, backslash or slash with a backslash, any other character as \uXXXX
// (two of them outside the basic plane).
std::size_t MaxEscapedSize(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if (c < 0x20) {
      n += 6;
    } else if (c == '"' || c == '\\' || c == '/') {
      n += 2;
    } else if (c < 0x80) {
      n += 1;
    } else if (c >= 0xF0) {
      n += 12;
    } else if (c >= 0xC0) {
      n += 6;
    }
  }
  return n;
}

}  // namespace

std::size_t AttachmentContentOnTheWire(const std::vector<AttachmentRequest>& in) {
  std::size_t n = 0;
  for (const auto& a : in) {
    // A name that sanitizes to nothing is skipped, as decodeAttachments drops that attachment too.
    if (engine::sanitizeAttachmentName(a.name).empty()) continue;
    // Base64 content is counted in its encoded form, since that is what the body carries.
    n += MaxEscapedSize(a.is_text ? a.text : a.base64);
    if (IsPDFName(a.name)) n += MaxEscapedSize(a.extracted);
  }
  return n;
}

base::Result<std::vector<engine::Attachment>> decodeAttachments(
    const std::vector<AttachmentRequest>& in) {
  std::vector<engine::Attachment> out;
  std::size_t total = 0;
  for (const auto& a : in) {
    // The name as sent never reaches a lane: a path in it could point anywhere. One that leaves
    // no usable file name drops the attachment.
    std::string name = engine::sanitizeAttachmentName(a.name);
    if (name.empty()) continue;
    // Compares with the attachments kept so far, so dropped ones do not use up the allowance.
    if (out.size() >= static_cast<std::size_t>(kMaxAttachments)) {
      return base::Fail(
          base::Errorf("첨부는 한 번에 {}개까지예요. 나눠서 보내주세요", kMaxAttachments));
    }
    std::string content;
    if (a.is_text) {
      content = a.text;
    } else {
      auto decoded = base::Base64DecodeStrict(a.base64);
      if (!decoded) {
        return base::Fail(
            base::Errorf("첨부 {} 를 읽지 못했어요(손상된 데이터)", base::Quote(name)));
      }
      content = std::move(*decoded);
    }
    // Measured after decoding, so the limit applies to the file's own bytes and not to the longer
    // base64 text.
    if (content.size() > kAttachmentMax) {
      return base::Fail(base::Errorf("첨부 {} 가 {}MB 를 넘어요({}MB). 줄여서 보내주세요",
                                     base::Quote(name), kAttachmentMax >> 20,
                                     content.size() >> 20));
    }
    if (a.extracted.size() > kExtractedMax) {
      return base::Fail(base::Errorf(
          "첨부 {} 에서 뽑은 텍스트가 {}MB 를 넘어요({}MB). 페이지를 나눠서 보내주세요",
          base::Quote(name), kExtractedMax >> 20, a.extracted.size() >> 20));
    }
    // Extracted text counts towards the total whatever the file type, even though only a PDF keeps
    // it below.
    total += content.size() + a.extracted.size();
    if (total > kAttachmentsTotalMax) {
      return base::Fail(base::Errorf("첨부 전체가 {}MB 를 넘어요. 나눠서 보내주세요",
                                     kAttachmentsTotalMax >> 20));
    }
    engine::Attachment att{.name = name, .data = std::move(content), .text = a.is_text};
    if (IsPDFName(a.name)) {
      att.extracted = a.extracted;
      // Only these four notes are passed on; any other word leaves the note at its default without
      // failing the request.
      if (a.extract_note.empty() || a.extract_note == "encrypted" || a.extract_note == "failed" ||
          a.extract_note == "truncated") {
        att.extract_note = a.extract_note;
      }
      att.pages = NonNegative(a.pages);
      att.text_chars = NonNegative(a.text_chars);
      att.images = NonNegative(a.images);
      for (std::int64_t p : a.pages_without_text) {
        // Pages count from 1, and att.pages is already clamped by now: with 3 pages, [0, 2, 4]
        // keeps only 2, and a negative page count becomes 0 and keeps none.
        if (p >= 1 && p <= att.pages) att.pages_without_text.push_back(p);
      }
    }
    out.push_back(std::move(att));
  }
  return out;
}

namespace {

bool RepoDirMissing(const model::Task& t) {
  if (t.kind != model::KindCode || t.repo_dir.empty()) return false;
  std::error_code ec;
  // The error_code overload reports trouble by returning false instead of throwing, so a folder
  // that cannot be examined also shows as missing.
  return !std::filesystem::is_directory(t.repo_dir, ec);
}

}  // namespace

base::OrderedJson taskViewOf(const model::Task& t) {
  base::OrderedJson j;
  to_json(j, t);
  // The member is added only when true, so readers must take its absence as "not missing". The
  // disk is checked on every call for a code task with a folder.
  if (RepoDirMissing(t)) j["repo_dir_missing"] = true;
  return j;
}

base::OrderedJson taskListViewOf(const model::Task& t) {
  base::OrderedJson j = taskViewOf(t);
  auto turns = j.find("turns");
  if (turns != j.end() && turns->is_array()) {
    for (auto& turn : *turns) {
      // The loop variable is a reference, so this edits the view being returned; the task itself
      // keeps its events.
      if (turn.is_object()) turn.erase("producer_events");
    }
  }
  return j;
}

}  // namespace dovrik::server
