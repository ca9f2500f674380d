/*
 * Parses JSON-RPC requests, builds the reply texts piece by piece and tracks tool calls in
 * progress so that they can be cancelled. Ids keep the sender's spelling in requests and replies,
 * while CanonicalID gives the normalised form that mcpKey joins with the session and a token hash.
 * A call is registered under that key, a Cancel with an equal key reaches it, and its Release
 * takes the entry out again. One mutex guards the registry's map; parsing and encoding share no
 * state.
 */
#include "mcp/rpc.h"

#include <openssl/sha.h>

#include <utility>

#include "base/json.h"
#include "base/jsonscan.h"
#include "base/utf8.h"

namespace dovrik::mcp {

namespace {

constexpr std::size_t kMaxIDBytes = 256;

// Walks the members of the object at the scanner's position; member gets each key and the
// scanner at its value, and must consume that value. Keys match the way the standard decoder
// matches field names: without regard to ASCII case, the last one winning.
template <class Member>
bool ScanObject(base::JsonScanner& s, Member&& member) {
  s.Space();
  if (!s.Eat('{')) return false;
  s.Space();
  // The empty object is settled here because the loop demands a key after the brace and after each
  // comma, so {"a":1,} fails.
  if (s.Eat('}')) return true;
  std::string key;
  for (;;) {
    s.Space();
    if (!s.String(&key)) return false;
    s.Space();
    if (!s.Eat(':')) return false;
    s.Space();
    if (!member(key, s)) return false;
    s.Space();
    if (s.Eat(',')) continue;
    return s.Eat('}');
  }
}

// A value kept as its text.
bool RawValue(base::JsonScanner& s, std::string& out) {
  std::size_t start = s.Pos();
  if (!s.SkipValue()) return false;
  // Slices the source between two scanner positions, so the sender's spelling survives: 7.0 stays
  // 7.0.
  out.assign(s.Text().substr(start, s.Pos() - start));
  return true;
}

// A string member; null leaves it as it was, any other type fails the decoding.
bool StringValue(base::JsonScanner& s, std::string& out) {
  // So {"method":"a","method":null} still yields a, although a later string would replace it.
  if (s.Null()) return true;
  return s.String(&out);
}

}  // namespace

std::optional<rpcRequest> ParseRequest(std::string_view body) {
  base::JsonScanner s(body);
  rpcRequest req;
  bool ok = ScanObject(s, [&](const std::string& key, base::JsonScanner& v) {
    if (base::EqualFoldASCII(key, "jsonrpc")) return StringValue(v, req.jsonrpc);
    if (base::EqualFoldASCII(key, "method")) return StringValue(v, req.method);
    if (base::EqualFoldASCII(key, "id")) return RawValue(v, req.id);
    if (base::EqualFoldASCII(key, "params")) return RawValue(v, req.params);
    // Unknown members must be consumed too, or the scan would look for a comma at the start of
    // their value.
    return v.SkipValue();
  });
  if (!ok) return std::nullopt;
  return req;
}

std::optional<std::string> CancelledRequestID(std::string_view params) {
  base::JsonScanner s(params);
  s.Space();
  // "null" decodes into the empty record: no id, so nothing is cancelled.
  if (s.Null()) return std::string();
  std::string id;
  bool ok = ScanObject(s, [&](const std::string& key, base::JsonScanner& v) {
    if (base::EqualFoldASCII(key, "requestId")) return RawValue(v, id);
    return v.SkipValue();
  });
  if (!ok) return std::nullopt;
  // Empty when the object has no requestId; CanonicalID refuses that text as a key.
  return id;
}

std::optional<std::string> CanonicalID(std::string_view raw_id) {
  // The limit counts raw bytes with quotes and escapes: 254 letters in quotes make 256 and pass,
  // 255 make 257 and fail.
  if (raw_id.empty() || raw_id.size() > kMaxIDBytes) return std::nullopt;
  base::JsonScanner s(raw_id);
  s.Space();
  std::string out;
  if (!s.AtEnd() && raw_id[s.Pos()] == '"') {
    std::string text;
    if (!s.String(&text)) return std::nullopt;
    base::AppendGoString(out, text);
  } else {
    std::size_t start = s.Pos();
    if (!s.Number()) return std::nullopt;
    out.assign(raw_id.substr(start, s.Pos() - start));
  }
  s.Space();
  if (!s.AtEnd()) return std::nullopt;
  return out;
}

std::optional<mcpRequestKey> mcpKey(std::string_view token_header, std::string_view session,
                                    std::string_view raw_id) {
  auto id = CanonicalID(raw_id);
  if (!id) return std::nullopt;
  mcpRequestKey key;
  // SHA256 writes 32 bytes, exactly the size of principal, so the map holds a digest and not the
  // token.
  SHA256(reinterpret_cast<const unsigned char*>(token_header.data()), token_header.size(),
         key.principal.data());
  key.session = std::string(session);
  key.id = std::move(*id);
  return key;
}

std::optional<mcpRequestRegistry::Release> mcpRequestRegistry::Register(const mcpRequestKey& key,
                                                                        CancelFunc cancel) {
  std::lock_guard lock(mu_);
  // emplace leaves an existing entry alone, so a duplicate id cannot displace the cancel function
  // of the call already running.
  if (!calls_.emplace(key, std::move(cancel)).second) return std::nullopt;
  // The Release points back at this registry, which must therefore outlive it.
  return Release(this, key);
}

void mcpRequestRegistry::Cancel(const mcpRequestKey& key) {
  std::lock_guard lock(mu_);
  // Runs with mu_ held, so a Release cannot remove the entry meanwhile. The function must not call
  // back into this registry, since the mutex is not recursive.
  if (auto it = calls_.find(key); it != calls_.end() && it->second) it->second();
}

void mcpRequestRegistry::Release::operator()() {
  if (reg_ == nullptr) return;
  CancelFunc cancel;
  {
    std::lock_guard lock(reg_->mu_);
    if (auto it = reg_->calls_.find(key_); it != reg_->calls_.end()) {
      cancel = std::move(it->second);
      reg_->calls_.erase(it);
    }
  }
  // Turns a second call, or the destructor after an explicit call, into a no-op; otherwise it
  // could erase a newer call registered under the same key.
  reg_ = nullptr;
  if (cancel) cancel();
}

namespace {

// Leaves the object open: each reply adds its own member and the closing brace.
std::string Envelope(std::string_view raw_id) {
  std::string out = R"({"jsonrpc":"2.0")";
  if (!raw_id.empty()) {
    out += R"(,"id":)";
    out += raw_id;
  }
  return out;
}

}  // namespace

std::string ResultReply(std::string_view raw_id, std::string_view result_json) {
  std::string out = Envelope(raw_id);
  out += R"(,"result":)";
  out += result_json;
  out += '}';
  return out;
}

std::string ErrorReply(std::string_view raw_id, int code, std::string_view message) {
  std::string out = Envelope(raw_id);
  out += R"(,"error":{"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  base::AppendGoString(out, message);
  out += "}}";
  return out;
}

std::string InitializeResult() {
  std::string out = R"({"protocolVersion":)";
  base::AppendGoString(out, kProtocolVersion);
  out += R"(,"capabilities":{"tools":{}},"serverInfo":{"name":)";
  base::AppendGoString(out, kServerName);
  out += R"(,"version":"1"}})";
  return out;
}

std::string EncodeToolResult(const ToolResult& r) {
  std::string out = R"({"content":[{"type":"text","text":)";
  base::AppendGoString(out, r.text);
  out += "}]";
  if (r.is_error) out += R"(,"isError":true)";
  out += '}';
  return out;
}

}  // namespace dovrik::mcp
