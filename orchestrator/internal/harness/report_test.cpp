/*
 * Checks how a completion report is taken out of text and how the prompt audit is switched, worded
 * and logged. The report cases run ExtractReport over short texts and compare both what was read
 * and what stays behind, and one test asks fencedSpans directly which lines pair up as fences. The
 * audit tests go from the environment switch to the lines built, then to what reaches stderr. The
 * tests that set the variable unset it before they end, since the environment is shared by the
 * whole process.
 */
#include "harness/report.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace dovrik::harness {
namespace {

// A block that is not taken as the report must come back unchanged in rest, so rows state both. In
// the second row the last block says done:false: the earlier one is taken, and "A", "B" and the
// whole later block remain.
TEST(ExtractReportTest, Cases) {
  struct Case {
    std::string name;
    std::string text;
    bool found;
    std::string summary;  // when found
    std::string rest;
  } cases[] = {
      {"plain report",
       "Did "
       "it.\n```json\n{\"summary\":\"s\",\"changed_files\":[\"a\"],\"done\":true,\"assumptions\":[]"
       "}\n```\n",
       true, "s", "Did it."},
      {"later done:false keeps earlier report",
       "A\n```json\n{\"summary\":\"first\",\"done\":true}\n```\nB\n```\n{\"summary\":\"second\","
       "\"done\":false}\n```",
       true, "first", "A\nB\n```\n{\"summary\":\"second\",\"done\":false}\n```"},
      {"missing summary", "```json\n{\"done\":true}\n```", false, "",
       "```json\n{\"done\":true}\n```"},
      {"null summary", "```\n{\"summary\":null,\"done\":true}\n```", false, "",
       "```\n{\"summary\":null,\"done\":true}\n```"},
      {"empty summary counts", "x\n```\n{\"summary\":\"\",\"done\":true}\n```\ny", true, "",
       "x\ny"},
      {"unclosed fence", "x\n```json\n{\"summary\":\"s\",\"done\":true}\n", false, "",
       "x\n```json\n{\"summary\":\"s\",\"done\":true}"},
      {"indented fences", "\t ```json\n{\"summary\":\"s\",\"done\":true}\n  ```", true, "s", ""},
      {"trailing garbage in body", "```\n{\"summary\":\"s\",\"done\":true} x\n```", false, "",
       "```\n{\"summary\":\"s\",\"done\":true} x\n```"},
      {"wrong type for done", "```\n{\"summary\":\"s\",\"done\":\"true\"}\n```", false, "",
       "```\n{\"summary\":\"s\",\"done\":\"true\"}\n```"},
      {"bad changed_files falls back to earlier",
       "```\n{\"summary\":\"ok\",\"done\":true}\n```\n```\n{\"summary\":\"bad\",\"done\":true,"
       "\"changed_files\":\"a\"}\n```",
       true, "ok", "```\n{\"summary\":\"bad\",\"done\":true,\"changed_files\":\"a\"}\n```"},
      {"keys in any case, last wins",
       "```\n{\"Summary\":\"a\",\"SUMMARY\":\"b\",\"Done\":true}\n```", true, "b", ""},
      {"no blocks", "  just text  ", false, "", "just text"},
  };
  for (const auto& c : cases) {
    ExtractedReport got = ExtractReport(c.text);
    EXPECT_EQ(got.found, c.found) << c.name;
    EXPECT_EQ(got.rest, c.rest) << c.name;
    // The expected summary can be empty for a report that was found, so found decides which checks
    // apply, not the summary.
    if (c.found) {
      // Stops the test here on an empty optional, which the next lines would dereference.
      ASSERT_TRUE(got.report.has_value()) << c.name;
      EXPECT_EQ(got.report->summary, c.summary) << c.name;
      EXPECT_TRUE(got.report->done) << c.name;
    } else {
      EXPECT_FALSE(got.report.has_value()) << c.name;
    }
  }
}

// The "extra" key shows that a key the record does not know does not spoil it.
TEST(ExtractReportTest, ReadsWholeRecord) {
  auto got = ExtractReport(
      "```json\n{\"summary\":\"s\",\"changed_files\":[\"a\",\"b\"],\"done\":true,\"assumptions\":["
      "\"x\"],\"extra\":1}\n```");
  ASSERT_TRUE(got.report);
  EXPECT_EQ(got.report->changed_files, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.report->assumptions, (std::vector<std::string>{"x"}));
}

TEST(FencedSpansTest, BlocksDoNotNest) {
  std::vector<std::string_view> lines{"a", "```", "b", "```json", "c", "```", "d"};
  auto spans = fencedSpans(lines);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].body, "b");
  EXPECT_EQ(spans[0].start, 1u);
  EXPECT_EQ(spans[0].end, 3u);
}

// Spaces and letter case do not matter, as " FALSE " shows, and "no" counts as on.
TEST(PromptAuditTest, Switch) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{nullptr, false}, {"", false},  {"0", false}, {" FALSE ", false},
               {"false", false}, {"no", true}, {"1", true},  {"on", true}};
  for (const auto& c : cases) {
    // setenv needs a real string, so a null value stands for the variable being absent, which is a
    // different case from empty.
    if (c.value == nullptr) {
      unsetenv("DOVRIK_PROMPT_AUDIT");
    } else {
      setenv("DOVRIK_PROMPT_AUDIT", c.value, 1);
    }
    EXPECT_EQ(PromptAuditEnabled(), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("DOVRIK_PROMPT_AUDIT");
}

TEST(PromptAuditTest, Lines) {
  // A miss is the prompt less the hit: 1000 - 400 = 600 and 1200 - 1100 = 100, which add up to the
  // 700 of the total. Costs are rounded to six places.
  std::vector<UsagePayload> usage{{"m1", 1000, 50, 400, 0.0123456789}, {"m2", 1200, 80, 1100, 0.5}};
  EXPECT_EQ(PromptAuditLines(3, 120, 40, usage),
            (std::vector<std::string>{
                "prompt-audit: turn=3 ours_bytes=120 ours_runes=40 messages=2",
                "prompt-audit:   msg[1] prompt=1000 hit=400 miss=600 out=50 cost=0.012346",
                "prompt-audit:   msg[2] prompt=1200 hit=1100 miss=100 out=80 cost=0.500000",
                "prompt-audit: turn=3 TOTAL prompt=2200 hit=1500 miss=700 out=130",
            }));
  // A turn without messages still gets its heading and total lines.
  EXPECT_EQ(PromptAuditLines(1, 0, 0, {}),
            (std::vector<std::string>{"prompt-audit: turn=1 ours_bytes=0 ours_runes=0 messages=0",
                                      "prompt-audit: turn=1 TOTAL prompt=0 hit=0 miss=0 out=0"}));
}

TEST(PromptAuditTest, LogsOnlyWhenOn) {
  unsetenv("DOVRIK_PROMPT_AUDIT");
  testing::internal::CaptureStderr();
  LogPromptAudit(1, 10, 10, {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  setenv("DOVRIK_PROMPT_AUDIT", "1", 1);
  testing::internal::CaptureStderr();
  LogPromptAudit(2, 10, 5, {});
  std::string out = testing::internal::GetCapturedStderr();
  unsetenv("DOVRIK_PROMPT_AUDIT");
  // Searching instead of comparing the whole output leaves room for a prefix from the logger; the
  // newline pins the end of the line.
  EXPECT_NE(out.find("prompt-audit: turn=2 ours_bytes=10 ours_runes=5 messages=0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("prompt-audit: turn=2 TOTAL prompt=0 hit=0 miss=0 out=0\n"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace dovrik::harness
