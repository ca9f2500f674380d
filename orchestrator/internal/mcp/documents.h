// create_document: a real Word or PowerPoint file in the work folder, from Markdown with the local
// writers, or from a design spec through the hosted renderer when an account session exists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrik::engine {
class DocRenderer;
}

namespace dovrik::mcp {

// `DocumentResult`.
struct DocumentResult {
  std::string Path;  // relative to the work folder, "/" between names
  std::string Kind;  // "Word 문서" or "PowerPoint 문서"
  std::int64_t Size = 0;
  std::string Note;  // Korean notices, each " (…)"; may be empty
  bool Overwrote = false;

  // `Message`: the tool's reply.
  std::string Message() const;
};

struct DocumentEnv {
  std::string work_folder;
  // The hosted renderer; none renders locally only.
  std::shared_ptr<engine::DocRenderer> renderer;
};

// `CreateDocument`: every refusal is an error for the model and writes nothing; a document that
// replaces a file is written beside it and renamed over it, so a failed write keeps the old file.
base::Result<DocumentResult> CreateDocument(const DocumentEnv& env, std::string_view path,
                                            std::string_view markdown, std::string_view title,
                                            std::string_view spec);

// `fillNotice`: the Korean notice for what the renderer reported about a filled form.
std::string fillNotice(std::string_view service_note);

}  // namespace dovrik::mcp
