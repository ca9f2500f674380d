// The task engine of one engine build: starts and continues code tasks and drives the coding agent
// turn after turn (prompt, checkpoint, hard checks, decision, human gate), reporting every step as
// entries through its sink.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "chat/chat.h"
#include "checkpoint/checkpoint.h"
#include "config/config.h"
#include "engine/manage.h"
#include "engine/prompts.h"
#include "engine/seams.h"
#include "engine_api/sink.h"
#include "hardeval/hardeval.h"
#include "harness/harness.h"
#include "harness/turn.h"
#include "model/records.h"
#include "model/rejects.h"
#include "model/run_error.h"
#include "redact/redact.h"
#include "skills/skill.h"
#include "toollive/toollive.h"
#include "tools/documents.h"
#include "tools/web.h"

namespace dovrik::engine {

using Sink = engine_api::Sink;

// How the engine asks the user. Both calls block until the user answers or ctx ends.
struct GateAnswer {
  model::HumanChoice choice;
  std::string note;
};

class HumanGate {
 public:
  virtual ~HumanGate() = default;
  // "accept", "revise" or "end", with the user's note.
  virtual Result<GateAnswer> Decide(const Context& ctx, const std::string& task_id,
                                    const model::HumanReason& reason, std::int64_t turn) = 0;
  // "once", "always" or "reject".
  virtual Result<model::HumanChoice> DecidePermission(const Context& ctx,
                                                      const std::string& task_id,
                                                      const model::PermissionRequest& req) = 0;
};

// An account sign-in is missing; found in an error's chain with As<LoginRequired>().
struct LoginRequired {
  std::string Reason;
  std::string Message() const;
};
base::Error NewLoginRequired(std::string reason);

// A box of the plan handed to an ended sub-session.
struct DelegatedBox {
  std::string box_id;
  std::string box_title;
  std::string comment;
  std::string task_id;
  std::string task_title;
  std::string sub_state;
};

// The engine's view of a folder's work plan.
class PlanBook {
 public:
  virtual ~PlanBook() = default;
  virtual bool Active(const std::string& folder) = 0;
  virtual int Boxes(const std::string& folder) = 0;
  virtual std::int64_t Seq(const std::string& folder) = 0;
  virtual std::int64_t ClaimSeq(const std::string& folder, const std::string& session) = 0;
  virtual std::int64_t ReportSeq(const std::string& folder, const std::string& session) = 0;
  // (id, title) of the box the session holds.
  virtual std::optional<std::pair<std::string, std::string>> Held(const std::string& folder,
                                                                  const std::string& session) = 0;
  virtual Result<std::string> AutoClaim(const std::string& folder, const std::string& session,
                                        const std::string& text) = 0;
  virtual Result<bool> AutoNote(const std::string& folder, const std::string& session,
                                const std::string& note) = 0;
  virtual std::optional<std::pair<std::string, std::string>> Delegate(const std::string& folder,
                                                                      const std::string& caller,
                                                                      const std::string& child,
                                                                      const std::string& text) = 0;
  virtual std::vector<DelegatedBox> Delegated(const std::string& folder,
                                              const std::string& caller) = 0;
};

// Web search (the chat lane's and the workers').
using tools::SearchClient;
using tools::SearchResponse;
using tools::SearchResult;

// Hosted document rendering.
using tools::DocRenderer;
using tools::DocSessionAware;
using tools::RenderedDocument;

// The weekly plan credits.
class PlanBudgetSource {
 public:
  virtual ~PlanBudgetSource() = default;
  virtual Result<model::PlanUsageBudget> PlanUsageBudget(const Context& ctx) = 0;
};

struct SubAgent {
  std::string Name;
  std::string ModelID;
  std::string Label;
};

struct Options {
  config::LoopPolicy Policy;
  std::vector<hardeval::Check> Checks;
  std::function<std::vector<skills::Skill>()> Skills;
  bool ManageSettings = false;
  std::function<void(const std::string&)> OnSettingsChanged;
  std::string UserCallname;
  std::string UserInstructions;
  std::function<std::pair<std::string, std::string>()> UserProfile;
  // Where the local API reports a refused call of the coding agent; every turn watches them.
  model::RejectChannels Rejects;
  // A turn's caps on model requests and on cost (US dollars), read as each turn starts; none or
  // 0: the defaults.
  std::function<std::pair<std::int64_t, double>()> TurnCaps;
  // What a task may cost (US dollars) between two says of the user, read as each turn starts;
  // none or 0: the default.
  std::function<double()> TaskCostCap;
  std::function<Status(const Context&)> Preflight;
  std::function<std::int64_t(const std::string&)> ContextLimit;
  std::shared_ptr<PlanBook> Plans;
  redact::SecretsSource Secrets;
  // The coding agent may still be coming up: a code task then waits for it (ProducerReady, whose
  // error ends the task) and says so while it waits. None: the producer is always there.
  std::function<bool()> ProducerStarting;
  std::function<Status(const Context&)> ProducerReady;
  // How many times the agent's supervisor started it again (a start standing still is ended and
  // started anew), so that the wait says which it is. None: never known.
  std::function<int()> ProducerRestarts;
  // How often a task still waiting for the agent to come up tells the user it is.
  std::chrono::milliseconds ProducerStillStartingEvery = std::chrono::minutes(1);
};

// "git 이 없어 작업 폴더를 되돌릴 수 없어요", compared by identity.
const base::Error& ErrNoGitRewind();
// Nothing of the task can be steered right now; compared by identity.
const base::Error& ErrSteerUnavailable();

class engineSubsessions;

// Arguments of RunTask.
struct TaskStart {
  std::string id;  // empty: a new one is made
  std::string instruction;
  model::Mode mode;
  std::string model;
  std::string reasoning;
  std::vector<Attachment> attachments;
  std::optional<model::AssembleConfig> assemble;
  std::optional<model::SubsessionConfig> subsessions;
  std::string bootstrap_prompt;
};

// Arguments of ContinueTask besides the task.
struct TaskFollowUp {
  std::string text;
  std::string model;
  std::string reasoning;
  model::Mode mode;
  std::string recap;
  std::vector<Attachment> attachments;
  std::optional<model::SubsessionConfig> subsessions;
};

// Arguments of RunChat.
struct ChatStart {
  std::string id;  // empty: a new one is made
  std::string text;
  std::string model;
  std::string reasoning;
  std::vector<Attachment> attachments;
  std::optional<model::AssembleConfig> assemble;
};

class Engine;

// Arguments of Continue: a further message to a stored chat or code task.
struct ContinueRequest {
  model::Task task;  // the stored record, read once the run slot was taken
  std::string text;
  std::string model;      // empty: the task's
  std::string reasoning;  // empty: the task's
  model::Mode mode;
  std::optional<model::AssembleConfig> assemble;  // none: the task's
  std::optional<model::SubsessionConfig> subsessions;
  std::vector<Attachment> attachments;
  // Where the task's log and its sub-sessions are read and their records written; must be given.
  std::shared_ptr<engine_api::TaskRecords> records;
  // The work folder of the current engine build ("" when unknown).
  std::string current_folder;
  // Moves the engine build to folder (a code task goes on in the folder it was made in), on the
  // run's thread: the engine the run goes on with (null: this one), or an error once the user was
  // told why. None: this build cannot move.
  using SwitchFolder = std::function<Result<std::shared_ptr<Engine>>(const model::Task& task,
                                                                     const std::string& folder)>;
  SwitchFolder switch_folder;
  // Lays an empty work plan in a code task's folder that has none; none when not asked for.
  std::function<void(const std::string& folder)> ensure_plan;
};

// Continue's refusal of the work folder of the task (gone, or out of this build's reach), as
// against a refused setting; found in the error with As<FolderRefused>().
struct FolderRefused {};

// What is left of an accepted follow-up, to run on the run's own thread.
using ContinueRun = std::function<void(const Context&)>;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // ckpt may be null (no checkpoints); gate and sink must be given.
  static std::shared_ptr<Engine> New(Options opts, std::shared_ptr<harness::Harness> hrn,
                                     std::shared_ptr<const hardeval::Runner> hard,
                                     std::shared_ptr<checkpoint::Checkpointer> ckpt,
                                     std::string repo_dir, std::shared_ptr<HumanGate> gate,
                                     std::shared_ptr<Sink> sink);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Engine& WithChatModels(std::shared_ptr<const chat::Registry> reg);
  Engine& WithCodeModels(std::map<std::string, std::string> models, std::string default_model);
  Engine& WithSearch(std::shared_ptr<SearchClient> search);
  Engine& WithDocRenderer(std::shared_ptr<DocRenderer> renderer);
  Engine& WithPlanBudgetSource(std::shared_ptr<PlanBudgetSource> source);
  Engine& WithSubAgents(std::vector<SubAgent> agents);
  Engine& WithSubBackground(bool on);
  // The engine's other parts; empty members keep the current producer events, sub-sessions and
  // attachments, and the defaults for the rest.
  Engine& WithSeams(Seams seams);

