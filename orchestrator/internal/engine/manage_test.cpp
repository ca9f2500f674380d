/*
 * Exercises the settings-change tools by calling Engine::ManageTool with JSON arguments and then
 * checking three places: the returned result, the question recorded by the gate, and what reached
 * the settings file or the skill folder. The fixture points HOME and XDG_CONFIG_HOME at a
 * temporary directory before it builds an engine, so saved skills and servers land there and start
 * empty for each test. A scripted gate stands for the user: it approves by default, and a test
 * changes its answer or error before making the call. The ManageRules tests need no fixture and
 * check the validation, quoting and tracker rules directly.
 */
#include "engine/manage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/settings.h"
#include "engine/engine.h"
#include "fake_harness.h"
#include "skills/library.h"
#include "skills/places.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/recording_sink.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"

namespace dovrik::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The user as the gate shows them a question: the answer is scripted, the question kept, and the
// tracker's count read while the question waits.
class PermissionGate : public HumanGate {
 public:
  // The default approves, so a test that says nothing about the gate gets its change applied;
  // "reject" refuses, and "always" also approves.
  std::string answer = "once";
  // When set, it is returned in place of the answer, as if the question never reached the user.
  std::optional<base::Error> fail;
  std::vector<model::PermissionRequest> asked;
  std::function<void()> while_waiting;

  // The tools are expected to ask through DecidePermission, so a question arriving here fails the
  // call instead of passing as an approval.
  Result<GateAnswer> Decide(const Context&, const std::string&, const model::HumanReason&,
                            std::int64_t) override {
    return base::Fail(base::Error("not asked here"));
  }
  Result<model::HumanChoice> DecidePermission(const Context&, const std::string&,
                                              const model::PermissionRequest& req) override {
    // Recorded before the error or the answer is returned, so a question that fails still counts
    // in `asked`.
    asked.push_back(req);
    if (while_waiting) while_waiting();
    if (fail) return base::Fail(*fail);
    return answer;
  }
};

class ManageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library folder has to exist up front: a test calls fs::is_empty on it after a refused
    // save, and that throws for a path that does not exist.
    fs::create_directories(dir_.path / "config" / "dovrik" / "skills");
    fs::create_directories(dir_.path / "work");
    eng_ = Make(true);
  }

  // Each engine made here shares the fixture's gate and reason list, so a test can replace eng_
  // midway and still read one history. The callback captures the fixture itself, so the engine
  // must not outlive it.
  std::shared_ptr<Engine> Make(bool manage) {
    Options opts;
    opts.ManageSettings = manage;
    // An empty reasons_ is how a test shows that no change was announced; a completed save adds
    // one entry.
    opts.OnSettingsChanged = [this](const std::string& r) { reasons_.push_back(r); };
    std::shared_ptr<harness::Harness> hrn(fakes::NewFakeHarness().release());
    return Engine::New(std::move(opts), hrn, nullptr, nullptr, (dir_.path / "work").string(), gate_,
                       std::make_shared<testkit::RecordingSink>());
  }

  // Arguments go in as JSON text, the form ManageTool takes, so parsing and type errors are
  // exercised too. The task id is fixed and non-empty because a call without one is refused before
  // the gate is reached.
  ManageResult Call(std::string_view tool, const base::OrderedJson& args) {
    return eng_->ManageTool(base::Context::Background(), "task-1", tool, args.dump());
  }

  // Must stay under the directory given to XDG_CONFIG_HOME, or the tests would look in a different
  // place from the engine.
  fs::path Library() const { return dir_.path / "config" / "dovrik" / "skills"; }
  std::string SettingsText() const { return testkit::ReadFile(config::SettingsPath()); }

  // Declaration order matters: home_ and xdg_ read dir_.path while they are being built, so dir_
  // comes first. Destruction runs backwards, so eng_ lets go of its engine before the gate, the
  // reasons, the variables and the directory go.
  testkit::TempDir dir_;
  testkit::ScopedEnv home_{"HOME", dir_.path.string()};
  testkit::ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_.path / "config").string()};
  std::shared_ptr<PermissionGate> gate_ = std::make_shared<PermissionGate>();
  std::vector<std::string> reasons_;
  std::shared_ptr<Engine> eng_;
};

