/*
 * Writes the task, turn and payload records as JSON and reads them back, with a to_json and
 * from_json pair for each type, and holds a few small rules on permissions and sessions. In a pair
 * the writer sets the key order and, through Always or OmitEmpty, whether an empty value still
 * gets its key; the reader names the same keys. Nested records go through their own pair, as a
 * Task does for its turns. A new field needs a line in both halves, or it is lost when a record is
 * saved and loaded. UserInstructionPayload also remembers which list keys its text had.
 */
#include "model/records.h"

#include <algorithm>

namespace dovrik::model {

using base::JsonIn;
using base::JsonOut;
using base::OrderedJson;

// No config means allowed, and a config that is present refuses only through disabled. The deny
// list is not looked at, so a caller that has a particular model in mind must ask Denies as well.
bool Allowed(const std::optional<SubsessionConfig>& c) { return !c || !c->disabled; }

// Compares the whole id exactly, case included. disabled plays no part: a config that is disabled
// but has an empty deny list gives false here, so false alone does not mean the model may be used.
bool Denies(const std::optional<SubsessionConfig>& c, std::string_view model_id) {
  if (!c) return false;
  return std::find(c->deny.begin(), c->deny.end(), model_id) != c->deny.end();
}

// Two requests get the same key when permission, patterns and actor agree; id, diff and change are
// left out, so a repeated request matches an earlier one. Permission "edit" with patterns "a" and
// "b" and actor "x" gives edit, a, b and actor:x with a zero byte between them. That separator
// keeps the one pattern "ab" apart from the two patterns "a" and "b". The order of the patterns
// counts.
std::string PermissionRequest::Key() const {
  std::string key = permission;
  key.push_back('\0');
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) key.push_back('\0');
    key += patterns[i];
  }
  // Without an actor nothing is added, not even a separator, so such a request has the key of its
  // permission and patterns alone.
  if (!actor.empty()) {
    key.push_back('\0');
    key += "actor:";
    key += actor;
  }
  return key;
}

// Makes id the current session and keeps session_ids as a list without repeats, in the order first
// seen. Noting "s1", "s2" and "s1" again leaves session_id at "s1" and the list at "s1", "s2". An
// empty id changes nothing, so the current session is not lost to it.
void Task::NoteSession(std::string_view id) {
  if (id.empty()) return;
  session_id = std::string(id);
  if (std::find(session_ids.begin(), session_ids.end(), id) == session_ids.end()) {
    session_ids.emplace_back(id);
  }
}

// Counted from the turns at every call, with no stored total that could drift from them. Only the
// flag is tested, so a turn that was rolled back still counts while its flag is set.
std::int64_t Task::AutoAdvanceCount() const {
  return std::count_if(turns.begin(), turns.end(),
                       [](const Turn& t) { return t.auto_advance_counted; });
}

// All three counts are written even at 0, so a reader of the JSON can rely on the keys being
// there.
void to_json(OrderedJson& j, const TokenUsage& v) {
  JsonOut(j)
      .Always("prompt", v.prompt)
      .Always("completion", v.completion)
      .Always("cache_hit", v.cache_hit);
}
void from_json(const OrderedJson& j, TokenUsage& v) {
  JsonIn(j, "TokenUsage")("prompt", v.prompt)("completion", v.completion)("cache_hit", v.cache_hit);
}

void to_json(OrderedJson& j, const HumanDecision& v) {
  // reason and choice are kept even when empty; an empty note leaves no key, so after a reload it
  // cannot be told from one never given.
  JsonOut(j).Always("reason", v.reason).Always("choice", v.choice).OmitEmpty("note", v.note);
}
void from_json(const OrderedJson& j, HumanDecision& v) {
  JsonIn(j, "HumanDecision")("reason", v.reason)("choice", v.choice)("note", v.note);
}

// done is written when false too, so an unfinished report says so outright and does not rely on a
// missing key.
void to_json(OrderedJson& j, const CompletionReport& v) {
  JsonOut(j)
      .Always("summary", v.summary)
      .Always("changed_files", v.changed_files)
      .Always("done", v.done)
      .Always("assumptions", v.assumptions);
}
void from_json(const OrderedJson& j, CompletionReport& v) {
  JsonIn(j, "CompletionReport")("summary", v.summary)("changed_files", v.changed_files)(
      "done", v.done)("assumptions", v.assumptions);
}

