// A loopback stand-in for the coding agent's HTTP server, answering the operations the client is
// written against, exactly as stated: Basic authentication (user "opencode"), results under
// "data", failures with "_tag" and "message", and one server-sent event stream for all sessions.
// Tests script it: what a prompt sets off, events pushed to every open stream, faults per route
// (a status, a hang, an early close of the stream, an over-long line), and every request is
// recorded with its authorization header and query.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dovrik::fakes {

struct OpencodeRequest {
  std::string method;
  std::string path;   // as sent (still percent-encoded), without the query
  std::string query;  // raw, as sent ("" when none)
  std::string authorization;
  std::string body;

  nlohmann::json Json() const;  // null when not JSON
};

// A scripted failure of one route: "METHOD /path" (the path as requested, without query).
struct OpencodeFault {
  int status = 0;  // reply with this status and body (when not 0)
  std::string body;
  bool hang = false;  // never answer (until Stop)
  int times = -1;     // how many requests it applies to; -1: all
  // Answer as usual, only this much later (with status 0); a slow server, not a broken one.
  std::chrono::milliseconds delay{0};
};

class FakeOpencode {
 public:
  FakeOpencode();
  ~FakeOpencode();
  FakeOpencode(const FakeOpencode&) = delete;
  FakeOpencode& operator=(const FakeOpencode&) = delete;

  // Listens on 127.0.0.1:port (0: any free port).
  bool Start(std::string password, int port = 0);
  void Stop();
  std::string BaseURL() const;

  std::vector<OpencodeRequest> Requests() const;
  // Requests whose "METHOD path" equals key.
  std::vector<OpencodeRequest> RequestsTo(const std::string& key) const;

  void SetFault(const std::string& key, OpencodeFault f);
  void ClearFaults();

  // What a prompt sets off: called (on the request's thread, after the body is read) with the
  // session id and the prompt body; it usually calls Emit.
  void OnPrompt(std::function<void(const std::string& session, const nlohmann::json& body)> fn);
  // Statuses answered by the migration route, in order; the last one repeats. Empty: 404.
  void SetMigration(std::vector<std::string> statuses);
  // The MCP servers reported by GET /api/mcp (the list under "data"), and by the shipped
  // server's GET /mcp as an object from name to status.
  void SetMCP(nlohmann::json list);
  void SetSessionDirectory(const std::string& session, const std::string& dir);

  // Makes the fake describe itself at GET /doc (an OpenAPI text) the way the shipped server does,
  // and answer that server's own routes: GET /api/health, GET /api/session/active,
  // GET /api/model and DELETE /session/{id}; GET /api/info then answers a web page.
  void Describe(std::string doc);
  // Whether GET /api/session/active lists the session as running.
  void SetActive(const std::string& session, bool active);
  // The list under "data" of GET /api/model.
  void SetModelList(nlohmann::json list);

  // POST /api/session/{id}/interrupt: by default a session whose execution the fake saw start
  // (through Emit) and not end answers {"interrupted":true} and then reports
  // "session.execution.interrupted"; others answer false. A hook that returns a value answers
  // that instead, and nothing is reported.
  void OnInterrupt(std::function<std::optional<bool>(const std::string& session)> fn);
  // The list under "data" of GET /api/experimental/job (whatever the query).
  void SetJobs(nlohmann::json list);
  // Appends to a shell's output; GET /api/shell/{id}/output?cursor=N answers the bytes after N and
  // the new cursor.
  void AppendShellOutput(const std::string& shell, const std::string& text);

  // Sends "data: {id,type,data}" to every open event stream.
  void Emit(const std::string& type, const nlohmann::json& data);
  // Sends raw text to every open event stream.
  void EmitRaw(const std::string& text);
  // Ends every open event stream cleanly.
  void CloseStreams();
  // Waits until n event streams are open.
  bool WaitStreams(std::size_t n, std::chrono::milliseconds limit) const;
  std::size_t OpenStreams() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace dovrik::fakes
