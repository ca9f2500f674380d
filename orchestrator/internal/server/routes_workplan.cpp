/*
 * Serves GET and POST on `/api/workplan` and gives the engine its view of the plan store. A GET
 * returns the snapshot of one folder's plan. A POST on a folder without a plan surveys it, decides
 * how to begin, creates the plan and, on the "survey" branch, launches a coding conversation
 * briefed with the findings. That launch first claims the run; if the claim is deferred, a stored
 * callback checks the plan again later and goes back through the same launch. Everything the
 * conversation needs is copied into the callbacks, since they outlive the request.
 */
#include <filesystem>

#include "base/gotext.h"
#include "base/id.h"
#include "base/json.h"
#include "base/utf8.h"
#include "checkpoint/checkpoint.h"
#include "config/catalog.h"
#include "engine/planguard.h"
#include "history/store.h"
#include "logging/log.h"
#include "mcp/plantools.h"
#include "platform/process.h"
#include "server/http.h"
#include "server/routes.h"
#include "server/tasks.h"
#include "server/workplan.h"
#include "server/workplan_dir.h"
#include "workplan/store.h"
#include "workplan/survey.h"

namespace dovrik::server {

namespace {

using WorkplanDepsPtr = std::shared_ptr<const WorkplanDeps>;

constexpr std::size_t kStartBodyLimit = 16384;
constexpr std::size_t kSessionTitles = 8;
constexpr std::string_view kBootstrapInstruction =
    "계획 시작 — 기존 자료를 읽고, 계획을 만들기 전에 확인할 것을 물어봐 줘";

// `workplanStartRequest`; unknown keys are ignored.
struct workplanStartRequest {
  // The folder as the client sent it. Later steps use the path `workplanDir` resolves from it,
  // carried in `planBootstrap::dir`.
  std::string dir;
  std::string mode;
  std::string model;
  std::string reasoning;
  std::optional<model::SubsessionConfig> subsessions;
};

void from_json(const base::OrderedJson& j, workplanStartRequest& v) {
  base::JsonIn(j, "workplanStartRequest")("dir", v.dir)("mode", v.mode)("model", v.model)(
      "reasoning", v.reasoning)("subsessions", v.subsessions);
}

// A missing key, a value that is not a string and engine info that is not an object all come back
// as "", so callers need only one test for "not known".
std::string InfoString(const RunControl& runs, const char* key) {
  base::OrderedJson info = runs.EngineInfo();
  if (!info.is_object()) return "";
  auto it = info.find(key);
  return it != info.end() && it->is_string() ? it->get<std::string>() : "";
}

// `modelReady`: the live coding agent, not the demo producer, drives the code lane. An agent still
// coming up counts: the plan's first conversation waits for it like any code task.
bool modelReady(const RunControl& runs) {
  base::OrderedJson info = runs.EngineInfo();
  if (!info.is_object()) return false;
  // Only a JSON boolean `true` counts; a missing key, a number or a string reads as false.
  auto fact = [&](const char* key) {
    auto it = info.find(key);
    return it != info.end() && it->is_boolean() && it->get<bool>();
  };
  return fact("producer_live") || fact("producer_starting");
}

std::string Cleaned(std::string_view dir) { return cleanPath(dir); }

// `sessionTitles`: earlier top-level code conversations of folder, newest first.
std::pair<int, std::vector<std::string>> sessionTitles(const WorkplanDeps& d,
                                                       const std::string& folder) {
  // `folder` is compared as given, while each task's folder goes through `Cleaned` first, so
  // callers must pass a path already in that form or nothing matches.
  std::pair<int, std::vector<std::string>> out;
  if (!d.store) return out;
  auto tasks = d.store->Tasks();
  // The reverse walk is what puts the newest first, so it relies on `Tasks()` listing older tasks
  // before newer ones.
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
    const model::Task& t = **it;
    // Bootstrap conversations are left out so that the ones launched here do not count as earlier
    // work in the folder.
    if (t.kind != model::KindCode || !t.parent_id.empty() || t.plan_bootstrap ||
        t.repo_dir.empty() || Cleaned(t.repo_dir) != folder) {
      continue;
    }
    // Counted before the title limit applies, so the total can exceed the list. With 12 matches
    // whose two newest have blank titles, the count is 12 and the titles come from the third to
    // the tenth newest, because a blank title uses up no slot.
    ++out.first;
    if (out.second.size() >= kSessionTitles) continue;
    if (std::string title = workplan::OneLine(t.instruction, 60); !title.empty()) {
      out.second.push_back(std::move(title));
    }
  }
  return out;
}

std::pair<workplan::Survey, std::vector<std::string>> surveyWorkplan(const WorkplanDeps& d,
                                                                     const std::string& folder) {
  workplan::Survey s = workplan::Inspect(folder);
  // Goes through the replaceable `commitCount` hook; the default runs git and can hold the request
  // for its timeout.
  s.commits = commitCount(folder);
  auto [sessions, titles] = sessionTitles(d, folder);
  s.sessions = sessions;
  return {std::move(s), std::move(titles)};
}

// `planManifest`.
engine::PlanManifest planManifest(const workplan::Survey& s, const workplan::Start& start,
                                  std::vector<std::string> titles) {
  engine::PlanManifest m;
  // Taken from the decision, not from whether `s.docs` is empty, so the brief agrees with the
  // reason reported to the client.
  m.HasDocs = start.reason == "docs";
  for (const auto& doc : s.docs) m.Docs.push_back({doc.path, doc.size, doc.plan});
  m.DocCount = s.doc_count;
  m.Files = s.files;
  m.Commits = s.commits;
  m.Titles = std::move(titles);
  m.Sessions = s.sessions;
  m.Truncated = s.truncated;
  return m;
}

// Held by value because a deferred launch uses it after the request has ended. The brief is not
// rebuilt then, so it still describes the folder as surveyed at the POST.
struct planBootstrap {
  std::string dir;
  workplanStartRequest req;
  std::string brief;
};

// Three outcomes: an id means the conversation was started, `deferred` means it waits for another
// run, and neither means it could not be started.
struct Launched {
  std::string task_id;
  bool deferred = false;
};

// Declared ahead because launching and resuming call each other.
Launched launchPlanBootstrap(const WorkplanDepsPtr& d, const planBootstrap& pb);

// `resumePlanBootstrap`: the waiting bootstrap, once the run it waited for has ended.
void resumePlanBootstrap(const WorkplanDepsPtr& d, const planBootstrap& pb) {
  auto plans = d->plans();
  // The wait may have been long, so the conditions are checked afresh: the plan must still be
  // active, have no boxes yet, and a live or starting agent must be there. Otherwise the waiting
  // start is dropped.
  if (!plans || !plans->Active(pb.dir) || plans->Boxes(pb.dir) != 0 || !modelReady(*d->runs)) {
    logging::Printf(
        "workplan: 미뤄 둔 계획 세우기를 건너뜀 ({}) — 계획이 이미 채워졌거나 쓸 수 없다", pb.dir);
    return;
  }
  // This claims the run anew, so a conversation that got in first causes another deferral, and
  // each attempt gets a new task id.
  Launched l = launchPlanBootstrap(d, pb);
  if (l.deferred) {
    logging::Printf("workplan: 계획 세우기를 다시 미룸 ({}) — 다른 대화가 먼저 시작됐다", pb.dir);
  } else {
    logging::Printf("workplan: 미뤄 둔 계획 세우기 대화 시작 {} ({})", l.task_id, pb.dir);
  }
}

void runPlanBootstrap(const WorkplanDepsPtr& d, const base::Context& ctx, const std::string& id,
                      const planBootstrap& pb) {
  std::string current = InfoString(*d->runs, "repo_dir");
  // The workspace is switched only when the engine is not already on the plan's folder; an unknown
  // current folder counts as different.
  if (current.empty() || Cleaned(current) != pb.dir) {
    if (auto st = switchWorkspace(*d->runs, pb.dir); !st) {
      logging::Printf("workplan: 계획 세우기 대화를 시작하지 못했다 — 작업 폴더 전환 실패 ({}): {}",
                      pb.dir, st.error().message());
      return;
    }
  }
  // Fetched after the switch, so the task goes to the engine that is current once the folder has
  // changed.
  auto eng = d->runs->Engine();
  if (!eng) {
    logging::Print("workplan: 계획 세우기 대화를 시작하지 못했다 — 엔진이 없다");
    return;
  }
  const auto& req = pb.req;
  // Anything but the accept mode, including an empty or unknown value, runs as auto.
  model::Mode mode = req.mode == model::ModeAccept ? model::ModeAccept : model::ModeAuto;
  // `id` must be the one claimed in `launchPlanBootstrap`, as the client has been given it as
  // `task_id`. The brief travels apart from the short fixed instruction.
  auto t = eng->RunTask(ctx, {.id = id,
                              .instruction = std::string(kBootstrapInstruction),
                              .mode = mode,
                              .model = config::CanonicalModelID(req.model),
                              .reasoning = KnownReasoning(req.reasoning),
                              .subsessions = req.subsessions,
                              .bootstrap_prompt = pb.brief});
  if (!t) {
    logging::Printf("workplan: 계획 세우기 대화 {} 가 오류로 끝났다: {}", id, t.error().message());
  }
}

Launched launchPlanBootstrap(const WorkplanDepsPtr& d, const planBootstrap& pb) {
  std::string id = base::NewID();
  // The callback copies `d` and `pb`, since it may run long after this call returns.
  auto run = d->runs->ClaimOrDefer(
      id, {.folder = pb.dir, .resume = [d, pb] { resumePlanBootstrap(d, pb); }});
  // The id made above is discarded here; the resumed launch makes its own.
  if (!run) return {.deferred = true};
  if (!d->runs->Start(std::move(*run), [d, id, pb](const base::Context& ctx) {
        runPlanBootstrap(d, ctx, id, pb);
      })) {
    logging::Printf("workplan: 계획 세우기 대화를 시작하지 못했다 — 스레드를 만들 수 없다");
    return {};
  }
  return {.task_id = id};
}

void handleGet(const WorkplanDeps& d, workplan::Store& plans, ResponseWriter& w, Request& r) {
  auto dir = workplanDir(d, r.Query("dir"));
  if (!dir) return writeError(w, 400, dir.error());
  // A folder without a plan is not an error: the snapshot says so through `exists`, and the reply
  // is still 200.
  auto snap = plans.Get(*dir);
  if (!snap) return writeError(w, 400, snap.error());
  base::OrderedJson j;
  to_json(j, *snap);
  writeJSON(w, 200, j);
}

// `startWorkplan`.
void startWorkplan(const WorkplanDepsPtr& deps, workplan::Store& plans, ResponseWriter& w,
                   Request& r) {
  const WorkplanDeps& d = *deps;
  auto body = r.Body(kStartBodyLimit);
  workplanStartRequest req;
  // An unreadable body, one over the limit and malformed JSON all get the same 400.
  if (!body || !base::UnmarshalInto(*body, req)) {
    return writeError(w, 400, "요청을 읽지 못했습니다");
  }
  auto dir = workplanDir(d, req.dir);
  if (!dir) return writeError(w, 400, dir.error());
  auto snap = plans.Get(*dir);
  if (!snap) return writeError(w, 400, snap.error());

  base::OrderedJson out;
  // Makes a repeated POST harmless to an existing plan: it is returned as it stands, with no
  // survey, no creation and no new conversation.
  if (snap->exists) {
    to_json(out, *snap);
    out["start"] = workplan::Decide(*snap, {}, false);
    return writeJSON(w, 200, out);
  }
  auto [survey, titles] = surveyWorkplan(d, *dir);
  // Decided on the snapshot from before `Create`, while the plan did not yet exist.
  workplan::Start start = workplan::Decide(*snap, survey, modelReady(*d.runs));
  // The plan has to exist before the launch, because a deferred start gives up when the folder has
  // no active plan.
  auto created = plans.Create(*dir);
  if (!created) return writeError(w, 400, created.error());
  to_json(out, *created);
  out["start"] = start;
  Launched launched;
  if (start.branch == "survey") {
    std::string brief = engine::PlanBootstrapPrompt(planManifest(survey, start, std::move(titles)));
    launched = launchPlanBootstrap(deps, {.dir = *dir, .req = req, .brief = std::move(brief)});
    // A reply with neither `task_id` nor `deferred` on this branch means the launch failed. The
    // plan stays created and the status is still 200.
    if (!launched.task_id.empty()) out["task_id"] = launched.task_id;
    if (launched.deferred) out["deferred"] = true;
    out["survey"] = survey;
  }
  logging::Printf(
      "workplan: 계획 시작 {} → {}({}) 글 {}개/{}바이트 · 파일 {} · 커밋 {} · 지난 대화 {} · 대화 "
      "{} · 미룸 {}",
      *dir, start.branch, start.reason, survey.doc_count, survey.doc_bytes, survey.files,
      survey.commits, survey.sessions, base::Quote(launched.task_id), launched.deferred);
  writeJSON(w, 200, out);
}

// Adapts the plan store to the engine's interface, turning store records into plain pairs and
// fixed-width numbers. The task history is used only to work out which sessions are related.
class planBook : public engine::PlanBook {
 public:
  planBook(std::shared_ptr<workplan::Store> plans, std::shared_ptr<history::Store> tasks)
      : plans_(std::move(plans)), tasks_(std::move(tasks)) {}

