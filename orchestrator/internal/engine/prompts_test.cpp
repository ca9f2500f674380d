/*
 * Pins the exact prompt, critique and recap texts, and checks pricing against hand-computed
 * amounts. Most tests run a table of cases through one function and print the case name on
 * failure. Expected prompts are built from kOperatingContract itself, so a wording change there
 * shows up in the contract test rather than in each prompt case. The recap tests build entries
 * through the small helpers E, Activity and Assembled, which fill in the fields that do not vary.
 */
#include "engine/prompts.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace dovrik::engine {
namespace {

TEST(Prompts, OperatingContractIsExact) {
  // The size is in bytes and covers the middle of the text, which the prefix and suffix checks
  // below do not compare.
  EXPECT_EQ(kOperatingContract.size(), 469u);
  EXPECT_TRUE(kOperatingContract.starts_with(
      "Operating contract:\n- Never ask the user questions. If blocked, make a reasonable "
      "assumption and record it in the \"assumptions\" field of your completion report.\n"));
  EXPECT_TRUE(kOperatingContract.ends_with(
      "\n\n```json\n{\"summary\": \"<one line>\", \"changed_files\": [\"...\"], \"done\": true, "
      "\"assumptions\": [\"...\"]}\n```"));
}

TEST(Prompts, BuildPromptParts) {
  const std::string c(kOperatingContract);
  // Designated initializers leave unnamed members as empty strings, so a case lists just the parts
  // it wants present.
  struct Case {
    std::string name, instruction, critique, skills, instructions, want;
  };
  std::vector<Case> cases = {
      {.name = "bare", .instruction = "do it", .want = "do it\n\n" + c},
      {.name = "blank instructions add nothing",
       .instruction = "do it",
       .instructions = " \n\t ",
       .want = "do it\n\n" + c},
      {.name = "everything",
       .instruction = "do it",
       .critique = "fix the test",
       .skills = "## Skills\nbe brief",
       .instructions = "  call me boss \n",
       .want = "## User's global instructions (follow throughout)\ncall me boss\n\n## Skills\nbe "
               "brief\ndo it\n\n## Critique of the previous attempt (address all of it)\nfix the "
               "test\n\n" +
               c},
  };
  for (const auto& tc : cases) {
    // The argument order differs from the field order in the output: global instructions are
    // passed last but printed first.
    EXPECT_EQ(buildPrompt(tc.instruction, tc.critique, tc.skills, tc.instructions), tc.want)
        << tc.name;
  }
}

TEST(Prompts, SubsessionNoteGoesBeforeTheLastContract) {
  const std::string c(kOperatingContract);
  EXPECT_EQ(withSubsessionNote("p", ""), "p");
  // Without a contract to anchor on, the note goes at the end after a blank line.
  EXPECT_EQ(withSubsessionNote("no contract", "NOTE"), "no contract\n\nNOTE");
  // The user's own text quoting the contract keeps it; the note goes before the real one.
  std::string prompt = buildPrompt("quoted: " + c, "", "", "");
  // The prompt holds the contract twice here. A search from the front would put the note inside
  // the quoted text and fail the comparison below.
  std::string got = withSubsessionNote(prompt, "NOTE");
  EXPECT_EQ(got, "quoted: " + c + "\n\nNOTE\n" + c);
}

TEST(Prompts, CritiqueParts) {
  model::Turn failing;
  // The regression flag and the failed checks are set together to fix their order, and
  // DoneComplete keeps any note about the ending out of the expected text.
  failing.regression = true;
  failing.done_class = model::DoneComplete;
  // The leading false marks the whole result as failed, which opens the list of failures. Of the
  // three checks, lint passed, so the expected critique names test and typecheck only.
  failing.exec_result = model::ExecResult{false,
                                          true,
                                          {{"test", "make test", false, "1 failed"},
                                           {"lint", "make lint", true, "ok"},
                                           {"typecheck", "tsc", false, "bad type"}}};
  harness::TurnResult none;
  harness::TurnResult with_error;
  with_error.ErrorMessage = "boom";

  struct Case {
    std::string name;
    model::Turn turn;
    harness::TurnResult result;
    std::string want;
    bool no_change = false;
  };
  // Leaves the other fields of the turn at their defaults, so a case shows the effect of its done
  // class alone, apart from no_change.
  auto withClass = [](std::string dc) {
    model::Turn t;
    t.done_class = std::move(dc);
    return t;
  };
  std::vector<Case> cases = {
      {"clean turn", withClass(model::DoneComplete), none, ""},
      {"regression then failures", failing, none,
       "REGRESSION: this attempt broke previously passing checks and was rolled back; the working "
       "tree is back at the previous checkpoint.\nHard check failures:\n- test (`make test`):\n1 "
       "failed\n- typecheck (`tsc`):\nbad type"},
      {"premature", withClass(model::DonePremature), none,
       "Note: the previous run ended without a completion report; always end with the fenced json "
       "report."},
      {"capped", withClass(model::DoneForcedIncomplete), none,
       "Note: the previous run exceeded the per-turn cap and was force-stopped; finish a smaller "
       "slice."},
      {"error without message", withClass(model::DoneError), none,
       "Note: the previous run failed with a session error."},
      {"error with message", withClass(model::DoneError), with_error,
       "Note: the previous run failed with a session error: boom"},
      {"report of changes that were not made", withClass(model::DoneComplete), none,
       "Note: the previous run's completion report listed changed files, but the work folder did "
       "not change: those edits never happened (check the tool results for refused calls). Make "
       "the changes, then report.",
       true},
  };
  for (const auto& tc : cases) {
    // The expected texts have no trailing newline because buildCritique trims its result, and ""
    // for the clean turn shows that no heading is left behind.
    EXPECT_EQ(buildCritique(tc.turn, tc.result, tc.no_change), tc.want) << tc.name;
  }
}

// BuildCodeRecap picks a branch by the type and reads the decoded payload, so the remaining
// arguments are fixed filler.
model::Entry E(const std::string& type, const auto& payload) {
  auto e = model::NewEntry("t", 1, model::LaneProducer, type, payload, model::Time::Now());
  EXPECT_TRUE(e.has_value());
  return *e;
}

// Leaves sub unset; the sub-session cases below attach it themselves.
model::ActivityPayload Activity(std::string kind, std::string detail, std::string status) {
  model::ActivityPayload p;
  p.kind = std::move(kind);
  p.detail = std::move(detail);
  p.status = std::move(status);
  return p;
}

// Only the status varies, so whether an entry shows up in the recap depends on that alone.
model::AssemblePayload Assembled(std::string status) {
  model::AssemblePayload p;
  p.model = "m2";
  p.status = std::move(status);
  p.question = "q?";
  p.text = "answer";
  return p;
}

TEST(Recap, EntriesBecomeLines) {
  auto sub = Activity("sub-session", "", model::ActivityDone);
  sub.sub =
      model::SubSessionRef{.task_id = "c", .title = "child", .model = "m1", .result = "done it"};
  // Has a non-empty result on purpose: the running status by itself must keep "partial" out of the
  // recap.
  auto sub_running = Activity("sub-session", "", model::ActivityRunning);
  sub_running.sub = model::SubSessionRef{.task_id = "c", .title = "x", .result = "partial"};
  model::Entry broken = E(model::EntryActivity, Activity("message", "x", "done"));
  // Damaged after construction, since E expects a valid entry. The recap has to skip it and carry
  // on with the entries that follow.
  broken.payload = "{not json";
  std::vector<model::Entry> entries = {
      E(model::EntryUserInstruction, model::UserInstructionPayload{"make it", {}, {}}),
      E(model::EntryUserInstruction, model::UserInstructionPayload{"", {}, {}}),
      E(model::EntryEngineMarker, model::MarkerPayload{"turn-start", "turn 1", std::nullopt}),
      E(model::EntryActivity, Activity("message", "working on it", model::ActivityDone)),
      E(model::EntryActivity, Activity("tool-run", "bash ls", model::ActivityDone)),
      broken,
      E(model::EntryActivity, sub),
      E(model::EntryActivity, sub_running),
      E(model::EntryAssemble, Assembled("running")),
      E(model::EntryAssemble, Assembled("waiting")),
      E(model::EntryAssemble, Assembled("permission")),
      E(model::EntryAssemble, Assembled("done")),
      E(model::EntryAssemble, Assembled("failed")),
      E(model::EntryCompletionReport,
        model::CompletionReport{"did it", {"a.txt", "b.txt"}, true, {}}),
      E(model::EntryCompletionReport, model::CompletionReport{"no files", {}, true, {}}),
      E(model::EntryCompletionReport, model::CompletionReport{"", {"c"}, true, {}}),
  };
  // Sixteen entries leave seven groups. Those dropped are the empty instruction, the marker, the
  // tool run, the broken payload, the running sub-session, three unsettled consultations and the
  // report without a summary. The two reports that remain show the file list with and without
  // names.
  EXPECT_EQ(
      BuildCodeRecap(entries),
      "[사용자] make it\n[생산자] working on it\n[하위 세션 · m1] child\ndone it\n[협업 · m2 · "
      "done] q?\nanswer\n[협업 · m2 · failed] q?\nanswer\n[완료 보고] did it (변경: a.txt, "
      "b.txt)\n[완료 보고] no files");
}

TEST(Recap, LongRecapKeepsItsEndAtACharacterBoundary) {
  auto recapOf = [](const std::string& text) {
    return BuildCodeRecap(
        {E(model::EntryUserInstruction, model::UserInstructionPayload{text, {}, {}})});
  };
  // Counted in bytes, this is 12: three Korean characters of three bytes each, two brackets and a
  // space. That leaves 5988 bytes of text for a recap of exactly 6000.
  const std::string prefix = "[사용자] ";
  // Exactly the limit stays whole; one byte more is cut to the last 6,000 bytes.
  std::string exact = std::string(kRecapLimit - prefix.size(), 'a');
  EXPECT_EQ(recapOf(exact), prefix + exact);
  std::string over = "b" + exact;
  std::string got = recapOf(over);
  // The full recap is 6001 bytes, so one byte is dropped from the front: the opening bracket of
  // the label, hence substr(1).
  EXPECT_EQ(got, std::string(kRecapCut) + "\n" + (prefix + over).substr(1));

  // A cut that lands inside a three-byte character starts at the next whole one.
  std::string korean;
  while (korean.size() < 7000) korean += "가";
  std::string cut = recapOf(korean);
  // Asserted rather than expected, because the substr below relies on the marker and its newline
  // being there.
  ASSERT_TRUE(cut.starts_with(std::string(kRecapCut) + "\n"));
  std::string kept = cut.substr(kRecapCut.size() + 1);
  EXPECT_TRUE(base::ValidUTF8(kept));
  EXPECT_LE(kept.size(), kRecapLimit);
  // A three-byte character has two continuation bytes, so moving forward to a whole one can cost
  // at most two bytes of the limit.
  EXPECT_GE(kept.size(), kRecapLimit - 2);
  // Shows that the kept part is an unaltered tail of the full recap, not merely valid text of the
  // right length.
  EXPECT_TRUE((prefix + korean).ends_with(kept));
}

TEST(Cost, PriceUsageTable) {
  auto M = [](double in, double out, double hit) {
    config::CatalogModel m;
    m.InputUSDPerM = in;
    m.OutputUSDPerM = out;
    m.CacheHitUSDPerM = hit;
    return m;
  };
  struct Case {
    std::string name;
    config::CatalogModel m;
    std::int64_t prompt, completion, hit;
    Price want;
  };
  // In the cache split, 600,000 uncached tokens at 1 per million give 0.6, 400,000 hits at 0.1
  // give 0.04, and 500,000 completion tokens at 2 give 1.0. When hits exceed the prompt, or there
  // is no cache price, the whole prompt is charged at the input rate.
  std::vector<Case> cases = {
      {"no input price", M(0, 2, 0.1), 1000, 1000, 0, {false, 0}},
      {"no output price", M(1, 0, 0.1), 1000, 1000, 0, {false, 0}},
      {"negative price", M(-1, 2, 0), 1000, 1000, 0, {false, 0}},
      {"cache split", M(1, 2, 0.1), 1'000'000, 500'000, 400'000, {true, 0.6 + 0.04 + 1.0}},
      {"no cache price charges hits as input", M(1, 2, 0), 1'000'000, 0, 400'000, {true, 1.0}},
      {"more hits than prompt is all input", M(1, 2, 0.1), 1'000'000, 0, 2'000'000, {true, 1.0}},
      {"nothing used", M(1, 2, 0.1), 0, 0, 0, {true, 0}},
  };
  for (const auto& tc : cases) {
    auto got = priceUsage(tc.prompt, tc.completion, tc.hit, tc.m);
    // Checked apart from the amount, because "nothing used" and an unpriced model both cost 0 and
    // differ only in this flag.
    EXPECT_EQ(got.priced, tc.want.priced) << tc.name;
    // Sums such as 0.6 + 0.04 + 1.0 are not exact in binary, so the comparison allows for
    // rounding.
    EXPECT_DOUBLE_EQ(got.usd, tc.want.usd) << tc.name;
  }
  EXPECT_EQ(UsageCostUSD("no-such-model", model::TokenUsage{10, 10, 0}), (Price{false, 0}));
}

TEST(Cost, CatalogModelIsPriced) {
  // Any priced catalog model: the lookup goes through the catalog's rates.
  for (const auto& p : config::Catalog()) {
    for (const auto& m : p.models) {
      if (!m.Priced()) continue;
      // One million prompt tokens with no completion and no cache hits cost exactly the input rate
      // per million, so the expected value needs no arithmetic.
      auto got = UsageCostUSD(m.id, model::TokenUsage{1'000'000, 0, 0});
      EXPECT_TRUE(got.priced) << m.id;
      EXPECT_DOUBLE_EQ(got.usd, m.InputUSDPerM) << m.id;
      // One priced model is enough; returning here also keeps the skip below for a catalog that
      // has none.
      return;
    }
  }
  GTEST_SKIP() << "the catalog has no priced model";
}

}  // namespace
}  // namespace dovrik::engine