// An empty output keeps its key, so a check that printed nothing has the same shape as one that
// did.
void to_json(OrderedJson& j, const CheckResult& v) {
  JsonOut(j)
      .Always("name", v.name)
      .Always("cmd", v.cmd)
      .Always("pass", v.pass)
      .Always("output", v.output);
}
void from_json(const OrderedJson& j, CheckResult& v) {
  JsonIn(j, "CheckResult")("name", v.name)("cmd", v.cmd)("pass", v.pass)("output", v.output);
}

// pass and regression are stored as given and not worked out from checks, so code that changes the
// checks must set them itself. The checks are written through the CheckResult pair.
void to_json(OrderedJson& j, const ExecResult& v) {
  JsonOut(j).Always("pass", v.pass).Always("regression", v.regression).Always("checks", v.checks);
}
void from_json(const OrderedJson& j, ExecResult& v) {
  JsonIn(j, "ExecResult")("pass", v.pass)("regression", v.regression)("checks", v.checks);
}

// A config with nothing set writes neither key. Allowed and Denies answer the same for it as for
// no config at all, so nothing they decide is lost by that.
void to_json(OrderedJson& j, const SubsessionConfig& v) {
  JsonOut(j).OmitEmpty("disabled", v.disabled).OmitEmpty("deny", v.deny);
}
void from_json(const OrderedJson& j, SubsessionConfig& v) {
  JsonIn(j, "SubsessionConfig")("disabled", v.disabled)("deny", v.deny);
}

// enabled is written even when false, but a limit of 0 leaves its key out. A 0 set on purpose and
// a limit never set therefore look the same after a reload, and code using the limits cannot give
// them different meanings.
void to_json(OrderedJson& j, const AssembleConfig& v) {
  JsonOut(j)
      .Always("enabled", v.enabled)
      .OmitEmpty("models", v.models)
      .OmitEmpty("max_calls", v.max_calls)
      .OmitEmpty("max_cost_usd", v.max_cost_usd)
      .OmitEmpty("max_week_percent", v.max_week_percent)
      .OmitEmpty("max_plan_percent", v.max_plan_percent);
}
void from_json(const OrderedJson& j, AssembleConfig& v) {
  JsonIn(j, "AssembleConfig")("enabled", v.enabled)("models", v.models)("max_calls", v.max_calls)(
      "max_cost_usd", v.max_cost_usd)("max_week_percent", v.max_week_percent)("max_plan_percent",
                                                                              v.max_plan_percent);
}

void to_json(OrderedJson& j, const MarkerPayload& v) {
  // kind says which marker this is and is written in every case; detail and error appear only when
  // they have text.
  JsonOut(j).Always("kind", v.kind).OmitEmpty("detail", v.detail).OmitEmpty("error", v.error);
}
void from_json(const OrderedJson& j, MarkerPayload& v) {
  JsonIn(j, "MarkerPayload")("kind", v.kind)("detail", v.detail)("error", v.error);
}

void to_json(OrderedJson& j, const AssistantMessagePayload& v) {
  // A message without files has no files key, while an empty text is still written.
  JsonOut(j).Always("text", v.text).OmitEmpty("files", v.files);
}
void from_json(const OrderedJson& j, AssistantMessagePayload& v) {
  JsonIn(j, "AssistantMessagePayload")("text", v.text)("files", v.files);
}

void to_json(OrderedJson& j, const ImplementProposalPayload& v) {
  JsonOut(j).Always("brief", v.brief);
}
void from_json(const OrderedJson& j, ImplementProposalPayload& v) {
  JsonIn(j, "ImplementProposalPayload")("brief", v.brief);
}

namespace {

// An empty list becomes null and not [], the way Go encodes a nil slice. It is called only once
// the key is known to be wanted.
OrderedJson ListOrNull(const std::vector<std::string>& v) {
  return v.empty() ? OrderedJson(nullptr) : OrderedJson(v);
}

}  // namespace