  bool Active(const std::string& folder) override { return plans_->Active(folder); }
  int Boxes(const std::string& folder) override { return static_cast<int>(plans_->Boxes(folder)); }
  std::int64_t Seq(const std::string& folder) override {
    return static_cast<std::int64_t>(plans_->Seq(folder));
  }
  std::int64_t ClaimSeq(const std::string& folder, const std::string& session) override {
    return static_cast<std::int64_t>(plans_->ClaimSeq(folder, session));
  }
  std::int64_t ReportSeq(const std::string& folder, const std::string& session) override {
    return static_cast<std::int64_t>(plans_->ReportSeq(folder, session));
  }
  std::optional<std::pair<std::string, std::string>> Held(const std::string& folder,
                                                          const std::string& session) override {
    auto b = plans_->Held(folder, session);
    if (!b) return std::nullopt;
    return std::pair(b->id, b->title);
  }
  base::Result<std::string> AutoClaim(const std::string& folder, const std::string& session,
                                      const std::string& text) override {
    return plans_->AutoClaim(folder, session, text);
  }
  base::Result<bool> AutoNote(const std::string& folder, const std::string& session,
                              const std::string& note) override {
    return plans_->AutoNote(folder, session, note);
  }
  std::optional<std::pair<std::string, std::string>> Delegate(const std::string& folder,
                                                              const std::string& parent,
                                                              const std::string& child,
                                                              const std::string& text) override {
    workplan::Kin kin = mcp::kinOf(tasks_.get(), parent);
    // Widens the kin test to accept the parent's own id, so a box held by the parent itself can be
    // delegated as well as one held by its kin.
    workplan::Kin holder(
        [parent, kin](const std::string& id) { return id == parent || kin.Has(id); });
    auto b = plans_->Delegate(folder, child, text, holder);
    if (!b) return std::nullopt;
    return std::pair(b->id, b->title);
  }
  std::vector<engine::DelegatedBox> Delegated(const std::string& folder,
                                              const std::string& parent) override {
    auto ended = mcp::endedSubs(tasks_.get(), parent);
    // With no ended sub-session there is nothing to report, so the plan store is not asked.
    if (ended.empty()) return {};
    // Captures `ended` by reference, which is sound only while the predicate is used within this
    // call.
    workplan::Kin kin([&ended](const std::string& id) { return ended.contains(id); });
    std::vector<engine::DelegatedBox> out;
    for (const auto& b : plans_->Delegated(folder, kin)) {
      // `at` throws for an unknown id, so this depends on the store returning only boxes whose
      // session passed `kin`.
      const model::Task& sub = *ended.at(b.session);
      out.push_back({.box_id = b.id,
                     .box_title = b.title,
                     .comment = b.comment,
                     .task_id = sub.id,
                     .task_title = sub.title,
                     .sub_state = sub.sub_state});
    }
    return out;
  }

