// A loopback stand-in for the model providers: OpenAI-compatible chat completions (plain and
// server-sent events) and the Anthropic Messages API (plain and event stream). Each test scripts
// the answers it wants and reads back every request the fake received. The same server runs as
// the standalone program fake-provider, scripted over its control routes:
//   POST /_fake/enqueue   a step object or a list of them (JSON form below), queued in order
//   POST /_fake/default   the step used when the queue has nothing for a request
//   GET  /_fake/requests  every recorded request: [{"method","path","headers","body"}]
//   POST /_fake/reset     empties the queue and the record (GET works too)
//   POST /_fake/models    {"models": [...], "page_size": n}: the model list (see SetModelList)
// Model routes: POST .../chat/completions, POST .../messages, GET .../models.
//
// Model lists: every GET .../models is answered from one list of model objects, in the shape and
// paging of the provider the request looks like:
//   Anthropic (an "anthropic-version" header): {"data", "has_more", "first_id", "last_id"}, a page
//     of "limit" models after the model named by "after_id";
//   Google's native list (an "x-goog-api-key" header): {"models", "nextPageToken"}, "pageSize"
//     models a page, continued by "pageToken";
//   Alibaba's native list (path .../api/v1/models): {"output": {"models", "total", "page_no",
//     "page_size"}, "request_id"}, pages "page_no" of "page_size" models;
//   otherwise the OpenAI-style {"object": "list", "data"} with every model.
// The objects are served as given: a test writes them in the provider's own form.
//
// JSON form of a step (every member optional):
//   {"match": "text the request body must contain", "unless": "text it must not contain",
//    "status": 200, "headers": {"name": "value"},
//    "reply": {"model", "text", "thinking", "signature", "redacted",
//              "tool_calls": [{"id", "name", "arguments"}], "finish_reason",
//              "usage": {"prompt", "completion", "cached", "reasoning", "cache_creation"},
//              "chunk_bytes", "omit_terminator", "stream_error": {"message", "type", "code"}},
//    "error": {"message", "type", "code"},     rendered in the route's own error shape
//    "body": "raw text", "json": {...},          a plain body as given
//    "sse": ["payload", {...}],                  each sent as "data: <payload>\n\n"
//    "chunks": ["raw", ...],                     body pieces sent one by one
//    "head_delay_ms", "chunk_delay_ms", "hang", "abort"}
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace dovrik::fakes {

struct FakeToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text
};

struct FakeUsage {
  int prompt = 0;  // input tokens, cached ones included
  int completion = 0;
  int cached = 0;          // served from cache (OpenAI cached_tokens, Anthropic cache read)
  int reasoning = 0;       // OpenAI reasoning_tokens
  int cache_creation = 0;  // Anthropic cache_creation_input_tokens
};

struct ErrorReply {
  std::string message;
  std::string type;
  std::string code;
};

// What the model answers; written in the wire format of the route it was asked on, and as a
// stream when the request asked for one.
struct ModelReply {
  std::string model;  // empty: the requested model
  std::string text;
  std::string thinking;  // Anthropic thinking block (OpenAI streams: reasoning_content)
  std::string signature;
  std::string redacted;  // Anthropic redacted_thinking data
  std::vector<FakeToolCall> tool_calls;
  std::string finish_reason;  // OpenAI vocabulary; empty: "tool_calls" with calls, else "stop"
  std::optional<FakeUsage> usage = FakeUsage{10, 5, 0, 0, 0};
  std::size_t chunk_bytes = 4;   // streamed text and arguments are cut into pieces this big
  bool omit_terminator = false;  // a stream ends without "[DONE]" / "message_stop"
  // A stream breaks off with this error object after the content, in the route's own form.
  std::optional<ErrorReply> stream_error;
};

struct Step {
  std::string match;   // the step serves only a request whose body contains this text
  std::string unless;  // … and does not contain this one (say, a title request's prompt)
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<ModelReply> reply;
  std::optional<ErrorReply> error;
  std::optional<std::string> body;  // plain body as given
  std::vector<std::string> chunks;  // streamed body pieces as given
  std::chrono::milliseconds head_delay{0};
  std::chrono::milliseconds chunk_delay{0};
  bool hang = false;   // after the pieces, keep the connection open and silent until Stop
  bool abort = false;  // after the pieces, drop the connection without ending the body
  // Called before each streamed piece after the first, with its index; it may block (say, until
  // a test lets the next piece go). False drops the connection.
  std::function<bool(std::size_t)> before_piece;
};

// Builders for the common cases.
Step Reply(ModelReply r);
Step TextReply(std::string text);
Step Error(int status, std::string message, std::string type = "", std::string code = "");
Step RawBody(int status, std::string body, std::string content_type = "application/json");
// Each payload is sent as one "data: <payload>\n\n" event.
Step RawSSE(std::vector<std::string> payloads);

Step StepFromJson(const nlohmann::json& j);

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;

  std::string Header(const std::string& name) const;  // "" when absent
  nlohmann::json Json() const;                        // the body parsed, null when not JSON
};

class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // Listens on 127.0.0.1 (port 0: any free port). False when the port cannot be bound.
  bool Start(int port = 0);
  // Ends every held connection and stops the server.
  void Stop();

  int port() const { return port_; }
  std::string BaseURL() const;  // "http://127.0.0.1:<port>"

  void Enqueue(Step s);
  void SetDefault(Step s);
  // Decides every request itself (the queue is not used while set).
  void SetHandler(std::function<Step(const RecordedRequest&)> fn);
  // OpenAI-style model objects with these ids.
  void SetModels(std::vector<std::string> ids);
  // The model objects as served (the provider's own form).
  void SetModelList(std::vector<nlohmann::json> models);
  // Models a page for the paged shapes; 0 uses the page size the request asks for.
  void SetListPageSize(int n);
  // A scripted answer for the next model-list request (status, body, headers, delays), served
  // in place of the list.
  void EnqueueList(Step s);
  // Decides model-list requests itself: a step replaces the list, nullopt serves it. It may
  // block (say, until a test lets it go).
  void SetListHandler(std::function<std::optional<Step>(const RecordedRequest&)> fn);
  // Model-list requests, recorded apart from the model calls (path with its query).
  std::vector<RecordedRequest> ListRequests() const;
  bool WaitForListRequests(std::size_t n, std::chrono::milliseconds limit) const;
  void Reset();

  std::vector<RecordedRequest> Requests() const;
  // Answers a model call that arrived on another fake's server, as if it had arrived here (a
  // peer whose model routes speak this wire behind its own checks serves them through this).
  void Handle(const httplib::Request& req, httplib::Response& res);
  // Waits until at least n model requests were recorded; false on time-out.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace dovrik::fakes
