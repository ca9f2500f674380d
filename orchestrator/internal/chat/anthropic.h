// The client for the Anthropic Messages API. Besides text and tool calls it keeps the provider's
// own content blocks (thinking with its signature, redacted thinking, tool use) so that the next
// request can send an assistant turn back exactly as it was produced.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "chat/chat.h"

namespace dovrik::chat {

class AnthropicClient : public Client {
 public:
  AnthropicClient(std::string api_key, std::string base_url, HTTPOptions http = {});
  Outcome Complete(const base::Context& ctx, const Request& req) const override;

 private:
  std::string apiKey;
  std::string baseURL;
  HTTPOptions http;
};

// An empty key is refused.
base::Result<std::shared_ptr<AnthropicClient>> NewAnthropicClient(std::string api_key,
                                                                  std::string base_url,
                                                                  HTTPOptions http = {});

// The request body; fails when the conversation does not start with a user turn.
base::Result<base::Json> anthropicBody(const Request& req, bool stream);
// An image block for a data URL or a web URL, or null for anything else.
base::Json anthropicImage(std::string_view ref);
// The arguments when they are non-blank valid JSON, else "{}".
std::string toolArgs(std::string_view args);

// The assembled state of a Messages event stream; fed one data payload at a time.
class anthropicStreamState {
 public:
  explicit anthropicStreamState(std::function<void(std::string_view)> on_delta)
      : on_delta_(std::move(on_delta)) {}
  // One event's JSON text. An "error" event or a payload that is not JSON is an error.
  base::Status Feed(std::string_view payload);
  Reply Finish(const std::string& requested_model) const;
  bool Stopped() const { return stopped_; }
  bool HasStopReason() const { return !stop_reason_.empty(); }

 private:
  struct block {
    std::string kind, text, thinking, signature, input, data, id, name;
  };
  std::function<void(std::string_view)> on_delta_;
  std::map<std::int64_t, block> blocks_;
  std::vector<std::int64_t> order_;
  std::string model_;
  std::string stop_reason_;
  std::int64_t input_ = 0, output_ = 0, cache_read_ = 0, cache_write_ = 0;
  bool stopped_ = false;
};

}  // namespace dovrik::chat
