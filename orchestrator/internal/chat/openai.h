// The client for every provider that speaks the OpenAI chat-completions protocol, and for the
// plan models behind the local relay.
#pragma once

#include <memory>
#include <string>

#include "chat/chat.h"

namespace dovrik::chat {

class DeepSeekClient : public Client {
 public:
  DeepSeekClient(std::string api_key, std::string base_url, HTTPOptions http);
  Outcome Complete(const base::Context& ctx, const Request& req) const override;

 private:
  Outcome completePlain(const base::Context& ctx, const Request& req) const;
  Outcome completeStream(const base::Context& ctx, const Request& req) const;
  base::Result<std::unique_ptr<httpclient::Response>> send(const base::Context& ctx,
                                                           const Request& req, bool stream) const;

  std::string key_;
  std::string base_;
  HTTPOptions http_;
};

// An empty key is refused. Without options the transfers are bounded only by the caller's
// context and the stall limits.
base::Result<std::shared_ptr<DeepSeekClient>> NewDeepSeekClientWithHTTP(std::string api_key,
                                                                        std::string base_url,
                                                                        HTTPOptions http = {});

// The request body as sent (exposed for tests and the benchmark).
base::Result<base::Json> openAIBody(const Request& req, bool stream);

// OpenAI's reasoning models refuse "max_tokens" and take "max_completion_tokens" instead.
bool usesCompletionTokenLimit(std::string_view model);

// The assembled state of a chat-completions stream; fed one data payload at a time.
class openAIStreamState {
 public:
  explicit openAIStreamState(std::function<void(std::string_view)> on_delta)
      : on_delta_(std::move(on_delta)) {}
  // One chunk's JSON text; an error for a payload that is not a JSON object.
  base::Status Feed(std::string_view payload);
  Reply Finish(const std::string& requested_model);
  bool HasFinish() const { return !finish_.empty(); }

 private:
  std::function<void(std::string_view)> on_delta_;
  std::string content_;
  std::string model_;
  std::string finish_;
  model::TokenUsage usage_;
  std::int64_t reasoning_ = 0;
  std::map<std::int64_t, ToolCall> calls_;  // by the stream's index
  std::vector<std::int64_t> order_;         // indexes in first-seen order
};

}  // namespace dovrik::chat
