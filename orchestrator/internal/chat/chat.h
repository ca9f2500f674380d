// The chat-completion contract every model call of the orchestrator goes through: one operation,
// Complete, over providers' clients, a registry of the models of one engine build, key failover,
// and the translation of provider HTTP failures into texts for people.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "httpclient/httpclient.h"
#include "model/records.h"

namespace dovrik::chat {

using Role = std::string;
inline constexpr char RoleSystem[] = "system";
inline constexpr char RoleUser[] = "user";
inline constexpr char RoleAssistant[] = "assistant";
inline constexpr char RoleTool[] = "tool";

struct ToolCall {
  std::string id;
  std::string name;
  std::string args;  // raw JSON text of the arguments, exactly as received
  bool operator==(const ToolCall&) const = default;
};

struct Tool {
  std::string name;
  std::string description;
  std::string parameters;  // raw JSON Schema
};

struct Message {
  Role role;
  std::string content;
  std::vector<std::string> images;  // data URLs or http(s) URLs
  std::vector<ToolCall> tool_calls;
  std::string tool_call_id;
  // The provider's own content blocks of an earlier reply (raw JSON objects); never serialised
  // with the message, only sent back by the client that produced them.
  std::vector<std::string> Blocks;
};

struct Request {
  std::string model;
  std::vector<Message> messages;
  std::vector<Tool> tools;
  int max_tokens = 0;  // 0: the client's choice
  std::string reasoning_effort;
  // A JSON object of top-level members of the provider body, added or replacing (the reasoning
  // fields of ChatReasoningBody travel here); anything but an object is ignored.
  base::Json Extra;
  bool ToolChoiceNone = false;
  // Set: the call streams and hands each visible text fragment here, in order, on the calling
  // thread. Unset: one plain request.
  std::function<void(std::string_view)> OnDelta;
};

struct Reply {
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  model::TokenUsage Usage;
  std::string FinishReason;
  std::int64_t ReasoningTokens = 0;
  bool Streamed = false;
  std::string ReportedModel;
  std::string Model;
  std::vector<std::string> Blocks;  // raw JSON objects to send back on the next request
};

// JSON forms, used wherever conversations are written out (keys as the members are named; raw
// JSON members are embedded as values; Blocks, Extra, ToolChoiceNone and OnDelta stay out).
void to_json(base::OrderedJson& j, const ToolCall& v);
void from_json(const base::OrderedJson& j, ToolCall& v);
void to_json(base::OrderedJson& j, const Tool& v);
void from_json(const base::OrderedJson& j, Tool& v);
void to_json(base::OrderedJson& j, const Message& v);
void from_json(const base::OrderedJson& j, Message& v);
void to_json(base::OrderedJson& j, const Request& v);
void from_json(const base::OrderedJson& j, Request& v);

// A call may give a reply and an error together: a stream that broke after some output keeps
// what arrived.
struct Outcome {
  std::optional<Reply> reply;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

class Client {
 public:
  virtual ~Client() = default;
  // Bounded by ctx alone; clients set no time-out of their own. Safe to call concurrently.
  virtual Outcome Complete(const base::Context& ctx, const Request& req) const = 0;
};

// How a client reaches the network: a hook that adjusts every request before it is sent (the
// plan relay's token header, for one) and the transfer limits.
struct HTTPOptions {
  std::function<void(httpclient::Request&)> prepare;
  std::optional<httpclient::Limits> limits;
};

inline constexpr char ErrEmptyAPIKeyText[] =
    "chat: empty API key (refusing silent unauthenticated client)";

// An HTTP failure of a provider call; found in the cause chain with As<ProviderError>().
struct ProviderError {
  int StatusCode = 0;
  std::string Status;   // "429 Too Many Requests"
  std::string Message;  // the provider's error-object message, when the body held one
  std::string Body;     // the raw error body when no message was found
};
// The error value carrying pe; its own text is "status <code>" and the cleaned message.
base::Error MakeProviderError(ProviderError pe);

// The user text for a provider HTTP failure, keeping e as the cause; other errors unchanged.
base::Error humanizeAPIError(const base::Error& e);
// A refused or rate-limited key (401, 403, 429 in the chain).
bool keyFailure(const base::Error& e);
// The detail shown for an error body: the JSON "detail" or "error"."message", else the trimmed
// text cut to 200 bytes. Secrets are masked.
std::string bodyDetail(std::string_view text);

struct ModelInfo {
  std::string id;
  std::string label;
  bool vision = false;
  bool audio = false;
  bool video = false;
  std::int64_t context_window = 0;
  std::string source;    // "plan", "byok", "demo"
  std::string provider;  // catalog provider id
  bool unverified = false;
  std::optional<model::ReasoningSpec> reasoning;
  bool operator==(const ModelInfo&) const = default;
};
void to_json(base::OrderedJson& j, const ModelInfo& m);
void from_json(const base::OrderedJson& j, ModelInfo& m);

// The chat models of one engine build: filled by the builder, read-only afterwards.
class Registry {
 public:
  // False (and nothing changes) when the id is registered already or the client is missing.
  bool Register(ModelInfo info, std::shared_ptr<const Client> client);
  std::string DefaultID() const { return def_; }
  std::string LabelFor(std::string_view id) const;
  bool VisionFor(std::string_view id) const;
  const std::vector<ModelInfo>& models() const { return models_; }
  const ModelInfo* Find(std::string_view id) const;
  std::shared_ptr<const Client> ClientFor(std::string_view id) const;

 private:
  std::vector<ModelInfo> models_;
  std::map<std::string, std::shared_ptr<const Client>, std::less<>> clients_;
  std::string def_;
};

// The clients of one provider's keys, tried in order; moves on only for a refused or
// rate-limited key that produced nothing.
class Failover : public Client {
 public:
  explicit Failover(std::vector<std::shared_ptr<const Client>> clients)
      : clients_(std::move(clients)) {}
  Outcome Complete(const base::Context& ctx, const Request& req) const override;

 private:
  std::vector<std::shared_ptr<const Client>> clients_;
};

inline constexpr char DemoReplyText[] =
    "데모 채팅 모드입니다. 설정에서 DeepSeek API 키를 입력하면 실제 응답과 파일 생성이 동작합니다.";

// The fixed answer used when no model can be reached. lost, when given, says which stored keys
// could not be opened (why there is no model although the user entered one) and comes first.
class DemoClient : public Client {
 public:
  explicit DemoClient(std::string lost = "") : lost_(std::move(lost)) {}
  Outcome Complete(const base::Context& ctx, const Request& req) const override;

 private:
  std::string lost_;
};

}  // namespace dovrik::chat