// Each case edits a copy of a valid server, so the message it expects comes from the one rule that
// the edit breaks.
TEST(ManageRules, ValidateMCPServer) {
  config::MCPServer local{.name = "files", .type = "local", .command = {"npx", "srv"}};
  // The blanks around the URL are deliberate: "remote ok" leaves them in place and must pass, so
  // the scheme check has to ignore surrounding space.
  config::MCPServer remote{.name = "web_1", .type = "remote", .url = " https://x.test/mcp "};
  struct Case {
    const char* name;
    std::function<void(config::MCPServer&)> edit;
    bool remote = false;
    std::string want;  // "" accepts
  } cases[] = {
      {.name = "local ok", .edit = [](config::MCPServer&) {}},
      {.name = "remote ok", .edit = [](config::MCPServer&) {}, .remote = true},
      {.name = "64 characters",
       .edit = [](config::MCPServer& m) { m.name = std::string(64, 'a'); }},
      {.name = "65 characters",
       .edit = [](config::MCPServer& m) { m.name = std::string(65, 'a'); },
       .want = "서버 이름이 필요해요(64자까지)"},
      {.name = "empty",
       .edit = [](config::MCPServer& m) { m.name = ""; },
       .want = "서버 이름이 필요해요(64자까지)"},
      {.name = "korean",
       .edit = [](config::MCPServer& m) { m.name = "파일"; },
       .want = "서버 이름은 영문 · 숫자 · - · _ 만 쓸 수 있어요"},
      {.name = "own name",
       .edit = [](config::MCPServer& m) { m.name = "dovrik"; },
       .want = "\"dovrik\" 는 앱이 쓰는 이름이에요"},
      {.name = "own name in another case", .edit = [](config::MCPServer& m) { m.name = "Dovrik"; }},
      {.name = "type case",
       .edit = [](config::MCPServer& m) { m.type = "Local"; },
       .want = "type 은 local 또는 remote 예요"},
      {.name = "blank program",
       .edit =
           [](config::MCPServer& m) {
             // The list is not empty and has a second argument, so checking its length is not
             // enough: the program itself must be more than blanks.
             m.command = {" ", "x"};
           },
       .want = "로컬 MCP 는 실행 명령이 필요해요"},
      {.name = "local with a blank url",
       .edit = [](config::MCPServer& m) { m.url = "  "; },
       .want = "로컬 MCP 에는 URL 을 적지 않아요"},
      {.name = "upper-case scheme",
       .edit = [](config::MCPServer& m) { m.url = "HTTPS://x.test"; },
       .remote = true,
       .want = "원격 MCP 는 http(s) URL 이 필요해요"},
      {.name = "remote with an empty argument",
       .edit = [](config::MCPServer& m) { m.command = {""}; },
       .remote = true,
       .want = "원격 MCP 에는 명령을 적지 않아요"},
      {.name = "env name",
       .edit =
           [](config::MCPServer& m) {
             // An equals sign cannot belong to a variable name, because in NAME=value form the
             // name ends at the first one.
             m.env = {{"A=B", "1"}};
           },
       .want = "환경 변수 이름이 잘못됐어요: \"A=B\""},
      {.name = "header name",
       .edit =
           [](config::MCPServer& m) {
             // An HTTP field name may not contain a space.
             m.headers = {{"X Y", "1"}};
           },
       .remote = true,
       .want = "헤더 이름이 잘못됐어요: \"X Y\""},
  };
  for (const auto& c : cases) {
    // Copied for each case, so an edit does not leak into the next one.
    config::MCPServer m = c.remote ? remote : local;
    c.edit(m);
    auto st = ValidateMCPServer(m);
    if (c.want.empty()) {
      EXPECT_THAT(st, testkit::IsOk()) << c.name;
    } else {
      EXPECT_THAT(st, testkit::IsError(c.want)) << c.name;
    }
  }
}

