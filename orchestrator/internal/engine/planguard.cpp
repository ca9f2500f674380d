/*
 * Makes sure a turn in a plan-first workspace starts with a claimed box and ends with a report,
 * and builds the prompts that ask for both. begin sets a baseline, planBefore runs extra turns
 * until a box is claimed, saw follows the turn's events, and planAfter runs extra turns until the
 * outcome is recorded. When the model does not comply, the app claims a box or leaves a note
 * itself and adds a marker to the conversation. The plan book's sequence numbers are the evidence
 * throughout, so a tool call that failed does not count. The last functions describe a folder and
 * build the prompt for starting an empty plan.
 */
#include "engine/planguard.h"

#include <chrono>

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/utf8.h"
#include "engine/engine.h"
#include "engine/producer.h"
#include "logging/log.h"

namespace dovrik::engine {

namespace {

// Upper bound for one extra turn, and also the value used when the task sets no wall limit of its
// own.
constexpr auto kStepWall = std::chrono::seconds(180);
// Applies separately to check-in and check-out: the first attempt gives the full instructions, the
// second a short reminder.
constexpr int kExtraTurns = 2;

std::string stateWord(std::string_view sub_state) {
  if (sub_state == model::SubDone) return "finished";
  if (sub_state == model::SubFailed) return "failed";
  if (sub_state == model::SubRunning) return "still running";
  // Any state not named above reads as "stopped", including one added later.
  return "stopped";
}

std::string delegatedList(const std::vector<DelegatedBox>& boxes, std::string_view sep) {
  std::string out;
  for (const auto& b : boxes) {
    // The separator goes between entries only, so a single-box list ignores it; planCheckOutPrompt
    // relies on that by passing an empty one.
    if (!out.empty()) out += sep;
    out += fmt::format("{} {} (sub-session {}: {})", b.box_id, base::Quote(b.box_title),
                       base::Quote(b.task_title), stateWord(b.sub_state));
  }
  return out;
}

std::string planCheckInPrompt(bool first, std::string_view request) {
  // The reminder leaves the request out, because the first attempt already put it into the same
  // session.
  if (!first) {
    return "[Plan check-in]\n"
           "dovrik_plan_start has still not been called. Call it now, with `box` (the existing "
           "box the request belongs to) or `title` (a new box), and no other tool; then reply "
           "with one short line.";
  }
  return fmt::format(
      "[Plan check-in — before you start]\n"
      "This workspace is run plan-first: nothing may be done on the request below before it is "
      "registered on a box of the work plan.\n"
      "1. Call dovrik_plan_read to see the boxes.\n"
      "2. Call dovrik_plan_start: take the existing box the request belongs to (`box`), or "
      "create one (`title`, plus `after` when it depends on other boxes).\n"
      "Use no other tool and do not start the work: once plan_start has succeeded, reply with "
      "one short line and stop.\n\n"
      "The user's request (for reference only — do not act on it yet):\n{}",
      base::TrimSpace(request));
}

// With boxes waiting, the prompt is about them, and the session's own report is added when it is
// due too. Without boxes it asks for the own report whatever own_missing says; planAfter does not
// call it when neither is due.
std::string planCheckOutPrompt(bool repeat, bool own_missing,
                               const std::vector<DelegatedBox>& boxes) {
  if (!boxes.empty()) {
    std::string out =
        repeat ? "[Plan check-out] These boxes still have no report:\n"
               : "[Plan check-out — before this turn closes]\n"
                 "These boxes were handed to sub-sessions that have ended. A sub-session cannot "
                 "write the plan, so each box stays \"doing\" under it until you record the "
                 "outcome:\n";
    for (const auto& b : boxes) out += "- " + delegatedList({b}, "") + "\n";
    out +=
        "Judge each returned result and call dovrik_plan_report with `box` set to that id, "
        "status done (finished), doing (more to do) or blocked (cannot continue, with the "
        "reason) and a short comment.";
    if (own_missing) {
      out +=
          " Then call dovrik_plan_report once more without `box`, for the box this session "
          "itself holds.";
    }
    return out + " Use no other tool. Then reply with one short line.";
  }
  if (repeat) {
    return "[Plan check-out]\n"
           "dovrik_plan_report has still not been called. Call it now with a status (done, doing "
           "or blocked) and a short comment, and no other tool; then reply with one short line.";
  }
  return "[Plan check-out — before this turn closes]\n"
         "The outcome of this turn was not recorded in the work plan after your last action. Call "
         "dovrik_plan_report now with the status (done: finished, doing: more to do next turn, "
         "blocked: cannot continue, say why), a short comment on what was done or decided, and "
         "`docs` for documents or outputs produced. Use no other tool; then reply with one short "
         "line.";
}

// Tracks one session's plan duties for a turn. Work and reports get positions from one counter, so
// what matters is which came last, not how many there were.
class planGuard : public PlanGuard {
 public:
  planGuard(PlanBook& plans, std::string dir, std::string task, bool background)
      : plans_(plans), dir_(std::move(dir)), task_(std::move(task)), background_(background) {}

