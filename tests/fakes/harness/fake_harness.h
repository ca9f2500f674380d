// The scripted producer of the tests: FakeHarness plays scripted runs, one per prompt, records
// every call and fails operations on demand (the engine's tests drive the code lane with it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/sessions.h"

namespace dovrik::fakes {

using harness::Context;
using harness::Event;
using harness::EventQueue;
using harness::Result;
using harness::Status;

struct ScriptedRun {
  std::vector<Event> Events;       // session ids are replaced on sending
  std::function<Status()> Apply;   // work done before the events are sent; may be empty
  std::optional<base::Error> Err;  // the prompt fails with it and nothing is sent
  bool NoBusy = false;             // no "session.busy" before the events
};

struct RecordedPrompt {
  std::string SessionID;
  std::string Prompt;
  bool operator==(const RecordedPrompt&) const = default;
};

struct RecordedReply {
  std::string SessionID;
  std::string RequestID;
  std::string Reply;
  bool operator==(const RecordedReply&) const = default;
};

struct RecordedSubPrompt {
  std::string SessionID;
  std::string Agent;
  std::string Text;
  bool Inherit = false;
  bool operator==(const RecordedSubPrompt&) const = default;
};

inline constexpr std::size_t kFakeQueueCapacity = harness::kSessionQueueCapacity;

class FakeHarness : public harness::Harness,
                    public harness::Steerer,
                    public harness::SubsessionMessenger {
 public:
  FakeHarness() = default;
  FakeHarness(const FakeHarness&) = delete;
  FakeHarness& operator=(const FakeHarness&) = delete;

  Result<std::string> CreateSession(const Context& ctx) override;
  Result<EventQueue> Subscribe(const Context& ctx, const std::string& session_id) override;
  Status Prompt(const Context& ctx, const std::string& session_id,
                const std::string& text) override;
  Status ReplyPermission(const Context& ctx, const std::string& session_id,
                         const std::string& request_id, const std::string& reply) override;
  Status Abort(const Context& ctx, const std::string& session_id) override;
  Result<std::string> SessionDirectory(const Context& ctx, const std::string& session_id) override;
  Status DeleteSession(const Context& ctx, const std::string& session_id) override;

  Status Steer(const Context& ctx, const std::string& session_id, const std::string& text) override;
  Status Notify(const Context& ctx, const std::string& session_id,
                const std::string& text) override;
  Status PromptSub(const Context& ctx, const std::string& session_id, const std::string& agent,
                   const std::string& text, bool inherit) override;

  // Appends one scripted run.
  void AddRun(std::vector<Event> events, std::function<Status()> apply = {},
              std::optional<base::Error> err = std::nullopt, bool no_busy = false);
  void AddRun(ScriptedRun run);

  // Read-outs (copies taken under the lock).
  std::vector<RecordedPrompt> Prompts() const;
  std::vector<std::string> AbortedSnapshot() const;
  std::vector<std::string> Deleted() const;
  std::vector<RecordedReply> Replies() const;
  std::vector<RecordedSubPrompt> SubPrompts() const;
  std::vector<RecordedPrompt> Notes() const;
  std::vector<RecordedPrompt> Steers() const;
  std::size_t PromptCount() const;
  std::size_t RunsLeft() const;

  // Configurable failures and answers.
  // Runs before each session is made (a slow agent); may block.
  void SetBeforeCreate(std::function<void()> fn);
  void SetDeleteErr(std::optional<base::Error> e);
  void SetReplyErr(std::optional<base::Error> e);
  void SetSessionDir(const std::string& session_id, const std::string& dir);
  void SetSessionDirErr(std::optional<base::Error> e);
  void SetSubPromptErr(std::optional<base::Error> e);
  void SetNotifyErr(std::optional<base::Error> e);
  void SetSteerErr(std::optional<base::Error> e);

  // Closes the session's queue, so its subscriptions see the stream end (a broken agent stream).
  void EndSession(const std::string& session_id);
  // Sends one event to the session's subscribers outside any scripted run (stamped with the
  // session unless the event carries one already); false for an unknown session.
  bool Inject(const std::string& session_id, Event ev);

 private:
  mutable std::mutex mu_;
  std::function<void()> before_create_;
  harness::SessionQueues sessions_;
  std::vector<ScriptedRun> runs_;
  std::vector<RecordedPrompt> prompts_;
  std::vector<std::string> aborted_;
  std::set<std::string> deleted_;
  std::optional<base::Error> delete_err_;
  std::vector<RecordedReply> replies_;
  std::optional<base::Error> reply_err_;
  std::map<std::string, std::string> session_dirs_;
  std::optional<base::Error> session_dir_err_;
  std::vector<RecordedSubPrompt> sub_prompts_;
  std::vector<RecordedPrompt> notes_;
  std::optional<base::Error> sub_prompt_err_;
  std::optional<base::Error> notify_err_;
  std::vector<RecordedPrompt> steers_;
  std::optional<base::Error> steer_err_;
};

std::unique_ptr<FakeHarness> NewFakeHarness();

}  // namespace dovrik::fakes