// The quoting style follows the content: plain words stay bare, blanks or an empty argument bring
// double quotes, and a double quote or backslash inside switches to single quotes. When both quote
// marks occur, double quotes return with backslash escapes. Control characters, invisible
// characters and broken UTF-8 bytes force double quotes with an escape. U+2065 sits between the
// escaped U+2064 and U+2066 and is left as it is.
TEST(ManageRules, CommandsShowWhatWillRun) {
  struct Case {
    std::string arg, shown;
  } cases[] = {
      {"npx", "npx"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"say \"hi\" now", "'say \"hi\" now'"},
      {"it's \"x\" y", "\"it's \\\"x\\\" y\""},
      {"C:\\dir x", "'C:\\dir x'"},
      // What a reader would not see is spelled out, whatever else the argument holds.
      {"rm\u202e-rf", "\"rm\\u{202e}-rf\""},
      {"a\u200bb", "\"a\\u{200b}b\""},
      // The invisible operators and the word joiner, each at both ends of the range.
      {"a\u2060b", "\"a\\u{2060}b\""},
      {"a\u2061b", "\"a\\u{2061}b\""},
      {"a\u2062b", "\"a\\u{2062}b\""},
      {"a\u2063b", "\"a\\u{2063}b\""},
      {"a\u2064b", "\"a\\u{2064}b\""},
      {"a\u2065b", "a\u2065b"},
      {"x\ny", "\"x\\ny\""},
      {"\x1b[2Jok", "\"\\x1b[2Jok\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteArg(c.arg), c.shown) << c.arg;
  // Arguments are quoted one by one and joined with a single space, so the third argument, "a b",
  // remains visibly one argument.
  EXPECT_EQ(commandLine({"npx", "-y", "a b"}), "npx -y \"a b\"");
  EXPECT_EQ(commandLine({}), "");
  // showCode spells out hidden characters as quoteArg does but adds no quotes, which suits a URL
  // shown on its own.
  EXPECT_EQ(showCode("https://x.test/\u2066a"), "https://x.test/\\u{2066}a");
}

// An unknown name gets its own message while the tools are enabled; with them disabled, known
// tools of both families get one fixed text.
TEST_F(ManageTest, DisabledToolsAnswerTheSameForEveryTool) {
  EXPECT_EQ(Call("nope", {}).text, "모르는 도구입니다: nope");
  eng_ = Make(false);
  for (std::string_view tool : {"skill_list", "mcp_list", "mcp_save"}) {
    ManageResult r = Call(tool, base::OrderedJson::object());
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, kManageDisabled);
    // The kind is "skill" even for the mcp_ tools, and the detail is the bare tool name.
    EXPECT_EQ(r.kind, "skill");
    EXPECT_EQ(r.detail, tool);
  }
}

// Sends the same arguments three times: refused, approved as a new skill, then approved again as
// an update of what the second call wrote.
TEST_F(ManageTest, SkillSaveWritesOnlyWhatWasApproved) {
  // The input is untidy on purpose: CRLF line ends, a "./" prefix and a backslash in the path.
  // Both the question and the saved files must show the tidied form.
  base::OrderedJson args = {
      {"name", "회의록"},
      {"description", "회의 내용을 정리할 때"},
      {"content", "1. 안건\r\n2. 결정\r\n"},
      {"files", {{{"path", "./scripts\\run.sh"}, {"content", "echo hi\n"}, {"executable", true}}}}};
  gate_->answer = "reject";
  ManageResult refused = Call("skill_save", args);
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.approval, "denied");
  EXPECT_EQ(refused.text,
            "회의록 — 사용자가 거부해 저장하지 않았습니다. 사용자가 다시 요청하기 전에는 다시 "
            "시도하지 마세요.");
  // A refusal must leave no trace: no skill folder, no settings file and no change notice.
  EXPECT_TRUE(fs::is_empty(Library()));
  EXPECT_FALSE(fs::exists(config::SettingsPath()));
  EXPECT_TRUE(reasons_.empty());

  ASSERT_EQ(gate_->asked.size(), 1u);
  // This refers to an element of `asked`, and a later call appends to that vector and may move its
  // elements, so q must not be read after the next Call.
  const model::PermissionRequest& q = gate_->asked[0];
  EXPECT_EQ(q.permission, "skill_write");
  EXPECT_EQ(q.patterns, std::vector<std::string>{"회의록"});
  ASSERT_TRUE(q.change);
  // Nothing by this name exists yet, hence "create"; the third call, made after the save, reports
  // "update".
  EXPECT_EQ(q.change->action, "create");
  EXPECT_EQ(q.change->target, (Library() / skills::FolderName("회의록")).string());
  ASSERT_EQ(q.change->lines.size(), 2u);
  // The count includes SKILL.md, which is built from `content`, so one entry in `files` gives two
  // files.
  EXPECT_EQ(q.change->lines[1].value, "필요할 때 · 파일 2개(SKILL.md · scripts/run.sh)");
  ASSERT_EQ(q.change->files.size(), 2u);
  // The CRLF pairs have become single line feeds. The closing line feed ends the second line and
  // does not start a third, so the count is 2.
  EXPECT_EQ(q.change->files[0].after, "1. 안건\n2. 결정\n");
  EXPECT_EQ(q.change->files[0].lines, 2);
  EXPECT_EQ(q.change->files[1].path, "scripts/run.sh");
  EXPECT_TRUE(q.change->files[1].exec);
  // The warning counts files flagged executable: run.sh is the one here, and SKILL.md does not add
  // to it.
  EXPECT_EQ(q.change->warning,
            "실행 파일 1개가 들어 있어요 — 미렐가 이 스킬을 쓰면서 실행할 수 있어요.");

  gate_->answer = "always";
  ManageResult saved = Call("skill_save", args);
  ASSERT_FALSE(saved.is_error) << saved.text;
  EXPECT_EQ(saved.approval, "approved");
  EXPECT_THAT(saved.text, HasSubstr("저장했습니다: 스킬 회의록 ("));
  EXPECT_EQ(reasons_, std::vector<std::string>{"스킬 변경"});
  // The folder name comes from FolderName rather than from the skill name directly, so the test
  // need not know how Korean text is turned into a path.
  fs::path folder = Library() / skills::FolderName("회의록");
  EXPECT_THAT(testkit::ReadFile(folder / "SKILL.md"), HasSubstr("1. 안건\n2. 결정"));
  EXPECT_EQ(testkit::ReadFile(folder / "scripts" / "run.sh"), "echo hi\n");
  // "always" is not remembered: the next change asks again.
  (void)Call("skill_save", args);
  EXPECT_EQ(gate_->asked.size(), 3u);
  EXPECT_EQ(gate_->asked[2].change->action, "update");
  // The content sent is identical to what is stored, yet the status is "changed"; `before` carries
  // the text written by the previous call.
  EXPECT_EQ(gate_->asked[2].change->files[1].status, "changed");
  EXPECT_EQ(gate_->asked[2].change->files[1].before, "echo hi\n");
}

