/*
 * Maps the facts of a finished turn, or the user's choice, to the next step. Decide settles the
 * clean finish itself and hands every other turn to branchRevise, then adds the rollback flag;
 * DecideHuman stands apart and reads only the choice.
 */
#include "statemachine/statemachine.h"

namespace dovrik::statemachine {

bool IsIncomplete(std::string_view done_class) {
  return done_class == model::DonePremature || done_class == model::DoneForcedIncomplete;
}

Decision Decide(const DecisionInput& in) {
  bool clean = in.Pass && !in.ErrorTurn && !in.Published && !in.IncompleteTurn;
  if (!in.Regression && clean) {
    return Decision{NextTaskDone, model::VerdictApproved, model::OutcomeApproved, "", false, false,
                    false};
  }
  Decision d = branchRevise(in);
  d.Rollback = in.Regression;
  return d;
}

Decision branchRevise(const DecisionInput& in) {
  Decision d;
  d.Verdict = model::VerdictRevise;
  // Tested before the cap, so an accept-mode or demoted task at the cap gets the accept gate and
  // no new demotion.
  if (in.Mode == model::ModeAccept || in.ModeDemoted) {
    d.Next = NextHumanDecision;
    d.HumanReason = model::ReasonAcceptGate;
  } else if (in.CapReached) {
    d.Next = NextHumanDecision;
    d.HumanReason = model::ReasonCapFallback;
    d.Demote = true;
  } else {
    d.Next = NextProducing;
    d.AutoAdvance = true;
  }
  return d;
}

Decision DecideHuman(std::string_view choice) {
  Decision d;
  if (choice == model::ChoiceAccept) {
    d.Next = NextTaskDone;
    d.Verdict = model::VerdictApproved;
    d.Outcome = model::OutcomeForcedApproved;
  } else if (choice == model::ChoiceRevise) {
    d.Next = NextProducing;
    d.Verdict = model::VerdictRevise;
  } else {
    // Any unknown choice, even an empty one, ends the task unapproved.
    d.Next = NextTaskDone;
    d.Verdict = model::VerdictRevise;
    d.Outcome = model::OutcomeUnapproved;
  }
  return d;
}

}  // namespace dovrik::statemachine