// A list that has items is written whatever lists says; lists decides whether an empty one still
// gets a key. With kNone and both lists empty only text appears. With kNames, an empty attachments
// is written as null and no attachment_paths follows. With kNamesAndPaths, the one name "a.txt"
// and no paths give attachments ["a.txt"] and attachment_paths null.
void to_json(OrderedJson& j, const UserInstructionPayload& v) {
  JsonOut(j).Always("text", v.text);
  if (!v.attachments.empty() || v.lists != InstructionLists::kNone) {
    j["attachments"] = ListOrNull(v.attachments);
  }
  if (!v.attachment_paths.empty() || v.lists == InstructionLists::kNamesAndPaths) {
    j["attachment_paths"] = ListOrNull(v.attachment_paths);
  }
}
void from_json(const OrderedJson& j, UserInstructionPayload& v) {
  JsonIn in(j, "UserInstructionPayload");
  // The lists alone cannot show whether an empty one had a key, so the keys are looked up again
  // below to set v.lists. That lets to_json write the entry back with the same keys.
  in("text", v.text)("attachments", v.attachments)("attachment_paths", v.attachment_paths);
  // Entries written before the lists were always carried left empty ones out.
  if (in.Find("attachment_paths") != nullptr) {
    // Tested first because this form covers both lists; testing attachments first would take an
    // entry with both keys for kNames and drop an empty attachment_paths on the next write. If
    // neither key is found, lists keeps the value it had.
    v.lists = InstructionLists::kNamesAndPaths;
  } else if (in.Find("attachments") != nullptr) {
    v.lists = InstructionLists::kNames;
  }
}

void to_json(OrderedJson& j, const ReasoningPayload& v) { JsonOut(j).Always("text", v.text); }
void from_json(const OrderedJson& j, ReasoningPayload& v) {
  JsonIn(j, "ReasoningPayload")("text", v.text);
}

void to_json(OrderedJson& j, const FileStat& v) {
  // new_file is written when false as well, so a changed file is marked as not new and both counts
  // are there even at 0.
  JsonOut(j).Always("added", v.added).Always("removed", v.removed).Always("new_file", v.new_file);
}
void from_json(const OrderedJson& j, FileStat& v) {
  JsonIn(j, "FileStat")("added", v.added)("removed", v.removed)("new_file", v.new_file);
}

// task_id and title are in every reference. The flags result_truncated and stopped are written
// only when true, so for them a missing key means false.
void to_json(OrderedJson& j, const SubSessionRef& v) {
  JsonOut(j)
      .Always("task_id", v.task_id)
      .Always("title", v.title)
      .OmitEmpty("model", v.model)
      .OmitEmpty("agent", v.agent)
      .OmitEmpty("instruction", v.instruction)
      .OmitEmpty("result", v.result)
      .OmitEmpty("result_truncated", v.result_truncated)
      .OmitEmpty("error", v.error)
      .OmitEmpty("stopped", v.stopped);
}
void from_json(const OrderedJson& j, SubSessionRef& v) {
  JsonIn(j, "SubSessionRef")("task_id", v.task_id)("title", v.title)("model", v.model)(
      "agent", v.agent)("instruction", v.instruction)("result", v.result)(
      "result_truncated", v.result_truncated)("error", v.error)("stopped", v.stopped);
}

// kind, detail and status are common to all activities and are written even when empty; the other
// keys appear only when the activity has something to put there. before_truncated is its own key,
// so a reader that uses before must look at it too before taking the text as complete.
void to_json(OrderedJson& j, const ActivityPayload& v) {
  JsonOut(j)
      .Always("kind", v.kind)
      .Always("detail", v.detail)
      .Always("status", v.status)
      .OmitEmpty("report", v.report)
      .OmitEmpty("path", v.path)
      .OmitEmpty("before", v.before)
      .OmitEmpty("before_truncated", v.before_truncated)
      .OmitEmpty("stats", v.stats)
      .OmitEmpty("tool", v.tool)
      .OmitEmpty("group", v.group)
      .OmitEmpty("full", v.full)
      .OmitEmpty("duration_ms", v.duration_ms)
      .OmitEmpty("exit", v.exit)
      .OmitEmpty("lines", v.lines)
      .OmitEmpty("call_id", v.call_id)
      .OmitEmpty("args", v.args)
      .OmitEmpty("sub", v.sub);
}
// Names every key the writer can give, the optional ones included. A key left out here would
// vanish without an error the next time the entry is decoded and written.
void from_json(const OrderedJson& j, ActivityPayload& v) {
  JsonIn(j, "ActivityPayload")("kind", v.kind)("detail", v.detail)("status", v.status)(
      "report", v.report)("path", v.path)("before", v.before)(
      "before_truncated", v.before_truncated)("stats", v.stats)("tool", v.tool)("group", v.group)(
      "full", v.full)("duration_ms", v.duration_ms)("exit", v.exit)("lines", v.lines)(
      "call_id", v.call_id)("args", v.args)("sub", v.sub);
}