// Each refusal must come before the user is asked, so the number of questions is checked along
// with the message.
TEST_F(ManageTest, SkillSaveRefusals) {
  // 524288 bytes is 512 × 1024, exactly the limit: this size is accepted, and the next case adds
  // one byte and is refused.
  std::string big(524288, 'x');
  // Paths are judged after cleaning. "./a.md" and "a.md" therefore clash, and "x/../SKILL.md" is
  // recognised as the skill's main file.
  struct Case {
    const char* name;
    base::OrderedJson args;
    std::string want;  // "" is asked
  } cases[] = {
      {.name = "same path twice",
       .args = {{"files",
                 {{{"path", "./a.md"}, {"content", "1"}}, {{"path", "a.md"}, {"content", "2"}}}}},
       .want = "k — 같은 파일 경로가 두 번 있습니다: a.md"},
      {.name = "cleans to SKILL.md",
       .args = {{"files", {{{"path", "x/../SKILL.md"}, {"content", "1"}}}}},
       .want = "k — SKILL.md 는 content 로 씁니다 — files 에 넣지 마세요"},
      {.name = "colon",
       .args = {{"files", {{{"path", "c:/x"}, {"content", "1"}}}}},
       .want = "k — 파일 경로는 스킬 폴더 안의 상대 경로여야 합니다: \"c:/x\""},
      {.name = "climbs out",
       .args = {{"files", {{{"path", "../x"}, {"content", "1"}}}}},
       .want = "k — 파일 경로는 스킬 폴더 안의 상대 경로여야 합니다: \"../x\""},
      {.name = "hidden",
       .args = {{"files", {{{"path", "a/.env"}, {"content", "1"}}}}},
       .want = "k — 숨김 파일은 넣을 수 없습니다: \"a/.env\""},
      {.name = "512 KiB passes", .args = {{"files", {{{"path", "a"}, {"content", big}}}}}},
      {.name = "one byte more",
       .args = {{"files", {{{"path", "a"}, {"content", big + "x"}}}}},
       .want = "k — 파일이 너무 큽니다(512KB 초과): a"},
      {.name = "no description",
       .args = {{"description", " "}},
       .want = "k — 「필요할 때」 쓰는 스킬은 description 이 필요합니다 — 모델이 그 글을 보고 "
               "언제 부를지 정합니다"},
      {.name = "rename of nothing",
       .args = {{"rename_from", "old"}},
       .want = "k — 이름을 바꿀 보관함 스킬이 없습니다: old"},
      {.name = "wrong type",
       .args = {{"always_on", "yes"}},
       .want = "인자를 읽을 수 없습니다: invalid arguments: always_on must be a boolean"},
  };
  // Rejecting keeps the one valid case from writing anything, and lets the loop expect an error
  // from each case.
  gate_->answer = "reject";
  for (auto& c : cases) {
    base::OrderedJson args = {{"name", "k"}, {"description", "d"}, {"content", "body"}};
    // The case's keys replace or extend a valid request, so " " overrides the description "d"
    // while name and content stay good.
    for (auto& [k, v] : c.args.items()) args[k] = v;
    std::size_t before = gate_->asked.size();
    ManageResult r = Call("skill_save", args);
    EXPECT_TRUE(r.is_error) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(gate_->asked.size(), before + 1) << c.name;
    } else {
      EXPECT_EQ(gate_->asked.size(), before) << c.name;
      EXPECT_EQ(r.text, c.want) << c.name;
    }
  }
}

