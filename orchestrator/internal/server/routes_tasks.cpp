// /api/tasks and the routes below /api/tasks/{id}/: listing, starting, deleting and stopping
// tasks, follow-up messages, and the one-run rule that holds them together.
#include <algorithm>
#include <map>
#include <set>

#include "base/gotext.h"
#include "base/json.h"
#include "base/syscause.h"
#include "base/utf8.h"
#include "engine/engine.h"
#include "history/store.h"
#include "logging/log.h"
#include "mirel/tokens.h"
#include "server/fork.h"
#include "server/routes.h"
#include "server/tasks.h"

namespace dovrik::server {

using namespace std::chrono_literals;

base::OrderedJson TaskListViewOf(const model::Task& t) { return taskListViewOf(t); }

void taskMarkerAt(history::Store* store, const model::Task& t, std::int64_t turn,
                  const std::string& kind, const std::string& detail) {
  auto e =
      model::NewEntry(t.id, turn <= 0 ? 1 : turn, model::LaneEngine, model::EntryEngineMarker,
                      model::MarkerPayload{.kind = kind, .detail = detail}, model::Time::Now());
  if (!e) {
    logging::Printf("server: dropping {} marker: {}", kind, e.error().message());
    return;
  }
  if (store) store->Emit(std::move(*e));
}

std::string HistoryOpenNotice(const history::Store* store) {
  if (store == nullptr || !store->OpenTrouble()) return "";
  const auto& trouble = *store->OpenTrouble();
  if (!trouble.notice.empty()) return trouble.notice;
  // The cause in the user's words; the system's own follow for whoever mends the folder.
  std::string_view cause = base::SysCauseIn(trouble.why);
  return fmt::format(
      "대화 기록 폴더({})를 열 수 없어 지난 대화를 보여 줄 수 없고, 새 대화와 작업도 기록할 수 "
      "없어 받지 않아요({}). 기록 파일은 건드리지 않았어요. 폴더를 고치거나 드라이브를 연결한 뒤 "
      "앱을 다시 시작해 주세요.",
      trouble.dir.string(),
      cause.empty() ? trouble.why : fmt::format("{}; 시스템: {}", cause, trouble.why));
}

namespace {

using EnginePtr = std::shared_ptr<engine::Engine>;
using TaskDepsPtr = std::shared_ptr<const TaskDeps>;
using TaskPtr = std::shared_ptr<const model::Task>;

constexpr auto kSteerTimeout = 15s;
constexpr auto kStopSubTimeout = 10s;

// New work is refused while the history cannot be written (a full disk, or a folder that did not
// open): what it would record could be lost. What was accepted before stays in memory and is
// written once the disk takes it.
bool RefusedWhileHistoryUnwritable(const TaskDeps& d, ResponseWriter& w) {
  if (!d.store) return false;
  if (std::string notice = HistoryOpenNotice(d.store.get()); !notice.empty()) {
    writeError(w, 503, notice);
    return true;
  }
  auto why = d.store->WriteTrouble();
  if (!why) return false;
  writeError(w, 503,
             "대화 기록을 디스크에 저장할 수 없어 새 작업을 받지 않아요(" + *why +
                 "). 디스크 공간을 확보한 뒤 다시 보내 주세요. 이미 받은 내용은 공간이 생기면 "
                 "기록돼요.");
  return true;
}

// A task the store does not know. Over a history that did not open, no task is known: the answer
// is why, not a missing task the user can see no cause for.
void TaskNotFound(const TaskDeps& d, ResponseWriter& w, const std::string& id) {
  if (std::string notice = HistoryOpenNotice(d.store.get()); !notice.empty()) {
    writeError(w, 503, notice);
    return;
  }
  writeError(w, 404, "task " + id + " not found");
}

// Reads a start or message body: the large cap only holds for the attachments' contents; all
// else of the body is held to the cap of a request without them.
template <class T>
bool ReadTaskBody(ResponseWriter& w, Request& r, T& out) {
  auto body = ReadBodyOrRefuse(w, r, kTaskBodyLimit,
                               "invalid body: 요청이 너무 커요(첨부 포함 48 MiB까지)");
  if (!body) return false;
  if (auto st = base::UnmarshalInto(*body, out); !st) {
    writeError(w, 400, "invalid body: " + st.error().message());
    return false;
  }
  std::size_t attached = AttachmentContentOnTheWire(out.attachments);
  if (body->size() > kTaskBodyLimitPlain && body->size() - kTaskBodyLimitPlain > attached) {
    writeError(w, 413, "invalid body: 첨부 없는 요청은 1 MiB까지예요");
    return false;
  }
  return true;
}

base::OrderedJson Object(std::initializer_list<std::pair<const char*, base::OrderedJson>> kv) {
  base::OrderedJson j = base::OrderedJson::object();
  for (const auto& [k, v] : kv) j[k] = v;
  return j;
}

// A short request to the engine under a deadline derived from the server's context.
std::pair<base::Context, base::CancelFunc> Limited(const TaskDeps& d,
                                                   std::chrono::seconds timeout) {
  return base::WithTimeout(d.runs->BaseContext(), timeout);
}

// ---- listing and starting ----

void handleList(const TaskDeps& d, ResponseWriter& w) {
  base::OrderedJson out = base::OrderedJson::array();
  if (d.store) {
    for (const auto& t : d.store->Tasks()) out.push_back(taskListViewOf(*t));
  }
  writeJSON(w, 200, out);
}

void handleStart(const TaskDepsPtr& deps, ResponseWriter& w, Request& r) {
  const TaskDeps& d = *deps;
  if (RefusedWhileHistoryUnwritable(d, w)) return;
  CreateTaskRequest req;
  if (!ReadTaskBody(w, r, req)) return;
  req.model = config::CanonicalModelID(req.model);
  req.reasoning = KnownReasoning(req.reasoning);
  CanonicalizeAssemble(req.assemble);
  if (base::TrimSpace(req.instruction).empty()) {
    writeError(w, 400, "instruction required");
    return;
  }
  // A NUL would cut the text short in the agent, in a log line or in a title made from it.
  if (req.instruction.find('\0') != std::string::npos) {
    writeError(w, 400, "instruction must not contain a NUL character");
    return;
  }
  std::string kind = req.kind.empty() ? std::string(model::KindCode) : req.kind;
  auto atts = decodeAttachments(req.attachments);
  if (!atts) {
    writeError(w, 400, atts.error());
    return;
  }
  if (kind != model::KindChat && kind != model::KindCode) {
    writeError(
        w, 400,
        "kind must be " + base::Quote(model::KindCode) + " or " + base::Quote(model::KindChat));
    return;
  }
  if (kind == model::KindCode && req.mode != model::ModeAuto && req.mode != model::ModeAccept) {
    writeError(
        w, 400,
        "mode must be " + base::Quote(model::ModeAuto) + " or " + base::Quote(model::ModeAccept));
    return;
  }
  // The call name and instructions the run will use are the account's, when it can say.
  if (d.account) {
    auto pulled = d.account->PullProfile(r.ctx);
    if (pulled.error && !pulled.error->Is(mirel::ErrNoSession())) {
      logging::Printf("server: 프로필 갱신 건너뜀(캐시 사용): {}", pulled.error->message());
    }
  }

  auto run = d.runs->Claim(base::NewID());
  if (!run) {
    writeError(w, 409, "a task is already running");
    return;
  }
  std::string id = run->TaskID();
  auto eng = run->TakeEngine();
  if (!eng) {
    run.reset();
    writeError(w, 503, eng.error());
    return;
  }
  // Checked against the engine this run takes, not the current one: a rebuild between the two
  // would otherwise let a setting pass here that the run's engine refuses after the 202.
  if (auto st = (*eng)->ValidateAssemble(req.assemble, req.model, kind); !st) {
    run.reset();
    writeError(w, 400, st.error());
    return;
  }
  if (req.start_plan && kind == model::KindCode && d.ensure_plan) d.ensure_plan(d.runs->RepoDir());
  bool started =
      d.runs->Start(std::move(*run), [eng = *eng, id, kind, req = std::move(req),
                                      atts = std::move(*atts)](const base::Context& ctx) mutable {
        if (kind == model::KindCode) {
          auto t = eng->RunTask(ctx, {.id = id,
                                      .instruction = req.instruction,
                                      .mode = req.mode,
                                      .model = req.model,
                                      .reasoning = req.reasoning,
                                      .attachments = std::move(atts),
                                      .assemble = req.assemble,
                                      .subsessions = req.subsessions});
          if (!t) logging::Printf("server: task {} ended with error: {}", id, t.error().message());
        } else {
          auto t = eng->RunChat(ctx, {.id = id,
                                      .text = req.instruction,
                                      .model = req.model,
                                      .reasoning = req.reasoning,
                                      .attachments = std::move(atts),
                                      .assemble = req.assemble});
          if (!t) logging::Printf("server: chat {} ended with error: {}", id, t.error().message());
        }
      });
  if (!started) {
    writeError(w, 503, std::string(RunControl::kNoRunThread));
    return;
  }
  writeJSON(w, 202, Object({{"task_id", id}}));
}

// ---- deleting ----

// `withSubsessions`: the ids and, in creation order, every task below one of them.
std::vector<std::string> withSubsessions(const std::vector<std::string>& ids,
                                         const std::vector<TaskPtr>& all) {
  std::vector<std::string> out = ids;
  std::set<std::string> in(ids.begin(), ids.end());
  for (const auto& t : all) {
    if (!t->parent_id.empty() && in.contains(t->parent_id) && !in.contains(t->id)) {
      in.insert(t->id);
      out.push_back(t->id);
    }
  }
  return out;
}

// Whether id is the running task or lies anywhere below it: a sub-session of a sub-session runs
// inside the same run, so deleting it pulls records from under that run too.
bool UnderRunning(const std::string& id, const std::string& running,
                  const std::map<std::string, TaskPtr>& by_id) {
  std::set<std::string> seen;
  std::string cur = id;
  while (!cur.empty() && seen.insert(cur).second) {
    if (cur == running) return true;
    auto it = by_id.find(cur);
    if (it == by_id.end()) return false;
    cur = it->second->parent_id;
  }
  return false;
}

void deleteTasks(const TaskDeps& d, ResponseWriter& w, const std::vector<std::string>& ids) {
  if (!d.store) {
    writeJSON(w, 200, Object({{"deleted", 0}}));
    return;
  }
  auto all = d.store->Tasks();
  std::vector<std::string> listed = withSubsessions(ids, all);
  std::map<std::string, TaskPtr> by_id;
  for (const auto& t : all) by_id.emplace(t->id, t);
  // No run may start on what is being deleted, nor on a task above it: a parent's run closes its
  // stale sub-sessions and would write their records back.
  std::vector<std::string> held = listed;
  std::set<std::string> seen(listed.begin(), listed.end());
  for (const auto& id : listed) {
    for (auto it = by_id.find(id); it != by_id.end() && !it->second->parent_id.empty();
         it = by_id.find(it->second->parent_id)) {
      if (!seen.insert(it->second->parent_id).second) break;
      held.push_back(it->second->parent_id);
    }
  }
  auto hold = d.runs->HoldForDelete(std::move(held), [&](const std::string& running) {
    return std::any_of(listed.begin(), listed.end(),
                       [&](const std::string& id) { return UnderRunning(id, running, by_id); });
  });
  if (!hold) {
    writeError(w, 409, "task is running");
    return;
  }
  // Read before the records go: they name the sessions.
  std::vector<std::string> sessions = producerSessions(*d.store, listed);
  base::Result<int> n = d.store->Delete(listed);
  hold.reset();
  if (!n) {
    logging::Printf("store: 대화 삭제 실패: {}", n.error().message());
    writeError(w, 500, n.error());
    return;
  }
  if (!sessions.empty()) {
    d.store->WaitLoaded();
    reapSessions(*d.reaper, d.runs->Engine().get(), d.runs->BaseContext(), sessions);
  }
  writeJSON(w, 200, Object({{"deleted", *n}}));
}

// ---- stopping ----

void handleStop(const TaskDeps& d, ResponseWriter& w, const std::string& id) {
  TaskPtr task = d.store ? d.store->Task(id) : nullptr;
  if (task && !task->parent_id.empty()) {
    bool running = d.runs->Running() == task->parent_id && task->sub_state == model::SubRunning;
    EnginePtr eng = d.runs->Engine();
    if (!running || !eng) {
      writeError(w, 409, "sub-session " + id + " is not running");
      return;
    }
    TaskPtr parent = d.store->Task(task->parent_id);
    auto [ctx, cancel] = Limited(d, kStopSubTimeout);
    auto st = eng->StopSubsession(ctx, *task, parent ? parent->session_id : "");
    cancel();
    if (!st) {
      writeError(w, 502, st.error());
      return;
    }
    writeJSON(w, 200, Object({{"status", "stopping"}}));
    return;
  }
  if (!d.runs->Stop(id)) {
    writeError(w, 409, "task " + id + " is not running");
    return;
  }
  writeJSON(w, 200, Object({{"status", "stopping"}}));
}

// ---- follow-up messages ----

// A code task goes on in the folder it was made in: the work folder is switched there (saved in the
// settings, the engine rebuilt) on the run's thread, and the transcript says when that fails.
engine::ContinueRequest::SwitchFolder folderSwitch(const TaskDepsPtr& deps) {
  return [deps](const model::Task& t, const std::string& folder) -> base::Result<EnginePtr> {
    const TaskDeps& d = *deps;
    if (auto st = switchWorkspace(*d.runs, folder); !st) {
      logging::Printf("server: task {} 작업 폴더 되돌리기 실패 ({}): {}", t.id, folder,
                      st.error().message());
      taskMarkerAt(d.store.get(), t, static_cast<std::int64_t>(t.turns.size()) + 1,
                   model::MarkerWorkspaceSwitchFailed,
                   "이 대화의 작업 폴더로 돌아가지 못했어요: " + st.error().message() +
                       " — 새 Task 로 시작해 주세요");
      return base::Fail(st.error());
    }
    logging::Printf("server: task {} 작업 폴더 되돌림 → {} (이 대화가 만들어진 폴더)", t.id,
                    folder);
    return d.runs->Engine();
  };
}

void steerRunning(const TaskDeps& d, ResponseWriter& w, const std::string& id,
                  const ChatMessageRequest& req) {
  if (!req.attachments.empty()) {
    writeError(w, 409, "첨부가 있는 지시는 작업이 끝난 뒤 보낼 수 있어요");
    return;
  }
  EnginePtr eng = d.runs->Engine();
  if (!eng) {
    writeError(w, 409, engine::ErrSteerUnavailable());
    return;
  }
  auto [ctx, cancel] = Limited(d, kSteerTimeout);
  auto st = eng->SteerTask(ctx, id, req.text);
  cancel();
  if (!st) {
    writeError(w, st.error().Is(engine::ErrSteerUnavailable()) ? 409 : 502, st.error());
    return;
  }
  writeJSON(w, 200, Object({{"status", "steered"}, {"task_id", id}}));
}

void handleMessage(const TaskDepsPtr& deps, ResponseWriter& w, Request& r, const std::string& id) {
  const TaskDeps& d = *deps;
  TaskPtr stored = d.store ? d.store->Task(id) : nullptr;
  if (!stored) {
    TaskNotFound(d, w, id);
    return;
  }
  if (!stored->parent_id.empty()) {
    writeError(w, 409, "하위 세션에는 직접 지시할 수 없습니다");
    return;
  }
  if (RefusedWhileHistoryUnwritable(d, w)) return;
  ChatMessageRequest req;
  if (!ReadTaskBody(w, r, req)) return;
  if (base::TrimSpace(req.text).empty()) {
    writeError(w, 400, "text required");
    return;
  }
  if (req.text.find('\0') != std::string::npos) {
    writeError(w, 400, "text must not contain a NUL character");
    return;
  }
  auto atts = decodeAttachments(req.attachments);
  if (!atts) {
    writeError(w, 400, atts.error());
    return;
  }
  std::string running = d.runs->Running();
  if (!running.empty()) {
    if (running == id && stored->kind == model::KindCode) {
      steerRunning(d, w, id, req);
    } else {
      writeError(w, 409, "a task is already running");
    }
    return;
  }

  auto run = d.runs->Claim(id);
  if (!run) {
    // Another run took the slot meanwhile; a steer of this very task is still possible.
    if (d.runs->Running() == id && stored->kind == model::KindCode) {
      steerRunning(d, w, id, req);
    } else {
      writeError(w, 409, "a task is already running");
    }
    return;
  }
  auto give_up = [&](int status, const base::Error& err) {
    run.reset();
    writeError(w, status, err);
  };
  // The run works on its own copy; the stored record changes only through the engine. A delete
  // that held the task while the slot was claimed has ended by now.
  stored = d.store->Task(id);
  if (!stored) {
    give_up(404, base::Error("task " + id + " not found"));
    return;
  }
  auto taken = run->TakeEngine();
  if (!taken) {
    give_up(503, taken.error());
    return;
  }
  auto work = (*taken)->Continue(
      r.ctx, {.task = *stored,
              .text = std::move(req.text),
              .model = config::CanonicalModelID(req.model),
              .reasoning = KnownReasoning(req.reasoning),
              .mode = std::move(req.mode),
              .assemble = std::move(req.assemble),
              .subsessions = std::move(req.subsessions),
              .attachments = std::move(*atts),
              .records = d.store,
              .current_folder = d.runs->RepoDir(),
              .switch_folder = d.runs->CanRebuild() ? folderSwitch(deps) : nullptr,
              .ensure_plan = req.start_plan ? d.ensure_plan : nullptr});
  if (!work) {
    give_up(work.error().As<engine::FolderRefused>() ? 409 : 400, work.error());
    return;
  }
  if (!d.runs->Start(std::move(*run), std::move(*work))) {
    writeError(w, 503, std::string(RunControl::kNoRunThread));
    return;
  }
  writeJSON(w, 202, Object({{"task_id", id}}));
}

}  // namespace

base::Status switchWorkspace(RunControl& runs, const std::string& folder) {
  std::string previous;
  auto updated = config::UpdateSettings([&](config::Settings& s) {
    previous = s.repo_dir;
    s.repo_dir = folder;
  });
  if (!updated) return base::Fail(base::Error::Wrap("작업 폴더 저장", updated.error()));
  if (auto st = runs.reconfigure(*updated); !st) {
    return base::Fail(base::Error::Wrap("작업 폴더 전환", st.error()));
  }
  return revertSkippedWorkspace(runs, folder, previous);
}

namespace {

// ---- one task ----

void handleView(const TaskDeps& d, ResponseWriter& w, const std::string& id) {
  TaskPtr t = d.store ? d.store->Task(id) : nullptr;
  if (!t) return TaskNotFound(d, w, id);
  writeJSON(w, 200, taskViewOf(*t));
}

void handleDeleteOne(const TaskDeps& d, ResponseWriter& w, const std::string& id) {
  if (!d.store || !d.store->Task(id)) return TaskNotFound(d, w, id);
  deleteTasks(d, w, {id});
}

void handleEntries(const TaskDeps& d, ResponseWriter& w, const std::string& id) {
  if (!d.store || !d.store->Task(id)) return TaskNotFound(d, w, id);
  // The stored lines as they are, as /ws replays them.
  std::string out = d.store->EntriesJSON(id);
  out.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(out);
}

// A path below /api/tasks/ that no task route takes: without an id it names no task at all.
void handleUnknownTaskPath(ResponseWriter& w, const Params& p) {
  if (p.Get("rest").empty()) return writeError(w, 404, "task id required");
  writeError(w, 405, "method not allowed");
}

// Tool output can hold whatever a command printed: the page reads it, the coding agent does not.
void handleToolOut(const history::Store* store, ResponseWriter& w, const Params& p) {
  std::optional<engine_api::Frame> frame;
  if (store) frame = store->LiveToolOutput(p.Get("id"), p.Get("call"));
  if (!frame) {
    writeError(w, 404, "no output kept for this call");
    return;
  }
  base::OrderedJson j;
  to_json(j, *frame);
  writeJSON(w, 200, j);
}

}  // namespace

void RegisterTaskRoutes(Router& router, TaskDeps deps) {
  auto shared = std::make_shared<const TaskDeps>(std::move(deps));
  // A route of one task: the handler gets the id from the path.
  using TaskHandler = void (*)(const TaskDepsPtr&, ResponseWriter&, Request&, const std::string&);
  auto task_route = [&](std::string method, std::string pattern, TaskHandler fn) {
    router.Add({.methods = {std::move(method)},
                .pattern = std::move(pattern),
                .handler = [shared, fn](ResponseWriter& w, Request& r, const Params& p) {
                  fn(shared, w, r, std::string(p.Get("id")));
                }});
  };
  router.Add({.methods = {"GET"},
              .pattern = "/api/tasks",
              .handler = [shared](ResponseWriter& w, Request&, const Params&) {
                handleList(*shared, w);
              }});
  router.Add({.methods = {"POST"},
              .pattern = "/api/tasks",
              .handler = [shared](ResponseWriter& w, Request& r, const Params&) {
                handleStart(shared, w, r);
              }});
  router.Add({.methods = {"DELETE"},
              .pattern = "/api/tasks",
              .handler = [shared](ResponseWriter& w, Request&, const Params&) {
                const TaskDeps& d = *shared;
                deleteTasks(d, w, d.store ? d.store->TaskIDs() : std::vector<std::string>{});
              }});
  // A trailing "/" names the task itself as well.
  for (std::string pattern : {"/api/tasks/{id}", "/api/tasks/{id}/"}) {
    task_route("GET", pattern,
               [](const TaskDepsPtr& d, ResponseWriter& w, Request&, const std::string& id) {
                 handleView(*d, w, id);
               });
    task_route("DELETE", pattern,
               [](const TaskDepsPtr& d, ResponseWriter& w, Request&, const std::string& id) {
                 handleDeleteOne(*d, w, id);
               });
  }
  task_route("GET", "/api/tasks/{id}/entries",
             [](const TaskDepsPtr& d, ResponseWriter& w, Request&, const std::string& id) {
               handleEntries(*d, w, id);
             });
  task_route("POST", "/api/tasks/{id}/message", handleMessage);
  task_route("POST", "/api/tasks/{id}/stop",
             [](const TaskDepsPtr& d, ResponseWriter& w, Request&, const std::string& id) {
               handleStop(*d, w, id);
             });
  task_route("POST", "/api/tasks/{id}/fork",
             [](const TaskDepsPtr& d, ResponseWriter& w, Request& r, const std::string& id) {
               handleFork(*d, w, r, id);
             });
  task_route("POST", "/api/tasks/{id}/rewind",
             [](const TaskDepsPtr& d, ResponseWriter& w, Request& r, const std::string& id) {
               handleRewind(*d, w, r, id);
             });
  router.Add({.methods = {"GET"},
              .pattern = "/api/tasks/{id}/toolout/{call...}",
              .handler = [store = shared->store](ResponseWriter& w, Request&, const Params& p) {
                handleToolOut(store.get(), w, p);
              }});
  router.Add({.pattern = "/api/tasks/{rest...}",
              .handler = [](ResponseWriter& w, Request&, const Params& p) {
                handleUnknownTaskPath(w, p);
              }});
}

}  // namespace dovrik::server
