// create_document: a real Word or PowerPoint file in the work folder, from Markdown with the local
// writers, or from a design spec through the hosted renderer when an account session exists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tools/args.h"
#include "tools/registry.h"

namespace dovrik::tools {

// Hosted document rendering.
struct RenderedDocument {
  std::string bytes;
  std::string note;
};
class DocRenderer {
 public:
  virtual ~DocRenderer() = default;
  virtual base::Result<RenderedDocument> RenderDocument(const base::Context& ctx,
                                                        const std::string& format,
                                                        const std::string& spec) = 0;
};
// A renderer that knows whether an account session exists; hosted rendering is offered only while
// it does. A renderer without this counts as always available.
class DocSessionAware {
 public:
  virtual ~DocSessionAware() = default;
  virtual bool HasSession() = 0;
};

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
  std::shared_ptr<DocRenderer> renderer;
};

// `CreateDocument`: every refusal is an error for the model and writes nothing; a document that
// replaces a file is written beside it and renamed over it, so a failed write keeps the old file.
base::Result<DocumentResult> CreateDocument(const DocumentEnv& env, std::string_view path,
                                            std::string_view markdown, std::string_view title,
                                            std::string_view spec);

// The arguments of create_document.
struct DocumentArgs {
  std::string path;
  std::string markdown;
  std::string title;
  RawJson spec;
};
BOOST_DESCRIBE_STRUCT(DocumentArgs, (), (path, markdown, title, spec))

Descriptor CreateDocumentTool();

// `fillNotice`: the Korean notice for what the renderer reported about a filled form.
std::string fillNotice(std::string_view service_note);

}  // namespace dovrik::tools
