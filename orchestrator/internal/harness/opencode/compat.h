// The agent server we ship differs from the interface the client is written against: other
// routes and bodies, other event names and keys, and no run start, run end or idle events. This
// layer sits in front of the client's logic and the translation so that both stay as designed:
// the routes are probed once from the server's own description, and the real events are
// rewritten into the vocabulary the translation reads, with run starts and ends derived.
// Internal to harness/opencode.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace dovrik::harness::opencode {

// One server-sent envelope.
struct v2Envelope {
  std::string id;
  std::string type;
  std::string data;  // raw JSON
};

// Which routes and body shapes the server has. The defaults are the interface's own; a server
// that describes itself at GET /doc (OpenAPI) gets the flags of what it lists.
struct v2Routes {
  bool described = false;     // the server answered GET /doc with its description
  bool info = true;           // GET /api/info
  bool health = false;        // GET /api/health
  bool migration = true;      // GET /api/experimental/migration/v1
  bool deleteApi = true;      // DELETE /api/session/{id}
  bool deleteLegacy = false;  // DELETE /session/{id}?directory=W
  bool patchRules = true;     // PATCH /api/session/{id}
  bool synthetic = true;      // POST /api/session/{id}/synthetic
  bool jobs = true;           // GET /api/experimental/job, POST …/cancel
  bool shellOutput = true;    // GET /api/shell/{id}/output
  bool mcpApi = true;         // GET /api/mcp
  bool mcpLegacy = false;     // GET /mcp?directory=W
  bool active = false;        // GET /api/session/active
  bool modelList = false;     // GET /api/model
  bool nestedPrompt = false;  // prompt body {"prompt":{"text"}} instead of {"text"}
  bool replyField = false;    // permission reply {"reply"} instead of {"decision"}
  // The server reports no run start/end: derive them (true for a described server without
  // execution events in its event schema).
  bool deriveRuns = false;
  // The server's older session pipeline, the one that offers the model the tools of the MCP
  // servers (the /api prompt route leaves them out): POST /session/{id}/prompt_async, its event
  // stream GET /event, POST /session/{id}/abort, GET /session/status and
  // POST /permission/{id}/reply.
  bool promptAsync = false;
  bool eventLegacy = false;
  bool abortLegacy = false;
  bool statusLegacy = false;
  bool permissionLegacy = false;
  // Turns go through the older pipeline when the server has all of it.
  bool legacyRuns() const {
    return promptAsync && eventLegacy && abortLegacy && statusLegacy && permissionLegacy;
  }
};

// Flags from the OpenAPI text of GET /doc; nullopt when it is not such a description.
std::optional<v2Routes> v2RoutesFromDoc(std::string_view doc);

// The order in which a run's parts first appeared, numbered per message and part id.
class PartOrdinals {
 public:
  std::int64_t Of(const std::string& message, const std::string& part_id);

 private:
  std::map<std::pair<std::string, std::string>, std::int64_t> ordinals_;
  std::int64_t next_ = 0;
};

// Rewrites one subscription's envelopes of the real server into interface envelopes for the
// subscribed session, deriving the run's start and end.
class v2Normalizer {
 public:
  explicit v2Normalizer(std::string session) : session_(std::move(session)) {}

  std::vector<v2Envelope> normalize(const v2Envelope& env);
  // The server no longer lists the session as active: the run is over.
  std::vector<v2Envelope> sessionInactive();
  bool running() const { return running_; }

 private:
  std::string session_;
  bool running_ = false;
  bool interrupted_ = false;  // a tool or step failed as interrupted, or a question was refused
  PartOrdinals ordinals_;
};

// One server-sent line ("data: {...}") as an envelope; false for any other line. The older
// stream carries the event's fields under "properties" instead of "data".
bool v2DecodeEnvelope(std::string_view line, v2Envelope& env);

// Rewrites the older pipeline's events (message and part snapshots, part deltas, session status,
// idle and error) into interface envelopes for the subscribed session, as v2Normalizer does for
// the newer ones. Sub-sessions are not followed: the harness keeps the agent's sub-agent tool off
// on this pipeline.
class v1Normalizer {
 public:
  // since_ms: when the subscription began (ms since the epoch). The agent sends snapshots of
  // earlier turns' user messages again (their change summaries) after a new turn has started;
  // one created before the subscription is not text arriving for this turn.
  explicit v1Normalizer(std::string session, std::int64_t since_ms = 0)
      : session_(std::move(session)), since_ms_(since_ms) {}

  std::vector<v2Envelope> normalize(const v2Envelope& env);
  bool running() const { return running_; }

 private:
  struct Part {
    std::string kind;  // "text" or "reasoning"
    bool ended = false;
  };
  struct Tool {
    std::string message, name;
    bool called = false;
  };
  bool earlier(const base::OrderedJson& info) const;
  void started(std::vector<v2Envelope>& out);
  void finished(std::vector<v2Envelope>& out);
  void part(const std::string& id, const base::OrderedJson& p, std::vector<v2Envelope>& out);
  void tool(const std::string& message, const base::OrderedJson& p, std::vector<v2Envelope>& out);
  void failed(const base::OrderedJson& error, std::vector<v2Envelope>& out);

  std::string session_;
  std::int64_t since_ms_;
  bool running_ = false;
  bool interrupted_ = false;  // stopped, or a question was refused
  std::set<std::string> users_, assistants_;
  std::vector<std::string> waiting_;  // user messages no reply has followed yet
  std::string last_assistant_;
  std::map<std::string, Part> parts_;
  std::map<std::string, Tool> tools_;  // by call id
  PartOrdinals ordinals_;
};

// "Provider request failed with HTTP 401: …" carries the status only in its text.
std::int64_t v2StatusFromMessage(std::string_view message);

}  // namespace dovrik::harness::opencode