void to_json(OrderedJson& j, const ArtifactPayload& v) {
  // diff_ref keeps its key even when empty, whereas the diff text itself is carried only when
  // there is some.
  JsonOut(j).Always("diff_ref", v.diff_ref).OmitEmpty("diff", v.diff).OmitEmpty("files", v.files);
}
void from_json(const OrderedJson& j, ArtifactPayload& v) {
  JsonIn(j, "ArtifactPayload")("diff_ref", v.diff_ref)("diff", v.diff)("files", v.files);
}

// Every key is written, empty or not, so a handoff has one fixed shape. AssemblePayload leaves the
// whole record out when there is none, which is how a missing handoff differs from an empty one.
void to_json(OrderedJson& j, const AssembleHandoff& v) {
  JsonOut(j)
      .Always("worker_id", v.worker_id)
      .Always("model", v.model)
      .Always("role", v.role)
      .Always("result", v.result)
      .Always("staged_files", v.staged_files)
      .Always("tool_failures", v.tool_failures)
      .Always("publication", v.publication);
}
void from_json(const OrderedJson& j, AssembleHandoff& v) {
  JsonIn(j, "AssembleHandoff")("worker_id", v.worker_id)("model", v.model)("role", v.role)(
      "result", v.result)("staged_files", v.staged_files)("tool_failures", v.tool_failures)(
      "publication", v.publication);
}

// The calls follow the key order of the output, which is why the optional text stands between
// question and usage; moving a line changes the stored text. usage is written even when its counts
// are 0, but a cost_usd of 0 has no key, so a call that cost nothing reads like one whose cost was
// not set.
void to_json(OrderedJson& j, const AssemblePayload& v) {
  JsonOut(j)
      .Always("call_id", v.call_id)
      .Always("leader", v.leader)
      .Always("model", v.model)
      .Always("label", v.label)
      .Always("source", v.source)
      .Always("role", v.role)
      .Always("status", v.status)
      .Always("question", v.question)
      .OmitEmpty("text", v.text)
      .Always("usage", v.usage)
      .OmitEmpty("cost_usd", v.cost_usd)
      .OmitEmpty("requested_model", v.requested_model)
      .OmitEmpty("phase", v.phase)
      .OmitEmpty("error_code", v.error_code)
      .OmitEmpty("http_status", v.http_status)
      .OmitEmpty("finish_reason", v.finish_reason)
      .OmitEmpty("reasoning_tokens", v.reasoning_tokens)
      .OmitEmpty("output_token_limit", v.output_token_limit)
      .OmitEmpty("reasoning_effort", v.reasoning_effort)
      .OmitEmpty("reported_model", v.reported_model)
      .OmitEmpty("worker_id", v.worker_id)
      .OmitEmpty("step", v.step)
      .OmitEmpty("tool", v.tool)
      .OmitEmpty("resource", v.resource)
      .OmitEmpty("decision", v.decision)
      .OmitEmpty("handoff", v.handoff)
      .OmitEmpty("handoff_error", v.handoff_error);
}
// handoff and handoff_error are read independently of each other, and nothing here checks that
// they fit together or agree with status.
void from_json(const OrderedJson& j, AssemblePayload& v) {
  JsonIn(j, "AssemblePayload")("call_id", v.call_id)("leader", v.leader)("model", v.model)(
      "label", v.label)("source", v.source)("role", v.role)("status", v.status)(
      "question", v.question)("text", v.text)("usage", v.usage)("cost_usd", v.cost_usd)(
      "requested_model", v.requested_model)("phase", v.phase)("error_code", v.error_code)(
      "http_status", v.http_status)("finish_reason", v.finish_reason)(
      "reasoning_tokens", v.reasoning_tokens)("output_token_limit", v.output_token_limit)(
      "reasoning_effort", v.reasoning_effort)("reported_model", v.reported_model)(
      "worker_id", v.worker_id)("step", v.step)("tool", v.tool)("resource", v.resource)(
      "decision", v.decision)("handoff", v.handoff)("handoff_error", v.handoff_error);
}

// masked is a flag beside value and does not alter it: value is written exactly as the record
// holds it, so any masking has to be done before this point.
void to_json(OrderedJson& j, const ChangeLine& v) {
  JsonOut(j)
      .Always("label", v.label)
      .Always("value", v.value)
      .OmitEmpty("code", v.code)
      .OmitEmpty("masked", v.masked);
}
void from_json(const OrderedJson& j, ChangeLine& v) {
  JsonIn(j, "ChangeLine")("label", v.label)("value", v.value)("code", v.code)("masked", v.masked);
}

