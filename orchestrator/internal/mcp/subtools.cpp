/*
 * Answers sub_list, sub_send and sub_stop for the session that delegated the work. callSubTool
 * finds the caller and its sub-sessions in the history store, then either lists them or picks one
 * and passes it to the engine. The list is pieced together from three sources: task records give
 * the state, history entries give the last activity and the reports, and the work plan gives the
 * box a sub-session holds. Refusals are returned as error results with a text that tells the agent
 * what to do next. No state is kept here between calls.
 */
#include "mcp/subtools.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/json.h"
#include "base/utf8.h"
#include "engine/engine.h"
#include "history/store.h"
#include "workplan/store.h"

namespace dovrik::mcp {

namespace {

using TaskPtr = std::shared_ptr<const model::Task>;

// Counted in characters after trimming, not in bytes, so multi-byte text gets the same room as
// ASCII.
constexpr std::size_t kMessageLimit = 8000;
constexpr std::size_t kShownRows = 30;
constexpr auto kEngineTimeout = std::chrono::seconds(10);

ToolResult Ok(std::string text) { return {.text = std::move(text)}; }
ToolResult Err(std::string text) { return {.text = std::move(text), .is_error = true}; }

std::string displayState(std::string_view sub_state) {
  if (sub_state == model::SubRunning) return "running";
  if (sub_state == model::SubDone) return "finished";
  if (sub_state == model::SubFailed) return "failed";
  // Any other stored state, an empty one included, shows as stopped.
  return "stopped";
}

bool running(const model::Task& t) { return t.sub_state == model::SubRunning; }

// `subsOf`: the task's sub-sessions in creation order.
std::vector<TaskPtr> subsOf(const history::Store& store, const std::string& id) {
  std::vector<TaskPtr> out;
  for (auto& t : store.Tasks()) {
    // The second test keeps a task recorded as its own parent from being listed as its own
    // sub-session.
    if (t->parent_id == id && t->id != id) out.push_back(std::move(t));
  }
  return out;
}

// `runningSubsLine`: which sub-sessions run now, by session id and title.
std::string runningSubsLine(const std::vector<TaskPtr>& subs) {
  std::vector<std::string> items;
  for (const auto& s : subs) {
    if (!running(*s)) continue;
    // Gives the session id because task_id accepts it, so the agent can act on the refusal that
    // carries this line.
    items.push_back(
        fmt::format("{} ({})", s->session_id, base::Quote(workplan::OneLine(s->title, 40))));
  }
  if (items.empty()) return "지금 도는 하위 세션이 없습니다.";
  return "지금 도는 것: " + fmt::format("{}", fmt::join(items, ", "));
}

// `subBoxes`: holder task id to the id of the box it holds in "doing".
std::map<std::string, std::string> subBoxes(const SubToolDeps& d, const std::string& folder) {
  std::map<std::string, std::string> out;
  auto plans = d.plans ? d.plans() : nullptr;
  if (!plans || folder.empty()) return out;
  auto snap = plans->Get(folder);
  if (!snap || !snap->exists || !snap->plan) return out;
  for (const auto& b : snap->plan->boxes) {
    // If two boxes in "doing" name the same session, the later one in the plan wins.
    if (b.status == workplan::kDoing && !b.session.empty()) out[b.session] = b.id;
  }
  return out;
}

// Whole seconds, halves away from zero.
std::string roundedSeconds(std::chrono::system_clock::duration d) {
  using std::chrono::nanoseconds;
  constexpr nanoseconds kSecond = std::chrono::seconds(1), kHalf = std::chrono::milliseconds(500);
  nanoseconds ns = std::chrono::duration_cast<nanoseconds>(d);
  // Integer division cuts towards zero, so half a second is added first: 1.5 s becomes 2.0 s and
  // gives 2 s, 1.4 s becomes 1.9 s and gives 1 s. A negative span is negated, rounded and negated
  // back, so -1.5 s gives -2 s.
  nanoseconds s = ns >= nanoseconds::zero() ? (ns + kHalf) / kSecond * kSecond
                                            : -((-ns + kHalf) / kSecond * kSecond);
  return base::FormatDuration(s);
}

ToolResult listSubs(const SubToolDeps& d, const model::Task& caller,
                    const std::vector<TaskPtr>& subs, const std::string& folder,
                    const std::string& filter) {
  // A misspelt state is refused, because an empty list would read as if no sub-session were in
  // that state.
  if (!filter.empty() && filter != "running" && filter != "finished" && filter != "failed" &&
      filter != "stopped") {
    return Err("state 는 running · finished · failed · stopped 중 하나입니다.");
  }
  // Reports come from the caller's own entries, while the last activity further down comes from
  // the entries of each sub-session.
  auto reports = subReports(d.store->Entries(caller.id));
  auto boxes = subBoxes(d, folder);
  auto now = d.now ? d.now() : std::chrono::system_clock::now();

  struct Row {
    bool running;
    base::OrderedJson json;
  };
  std::vector<Row> rows;
  int running_count = 0;
  for (const auto& s : subs) {
    bool on = running(*s);
    // Counted before the filter, so the note speaks of all sub-sessions even when the rows show a
    // single state.
    if (on) ++running_count;
    std::string state = displayState(s->sub_state);
    if (!filter.empty() && state != filter) continue;
    base::OrderedJson j = base::OrderedJson::object();
    // The agent is shown the session id under this name. The maps of boxes and reports are keyed
    // by the internal task id, s->id.
    j["task_id"] = s->session_id;
    j["title"] = workplan::OneLine(s->title, 80);
    if (!s->sub_agent.empty()) j["agent"] = s->sub_agent;
    if (!s->model.empty()) j["model"] = s->model;
    j["state"] = state;
    if (s->sub_background) j["background"] = true;
    auto [last, first_at] = subLast(d.store->Entries(s->id));
    // Left out when no entry carries a time, since there is then nothing to measure from.
    if (on && first_at) j["running_for"] = roundedSeconds(now - first_at->at);
    if (auto b = boxes.find(s->id); b != boxes.end()) j["box"] = b->second;
    if (!last.empty()) j["last"] = last;
    // A report found for a sub-session that is running would belong to an earlier run, so it is
    // not shown.
    if (!on) {
      if (auto r = reports.find(s->id); r != reports.end() && !r->second.empty()) {
        j["report"] = r->second;
      }
    }
    rows.push_back({on, std::move(j)});
  }
  // Two passes put running rows first, in creation order, and ended ones after them in reverse.
  // With A ended, B running and C ended, the order is B, C, A.
  std::vector<Row> ordered;
  for (auto& r : rows) {
    if (r.running) ordered.push_back(std::move(r));
  }
  // Ended sub-sessions newest first.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (!it->running) ordered.push_back(std::move(*it));
  }
  // With 35 rows this is 5, and the resize drops the last 5. With 30 or fewer it is 0; the
  // comparison keeps the unsigned subtraction from wrapping.
  std::size_t left_out = ordered.size() > kShownRows ? ordered.size() - kShownRows : 0;
  ordered.resize(ordered.size() - left_out);

