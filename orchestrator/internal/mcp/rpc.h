// The agent's tool endpoint speaks JSON-RPC 2.0, one request per POST and one whole JSON reply per
// request. This is its wire form and the registry of tool calls in progress; the route itself is
// the server's.
#pragma once

#include <array>
#include <compare>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace dovrik::mcp {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kServerName = "dovrik-preview";
inline constexpr std::string_view kSessionHeader = "Mcp-Session-Id";

// JSON-RPC error codes this endpoint answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;

// `rpcRequest`: id and params keep the text of their values exactly as sent ("" when absent).
struct rpcRequest {
  std::string jsonrpc;
  std::string id;
  std::string method;
  std::string params;
};

// Reads the first JSON value of body as a request; what follows it is ignored. nullopt when that
// value is not an object, is cut short, or gives jsonrpc or method a type other than a string.
std::optional<rpcRequest> ParseRequest(std::string_view body);

// The raw value of requestId in the params of notifications/cancelled; nullopt when params is not
// an object.
std::optional<std::string> CancelledRequestID(std::string_view params);

// The id as a key: a string by its decoded text in one fixed escaping, a number by its literal as
// written (so 1 and 1.0 differ, and neither equals "1"). nullopt for any other value and for a raw
// text that is empty or longer than 256 bytes.
std::optional<std::string> CanonicalID(std::string_view raw_id);

// `mcpRequestKey`: who asked (the hash of the token header as sent), in which session, and which
// id.
struct mcpRequestKey {
  std::array<unsigned char, 32> principal{};
  std::string session;
  std::string id;
  auto operator<=>(const mcpRequestKey&) const = default;
};

// `mcpKey`: the key of a call; nullopt when the id is unusable as one.
std::optional<mcpRequestKey> mcpKey(std::string_view token_header, std::string_view session,
                                    std::string_view raw_id);

// `mcpRequestRegistry`: the tool calls in progress, each with the cancel of its context.
class mcpRequestRegistry {
 public:
  using CancelFunc = std::function<void()>;

  // Ends a registration: removes the key, then (outside the lock) cancels the call.
  class Release {
   public:
    Release() = default;
    Release(Release&& o) noexcept : reg_(o.reg_), key_(std::move(o.key_)) { o.reg_ = nullptr; }
    Release& operator=(Release&&) = delete;
    Release(const Release&) = delete;
    ~Release() { (*this)(); }
    void operator()();

   private:
    friend class mcpRequestRegistry;
    Release(mcpRequestRegistry* reg, mcpRequestKey key) : reg_(reg), key_(std::move(key)) {}
    mcpRequestRegistry* reg_ = nullptr;
    mcpRequestKey key_;
  };

  // `register`: nullopt, and nothing stored, when the key is already in progress.
  std::optional<Release> Register(const mcpRequestKey& key, CancelFunc cancel);
  // `cancel`: cancels the call under key, if any; the entry stays until that call ends.
  void Cancel(const mcpRequestKey& key);

 private:
  std::mutex mu_;
  std::map<mcpRequestKey, CancelFunc> calls_;
};

// Reply texts. raw_id is copied as sent and left out when empty.
std::string ResultReply(std::string_view raw_id, std::string_view result_json);
std::string ErrorReply(std::string_view raw_id, int code, std::string_view message);

// The result of initialize.
std::string InitializeResult();

// An agent tool result: one text, flagged when the tool failed.
struct ToolResult {
  std::string text;
  bool is_error = false;
};
// {"content":[{"type":"text","text":…}]} with "isError":true only on failure.
std::string EncodeToolResult(const ToolResult& r);

}  // namespace dovrik::mcp