// lines keeps its key even when empty, unlike lines in ChangeRequest, which is left out. exec and
// truncated are written only when true.
void to_json(OrderedJson& j, const ChangeFile& v) {
  JsonOut(j)
      .Always("path", v.path)
      .Always("status", v.status)
      .Always("lines", v.lines)
      .OmitEmpty("exec", v.exec)
      .OmitEmpty("before", v.before)
      .OmitEmpty("after", v.after)
      .OmitEmpty("truncated", v.truncated);
}
void from_json(const OrderedJson& j, ChangeFile& v) {
  JsonIn(j, "ChangeFile")("path", v.path)("status", v.status)("lines", v.lines)("exec", v.exec)(
      "before", v.before)("after", v.after)("truncated", v.truncated);
}

// kind, action and name identify the change and are in every request. Details sit in lines or
// files, and either, both or neither may appear; the files go through the ChangeFile pair.
void to_json(OrderedJson& j, const ChangeRequest& v) {
  JsonOut(j)
      .Always("kind", v.kind)
      .Always("action", v.action)
      .Always("name", v.name)
      .OmitEmpty("target", v.target)
      .OmitEmpty("lines", v.lines)
      .OmitEmpty("files", v.files)
      .OmitEmpty("warning", v.warning);
}
void from_json(const OrderedJson& j, ChangeRequest& v) {
  JsonIn(j, "ChangeRequest")("kind", v.kind)("action", v.action)("name", v.name)(
      "target", v.target)("lines", v.lines)("files", v.files)("warning", v.warning);
}

// id is stored with the request although Key leaves it out, so two stored requests with different
// ids can still have equal keys.
void to_json(OrderedJson& j, const PermissionRequest& v) {
  JsonOut(j)
      .Always("id", v.id)
      .Always("permission", v.permission)
      .Always("patterns", v.patterns)
      .OmitEmpty("actor", v.actor)
      .OmitEmpty("diff", v.diff)
      .OmitEmpty("change", v.change);
}
void from_json(const OrderedJson& j, PermissionRequest& v) {
  JsonIn(j, "PermissionRequest")("id", v.id)("permission", v.permission)("patterns", v.patterns)(
      "actor", v.actor)("diff", v.diff)("change", v.change);
}

// regression is written on the turn itself as well as inside exec_result, and neither is derived
// from the other here. The flags auto_advance_counted and rolled_back are written when false too.
// A cost of 0 has no key, unlike on Task.
void to_json(OrderedJson& j, const Turn& v) {
  JsonOut(j)
      .Always("n", v.n)
      .Always("done_class", v.done_class)
      .Always("auto_advance_counted", v.auto_advance_counted)
      .OmitEmpty("producer_events", v.producer_events)
      .OmitEmpty("report", v.report)
      .OmitEmpty("diff_ref", v.diff_ref)
      .OmitEmpty("exec_result", v.exec_result)
      .Always("regression", v.regression)
      .OmitEmpty("verdict", v.verdict)
      .OmitEmpty("human_decision", v.human_decision)
      .OmitEmpty("git_checkpoint", v.git_checkpoint)
      .Always("rolled_back", v.rolled_back)
      .Always("tokens", v.tokens)
      .OmitEmpty("model_calls", v.model_calls)
      .OmitEmpty("failed_model_calls", v.failed_model_calls)
      .OmitEmpty("cost_usd", v.cost_usd)
      .OmitEmpty("estimated_cost_usd", v.estimated_cost_usd);
}
// auto_advance_counted must come back as it was saved, since Task::AutoAdvanceCount has no other
// source; losing it would start the count again from 0 after a reload.
void from_json(const OrderedJson& j, Turn& v) {
  JsonIn(j, "Turn")("n", v.n)("done_class", v.done_class)(
      "auto_advance_counted", v.auto_advance_counted)("producer_events", v.producer_events)(
      "report", v.report)("diff_ref", v.diff_ref)("exec_result", v.exec_result)(
      "regression", v.regression)("verdict", v.verdict)("human_decision", v.human_decision)(
      "git_checkpoint", v.git_checkpoint)("rolled_back", v.rolled_back)("tokens", v.tokens)(
      "model_calls", v.model_calls)("failed_model_calls", v.failed_model_calls)(
      "cost_usd", v.cost_usd)("estimated_cost_usd", v.estimated_cost_usd);
}