  // Must run before the turn's events arrive. It takes the current report number as already seen,
  // so a report from an earlier turn cannot satisfy this one.
  void begin() override {
    events_ = work_at_ = report_at_ = 0;
    report_msg_.clear();
    report_seq_ = plans_.ReportSeq(dir_, task_);
  }

  void saw(const harness::Event& ev) override {
    std::string message_id;
    if (ev.Type == harness::EventToolRun) {
      harness::ToolRunPayload p;
      // A payload that cannot be decoded counts neither as work nor as a report.
      if (!harness::DecodePayload(ev.Payload, p)) return;
      std::string base = toolBaseName(p.tool);
      if (base == "plan_report") {
        // Only a report the plan recorded counts.
        auto seq = plans_.ReportSeq(dir_, task_);
        // A plan_report call that failed leaves the number where it was. It is then ignored, and
        // not counted as work either.
        if (seq <= report_seq_) return;
        report_at_ = ++events_;
        report_msg_ = p.message_id;
        report_seq_ = seq;
        return;
      }
      // Reading or editing the plan is neutral: doing so after the report does not make a new
      // report necessary.
      if (base.starts_with("plan_")) return;
      message_id = p.message_id;
    } else if (ev.Type == harness::EventFileEdited) {
      harness::FileEditPayload p;
      // A write or edit call names its file alone (it has no tool run of its own); the step's list
      // names only what the step's calls did not already report. Either is work, but the plan file.
      if (!harness::DecodePayload(ev.Payload, p)) return;
      std::string path = editedFile(p);
      // Edits to the plan file are left out because updating the plan is not work that the plan
      // has to account for.
      if (path.empty() || isPlanFilePath(path)) return;
      message_id = p.message_id;
    } else {
      return;
    }
    // What the report's own message did around the report is part of reporting.
    if (report_at_ > 0 && !message_id.empty() && message_id == report_msg_) return;
    // Being the newest event, this work outranks an earlier report. With work at 1 and 2 and a
    // report at 3 the turn is reported; more work at 4 makes it unreported again.
    work_at_ = ++events_;
  }

  std::string withPlanNote(const std::string& prompt) override {
    return withSubsessionNote(prompt, note());
  }

  bool reported() const {
    // The first half covers a report that saw has processed, the second a report that reached the
    // plan without passing through saw, as can happen during a check-out step. With no work and no
    // report both positions are 0, so the result is false.
    return work_at_ < report_at_ || plans_.ReportSeq(dir_, task_) > report_seq_;
  }

  // Boxes of ended sub-sessions still waiting for the caller's report, once noted no more.
  std::vector<DelegatedBox> waitingReport() const {
    auto boxes = plans_.Delegated(dir_, task_);
    // planAfter writes this text into a box it has given up on. Filtering on it keeps later turns
    // from asking about the same box again.
    std::erase_if(boxes, [](const DelegatedBox& b) {
      return b.comment.find(kSubReportMissing) != std::string::npos;
    });
    return boxes;
  }

