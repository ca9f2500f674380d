// The places where the turn loop hands work to the engine's other parts: the producer's events
// and permission answers, sub-sessions and steering, the work-plan guard, attachments, always-on
// skills, waiting settings approvals and the assemble consultation. Engine::New fills each with
// the engine's own part except the assemble consultation, which an engine build adds through
// Engine::WithAssemble; Seams::Defaults fills a seam left empty with a stand-in that does nothing
// (always-on skills with the real reader).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "harness/event.h"
#include "harness/turn.h"
#include "model/records.h"
#include "model/rejects.h"
#include "skills/skill.h"

namespace dovrik::engine {

using base::Context;
using base::Result;
using base::Status;

// One file attached to a message. The PDF fields hold what the page extracted from a ".pdf".
struct Attachment {
  std::string name;  // as the user's side sent it; may hold a path
  std::string data;
  bool text = false;
  std::string extracted;     // page boundaries marked "--- p.N ---"
  std::string extract_note;  // "", "truncated", "failed" or "encrypted"
  std::int64_t pages = 0;
  std::int64_t text_chars = 0;
  std::vector<std::int64_t> pages_without_text;
  std::int64_t images = 0;
};

// The limits of one producer turn, as the loop hands them on to extra plan turns.
struct TurnLimits {
  int max_edits = 0;
  base::Duration max_wall{};
  base::Duration max_idle{};
};

// ---- producer events, streamed text and permission answers ----

// Assembles one producer turn's streamed text into entries.
class ProducerStream {
 public:
  virtual ~ProducerStream() = default;
  virtual void handle(const harness::Event& ev) = 0;
  // At least one message was written as entries during the turn.
  virtual bool committed() const = 0;
};

class ProducerEvents {
 public:
  virtual ~ProducerEvents() = default;
  virtual std::unique_ptr<ProducerStream> newProducerStream(model::Task& task,
                                                            model::Turn& turn) = 0;
  virtual void emitProducerEvent(const Context& turn_ctx, model::Task& task, model::Turn& turn,
                                 const harness::Event& ev) = 0;
  virtual void emitProducerDone(model::Task& task, model::Turn& turn,
                                const harness::TurnResult& result, bool committed) = 0;
  // Returns once every permission answerer started during the turn has finished.
  virtual void waitPermissionWork() = 0;
  // Drops the task's remembered "always" answers.
  virtual void forgetTaskPermissions(const std::string& task_id) = 0;
  // Whether an earlier "always" answer of the task covers the same question.
  virtual bool alwaysAllowed(const std::string&, const model::PermissionRequest&) { return false; }
  virtual void rememberAlways(const std::string&, const model::PermissionRequest&) {}
};

// ---- sub-sessions and steering ----

// The sub-session runs of one producer turn.
class SubRuns {
 public:
  virtual ~SubRuns() = default;
  virtual void handle(const Context& turn_ctx, const harness::Event& ev) = 0;
  virtual void closeOpen() = 0;
};

class Subsessions {
 public:
  virtual ~Subsessions() = default;
  // Whether sub-sessions are on for this turn.
  virtual bool applySubsessions(const Context& turn_ctx, model::Task& task, std::int64_t turn,
                                const std::string& session_id) = 0;
  // The rules of the task's policy applied to a session the loop does not run itself (the plan
  // guard's extra turns): (on, failed to apply).
  virtual std::pair<bool, bool> pushSubsessions(const Context&, const model::Task&,
                                                const std::string&) {
    return {false, false};
  }
  virtual std::string subsessionNote(const model::Task& task) = 0;
  virtual std::unique_ptr<SubRuns> newSubRuns(model::Task& task, model::Turn& turn) = 0;
  virtual void openSteer(const std::string& task_id, const std::string& session_id,
                         std::int64_t turn) = 0;
  virtual void closeSteer(const std::string& task_id) = 0;
};

// ---- work-plan guard ----

// The guard of one turn.
class PlanGuard {
 public:
  virtual ~PlanGuard() = default;
  virtual void begin() = 0;
  virtual void saw(const harness::Event& ev) = 0;
  // The prompt with the guard's note.
  virtual std::string withPlanNote(const std::string& prompt) = 0;
};

struct PlanTurnArgs {
  const Context* ctx = nullptr;
  model::Task* task = nullptr;
  model::Turn* turn = nullptr;
  std::string session_id;
  SubRuns* sub_runs = nullptr;
  TurnLimits limits;
  harness::PendingWorkProbe pending;
  model::RejectChannels rejects;
};

class PlanGuards {
 public:
  virtual ~PlanGuards() = default;
  virtual bool planExempt(const model::Task& task) = 0;
  // None when the folder has no active plan.
  virtual std::unique_ptr<PlanGuard> planGuard(const model::Task& task) = 0;
  virtual void planBefore(PlanGuard& guard, const PlanTurnArgs& args,
                          const std::string& plan_text) = 0;
  virtual void planAfter(PlanGuard& guard, const PlanTurnArgs& args) = 0;
  virtual void planAbandoned(PlanGuard& guard) = 0;
  // The task still holds a box of the plan.
  virtual bool holdsBox(const model::Task& task) = 0;
};

// ---- attachments ----

struct SavedAttachments {
  // One per attachment, in order: where it was saved, relative to the work folder; empty when it
  // was not saved. By position, so two attachments with one name keep both copies.
  std::vector<std::string> paths;
  // Likewise: why an attachment was left unsaved, for the user; empty for a saved one.
  std::vector<std::string> unsaved;
};

class Attachments {
 public:
  virtual ~Attachments() = default;
  virtual Result<SavedAttachments> save(const Context& ctx,
                                        const std::vector<Attachment>& attachments) = 0;
  // The text with the attachments' blocks added for the model.
  virtual std::string augment(const std::string& text, const std::vector<Attachment>& attachments,
                              const SavedAttachments& saved) = 0;
};

// ---- always-on skills ----

class AlwaysSkills {
 public:
  virtual ~AlwaysSkills() = default;
  // The always-on skills rendered for the prompt; empty when there are none.
  virtual std::string renderAlwaysSkills(const std::vector<skills::Skill>& skills) = 0;
};

// ---- settings approvals waiting for the user ----

class Approvals {
 public:
  virtual ~Approvals() = default;
  virtual int pendingApprovals() = 0;
  // Fires when the count may have changed; may be null.
  virtual base::EventPtr approvalsChanged() = 0;
};

// ---- assemble consultation ----

class AssembleRun {
 public:
  virtual ~AssembleRun() = default;
  // The paragraph that tells the leading model about the collaboration.
  virtual std::string prompt() = 0;
  virtual void setTurn(std::int64_t turn) = 0;
  // Collaborator workers still running.
  virtual int workersRunning() = 0;
  virtual harness::PendingWork pendingWork() = 0;
};

// One assignment to a collaborator, as the lead model's `assemble_consult` call gives it. Absent
// tools mean the default read and search set; an empty list offers none.
struct AssembleRequest {
  std::string run_id;
  std::string model;
  std::string role;
  std::string question;
  std::string context;
  std::string reasoning_effort;
  std::optional<std::vector<std::string>> tools;
  std::vector<std::string> write_paths;
};
// The arguments of an `assemble_consult` call; members the record does not name are ignored.
Result<AssembleRequest> DecodeAssembleRequest(std::string_view raw);

inline constexpr char kAssembleNotInCodeTask[] = "현재 코드 작업에서 어셈블이 켜져 있지 않습니다";

class Assemble {
 public:
  virtual ~Assemble() = default;
  virtual Status ValidateAssemble(const std::optional<model::AssembleConfig>& config,
                                  const std::string& model_id, const std::string& lane) = 0;
  // No run (and no error) unless the task's setting is enabled.
  virtual Result<std::shared_ptr<AssembleRun>> beginAssemble(const Context& ctx, model::Task& task,
                                                             const std::string& user_text,
                                                             std::int64_t turn) = 0;
  virtual Result<std::string> kickoffAssemble(const Context& ctx, model::Task& task,
                                              AssembleRun& run, const std::string& instruction) = 0;
  virtual Result<std::string> publishAssemble(const Context& ctx, model::Task& task,
                                              AssembleRun& run) = 0;
  virtual void endAssemble(model::Task& task, AssembleRun* run) = 0;
  // The chat lane's `assemble_consult` call: the worker's handoff, with the publication that
  // followed it.
  virtual Result<std::string> consultChat(const Context&, model::Task&, AssembleRun&,
                                          std::string_view) {
    return base::Fail(base::Error("어셈블 실행이 만료되었습니다"));
  }
  // The coding agent's `assemble_consult` call against the active code-lane run; nothing is
  // published until the turn ends.
  virtual Result<std::string> ConsultAssemble(const Context&, const AssembleRequest&) {
    return base::Fail(base::Error(kAssembleNotInCodeTask));
  }
  // files followed by the run's published paths it does not hold yet.
  virtual std::vector<std::string> assembleCreatedFiles(AssembleRun*,
                                                        std::vector<std::string> files) {
    return files;
  }
};

// Every seam, each set to its default unless given.
struct Seams {
  std::shared_ptr<ProducerEvents> producer;
  std::shared_ptr<Subsessions> subsessions;
  std::shared_ptr<PlanGuards> plans;
  std::shared_ptr<engine::Attachments> attachments;
  std::shared_ptr<AlwaysSkills> always_skills;
  std::shared_ptr<engine::Approvals> approvals;
  std::shared_ptr<engine::Assemble> assemble;

  // Fills every empty seam with its default.
  static Seams Defaults(Seams given = {});
};

}  // namespace dovrik::engine
