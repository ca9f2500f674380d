/*
 * Checks the shell's helpers through their public functions, often with tables of inputs and
 * wanted results, so a new rule is usually one more row. The child tests differ: ChildTest writes
 * a shell script named orchestrator into a fresh folder, Child::Start runs it as a real process,
 * and Lines gathers what is echoed. Script, echo and exit notice run at their own pace, so a test
 * waits for a known line or count before it relies on it. The 30-second limits only bound a hang.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <vector>

#include "address.h"
#include "assets.h"
#include "base/localapi.h"
#include "base/utf8.h"
#include "bridge.h"
#include "rendering.h"
#include "sidecar.h"
#include "supervise.h"
#include "token.h"

namespace dovrik::ui {
namespace {

using ::testing::HasSubstr;

TEST(Token, FreshLowerHexEachTime) {
  auto a = MakeLaunchToken();
  auto b = MakeLaunchToken();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& t : {*a, *b}) {
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
  const std::string t(64, 'a');
  EXPECT_EQ(TokenScript(t), "window.__DOVRIK_TOKEN__=\"" + t + "\";");
  EXPECT_EQ(HandshakeLine(t), t + "\n");
  // 64 digits and the line feed make 65 bytes, the count that the script in HandshakeEchoAndExit
  // reads with head -c 65.
  EXPECT_EQ(HandshakeLine(t).size(), 65u);
}

// Only the end of a line is trimmed: the four CR and LF bytes after "many" go, while the CR inside
// "inner" and "kept" stays. An empty line still gives the tag and its space. The stray bytes FF
// and FE become one U+FFFD each.
TEST(Echo, LinesAndExit) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {.raw = "hello\n", .want = "[orchestrator] hello\n"},
      {.raw = "crlf\r\n", .want = "[orchestrator] crlf\n"},
      {.raw = "many\r\r\n\n", .want = "[orchestrator] many\n"},
      {.raw = "", .want = "[orchestrator] \n"},
      {.raw = "inner\rkept\n", .want = "[orchestrator] inner\rkept\n"},
      {.raw = "bad \xff\xfe!\n", .want = "[orchestrator] bad \xEF\xBF\xBD\xEF\xBF\xBD!\n"},
      {.raw = "한글\n", .want = "[orchestrator] 한글\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(EchoLine(c.raw), c.want) << c.raw;
  EXPECT_EQ(ExitLine({.code = 0, .signal = std::nullopt}), "[orchestrator] exited with code 0\n");
  EXPECT_EQ(ExitLine({.code = std::nullopt, .signal = 9}), "[orchestrator] ended by signal 9\n");
  EXPECT_EQ(StreamErrorLine("Bad file descriptor"),
            "[orchestrator] stream error: Bad file descriptor\n");
}

TEST(Sidecar, ATakenAddressIsReadFromTheOrchestratorsLine) {
  struct Case {
    std::string line, want;
  };
  // An address counts only between "listen tcp" and the words for an address in use; text before
  // that does not matter, and IPv6 keeps its brackets. Another bind error, or a middle part that
  // holds more than an address, gives the empty string.
  const Case cases[] = {
      {"orchestrator: 127.0.0.1:43117 바인드 실패 — 도브릭이 이미 실행 중인지 확인할 것: listen "
       "tcp "
       "127.0.0.1:43117: bind: address already in use",
       "127.0.0.1:43117"},
      {"listen tcp [::1]:5000: bind: address already in use\n", "[::1]:5000"},
      {"listen tcp 127.0.0.1:43117: bind: permission denied", ""},
      {"listening on 127.0.0.1:43117", ""},
      {"listen tcp 127.0.0.1:1 <script>: bind: address already in use", ""},
      {"bind: address already in use", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TakenAddressIn(c.line), c.want) << c.line;
}

// The cause the orchestrator ends with, from its echoed line, bounded and whole characters.
TEST(Sidecar, AFailureCauseIsReadFromTheOrchestratorsLine) {
  // The cause prefix does not open the line: the echo tag and a timestamp stand before it, so
  // FailureCauseIn has to find it further in.
  const std::string prefix =
      "[orchestrator] 2026/01/02 03:04:05 " + std::string(base::kCauseLinePrefix);
  struct Case {
    std::string line, want;
  };
  const Case cases[] = {
      {prefix + "데이터 폴더의 잠금 파일(/h/.config/dovrik/orchestrator.lock)을 쓸 수 없어요\n",
       "데이터 폴더의 잠금 파일(/h/.config/dovrik/orchestrator.lock)을 쓸 수 없어요"},
      {prefix + "   \n", ""},
      {"[orchestrator] 2026/01/02 03:04:05 listening on 127.0.0.1:43117\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FailureCauseIn(c.line), c.want) << c.line;
  std::string longCause;
  while (longCause.size() < 3 * kMaxCauseBytes) longCause += "가";
  // Each 가 takes three bytes, so the 6000-byte cause cannot be cut at 2000: 666 characters make
  // 1998 bytes and a 667th would need 2001. The two bounds and the UTF-8 check together admit only
  // 1998.
  std::string cut = FailureCauseIn(prefix + longCause);
  EXPECT_LE(cut.size(), kMaxCauseBytes);
  EXPECT_GT(cut.size(), kMaxCauseBytes - 3);
  EXPECT_TRUE(base::ValidUTF8(cut));
}

TEST(Sidecar, PathBesideTheShell) {
  struct Case {
    std::string exe, want;
  } cases[] = {
      {.exe = "/opt/dovrik/ui", .want = "/opt/dovrik/orchestrator"},
      {.exe = "/opt/dovrik/deps/ui", .want = "/opt/dovrik/orchestrator"},
      {.exe = "/opt/deps2/ui", .want = "/opt/deps2/orchestrator"},
      {.exe = "/deps/ui", .want = "/orchestrator"},
  };
  // Only a folder named exactly deps is stepped over, so deps2 stays in the path. For /deps/ui the
  // folder above is the root, and the result must have one slash, not two.
  for (const Case& c : cases) EXPECT_EQ(OrchestratorPathFor(c.exe), c.want) << c.exe;
}

// Collects echo lines from the reader threads.
class Lines {
 public:
  // The sink keeps a bare pointer to this object, so the object must outlive every echo call made
  // from the child's threads.
  EchoSink Sink() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu_);
      lines_.push_back(l);
      cv_.notify_all();
    };
  }
  // Waits (generously) until a line containing `part` arrives.
  bool WaitFor(const std::string& part) {
    // The search starts at the first line each time, so a line that came before the call counts
    // too. The predicate runs with mu_ held and the sink needs mu_ to add a line, so no arrival
    // slips between check and wait.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class ChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/dovrik-ui-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Script(const std::string& body) {
    std::string path = dir_ + "/orchestrator";
    // The unnamed stream is flushed and closed at the end of this statement. That has to come
    // before the start, because Linux refuses to execute a file still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0700);
    return path;
  }
  std::string dir_;
};

TEST_F(ChildTest, HandshakeEchoAndExit) {
  std::string rec = dir_ + "/stdin";
  // Reads the handshake, prints awkward lines, and waits for more input until killed: the pipe
  // must stay open after the handshake.
  std::string path = Script("head -c 65 > '" + rec +
                            "'\n"
                            "printf 'plain\\ncrlf\\r\\nbad \\377\\n'\n"
                            "printf 'to stderr\\n' >&2\n"
                            "printf 'no newline'\n"
                            "exec 1>&-\n"
                            "cat > /dev/null\n"
                            "echo 'stdin closed' >&2\n");
  Lines lines;
  auto child = Child::Start(path, lines.Sink());
  ASSERT_TRUE(child) << child.error().message();
  const std::string token(64, 'c');
  ASSERT_TRUE((*child)->Write(HandshakeLine(token)));
  // The script prints this last on standard output and then closes it, which ends the unfinished
  // line. Its earlier output came down the same pipe in order, and head has finished the recorded
  // handshake. Standard error is another pipe and needs its own wait.
  ASSERT_TRUE(lines.WaitFor("no newline"));
  ASSERT_TRUE(lines.WaitFor("to stderr"));
  std::ifstream in(rec, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, token + "\n");

  SidecarState state;
  state.Put(std::move(*child));
  // The first call empties the state, so the second finds null. `taken` still owns the handle and
  // so keeps the child's standard input open through the checks below.
  auto taken = state.TakeAndKill();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(state.TakeAndKill(), nullptr);
  EXPECT_TRUE(taken->WaitReaped(std::chrono::seconds(30)));
  ASSERT_TRUE(lines.WaitFor("ended by signal"));
  auto all = lines.Snapshot();
  EXPECT_THAT(all, ::testing::IsSupersetOf({std::string("[orchestrator] plain\n"),
                                            std::string("[orchestrator] crlf\n"),
                                            std::string("[orchestrator] bad \xEF\xBF\xBD\n"),
                                            std::string("[orchestrator] to stderr\n"),
                                            std::string("[orchestrator] no newline\n"),
                                            std::string("[orchestrator] ended by signal 9\n")}));
  // The script prints this only if cat meets the end of its input before the kill, so its absence
  // shows that the pipe stayed open after the handshake.
  for (const auto& l : all) EXPECT_THAT(l, ::testing::Not(HasSubstr("stdin closed")));
}

TEST_F(ChildTest, ExitCodeIsReported) {
  Lines lines;
  auto child = Child::Start(Script("exit 3\n"), lines.Sink());
  ASSERT_TRUE(child);
  ASSERT_TRUE(lines.WaitFor("exited"));
  EXPECT_THAT(lines.Snapshot(),
              ::testing::Contains(std::string("[orchestrator] exited with code 3\n")));
  // Killing after the exit touches nothing (the pid may belong to someone else by now).
  (*child)->Kill();
}

// Start itself reports a program that cannot be run, with the system's reason. The folder is empty
// at first; then the file exists with mode 0600, and without an execute bit even root is refused.
TEST_F(ChildTest, MissingOrUnrunnableProgramFailsToStart) {
  Lines lines;
  auto missing = Child::Start(dir_ + "/orchestrator", lines.Sink());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("No such file"));
  std::string path = dir_ + "/orchestrator";
  std::ofstream(path) << "not a program";
  ::chmod(path.c_str(), 0600);
  auto denied = Child::Start(path, lines.Sink());
  ASSERT_FALSE(denied);
  EXPECT_THAT(denied.error().message(), HasSubstr("Permission denied"));
}

// The three ways a child ends when the shell asks: in order on SIGTERM, killed when it ignores
// SIGTERM past the grace, and one that already ended is left alone.
TEST_F(ChildTest, StopEndsInOrderOrKillsAfterTheGrace) {
  // A shell runs its trap once the current sleep of 0.05 seconds is over, well inside the 500 ms
  // grace, so the first script exits with 0. The second ignores SIGTERM, so Stop waits out the
  // grace and its SIGKILL shows as signal 9.
  struct Case {
    std::string name, body;
    std::string want;
  } cases[] = {
      {.name = "ends on SIGTERM",
       .body = "trap 'exit 0' TERM\necho up\nwhile :; do sleep 0.05; done\n",
       .want = "[orchestrator] exited with code 0\n"},
      {.name = "ignores SIGTERM",
       .body = "trap '' TERM\necho up\nwhile :; do sleep 0.05; done\n",
       .want = "[orchestrator] ended by signal 9\n"},
  };
  for (const Case& c : cases) {
    Lines lines;
    auto child = Child::Start(Script(c.body), lines.Sink());
    ASSERT_TRUE(child) << c.name;
    // The script prints this after setting its trap. A SIGTERM sent sooner would meet the default
    // action and end the child by signal 15 in either case.
    ASSERT_TRUE(lines.WaitFor("up")) << c.name;
    (*child)->Stop(std::chrono::milliseconds(500));
    EXPECT_TRUE((*child)->Reaped()) << c.name;
    // The exit line is out by the time Stop returns.
    EXPECT_THAT(lines.Snapshot(), ::testing::Contains(c.want)) << c.name;
  }
}

// Only a child that ended while its handle was still in place ended on its own; the handle taken
// out for a stop leaves nothing to restart.
TEST_F(ChildTest, AnEndNobodyAskedForIsSeenOnce) {
  Lines lines;
  std::mutex mu;
  std::condition_variable cv;
  int ends = 0;
  // Called on a waiter thread with this test's locals held by reference, so the test waits for
  // both ends before it returns. Notifying under the lock keeps wait_ends from returning, and cv
  // from being destroyed, before the call is made.
  auto on_exit = [&](const ExitStatus&) {
    std::lock_guard lock(mu);
    ++ends;
    cv.notify_all();
  };
  auto wait_ends = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return ends >= n; });
  };
  std::string path = Script("echo up\nread line\nexit 7\n");
  auto child = Child::Start(path, lines.Sink(), on_exit);
  ASSERT_TRUE(child);
  ASSERT_TRUE(lines.WaitFor("up"));
  // The handle moves into the state but the Child itself stays in place, so this pointer remains
  // good for Write and the identity check.
  Child* raw = child->get();
  SidecarState state;
  state.Put(std::move(*child));
  EXPECT_EQ(state.TakeIfEnded(), nullptr) << "still running";
  // Feeds the script's read, after which it exits with 7. Until then the child is held there, so
  // the still-running check above is no race.
  ASSERT_TRUE(raw->Write("go\n"));
  ASSERT_TRUE(wait_ends(1));
  auto ended = state.TakeIfEnded();
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended.get(), raw);
  EXPECT_EQ(state.TakeIfEnded(), nullptr) << "taken once";

  auto stopped = Child::Start(path, lines.Sink(), on_exit);
  ASSERT_TRUE(stopped);
  state.Put(std::move(*stopped));
  // on_exit reports an asked-for end as well; the empty state is what tells the two kinds apart.
  auto taken = state.Take();
  ASSERT_NE(taken, nullptr);
  taken->Stop(std::chrono::seconds(5));
  ASSERT_TRUE(wait_ends(2));
  EXPECT_EQ(state.TakeIfEnded(), nullptr);
}

TEST(RestartPolicy, AFewRestartsWithLongerPausesThenTheUser) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const RestartPolicy::Clock::time_point t0{};
  RestartPolicy p;
  // Each child fails soon after its start.
  std::vector<std::optional<milliseconds>> got;
  // Children start at 0, 10, 20, 30 and 40 seconds and each ends a second later, far below
  // kStable. Counts 0, 1 and 2 pick 500 ms, 2 s and 5 s; at 3 Ended gives nullopt and the count
  // stays.
  for (int i = 0; i < 5; ++i) {
    p.Started(t0 + seconds(i * 10));
    got.push_back(p.Ended(t0 + seconds(i * 10 + 1)));
  }
  EXPECT_EQ(got, (std::vector<std::optional<milliseconds>>{
                     milliseconds(500), seconds(2), seconds(5), std::nullopt, std::nullopt}));
  p.Reset();
  EXPECT_EQ(p.Ended(t0 + seconds(100)), milliseconds(500)) << "the user's retry counts afresh";

  RestartPolicy q;
  // Uses up the three restarts, so that the 500 ms below can come only from the count being
  // zeroed.
  for (int i = 0; i < 3; ++i) {
    q.Started(t0);
    q.Ended(t0 + seconds(1));
  }
  // A child that served for a while before it ended starts the count again.
  q.Started(t0 + seconds(10));
  // The child lives from 10 to 70 seconds, exactly kStable; the comparison is >=, so the limit
  // itself counts as stable.
  EXPECT_EQ(q.Ended(t0 + seconds(10) + RestartPolicy::kStable), milliseconds(500));
}

TEST(Assets, TableServesFilesOfTheFolder) {
  AssetTable t = EmbeddedAssets();
  ASSERT_TRUE(t.Check());
  std::vector<std::string> paths;
  for (const auto& e : t.entries()) paths.emplace_back(e.path);
  // Pre-compressed copies are left out.
  EXPECT_EQ(paths, (std::vector<std::string>{"/assets/a.js", "/assets/empty.txt", "/index.html"}));
  const AssetEntry* index = t.Find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  auto body = t.Read(*index);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "<!doctype html><title>t</title>\n");
  const AssetEntry* empty = t.Find("/assets/empty.txt");
  ASSERT_NE(empty, nullptr);
  // An empty file is a success with an empty body, which a caller can tell from a failed read.
  auto nothing = t.Read(*empty);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, "");
  EXPECT_EQ(t.Find("/assets/a.js")->mime, "text/javascript; charset=utf-8");
  EXPECT_EQ(t.Find("/assets"), nullptr);
  EXPECT_EQ(t.Find("/nope"), nullptr);
}

TEST(Assets, DamagedOrIncompleteTablesAreRefused) {
  AssetTable real = EmbeddedAssets();
  const AssetEntry& index = *real.Find("/index.html");
  // The blob has the size the entry claims, so the entry lies within bounds and Read has to notice
  // the damage from the content.
  std::vector<unsigned char> blob(index.packed_size, 0xff);
  AssetEntry damaged = index;
  damaged.offset = 0;
  AssetTable bad(std::span<const AssetEntry>(&damaged, 1), blob.data(), blob.size());
  EXPECT_FALSE(bad.Read(damaged));

  AssetEntry outside = damaged;
  // Starting at 0, the entry claims one byte more than the blob holds, so Check must refuse it.
  outside.packed_size = blob.size() + 1;
  EXPECT_FALSE(
      AssetTable(std::span<const AssetEntry>(&outside, 1), blob.data(), blob.size()).Check());
  AssetEntry other = damaged;
  other.path = "/other.html";
  EXPECT_FALSE(
      AssetTable(std::span<const AssetEntry>(&other, 1), blob.data(), blob.size()).Check());
}

TEST(Assets, RequestPaths) {
  struct Case {
    std::string uri;
    std::optional<std::string> want;
  } cases[] = {
      {.uri = "dovrik://localhost/", .want = "/index.html"},
      {.uri = "dovrik://localhost/index.html", .want = "/index.html"},
      {.uri = "dovrik://localhost/assets/a.js?v=1#x", .want = "/assets/a.js"},
      {.uri = "dovrik://localhost", .want = std::nullopt},
      {.uri = "dovrik://localhost.evil/", .want = std::nullopt},
      {.uri = "dovrik://localhost:1/", .want = std::nullopt},
      {.uri = "dovrik://user@localhost/", .want = std::nullopt},
      {.uri = "http://localhost/", .want = std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = AssetPathOf(c.uri);
    if (c.want) {
      ASSERT_TRUE(got) << c.uri;
      EXPECT_EQ(*got, *c.want) << c.uri;
    } else {
      EXPECT_FALSE(got) << c.uri;
    }
  }
  const std::string policy = ContentSecurityPolicy(kDefaultAddress);
  EXPECT_NE(policy.find("connect-src 'self' http://127.0.0.1:43117 "
                        "ws://127.0.0.1:43117;"),
            std::string::npos);
  // The exact length guards the directives not named above: one added or dropped changes the
  // total. It holds for kDefaultAddress; a longer address makes a longer policy.
  EXPECT_EQ(policy.size(), 267u);
}

TEST(Address, FromTheEnvironment) {
  // Null stands for an unset variable, and an empty one gives the same default. Otherwise four
  // plain numbers starting with 127 are needed, and a port from 1 to 65535 without sign or leading
  // zero. The quote in the last row would end the string that AddressScript builds too early.
  struct Case {
    const char* value;
    std::optional<std::string> want;
  } cases[] = {
      {.value = nullptr, .want = "127.0.0.1:43117"},
      {.value = "", .want = "127.0.0.1:43117"},
      {.value = "127.0.0.1:43118", .want = "127.0.0.1:43118"},
      {.value = "127.3.2.1:1", .want = "127.3.2.1:1"},
      {.value = "127.0.0.1:65535", .want = "127.0.0.1:65535"},
      // The page could not reach these, or its policy could not name them.
      {.value = "127.0.0.1:65536", .want = std::nullopt},
      {.value = "127.0.0.1:0", .want = std::nullopt},
      {.value = "127.0.0.1:043118", .want = std::nullopt},
      {.value = "127.0.0.1:+1", .want = std::nullopt},
      {.value = "127.0.0.1:", .want = std::nullopt},
      {.value = "127.0.0.01:43118", .want = std::nullopt},
      {.value = "127.1:43118", .want = std::nullopt},
      {.value = "localhost:43118", .want = std::nullopt},
      {.value = "[::1]:43118", .want = std::nullopt},
      {.value = "0.0.0.0:43118", .want = std::nullopt},
      {.value = "192.168.1.5:43118", .want = std::nullopt},
      {.value = "127.0.0.1", .want = std::nullopt},
      {.value = "127.0.0.1:43118\";alert(1);\"", .want = std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = PageAddress(c.value);
    const std::string shown = c.value == nullptr ? "(unset)" : c.value;
    if (c.want) {
      ASSERT_TRUE(got) << shown;
      EXPECT_EQ(*got, *c.want) << shown;
    } else {
      ASSERT_FALSE(got) << shown;
      EXPECT_THAT(got.error().message(),
                  ::testing::StartsWith("DOVRIK_ADDR \"" + shown +
                                        "\" 은(는) 창이 쓸 수 있는 주소가 아닙니다"));
      // Any 127.x.y.z serves: the cure must not read as if only 127.0.0.1 did.
      EXPECT_THAT(got.error().message(), HasSubstr("127 로 시작하는 루프백 주소"));
    }
  }
  EXPECT_EQ(AddressScript("127.0.0.1:43118"), "window.__DOVRIK_API__=\"127.0.0.1:43118\";");
  const std::string policy = ContentSecurityPolicy("127.0.0.1:43118");
  EXPECT_NE(policy.find("connect-src 'self' http://127.0.0.1:43118 ws://127.0.0.1:43118;"),
            std::string::npos);
  // The default port must not linger in the policy once another address is given.
  EXPECT_EQ(policy.find("43117"), std::string::npos);
}

TEST(Rendering, AGraphicsDeviceIsARenderNode) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "dovrik-dri";
  // The folder's name is fixed, so leftovers of a run that stopped early go first; a stale
  // renderD128 would fail the first check.
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(HasGraphicsDevice(dir)) << "no such folder";
  std::filesystem::create_directories(dir / "by-path");
  std::ofstream(dir / "card0").put('\n');
  EXPECT_FALSE(HasGraphicsDevice(dir)) << "a display card without a render node";
  std::ofstream(dir / "renderD128").put('\n');
  EXPECT_TRUE(HasGraphicsDevice(dir));
  std::filesystem::remove_all(dir);
}

TEST(Bridge, Requests) {
  auto ok = ParseBridgeRequest(
      R"({"cmd":"dialog_open","args":{"directory":true},"href":"dovrik://localhost/index.html"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->cmd, "dialog_open");
  EXPECT_EQ(ok->href, "dovrik://localhost/index.html");
  EXPECT_TRUE(ok->args.at("directory").get<bool>());
  auto no_args = ParseBridgeRequest(R"({"cmd":"window_close","href":"x"})");
  ASSERT_TRUE(no_args);
  // Missing args become a JSON null, which ParseDialogOptions takes as no options; cmd and href
  // may not be missing.
  EXPECT_TRUE(no_args->args.is_null());
  // The last text is well-formed and has both required fields, but its padding alone is
  // kMaxBridgeRequest bytes, so the whole is over the limit.
  for (std::string bad :
       {std::string("nope"), std::string("[]"), std::string(R"({"cmd":1,"href":"x"})"),
        std::string(R"({"cmd":"x"})"),
        R"({"cmd":"x","href":"y","pad":")" + std::string(kMaxBridgeRequest, 'a') + "\"}"}) {
    EXPECT_FALSE(ParseBridgeRequest(bad)) << bad.substr(0, 40);
  }
  for (const char* cmd : {"stop_orchestrator_for_update", "orchestrator_restart", "window_minimize",
                          "window_toggle_maximize", "window_close", "window_is_maximized",
                          "window_start_dragging", "dialog_open", "process_restart"}) {
    EXPECT_TRUE(BridgeCommandAllowed(cmd)) << cmd;
  }
  // Names match whole and by case: Window_close is refused though window_close is allowed.
  for (const char* cmd : {"", "Window_close", "shell_open", "fs_read", "plugin:window|close"}) {
    EXPECT_FALSE(BridgeCommandAllowed(cmd)) << cmd;
  }
}

TEST(Bridge, DialogOptions) {
  auto none = ParseDialogOptions(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->directory);
  auto full = ParseDialogOptions(nlohmann::json::parse(
      R"({"directory":false,"title":"스킬 파일","default_path":"/home",
          "filters":[{"name":"Skill","extensions":["zip","md"]}]})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->title, "스킬 파일");
  ASSERT_EQ(full->filters.size(), 1u);
  EXPECT_EQ(full->filters[0].extensions, (std::vector<std::string>{"zip", "md"}));
  // Each text is valid JSON, since parse would throw otherwise, so the refusals come from
  // ParseDialogOptions: a wrong type, a filter without extensions, or an extension that is empty
  // or holds a space.
  for (const char* bad :
       {R"("x")", R"({"directory":"yes"})", R"({"title":5})", R"({"filters":{}})",
        R"({"filters":[{"name":"a"}]})", R"({"filters":[{"name":"a","extensions":["a b"]}]})",
        R"({"filters":[{"name":"a","extensions":[""]}]})"}) {
    EXPECT_FALSE(ParseDialogOptions(nlohmann::json::parse(bad))) << bad;
  }
}

TEST(Bridge, Navigation) {
  struct Case {
    std::string uri;
    bool new_window, gesture;
    NavVerdict want;
  } cases[] = {
      {"dovrik://localhost/index.html", false, false, NavVerdict::kAllow},
      {"http://localhost:5173/", false, false, NavVerdict::kAllow},
      {"http://127.0.0.1:8080/a?b", false, false, NavVerdict::kAllow},
      {"http://localhost", false, false, NavVerdict::kAllow},
      {"about:blank", false, false, NavVerdict::kAllow},
      {"http://localhost.evil.example/", false, false, NavVerdict::kRefuse},
      {"http://localhost@evil.example/", false, false, NavVerdict::kRefuse},
      {"http://localhost:99999999/", false, false, NavVerdict::kRefuse},
      {"http://example.com/", false, true, NavVerdict::kRefuse},
      {"https://example.com/docs", false, true, NavVerdict::kOpenExternally},
      {"https://example.com/docs", false, false, NavVerdict::kRefuse},
      {"https://example.com/docs", true, true, NavVerdict::kOpenExternally},
      {"https://example.com/a b", true, true, NavVerdict::kRefuse},
      {"dovrik://localhost/index.html", true, true, NavVerdict::kRefuse},
      {"file:///etc/passwd", false, true, NavVerdict::kRefuse},
      {"javascript:alert(1)", false, true, NavVerdict::kRefuse},
      {"https://", false, true, NavVerdict::kRefuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideNavigation(c.uri, c.new_window, c.gesture), c.want)
        << c.uri << " new_window=" << c.new_window << " gesture=" << c.gesture;
  }
}

}  // namespace
}  // namespace dovrik::ui
