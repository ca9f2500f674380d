// The tools that reach the web: one public page read as text, and a web search through the
// configured search client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/registry.h"

namespace dovrik::tools {

// Web search (the chat lane's, the workers' and the coding agent's).
struct SearchResult {
  std::string Title;
  std::string URL;
  std::string Content;
};
struct SearchResponse {
  std::string Answer;
  std::vector<SearchResult> Results;
};
class SearchClient {
 public:
  virtual ~SearchClient() = default;
  virtual base::Result<SearchResponse> Search(const base::Context& ctx, const std::string& query,
                                              int max_results, const std::string& lane) = 0;
};

Descriptor FetchURLTool();
Descriptor WebSearchTool();

Outcome FetchURL(const base::Context& ctx, std::string_view args);
// search may be null (no search configured).
Outcome WebSearch(const base::Context& ctx, SearchClient* search, std::string_view args);

// The coding agent's web search (lane "code"): the answer and results as one text, or the reason
// in words the agent passes on to the user.
base::Result<std::string> AgentWebSearch(const base::Context& ctx, SearchClient* search,
                                         std::string_view query, int max_results);

// The search answer and results as the model reads them.
std::string formatSearchResults(const std::string& answer,
                                const std::vector<SearchResult>& results);
// At most max bytes, ending on a whole character, with "…" when cut.
std::string truncateText(std::string_view text, std::size_t max);

}  // namespace dovrik::tools
