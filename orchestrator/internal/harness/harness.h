// The contract between the task engine and a coding agent (the producer): the operations every
// agent offers and the optional capabilities callers probe for at run time. What agents report
// travels as the events of harness/event.h.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/event.h"

namespace dovrik::harness {

using base::Context;
using base::Result;
using base::Status;

// Fixed errors, compared by identity (Error::Is).
// An exchange with the agent that got no reply at all (refused, timed out, cancelled).
const base::Error& ErrHarnessUnavailable();  // "producer harness unavailable"
// Steering a session that has no open turn.
const base::Error& ErrTurnNotRunning();  // "producer turn is not running"

// ---- optional records of capabilities ----

struct PermissionRule {
  std::string permission;
  std::string pattern;
  std::string action;
  bool operator==(const PermissionRule&) const = default;
};

struct MigrationStatus {
  std::string Status;  // "status"
  std::string Raw;     // the reply body as received; never written
  bool Completed() const { return Status == "completed"; }
};

struct MCPServerStatus {
  std::string status;
  std::string error;
};

// ---- the contract ----

class Harness {
 public:
  virtual ~Harness() = default;
  virtual Result<std::string> CreateSession(const Context& ctx) = 0;
  // From the return on, the session's events arrive in the queue; it closes when the stream ends
  // or ctx ends.
  virtual Result<EventQueue> Subscribe(const Context& ctx, const std::string& session_id) = 0;
  virtual Status Prompt(const Context& ctx, const std::string& session_id,
                        const std::string& text) = 0;
  virtual Status ReplyPermission(const Context& ctx, const std::string& session_id,
                                 const std::string& request_id, const std::string& reply) = 0;
  virtual Status Abort(const Context& ctx, const std::string& session_id) = 0;
  virtual Result<std::string> SessionDirectory(const Context& ctx,
                                               const std::string& session_id) = 0;
  virtual Status DeleteSession(const Context& ctx, const std::string& session_id) = 0;
};

// Optional capabilities: test with dynamic_cast (or the As* helpers below).
class Steerer {
 public:
  virtual ~Steerer() = default;
  virtual Status Steer(const Context& ctx, const std::string& session_id,
                       const std::string& text) = 0;
};

class SubsessionControl {
 public:
  virtual ~SubsessionControl() = default;
  // Whether the agent has a tool of its own that starts sub-agents; without one, sub-sessions
  // are neither offered to the model nor set up.
  virtual bool CanStartSubagents() const = 0;
  virtual Status SetSessionRules(const Context& ctx, const std::string& session_id,
                                 const std::vector<PermissionRule>& rules) = 0;
  virtual void SetSubsessions(const std::string& session_id, bool allowed) = 0;
};

class SubsessionMessenger {
 public:
  virtual ~SubsessionMessenger() = default;
  virtual Status Notify(const Context& ctx, const std::string& session_id,
                        const std::string& text) = 0;
  virtual Status PromptSub(const Context& ctx, const std::string& session_id,
                           const std::string& agent, const std::string& text, bool inherit) = 0;
};

class SubsessionStopper {
 public:
  virtual ~SubsessionStopper() = default;
  virtual Status StopSubsessionQuietly(const Context& ctx, const std::string& parent_session_id,
                                       const std::string& sub_session_id) = 0;
};

class MigrationReporter {
 public:
  virtual ~MigrationReporter() = default;
  // (done, last status)
  virtual std::pair<bool, MigrationStatus> MigrationState() = 0;
};

class MCPInspector {
 public:
  virtual ~MCPInspector() = default;
  virtual Result<std::map<std::string, MCPServerStatus>> MCPStatus(const Context& ctx) = 0;
};

// Single operations probed the same way.
class ModelSetter {
 public:
  virtual ~ModelSetter() = default;
  virtual void SetModel(const std::string& provider_slash_model) = 0;
};

class VariantSetter {
 public:
  virtual ~VariantSetter() = default;
  virtual void SetVariant(const std::string& variant) = 0;
};

class SidecarSecretHolder {
 public:
  virtual ~SidecarSecretHolder() = default;
  virtual std::string SidecarSecret() const = 0;
};

template <class Cap>
Cap* As(Harness* h) {
  return dynamic_cast<Cap*>(h);
}

// h has the sub-session capability and says its agent can start sub-agents.
inline bool CanStartSubagents(Harness* h) {
  auto* c = As<SubsessionControl>(h);
  return c != nullptr && c->CanStartSubagents();
}

}  // namespace dovrik::harness
