/*
 * Checks the skills part of the chat lane at three depths. The first test calls the helpers of
 * chat_skills.h directly; SkillToolsTest runs load_skill and read_skill_file through
 * ChatLane::execChatTool on real files in a temporary library; SkillLaneTest sends a whole chat
 * through the fake provider and looks at what went over the wire and what reached the sink.
 * Results are mostly compared as whole strings, because the wording is what the model or the user
 * reads. A change to a prompt or an error text therefore has to be made here too.
 */
#include "engine/chat_skills.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "engine/chat_test_util.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::engine {
namespace {

namespace fs = std::filesystem;
using chattest::OfType;
using chattest::Payload;
using testing::HasSubstr;
using testing::Not;

using Skills = std::vector<skills::Skill>;

TEST(ChatSkills, SplitAndPrompt) {
  // The line break in the description and the blanks around the body are deliberate: the always-on
  // block keeps the description as it is but trims the body, while the on-demand list folds a
  // description to one line.
  skills::Skill always{.name = "tidy",
                       .description = "Keep\nthings tidy",
                       .dir = "/lib/tidy",
                       .body = "\n  Sweep first.  \n",
                       .always_on = true};
  // Without description, folder or body an always-on skill still belongs to the always half.
  skills::Skill empty_always{.name = "blank", .always_on = true};
  skills::Skill notes{.name = "notes", .description = "Meeting\n notes\tformat ", .body = "b"};
  // A description of blanks counts as none, so this skill lands in neither half and the model is
  // not told of it.
  skills::Skill hidden{.name = "hidden", .description = "   ", .body = "b"};

  // The two halves keep the order of the input: tidy comes before blank because it was passed
  // first.
  auto split = splitSkills({hidden, notes, always, empty_always});
  ASSERT_EQ(split.always.size(), 2u);
  EXPECT_EQ(split.always[0].name, "tidy");
  EXPECT_EQ(split.always[1].name, "blank");
  ASSERT_EQ(split.on_demand.size(), 1u);
  EXPECT_EQ(split.on_demand[0].name, "notes");

  // The base directory line appears for tidy, which has a folder, and is left out for blank, which
  // has none. With an empty body the heading is followed by just the blank line.
  EXPECT_EQ(renderAlwaysSkills({always, empty_always}),
            "## Applicable skills (follow these instructions)\nThese skills are already loaded in "
            "full below. Do not load them again with a skill tool.\n"
            "\n### tidy — Keep\nthings tidy\nSweep first.\n"
            "(Base directory for this skill: /lib/tidy — relative paths in it are relative to "
            "this directory.)\n"
            "\n### blank\n\n");

  // Covers the two parts of the prompt, the always-on block and the on-demand list, which come and
  // go separately.
  struct Case {
    std::string label;
    Skills active;
    bool block;
    std::string list;  // the on-demand list, empty when there is none
  } cases[] = {
      {.label = "none", .active = {}, .block = false, .list = ""},
      {.label = "always only", .active = {always}, .block = true, .list = ""},
      {.label = "undescribed only", .active = {hidden}, .block = false, .list = ""},
      {.label = "both",
       .active = {always, notes, hidden},
       .block = true,
       .list = "<available_skills>\n- notes: Meeting notes format\n</available_skills>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string p = chatSkillPrompt(c.active);
    // With neither part there must be no text whatever, not even the leading line breaks.
    if (!c.block && c.list.empty()) {
      EXPECT_EQ(p, "");
      continue;
    }
    EXPECT_EQ(p.starts_with("\n\n## Applicable skills"), c.block);
    if (c.list.empty()) {
      EXPECT_THAT(p, Not(HasSubstr("<available_skills>")));
    } else {
      // The list has to close the prompt, so the directions naming the two tools stand before it.
      EXPECT_TRUE(p.ends_with(c.list)) << p;
      EXPECT_THAT(p, HasSubstr("call load_skill"));
      EXPECT_THAT(p, HasSubstr("read_skill_file"));
    }
  }
  EXPECT_EQ(oneLine("  a \n\n b\t c  "), "a b c");

  // The code lane's seam renders the always-on half only.
  EXPECT_EQ(NewPromptSkills()->renderAlwaysSkills({notes, always}), renderAlwaysSkills({always}));
  // No always-on skill means an empty string, without the heading of the block.
  EXPECT_EQ(NewPromptSkills()->renderAlwaysSkills({notes}), "");
}

// Builds a small skill library on disk and an engine whose options hand out those skills. No model
// is involved: Call goes straight to the tool.
class SkillToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::path notes = lib_.path / "notes";
    testkit::WriteFile(notes / "SKILL.md", "---\nname: notes\n---\nbody");
    testkit::WriteFile(notes / "references/rollback.md", "roll back like this");
    testkit::WriteFile(notes / "templates/a.txt", "template");
    // This file really exists one level above the notes folder, so the later refusal of
    // "../secret.txt" is due to its place and not to a missing file.
    testkit::WriteFile(lib_.path / "secret.txt", "outside the skill");
    fs::path solo = lib_.path / "solo";
    testkit::WriteFile(solo / "SKILL.md", "x");
    fs::path many = lib_.path / "many";
    testkit::WriteFile(many / "SKILL.md", "x");
    // Writes f00.md to f40.md, 41 files against the limit of 40 in kSkillFilesListed, so exactly
    // one is cut. The two-digit names make the order by name equal the order by number: f39.md is
    // the last one listed.
    for (int i = 0; i < 41; ++i) testkit::WriteFile(many / fmt::format("f{:02}.md", i), "x");
    // The last two skills are the odd ones: bare has no folder, and unlisted has no description,
    // so it is missing from the on-demand list but can still be found by its name.
    skills_ = {
        {.name = "notes",
         .description = "Meeting notes",
         .dir = notes.string(),
         .body = " Use it. "},
        {.name = "solo", .description = "d", .dir = solo.string(), .body = "solo body"},
        {.name = "many", .description = "d", .dir = many.string(), .body = "many body"},
        {.name = "bare", .description = "d", .body = "no folder"},
        {.name = "unlisted", .body = "found by name"},
    };
    sink_ = std::make_shared<testkit::RecordingSink>();
    std::shared_ptr<harness::Harness> hrn(fakes::NewFakeHarness().release());
    Options opts;
    // Hands out skills_ as it is when the engine asks, not as it was when the options were made.
    opts.Skills = [this] { return skills_; };
    eng_ = Engine::New(opts, hrn, nullptr, nullptr, work_.path.string(),
                       std::make_shared<chattest::RefusingGate>(), sink_);
  }
  // Makes a new lane and an empty task for each call, so nothing carries over between the cases of
  // a table.
  ChatToolOutcome Call(const std::string& name, const std::string& args) {
    model::Task task;
    return ChatLane(*eng_).execChatTool(base::Context::Background(), task, {}, "c", name, args);
  }

