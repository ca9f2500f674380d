// More than one voice in a running code-lane turn: the user's steering of the turn that runs right
// now, and the sub-sessions the coding agent opens itself, mirrored as child tasks whose start and
// end the parent's log records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/producer.h"
#include "engine/seams.h"
#include "model/records.h"

namespace dovrik::engine {

class Engine;

// The note a parent session gets when one of its background children stops without reporting.
std::string subStopNote(const std::string& session_id, const std::string& title,
                        const std::string& reason);

// The reason given to the parent when its turn ended before the child finished.
inline constexpr std::string_view kOrphanStopReason =
    "This sub-session was stopped because the turn that started it ended before it finished.";

// The engine's steer target and its sub-session bookkeeping across turns.
class engineSubsessions : public Subsessions {
 public:
  struct steerTarget {
    std::string task_id;
    std::string session_id;
    std::int64_t turn = 0;
  };

  explicit engineSubsessions(Engine& e) : e_(e) {}

  bool applySubsessions(const Context& turn_ctx, model::Task& task, std::int64_t turn,
                        const std::string& session_id) override;
  std::pair<bool, bool> pushSubsessions(const Context& ctx, const model::Task& task,
                                        const std::string& session_id) override;
  std::string subsessionNote(const model::Task& task) override;
  std::unique_ptr<SubRuns> newSubRuns(model::Task& task, model::Turn& turn) override;
  void openSteer(const std::string& task_id, const std::string& session_id,
                 std::int64_t turn) override;
  void closeSteer(const std::string& task_id) override;

  steerTarget steerAt();

  // The children the user asked to stop, by session id.
  void markStopped(const std::string& session_id);
  // Whether it was marked; the mark is gone afterwards.
  bool takeStopped(const std::string& session_id);

  Engine& engine() { return e_; }

 private:
  Engine& e_;
  std::mutex steer_mu_;
  steerTarget steer_at_;
  std::mutex stopped_mu_;
  std::set<std::string> sub_stopped_;
};

// One child run of a turn.
struct subRun {
  model::Task task;  // its one turn, number 1, is task.turns[0]
  std::unique_ptr<producerStream> stream;
  std::map<std::string, harness::UsagePayload> usage;
  std::vector<std::string> usage_order;
  bool done = false;
  bool background = false;
  std::optional<Context> ask_ctx;
  base::CancelCauseFunc ask_cancel;
  std::string brief;  // the start prompt until its echo was seen

  model::Turn& turn() { return task.turns.front(); }
};

// The child runs of one iteration of the turn loop; touched only on the run's thread.
class subRuns : public SubRuns {
 public:
  subRuns(engineSubsessions& subs, model::Task& parent, model::Turn& turn)
      : subs_(subs), e_(subs.engine()), parent_(parent), turn_(turn) {}
  ~subRuns() override;

  void handle(const Context& turn_ctx, const harness::Event& ev) override;
  void closeOpen() override;

  void start(const harness::SubStartedPayload& p);
  void reopen(subRun& run, const harness::SubStartedPayload& p);
  void prompted(const harness::SubPromptPayload& p);
  void finish(const harness::SubDonePayload& p);
  void close(subRun& run, const model::SubState& state, const std::string& output,
             const std::string& error);
  void stopOrphan(subRun& run);

  // The child task mirrored for the session, or null.
  const model::Task* child(const std::string& session_id) const;

 private:
  void childEvent(const Context& turn_ctx, subRun& run, const harness::Event& ev);

  engineSubsessions& subs_;
  Engine& e_;
  model::Task& parent_;
  model::Turn& turn_;
  std::map<std::string, std::unique_ptr<subRun>> runs_;
  std::vector<std::string> order_;
};

// Hands the plan box the child's brief names to the child.
void delegatePlanBox(Engine& e, const model::Task* parent, const model::Task* child);

}  // namespace dovrik::engine
