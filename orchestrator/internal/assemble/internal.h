// The pieces of the assemble consultation shared by its files: the run, its workers, the confined
// folders they work through, and the engine-side operations over them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "assemble/assemble.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/owned_fd.h"
#include "chat/chat.h"
#include "engine/arbiter.h"
#include "engine/engine.h"
#include "model/records.h"

namespace dovrik::assemble {

using base::Context;
using base::Result;
using base::Status;
using engine::AssembleRequest;

// DeepSeek's models take their own reasoning settings and a larger minimum output budget.
inline bool IsDeepSeek(std::string_view id) { return id.starts_with("deepseek"); }

// A text of n bytes or fewer stays whole; a longer one keeps its first n bytes (never splitting a
// character) and a marker.
std::string BoundedCut(std::string_view s, std::size_t n);

// ---- model calls ----

// A failed call's classification; an empty code is a success.
struct Failure {
  std::string code;
  int http_status = 0;
  std::string message;
};
Failure AssembleFailure(const chat::Reply* reply, const base::Error* err, bool tools_offered,
                        std::string_view source);
// The largest output-token cap from 0 to 16,384 that fits, by binary search.
std::int64_t OutputCap(const std::function<bool(std::int64_t)>& fits);

// ---- paths and confined folders ----

inline constexpr char kMissing[] = "missing";
inline constexpr std::size_t kFileMax = 32000;

// The path unchanged when a worker may name it; "." for the root where that is allowed.
Result<std::string> AssemblePath(std::string_view path, bool root_ok);
// "missing" is for absent files; otherwise the lowercase hexadecimal SHA-256 of content.
std::string FileVersion(std::string_view content);

// An open folder through which every path resolves beneath it without following any link.
class Folder {
 public:
  static Result<Folder> Open(const std::string& path);
  Folder() = default;
  bool valid() const { return fd_.Valid(); }
  int fd() const { return fd_.Get(); }

  // Opens rel beneath the folder; a link anywhere on the way fails.
  Result<base::OwnedFd> OpenAt(const std::string& rel, int flags, mode_t mode = 0) const;
  // Fails when any leading part of rel is a symbolic link; a missing part ends the check.
  Status NoSymlink(const std::string& rel) const;
  // Makes rel's parent folders.
  Status MakeParents(const std::string& rel, mode_t mode) const;
  Status Rename(const std::string& from, const std::string& to) const;
  void Remove(const std::string& rel) const;

 private:
  explicit Folder(base::OwnedFd fd) : fd_(std::move(fd)) {}
  base::OwnedFd fd_;
};

struct FileRead {
  std::string content;
  std::string version;
  mode_t mode = 0644;
};
Result<FileRead> AssembleRead(const Folder& folder, const std::string& rel);
// Whether rel beneath folder lies, by the folder's absolute place, where the system, the app or
// the coding agent loads settings or programs from (workspace::StartupRefusal).
bool StartupPlace(const Folder& folder, const std::string& rel);
inline constexpr char kStartupScope[] =
    "시스템·앱·코딩 에이전트가 설정이나 프로그램을 읽어 들이는 위치라 참여 모델이 쓸 수 없습니다";

// One staged file of a worker.
struct Change {
  std::string path;
  std::string base;
  std::string before;
  std::string after;
  mode_t mode = 0644;
};

// Writes the change's content over its path through a temporary, after checking once more that
// the original still has the change's base version.
Status AtomicAssembleWrite(const Folder& root, const Change& c);

// ---- the run ----

// Up to n holders at once; waiting ends with the context.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  Status acquire(const Context& ctx);
  void release();

 private:
  std::mutex mu_;
  int free_;
  base::EventPtr changed_ = std::make_shared<base::Event>();
};

struct PlanBudget {
  std::int64_t limit_milli = 0;
  std::int64_t spent_milli = 0;
  double milli_per_usd = 0;
};

class Worker;

class Run : public engine::AssembleRun {
 public:
  ~Run() override;
  std::string prompt() override;
  void setTurn(std::int64_t turn) override { this->turn = turn; }
  int workersRunning() override;
  harness::PendingWork pendingWork() override;

  Status startActivity();
  void finishActivity();
  void notifyActivityLocked();
  void cleanupWorkers();

  Context ctx = Context::Background();
  base::CancelFunc cancel;
  std::string id;
  std::string task_id;
  std::string leader;
  std::string instruction;
  std::string kind;
  model::AssembleConfig config;
  std::atomic<std::int64_t> turn{0};
  std::atomic<bool> planning{false};
  Slots slot{2};
  Slots workers{2};
  std::atomic<int> workers_looping{0};
  base::WaitGroup active;
  engine::ResourceArbiter resources;
  std::vector<std::string> worker_tools;