  testkit::TempDir lib_;
  testkit::TempDir work_;
  Skills skills_;
  std::shared_ptr<testkit::RecordingSink> sink_;
  std::shared_ptr<Engine> eng_;
};

// The name is trimmed before the lookup but its case counts: "  notes " is found, " Notes " is
// not. The error quotes the name as the model sent it, blanks included, while the detail shown to
// the user has it trimmed. Arguments that are not JSON end as an unknown empty name instead of a
// separate parse error. SKILL.md is left out of the listed files, which is why solo shows no file
// section.
TEST_F(SkillToolsTest, LoadSkill) {
  struct Case {
    std::string args;
    std::string status;
    std::string detail;
    std::string result;  // whole, or a part of it when part is set
    bool part = false;
  } cases[] = {
      {.args = R"({"name":"  notes "})",
       .status = "done",
       .detail = "스킬 불러오기 — notes",
       .result = "<skill_content name=\"notes\">\nUse it.\n\nFiles that come with this skill "
                 "(read with read_skill_file):\n- references/rollback.md\n- templates/a.txt\n"
                 "</skill_content>"},
      {.args = R"({"name":" Notes "})",
       .status = "failed",
       .detail = "스킬 불러오기 — Notes",
       .result = "error: no enabled skill named \" Notes \" — use a name from <available_skills>"},
      {.args = R"({"name":"solo"})",
       .status = "done",
       .detail = "스킬 불러오기 — solo",
       .result = "<skill_content name=\"solo\">\nsolo body\n</skill_content>"},
      {.args = R"({"name":"bare"})",
       .status = "done",
       .detail = "스킬 불러오기 — bare",
       .result = "<skill_content name=\"bare\">\nno folder\n</skill_content>"},
      {.args = R"({"name":"unlisted"})",
       .status = "done",
       .detail = "스킬 불러오기 — unlisted",
       .result = "found by name",
       .part = true},
      {.args = R"({"name":"many"})",
       .status = "done",
       .detail = "스킬 불러오기 — many",
       .result = "- f39.md\n- … (list truncated)\n</skill_content>",
       .part = true},
      {.args = "not json",
       .status = "failed",
       .detail = "스킬 불러오기 — ",
       .result = "error: no enabled skill named \"\" — use a name from <available_skills>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto o = Call("load_skill", c.args);
    // The kind is the same for a failed call, so a failure is still shown as skill activity.
    EXPECT_EQ(o.kind, "skill");
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.detail, c.detail);
    if (c.part) {
      EXPECT_THAT(o.result, HasSubstr(c.result));
    } else {
      EXPECT_EQ(o.result, c.result);
    }
  }
  // The table looks at the end of the list only; this rules out that the surplus file turned up
  // further forward.
  EXPECT_THAT(Call("load_skill", R"({"name":"many"})").result, Not(HasSubstr("f40.md")));
}