  std::string note;
  if (subs.empty()) {
    note = "This session has not started any sub-session.";
  } else {
    note = fmt::format("{} sub-session(s), {} running.", subs.size(), running_count);
  }
  if (left_out > 0) note += fmt::format(" {} older ended sub-session(s) not shown.", left_out);
  if (running_count > 0) {
    note += " A running background sub-session reports by itself when it finishes — do not poll.";
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["note"] = note;
  out["sub_sessions"] = base::OrderedJson::array();
  for (auto& r : ordered) out["sub_sessions"].push_back(std::move(r.json));
  return Ok(base::DumpPlain(out));
}

// Checks the message before the state, then hands the trimmed text to the engine. Only a running
// sub-session can take a message; for an ended one the reply points to `subagent` with the same
// session id.
ToolResult subSend(engine::Engine& eng, const base::Context& ctx, const model::Task& caller,
                   const model::Task& sub, const std::string& title, const subToolArgs& a) {
  std::string message(base::TrimSpace(a.message));
  if (message.empty()) return Err("message 가 비어 있습니다 — 하위 세션에 전할 지시를 넣으세요.");
  if (base::RuneCount(message) > kMessageLimit) {
    return Err(fmt::format(
        "message 가 너무 깁니다({}자 한도). 지시만 넣고, 긴 자료는 파일로 두고 경로를 알려 주세요.",
        kMessageLimit));
  }
  if (!running(sub)) {
    return Err(fmt::format(
        "하위 세션 {} 은 이미 끝났습니다({}). 이어서 시키려면 `subagent` 를 sessionID {} 와 함께 "
        "다시 부르세요.",
        base::Quote(title), displayState(sub.sub_state), base::Quote(sub.session_id)));
  }
  auto [tctx, cancel] = base::WithTimeout(ctx, kEngineTimeout);
  auto st = eng.SendToSubsession(tctx, &caller, sub, message);
  // Called before the result is examined, so the timeout is released on success and on failure
  // alike.
  cancel();
  if (!st) return Err("하위 세션에 전하지 못했습니다: " + st.error().message());
  return Ok(fmt::format(
      "Sent to {}. It reads this at its next step and its report will reflect it. Do not wait or "
      "poll — it reports by itself when it finishes.",
      base::Quote(title)));
}

ToolResult subStop(const SubToolDeps& d, engine::Engine& eng, const base::Context& ctx,
                   const model::Task& sub, const std::string& title, const std::string& folder) {
  // Not an error: the state the caller asked for already holds, and a repeated stop gets the same
  // friendly answer.
  if (!running(sub)) {
    return Ok(fmt::format("{} already ended ({}) — nothing to stop.", base::Quote(title),
                          displayState(sub.sub_state)));
  }
  auto [tctx, cancel] = base::WithTimeout(ctx, kEngineTimeout);
  // No parent session: the caller asked for the stop, so no note goes back to it.
  auto st = eng.StopSubsession(tctx, sub, "");
  cancel();
  if (!st) return Err("하위 세션을 멈추지 못했습니다: " + st.error().message());
  std::string text = fmt::format(
      "Stopped {}. It will not report. Whatever it already changed in the workspace is still "
      "there — check the files it was working on.",
      base::Quote(title));
  // Nothing here changes the plan, so a box held by the stopped sub-session stays in "doing". The
  // text names it so that the caller can settle it.
  auto boxes = subBoxes(d, folder);
  if (auto b = boxes.find(sub.id); b != boxes.end()) {
    text += fmt::format(
        " It held work-plan box {}, which stays \"doing\" under it: record where it stands with "
        "dovrik_plan_report (box: {}) or take it over.",
        b->second, base::Quote(b->second));
  }
  return Ok(std::move(text));
}

}  // namespace

std::string headRunes(std::string_view text, std::size_t n) {
  std::string_view t = base::TrimSpace(text);
  // Length is measured in characters so that the cut does not split a multi-byte one. The ellipsis
  // comes on top, so a shortened text has n + 1 characters.
  if (base::RuneCount(t) <= n) return std::string(t);
  return std::string(base::CutRunes(t, n)) + "…";
}

std::pair<std::string, std::optional<model::Time>> subLast(
    const std::vector<model::Entry>& entries) {
  std::string last;
  std::optional<model::Time> first;
  for (const auto& e : entries) {
    // Stands before the type filter, so an entry of any type can set the start time as long as it
    // has one.
    if (!first && e.at.at != base::SystemTime{}) first = e.at;
    if (e.type != model::EntryActivity) continue;
    auto p = base::Unmarshal<model::ActivityPayload>(e.payload);
    // An unreadable payload or a blank detail is passed over, and the line found earlier stands.
    if (!p || base::TrimSpace(p->detail).empty()) continue;
    std::string line = workplan::OneLine(p->detail, 160);
    // The last matching entry wins. A kind outside this chain leaves the previous line in place.
    if (p->kind == "message") {
      last = "said: " + line;
    } else if (p->kind == "tool-run") {
      last = line;
    } else if (p->kind == "file-edit") {
      last = "edited " + line;
    } else if (p->kind == "web-search") {
      last = "web search: " + line;
    }
  }
  return {last, first};
}

std::map<std::string, std::string> subReports(const std::vector<model::Entry>& entries) {
  std::map<std::string, std::string> out;
  for (const auto& e : entries) {
    if (e.type != model::EntryActivity) continue;
    auto p = base::Unmarshal<model::ActivityPayload>(e.payload);
    if (!p || p->kind != "sub-session" || !p->sub || p->status == model::ActivityRunning) continue;
    // Falls back to the error when the result is blank. The reference points into p, which lives
    // until the end of this pass.
    const std::string& text =
        base::TrimSpace(p->sub->result).empty() ? p->sub->error : p->sub->result;
    // A later entry for the same task replaces the earlier one, so a sub-session that ended twice
    // shows its newest report.
    out[p->sub->task_id] = headRunes(text, 600);
  }
  return out;
}

ToolResult subArgsRefused(std::string_view decoder_message) {
  return Err("넣을 수 없는 값이 있습니다(넣을 수 있는 칸: task_id · message · state): " +
             std::string(decoder_message));
}

// Settles who is calling, then which sub-session is meant, before it asks for the engine. A name
// that is neither sub_list nor sub_send is treated as a stop, so callers must pass only the three
// names.
ToolResult callSubTool(const SubToolDeps& d, const base::Context& ctx, std::string_view name,
                       const subToolArgs& args) {
  auto [caller_id, folder] = d.caller();
  if (caller_id.empty()) return Err("지금 도는 대화가 없습니다.");
  auto caller = d.store->Task(caller_id);
  if (!caller) return Err("지금 도는 대화를 찾지 못했습니다.");
  auto subs = subsOf(*d.store, caller->id);
  // Answered ahead of the check below, so listing works while a foreground sub-session runs, and
  // it needs no engine.
  if (name == "sub_list") {
    return listSubs(d, *caller, subs, folder, std::string(base::TrimSpace(args.state)));
  }
  // Only the sub-session itself can call while its delegating session waits for it.
  if (std::any_of(subs.begin(), subs.end(),
                  [](const TaskPtr& s) { return running(*s) && !s->sub_background; })) {
    return Err(
        "하위 세션은 다른 하위 세션을 멈추거나 지시하지 않습니다 — 이 도구는 하위 세션을 맡긴 "
        "세션의 것입니다. (맡긴 세션이라면: 기다리는 하위 세션이 끝난 뒤 다시 부르세요.)");
  }
  std::string id(base::TrimSpace(args.task_id));
  if (id.empty()) {
    return Err(
        "task_id 가 필요합니다 — `subagent` 가 돌려준 sessionID 이고, sub_list 에도 "
        "나옵니다.");
  }
  TaskPtr sub;
  for (const auto& s : subs) {
    // Both ids are accepted, but only among the caller's own sub-sessions, so one that belongs to
    // another conversation is not found.
    if (s->session_id == id || s->id == id) sub = s;
  }
  if (!sub) {
    return Err(fmt::format("task_id {} 인 하위 세션이 이 대화에 없습니다. {}", base::Quote(id),
                           runningSubsLine(subs)));
  }
  std::string title = workplan::OneLine(sub->title, 60);
  // The local shared pointer keeps the engine alive until the send or stop has returned.
  auto eng = d.engine();
  if (!eng) return Err("엔진이 아직 준비되지 않았습니다.");
  if (name == "sub_send") return subSend(*eng, ctx, *caller, *sub, title, args);
  return subStop(d, *eng, ctx, *sub, title, folder);
}

}  // namespace dovrik::mcp
