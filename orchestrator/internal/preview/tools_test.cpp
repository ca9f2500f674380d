/*
 * Runs the preview tools against real pages, real child processes and a temporary work folder, and
 * compares both the reply texts and the frames sent to the page. The fixture joins one manager and
 * one frame recorder to the tools. The start test is a single story whose steps build on each
 * other: no launch file, unusable entries, a running server, its logs, and its end.
 */
#include "preview/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "devserver/launch.h"
#include "testkit/files.h"
#include "testkit/loopback_server.h"
#include "testkit/net.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace dovrik::preview {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Owns its strings, since send passes views. The defaulted comparison lets a whole list of frames
// be checked at once, order included.
struct Frame {
  std::string action, url, title;
  std::int64_t port;
  bool operator==(const Frame&) const = default;
};

class PreviewTools : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so servers_ must stay above tools_,
  // which takes a copy of the pointer. The callbacks hold this and use the recorder and the folder
  // only when called.
  PreviewTools()
      : servers_(std::make_shared<devserver::Manager>(devserver::ManagerOptions{})),
        tools_({.send =
                    [this](std::string_view a, std::string_view u, std::string_view t,
                           std::int64_t p) {
                      std::lock_guard lock(mu_);
                      frames_.push_back({std::string(a), std::string(u), std::string(t), p});
                    },
                .servers = servers_,
                .work_folder = [this] { return work_.path.string(); }}) {}

  // Takes the frames and leaves the record empty, so each check sees only what was sent since the
  // one before.
  std::vector<Frame> Frames() {
    std::lock_guard lock(mu_);
    return std::exchange(frames_, {});
  }
  // Start loads the launch file on each call, so a test can go from no file to a file without new
  // tools.
  void Launch(const std::string& text) {
    testkit::WriteFile(work_.path / devserver::kLaunchFileName, text);
  }

  testkit::TempDir work_;
  std::mutex mu_;
  std::vector<Frame> frames_;
  std::shared_ptr<devserver::Manager> servers_;
  Tools tools_;
};

TEST_F(PreviewTools, OpenChecksTheAddressFirst) {
  testkit::LoopbackServer page;
  page.http().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/html");
  });
  page.http().Get("/framed", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  });
  ASSERT_TRUE(page.Start());
  std::string base = "http://localhost:" + std::to_string(page.port());

  auto caps = tools_.Open(base::Context::Background(), "http://LOCALHOST:3000/", "");
  EXPECT_TRUE(caps.is_error);
  EXPECT_EQ(caps.text, R"(only localhost addresses can be previewed, got "LOCALHOST")");

  std::string dead = "http://localhost:" + std::to_string(testkit::FreePort()) + "/";
  auto down = tools_.Open(base::Context::Background(), dead, "앱");
  EXPECT_TRUE(down.is_error);
  EXPECT_EQ(down.text, dead +
                           " 에 연결할 수 없어 미리보기를 열지 않았습니다 (연결 실패). 개발 서버가 "
                           "실행 중인지 확인하고, 꺼져 있으면 다시 띄운 뒤 이 도구를 호출하세요.");
  // Neither the refused address nor the dead one may reach the page.
  EXPECT_TRUE(Frames().empty());

  // The outer spaces are gone from both the reply and the frame checked below.
  auto up = tools_.Open(base::Context::Background(), " " + base + "/ ", "앱");
  EXPECT_FALSE(up.is_error);
  EXPECT_EQ(up.text,
            "미리보기 패널을 " + base + "/ 로 열었습니다. 사용자가 화면에서 확인할 수 있습니다.");
  auto framed = tools_.Open(base::Context::Background(), base + "/framed", "");
  EXPECT_FALSE(framed.is_error);
  EXPECT_THAT(framed.text, StartsWith("미리보기 패널을 " + base +
                                      "/framed 로 열었지만, 이 서버가 `Content-Security-Policy: "
                                      "frame-ancestors 'none'` 를 보내고 있어"));
  EXPECT_THAT(framed.text, HasSubstr("브라우저에서 " + base + "/framed 를 직접 열어보라고"));
  auto closed = tools_.Close();
  EXPECT_EQ(closed.text, "미리보기 패널을 닫았습니다.");
  EXPECT_EQ(Frames(), (std::vector<Frame>{{"open", base + "/", "앱", 0},
                                          {"open", base + "/framed", "", 0},
                                          {"close", "", "", 0}}));
}

