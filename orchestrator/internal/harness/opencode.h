// The producer harness over the coding agent's HTTP server: sessions, the model, prompts,
// steering, permission replies, stopping, and the server's event stream translated into harness
// events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/compat.h"
#include "harness/harness.h"

namespace dovrik::harness {

// A reply outside 2xx. The text is "METHOD PATH: status N: body" (or without ": body").
struct v2HTTPError {
  std::string method;
  std::string path;
  int status = 0;
  std::string body;
  std::string Text() const;
};

// The body text of a failed reply: "_tag message" when the body carries them, else the body;
// secrets masked, white space collapsed, at most 300 characters (then "…").
std::string v2ErrorText(std::string_view body);

// A 2xx reply that is not JSON: the server does not have the route (the real server answers
// unknown paths with its web page).
const base::Error& ErrNotSupported();  // "route not supported by this server"

// Escapes one path segment (RFC 3986 unreserved characters pass).
std::string escapePathSegment(std::string_view s);

class OpenCode2Client : public Harness,
                        public Steerer,
                        public SubsessionControl,
                        public SubsessionMessenger,
                        public SubsessionStopper,
                        public MigrationReporter,
                        public MCPInspector,
                        public ModelSetter,
                        public VariantSetter,
                        public SidecarSecretHolder {
 public:
  using StatusCallback = std::function<void(const MigrationStatus&)>;

  ~OpenCode2Client() override;

  // Harness.
  Result<std::string> CreateSession(const Context& ctx) override;
  Result<EventQueue> Subscribe(const Context& ctx, const std::string& session_id) override;
  Status Prompt(const Context& ctx, const std::string& session_id,
                const std::string& text) override;
  Status ReplyPermission(const Context& ctx, const std::string& session_id,
                         const std::string& request_id, const std::string& decision) override;
  Status Abort(const Context& ctx, const std::string& session_id) override;
  Result<std::string> SessionDirectory(const Context& ctx,
                                       const std::string& session_id) override;
  Status DeleteSession(const Context& ctx, const std::string& session_id) override;

  // Capabilities.
  Status Steer(const Context& ctx, const std::string& session_id, const std::string& text) override;
  Status SetSessionRules(const Context& ctx, const std::string& session_id,
                         const std::vector<PermissionRule>& rules) override;
  void SetSubsessions(const std::string& session_id, bool allowed) override;
  Status Notify(const Context& ctx, const std::string& session_id, const std::string& text) override;
  Status PromptSub(const Context& ctx, const std::string& session_id, const std::string& agent,
                   const std::string& text, bool inherit) override;
  Status StopSubsessionQuietly(const Context& ctx, const std::string& parent_session_id,
                               const std::string& sub_session_id) override;
  std::pair<bool, MigrationStatus> MigrationState() override;
  Result<std::map<std::string, MCPServerStatus>> MCPStatus(const Context& ctx) override;
  void SetModel(const std::string& provider_slash_model) override;
  void SetVariant(const std::string& variant) override;
  std::string SidecarSecret() const override;

  // Readiness and the server's data migration.
  Status WaitServing(const Context& ctx, std::chrono::milliseconds limit);
  Result<harness::MigrationStatus> GetMigrationStatus(const Context& ctx);
  Status WaitMigrated(const Context& ctx, const StatusCallback& cb);
  void StartMigrationWatch(const Context& ctx, StatusCallback cb);

  // The routes the server was found to have (probed once).
  Result<v2Routes> Routes(const Context& ctx);

  struct Impl;

 private:
  friend Result<std::unique_ptr<OpenCode2Client>> NewOpenCode2Client(std::string, std::string,
                                                                     std::string);
  explicit OpenCode2Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

Result<std::unique_ptr<OpenCode2Client>> NewOpenCode2Client(std::string base_url,
                                                            std::string password,
                                                            std::string work_folder);

// The server's rules from the engine's: deny rules only, "task" as "subagent", no duplicates.
struct v2Rule {
  std::string action;
  std::string resource;
  std::string effect;
  bool operator==(const v2Rule&) const = default;
};
std::vector<v2Rule> v2DenyRules(const std::vector<PermissionRule>& rules);

}  // namespace dovrik::harness