  std::string note() const {
    // Stays in the text when the session holds no box, so the sentence remains readable.
    std::string held = "none yet";
    if (auto b = plans_.Held(dir_, task_))
      held = fmt::format("{} {}", b->first, base::Quote(b->second));
    std::string out =
        "Work plan: this workspace is run plan-first and this session holds box " + held +
        ". Add follow-up work as new boxes with dovrik_plan_edit (linked with `after`). When you "
        "are done with this turn, after every other tool call, call dovrik_plan_report with a "
        "status (done, doing or blocked), a short comment and `docs` for the documents or "
        "outputs produced: the turn is not finished until that call is made. When you hand a box "
        "to a sub-session, begin its prompt with the box id (for example \"Box b1x2y3: ...\") so "
        "the app shows that box in progress under the sub-session. Sub-sessions cannot write the "
        "plan: record a returned sub-session's result yourself with dovrik_plan_report and `box` "
        "set to that id.";
    // Added only when sub-sessions may run in the background, where the caller could otherwise try
    // to report while one is still running.
    if (background_) {
      out +=
          " The plan cannot be written while any sub-session is still running: if you started "
          "sub-sessions in the background, record their results (and your own) after all of them "
          "have finished.";
    }
    // Uses the unfiltered list, unlike waitingReport: boxes already noted as unreported are still
    // mentioned here, so the model can catch up on them.
    if (auto boxes = plans_.Delegated(dir_, task_); !boxes.empty()) {
      out += " Boxes still waiting for your report from sub-sessions that have ended: " +
             delegatedList(boxes, "; ") + ".";
    }
    return out;
  }

  PlanBook& plans() const { return plans_; }
  const std::string& dir() const { return dir_; }
  const std::string& task() const { return task_; }

 private:
  PlanBook& plans_;
  const std::string dir_;
  const std::string task_;
  const bool background_;
  // Positions start at 1, so 0 in work_at_ or report_at_ means that it has not happened in this
  // turn.
  int events_ = 0;
  int work_at_ = 0;
  int report_at_ = 0;
  // Message that carried the last counted report; other activity in that message does not count as
  // later work.
  std::string report_msg_;
  // Highest report number already taken into account, first by begin and then by saw.
  std::int64_t report_seq_ = 0;
};

class planGuards : public PlanGuards {
 public:
  explicit planGuards(Engine& e) : e_(e) {}

  // The exemption holds only while the plan is active and has no boxes; once one box exists, the
  // task is treated like any other.
  bool planExempt(const model::Task& task) override {
    PlanBook* plans = e_.options().Plans.get();
    if (!task.plan_bootstrap || plans == nullptr) return false;
    std::string dir = folder(task);
    return !dir.empty() && plans->Active(dir) && plans->Boxes(dir) == 0;
  }

  std::unique_ptr<PlanGuard> planGuard(const model::Task& task) override {
    PlanBook* plans = e_.options().Plans.get();
    // Null means that no plan rules apply to the task, so the caller has to check before using the
    // result. Chats are excluded even in a folder with an active plan.
    if (plans == nullptr || task.id.empty() || task.kind == model::KindChat) return nullptr;
    std::string dir = folder(task);
    if (dir.empty() || !plans->Active(dir)) return nullptr;
    return std::make_unique<class planGuard>(*plans, dir, task.id, e_.subBackground());
  }

  void planBefore(PlanGuard& g, const PlanTurnArgs& a, const std::string& request) override {
    // The `class` keyword is needed because the planGuard method hides the type of the same name
    // inside this class.
    auto& guard = static_cast<class planGuard&>(g);
    PlanBook& plans = guard.plans();
    const auto s = plans.Seq(guard.dir());
    // A claim counts only if it is newer than the plan was on entry. If the plan stood at 7, a
    // claim from an earlier turn is at most 7, while a new one is higher.
    auto claimed = [&] { return plans.ClaimSeq(guard.dir(), guard.task()) > s; };
    for (int i = 0; i < kExtraTurns && !claimed() && !a.ctx->Cancelled(); ++i) {
      // A step that could not run ends the attempts; one that ran without claiming a box leads to
      // the reminder.
      if (!planStep(a, planCheckInPrompt(i == 0, request))) break;
    }
    // A cancelled turn gets neither a box nor a marker. The claim is read again because the last
    // step may have made it.
    if (a.ctx->Cancelled() || claimed()) return;
    // The marker is written whether this works or not; on failure its text carries the error.
    auto box = plans.AutoClaim(guard.dir(), guard.task(), request);
    e_.marker(*a.task, a.turn->n, model::MarkerPlanStartMissing,
              box ? "모델이 계획에 이 작업을 등록하지 않아 앱이 대신 박스를 만들었습니다."
                  : "모델이 계획에 이 작업을 등록하지 않았고, 앱이 대신 등록하지도 못했습니다: " +
                        box.error().message());
  }