// The path is trimmed and its backslashes become slashes before use, and the detail shows that
// cleaned form. SKILL.md can be read like the other files and comes back with its front matter. A
// path that climbs out, an absolute path, a skill without a folder and an unknown name each have
// an error of their own.
TEST_F(SkillToolsTest, ReadSkillFile) {
  struct Case {
    std::string args;
    std::string status;
    std::string detail;
    std::string result;
  } cases[] = {
      {.args = R"({"name":"notes","path":"references/rollback.md"})",
       .status = "done",
       .detail = "스킬 파일 읽기 — notes / references/rollback.md",
       .result = "roll back like this"},
      {.args = R"({"name":" notes","path":" references\\rollback.md "})",
       .status = "done",
       .detail = "스킬 파일 읽기 — notes / references/rollback.md",
       .result = "roll back like this"},
      {.args = R"({"name":"notes","path":"SKILL.md"})",
       .status = "done",
       .detail = "스킬 파일 읽기 — notes / SKILL.md",
       .result = "---\nname: notes\n---\nbody"},
      {.args = R"({"name":"notes","path":"../secret.txt"})",
       .status = "failed",
       .detail = "스킬 파일 읽기 — notes / ../secret.txt",
       .result = "error: 스킬 폴더 밖을 가리켜요: \"../secret.txt\""},
      {.args = R"({"name":"notes","path":"/etc/passwd"})",
       .status = "failed",
       .detail = "스킬 파일 읽기 — notes / /etc/passwd",
       .result = "error: 스킬 폴더 안의 상대 경로여야 해요: \"/etc/passwd\""},
      {.args = R"({"name":"bare","path":"x.md"})",
       .status = "failed",
       .detail = "스킬 파일 읽기 — bare / x.md",
       .result = "error: this skill has no files"},
      {.args = R"({"name":"nope","path":"x.md"})",
       .status = "failed",
       .detail = "스킬 파일 읽기 — nope / x.md",
       .result = "error: no enabled skill named \"nope\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto o = Call("read_skill_file", c.args);
    EXPECT_EQ(o.kind, "skill");
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.detail, c.detail);
    EXPECT_EQ(o.result, c.result);
  }
}

// ---- through the chat lane, against the fake provider in both wire formats ----