  // Sets the assemble consultation alone, keeping the other seams.
  Engine& WithAssemble(std::shared_ptr<Assemble> assemble);
  // The coding agent's `assemble_consult` call, through the tool endpoint.
  Result<std::string> ConsultAssemble(const Context& ctx, const AssembleRequest& req);

  // Checks an assemble setting for a lane ("code", or any other kind for the chat lane).
  Status ValidateAssemble(const std::optional<model::AssembleConfig>& config,
                          const std::string& model_id, const std::string& kind);

  // Runs a new code task on the caller's thread until it ends.
  Result<model::Task> RunTask(const Context& ctx, const TaskStart& start);
  // A further message to a stored task, checked and prepared on the caller's thread: the assemble
  // setting, the chat's history or, for a code task, its work folder, its plan and the recap of
  // its log. A refusal starts nothing (FolderRefused for the folder); what is left runs on the
  // run's thread (ContinueChat or, after closing stale sub-sessions, ContinueTask).
  Result<ContinueRun> Continue(const Context& ctx, ContinueRequest in);
  // Continues an existing code task with a new instruction (Continue checked its assemble setting).
  Result<model::Task> ContinueTask(const Context& ctx, model::Task task, const TaskFollowUp& in);

  // The chat lane: answers the first message of a new chat task, or a further one with the
  // history rebuilt from the task's entries (BuildChatHistory; Continue checked its assemble
  // setting).
  Result<model::Task> RunChat(const Context& ctx, const ChatStart& start);
  Status ContinueChat(const Context& ctx, model::Task& task,
                      const std::vector<chat::Message>& history, const std::string& text,
                      const std::vector<Attachment>& attachments);
  // An implementation brief for the code lane written from the conversation so far.
  Result<std::string> Brief(const Context& ctx, const std::vector<chat::Message>& messages,
                            const std::string& model_id);