// Extra keys do not stop a call, at the top level or inside a file entry. A misspelt key has a
// consequence, though: {"skill": "k"} is ignored, which leaves the name absent, and the delete
// finds no such skill.
TEST_F(ManageTest, StrayKeysAreIgnoredWrongTypesAndMissingNamesAreNot) {
  testkit::WriteFile(Library() / "k" / "SKILL.md", "---\nname: k\ndescription: d\n---\nbody\n");
  // Gives mcp_delete a server to find, as the skill file above does for skill_set and
  // skill_delete.
  ASSERT_TRUE(config::UpdateSettings([](config::Settings& s) {
    s.mcp_servers = {{.name = "a", .type = "remote", .url = "https://a.test", .enabled = true}};
  }));
  // With each question refused, the skill and the server survive the whole table, so a case does
  // not depend on the ones before it.
  gate_->answer = "reject";
  struct Case {
    const char* tool;
    base::OrderedJson args;
    std::string want;  // "" is asked
  } cases[] = {
      {.tool = "skill_save",
       .args = {{"name", "n"},
                {"description", "d"},
                {"content", "c"},
                {"colour", "red"},
                {"files", {{{"path", "a.md"}, {"content", "1"}, {"mode", "0644"}}}}}},
      {.tool = "skill_set", .args = {{"name", "k"}, {"enabled", false}, {"why", "tidy"}}},
      {.tool = "skill_delete", .args = {{"name", "k"}, {"confirm", true}}},
      {.tool = "mcp_save",
       .args = {{"name", "b"}, {"type", "remote"}, {"url", "https://b.test"}, {"timeout", 5}}},
      {.tool = "mcp_delete", .args = {{"name", "a"}, {"force", true}}},
      {.tool = "skill_list", .args = {{"filter", "x"}}, .want = "-"},
      {.tool = "mcp_list", .args = {{"verbose", true}}, .want = "-"},
      {.tool = "skill_set",
       .args = {{"name", "k"}, {"enabled", "no"}},
       .want = "인자를 읽을 수 없습니다: invalid arguments: enabled must be a boolean"},
      {.tool = "mcp_delete",
       .args = {{"name", 3}},
       .want = "인자를 읽을 수 없습니다: invalid arguments: name must be a string"},
      {.tool = "skill_delete", .args = {{"skill", "k"}}, .want = "보관함에 그런 스킬이 없습니다"},
  };
  for (auto& c : cases) {
    std::size_t before = gate_->asked.size();
    ManageResult r = Call(c.tool, c.args);
    if (c.want.empty()) {
      EXPECT_EQ(gate_->asked.size(), before + 1) << c.tool << ": " << r.text;
    } else if (c.want == "-") {
      // "-" marks the list tools: they have nothing to approve, so success is what counts, and the
      // number of questions is not checked.
      EXPECT_FALSE(r.is_error) << c.tool << ": " << r.text;
    } else {
      EXPECT_TRUE(r.is_error) << c.tool;
      EXPECT_THAT(r.text, HasSubstr(c.want)) << c.tool;
      EXPECT_EQ(gate_->asked.size(), before) << c.tool;
    }
  }
}

// The content is 12,290 bytes, and the limit falls after the first byte of the last character. The
// preview must drop that character whole, leaving 12,287 bytes, since half of it would not be
// valid UTF-8.
TEST_F(ManageTest, PreviewsSayWhenTheyAreCut) {
  // 12,287 ASCII bytes and then a three-byte character across the 12,288-byte limit.
  std::string content = std::string(12287, 'a') + "한";
  gate_->answer = "reject";
  base::OrderedJson files = base::OrderedJson::array();
  files.push_back({{"path", "1"}, {"content", content}});
  // Four files plus SKILL.md make five, enough to make the summary line stop listing names.
  for (const char* p : {"2", "3", "4"}) files.push_back({{"path", p}, {"content", "x"}});
  (void)Call("skill_save",
             {{"name", "k"}, {"description", "d"}, {"content", "c"}, {"files", files}});
  ASSERT_EQ(gate_->asked.size(), 1u);
  const auto& change = *gate_->asked[0].change;
  // files[0] is SKILL.md, so the long file "1" is at index 1 and the short file "2" at index 2.
  EXPECT_EQ(change.files[1].after, std::string(12287, 'a'));
  EXPECT_TRUE(change.files[1].truncated);
  EXPECT_FALSE(change.files[2].truncated);
  // The total is given in full, but only the first three names are listed before the ellipsis.
  EXPECT_EQ(change.lines.back().value, "필요할 때 · 파일 5개(SKILL.md · 1 · 2 …)");
}