// Carries both session_id and session_ids, the pair NoteSession keeps in step; the list is left
// out when empty but session_id is not. cost_usd is written even at 0, while estimated_cost_usd
// then has no key. The sub_ keys appear only when set, so an ordinary task does not carry them.
void to_json(OrderedJson& j, const Task& v) {
  JsonOut(j)
      .Always("id", v.id)
      .Always("kind", v.kind)
      .Always("session_id", v.session_id)
      .OmitEmpty("session_ids", v.session_ids)
      .OmitEmpty("repo_dir", v.repo_dir)
      .Always("instruction", v.instruction)
      .OmitEmpty("model", v.model)
      .OmitEmpty("reasoning", v.reasoning)
      .Always("mode", v.mode)
      .Always("mode_demoted", v.mode_demoted)
      .Always("turns", v.turns)
      .Always("final_outcome", v.final_outcome)
      .Always("tokens", v.tokens)
      .Always("cost_usd", v.cost_usd)
      .OmitEmpty("estimated_cost_usd", v.estimated_cost_usd)
      .Always("context_tokens", v.context_tokens)
      .Always("context_limit", v.context_limit)
      .OmitEmpty("assemble", v.assemble)
      .OmitEmpty("parent_id", v.parent_id)
      .OmitEmpty("plan_bootstrap", v.plan_bootstrap)
      .OmitEmpty("title", v.title)
      .OmitEmpty("sub_agent", v.sub_agent)
      .OmitEmpty("sub_state", v.sub_state)
      .OmitEmpty("sub_background", v.sub_background)
      .OmitEmpty("sub_untold", v.sub_untold)
      .OmitEmpty("subsessions", v.subsessions);
}
// Fields are filled as the text gives them, without NoteSession, so a session_id that is not in
// session_ids is not added to the list here.
void from_json(const OrderedJson& j, Task& v) {
  JsonIn(j, "Task")("id", v.id)("kind", v.kind)("session_id", v.session_id)(
      "session_ids", v.session_ids)("repo_dir", v.repo_dir)("instruction", v.instruction)(
      "model", v.model)("reasoning", v.reasoning)("mode", v.mode)("mode_demoted", v.mode_demoted)(
      "turns", v.turns)("final_outcome", v.final_outcome)("tokens", v.tokens)(
      "cost_usd", v.cost_usd)("estimated_cost_usd", v.estimated_cost_usd)(
      "context_tokens", v.context_tokens)("context_limit", v.context_limit)("assemble", v.assemble)(
      "parent_id", v.parent_id)("plan_bootstrap", v.plan_bootstrap)("title", v.title)(
      "sub_agent", v.sub_agent)("sub_state", v.sub_state)("sub_background", v.sub_background)(
      "sub_untold", v.sub_untold)("subsessions", v.subsessions);
}

void to_json(OrderedJson& j, const PlanUsageWeek& v) {
  // Both numbers are written at 0 too, so a cap of 0 is stated and cannot be mistaken for a cap
  // left out.
  JsonOut(j).Always("cap_milli", v.cap_milli).Always("spent_milli", v.spent_milli);
}
void from_json(const OrderedJson& j, PlanUsageWeek& v) {
  JsonIn(j, "PlanUsageWeek")("cap_milli", v.cap_milli)("spent_milli", v.spent_milli);
}

void to_json(OrderedJson& j, const PlanUsagePricing& v) {
  JsonOut(j).Always("milli_credits_per_usd", v.milli_credits_per_usd);
}
void from_json(const OrderedJson& j, PlanUsagePricing& v) {
  JsonIn(j, "PlanUsagePricing")("milli_credits_per_usd", v.milli_credits_per_usd);
}

void to_json(OrderedJson& j, const PlanUsageBudget& v) {
  // unlimited does not suppress the rest: week and pricing are written beside it, so a reader must
  // look at unlimited before it applies the cap.
  JsonOut(j).Always("unlimited", v.unlimited).Always("week", v.week).Always("pricing", v.pricing);
}
void from_json(const OrderedJson& j, PlanUsageBudget& v) {
  JsonIn(j, "PlanUsageBudget")("unlimited", v.unlimited)("week", v.week)("pricing", v.pricing);
}

void to_json(OrderedJson& j, const ReasoningSpec& v) {
  // The key is "default" but the field is default_level, because default is a C++ keyword and
  // cannot name a member. from_json has to use the same key.
  JsonOut(j).Always("levels", v.levels).Always("default", v.default_level);
}
void from_json(const OrderedJson& j, ReasoningSpec& v) {
  JsonIn(j, "ReasoningSpec")("levels", v.levels)("default", v.default_level);
}

}  // namespace dovrik::model
