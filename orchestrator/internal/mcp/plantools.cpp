/*
 * Answers the plan_ tool calls, through which the agent reads and changes the work plan of its
 * workspace, and describes those tools for the listing. A call first passes common steps that find
 * the store, decode the arguments, identify the calling session and load the plan; reads then go
 * straight to their answer, while writes must pass two guards. A write hands the store a change
 * function, which computes the new plan from the one the store passes it, and answers from the
 * snapshot that comes back. The history store supplies the running and ended sub-sessions, which
 * decide who may write and whose boxes the caller may act on.
 */
#include "mcp/plantools.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/json.h"
#include "base/utf8.h"
#include "history/store.h"
#include "tools/args.h"
#include "workplan/store.h"

namespace dovrik::mcp {

// `planToolArgs`: every member tells absent (or null) apart from present.
struct planToolArgs {
  // Id of an existing box. Blank text counts as absent, so in plan_start and plan_edit it means a
  // new box.
  std::optional<std::string> box;
  std::optional<std::string> title;
  std::optional<std::string> status;
  // An absent list leaves the prerequisites unset in the patch, whereas an empty list is passed on
  // as a value, which is how plan_edit can clear them.
  std::optional<std::vector<std::string>> after;
  // Treated as paths to add by plan_start and plan_report, but as the complete new list by
  // plan_edit.
  std::optional<std::vector<std::string>> docs;
  std::optional<std::string> comment;
};
// Lists the members by name for Boost.Describe, which has no other way to learn them. A field
// added to the struct has to be added here too.
BOOST_DESCRIBE_STRUCT(planToolArgs, (), (box, title, status, after, docs, comment))

namespace {

using TaskPtr = std::shared_ptr<const model::Task>;

// These labels are printed in replies and also compared to choose between cases in holderText and
// planRead, so the three texts must stay different from one another.
constexpr std::string_view kThisSession = "this session";
constexpr std::string_view kParentSession = "the parent session";
constexpr std::string_view kStarterSession = "the session that started the sub-sessions";

// Sent for any plan tool, writes included, when the folder has no plan at the time the call loads
// it. It is an ordinary result and not an error, so the agent carries on with the request.
constexpr std::string_view kNoPlanRead =
    "This workspace has no work plan (the user has not started one). Nothing to read or record — "
    "continue with the request.";
// Covers the later case: the plan was there when the call began, but the store reports none when
// the write is applied.
constexpr std::string_view kNoPlanWrite =
    "This workspace has no work plan. Nothing to record — continue with the request.";

ToolResult toolText(std::string text) { return {.text = std::move(text)}; }
ToolResult toolError(std::string text) { return {.text = std::move(text), .is_error = true}; }

// `planJSON`: compact, "<", ">" and "&" as they are, no line end.
std::string planJSON(const base::OrderedJson& v) { return base::DumpPlain(v); }

// Gives the trimmed text, or nothing for absent and blank input alike: " b1 " becomes "b1" and "
// " becomes nullopt. Box ids go through here, so an agent that sends an empty id is treated as
// having sent none.
std::optional<std::string> Blankless(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t(base::TrimSpace(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

// `subSessionsOpen`: (any running sub-session of caller, all of them in the background).
std::pair<bool, bool> subSessionsOpen(const history::Store* store, const std::string& caller) {
  if (caller.empty() || store == nullptr) return {false, false};
  bool any = false, all_background = true;
  for (const auto& t : store->Tasks()) {
    // Looks at direct children of the caller; a sub-session started by another sub-session has a
    // different parent and is not counted.
    if (t->parent_id != caller || t->sub_state != model::SubRunning) continue;
    any = true;
    all_background = all_background && t->sub_background;
  }
  // With no running child all_background is still true from its initial value, so it is combined
  // with any to give {false, false} and not {false, true}.
  return {any, any && all_background};
}

// `planSurveyRound`: a plan bootstrap whose user has not answered yet.
bool planSurveyRound(const history::Store* store, const std::string& caller) {
  // Without a known caller there is no conversation to judge, so the write is not held back on
  // this ground.
  if (caller.empty() || store == nullptr) return false;
  auto task = store->Task(caller);
  if (!task || !task->plan_bootstrap) return false;
  int instructions = 0;
  for (const auto& e : store->Entries(caller)) {
    if (e.type == model::EntryUserInstruction) ++instructions;
  }
  // The first user instruction is the one that started the bootstrap and the second is the user's
  // answer. A count of 0 or 1 therefore still belongs to the survey round, and 2 ends it.
  return instructions < 2;
}

// Turns stored states into the words shown to the agent. A state that is none of the three named
// here, an empty one included, reads as "stopped".
std::string stateWord(std::string_view sub_state) {
  if (sub_state == model::SubDone) return "finished";
  if (sub_state == model::SubFailed) return "failed";
  if (sub_state == model::SubRunning) return "running";
  return "stopped";
}

// `subLabel`.
std::string subLabel(const model::Task& t) {
  // The title is cut to one line of at most 40 before quoting, so a long one cannot flood the
  // reply. A done task titled Fix build gives "Fix build" (finished), with the quotes.
  return fmt::format("{} ({})", base::Quote(workplan::OneLine(t.title, 40)),
                     stateWord(t.sub_state));
}

// Names the session working on a box from the caller's point of view. Empty means there is nobody
// to name, and planBoxView then leaves held_by out. The tests run from the most certain knowledge
// to the least: the caller itself, a session the history does not know, a sub-session, and finally
// an independent session described by its instruction.
std::string holderText(const history::Store* store, const workplan::Box& b,
                       const std::string& caller, std::string_view label) {
  // A box keeps its session after it leaves doing, so the status has to be checked as well;
  // otherwise finished boxes would appear to be held.
  if (b.status != workplan::kDoing || b.session.empty()) return "";
  if (b.session == caller) return std::string(label);
  TaskPtr t = store ? store->Task(b.session) : nullptr;
  if (!t) return "another session";
  if (!t->parent_id.empty()) {
    // "your" needs both conditions. While sub-sessions run, the label is one of the other two and
    // the reader may itself be a sub-session, for which the box would not be its own child's.
    std::string own = t->parent_id == caller && label == kThisSession ? "your " : "";
    return own + "sub-session: " + subLabel(*t);
  }
  return "another session: " + workplan::OneLine(t->instruction, 40);
}

// `planBoxView`.
base::OrderedJson planBoxView(const history::Store* store, const workplan::Plan& plan,
                              const std::string& caller, const workplan::Box& b,
                              std::string_view label) {
  // The ordered JSON type keeps the keys in the order they are set here, so the agent sees id and
  // title first in each box.
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = b.id;
  j["title"] = b.title;
  j["status"] = b.status.value;
  j["after"] = b.after;
  // Not stored on the box but worked out from the whole plan: if b2 lists b1 in after, then b1
  // shows b2 in next. This is why the function needs the plan as well as the box.
  j["next"] = plan.Next(b.id);
  std::vector<std::string> docs;
  for (const auto& d : b.docs) docs.push_back(d.path);
  j["docs"] = docs;
  j["comment"] = b.comment;
  if (std::string held = holderText(store, b, caller, label); !held.empty()) j["held_by"] = held;
  return j;
}

// Ends the sentence itself, for example "b1 (Draft), b2 (Review)." An empty list would give a lone
// full stop, so callers test for that first.
std::string BoxList(const std::vector<workplan::Box>& boxes) {
  std::string out;
  for (const auto& b : boxes) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} ({})", b.id, b.title);
  }
  return out + ".";
}

// What one call works with after the common steps.
struct PlanCall {
  // Both raw pointers are borrowed. callPlanTool keeps the dependencies and the shared store alive
  // until the tool has answered, so a PlanCall must not be kept beyond the call.
  const PlanToolDeps* deps;
  workplan::Store* plans;
  planToolArgs args;
  std::string caller;
  std::string folder;
  // Recognises the caller's ended sub-sessions, whose boxes the caller may take over or report on.
  workplan::Kin kin;
  // Good for reading and for early decisions. A change must start from the plan the store passes
  // to it, since this copy may be out of date by then.
  workplan::Plan plan;  // as read at the common steps
};

ToolResult planRead(const PlanCall& c) {
  const auto& a = c.args;
  // Presence alone is refused, even for an empty string or list, because a field that has no
  // effect on a read suggests the agent meant another tool.
  if (a.title || a.after || a.docs || a.comment) {
    return toolError("plan_read 에는 box · status 만 넣습니다(둘 다 없으면 계획 전체).");
  }
  const history::Store* store = c.deps->store.get();
  // While a sub-session runs, the server cannot tell whether it or its parent is calling. The
  // label then names the holder in the third person, and the advice to call plan_start is dropped
  // because the write guard would refuse it.
  auto [any, all_background] = subSessionsOpen(store, c.caller);
  std::string_view label = kThisSession;
  std::string none = "none — call plan_start before working";
  if (any) {
    label = all_background ? kStarterSession : kParentSession;
    none = "none";
  }
  std::vector<workplan::Box> list = c.plan.boxes;
  std::string filter;
  if (auto id = Blankless(a.box)) {
    auto b = c.plan.Find(*id);
    if (!b) {
      return toolError(fmt::format("박스 {} 가 없다. box 없이 plan_read 를 불러 id 를 확인하라",
                                   base::Quote(*id)));
    }
    list = {*b};
    filter = " Showing box " + *id + ".";
  }
  if (a.status) {
    std::string status(base::TrimSpace(*a.status));
    if (!workplan::Status(status).Valid()) {
      return toolError(fmt::format("상태 {} 는 없다(todo · doing · done · blocked 중 하나)",
                                   base::Quote(status)));
    }
    // The two filters add up: with a box and a status given, the list ends with one box or none,
    // and both sentences appear in the heading.
    std::erase_if(list, [&](const workplan::Box& b) { return b.status.value != status; });
    filter += fmt::format(" Showing status {}: {}.", status, list.size());
  }
  base::OrderedJson views = base::OrderedJson::array();
  // Views are built against the full plan, so a filtered list still shows followers that were
  // themselves filtered out.
  for (const auto& b : list) views.push_back(planBoxView(store, c.plan, c.caller, b, label));

  std::string held = none;
  if (auto b = c.plan.Held(c.caller)) held = fmt::format("{} ({})", b->id, b->title);
  std::string closing;
  // Boxes left by sub-sessions that have ended. The kin holds no running ones, so work still under
  // way is not announced as waiting for a report.
  auto delegated = c.plan.Delegated(c.kin);
  // A running foreground sub-session blocks its parent, so the reader must be the sub-session and
  // is told so. If all running ones are in the background, either side may be reading, and the
  // text is worded to hold for both.
  if (label == kParentSession) {
    closing = " You are a sub-session: you can only read the plan.";
  } else if (label == kStarterSession) {
    closing =
        " Background sub-sessions are still running: the plan cannot be written until they "
        "finish (a sub-session can only read it).";
    if (!delegated.empty()) {
      closing +=
          " Boxes of sub-sessions that already ended, to be reported by the session that started "
          "them: " +
          BoxList(delegated);
    }
  } else if (!delegated.empty()) {
    closing =
        " Boxes your sub-sessions worked on, waiting for your plan_report: " + BoxList(delegated);
  }
  // The count is that of the whole plan, not of the filtered list. Filtering five boxes by done
  // with two matches gives "5 boxes. Showing status done: 2. Box held by ...", and the JSON array
  // follows on its own line.
  return toolText(fmt::format("Work plan of this workspace: {} boxes.{} Box held by {}: {}.{}\n{}",
                              c.plan.boxes.size(), filter, label, held, closing, planJSON(views)));
}

// Fields the agent left out stay unset in the patch. Status is not copied: plan_start refuses it
// and plan_edit sets it on its own. The flag decides whether docs extend the box's list or replace
// it.
workplan::Patch PatchOf(const planToolArgs& a, bool add_docs) {
  workplan::Patch p;
  p.title = a.title;
  p.after = a.after;
  p.comment = a.comment;
  if (add_docs) {
    if (a.docs) p.add_docs = *a.docs;
  } else {
    p.docs = a.docs;
  }
  return p;
}

// The outcome of a write through the store, in the form every writing tool answers with.
struct Written {
  base::Result<workplan::Box> box;
  workplan::Snapshot snap;
};

// Returns nothing on success, so callers can go on to use the box. A missing plan is a plain
// result. Input and broken-plan errors are passed on in their own words, and other errors get a
// prefix saying that the plan could not be written.
std::optional<ToolResult> WriteFailure(const base::Result<workplan::Box>& box) {
  if (box) return std::nullopt;
  const base::Error& err = box.error();
  if (err.Is(workplan::ErrNoPlan())) return toolText(std::string(kNoPlanWrite));
  if (err.Is(workplan::ErrBrokenPlan()) || workplan::IsInput(err)) {
    return toolError(err.message());
  }
  return toolError("계획을 쓰지 못했습니다: " + err.message());
}

// Reads *w.box without a check, so WriteFailure must have been tried first. The view uses the plan
// returned by the write, which shows followers as they are after the change. The fixed label fits
// because writes are refused while sub-sessions run.
ToolResult WithView(const PlanCall& c, std::string_view first_line, const Written& w) {
  workplan::Plan plan = w.snap.plan ? *w.snap.plan : workplan::Empty();
  return toolText(fmt::format(
      "{}\n{}", first_line,
      planJSON(planBoxView(c.deps->store.get(), plan, c.caller, *w.box, kThisSession))));
}

// The empty box merely fills the field until the store's result replaces it. The snapshot is
// filled through the pointer during the same call, so box and plan describe the same write.
Written Apply(const PlanCall& c, workplan::Record record, const workplan::Change& change) {
  Written w{workplan::Box{}, {}};
  w.box = c.plans->Apply(c.folder, c.caller, record, change, &w.snap);
  return w;
}

auto Now() { return std::chrono::system_clock::now(); }

ToolResult planStart(const PlanCall& c) {
  const auto& a = c.args;
  // A claim records the session on the box, so it cannot be made without one. plan_edit has no
  // such check, as it takes no box.
  if (c.caller.empty()) return toolError("지금 도는 대화가 없어 박스를 맡을 수 없습니다.");
  if (a.status)
    return toolError("plan_start 에는 status 를 넣지 않습니다 — 맡으면 doing 이 됩니다.");
  workplan::Patch patch = PatchOf(a, true);
  auto id = Blankless(a.box);
  auto w = Apply(c, workplan::Record::kClaim,
                 [&](const workplan::Plan& p,
                     const workplan::IDSource& ids) -> base::Result<workplan::Changed> {
                   // Passing the kin lets the caller pick up a box that one of its ended
                   // sub-sessions was working on.
                   if (id) return p.ClaimWith(*id, c.caller, c.kin, patch, Now());
                   std::string fresh = ids();
                   auto added = p.Add(fresh, patch, Now());
                   if (!added) return base::Fail(added.error());
                   // The claim has to be made on the plan that Add returned, because p does not
                   // contain the new box. Both steps belong to one change, so if the claim fails
                   // the store receives an error and not a plan with an unclaimed box.
                   return added->plan.Claim(fresh, c.caller, Now());
                 });
  if (auto f = WriteFailure(w.box)) return *f;
  return WithView(c, "Taken. Do the work, then call plan_report as the last thing in your turn.",
                  w);
}

ToolResult planEdit(const PlanCall& c) {
  workplan::Patch patch = PatchOf(c.args, false);
  // An unset status leaves the box's status out of the change; a given one is wrapped as sent,
  // without trimming.
  patch.status = c.args.status ? std::optional<workplan::Status>(*c.args.status) : std::nullopt;
  auto id = Blankless(c.args.box);
  auto w = Apply(c, workplan::Record::kNone,
                 [&](const workplan::Plan& p,
                     const workplan::IDSource& ids) -> base::Result<workplan::Changed> {
                   if (!id) return p.Add(ids(), patch, Now());
                   // Ownership is checked inside the change, on p, so a claim made by another
                   // session after this call loaded the plan is still noticed. An id that is not
                   // found passes this test and is left to Update to answer.
                   if (auto b = p.Find(*id); b && b->HeldByOther(c.caller, c.kin)) {
                     return base::Fail(workplan::inputf(
                         "박스 {}({})는 다른 세션이 진행 중이라 고칠 수 없다", b->id, b->title));
                   }
                   return p.Update(*id, patch, Now());
                 });
  if (auto f = WriteFailure(w.box)) return *f;
  return WithView(c, "Saved.", w);
}

ToolResult planReport(const PlanCall& c) {
  const auto& a = c.args;
  if (c.caller.empty()) return toolError("지금 도는 대화가 없어 보고할 수 없습니다.");
  if (a.title || a.after) {
    return toolError(
        "plan_report 에는 box · status · comment · docs 만 넣습니다. 제목·선행은 plan_edit 로 "
        "고칩니다.");
  }
  // A comment of nothing but spaces counts as missing. The status value itself is not examined
  // here; it goes to ReportWith with the rest.
  if (!a.status || !a.comment || base::TrimSpace(*a.comment).empty()) {
    return toolError("plan_report 에는 status(doing · done · blocked)와 comment 가 있어야 합니다.");
  }
  auto id = Blankless(a.box);
  // Reporting an ended sub-session's box is not the caller's own report while it holds a box.
  workplan::Record record = workplan::Record::kReport;
  if (id) {
    // Uses the plan loaded earlier, because the record kind must be handed to the store before the
    // change runs. Example: the caller holds b1 and its ended sub-session left b2; reporting b2 is
    // recorded as kNone, so it does not pass for the caller's report on b1. If the caller holds
    // nothing, the same call counts as its report.
    if (auto b = c.plan.Find(*id); b && c.kin.Has(b->session) && c.plan.Held(c.caller)) {
      record = workplan::Record::kNone;
    }
  }
  workplan::Patch patch;
  patch.comment = a.comment;
  if (a.docs) patch.add_docs = *a.docs;
  workplan::Status status(*a.status);
  auto w = Apply(
      c, record,
      [&](const workplan::Plan& p, const workplan::IDSource&) -> base::Result<workplan::Changed> {
        // A named box wins over the caller's own. Mine also finds the box the session last held,
        // so a second report after done still has a target; a session that never had a box gets an
        // input error.
        std::string target;
        if (id) {
          target = *id;
        } else if (auto mine = p.Mine(c.caller)) {
          target = mine->id;
        } else {
          return base::Fail(workplan::inputf(
              "이 세션이 맡은 박스가 없다. plan_start 로 먼저 맡거나 box 를 지정하라"));
        }
        return p.ReportWith(target, c.caller, c.kin, status, patch, Now());
      });
  if (auto f = WriteFailure(w.box)) return *f;
  return WithView(c, "Recorded.", w);
}

ToolResult planDelete(const PlanCall& c) {
  const auto& a = c.args;
  if (a.title || a.status || a.after || a.docs) {
    return toolError("plan_delete 에는 box 와 comment(지우는 이유)만 넣습니다.");
  }
  auto id = Blankless(a.box);
  if (!id) {
    return toolError(
        "plan_delete 에는 지울 박스의 id(box)가 있어야 합니다. plan_read 로 id 를 확인하세요.");
  }
  // Filled from inside the change because the reply needs the followers as they were before the
  // deletion; afterwards their after lists no longer name this box. Assigning, not appending,
  // keeps the list right whenever the change runs.
  std::vector<std::string> followers;
  auto w = Apply(
      c, workplan::Record::kNone,
      [&](const workplan::Plan& p, const workplan::IDSource&) -> base::Result<workplan::Changed> {
        followers = p.Next(*id);
        return p.DeleteWith(*id, c.caller, c.kin, Now());
      });
  if (auto f = WriteFailure(w.box)) return *f;
  std::string text = fmt::format("Deleted box {} ({}).", w.box->id, w.box->title);
  if (!followers.empty()) {
    text +=
        fmt::format(" Its followers took over its prerequisites: {}.", fmt::join(followers, ", "));
  }
  // The deleted box carried this session and the resulting plan has no other box for it, so a
  // plan_report without box would fail. The agent is told now, before it reaches its final call.
  if (!c.caller.empty() && w.box->session == c.caller &&
      !(w.snap.plan && w.snap.plan->Mine(c.caller))) {
    text += " This session no longer has a box: call plan_start before you report.";
  }
  return toolText(std::move(text));
}

// ---- descriptors ----

constexpr std::string_view kBoxForm =
    "\n\nA box is one unit of work with exactly these fields: title (one line, max 80 "
    "characters), status (todo, doing, done, blocked), after (ids of boxes that must finish "
    "first), docs (workspace-relative paths of files worth opening for the work: specs, notes, "
    "images, data, outputs) and comment (short: what was decided or where it stands, max 600 "
    "characters). The form is fixed and takes no other fields; id, session, rev and timestamps "
    "are written by the app. Write title and comment in the user's language.";

// An empty description is left out of the schema, so no blank text is sent to the model.
base::OrderedJson Str(std::string_view description = "") {
  base::OrderedJson j = base::OrderedJson::object();
  j["type"] = "string";
  if (!description.empty()) j["description"] = description;
  return j;
}

base::OrderedJson StrList(std::string_view description) {
  base::OrderedJson j = base::OrderedJson::object();
  j["type"] = "array";
  j["items"] = {{"type", "string"}};
  j["description"] = description;
  return j;
}

base::OrderedJson Enum(std::vector<std::string> values, std::string_view description = "") {
  base::OrderedJson j = base::OrderedJson::object();
  j["type"] = "string";
  j["enum"] = values;
  if (!description.empty()) j["description"] = description;
  return j;
}

// `planFieldSchema`: built once, shared by several descriptors.
const base::OrderedJson& planFieldSchema() {
  // Built on first use and then shared, so it is handed out as const. Callers that need more
  // properties copy it first.
  static const base::OrderedJson fields = [] {
    base::OrderedJson j = base::OrderedJson::object();
    j["title"] = Str("One-line name of the work, max 80 characters.");
    j["after"] = StrList("Ids of boxes that must be finished before this one (its prerequisites).");
    j["docs"] = StrList(
        "Workspace-relative file paths (md, images, data sets, outputs) to open when doing or "
        "reviewing this work.");
    j["comment"] =
        Str("Short note: the decision taken or the current standing. Max 600 characters.");
    return j;
  }();
  return fields;
}

// Closes the object to other keys, in agreement with callPlanTool, which refuses unknown keys when
// decoding. The required list is left out when empty.
std::string PlanSchema(base::OrderedJson properties, std::vector<std::string> required = {}) {
  base::OrderedJson j = base::OrderedJson::object();
  j["type"] = "object";
  j["properties"] = std::move(properties);
  j["additionalProperties"] = false;
  if (!required.empty()) j["required"] = required;
  return base::DumpPlain(j);
}

const std::vector<std::string> kAllStatuses = {"todo", "doing", "done", "blocked"};

}  // namespace

// Ended means any state other than running, so failed and stopped sub-sessions are included too.
// The result is empty without a caller or a store.
std::map<std::string, TaskPtr> endedSubs(const history::Store* store, const std::string& caller) {
  std::map<std::string, TaskPtr> out;
  if (caller.empty() || store == nullptr) return out;
  for (auto& t : store->Tasks()) {
    if (t->parent_id == caller && t->sub_state != model::SubRunning) out[t->id] = t;
  }
  return out;
}

workplan::Kin kinOf(const history::Store* store, const std::string& caller) {
  auto ended = endedSubs(store, caller);
  if (ended.empty()) return {};
  // The predicate outlives this function, so the map is moved to shared ownership, and copies of
  // the Kin share it. It is a picture of this moment: a sub-session that ends later is missing
  // until the next call builds a new one.
  auto ids = std::make_shared<std::map<std::string, TaskPtr>>(std::move(ended));
  return workplan::Kin([ids](const std::string& id) { return ids->contains(id); });
}

std::vector<tools::Descriptor> PlanToolDescriptors() {
  const auto& f = planFieldSchema();
  // Starts from a copy of the shared fields and lays the tool's own over them, so a key present in
  // both takes the tool's version. The shared fields come first in the schema.
  auto with_fields = [&](base::OrderedJson extra) {
    base::OrderedJson p = f;
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
  };
  base::OrderedJson read = base::OrderedJson::object();
  read["box"] = Str("Id of one box to look up. Omit for the whole plan.");
  read["status"] = Enum(kAllStatuses, "Only the boxes in this status.");
  base::OrderedJson start = base::OrderedJson::object();
  start["box"] = Str("Id of an existing box to take. Omit to create a new box from `title`.");
  base::OrderedJson edit = base::OrderedJson::object();
  edit["box"] = Str("Id of the box to change. Omit to add a new box.");
  edit["status"] = Enum(kAllStatuses);
  // Put together by hand because planReport refuses title and after. docs needs its own
  // description too, as here the paths are added to the box and do not replace its list.
  base::OrderedJson report = base::OrderedJson::object();
  report["box"] =
      Str("Id of the box to report on. Omit for the box this session holds or last held.");
  report["status"] = Enum({"doing", "done", "blocked"});
  report["comment"] = f["comment"];
  report["docs"] = StrList(
      "Workspace-relative paths to ADD to the box (documents or outputs produced by this work).");
  base::OrderedJson del = base::OrderedJson::object();
  del["box"] = Str("Id of the box to delete.");
  del["comment"] = Str("One line: why this box is removed.");
  const std::string form(kBoxForm);
  return {
      {"plan_read",
       "Look up this workspace's work plan: every box with its prerequisites (after), followers "
       "(next), documents, status, comment and the session holding it. Call it before plan_start "
       "so you take the box the request belongs to instead of creating a duplicate. Without "
       "arguments it returns the whole plan; `box` looks up one box; `status` lists the boxes in "
       "one status (for large plans, instead of reading everything again).",
       PlanSchema(std::move(read))},
      {"plan_start",
       "REQUIRED before you work on the user's request: take the box the request belongs to. Its "
       "status becomes doing and this session is recorded on it. `box` takes an existing box; "
       "`title` (plus `after` when it depends on other boxes) creates a new box and takes it. "
       "Never create a second box for work that already has one. A box another session is doing "
       "cannot be taken." +
           form,
       PlanSchema(with_fields(std::move(start)))},
      {"plan_edit",
       "Add or change ONE box without taking it: to lay out upcoming work (new boxes linked with "
       "`after`) or to correct a box. With `box`, only the fields you pass change, and `docs` and "
       "`after` replace the whole list. Without `box`, `title` adds a new box. Remove boxes with "
       "plan_delete." +
           form,
       PlanSchema(with_fields(std::move(edit)))},
      {"plan_report",
       "REQUIRED after finishing, as the last call of your turn after all other tool calls: "
       "record where the box stands, with status done (finished), doing (more to do next turn) or "
       "blocked (cannot continue: say why), a short comment, and the documents or outputs "
       "produced. Without `box` it reports on the box this session holds, or if it holds none, "
       "the box it last held. A box handed to a sub-session stays doing under that sub-session "
       "when it ends: check the result, then report it with `box` set to that id." +
           form,
       PlanSchema(std::move(report), {"status", "comment"})},
      {"plan_delete",
       "Remove ONE box that is a duplicate, wrong, or no longer part of the work. Do not delete "
       "finished work to tidy up: a done box is the record that the work happened. Boxes that "
       "listed the deleted box in `after` take over its prerequisites, so the order of the "
       "remaining work stays. A box another session is doing cannot be deleted. Give a short "
       "`comment` saying why: it is the only trace the deletion leaves.",
       PlanSchema(std::move(del), {"box"})},
  };
}

// The order of checks decides which answer a doubtful call gets. A missing store is reported
// before the arguments or the name are looked at, so even an unknown plan_ name gets that reply;
// arguments come next, then the folder and the plan, and the name after those.
ToolResult callPlanTool(const PlanToolDeps& d, std::string_view name, std::string_view arguments) {
  auto plans = d.plans ? d.plans() : nullptr;
  if (!plans) return toolError("계획 저장소가 준비되지 않았습니다.");
  // The plan tools' schemas are closed: a key the form does not have is a mistake worth naming.
  auto args = tools::DecodeArgs<planToolArgs>(arguments, tools::Unknown::kRefuse);
  if (!args) {
    return toolError(
        "양식에 없는 값이 있습니다(넣을 수 있는 칸: box · title · status · after · docs · "
        "comment): " +
        args.error().message());
  }
  // An empty caller is allowed at this point: plan_read and plan_edit work without one, and the
  // tools that need a session check for it themselves. The folder is needed by all, since it
  // selects the plan.
  auto [caller, folder] = d.caller ? d.caller() : std::pair<std::string, std::string>{};
  if (folder.empty()) return toolError("작업 폴더가 없습니다.");
  workplan::Kin kin = kinOf(d.store.get(), caller);
  auto snap = plans->Get(folder);
  if (!snap) return toolError(snap.error().message());
  if (!snap->exists) return toolText(std::string(kNoPlanRead));
  if (!snap->error.empty()) {
    return toolError("계획 파일(.dovrik/plan.json)이 양식에 맞지 않아 읽기만 됩니다: " +
                     snap->error);
  }
  // The arguments and the kin are moved in, so from here on they must be read from c.
  PlanCall c{.deps = &d,
             .plans = plans.get(),
             .args = std::move(*args),
             .caller = caller,
             .folder = folder,
             .kin = std::move(kin),
             .plan = snap->plan ? *snap->plan : workplan::Empty()};
  // Reading is handled before the two guards, which is what keeps it open to sub-sessions and
  // during the survey round.
  if (name == "plan_read") return planRead(c);
  // Unknown names are sorted out before the guards; otherwise such a call could be told to wait
  // for a sub-session, and the last line could no longer assume plan_delete.
  if (name != "plan_start" && name != "plan_edit" && name != "plan_report" &&
      name != "plan_delete") {
    return toolError("unknown tool: " + std::string(name));
  }
  // The write guard: the caller is known only from the server's state, so while any of its
  // sub-sessions runs, a call may come from one of them and the plan stays read-only for all.
  if (subSessionsOpen(d.store.get(), caller).first) {
    return toolError(
        "하위 세션은 계획을 읽기만 합니다(plan_read). 한 일과 결정한 것을 최종 보고에 적으면 부모 "
        "세션이 계획에 기록합니다. (부모 세션이라면: 하위 세션이 끝난 뒤 다시 부르세요.)");
  }
  // Stops the agent from laying out boxes in the same turn in which it asks its questions. The
  // next user instruction raises the count to two and opens the plan for writing.
  if (planSurveyRound(d.store.get(), caller)) {
    return toolError(
        "The user has not answered yet. In this turn you only read, summarize and ask — the plan "
        "cannot be written now. Reply to the user with what you understood and your questions; "
        "you will lay out the boxes with plan_edit after they answer.");
  }
  if (name == "plan_start") return planStart(c);
  if (name == "plan_edit") return planEdit(c);
  if (name == "plan_report") return planReport(c);
  return planDelete(c);
}

}  // namespace dovrik::mcp
