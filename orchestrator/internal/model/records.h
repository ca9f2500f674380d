// The records every module of the orchestrator exchanges. Their JSON is an external format (the
// history files, the local API, the event stream): keys, key order and the "left out when empty"
// rules below are fixed. Encode with base::Marshal (Go-compatible text), decode with
// base::Unmarshal; both go through the to_json/from_json declared here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "model/entry.h"
#include "model/run_error.h"
#include "model/time.h"

namespace dovrik::model {

// Kind: the lane of a task.
using Kind = std::string;
inline constexpr char KindChat[] = "chat";
inline constexpr char KindCode[] = "code";

// Mode: the code lane's gate mode.
using Mode = std::string;
inline constexpr char ModeAuto[] = "auto";
inline constexpr char ModeAccept[] = "accept";

// DoneClass: how a producer turn ended; empty while it runs.
using DoneClass = std::string;
inline constexpr char DoneComplete[] = "complete";
inline constexpr char DonePremature[] = "premature";
inline constexpr char DoneForcedIncomplete[] = "forced-incomplete";
inline constexpr char DoneError[] = "error";

// TurnVerdict: the decision on a finished turn.
using TurnVerdict = std::string;
inline constexpr char VerdictApproved[] = "approved";
inline constexpr char VerdictRevise[] = "revise";

// TaskOutcome: the final outcome of a task.
using TaskOutcome = std::string;
inline constexpr char OutcomePending[] = "pending";
inline constexpr char OutcomeApproved[] = "approved";
inline constexpr char OutcomeForcedApproved[] = "forced-approved";
inline constexpr char OutcomeUnapproved[] = "unapproved";

// HumanReason: why the user is asked.
using HumanReason = std::string;
inline constexpr char ReasonAcceptGate[] = "accept-gate";
inline constexpr char ReasonCapFallback[] = "cap-fallback";
inline constexpr char ReasonPermission[] = "permission";

// HumanChoice: the user's answer.
using HumanChoice = std::string;
inline constexpr char ChoiceAccept[] = "accept";
inline constexpr char ChoiceRevise[] = "revise";
inline constexpr char ChoiceEnd[] = "end";
inline constexpr char ChoiceOnce[] = "once";
inline constexpr char ChoiceAlways[] = "always";
inline constexpr char ChoiceReject[] = "reject";

// SubState: state of a sub-session task.
using SubState = std::string;
inline constexpr char SubRunning[] = "running";
inline constexpr char SubDone[] = "done";
inline constexpr char SubFailed[] = "failed";
inline constexpr char SubStopped[] = "stopped";

// ActivityStatus: state of one activity.
using ActivityStatus = std::string;
inline constexpr char ActivityRunning[] = "running";
inline constexpr char ActivityDone[] = "done";
inline constexpr char ActivityFailed[] = "failed";

// Marker kinds of engine-marker entries.
inline constexpr char MarkerTurnStart[] = "turn-start";
inline constexpr char MarkerTurnRetry[] = "turn-retry";
inline constexpr char MarkerBaseline[] = "baseline";
inline constexpr char MarkerCheckpoint[] = "checkpoint";
inline constexpr char MarkerRollback[] = "rollback";
inline constexpr char MarkerDemoted[] = "demoted";
inline constexpr char MarkerAutoAdvance[] = "auto-advance";
inline constexpr char MarkerHumanGate[] = "human-gate";
inline constexpr char MarkerTaskDone[] = "task-done";
inline constexpr char MarkerTaskError[] = "task-error";
inline constexpr char MarkerProducerError[] = "producer-error";
inline constexpr char MarkerProducerPremature[] = "producer-premature";
inline constexpr char MarkerProducerCapped[] = "producer-capped";
inline constexpr char MarkerProducerNoChange[] = "producer-no-change";
inline constexpr char MarkerLoginRequired[] = "login-required";
inline constexpr char MarkerPermissionAllowed[] = "permission-allowed";
inline constexpr char MarkerPermissionDenied[] = "permission-denied";
inline constexpr char MarkerPermissionFailed[] = "permission-failed";
inline constexpr char MarkerPlanStartMissing[] = "plan-start-missing";
inline constexpr char MarkerPlanReportMissing[] = "plan-report-missing";
inline constexpr char MarkerSubsessionOff[] = "subsession-off";
inline constexpr char MarkerAssemblePlanning[] = "assemble-planning";
inline constexpr char MarkerAssembleWorking[] = "assemble-working";
inline constexpr char MarkerAssembleSettling[] = "assemble-settling";
inline constexpr char MarkerAssembleIntegration[] = "assemble-integration";
inline constexpr char MarkerAssembleNotice[] = "assemble-notice";
inline constexpr char MarkerChatNotice[] = "chat-notice";
// An attachment of the user's message left unsaved, with why (the whole reason, for the user).
inline constexpr char MarkerAttachmentUnsaved[] = "attachment-unsaved";
inline constexpr char MarkerChatError[] = "chat-error";
// A chat reply the user stopped (a stop is no failure).
inline constexpr char MarkerChatStopped[] = "chat-stopped";
inline constexpr char MarkerWorkspaceSwitchFailed[] = "workspace-switch-failed";

// Keys: prompt, completion, cache_hit (all always written).
struct TokenUsage {
  std::int64_t prompt = 0;
  std::int64_t completion = 0;
  std::int64_t cache_hit = 0;
  bool operator==(const TokenUsage&) const = default;
  TokenUsage& operator+=(const TokenUsage& u) {
    prompt += u.prompt;
    completion += u.completion;
    cache_hit += u.cache_hit;
    return *this;
  }
};

// Keys: reason, choice, note (left out when empty).
struct HumanDecision {
  HumanReason reason;
  HumanChoice choice;
  std::string note;
  bool operator==(const HumanDecision&) const = default;
};

// Keys: summary, changed_files, done, assumptions.
struct CompletionReport {
  std::string summary;
  std::vector<std::string> changed_files;
  bool done = false;
  std::vector<std::string> assumptions;
  bool operator==(const CompletionReport&) const = default;
};

// Keys: name, cmd, pass, output.
struct CheckResult {
  std::string name;
  std::string cmd;
  bool pass = false;
  std::string output;
  bool operator==(const CheckResult&) const = default;
};

// Keys: pass, regression, checks.
struct ExecResult {
  bool pass = false;
  bool regression = false;
  std::vector<CheckResult> checks;
  bool operator==(const ExecResult&) const = default;
};

// Keys: disabled, deny (both left out when empty).
struct SubsessionConfig {
  bool disabled = false;
  std::vector<std::string> deny;
  bool operator==(const SubsessionConfig&) const = default;
};
// True when the task has no setting or the setting does not disable sub-sessions.
bool Allowed(const std::optional<SubsessionConfig>& c);
// True when the task has a setting and model_id is in its deny list (exact comparison).
bool Denies(const std::optional<SubsessionConfig>& c, std::string_view model_id);

// Keys: enabled, then models, max_calls, max_cost_usd, max_week_percent, max_plan_percent (left
// out when empty).
struct AssembleConfig {
  bool enabled = false;
  std::vector<std::string> models;
  std::int64_t max_calls = 0;
  double max_cost_usd = 0;
  double max_week_percent = 0;
  double max_plan_percent = 0;
  bool operator==(const AssembleConfig&) const = default;
};

// Keys: kind, detail (left out when empty), error (left out when absent).
struct MarkerPayload {
  std::string kind;
  std::string detail;
  std::optional<RunError> error;
  bool operator==(const MarkerPayload&) const = default;
};

// Keys: text, files (left out when empty).
struct AssistantMessagePayload {
  std::string text;
  std::vector<std::string> files;
  bool operator==(const AssistantMessagePayload&) const = default;
};

// Keys: brief.
struct ImplementProposalPayload {
  std::string brief;
  bool operator==(const ImplementProposalPayload&) const = default;
};

// Which lists a "user-instruction" entry carries even when empty, then written as null: a steer
// carries neither, a code-lane message the names, a chat message the names and the saved paths.
// A list that holds something is always written.
enum class InstructionLists { kNone, kNames, kNamesAndPaths };

// Payload of "user-instruction": text, then attachments and attachment_paths as lists says.
struct UserInstructionPayload {
  std::string text;
  std::vector<std::string> attachments;
  std::vector<std::string> attachment_paths;
  InstructionLists lists = InstructionLists::kNone;
  bool operator==(const UserInstructionPayload&) const = default;
};

// Payload of "producer-reasoning": text.
struct ReasoningPayload {
  std::string text;
  bool operator==(const ReasoningPayload&) const = default;
};

// Keys: added, removed, new_file.
struct FileStat {
  std::int64_t added = 0;
  std::int64_t removed = 0;
  bool new_file = false;
  bool operator==(const FileStat&) const = default;
};

// Keys: task_id, title, then model, agent, instruction, result, result_truncated, error, stopped
// (left out when empty).
struct SubSessionRef {
  std::string task_id;
  std::string title;
  std::string model;
  std::string agent;
  std::string instruction;
  std::string result;
  bool result_truncated = false;
  std::string error;
  bool stopped = false;
  bool operator==(const SubSessionRef&) const = default;
};

// Keys: kind, detail, status, then (left out when empty) report, path, before, before_truncated,
// stats, tool, group, full, duration_ms, exit (written whenever known, 0 included), lines,
// call_id, args, sub.
struct ActivityPayload {
  std::string kind;
  std::string detail;
  ActivityStatus status;
  bool report = false;
  std::string path;
  std::string before;
  bool before_truncated = false;
  std::optional<FileStat> stats;
  std::string tool;
  std::string group;
  std::string full;
  std::int64_t duration_ms = 0;
  std::optional<std::int64_t> exit;
  std::int64_t lines = 0;
  std::string call_id;
  std::string args;
  std::optional<SubSessionRef> sub;
  bool operator==(const ActivityPayload&) const = default;
};

// Keys: diff_ref, diff (left out when empty), files (left out when empty).
struct ArtifactPayload {
  std::string diff_ref;
  std::string diff;
  std::vector<std::string> files;
  bool operator==(const ArtifactPayload&) const = default;
};

// Keys: worker_id, model, role, result, staged_files, tool_failures, publication.
struct AssembleHandoff {
  std::string worker_id;
  std::string model;
  std::string role;
  std::string result;
  std::vector<std::string> staged_files;
  std::vector<std::string> tool_failures;
  std::string publication;
  bool operator==(const AssembleHandoff&) const = default;
};

// One state of an assemble model call, worker step or handoff. Always written: call_id, leader,
// model, label, source, role, status, question, usage; cost_usd is written whenever set (0
// included); the rest is left out when empty.
struct AssemblePayload {
  std::string call_id;
  std::string leader;
  std::string model;
  std::string label;
  std::string source;
  std::string role;
  std::string status;
  std::string question;
  std::string text;
  TokenUsage usage;
  std::optional<double> cost_usd;
  std::string requested_model;
  std::string phase;
  std::string error_code;
  std::int64_t http_status = 0;
  std::string finish_reason;
  std::int64_t reasoning_tokens = 0;
  std::int64_t output_token_limit = 0;
  std::string reasoning_effort;
  std::string reported_model;
  std::string worker_id;
  std::string step;
  std::string tool;
  std::string resource;
  std::string decision;
  std::optional<AssembleHandoff> handoff;
  std::string handoff_error;
  bool operator==(const AssemblePayload&) const = default;
};

// Keys: label, value, code, masked (the flags left out when false).
struct ChangeLine {
  std::string label;
  std::string value;
  bool code = false;
  bool masked = false;
  bool operator==(const ChangeLine&) const = default;
};

// Keys: path, status, lines, then exec, before, after, truncated (left out when empty).
struct ChangeFile {
  std::string path;
  std::string status;
  std::int64_t lines = 0;
  bool exec = false;
  std::string before;
  std::string after;
  bool truncated = false;
  bool operator==(const ChangeFile&) const = default;
};
// The most of a file's old or new text a ChangeFile carries (cut at a character boundary).
inline constexpr std::size_t ChangeFileTextLimit = 12288;

// Keys: kind, action, name, then target, lines, files, warning (left out when empty).
struct ChangeRequest {
  std::string kind;
  std::string action;
  std::string name;
  std::string target;
  std::vector<ChangeLine> lines;
  std::vector<ChangeFile> files;
  std::string warning;
  bool operator==(const ChangeRequest&) const = default;
};

// A question to the user. Keys: id, permission, patterns, then actor, diff, change (left out when
// empty).
struct PermissionRequest {
  std::string id;
  std::string permission;
  std::vector<std::string> patterns;
  std::string actor;
  std::string diff;
  std::optional<ChangeRequest> change;