  // The ids that could not be deleted.
  std::vector<std::string> DeleteProducerSessions(const Context& ctx,
                                                  const std::vector<std::string>& ids);
  Result<std::string> SessionDirectory(const Context& ctx, const std::string& session_id);
  // The ref that keeps the folder as it was before, "" when nothing beyond HEAD needed keeping.
  Result<std::string> RewindWorkspace(const Context& ctx, const std::string& checkpoint);
  // Whether git checkpoints can be taken and rewound to in the work folder.
  bool checkpointsAvailable() const;
  // Whether the coding agent is still coming up.
  bool producerStarting() const;

  // A further instruction for the producer turn of the task that runs right now: success or
  // ErrSteerUnavailable, or the agent's failure.
  Status SteerTask(const Context& ctx, const std::string& task_id, const std::string& text);
  // The user's stop of a running sub-session.
  Status StopSubsession(const Context& ctx, const model::Task& child,
                        const std::string& parent_session_id);
  // A further instruction for a sub-session; parent may be null.
  Status SendToSubsession(const Context& ctx, const model::Task* parent, const model::Task& child,
                          const std::string& text);
  // Tells the parent's session that the child stopped; success when there is nobody to tell.
  Status NoteSubStopped(const Context& ctx, const std::string& parent_session_id,
                        const model::Task& child, const std::string& reason);
  // The coding agent is still migrating its storage.
  bool ProducerMigrating();
  // `CreateDocument`: a Word or PowerPoint file in the engine's work folder, rendered by the
  // hosted service when a spec is given and a session exists, else by the local writers.
  Result<tools::DocumentResult> CreateDocument(std::string_view path, std::string_view markdown,
                                               std::string_view title, std::string_view spec);
  // `WebSearch`: the coding agent's search; the answer and ranked results as one text.
  Result<std::string> WebSearch(const Context& ctx, std::string_view query, int max_results);

  // `ManageEnabled`: settings management is on, a gate can ask the user and the skill library's
  // folder is known.
  bool ManageEnabled() const;
  // `ManageTool`: one call of a settings-change tool for the task (empty: no run in progress).
  ManageResult ManageTool(const Context& ctx, const std::string& task_id, std::string_view name,
                          std::string_view args);
  // `MCPStatus`: the MCP servers as the coding agent reports them; nullopt (and no error) when it
  // cannot report.
  Result<std::optional<std::map<std::string, harness::MCPServerStatus>>> MCPStatus(
      const Context& ctx);

  // ---- the helpers every part of the engine records through ----
  void emit(const model::Task& task, std::int64_t turn, const model::Lane& lane,
            const model::EntryType& type, const auto& payload) {
    emitEncoded(task, turn, lane, type, base::Marshal(payload));
  }
  void marker(const model::Task& task, std::int64_t turn, const std::string& kind,
              const std::string& detail);
  // Names on the turn the large files the last checkpoint left out, when there are any.
  void noteLeftOut(const model::Task& task, std::int64_t turn);
  // A marker that shows a classified error; failTask then leaves that error unrepeated.
  void errorMarker(const model::Task& task, std::int64_t turn, const std::string& kind,
                   const std::string& detail, const model::RunError& err);
  // Notes that a marker already showed err to the user.
  void noteErrorShown(const std::string& task_id, const model::RunError& err);
  void update(model::Task& task);
  class PreparingWatch;
  // Waits for the coding agent (Options::ProducerReady), marking the wait on the task's turn.
  Status awaitProducer(const Context& ctx, model::Task& task, std::int64_t turn);
  model::Task finishTask(model::Task& task, const model::TaskOutcome& outcome);
  // The error's marker goes into `turn`, by default the last recorded one; a follow-up that fails
  // before its first turn passes the turn its instruction was recorded in.
  base::Error failTask(model::Task& task, const base::Error& err, std::int64_t turn = -1);
  std::pair<std::string, std::string> userProfile() const;
  void applyCodeModel(model::Task& task);

