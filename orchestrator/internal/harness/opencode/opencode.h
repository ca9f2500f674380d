// The producer harness over the coding agent's HTTP server: sessions, the model, prompts,
// steering, permission replies, stopping, and the server's event stream translated into harness
// events. The only header of this folder meant for code outside it; compat.h, translate.h and
// wire.h are the client's own.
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

#include "harness/harness.h"
#include "harness/prepare.h"

namespace dovrik::harness::opencode {

struct v2Routes;

class OpenCode2Client : public Harness,
                        public Steerer,
                        public SubsessionControl,
                        public SubsessionMessenger,
                        public SubsessionStopper,
                        public MigrationReporter,
                        public MCPInspector,
                        public ModelSetter,
                        public VariantSetter,
                        public SessionPreparer,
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
  Result<std::string> SessionDirectory(const Context& ctx, const std::string& session_id) override;
  Status DeleteSession(const Context& ctx, const std::string& session_id) override;

  // Capabilities.
  Status Steer(const Context& ctx, const std::string& session_id, const std::string& text) override;
  Status SetSessionRules(const Context& ctx, const std::string& session_id,
                         const std::vector<PermissionRule>& rules) override;
  // No: the older pipeline's prompts switch the agent's sub-agent tool off (a sub-agent's
  // questions and run would go unseen), and the newer pipeline of the shipped agent has none.
  bool CanStartSubagents() const override { return false; }
  void SetSubsessions(const std::string& session_id, bool allowed) override;
  Status Notify(const Context& ctx, const std::string& session_id,
                const std::string& text) override;
  Status PromptSub(const Context& ctx, const std::string& session_id, const std::string& agent,
                   const std::string& text, bool inherit) override;
  Status StopSubsessionQuietly(const Context& ctx, const std::string& parent_session_id,
                               const std::string& sub_session_id) override;
  std::pair<bool, MigrationStatus> MigrationState() override;
  Result<std::map<std::string, MCPServerStatus>> MCPStatus(const Context& ctx) override;
  void SetModel(const std::string& provider_slash_model) override;
  void SetVariant(const std::string& variant) override;
  void PrepareSession(const Context& ctx, const std::string& session_id) override;
  std::string SidecarSecret() const override;

  // Readiness and the server's data migration. Between attempts WaitServing waits 250 ms, or
  // less when kick (optional) receives a value: the agent printed something, likely that it
  // listens. Once a new agent process serves, the client has it set up the work folder in the
  // background, and every other request to it waits until that is done (or the request's context
  // ends first, without sending it).
  Status WaitServing(const Context& ctx, std::chrono::milliseconds limit,
                     base::ChanPtr<bool> kick = nullptr);
  Result<harness::MigrationStatus> GetMigrationStatus(const Context& ctx);
  Status WaitMigrated(const Context& ctx, const StatusCallback& cb);
  void StartMigrationWatch(const Context& ctx, StatusCallback cb);
  // Waits for the watch to end; the caller has ended the context it was started with. A watch
  // left running could still be asking the agent while the process takes itself down.
  void StopMigrationWatch();
  // Ends the requests the client makes on its own (the folder's set-up, a shared status fetch)
  // and waits for them; later ones are refused. For a client whose agent is being stopped.
  void StopBackground();

  // The processor time the agent's process and everything it started have used so far; nullopt
  // once it is gone. With it, a request past its time limit is waited for while the agent is
  // getting on (this grows), and ends once the agent stood still for a whole limit.
  using ProgressProbe = std::function<std::optional<std::chrono::milliseconds>()>;
  void SetProgressProbe(ProgressProbe probe);

  // A request's time limit (30 s), and the longer one of the first requests a new agent process
  // answers (2 min).
  void SetRequestLimitsForTests(std::chrono::milliseconds plain, std::chrono::milliseconds first);
  // How long a model missing from the agent's list is asked for again (20 s).
  void SetModelListSettleForTests(std::chrono::milliseconds settle);

  // The routes the server was found to have (probed once).
  Result<v2Routes> Routes(const Context& ctx);

  struct Impl;

 private:
  friend Result<std::unique_ptr<OpenCode2Client>> NewOpenCode2Client(std::string, std::string,
                                                                     std::string);
  explicit OpenCode2Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Status WaitServingOnce(const Context& ctx, std::chrono::milliseconds limit,
                         base::ChanPtr<bool> kick);
  std::shared_ptr<Impl> impl_;
};

Result<std::unique_ptr<OpenCode2Client>> NewOpenCode2Client(std::string base_url,
                                                            std::string password,
                                                            std::string work_folder);

}  // namespace dovrik::harness::opencode
