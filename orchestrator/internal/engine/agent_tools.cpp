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
  std::string q(base::TrimSpace(query));
  if (q.empty())
    return base::Fail(base::Error("query 가 비어 있어요 — 무엇을 검색할지 적어야 합니다"));
  if (!search_) {
    return base::Fail(base::Error(
        "웹 검색이 구성되지 않았어요 — 미렐 계정으로 로그인하거나 설정에서 개인 Tavily 키를 넣으면 "
        "켜집니다"));
  }
  auto res = search_->Search(ctx, q, max_results, "code");
  if (!res) return base::Fail(res.error());
  return tools::formatSearchResults(res->Answer, res->Results);
}

}  // namespace dovrik::engine
