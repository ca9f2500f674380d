// The chat tool that reads one public web page.
#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "engine/chat_lane.h"
#include "webfetch/webfetch.h"

namespace dovrik::engine {

// The outcome starts out as failed, so an early return has to set just the result text; status and
// detail change to the success values once a page is in hand.
ChatToolOutcome ChatLane::execFetchURL(const Context& ctx, const std::string& raw) {
  ChatToolOutcome o;
  o.kind = "web-fetch";
  o.status = model::ActivityFailed;
  o.detail = "fetch_url (failed)";
  std::string url;
  try {
    auto j = base::Json::parse(raw);
    if (!j.is_object()) {
      o.result = "error: invalid arguments: not a JSON object";
      return o;
    }
    // A missing or null url is not an argument error here: the string stays empty and Fetch is
    // left to reject it.
    if (j.contains("url") && !j["url"].is_null()) {
      if (!j["url"].is_string()) {
        o.result = "error: invalid arguments: url must be a string";
        return o;
      }
      url = std::string(base::TrimSpace(j["url"].get<std::string>()));
    }
  } catch (const std::exception& e) {
    o.result = std::string("error: invalid arguments: ") + e.what();
    return o;
  }
  // Set before the fetch, so a failed one names the trimmed URL; a success replaces it with the
  // bare host.
  if (!url.empty()) o.detail = url + " (failed)";
  auto page = webfetch::Fetch(ctx, url);
  if (!page) {
    o.result = "error: " + page.error().message();
    return o;
  }
  o.result = fmt::format("{}\n\n{}{}", page->url, page->text,
                         page->cut ? webfetch::kCutNote : std::string_view());
  o.detail = page->host;
  o.status = model::ActivityDone;
  return o;
}

}  // namespace dovrik::engine