// Skill k lives in the library and p in the workspace's .agents folder, so the two sides of the
// ownership rule can be compared.
TEST_F(ManageTest, SkillSetAndDelete) {
  testkit::WriteFile(Library() / "k" / "SKILL.md", "---\nname: k\ndescription: d\n---\nbody\n");
  testkit::WriteFile(dir_.path / "work" / ".agents" / "skills" / "p" / "SKILL.md",
                     "---\nname: p\ndescription: d\n---\nbody\n");

  // k starts enabled because nothing is stored about it; asking for the state it already has
  // succeeds without a question or a change.
  ManageResult same = Call("skill_set", {{"name", "k"}, {"enabled", true}});
  EXPECT_FALSE(same.is_error);
  EXPECT_EQ(same.text, "스킬 k 은 이미 그 상태입니다 — 바뀐 것이 없습니다.");
  EXPECT_TRUE(gate_->asked.empty());

  ASSERT_FALSE(Call("skill_set", {{"name", "k"}, {"enabled", false}}).is_error);
  EXPECT_EQ(gate_->asked.back().change->lines[0].value, "켜짐 → 꺼짐");
  EXPECT_THAT(SettingsText(), HasSubstr("\"disabled\": true"));
  ASSERT_FALSE(Call("skill_set", {{"name", "k"}, {"enabled", true}}).is_error);
  // Turning a skill back on removes its stored entry, and with it the whole skill_state section,
  // instead of writing "disabled": false.
  EXPECT_THAT(SettingsText(), Not(HasSubstr("skill_state")));

  // The message points to skill_set because a skill found outside the library can be switched off
  // but not deleted.
  ManageResult outside = Call("skill_delete", {{"name", "p"}});
  EXPECT_EQ(outside.text,
            "p — 다른 도구의 폴더에 있는 스킬이라 여기서 지울 수 없습니다 — 쓰지 않으려면 "
            "skill_set 으로 끄세요");

  ManageResult gone = Call("skill_delete", {{"name", "k"}});
  ASSERT_FALSE(gone.is_error) << gone.text;
  EXPECT_EQ(gate_->asked.back().change->lines[1].value, "1개");
  EXPECT_FALSE(fs::exists(Library() / "k"));
  // Deletion takes k out of its place and leaves a .trash folder in the library.
  EXPECT_TRUE(fs::exists(Library() / ".trash"));
}

// A save replaces the stored server as a whole, with one exception: "***" as a value means keep
// what is stored under that name.
TEST_F(ManageTest, MCPSaveKeepsSecretsWithoutShowingThem) {
  ASSERT_TRUE(config::UpdateSettings([](config::Settings& s) {
    s.mcp_servers = {{.name = "a", .type = "remote", .url = "https://a.test", .enabled = true},
                     {.name = "files",
                      .type = "local",
                      .command = {"npx", "srv"},
                      .env = {{"TOKEN", "s3cret-value-1"}, {"MODE", "x"}},
                      .enabled = true,
                      .timeout = 5000}};
  }));
  // MODE and the timeout are left out on purpose, to show that absent fields are dropped rather
  // than carried over.
  ManageResult kept = Call("mcp_save", {{"name", "files"},
                                        {"type", "local"},
                                        {"command", {"npx", "srv", "/my dir"}},
                                        {"env", {{"TOKEN", "***"}}},
                                        {"enabled", false}});
  ASSERT_FALSE(kept.is_error) << kept.text;
  EXPECT_EQ(reasons_, std::vector<std::string>{"MCP 서버 변경"});
  // Refers into the recorded request, so it is used up before the next Call can grow `asked`.
  const auto& change = *gate_->asked.back().change;
  EXPECT_EQ(gate_->asked.back().permission, "mcp_write");
  EXPECT_EQ(change.action, "update");
  std::vector<std::string> shown;
  for (const auto& l : change.lines) shown.push_back(l.label + "=" + l.value);
  // The earlier command gets its own line because this save changes it, and the last line appears
  // because the server is saved switched off.
  EXPECT_EQ(shown,
            (std::vector<std::string>{"방식=local", "명령=npx srv \"/my dir\"", "종전 명령=npx srv",
                                      "환경변수=TOKEN", "상태=꺼진 채로 저장"}));
  EXPECT_TRUE(change.lines[3].masked);
  // Searches the whole serialised change, so a secret would be caught in any field and not just in
  // the displayed lines.
  EXPECT_THAT(base::OrderedJson(change).dump(), Not(HasSubstr("s3cret")));

  auto s = config::LoadSettings();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->mcp_servers.size(), 2u);
  EXPECT_EQ(s->mcp_servers[1].name, "files") << "a replaced server keeps its place";
  // TOKEN kept its stored value through "***", while MODE is gone.
  EXPECT_EQ(s->mcp_servers[1].env,
            (std::map<std::string, std::string>{{"TOKEN", "s3cret-value-1"}}));
  EXPECT_EQ(s->mcp_servers[1].timeout, 0);
  EXPECT_FALSE(s->mcp_servers[1].enabled);

  // "***" needs a stored value of the same sort. NEW was never stored, and TOKEN was stored as a
  // variable, so using it as a header finds nothing to keep.
  struct Case {
    base::OrderedJson args;
    std::string want;
  } refused[] = {
      {{{"name", "files"}, {"type", "local"}, {"command", {"x"}}, {"env", {{"NEW", "***"}}}},
       "files — NEW 는 지킬 저장 값이 없습니다 — 실제 값을 보내세요"},
      {{{"name", "files"},
        {"type", "remote"},
        {"url", "https://x"},
        {"headers", {{"TOKEN", "***"}}}},
       "files — TOKEN 는 지킬 저장 값이 없습니다 — 실제 값을 보내세요"},
      {{{"name", "dovrik"}, {"type", "remote"}, {"url", "https://x"}},
       "dovrik — \"dovrik\" 는 앱이 쓰는 이름이에요"},
  };
  std::size_t asked = gate_->asked.size();
  for (const auto& c : refused) EXPECT_EQ(Call("mcp_save", c.args).text, c.want);
  EXPECT_EQ(gate_->asked.size(), asked);

  ASSERT_FALSE(Call("mcp_save", {{"name", "new"}, {"type", "remote"}, {"url", " https://n.test "}})
                   .is_error);
  ASSERT_TRUE((s = config::LoadSettings()));
  EXPECT_EQ(s->mcp_servers.back().name, "new") << "a new server goes last";
  // The blanks around the URL are removed before it is stored.
  EXPECT_EQ(s->mcp_servers.back().url, "https://n.test");

  ManageResult list = Call("mcp_list", base::OrderedJson::object());
  // The list gives variable names without values, so a model reading it can send "***" for a value
  // it has not seen.
  EXPECT_THAT(list.text, HasSubstr("\"env_names\": [\n    \"TOKEN\""));
  EXPECT_THAT(list.text, Not(HasSubstr("s3cret")));
  EXPECT_EQ(list.detail, "MCP 서버 목록 — 3개");

  gate_->answer = "reject";
  // The refused delete leaves all three servers: a, files and new.
  EXPECT_EQ(Call("mcp_delete", {{"name", "a"}}).approval, "denied");
  ASSERT_TRUE((s = config::LoadSettings()));
  EXPECT_EQ(s->mcp_servers.size(), 3u);
}