  void planAfter(PlanGuard& g, const PlanTurnArgs& a) override {
    auto& guard = static_cast<class planGuard&>(g);
    PlanBook& plans = guard.plans();
    const model::Task& task = *a.task;
    const std::int64_t n = a.turn->n;
    // If the plan file vanished or became unreadable during the turn, more prompting could not
    // help, so this is stated once and the check-out ends.
    if (!guard.reported() && !a.ctx->Cancelled() && !plans.Active(guard.dir())) {
      e_.marker(task, n, model::MarkerPlanReportMissing,
                "작업 뒤 계획을 갱신하지 못했습니다 — 계획 파일(.dovrik/plan.json)이 없어졌거나 "
                "양식에 맞지 않습니다.");
      return;
    }
    for (int i = 0; i < kExtraTurns && !a.ctx->Cancelled(); ++i) {
      // Read afresh in each round, so boxes reported in the previous step drop out of the next
      // prompt.
      auto waiting = guard.waitingReport();
      if (guard.reported() && waiting.empty()) break;
      if (!planStep(a, planCheckOutPrompt(i > 0, !guard.reported(), waiting))) break;
    }
    if (a.ctx->Cancelled()) return;
    if (!guard.reported()) {
      // Three outcomes are told apart below: the note failed, it was written, or the session holds
      // no box to write it on.
      auto noted = plans.AutoNote(guard.dir(), guard.task(), std::string(kOwnReportMissing));
      std::string detail;
      if (!noted) {
        detail = "모델이 작업 뒤 계획을 갱신하지 않았고, 앱이 대신 적지도 못했습니다: " +
                 noted.error().message();
      } else if (*noted) {
        detail =
            "모델이 작업 뒤 계획을 갱신하지 않았습니다 — 박스의 상태는 그대로이고, 코멘트에 누락을 "
            "적어 두었습니다.";
      } else {
        detail =
            "모델이 작업 뒤 계획을 갱신하지 않았습니다 — 이 대화가 맡은 박스가 없어 계획에는 "
            "남기지 못했습니다.";
      }
      e_.marker(task, n, model::MarkerPlanReportMissing, detail);
    }
    // Handled apart from the own report: a session that reported itself may still have left
    // sub-session boxes open.
    auto waiting = guard.waitingReport();
    if (waiting.empty()) return;
    std::string titles;
    for (const auto& b : waiting) {
      // The note goes to the box held by the sub-session, so that task's id is used and not the
      // caller's. From then on waitingReport skips the box.
      auto noted = plans.AutoNote(guard.dir(), b.task_id, std::string(kSubReportMissing));
      // A note that cannot be written is logged, and the box still appears in the marker below.
      if (!noted || !*noted) {
        logging::Printf("engine: 하위 세션 박스 {} 에 보고 누락을 적지 못했다: {}", b.box_id,
                        noted ? std::string("맡은 박스가 없다") : noted.error().message());
      }
      if (!titles.empty()) titles += " · ";
      titles += "「" + b.box_title + "」";
    }
    e_.marker(task, n, model::MarkerPlanReportMissing,
              fmt::format("하위 세션에 맡겼던 박스 {}개({})의 결과를 모델이 계획에 보고하지 "
                          "않았습니다 — 박스는 진행 중으로 남고, 코멘트에 누락을 적어 두었습니다.",
                          waiting.size(), titles));
  }

