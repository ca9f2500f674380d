// What happens after a producer turn: finish the task, ask the user, or run another turn, and
// whether to roll the turn back or stop advancing by ourselves. Pure functions, no state.
#pragma once

#include <string>
#include <string_view>

#include "model/records.h"

namespace dovrik::statemachine {

inline constexpr char NextTaskDone[] = "task-done";
inline constexpr char NextHumanDecision[] = "human-decision";
inline constexpr char NextProducing[] = "producing";

// The facts of one finished turn.
struct DecisionInput {
  // A check that passed before this turn fails now (false when the guard is off or without git).
  bool Regression = false;
  // Every configured check passed (true without checks and for turns exempt from them).
  bool Pass = false;
  // The automatic advances of this run have reached the hard cap.
  bool CapReached = false;
  model::Mode Mode;
  bool ModeDemoted = false;
  // The turn's done class is "error".
  bool ErrorTurn = false;
  // The assemble publication text of this turn is not empty.
  bool Published = false;
  // The turn ended without a completion report or was stopped ("premature", "forced-incomplete"),
  // or its report names changes the turn did not make: the producer never really finished, so
  // passing checks cannot finish the task.
  bool IncompleteTurn = false;
};

struct Decision {
  std::string Next;
  model::TurnVerdict Verdict;
  model::TaskOutcome Outcome;  // empty while the task goes on
  model::HumanReason HumanReason;
  bool Rollback = false;
  bool Demote = false;
  bool AutoAdvance = false;
  bool operator==(const Decision&) const = default;
};

// True for the done classes of a turn that stopped before the producer reported completion.
bool IsIncomplete(std::string_view done_class);

Decision Decide(const DecisionInput& in);
Decision DecideHuman(std::string_view choice);
// The branch for every turn that is not a clean finish.
Decision branchRevise(const DecisionInput& in);

}  // namespace dovrik::statemachine