// A variable that changes what the command runs is shown with its value and marked; others, and
// such a variable whose value may be a credential, show only their name.
TEST_F(ManageTest, MCPApprovalShowsTheVariablesThatChangeWhatRuns) {
  struct Case {
    std::string name, value;
    std::string shown;  // the line as "label=value", " (masked)" appended when masked
  };
  // The name decides the label and the value decides the masking, except that an unmarked variable
  // is masked whatever it holds. NODE_OPTIONS_X stays unmarked, so a shared beginning with
  // NODE_OPTIONS is not enough. PIP_INDEX_URL is masked for the login inside its URL,
  // JAVA_TOOL_OPTIONS for its password= part, and npm_config__authToken although its value looks
  // ordinary.
  std::vector<Case> cases = {
      // In the order the lines come: by name, byte for byte.
      {"API_TOKEN", "tok-123", "환경변수=API_TOKEN (masked)"},
      {"BASH_ENV", "/tmp/x.sh", "환경변수(실행에 영향)=BASH_ENV=/tmp/x.sh"},
      {"DEBUG", "1", "환경변수=DEBUG (masked)"},
      {"JAVA_TOOL_OPTIONS", "-javaagent:a.jar password=hunter2",
       "환경변수(실행에 영향)=JAVA_TOOL_OPTIONS (masked)"},
      {"LD_PRELOAD", "/tmp/evil.so", "환경변수(실행에 영향)=LD_PRELOAD=/tmp/evil.so"},
      {"NODE_OPTIONS", "--require /tmp/x.js",
       "환경변수(실행에 영향)=NODE_OPTIONS=--require /tmp/x.js"},
      {"NODE_OPTIONS_X", "y", "환경변수=NODE_OPTIONS_X (masked)"},
      {"PATH", "/tmp/bin:/usr/bin", "환경변수(실행에 영향)=PATH=/tmp/bin:/usr/bin"},
      {"PIP_INDEX_URL", "https://u:pw@pkgs.example/simple",
       "환경변수(실행에 영향)=PIP_INDEX_URL (masked)"},
      {"PYTHONPATH", "/tmp/p", "환경변수(실행에 영향)=PYTHONPATH=/tmp/p"},
      {"npm_config__authToken", "npm-auth-123",
       "환경변수(실행에 영향)=npm_config__authToken (masked)"},
      {"npm_config_registry", "https://registry.example/",
       "환경변수(실행에 영향)=npm_config_registry=https://registry.example/"},
  };
  // Variables that choose which program git, ssh or a shell runs, or which configuration it
  // loads: shown with their values too.
  for (const char* name :
       {"GIT_SSH_COMMAND", "GIT_EXTERNAL_DIFF", "GIT_PAGER", "GIT_ASKPASS", "SSH_ASKPASS", "EDITOR",
        "VISUAL", "PAGER", "PROMPT_COMMAND", "HOME", "XDG_CONFIG_HOME"}) {
    cases.push_back(
        {name, "/tmp/run-me", std::string("환경변수(실행에 영향)=") + name + "=/tmp/run-me"});
  }
  // The names added by the loop belong among the earlier ones (EDITOR falls between DEBUG and
  // JAVA_TOOL_OPTIONS), so the table is sorted again to match the order of the lines. Upper case
  // sorts before lower case, which puts npm_ last.
  std::sort(cases.begin(), cases.end(),
            [](const Case& a, const Case& b) { return a.name < b.name; });
  base::OrderedJson env = base::OrderedJson::object();
  std::vector<std::string> want;
  for (const auto& c : cases) {
    env[c.name] = c.value;
    want.push_back(c.shown);
  }
  ManageResult saved = Call(
      "mcp_save", {{"name", "srv"}, {"type", "local"}, {"command", {"npx", "srv"}}, {"env", env}});
  ASSERT_FALSE(saved.is_error) << saved.text;
  const auto& lines = gate_->asked.back().change->lines;
  std::vector<std::string> shown;
  // The first two lines are the type and the command. A new server has no earlier command to show,
  // so the variables start at index 2.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    shown.push_back(lines[i].label + "=" + lines[i].value + (lines[i].masked ? " (masked)" : ""));
    EXPECT_TRUE(lines[i].code);
  }
  EXPECT_EQ(shown, want);
  // Checks the full request as well, since a masked line would be of little use if another field
  // still carried the value.
  for (const char* secret : {"tok-123", "u:pw", "npm-auth-123", "hunter2"}) {
    EXPECT_THAT(base::OrderedJson(*gate_->asked.back().change).dump(), Not(HasSubstr(secret)));
  }
}

