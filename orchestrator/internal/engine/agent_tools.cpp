// What the coding agent's tool endpoint asks of the engine beyond sub-sessions: documents and web
// search in the engine's work folder and with its clients.
#include "base/utf8.h"
#include "engine/engine.h"

namespace dovrik::engine {

Result<tools::DocumentResult> Engine::CreateDocument(std::string_view path,
                                                     std::string_view markdown,
                                                     std::string_view title,
                                                     std::string_view spec) {
  return tools::CreateDocument({.work_folder = repo_dir_, .renderer = doc_renderer_}, path,
                               markdown, title, spec);
}

Result<std::string> Engine::WebSearch(const Context& ctx, std::string_view query, int max_results) {
  return tools::AgentWebSearch(ctx, search_.get(), query, max_results);
}

}  // namespace dovrik::engine
