// What the coding agent shows while it works: its streamed text and reasoning as live deltas and
// finished entries, tool runs and file edits as activities, live tool output, and its permission
// questions, of which only the risky ones reach the user.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/arbiter.h"
#include "engine/seams.h"
#include "model/records.h"

namespace dovrik::engine {

class Engine;

// The cause with which a sub-session's question context ends: its questions get no reply at all.
const base::Error& ErrSubsessionEnded();  // "sub-session ended"

std::string toolBaseName(const std::string& tool);
// The plan file itself (or its temporary), at the top of the folder or below it.
bool isPlanFilePath(std::string path);
// The first edited path that is not the plan file; "" when there is none.
std::string editedFile(const harness::FileEditPayload& p);
std::string toolGroup(const std::string& tool);
bool permissionNeedsHuman(const model::PermissionRequest& req);

// Assembles one turn's (or one sub-session run's) streamed text into deltas and entries.
class producerStream : public ProducerStream {
 public:
  producerStream(Engine& e, model::Task& task, model::Turn& turn)
      : e_(e), task_(task), turn_(turn) {}
  void handle(const harness::Event& ev) override;
  bool committed() const override { return committed_; }
  void stream(const std::string& message_id, const std::string& part_id, const std::string& kind,
              const std::string& text);
  void absorb(const std::string& text, const std::string& reasoning, bool final,
              const std::string& part_id, const std::string& message_id);
  // finished: the agent's step ended as it should; a step the provider cut is kept as partial.
  void commit(const std::string& message_id, bool finished = true);
  void flush();

 private:
  Engine& e_;
  model::Task& task_;
  model::Turn& turn_;
  std::map<std::string, std::string> part_text_;
  std::map<std::string, std::string> part_reasoning_;
  bool saw_delta_ = false;
  std::vector<std::string> order_;
  std::map<std::string, std::string> text_;
  std::map<std::string, std::string> reasoning_;
  bool committed_ = false;
};

class producerEvents : public ProducerEvents {
 public:
  explicit producerEvents(Engine& e) : e_(e) {}
  ~producerEvents() override;
  std::unique_ptr<ProducerStream> newProducerStream(model::Task& task, model::Turn& turn) override;
  void emitProducerEvent(const Context& turn_ctx, model::Task& task, model::Turn& turn,
                         const harness::Event& ev) override;
  void emitProducerDone(model::Task& task, model::Turn& turn, const harness::TurnResult& result,
                        bool committed) override;
  void waitPermissionWork() override;
  void forgetTaskPermissions(const std::string& task_id) override;

  void answerPermission(const Context& turn_ctx, const std::string& task_id, std::int64_t turn,
                        const model::PermissionRequest& req, const std::string& session_id);
  // Refuses a question that could not be asked (no thread to wait on the user with) and marks
  // why in the task's log.
  void refuseUnasked(const model::Task& task, std::int64_t turn,
                     const model::PermissionRequest& req, const std::string& session_id,
                     const base::Error& why);
  bool alwaysAllowed(const std::string& task_id, const model::PermissionRequest& req) override;
  void rememberAlways(const std::string& task_id, const model::PermissionRequest& req) override;

 private:
  Engine& e_;
  std::mutex perm_mu_;
  std::set<std::string> perm_always_;
  // One question of a task at a time, in the order they came.
  ResourceArbiter permission_resources_;
  std::mutex work_mu_;
  std::condition_variable work_cv_;
  int permission_work_ = 0;
};

// An entry's payload with every secret the engine knows masked in its texts: an agent's or a
// check's output may print a key, and entries are stored and sent as they are.
std::string maskSecrets(const Engine& e, std::string payload);

// Records an entry of the producer lane for the turn and keeps it with the turn.
void producerEntry(Engine& e, const model::Task& task, model::Turn& turn,
                   const model::EntryType& type, const Result<std::string>& payload);

}  // namespace dovrik::engine