  Sink& sink() { return *sink_; }
  HumanGate& gate() { return *gate_; }
  ProducerEvents& producer() { return *seams_.producer; }
  Subsessions& subsessions() { return *seams_.subsessions; }
  const Options& options() const { return opts_; }
  harness::Harness* harness() { return hrn_.get(); }
  toollive::Tracker* live() { return live_.get(); }
  const std::string& repoDir() const { return repo_dir_; }
  const std::map<std::string, std::string>& codeModels() const { return code_models_; }
  const std::vector<SubAgent>& subAgents() const { return sub_agents_; }
  bool subBackground() const { return sub_background_; }
  // Null without chat models.
  const chat::Registry* chatModels() const { return chat_reg_.get(); }
  // Null without a search client.
  SearchClient* searchClient() const { return search_.get(); }
  // Null without a plan budget source.
  PlanBudgetSource* planBudgetSource() const { return plan_budget_.get(); }
  const std::string& codeDefaultModel() const { return code_default_; }
  model::Time now() const { return now_(); }

 private:
  Engine() = default;

  struct LoopArgs {
    std::string session_id;
    std::string first_prompt;
    std::set<std::string> passing;
    std::string base;
    std::int64_t offset = 0;
    std::string user_text;
  };
  Result<model::Task> runLoop(const Context& ctx, model::Task& task, LoopArgs args);
  harness::PendingWorkProbe pendingWork(AssembleRun* run);
  void emitEncoded(const model::Task& task, std::int64_t turn, const model::Lane& lane,
                   const model::EntryType& type, const Result<std::string>& payload);
  std::vector<std::string> attachmentNames(const std::vector<Attachment>& a) const;

  // The chat lane (chat_lane.cpp).
  friend class ChatLane;
  // The code-lane turn loop (loop.cpp).
  friend class TurnLoop;
  // The settings-change tools (manage.cpp).
  friend class Manage;

  Options opts_;
  std::shared_ptr<harness::Harness> hrn_;
  std::shared_ptr<const hardeval::Runner> hard_;
  std::shared_ptr<checkpoint::Checkpointer> ckpt_;
  std::string repo_dir_;
  std::shared_ptr<HumanGate> gate_;
  std::shared_ptr<Sink> sink_;
  std::function<model::Time()> now_;
  std::shared_ptr<const chat::Registry> chat_reg_;
  std::map<std::string, std::string> code_models_;
  std::string code_default_;
  std::shared_ptr<SearchClient> search_;
  std::shared_ptr<DocRenderer> doc_renderer_;
  std::shared_ptr<PlanBudgetSource> plan_budget_;
  std::vector<SubAgent> sub_agents_;
  bool sub_background_ = false;
  std::shared_ptr<toollive::Tracker> live_;
  Seams seams_;
  std::shared_ptr<engineSubsessions> subs_;
  std::shared_ptr<approvalTracker> approvals_ = std::make_shared<approvalTracker>();

  // Steers sent to a new task before its first turn opened, by task: the first turn's prompt
  // carries them. A task is here only from its start until that turn is composed.
  std::mutex steer_mu_;
  std::map<std::string, std::vector<std::string>> early_steers_;
  // One marker per attachment that could not be saved, naming it and why.
  void noteUnsavedAttachments(model::Task& task, std::int64_t turn,
                              const std::vector<Attachment>& attachments,
                              const SavedAttachments& saved);
  void openEarlySteers(const std::string& task_id);
  std::vector<std::string> takeEarlySteers(const std::string& task_id);

  // Classified errors a marker already showed, per task, until the task's run ends.
  std::mutex shown_mu_;
  std::map<std::string, std::vector<model::RunError>> shown_;
};

// "%d/%d" of the next automatic advance against the cap; empty without a cap.
std::string autoAdvanceDetail(const model::Task& task, std::int64_t offset, std::int64_t cap);
bool capReached(const model::Task& task, std::int64_t offset, std::int64_t cap);
// The names of the passing checks of the last turn with a check result.
std::set<std::string> lastPassedSet(const model::Task& task);
// Decodes a JSON payload; an empty one fails with "empty payload".
template <class T>
Status decode(const std::string& payload, T& out) {
  if (payload.empty()) return base::Fail(base::Error("empty payload"));
  return base::UnmarshalInto(payload, out);
}

}  // namespace dovrik::engine