  // For a turn that will get no check-out: it leaves the note without running extra turns, and
  // does not touch sub-session boxes.
  void planAbandoned(PlanGuard& g) override {
    auto& guard = static_cast<class planGuard&>(g);
    if (!guard.reported()) {
      (void)guard.plans().AutoNote(guard.dir(), guard.task(), std::string(kOwnReportMissing));
    }
  }

  bool holdsBox(const model::Task& task) override {
    PlanBook* plans = e_.options().Plans.get();
    if (plans == nullptr) return false;
    std::string dir = folder(task);
    // Does not ask whether the plan is active, unlike planGuard.
    return !dir.empty() && plans->Held(dir, task.id).has_value();
  }

 private:
  std::string folder(const model::Task& task) const {
    // The task's own folder wins over the engine's. Both can be empty, which is why callers test
    // the result.
    return task.repo_dir.empty() ? e_.repoDir() : task.repo_dir;
  }

  // `planStep`: one extra producer turn in the task's session that belongs to the current turn.
  bool planStep(const PlanTurnArgs& a, const std::string& prompt) {
    harness::Harness* h = e_.harness();
    if (h == nullptr) return false;
    // A child context lets a failed step be stopped without cancelling the user's turn.
    auto [sctx, cancel] = base::WithCancel(*a.ctx);
    (void)e_.subsessions().pushSubsessions(sctx, *a.task, a.session_id);
    harness::TurnOptions o;
    // Using the same session lets the model see what it has just done and judge it.
    o.session_id = a.session_id;
    o.prompt = prompt;
    o.on_event = [&, sctx = sctx](const harness::Event& ev) {
      if (ev.IsSub()) {
        if (a.sub_runs != nullptr) a.sub_runs->handle(sctx, ev);
        return;
      }
      // Only tool activity, file edits and permission questions are passed on. Other events are
      // dropped here, among them the short closing line the prompts ask for.
      if (ev.Type == harness::EventToolRun || ev.Type == harness::EventFileEdited ||
          ev.Type == harness::EventToolProgress || ev.Type == harness::EventPermissionAsked) {
        e_.producer().emitProducerEvent(sctx, *a.task, *a.turn, ev);
      }
    };
    o.max_edits = a.limits.max_edits;
    o.max_idle = a.limits.max_idle;
    const base::Duration wall = a.limits.max_wall;
    // A limit of 0 becomes 180 s, 60 s stays 60 s, and 600 s is cut to 180 s.
    o.max_wall = wall >= std::chrono::nanoseconds(1) && wall <= kStepWall
                     ? wall
                     : std::chrono::duration_cast<base::Duration>(kStepWall);
    o.pending = a.pending;
    o.rejects = a.rejects;
    auto r = harness::RunTurn(sctx, *h, o);
    // Cancelling comes before the wait below, so permission work tied to a failed step is told to
    // stop instead of being waited for.
    if (!r || r->DoneClass == model::DoneError || r->DoneClass == model::DoneForcedIncomplete) {
      cancel();
    }
    e_.producer().waitPermissionWork();
    if (a.sub_runs != nullptr) a.sub_runs->closeOpen();
    toollive::EndTask(e_.live(), a.task->id);
    // Usage is added even when the turn ended in an error class, since the tokens were spent. The
    // context size is replaced rather than summed, and a zero leaves the previous figure in place.
    if (r) {
      model::TokenUsage used = r->Usage;
      used += r->SubUsage;
      a.turn->tokens += used;
      a.task->tokens += used;
      a.task->cost_usd += r->CostUSD + r->SubCostUSD;
      if (r->ContextTokens > 0) a.task->context_tokens = r->ContextTokens;
    }
    // Ends the child context after a normal step too; after a failed one this is a repeat.
    cancel();
    // True means that the turn ran, not that the model did what it was asked; the callers check
    // the plan for that.
    return static_cast<bool>(r);
  }