// A snapshot pairs whether something is pending with an event for the next change. Each add fires
// the event already handed out, and a later snapshot gets a fresh one, so a waiter must take a new
// snapshot after waking.
TEST(ManageRules, TrackerWakesEachWaiterOnTheNextChange) {
  approvalTracker t;
  auto [idle, first] = t.snapshot();
  EXPECT_FALSE(idle);
  t.add(1);
  EXPECT_TRUE(first->Fired());
  auto [waiting, second] = t.snapshot();
  EXPECT_TRUE(waiting);
  EXPECT_EQ(t.pendingApprovals(), 1);
  EXPECT_FALSE(second->Fired());
  t.add(-1);
  EXPECT_TRUE(second->Fired());
  EXPECT_FALSE(t.snapshot().first);
}

// No answer is different from a refusal: the approval field stays empty instead of "denied", and
// the gate's error is passed on in the text.
TEST_F(ManageTest, AnUnansweredQuestionChangesNothing) {
  testkit::WriteFile(Library() / "k" / "SKILL.md", "---\nname: k\ndescription: d\n---\nbody\n");
  gate_->fail = base::Error("gate: task task-1 already has a pending decision");
  ManageResult r = Call("skill_set", {{"name", "k"}, {"enabled", false}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.approval, "");
  EXPECT_EQ(r.text,
            "k — 사용자의 답을 받지 못했습니다: gate: task task-1 already has a pending decision");
  EXPECT_FALSE(fs::exists(config::SettingsPath()));
  EXPECT_TRUE(reasons_.empty());

  // Without a conversation to ask in, nothing is asked at all.
  gate_->fail.reset();
  // An empty task id names no conversation, so the call fails before the gate is reached.
  ManageResult orphan = eng_->ManageTool(base::Context::Background(), "", "skill_set",
                                         R"({"name":"k","enabled":false})");
  EXPECT_EQ(orphan.text,
            "k — 사용자의 답을 받지 못했습니다: 이 요청이 어느 대화의 것인지 알 수 없습니다");
  // The one question comes from the first call, which was recorded although the gate failed.
  EXPECT_EQ(gate_->asked.size(), 1u);
}

TEST_F(ManageTest, MCPStatusWithoutAnInspectorIsNothing) {
  auto got = eng_->MCPStatus(base::Context::Background());
  // Two layers are checked: the call itself succeeds, and the optional inside it is empty.
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

}  // namespace
}  // namespace dovrik::engine
