// The producer when no real agent can run: every prompt appends a line to DOVRIK_DEMO.md in the
// work folder and answers with a short fixed turn (a tool call, a file edit, a message with a
// completion report, idle), so that code-lane turns run with no model behind them.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "harness/harness.h"
#include "harness/sessions.h"

namespace dovrik::harness {

inline constexpr const char* kDemoFile = "DOVRIK_DEMO.md";

class DemoHarness : public Harness, public Steerer, public SubsessionMessenger {
 public:
  explicit DemoHarness(std::filesystem::path repo_dir);
  DemoHarness(const DemoHarness&) = delete;
  DemoHarness& operator=(const DemoHarness&) = delete;

  Result<std::string> CreateSession(const Context& ctx) override;
  Result<EventQueue> Subscribe(const Context& ctx, const std::string& session_id) override;
  Status Prompt(const Context& ctx, const std::string& session_id,
                const std::string& text) override;
  // Accepted and forgotten: the demo asks no questions.
  Status ReplyPermission(const Context& ctx, const std::string& session_id,
                         const std::string& request_id, const std::string& reply) override;
  // Nothing runs between prompts, so there is nothing to stop.
  Status Abort(const Context& ctx, const std::string& session_id) override;
  // Always empty.
  Result<std::string> SessionDirectory(const Context& ctx, const std::string& session_id) override;
  // Always ErrHarnessUnavailable: a demo session is kept for a later attempt.
  Status DeleteSession(const Context& ctx, const std::string& session_id) override;

  // Accepted and dropped.
  Status Steer(const Context& ctx, const std::string& session_id, const std::string& text) override;
  Status Notify(const Context& ctx, const std::string& session_id,
                const std::string& text) override;
  Status PromptSub(const Context& ctx, const std::string& session_id, const std::string& agent,
                   const std::string& text, bool inherit) override;

 private:
  std::filesystem::path repoDir_;
  SessionQueues sessions_;
  std::mutex demo_mu_;
  int turn_ = 0;  // prompts taken, over all sessions
};

std::unique_ptr<DemoHarness> NewDemoHarness(std::filesystem::path repo_dir);

}  // namespace dovrik::harness