  Engine& e_;
};

}  // namespace

// The result keeps a reference to the engine, so it must not be used after the engine is gone.
std::shared_ptr<PlanGuards> NewPlanGuards(Engine& e) { return std::make_shared<planGuards>(e); }

std::string humanSize(std::int64_t n) {
  // Sizes from 1048576 bytes up are shown in MB, so that value gives "1.0 MB", while 1536 gives
  // "1.5 KB" and 1023 gives "1023 B".
  if (n > 1048575) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024);
}

std::string found(const PlanManifest& m) {
  std::string out;
  // Goes through the documents once per label and writes no line for a group that has none.
  auto group = [&](std::string_view label, bool plan) {
    std::string items;
    for (const auto& d : m.Docs) {
      if (d.Plan != plan) continue;
      if (!items.empty()) items += ", ";
      items += fmt::format("{} ({})", d.Path, humanSize(d.Size));
    }
    if (!items.empty()) out += fmt::format("- {}: {}\n", label, items);
  };
  group("Planning/status documents", true);
  group("Other documents", false);
  // The list may hold fewer entries than were counted: 40 listed out of 45 adds a line about 5
  // more.
  if (m.DocCount > static_cast<int>(m.Docs.size())) {
    out += fmt::format("- …and {} more documents not listed here\n",
                       m.DocCount - static_cast<int>(m.Docs.size()));
  }
  if (m.Docs.empty()) out += "- Documents: none found at the top level or under a docs folder\n";
  out += fmt::format("- Other files: {} · git commits: {}\n", m.Files, m.Commits);
  if (m.Sessions > 0) {
    std::string titles;
    for (const auto& t : m.Titles) {
      if (!titles.empty()) titles += "; ";
      titles += base::Quote(t);
    }
    out += fmt::format("- Earlier conversations in this app for this folder ({}): {}\n", m.Sessions,
                       titles);
  }
  if (m.Truncated) {
    out +=
        "- (The folder is large: the app stopped counting early, so these numbers are lower "
        "bounds.)\n";
  }
  return out;
}

// Builds the first-turn prompt from the folder's facts. It asks for a summary and questions only,
// leaving box creation to the turn after the user answers.
std::string PlanBootstrapPrompt(const PlanManifest& m) {
  std::string out =
      "[Plan bootstrap — read, summarize, ask. Do not build the plan yet]\n"
      "The user has just started a work plan for this workspace, and the plan is still empty. In "
      "this turn you only understand the workspace and ask; the boxes are created after the user "
      "answers.\n\n"
      "What the app found here (names, sizes and counts only — the app read none of it):\n";
  out += found(m) + "\n";
  // With documents the model reads them and drafts a plan; without, it looks at the layout and
  // history and asks what comes next.
  if (m.HasDocs) {
    out +=
        "Do this now:\n"
        "1. Read the documents that say what the project is for, what is finished and what "
        "remains — the planning/status ones first. Skim; do not read every file.\n"
        "2. Reply in the user's language with:\n"
        "   - what this workspace is for and where it stands (3–6 lines);\n"
        "   - the plan you would lay out, one line per box: finished work first (say it is done), "
        "then the remaining work in order — about 15 lines at most, grouped when there is more;\n"
        "   - up to 3 short questions whose answers would change the plan (scope, priority, what "
        "to leave out).\n";
  } else {
    out +=
        "Do this now:\n"
        "1. No planning documents were found, so look at the shape of the workspace instead: the "
        "top-level layout, entry points, build files, and the recent history with `git log "
        "--oneline -20` when it is a git repository. Do not read the code in depth.\n"
        "2. Reply in the user's language with:\n"
        "   - what this workspace seems to be (2–4 lines);\n"
        "   - any finished milestones already visible (a few lines at most);\n"
        "   - up to 3 short questions about what the user wants to do next; the plan will be "
        "built from the answers.\n";
  }
  // This is step 3 for both branches above, so each of them has to end at step 2.
  out +=
      "3. Do not call dovrik_plan_start, dovrik_plan_edit, dovrik_plan_delete or "
      "dovrik_plan_report in this turn. Modify no file, start none of the work, and stop after "
      "the reply.\n\n"
      "After the user answers (next turn), the plan is laid out with dovrik_plan_edit.";
  return out;
}

}  // namespace dovrik::engine