 private:
  std::shared_ptr<workplan::Store> plans_;
  std::shared_ptr<history::Store> tasks_;
};

}  // namespace

// `surveyWorkplan` calls through this variable, so the counter can be replaced. It must always
// hold a callable, as calling an empty `std::function` throws.
std::function<int(const std::string&)> commitCount = gitCommitCount;

// Every failure gives 0, so callers cannot tell a folder without commits from one where git failed
// or ran out of time.
int gitCommitCount(const std::string& folder) {
  platform::Command cmd = checkpoint::GitCommand(folder, {"rev-list", "--count", "HEAD"});
  // Warnings on the error stream must not spoil the count.
  cmd.output = platform::Output::kSeparate;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  auto res = platform::Run(ctx, cmd, 64);
  cancel();
  // Cut-off output is rejected because the leading digits of a longer number would pass as a
  // smaller count.
  if (!res || res->killed || !res->status.Success() || res->out_truncated) return 0;
  std::string_view text = base::TrimSpace(res->out);
  // Nine digits give at most 999999999, which fits a 32-bit `int`; ten could overflow the sum
  // below.
  if (text.empty() || text.size() > 9) return 0;
  int n = 0;
  // Output "128" builds up as 1, 12, 128; a single character that is not a digit turns the whole
  // result into 0.
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Reads the engine's current folder on each call and hands it, with the task store, to the
// three-argument overload. The store pointer may be null.
base::Result<std::string> workplanDir(const WorkplanDeps& d, std::string_view dir) {
  return workplanDir(InfoString(*d.runs, "repo_dir"), d.store.get(), dir);
}

// Creates an empty plan where there is none, with no survey and no conversation. Failures are not
// returned, so callers cannot depend on a plan existing afterwards.
void ensurePlanStarted(const WorkplanDeps& d, const std::string& folder) {
  // `d.plans` may itself be unset, and calling an empty function would throw.
  auto plans = d.plans ? d.plans() : nullptr;
  if (!plans || folder.empty()) return;
  auto snap = plans->Get(folder);
  if (!snap || snap->exists) return;
  if (auto created = plans->Create(folder); !created) {
    logging::Printf("workplan: 지시와 함께 계획을 시작하지 못했다 ({}): {}", folder,
                    created.error().message());
    return;
  }
  logging::Printf("workplan: 지시와 함께 빈 계획 시작 {}", folder);
}

void RegisterWorkplanRoutes(Router& router, WorkplanDepsPtr deps) {
  // Every method reaches the handler: without a store even a wrong method is told so.
  router.Add(
      {.pattern = "/api/workplan", .handler = [deps](ResponseWriter& w, Request& r, const Params&) {
         // Asked for on each request, so a store that becomes ready after registration is picked
         // up.
         auto plans = deps->plans();
         if (!plans) return writeError(w, 503, "계획 저장소가 준비되지 않았습니다");
         if (r.method == "GET") return handleGet(*deps, *plans, w, r);
         if (r.method == "POST") return startWorkplan(deps, *plans, w, r);
         writeError(w, 405, "method not allowed");
       }});
}

// `plans` must not be null, since the adapter's methods use it directly.
std::shared_ptr<engine::PlanBook> NewPlanBook(std::shared_ptr<workplan::Store> plans,
                                              std::shared_ptr<history::Store> tasks) {
  return std::make_shared<planBook>(std::move(plans), std::move(tasks));
}

}  // namespace dovrik::server