  std::mutex mu;
  int active_count = 0;
  base::EventPtr work_changed;
  int sequence = 0;
  std::vector<std::shared_ptr<Worker>> staged;
  std::vector<std::string> published;
  int plan_pending = 0;
  int usd_pending = 0;
  base::EventPtr budget_changed = std::make_shared<base::Event>();
  bool closed = false;
  std::int64_t calls = 0;
  double spent = 0;
  std::optional<PlanBudget> plan;
  model::TokenUsage tokens;
  double cost = 0;
};

class Worker {
 public:
  ~Worker() { close(); }
  // Closes both folders and removes the staging folder; safe to repeat.
  void close();
  // Opens the work folder once.
  Status openWorkspace(const std::string& work_folder);
  std::vector<std::string> changedPaths() const;

  std::string id;
  int sequence = 0;
  AssembleRequest request;
  std::string phase;
  std::vector<chat::Tool> tools;
  std::set<std::string> allowed;
  std::set<std::string> writable;
  std::map<std::string, std::string> reads;
  std::map<std::string, Change> changes;
  Folder root;
  Folder stage;
  std::string stage_dir;
  std::vector<std::string> tool_errors;
  std::string label;
  std::string source;
};

// The engine-side operations; one per engine.
class Assembler : public engine::Assemble {
 public:
  explicit Assembler(engine::Engine& e) : e_(e) {}

  Status ValidateAssemble(const std::optional<model::AssembleConfig>& config,
                          const std::string& model_id, const std::string& kind) override;
  Result<std::shared_ptr<engine::AssembleRun>> beginAssemble(const Context& ctx, model::Task& task,
                                                             const std::string& instruction,
                                                             std::int64_t turn) override;
  Result<std::string> kickoffAssemble(const Context& ctx, model::Task& task,
                                      engine::AssembleRun& run,
                                      const std::string& available) override;
  Result<std::string> publishAssemble(const Context& ctx, model::Task& task,
                                      engine::AssembleRun& run) override;
  void endAssemble(model::Task& task, engine::AssembleRun* run) override;
  Result<std::string> consultChat(const Context& ctx, model::Task& task, engine::AssembleRun& run,
                                  std::string_view raw_args) override;
  Result<std::string> ConsultAssemble(const Context& ctx, const AssembleRequest& req) override;
  std::vector<std::string> assembleCreatedFiles(engine::AssembleRun* run,
                                                std::vector<std::string> files) override;

  Result<std::string> consultAssemble(const Context& ctx, Run* run, const AssembleRequest& req);
  Result<std::optional<PlanBudget>> assemblePlanBudget(const Context& ctx,
                                                       const model::AssembleConfig& config,
                                                       const std::vector<std::string>& models);
  // One model call of the run, in its steps: the model found and the request checked, a call
  // slot held, output reserved from the budget, the reply streamed, its usage settled, and the
  // failure classified or the reply shown.
  Result<chat::Reply> completeAssemble(const Context& ctx, Run& run, model::AssemblePayload& p,
                                       bool lead, chat::Request req);
  Result<std::shared_ptr<Worker>> newAssembleWorker(Run& run, const AssembleRequest& req);
  Result<std::string> runAssembleWorker(const Context& ctx, Run& run, const AssembleRequest& req);
  // Runs one tool call of a worker: checks that the worker was given the tool and reads its
  // arguments, then the tool's handler holds its resources and reports its steps.
  std::string execAssembleTool(const Context& ctx, Run& run, Worker& w, const std::string& name,
                               std::string_view args);
  void emitWorkerStep(Run& run, const Worker& w, const std::string& step_id,
                      const std::string& step, const std::string& tool, const std::string& status,
                      const std::string& resource, const std::string& decision,
                      const std::string& text);
  void emitPayload(Run& run, const model::AssemblePayload& p);
  void marker(Run& run, const std::string& kind, const std::string& detail);

  engine::Engine& engine() { return e_; }

 private:
  struct Reservation;
  Result<Reservation> reserveOutput(const Context& call_ctx, Run& run, model::AssemblePayload& p,
                                    bool lead, bool plan_billed, const std::string& model_id,
                                    std::size_t body_size);
  void settleUsage(Run& run, model::AssemblePayload& p, const chat::Reply& r,
                   const std::string& requested, bool plan_billed, const Reservation& reserved);
  base::Error callFailed(Run& run, model::AssemblePayload& p, const Failure& f,
                         const std::string& streamed, bool lead, std::int64_t cap);
  std::string publishWorker(const Context& ctx, const model::Task& task, Run& run, Worker& w);

  engine::Engine& e_;
  std::mutex mu_;  // the engine's active run
  std::shared_ptr<Run> active_;
};

// The record of a tool a worker can be given; nothing for a name no worker tool has.
std::optional<chat::Tool> WorkerTool(std::string_view name);
// The lead model's tool record.
chat::Tool ConsultTool();

}  // namespace dovrik::assemble
