/*
 * Sends requests for the skill routes and the MCP status straight to the server's handler and
 * checks the status codes, the bodies, the saved settings and the paths handed to the reveal
 * callback. The fixture points HOME and XDG_CONFIG_HOME into a temporary directory, so the skill
 * library is created there. Send makes one raw request, and SendJSON wraps it for JSON bodies and
 * answers. The editing test is one long sequence: its later requests depend on the skill, name and
 * state that the earlier ones left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/apitoken.h"
#include "base/json.h"
#include "config/settings.h"
#include "server/server_test_util.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::server {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using ::testing::HasSubstr;

class SkillRoutesTest : public ::testing::Test {
 protected:
  // The environment members are already set when this runs, so the server is built against the
  // temporary directory. The callback holds this, which is sound because server_ is declared last
  // and so released before revealed_.
  void SetUp() override {
    fs::create_directories(dir_.path / "config");
    server_ = NewServer({.reveal_path = [this](const std::string& p) {
      revealed_.push_back(p);
      return base::Status(base::Ok());
    }});
  }

  // The default token makes the caller the page itself; pass another to act as someone else. The
  // query has no leading question mark and goes in as given, so the caller does any escaping.
  ResponseRecorder Send(std::string method, std::string path, std::string body = "",
                        const std::string& token = kLaunch, std::string query = "") {
    ResponseRecorder w;
    Request r = Req(std::move(method), std::move(path),
                    {{"Host", kHost}, {std::string(base::kAPITokenHeader), token}});
    r.raw_query = std::move(query);
    r.SetBodyForTests(std::move(body));
    server_->Handler()(w, r);
    return w;
  }
  // A null body is sent as the four characters null. A wrong status or an answer that does not
  // parse does not stop the test: the latter comes back as a null value.
  base::OrderedJson SendJSON(std::string method, std::string path, const base::OrderedJson& body,
                             int want = 200) {
    ResponseRecorder w = Send(std::move(method), std::move(path), body.dump());
    EXPECT_EQ(w.status(), want) << w.body();
    auto j = base::ParseOrderedJson(w.body());
    return j ? *j : base::OrderedJson();
  }
  fs::path Library() const { return dir_.path / "config" / "dovrik" / "skills"; }

  // Order matters: home_ and xdg_ read dir_.path while they are constructed, so dir_ must stay
  // above them.
  testkit::TempDir dir_;
  testkit::ScopedEnv home_{"HOME", dir_.path.string()};
  testkit::ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_.path / "config").string()};
  std::vector<std::string> revealed_;
  std::shared_ptr<Server> server_;
};

TEST_F(SkillRoutesTest, OnlyThePageChangesSkills) {
  // A second token derived from the launch token: it may read, as the GETs below show, but may not
  // change anything.
  const std::string code = base::CodeAPIToken(kLaunch);
  for (const char* path :
       {"/api/skills", "/api/skills/state", "/api/skills/delete", "/api/skills/file",
        "/api/skills/file/delete", "/api/skills/file/add", "/api/skills/import/preview",
        "/api/skills/import", "/api/skills/reveal"}) {
    ResponseRecorder w = Send("POST", path, "{}", code);
    EXPECT_EQ(w.status(), 403) << path;
    EXPECT_EQ(w.body(), "{\"error\":\"이 변경은 앱 화면에서만 할 수 있어요\"}\n") << path;
  }
  EXPECT_EQ(Send("GET", "/api/skills", "", code).status(), 200);
  EXPECT_EQ(Send("GET", "/api/mcp/status", "", code).status(), 200);
  // A 404 rather than a 403 shows that the caller was let through and the lookup itself failed.
  EXPECT_EQ(Send("GET", "/api/skills/file", "", code, "dir=%2Fnone&path=a").status(), 404);
  // The method is refused before the caller.
  EXPECT_EQ(Send("GET", "/api/skills/state", "", code).status(), 405);
  ResponseRecorder put = Send("PUT", "/api/skills");
  EXPECT_EQ(put.status(), 405);
  EXPECT_EQ(put.body(), "{\"error\":\"method not allowed\"}\n");
}

TEST_F(SkillRoutesTest, BodiesAreBoundedAndReadUpToTheirFirstValue) {
  // 4u << 20 is 4194304, so this body is one byte over 4 MiB.
  ResponseRecorder big = Send("POST", "/api/skills/state", std::string((4u << 20) + 1, ' '));
  EXPECT_EQ(big.status(), 400);
  EXPECT_THAT(big.body(), HasSubstr("invalid body: "));
  ResponseRecorder bad = Send("POST", "/api/skills/state", R"({"name": 3})");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_THAT(bad.body(), HasSubstr("invalid body: "));
  // The 404 names x, so the body was accepted: neither the unknown field nor the text after the
  // closing brace made it invalid.
  ResponseRecorder trailing = Send("POST", "/api/skills/state", R"({"name":"x","other":1} junk)");
  EXPECT_EQ(trailing.status(), 404) << trailing.body();
  EXPECT_THAT(trailing.body(), HasSubstr("그런 스킬이 없어요: x"));
}

TEST_F(SkillRoutesTest, EditAndSwitchKeepTheStateWithTheName) {
  auto empty = SendJSON("GET", "/api/skills", nullptr);
  EXPECT_EQ(empty["library_dir"], Library().string());
  // Fatal on a mismatch, because the next lines index group 0. An empty library is still listed,
  // with an empty array for its skills.
  ASSERT_EQ(empty["groups"].size(), 1u);
  EXPECT_EQ(empty["groups"][0]["source"], "library");
  EXPECT_EQ(empty["groups"][0]["skills"], base::OrderedJson::array());

  // Without always_on a skill needs a description. The next request sends the same content with
  // always_on and passes.
  auto refused = SendJSON("POST", "/api/skills", {{"name", "k"}, {"content", "body"}}, 400);
  EXPECT_EQ(refused["error"],
            "「필요할 때」로 쓰려면 설명이 필요해요 — 미렐가 설명을 보고 언제 쓸지 정해요");
  // The spaces around the name are trimmed, and the trimmed name also becomes the folder.
  auto saved =
      SendJSON("POST", "/api/skills", {{"name", " k "}, {"content", "body"}, {"always_on", true}});
  const auto& view = saved["groups"][0]["skills"][0];
  EXPECT_EQ(view["name"], "k");
  EXPECT_EQ(view["always_on"], true);
  EXPECT_EQ(view["folder"], "k");
  EXPECT_EQ(view["files"][0]["path"], "SKILL.md");
  EXPECT_EQ(saved["dir"], (Library() / "k").string());

  SendJSON("POST", "/api/skills/state", {{"name", "k"}, {"enabled", false}});
  // The folder says which skill is edited and the name is its new one. The folder stays k after
  // the rename, so the requests below keep using it.
  auto renamed =
      SendJSON("POST", "/api/skills",
               {{"folder", "k"}, {"name", "k2"}, {"description", "d"}, {"content", "b"}});
  EXPECT_EQ(renamed["groups"][0]["skills"][0]["enabled"], false) << "a rename keeps it off";
  auto s = config::LoadSettings();
  ASSERT_TRUE(s);
  // One entry means the state moved to k2 and left nothing behind under k.
  EXPECT_EQ(s->skill_state.size(), 1u);
  EXPECT_TRUE(s->skill_state.at("k2").disabled);

  // Enabled and not always on is the default state, so the entry is dropped and the key disappears
  // from the settings file.
  SendJSON("POST", "/api/skills/state", {{"name", "k2"}, {"enabled", true}, {"always_on", false}});
  EXPECT_THAT(testkit::ReadFile(config::SettingsPath()), Not(HasSubstr("skill_state")));

  testkit::WriteFile(dir_.path / "ref.md", "notes");
  // A relative source is refused, though the file exists; the same file by its absolute path is
  // taken next.
  SendJSON("POST", "/api/skills/file/add", {{"folder", "k"}, {"source", "ref.md"}}, 400);
  auto added = SendJSON("POST", "/api/skills/file/add",
                        {{"folder", "k"}, {"source", (dir_.path / "ref.md")}});
  EXPECT_EQ(added["groups"][0]["skills"][0]["files"].size(), 2u);
  ResponseRecorder read = Send("GET", "/api/skills/file", "", kLaunch,
                               "dir=" + (Library() / "k").string() + "&path=ref.md");
  EXPECT_EQ(read.status(), 200) << read.body();
  EXPECT_THAT(read.body(), HasSubstr("\"content\":\"notes\""));

  // A skill's folder is revealed by its SKILL.md, and a request without a folder reveals the
  // library itself.
  SendJSON("POST", "/api/skills/reveal", {{"dir", (Library() / "k").string()}});
  SendJSON("POST", "/api/skills/reveal", base::OrderedJson::object());
  EXPECT_EQ(revealed_, (std::vector<std::string>{(Library() / "k" / "SKILL.md").string(),
                                                 Library().string()}));

  auto deleted = SendJSON("POST", "/api/skills/delete", {{"folder", "k"}});
  EXPECT_EQ(deleted["groups"][0]["skills"], base::OrderedJson::array());
  // A folder that climbs out of the library is refused as a bad request.
  SendJSON("POST", "/api/skills/delete", {{"folder", "../x"}}, 400);
}

TEST_F(SkillRoutesTest, MCPStatusWithoutAnEngineIsNotLive) {
  ResponseRecorder w = Send("GET", "/api/mcp/status");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"live\":false,\"servers\":{}}\n");
}

}  // namespace
}  // namespace dovrik::server
