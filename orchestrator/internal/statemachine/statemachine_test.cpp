/*
 * Checks the decision functions in two complementary ways. A table pairs hand-written inputs with
 * complete expected decisions, and a sweep over 256 input combinations checks rules that must hold
 * between the fields. Expected values are plain strings rather than the model constants, so a
 * changed constant fails here. The user's choices and the done classes get short lists of their
 * own.
 */
#include "statemachine/statemachine.h"

#include <gtest/gtest.h>

namespace dovrik::statemachine {
namespace {

// in and want are filled by position, so reordering fields in DecisionInput or Decision shifts the
// meaning of the rows: the fourth input is Mode, the eighth IncompleteTurn.
struct Row {
  const char* name;
  DecisionInput in;
  Decision want;
};

// Inputs: Regression, Pass, CapReached, Mode, ModeDemoted, ErrorTurn, Published, IncompleteTurn.
// Outputs: Next, Verdict, Outcome, HumanReason, Rollback, Demote, AutoAdvance.
const Row kRows[] = {
    {"clean turn finishes",
     {false, true, false, "auto", false, false, false, false},
     {"task-done", "approved", "approved", "", false, false, false}},
    {"clean turn ignores mode and cap",
     {false, true, true, "accept", true, false, false, false},
     {"task-done", "approved", "approved", "", false, false, false}},
    {"failed check in accept mode",
     {false, false, false, "accept", false, false, false, false},
     {"human-decision", "revise", "", "accept-gate", false, false, false}},
    {"accept mode does not consult the cap",
     {false, false, true, "accept", false, false, false, false},
     {"human-decision", "revise", "", "accept-gate", false, false, false}},
    {"demoted task gates like accept",
     {false, false, true, "auto", true, false, false, false},
     {"human-decision", "revise", "", "accept-gate", false, false, false}},
    {"auto at the cap asks and demotes",
     {false, false, true, "auto", false, false, false, false},
     {"human-decision", "revise", "", "cap-fallback", false, true, false}},
    {"auto below the cap advances",
     {false, false, false, "auto", false, false, false, false},
     {"producing", "revise", "", "", false, false, true}},
    {"regression in accept mode",
     {true, false, false, "accept", false, false, false, false},
     {"human-decision", "revise", "", "accept-gate", true, false, false}},
    {"regression at the cap",
     {true, false, true, "auto", false, false, false, false},
     {"human-decision", "revise", "", "cap-fallback", true, true, false}},
    {"regression below the cap",
     {true, false, false, "auto", false, false, false, false},
     {"producing", "revise", "", "", true, false, true}},
    {"regression rolls back even with pass",
     {true, true, false, "auto", false, false, false, false},
     {"producing", "revise", "", "", true, false, true}},
    {"error turn never finishes",
     {false, true, false, "auto", false, true, false, false},
     {"producing", "revise", "", "", false, false, true}},
    {"publication must be verified",
     {false, true, false, "auto", false, false, true, false},
     {"producing", "revise", "", "", false, false, true}},
    {"publication in accept mode",
     {false, true, false, "accept", false, false, true, false},
     {"human-decision", "revise", "", "accept-gate", false, false, false}},
    {"incomplete turn with passing checks advances",
     {false, true, false, "auto", false, false, false, true},
     {"producing", "revise", "", "", false, false, true}},
    {"incomplete turn in accept mode gates",
     {false, true, false, "accept", false, false, false, true},
     {"human-decision", "revise", "", "accept-gate", false, false, false}},
    {"incomplete turn at the cap",
     {false, true, true, "auto", false, false, false, true},
     {"human-decision", "revise", "", "cap-fallback", false, true, false}},
    {"unknown mode behaves as auto",
     {false, false, false, "", false, false, false, false},
     {"producing", "revise", "", "", false, false, true}},
};

TEST(Decide, Table) {
  for (const Row& r : kRows) {
    // Decision's defaulted operator== compares all seven fields, so an unexpected flag fails as
    // well as a wrong next step.
    EXPECT_EQ(Decide(r.in), r.want) << r.name;
  }
}

TEST(Decide, EveryInputKeepsTheRules) {
  // Each bit sets one field, which gives all 256 combinations of the seven flags and two modes.
  // For example, bits = 6 is Pass with CapReached, still a clean finish; bits = 3 is Regression
  // with Pass, where the next step is producing with Rollback and AutoAdvance set.
  for (int bits = 0; bits < (1 << 8); ++bits) {
    DecisionInput in{
        bool(bits & 1),  bool(bits & 2),  bool(bits & 4),  (bits & 8) ? "accept" : "auto",
        bool(bits & 16), bool(bits & 32), bool(bits & 64), bool(bits & 128)};
    Decision d = Decide(in);
    // The same condition as in Decide, with Regression joined in below; both must change together.
    bool clean = in.Pass && !in.ErrorTurn && !in.Published && !in.IncompleteTurn;
    SCOPED_TRACE(bits);
    EXPECT_EQ(d.Next == "task-done", clean && !in.Regression);
    EXPECT_EQ(d.Outcome == "approved", d.Next == "task-done");  // only a clean turn approves
    EXPECT_EQ(d.Rollback, in.Regression);
    // Read as an implication: Demote may be set only together with the cap-fallback reason.
    EXPECT_FALSE(d.Demote && d.HumanReason != "cap-fallback");
    // In the same way, advancing automatically goes only with another producing turn.
    EXPECT_FALSE(d.AutoAdvance && d.Next != "producing");
  }
}

TEST(Decide, IncompleteDoneClasses) {
  EXPECT_TRUE(IsIncomplete("premature"));
  EXPECT_TRUE(IsIncomplete("forced-incomplete"));
  EXPECT_FALSE(IsIncomplete("complete"));
  // An error turn is not incomplete by its class; Decide learns of it through ErrorTurn instead.
  EXPECT_FALSE(IsIncomplete("error"));
  EXPECT_FALSE(IsIncomplete(""));
}

// Comparison is exact and case-sensitive, so Accept lands in the same final branch as end, once
// and the empty string. Only revise leaves the outcome empty, since the task goes on, and
// AutoAdvance stays false there, unlike in branchRevise.
TEST(DecideHuman, Table) {
  struct {
    const char* choice;
    Decision want;
  } rows[] = {
      {"accept", {"task-done", "approved", "forced-approved", "", false, false, false}},
      {"revise", {"producing", "revise", "", "", false, false, false}},
      {"end", {"task-done", "revise", "unapproved", "", false, false, false}},
      {"once", {"task-done", "revise", "unapproved", "", false, false, false}},
      {"", {"task-done", "revise", "unapproved", "", false, false, false}},
      {"Accept", {"task-done", "revise", "unapproved", "", false, false, false}},
  };
  for (const auto& r : rows) EXPECT_EQ(DecideHuman(r.choice), r.want) << r.choice;
}

}  // namespace
}  // namespace dovrik::statemachine