class SkillLaneTest : public chattest::WireTest {};
// Runs each SkillLaneTest once per wire format; WireTest::Make picks the client by this string.
INSTANTIATE_TEST_SUITE_P(Wire, SkillLaneTest, testing::Values("oa", "an"));

// Follows one skill from the prompt to the tool result: the first request lists it, the model asks
// for it, and the second request carries its content back.
TEST_P(SkillLaneTest, OnDemandSkillsAreListedAndLoaded) {
  testkit::TempDir lib;
  testkit::WriteFile(lib.path / "notes/SKILL.md", "x");
  testkit::WriteFile(lib.path / "notes/references/rollback.md", "r");
  Options opts;
  // The lambda refers to lib, which is declared before the engine and so is destroyed after it.
  opts.Skills = [&] {
    return Skills{{.name = "tidy", .body = "Sweep first.", .always_on = true},
                  {.name = "notes",
                   .description = "Meeting notes",
                   .dir = (lib.path / "notes").string(),
                   .body = "Write minutes."}};
  };
  auto eng = Make(opts);
  fakes::ModelReply call;
  call.tool_calls = {{"c1", "load_skill", R"({"name":"notes"})"}};
  // Replies are used in the order they are queued: the tool call first, then the text that ends
  // the chat.
  provider_.Enqueue(fakes::Reply(call));
  provider_.Enqueue(fakes::TextReply("done"));
  auto task = eng->RunChat(ctx_, {.id = "t1", .text = "take minutes", .model = "chat-model"});
  ASSERT_TRUE(task) << task.error().message();

  auto reqs = provider_.Requests();
  // One request for the user's message and one more after the tool ran.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[0].body, HasSubstr("## Applicable skills (follow these instructions)"));
  // The body is raw JSON, so a line break in the prompt shows up as a backslash and an n; hence
  // the doubled backslashes in the expected texts.
  EXPECT_THAT(reqs[0].body, HasSubstr("### tidy\\nSweep first.\\n"));
  EXPECT_THAT(reqs[0].body,
              HasSubstr("<available_skills>\\n- notes: Meeting notes\\n</available_skills>"));
  EXPECT_THAT(reqs[0].body, HasSubstr("\"load_skill\""));
  EXPECT_THAT(reqs[0].body, HasSubstr("\"read_skill_file\""));
  EXPECT_THAT(reqs[1].body, HasSubstr("<skill_content name=\\\"notes\\\">\\nWrite minutes.\\n"));
  EXPECT_THAT(reqs[1].body, HasSubstr("- references/rollback.md"));
  auto acts = OfType(sink_->Entries(), model::EntryActivity);
  // One tool call leaves a single activity entry, already in its final state.
  ASSERT_EQ(acts.size(), 1u);
  auto act = Payload<model::ActivityPayload>(acts[0]);
  EXPECT_EQ(act.kind, "skill");
  EXPECT_EQ(act.detail, "스킬 불러오기 — notes");
  EXPECT_EQ(act.status, "done");
  EXPECT_EQ(act.tool, "load_skill");
}

// An always-on skill is in the prompt in full, so there is nothing to load and the skill tools
// stay away.
TEST_P(SkillLaneTest, AlwaysOnSkillsAloneOfferNoSkillTools) {
  Options opts;
  opts.Skills = [] { return Skills{{.name = "tidy", .body = "Sweep.", .always_on = true}}; };
  auto eng = Make(opts);
  provider_.Enqueue(fakes::TextReply("ok"));
  ASSERT_TRUE(eng->RunChat(ctx_, {.id = "t1", .text = "hi", .model = "chat-model"}));
  auto body = provider_.Requests().at(0).body;
  EXPECT_THAT(body, HasSubstr("### tidy\\nSweep.\\n"));
  EXPECT_THAT(body, Not(HasSubstr("<available_skills>")));
  // The quotes make this match the tool's name as a JSON string, not a mention of it within
  // running prose.
  EXPECT_THAT(body, Not(HasSubstr("\"load_skill\"")));
}

}  // namespace
}  // namespace dovrik::engine
