// A further message to a stored task: what is checked and prepared before the run is accepted, and
// what runs on the run's own thread.
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/gotext.h"
#include "config/catalog.h"
#include "engine/chat_lane.h"
#include "engine/engine.h"
#include "engine/prompts.h"
#include "logging/log.h"
#include "workspace/confine.h"

namespace dovrik::engine {

namespace {

using namespace std::chrono_literals;

// The limit applies to each notice, not to the whole clean-up, because `closeStaleSubs` makes a
// new timeout context per sub-session. Three owed notices may therefore take up to 30 seconds in
// all before the follow-up's turn starts.
constexpr auto kStaleSubNoticeTimeout = 10s;
constexpr std::string_view kStaleSubNote =
    "This sub-session was stopped because the turn that started it ended before it finished.";

// The `FolderRefused` type lets a caller tell this refusal from other errors without reading the
// message.
base::Error folderRefusal(std::string message) {
  return base::Error::Typed(FolderRefused{}, std::move(message));
}

// `continueWorkspace`: the folder the task was made in when the engine must move there first
// ("" when it need not), or why the follow-up cannot run there.
Result<std::string> continueWorkspace(Engine& eng, const Context& ctx, const ContinueRequest& in,
                                      model::Task& t) {
  // The folder found here is written into `t`, so `Continue` sees it afterwards too. A failed
  // lookup is only logged: `repo_dir` stays empty and the test below then asks for no move.
  if (t.repo_dir.empty()) {
    auto dir = eng.SessionDirectory(ctx, t.session_id);
    if (!dir) {
      logging::Printf("server: 대화 {} 의 세션 폴더를 묻지 못했다 — 현재 폴더로 간주: {}", t.id,
                      dir.error().message());
    } else if (!dir->empty()) {
      t.repo_dir = *dir;
      if (in.records) in.records->TaskUpdated(t);
    }
  }
  const std::string& current = in.current_folder;
  if (t.repo_dir.empty() || current.empty() || workspace::SameDir(t.repo_dir, current)) {
    return std::string();
  }
  std::error_code ec;
  // With the `error_code` overload a path that cannot be examined does not throw; it counts as
  // missing and is refused.
  if (!std::filesystem::is_directory(t.repo_dir, ec)) {
    return base::Fail(folderRefusal(
        fmt::format("이 대화의 작업 폴더가 없어요: {} — 새 Task 로 시작해 주세요", t.repo_dir)));
  }
  // Refusing here lets the run call `switch_folder` unchecked whenever it was given a folder.
  if (!in.switch_folder) {
    return base::Fail(folderRefusal(fmt::format(
        "이 빌드는 작업 폴더를 바꿀 수 없어요 — 작업 폴더를 {} 로 바꾼 뒤 이어가 주세요",
        t.repo_dir)));
  }
  return t.repo_dir;
}

// `closeStaleSubs`: sub-sessions an earlier run of t left "running" (or that still owe their
// parent a notice) are closed, and the parent session is told; gives how many.
int closeStaleSubs(engine_api::TaskRecords& records, const Context& ctx, const model::Task& t,
                   Engine& eng) {
  int closed = 0;
  for (const auto& sub : records.Tasks()) {
    if (sub->parent_id != t.id) continue;
    // A sub-session that is no longer running still passes while `sub_untold` is set; it then gets
    // its notice and keeps its state and outcome.
    if (sub->sub_state != model::SubRunning && !sub->sub_untold) continue;
    model::Task copy = *sub;
    bool owes = copy.sub_untold;
    if (copy.sub_state == model::SubRunning) {
      copy.sub_state = model::SubStopped;
      // An outcome already settled is kept; only an empty or pending one becomes unapproved.
      if (copy.final_outcome.empty() || copy.final_outcome == model::OutcomePending) {
        copy.final_outcome = model::OutcomeUnapproved;
      }
      // A running sub-session that is neither in the background nor marked untold is closed
      // without a notice.
      owes = owes || copy.sub_background;
    }
    if (owes) {
      // Cleared before sending and stored below even when sending fails, so a notice is tried once
      // and a later follow-up does not repeat it.
      copy.sub_untold = false;
      auto [nctx, cancel] = base::WithTimeout(ctx, kStaleSubNoticeTimeout);
      if (auto st = eng.NoteSubStopped(nctx, t.session_id, copy, std::string(kStaleSubNote)); !st) {
        logging::Printf("server: 하위 세션 {} 의 멈춤을 부모 세션에 알리지 못했다: {}",
                        base::Quote(copy.id), st.error().message());
      }
      cancel();
    }
    records.TaskUpdated(copy);
    ++closed;
  }
  return closed;
}

}  // namespace

// The checks run on the caller's thread and can still refuse the request; the returned closure
// does the work later and can only log a failure. It owns the task and what it needs of `in`, so
// nothing in it refers to the request. Chat tasks branch off before any folder handling.
Result<ContinueRun> Engine::Continue(const Context& ctx, ContinueRequest in) {
  model::Task task = std::move(in.task);
  // Replaced before the ids are made canonical and validated, so both steps cover the request's
  // own setting.
  if (in.assemble) task.assemble = std::move(in.assemble);
  // The stored record may name models by a retired id.
  task.model = config::CanonicalModelID(task.model);
  if (task.assemble) {
    for (auto& m : task.assemble->models) m = config::CanonicalModelID(m);
  }
  // Validation uses the model this run will have: the request's if it names one, otherwise the
  // stored one.
  if (auto st =
          ValidateAssemble(task.assemble, in.model.empty() ? task.model : in.model, task.kind);
      !st) {
    return base::Fail(st.error());
  }
  // Captured by the closures, this keeps the engine alive until the run has ended.
  auto self = shared_from_this();

  if (task.kind == model::KindChat) {
    if (!in.model.empty()) task.model = in.model;
    if (!in.reasoning.empty()) task.reasoning = in.reasoning;
    auto history =
        BuildChatHistory(in.records ? in.records->Entries(task.id) : std::vector<model::Entry>{});
    return ContinueRun([self, task = std::move(task), history = std::move(history),
                        text = std::move(in.text),
                        atts = std::move(in.attachments)](const Context& run_ctx) mutable {
      if (auto st = self->ContinueChat(run_ctx, task, history, text, atts); !st) {
        logging::Printf("server: chat {} message error: {}", task.id, st.error().message());
      }
    });
  }

  auto where = continueWorkspace(*this, ctx, in, task);
  if (!where) return base::Fail(where.error());
  // Must follow `continueWorkspace`, which may only now have filled in `repo_dir`.
  if (in.ensure_plan && !task.repo_dir.empty()) in.ensure_plan(task.repo_dir);
  // The recap is read here, before `in.records` is moved into the closure below.
  TaskFollowUp follow_up{.text = std::move(in.text),
                         .model = std::move(in.model),
                         .reasoning = std::move(in.reasoning),
                         .mode = std::move(in.mode),
                         .recap = BuildCodeRecap(in.records ? in.records->Entries(task.id)
                                                            : std::vector<model::Entry>{}),
                         .attachments = std::move(in.attachments),
                         .subsessions = std::move(in.subsessions)};
  return ContinueRun([self, task = std::move(task), folder = std::move(*where),
                      follow_up = std::move(follow_up), records = std::move(in.records),
                      switch_folder = std::move(in.switch_folder)](const Context& run_ctx) mutable {
    std::shared_ptr<Engine> cell = self;
    if (!folder.empty()) {
      // On failure the user was told why; the task stays as it was.
      auto moved = switch_folder(task, folder);
      if (!moved) return;
      // A null engine from a successful switch means that this one carries on.
      if (*moved) cell = *moved;
    }
    // Done after the switch, so the notices go through the engine that runs the turn, and before
    // the turn itself starts.
    if (records) {
      if (int n = closeStaleSubs(*records, run_ctx, task, *cell); n > 0) {
        logging::Printf("server: task {} 의 지난 실행이 남긴 하위 세션 {}개를 정리했다", task.id,
                        n);
      }
    }
    auto t = cell->ContinueTask(run_ctx, task, follow_up);
    if (!t) logging::Printf("server: task {} continue error: {}", task.id, t.error().message());
  });
}

}  // namespace dovrik::engine
