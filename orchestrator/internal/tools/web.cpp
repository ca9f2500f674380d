/*
 * Implements the page fetch and the web search behind the tool descriptors. FetchURL and WebSearch
 * decode the model's JSON arguments, call webfetch::Fetch or the search client, and turn success
 * or error into an Outcome. AgentWebSearch takes a plain query instead and returns text or an
 * error. Both searches share formatSearchResults, so their results read the same.
 */
#include "tools/web.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"
#include "tools/args.h"
#include "webfetch/webfetch.h"

namespace dovrik::tools {

namespace {

struct FetchArgs {
  std::string url;
};
// Boost.Describe lists the fields by name for generic code. A field added to the struct has to be
// added here too, or it stays out of that list.
BOOST_DESCRIBE_STRUCT(FetchArgs, (), (url))

struct SearchArgs {
  std::string query;
  std::int64_t max_results = 0;
};
BOOST_DESCRIBE_STRUCT(SearchArgs, (), (query, max_results))

}  // namespace

Descriptor FetchURLTool() {
  return {
      "fetch_url",
      "Fetch one web page or text document and return its readable text. Use it for a link the "
      "user gives or one specific page (API reference, changelog, RFC); open questions go to "
      "web_search. http/https only; private and loopback addresses are refused.",
      R"({"type":"object","properties":{"url":{"type":"string","description":"Absolute http(s) URL."}},"required":["url"]})"};
}

Descriptor WebSearchTool() {
  return {
      "web_search",
      "Search the web for current or external information. Returns a short answer plus ranked "
      "results (title, URL, snippet). Use it for recent events and facts you are unsure of; cite "
      "the URLs you used.",
      R"({"type":"object","properties":{"query":{"type":"string"},"max_results":{"type":"integer","description":"1-10, default 5"}},"required":["query"]})"};
}

Outcome FetchURL(const base::Context& ctx, std::string_view raw) {
  auto a = DecodeArgs<FetchArgs>(raw, Unknown::kIgnore);
  if (!a) return Failed("web-fetch", "fetch_url (failed)", a.error().message());
  // The same trimmed text goes to Fetch and into the failure label; a blank url falls back to the
  // tool's name there.
  std::string url(base::TrimSpace(a->url));
  auto page = webfetch::Fetch(ctx, url);
  if (!page) {
    return Failed("web-fetch", url.empty() ? "fetch_url (failed)" : url + " (failed)",
                  page.error().message());
  }
  Outcome o;
  // page->url is the address as asked for, even when redirects led elsewhere. The note follows the
  // text only when the page was cut.
  o.result = fmt::format("{}\n\n{}{}", page->url, page->text,
                         page->cut ? webfetch::kCutNote : std::string_view());
  o.kind = "web-fetch";
  o.detail = page->host;
  o.status = model::ActivityDone;
  return o;
}

std::string truncateText(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // The mark comes on top of max: with 600, a cut text can take 603 bytes, since "…" is 3 bytes in
  // UTF-8.
  return std::string(base::CutBytes(text, max)) + "…";
}

std::string formatSearchResults(const std::string& answer,
                                const std::vector<SearchResult>& results) {
  std::string out;
  if (!answer.empty()) out += fmt::format("Answer: {}\n\n", answer);
  // An answer can come without results; the text is then "Answer: …", a blank line and "No results
  // found."
  if (results.empty()) return out + "No results found.";
  out += "Results:\n";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    // Numbers start at 1 so the model can cite them. Each entry ends in a blank line, and the loop
    // below strips the one after the last entry.
    out += fmt::format("[{}] {}\n{}\n{}\n\n", i + 1, r.Title, r.URL, truncateText(r.Content, 600));
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

Outcome WebSearch(const base::Context& ctx, SearchClient* search, std::string_view raw) {
  // Checked before the arguments, so a missing client is reported even when the arguments are
  // malformed too.
  if (search == nullptr) {
    return Failed("web-search", "web_search (failed)", "web search is not configured");
  }
  auto a = DecodeArgs<SearchArgs>(raw, Unknown::kIgnore);
  if (!a) return Failed("web-search", "web_search (failed)", a.error().message());
  std::string query(base::TrimSpace(a->query));
  if (query.empty()) return Failed("web-search", "web_search (failed)", "empty query");
  // The clamp works on 64 bits before the cast, so a huge number cannot wrap in an int: 5000000000
  // becomes 100 and -7 becomes -1. An omitted max_results reaches the client as 0.
  auto res = search->Search(
      ctx, query, static_cast<int>(std::clamp<std::int64_t>(a->max_results, -1, 100)), "chat");
  if (!res) return Failed("web-search", query + " (failed)", res.error().message());
  Outcome o;
  o.result = formatSearchResults(res->Answer, res->Results);
  o.kind = "web-search";
  o.detail = query;
  o.status = model::ActivityDone;
  return o;
}

base::Result<std::string> AgentWebSearch(const base::Context& ctx, SearchClient* search,
                                         std::string_view query, int max_results) {
  if (search == nullptr) {
    return base::Fail(base::Error(
        "웹 검색이 구성되지 않았어요 — 미렐 계정으로 로그인하거나 설정에서 개인 Tavily 키를 넣으면 "
        "켜집니다"));
  }
  std::string q(base::TrimSpace(query));
  if (q.empty()) {
    return base::Fail(base::Error("query 가 비어 있어요 — 무엇을 검색할지 적어야 합니다"));
  }
  // max_results goes to the client as the caller gave it, without the clamp WebSearch applies.
  auto res = search->Search(ctx, q, max_results, "code");
  if (!res) return base::Fail(res.error());
  return formatSearchResults(res->Answer, res->Results);
}

}  // namespace dovrik::tools
