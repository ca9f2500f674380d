// POST /mcp: the coding agent's tool endpoint. Stateless apart from the calls in progress, which
// the agent may cancel by id; the route keeps their registry for the life of the process.
#include <memory>
#include <string>

#include "base/apitoken.h"
#include "base/id.h"
#include "mcp/rpc.h"
#include "server/routes.h"

namespace dovrik::server {

namespace {

// A whole document's Markdown and design spec in one create_document call stays far below this.
constexpr std::size_t kMCPBodyLimit = 32u << 20;

void reply(ResponseWriter& w, const std::string& text) { writeJSONText(w, 200, text); }

// A notification, or a call whose caller gave up: 202 and no body.
void accepted(ResponseWriter& w) { w.WriteHeader(202); }

void toolsCall(const MCPDeps& d, mcp::mcpRequestRegistry& calls, ResponseWriter& w, Request& r,
               const mcp::rpcRequest& req) {
  auto key =
      mcp::mcpKey(r.headers.Get(base::kAPITokenHeader), r.headers.Get(mcp::kSessionHeader), req.id);
  if (!key) {
    reply(w, mcp::ErrorReply(req.id, mcp::kInvalidRequest, "invalid request id"));
    return;
  }
  // The call ends with the agent's connection as well as with its cancellation.
  auto [ctx, cancel] = base::WithCancel(r.PeerContext());
  auto release = calls.Register(*key, cancel);
  if (!release) {
    cancel();
    reply(w, mcp::ErrorReply(req.id, mcp::kInvalidRequest, "request id already active"));
    return;
  }
  mcp::ToolResult result = d.call(ctx, req.params);
  if (ctx.Cancelled()) {
    accepted(w);
  } else {
    reply(w, mcp::ResultReply(req.id, mcp::EncodeToolResult(result)));
  }
  (*release)();
}

void toolsCancelled(mcp::mcpRequestRegistry& calls, ResponseWriter& w, Request& r,
                    const mcp::rpcRequest& req) {
  if (auto id = mcp::CancelledRequestID(req.params)) {
    auto key =
        mcp::mcpKey(r.headers.Get(base::kAPITokenHeader), r.headers.Get(mcp::kSessionHeader), *id);
    if (key) calls.Cancel(*key);
  }
  accepted(w);
}

void handleMCP(const MCPDeps& d, mcp::mcpRequestRegistry& calls, ResponseWriter& w, Request& r) {
  auto body = ReadBodyOrRefuse(w, r, kMCPBodyLimit, "request body too large (limit 32 MiB)");
  if (!body) return;
  auto req = mcp::ParseRequest(*body);
  if (!req) {
    reply(w, mcp::ErrorReply("", mcp::kParseError, "parse error"));
    return;
  }
  const std::string& m = req->method;
  if (m == "initialize") {
    w.Header().Set(mcp::kSessionHeader, base::NewID());
    reply(w, mcp::ResultReply(req->id, mcp::InitializeResult()));
  } else if (m == "notifications/initialized") {
    accepted(w);
  } else if (m == "ping") {
    reply(w, mcp::ResultReply(req->id, "{}"));
  } else if (m == "tools/list") {
    reply(w, mcp::ResultReply(req->id, R"({"tools":)" + d.tools() + "}"));
  } else if (m == "tools/call") {
    toolsCall(d, calls, w, r, *req);
  } else if (m == "notifications/cancelled") {
    toolsCancelled(calls, w, r, *req);
  } else {
    reply(w, mcp::ErrorReply(req->id, mcp::kMethodNotFound, "method not found: " + m));
  }
}

}  // namespace

void RegisterMCPRoutes(Router& router, MCPDeps deps) {
  auto calls = std::make_shared<mcp::mcpRequestRegistry>();
  auto d = std::make_shared<const MCPDeps>(std::move(deps));
  router.Add({.methods = {"POST"},
              .pattern = "/mcp",
              .access = Access::kAnyToken,
              .handler = [d, calls](ResponseWriter& w, Request& r, const Params&) {
                handleMCP(*d, *calls, w, r);
              }});
}

}  // namespace dovrik::server