  // permission NUL patterns joined by NUL [NUL "actor:" actor]: equal keys are the same question.
  std::string Key() const;
  bool operator==(const PermissionRequest&) const = default;
};

// Keys: n, done_class, auto_advance_counted, producer_events (left out when empty), report
// (absent), diff_ref (empty), exec_result (absent), regression, verdict (empty), human_decision
// (absent), git_checkpoint (empty), rolled_back, tokens.
struct Turn {
  std::int64_t n = 0;
  DoneClass done_class;
  bool auto_advance_counted = false;
  std::vector<Entry> producer_events;
  std::optional<CompletionReport> report;
  std::string diff_ref;
  std::optional<ExecResult> exec_result;
  bool regression = false;
  TurnVerdict verdict;
  std::optional<HumanDecision> human_decision;
  std::string git_checkpoint;
  bool rolled_back = false;
  TokenUsage tokens;
  // The model calls the relays counted for the turn, the failed ones among them, and their cost.
  std::int64_t model_calls = 0;
  std::int64_t failed_model_calls = 0;
  double cost_usd = 0;
  // The part of cost_usd estimated from what the relays saw, for calls whose usage never came.
  double estimated_cost_usd = 0;
  bool operator==(const Turn&) const = default;
};

// One chat or code conversation. See to_json for keys and omit rules.
struct Task {
  std::string id;
  Kind kind;
  std::string session_id;
  std::vector<std::string> session_ids;
  std::string repo_dir;
  std::string instruction;
  std::string model;
  std::string reasoning;
  Mode mode;
  bool mode_demoted = false;
  std::vector<Turn> turns;
  TaskOutcome final_outcome;
  TokenUsage tokens;
  double cost_usd = 0;
  // The part of cost_usd that is an estimate (see Turn).
  double estimated_cost_usd = 0;
  std::int64_t context_tokens = 0;
  std::int64_t context_limit = 0;
  std::optional<AssembleConfig> assemble;
  std::string parent_id;
  bool plan_bootstrap = false;
  std::string title;
  std::string sub_agent;
  SubState sub_state;
  bool sub_background = false;
  bool sub_untold = false;
  std::optional<SubsessionConfig> subsessions;