TEST_F(PreviewTools, StartExplainsTheLaunchFileUntilItCanStart) {
  auto none = tools_.Start("web");
  EXPECT_TRUE(none.is_error);
  EXPECT_EQ(none.text,
            "워크스페이스에 dovrik.launch.json가 없습니다. 아래 형식으로 파일을 만들고 이 도구를 "
            "다시 호출하세요.\n\n" +
                devserver::LaunchTemplate());
  // There is no launch file yet, so this answer shows that a blank name is refused before the file
  // is looked for.
  EXPECT_EQ(tools_.Start("  ").text, "서버 이름이 필요합니다.");

  int port = testkit::FreePort();
  // Each entry serves one step: the first "web" writes to both output streams and becomes the HTTP
  // server through exec, keeping its pid; "quick" exits at once; "bare" has a blank command. The
  // second "web" would fail, so a successful start proves that the first is chosen.
  Launch(
      R"({"servers":[{"name":"web","command":"sh","args":["-c",
    "echo Ready; echo started >&2; exec python3 -m http.server )" +
      std::to_string(port) + R"( --bind 127.0.0.1"],"port":)" + std::to_string(port) +
      R"(},{"name":"quick","command":"true","port":)" + std::to_string(port) +
      R"(},{"name":"bare","command":" ","port":3000},{"name":"web","command":"false","port":1}]})");
  auto undeclared = tools_.Start(" web");
  EXPECT_TRUE(undeclared.is_error);
  // The name is quoted so that its leading space shows, and the known names keep file order and
  // repeats.
  EXPECT_THAT(
      undeclared.text,
      StartsWith("dovrik.launch.json에 \" web\" 정의가 없습니다. 정의된 이름: [web quick "
                 "bare web]\n필요하면 아래 형식으로 항목을 추가하고 다시 호출하세요.\n\n{"));
  EXPECT_EQ(tools_.Start("bare").text, "\"bare\" 정의에 command와 port가 있어야 합니다.");
  auto quick = tools_.Start("quick");
  EXPECT_TRUE(quick.is_error);
  EXPECT_EQ(quick.text, "프로세스가 종료되었습니다\n최근 로그:\n(출력 없음)");

  // Still dev-1 after the failed "quick" start, which did not use up an id.
  std::string addr = "server_id=dev-1, 주소=http://localhost:" + std::to_string(port);
  auto started = tools_.Start("web");
  ASSERT_FALSE(started.is_error) << started.text;
  EXPECT_EQ(started.text, "web 서버를 시작했습니다. " + addr +
                              "\n이제 preview_open으로 이 주소를 사용자에게 보여줄 수 있습니다. "
                              "문제가 있으면 preview_logs로 서버 출력을 확인하세요.");
  // Starting the same entry again gives back the running server, with the same id and port.
  auto again = tools_.Start("web");
  EXPECT_THAT(again.text, StartsWith("web 서버를 이미 실행 중이라 재사용합니다. " + addr + "\n"));

  std::string head = "web (포트 " + std::to_string(port) + ")";
  // Output arrives on its own time, so the log checks wait for it. "started" goes to stderr, which
  // shows that this stream is collected too.
  testkit::WaitUntil(
      [&] { return tools_.Logs("dev-1", 0, "").text.find("started") != std::string::npos; });
  // READY finds "Ready": the search ignores letter case.
  auto one = tools_.Logs("dev-1", 1, "READY");
  EXPECT_EQ(one.text, head + " 최근 로그:\nReady");
  EXPECT_EQ(tools_.Logs("dev-1", -3, "no such text").text, head + ": 해당하는 로그가 없습니다.");
  EXPECT_EQ(tools_.Logs("dev-9", 0, "").text, "실행 중인 서버가 아닙니다: dev-9");

  // Read while the server is still known; after Stop the manager has no entry to take the pid
  // from.
  pid_t pid = servers_->get("dev-1")->pid;
  auto stopped = tools_.Stop("dev-1");
  EXPECT_EQ(stopped.text, "서버를 종료했습니다: dev-1");
  EXPECT_TRUE(testkit::Dead(pid));
  // The only frame of the whole test: starting and reading logs send none, and the close names the
  // port so that the page can tell which server ended.
  EXPECT_EQ(Frames(), (std::vector<Frame>{{"close", "", "", port}}));
  auto gone = tools_.Stop("dev-1");
  EXPECT_TRUE(gone.is_error);
  EXPECT_EQ(gone.text, "실행 중인 서버가 아닙니다: dev-1");
  EXPECT_TRUE(tools_.Logs("dev-1", 0, "").is_error);
}

TEST_F(PreviewTools, StartWithoutAWorkFolderOrWithABrokenFile) {
  // No send is given, which Start does not need. An empty folder yields the loader's own message
  // and not the template, which is kept for a missing file.
  Tools lost({.servers = servers_, .work_folder = [] { return std::string(); }});
  EXPECT_EQ(lost.Start("web").text, "no workspace configured");
  // Cut-off JSON: the file exists, so the parse error is passed on without the template advice.
  Launch("{\"servers\": [");
  EXPECT_THAT(tools_.Start("web").text,
              StartsWith("dovrik.launch.json 형식이 올바르지 않습니다: "));
}

}  // namespace
}  // namespace dovrik::preview
