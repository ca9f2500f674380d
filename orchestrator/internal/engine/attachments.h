// Files attached to a message: saved into the work folder's "attachments" folder under names that
// never replace anything, and described to the model in a Markdown block before the user's text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/seams.h"

namespace dovrik::engine {

inline constexpr std::string_view kAttachmentDir = "attachments";
inline constexpr std::size_t kInlineMax = 32768;
inline constexpr int kUniqueNameTries = 100;

// What saving a message's attachments achieved: one path per attachment ("attachments/<name>",
// empty when not saved); for each one that could not be saved, why, in words for the user (empty
// for the others); and the first failure, if any.
struct AttachmentSave {
  std::vector<std::string> paths;
  std::vector<std::string> unsaved;
  std::optional<base::Error> error;
  int saved = 0;
};

// Saves every attachment into <work_folder>/attachments, each on its own: one that cannot be
// saved leaves the others to be saved. No work folder: nothing is saved, and nothing failed.
AttachmentSave writeAttachments(const std::string& work_folder,
                                const std::vector<Attachment>& attachments);

// Creates name, or the first free of name-1 … name-99 (before the extension), inside the open
// folder dir with the bytes; gives the name used. Nothing already there is ever replaced.
base::Result<std::string> writeUniqueFile(int dir, std::string_view name, std::string_view bytes);
// The same for a PDF and its text twin (<saved name>.txt), which always share one stem.
base::Result<std::string> writeUniquePair(int dir, std::string_view name, std::string_view bytes,
                                          std::string_view text);
// Creates name inside dir with the bytes, whole or not at all; fails with EEXIST when taken.
base::Status createExclusive(int dir, std::string_view name, std::string_view bytes);

// The last path element of a name with slashes, backslashes and control characters made "_",
// cut before its extension to fit a file name with the suffixes a saved copy may gain; empty
// when nothing usable is left.
std::string sanitizeAttachmentName(std::string_view name);
bool isPDFName(std::string_view name);
// A PNG, JPEG or GIF: an image that can go into a document.
bool docEmbeddable(std::string_view name);

// What the user is told of each attachment left unsaved (unsaved as writeAttachments gives it),
// in order; nothing for the saved ones.
std::vector<std::string> unsavedAttachmentNotices(const std::vector<Attachment>& attachments,
                                                  const std::vector<std::string>& unsaved);

// The lists of the "user-instruction" entry: sanitized names, and the saved paths with each PDF's
// text twin right after it. Both are empty when there is nothing to list.
std::vector<std::string> attachmentNames(const std::vector<Attachment>& attachments);
std::vector<std::string> savedPaths(const std::vector<Attachment>& attachments,
                                    const std::vector<std::string>& paths);

// The code lane's block: the saved attachments before the instruction.
std::string augmentWithAttachments(const std::string& instruction,
                                   const std::vector<Attachment>& attachments,
                                   const std::vector<std::string>& paths);

// One attachment the chat lane lists in its block, with where it was saved (empty: not saved).
struct ListedAttachment {
  const Attachment* attachment = nullptr;
  std::string saved;
};
// The chat lane's block before the user's text. any_saved: some attachment of the message was
// saved at all; vision: the model sees images.
std::string inlineChatAttachments(const std::string& text,
                                  const std::vector<ListedAttachment>& listed, bool any_saved,
                                  bool vision);

// Block pieces, each appended to out.
void inlineBody(std::string& out, std::string_view heading, std::string_view full_copy,
                std::string_view text);
void pdfBody(std::string& out, std::string_view shown, std::string_view saved, const Attachment& a);
std::string sidecarPath(std::string_view path);
// The Markdown text of a Word or PowerPoint attachment; none when it is not one or cannot be read.
std::optional<std::string> officeText(const Attachment& a);
std::string pdfHeading(const Attachment& a);
std::string pdfFactLine(const Attachment& a);
std::string pageList(const std::vector<std::int64_t>& pages);

// The code lane's attachments seam over a work folder.
std::shared_ptr<Attachments> NewWorkspaceAttachments(std::string work_folder);

}  // namespace dovrik::engine