  // A non-empty id becomes session_id and joins session_ids unless already there.
  void NoteSession(std::string_view session_id);
  // The number of turns that count toward the hard cap of automatic advances.
  std::int64_t AutoAdvanceCount() const;
  bool operator==(const Task&) const = default;
};

// The plan's weekly credit state. Keys: unlimited, week {cap_milli, spent_milli}, pricing
// {milli_credits_per_usd}.
struct PlanUsageWeek {
  std::int64_t cap_milli = 0;
  std::int64_t spent_milli = 0;
  bool operator==(const PlanUsageWeek&) const = default;
};
struct PlanUsagePricing {
  double milli_credits_per_usd = 0;
  bool operator==(const PlanUsagePricing&) const = default;
};
struct PlanUsageBudget {
  bool unlimited = false;
  PlanUsageWeek week;
  PlanUsagePricing pricing;
  bool operator==(const PlanUsageBudget&) const = default;
};

// Keys: levels, default.
struct ReasoningSpec {
  std::vector<std::string> levels;
  std::string default_level;  // JSON key "default"
  bool operator==(const ReasoningSpec&) const = default;
};

void to_json(base::OrderedJson& j, const TokenUsage& v);
void from_json(const base::OrderedJson& j, TokenUsage& v);
void to_json(base::OrderedJson& j, const HumanDecision& v);
void from_json(const base::OrderedJson& j, HumanDecision& v);
void to_json(base::OrderedJson& j, const CompletionReport& v);
void from_json(const base::OrderedJson& j, CompletionReport& v);
void to_json(base::OrderedJson& j, const CheckResult& v);
void from_json(const base::OrderedJson& j, CheckResult& v);
void to_json(base::OrderedJson& j, const ExecResult& v);
void from_json(const base::OrderedJson& j, ExecResult& v);
void to_json(base::OrderedJson& j, const SubsessionConfig& v);
void from_json(const base::OrderedJson& j, SubsessionConfig& v);
void to_json(base::OrderedJson& j, const AssembleConfig& v);
void from_json(const base::OrderedJson& j, AssembleConfig& v);
void to_json(base::OrderedJson& j, const MarkerPayload& v);
void from_json(const base::OrderedJson& j, MarkerPayload& v);
void to_json(base::OrderedJson& j, const AssistantMessagePayload& v);
void from_json(const base::OrderedJson& j, AssistantMessagePayload& v);
void to_json(base::OrderedJson& j, const ImplementProposalPayload& v);
void from_json(const base::OrderedJson& j, ImplementProposalPayload& v);
void to_json(base::OrderedJson& j, const UserInstructionPayload& v);
void from_json(const base::OrderedJson& j, UserInstructionPayload& v);
void to_json(base::OrderedJson& j, const ReasoningPayload& v);
void from_json(const base::OrderedJson& j, ReasoningPayload& v);
void to_json(base::OrderedJson& j, const FileStat& v);
void from_json(const base::OrderedJson& j, FileStat& v);
void to_json(base::OrderedJson& j, const SubSessionRef& v);
void from_json(const base::OrderedJson& j, SubSessionRef& v);
void to_json(base::OrderedJson& j, const ActivityPayload& v);
void from_json(const base::OrderedJson& j, ActivityPayload& v);
void to_json(base::OrderedJson& j, const ArtifactPayload& v);
void from_json(const base::OrderedJson& j, ArtifactPayload& v);
void to_json(base::OrderedJson& j, const AssembleHandoff& v);
void from_json(const base::OrderedJson& j, AssembleHandoff& v);
void to_json(base::OrderedJson& j, const AssemblePayload& v);
void from_json(const base::OrderedJson& j, AssemblePayload& v);
void to_json(base::OrderedJson& j, const ChangeLine& v);
void from_json(const base::OrderedJson& j, ChangeLine& v);
void to_json(base::OrderedJson& j, const ChangeFile& v);
void from_json(const base::OrderedJson& j, ChangeFile& v);
void to_json(base::OrderedJson& j, const ChangeRequest& v);
void from_json(const base::OrderedJson& j, ChangeRequest& v);
void to_json(base::OrderedJson& j, const PermissionRequest& v);
void from_json(const base::OrderedJson& j, PermissionRequest& v);
void to_json(base::OrderedJson& j, const Turn& v);
void from_json(const base::OrderedJson& j, Turn& v);
void to_json(base::OrderedJson& j, const Task& v);
void from_json(const base::OrderedJson& j, Task& v);
void to_json(base::OrderedJson& j, const PlanUsageWeek& v);
void from_json(const base::OrderedJson& j, PlanUsageWeek& v);
void to_json(base::OrderedJson& j, const PlanUsagePricing& v);
void from_json(const base::OrderedJson& j, PlanUsagePricing& v);
void to_json(base::OrderedJson& j, const PlanUsageBudget& v);
void from_json(const base::OrderedJson& j, PlanUsageBudget& v);
void to_json(base::OrderedJson& j, const ReasoningSpec& v);
void from_json(const base::OrderedJson& j, ReasoningSpec& v);

}  // namespace dovrik::model
