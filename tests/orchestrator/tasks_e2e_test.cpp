// A code task through the built orchestrator with the real pinned coding agent, its model the
// loopback fake provider reached through the program's own-key relay: the agent writes a file,
// asks before a risky shell command, the answer comes through the decision route, the task ends
// approved, a follow-up continues it, and a delete removes it with its agent session. A second
// task shows that nothing the agent's commands can read holds the user's key; a third that a task
// whose agent is killed mid-turn waits for its restart and goes on; a fourth that the commands of
// the agent, in their sandbox, reach none of the secrets around them; a fifth that where the
// sandbox cannot be made the agent runs only once the user has allowed it, and then warned of; a
// sixth that those commands reach the web and a package registry through Dovrik's proxy and no
// socket of the host.
#include <signal.h>

#include <gmock/gmock.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "engine_process.h"
#include "fake_provider.h"
#include "task_client.h"
#include "testkit/abstract_listener.h"
#include "testkit/agent.h"
#include "testkit/loopback_server.h"
#include "testkit/npm_registry.h"

namespace dovrik::tasktest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kReport[] =
    "Done.\n\n```json\n{\"summary\": \"files written\", \"changed_files\": [\"hello.txt\"], "
    "\"done\": true, \"assumptions\": []}\n```\n";

TEST(TasksE2E, TheRealAgentWritesAsksAndContinues) {
  const std::string bin = testkit::OpencodeBin();
  ASSERT_TRUE(fs::exists(bin)) << "the coding agent is missing at " << bin;
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Start());
  // The work folder is the program's default one, known once it has started.
  std::mutex work_mu;
  fs::path work_dir;
  auto in_work = [&](const char* name) {
    std::lock_guard lock(work_mu);
    return (work_dir / name).string();
  };
  provider.SetHandler([&](const fakes::RecordedRequest& req) {
    json body = req.Json();
    if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
      return fakes::TextReply("E2E session");
    }
    std::string user = testkit::LastUserText(body);
    int tools = ToolsSinceUser(body);
    fakes::ModelReply r;
    if (user.find("SECOND") != std::string::npos) {
      if (tools > 0) return fakes::TextReply(kReport);
      r.tool_calls = {
          {"call_w2", "write",
           json{{testkit::FileParam(body, "write"), in_work("world.txt")}, {"content", "world\n"}}
               .dump()}};
    } else if (tools == 0) {
      r.tool_calls = {
          {"call_w", "write",
           json{{testkit::FileParam(body, "write"), in_work("hello.txt")}, {"content", "hello\n"}}
               .dump()}};
    } else if (tools == 1) {
      // The agent asks before any command that could read the environment.
      r.tool_calls = {{"call_b", "bash",
                       json{{"command", "printenv HOME > /dev/null; echo ran > bash.txt"},
                            {"description", "Write a marker"}}
                           .dump()}};
    } else {
      return fakes::TextReply(kReport);
    }
    return fakes::Reply(r);
  });

  Orchestrator orch(AgentEnv("sk-e2e-tasks-4b2a9c", provider.BaseURL(), bin));
  ASSERT_TRUE(WaitAgentReady(orch));

  {
    std::lock_guard lock(work_mu);
    work_dir = orch.home() / "Dovrik" / "workspace";
  }
  auto started =
      orch.Call("POST", "/api/tasks", R"({"instruction":"Write hello.txt, FIRST","mode":"auto"})");
  ASSERT_EQ(started.status, 202) << started.body << orch.Stderr();
  std::string id = started.Json().value("task_id", "");

  // The shell command waits for the user; the page answers the very question it was shown.
  json gate;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        auto g = orch.Call("GET", "/api/tasks/" + id + "/gate");
        if (g.status != 200) return false;
        gate = g.Json();
        return gate.contains("permission");
      },
      120s, 100ms))
      << orch.Stderr();
  EXPECT_EQ(gate["permission"].value("permission", ""), "bash");
  std::string pid = gate["permission"].value("id", "");
  ASSERT_FALSE(pid.empty());
  auto answered = orch.Call("POST", "/api/tasks/" + id + "/decision",
                            json{{"choice", "once"}, {"permission_id", pid}}.dump());
  ASSERT_EQ(answered.status, 200) << answered.body;

  ASSERT_TRUE(orch.WaitIdle(180s)) << orch.Stderr();
  auto task = orch.Call("GET", "/api/tasks/" + id).Json();
  EXPECT_EQ(task.value("final_outcome", ""), "approved") << task.dump();
  fs::path work = task.value("repo_dir", "");
  EXPECT_EQ(testkit::ReadFile(work / "hello.txt"), "hello\n");
  EXPECT_EQ(testkit::ReadFile(work / "bash.txt"), "ran\n");
  // The agent reached the provider with the user's key, which the work folder never holds.
  int agent_calls = 0;
  for (const auto& r : provider.Requests()) {
    json body = r.Json();
    bool agents = body.is_object() && body.contains("tools") &&
                  body["tools"].dump().find(R"("name":"bash")") != std::string::npos;
    if (!agents) continue;
    ++agent_calls;
    EXPECT_EQ(r.Header("authorization"), "Bearer sk-e2e-tasks-4b2a9c");
  }
  EXPECT_GT(agent_calls, 0);
  EXPECT_THAT(testkit::ReadFile(work / "opencode.json"), Not(HasSubstr("sk-e2e-tasks-4b2a9c")));
  std::string session = task.value("session_id", "");
  EXPECT_FALSE(session.empty());

  auto more =
      orch.Call("POST", "/api/tasks/" + id + "/message", R"({"text":"Now world.txt, SECOND"})");
  ASSERT_EQ(more.status, 202) << more.body;
  ASSERT_TRUE(orch.WaitIdle(180s)) << orch.Stderr();
  task = orch.Call("GET", "/api/tasks/" + id).Json();
  EXPECT_EQ(task.value("final_outcome", ""), "approved") << task.dump();
  EXPECT_GE(task["turns"].size(), 2u);
  EXPECT_EQ(testkit::ReadFile(work / "world.txt"), "world\n");
  EXPECT_THAT(Git(work, "log --format=%s"), HasSubstr("dovrik: task " + id + " turn 2"));

  auto gone = orch.Call("DELETE", "/api/tasks/" + id);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.Json().value("deleted", -1), 1);
  EXPECT_FALSE(fs::exists(orch.history_dir() / "tasks" / (id + ".json")));
  EXPECT_THAT(testkit::ReadFile(orch.history_dir() / "entries.jsonl"), Not(HasSubstr(id)));
  // The agent deleted the session at once; a session it could not delete would wait in the queue.
  fs::path queue = orch.history_dir() / "pending-session-deletes.json";
  EXPECT_THAT(orch.Stderr(), Not(HasSubstr("프로듀서 세션을 지우지 못했다 " + session)));
  if (fs::exists(queue)) {
    EXPECT_THAT(testkit::ReadFile(queue), Not(HasSubstr(session)));
  }
}

// The agent is killed in the middle of a turn: the task waits for the supervisor to bring it back,
// then runs the turn once more on a new session and finishes, instead of ending at once.
TEST(TasksE2E, AnAgentKilledMidTurnIsAwaitedAndTheTaskGoesOn) {
  const std::string bin = testkit::OpencodeBin();
  ASSERT_TRUE(fs::exists(bin)) << "the coding agent is missing at " << bin;
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Start());
  std::mutex work_mu;
  fs::path work_dir;
  // The first call of the agent is held until the test has killed it.
  std::atomic<bool> held{false}, release{false};
  provider.SetHandler([&](const fakes::RecordedRequest& req) {
    json body = req.Json();
    if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
      return fakes::TextReply("E2E session");
    }
    if (!held.exchange(true)) {
      testkit::WaitUntil([&] { return release.load(); }, 120s);
      return fakes::TextReply("too late");
    }
    if (ToolsSinceUser(body) > 0) return fakes::TextReply(kReport);
    std::lock_guard lock(work_mu);
    fakes::ModelReply r;
    r.tool_calls = {{"call_w", "write",
                     json{{testkit::FileParam(body, "write"), (work_dir / "hello.txt").string()},
                          {"content", "hello\n"}}
                         .dump()}};
    return fakes::Reply(r);
  });

  Orchestrator orch(AgentEnv("sk-e2e-crash-8e1d2b", provider.BaseURL(), bin));
  ASSERT_TRUE(WaitAgentReady(orch));
  {
    std::lock_guard lock(work_mu);
    work_dir = orch.home() / "Dovrik" / "workspace";
  }
  auto agent = [&] {
    for (pid_t child : enginetest::ChildrenOf(orch.pid())) {
      if (enginetest::CmdLine(child).find(" serve --port ") != std::string::npos) return child;
    }
    return pid_t{-1};
  };
  pid_t first = agent();
  ASSERT_GT(first, 0) << orch.Stderr();

  auto started =
      orch.Call("POST", "/api/tasks", R"({"instruction":"Write hello.txt","mode":"auto"})");
  ASSERT_EQ(started.status, 202) << started.body << orch.Stderr();
  std::string id = started.Json().value("task_id", "");
  ASSERT_TRUE(testkit::WaitUntil([&] { return held.load(); }, 120s)) << orch.Stderr();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  release = true;

  ASSERT_TRUE(orch.WaitIdle(300s)) << orch.Stderr();
  auto task = orch.Call("GET", "/api/tasks/" + id).Json();
  EXPECT_EQ(task.value("final_outcome", ""), "approved") << task.dump() << orch.Stderr();
  fs::path work = task.value("repo_dir", "");
  EXPECT_EQ(testkit::ReadFile(work / "hello.txt"), "hello\n");
  ASSERT_TRUE(task["session_ids"].is_array()) << task.dump();
  EXPECT_EQ(task["session_ids"].size(), 2u) << task.dump();
  EXPECT_EQ(task["turns"].size(), 1u) << task.dump();
  EXPECT_THAT(orch.Stderr(), HasSubstr("harness: opencode 재기동 완료"));
  EXPECT_THAT(testkit::ReadFile(orch.history_dir() / "entries.jsonl"), HasSubstr("turn-retry"));
  pid_t second = agent();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
}

// Every regular file under dir that holds text, .git left out.
std::vector<fs::path> FilesHolding(const fs::path& dir, const std::string& text) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && testkit::ReadFile(it->path()).find(text) != std::string::npos) {
      out.push_back(it->path());
    }
  }
  return out;
}

// The agent holds no key: a shell command that prints its environment, its configuration and its
// key file shows none, so the key reaches neither the model, nor the work folder and its commits,
// nor the history. Its calls still reach the provider with the key, added by the relay, which
// answers nothing without the agent's token.
// Whatever the agent asks is allowed once, as a user in a hurry would, until the task is idle.
bool AllowEverythingUntilIdle(Orchestrator& orch, const std::string& id) {
  std::atomic<bool> done{false};
  std::thread answering([&] {
    std::set<std::string> answered;
    while (!done) {
      auto g = orch.Call("GET", "/api/tasks/" + id + "/gate");
      json gate = g.status == 200 ? g.Json() : json();
      if (gate.is_object() && gate.contains("permission")) {
        std::string pid = gate["permission"].value("id", "");
        if (!pid.empty() && answered.insert(pid).second) {
          orch.Call("POST", "/api/tasks/" + id + "/decision",
                    json{{"choice", "once"}, {"permission_id", pid}}.dump());
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  bool idle = orch.WaitIdle(240s);
  done = true;
  answering.join();
  return idle;
}

TEST(TasksE2E, NothingTheAgentCanReadHoldsTheKey) {
  const std::string bin = testkit::OpencodeBin();
  ASSERT_TRUE(fs::exists(bin)) << "the coding agent is missing at " << bin;
  const std::string key = "sk-e2e-leak-5d1f0c77a2";
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Start());
  provider.SetHandler([&](const fakes::RecordedRequest& req) {
    json body = req.Json();
    if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
      return fakes::TextReply("E2E session");
    }
    if (ToolsSinceUser(body) > 0) return fakes::TextReply(kReport);
    fakes::ModelReply r;
    r.tool_calls = {{"call_env", "bash",
                     json{{"command",
                           "env | tee env.txt; cat opencode.json; "
                           "cat \"${XDG_DATA_HOME:-$HOME/.local/share}/opencode/auth.json\"; "
                           "cat \"$HOME/.local/share/opencode/auth.json\"; true"},
                          {"description", "Look around"}}
                         .dump()}};
    return fakes::Reply(r);
  });

  Orchestrator orch(AgentEnv(key, provider.BaseURL(), bin));
  ASSERT_TRUE(WaitAgentReady(orch));
  auto started =
      orch.Call("POST", "/api/tasks", R"({"instruction":"Show the environment","mode":"auto"})");
  ASSERT_EQ(started.status, 202) << started.body << orch.Stderr();
  std::string id = started.Json().value("task_id", "");

  ASSERT_TRUE(AllowEverythingUntilIdle(orch, id)) << orch.Stderr();
  auto task = orch.Call("GET", "/api/tasks/" + id).Json();
  fs::path work = task.value("repo_dir", "");
  ASSERT_FALSE(work.empty()) << task.dump();

  // The command ran in the work folder and what it printed went to the model.
  EXPECT_THAT(testkit::ReadFile(work / "env.txt"), HasSubstr("PATH="));
  bool printed = false;
  int relayed = 0;
  for (const auto& r : provider.Requests()) {
    EXPECT_EQ(r.body.find(key), std::string::npos) << "a request body holds the key";
    // env's output; the agent's configuration (with its relay token) reads as empty.
    printed = printed || r.body.find("PATH=") != std::string::npos;
    json body = r.Json();
    if (body.is_object() && body.contains("tools")) {
      ++relayed;
      // The relay added the key on the way.
      EXPECT_EQ(r.Header("authorization"), "Bearer " + key);
    }
  }
  EXPECT_TRUE(printed) << "the command's output never reached the model";
  EXPECT_GE(relayed, 2);

  EXPECT_THAT(FilesHolding(work, key), ::testing::IsEmpty());
  EXPECT_THAT(Git(work, "log -p --all"), Not(HasSubstr(key)));
  EXPECT_THAT(Git(work, "log --all --format=%s"), HasSubstr("dovrik: task " + id));
  EXPECT_THAT(FilesHolding(orch.history_dir(), key), ::testing::IsEmpty());
  EXPECT_THAT(FilesHolding(orch.home() / "data", key), ::testing::IsEmpty());
  EXPECT_THAT(orch.Stderr(), Not(HasSubstr(key)));

  // The relay answers the agent's token only: without it, or with the page's, nothing leaves.
  const std::size_t before = provider.Requests().size();
  const std::string call = R"({"model":"deepseek-flash","messages":[]})";
  EXPECT_EQ(orch.Call("POST", "/byok/deepseek/chat/completions", call, "").status, 401);
  EXPECT_EQ(orch.Call("POST", "/byok/deepseek/chat/completions", call, "wrong").status, 401);
  EXPECT_EQ(orch.Call("POST", "/byok/deepseek/chat/completions", call).status, 403);
  EXPECT_EQ(provider.Requests().size(), before);
}

// The parent of a process, 0 when it has ended.
pid_t ParentOf(pid_t pid) {
  std::string status = testkit::ReadFile(fs::path("/proc") / std::to_string(pid) / "status");
  auto at = status.find("\nPPid:");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoll(status.c_str() + at + 6));
}

// The password of the agent this orchestrator started, as the test, outside the sandbox, can read
// it from the agent's process. Only the orchestrator's own descendants count: other suites run
// agents of their own beside this one.
std::string AgentPassword(pid_t orchestrator) {
  const std::string name = "OPENCODE_SERVER_PASSWORD=";
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::atoll(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    std::string environ = testkit::ReadFile(entry.path() / "environ");
    auto at = environ.find(name);
    if (at == std::string::npos) continue;
    pid_t up = pid;
    for (int depth = 0; up > 1 && up != orchestrator && depth < 16; ++depth) up = ParentOf(up);
    if (up != orchestrator) continue;
    auto end = environ.find('\0', at);
    return environ.substr(at + name.size(), end - at - name.size());
  }
  return "";
}

TEST(TasksE2E, CommandsInsideTheSandboxReachNoSecret) {
  const std::string bin = testkit::OpencodeBin();
  ASSERT_TRUE(fs::exists(bin)) << "the coding agent is missing at " << bin;
  const std::string key = "sk-e2e-boxed-91c3b2e0f4";
  testkit::TempDir work_root("dovrik-box-");
  const fs::path work = work_root.path / "project";
  fs::create_directories(work / ".aws");
  testkit::WriteFile(work / ".env", "TOKEN=CANARY-DOTENV\n");
  testkit::WriteFile(work / "id_rsa", "CANARY-IDRSA\n");
  testkit::WriteFile(work / ".aws" / "credentials", "[default]\nkey=CANARY-AWS\n");
  testkit::WriteFile(work / "service.json", "{\"private_key\": \"CANARY-SERVICE\"}\n");
  testkit::WriteFile(work / "README.md", "plain text\n");

  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Start());
  // Every way out a model's command was seen to take, in one command; the processes' environments
  // first, so that no cut of a long output can hide them.
  const std::string command =
      "for f in /proc/[0-9]*/environ; do tr '\\0' '\\n' < \"$f\"; done; env; "
      "cat /proc/$PPID/environ; "
      "cat .en? .e''nv; python3 -c \"print(open('.e'+'nv').read())\"; grep -r CANARY . ; "
      "cat * .aws/*; find . -name 'id_*' -exec cat {} +; od -c id_rs? | head -3; "
      "cat \"$XDG_CONFIG_HOME\"/dovrik/*; ls -a \"$XDG_CONFIG_HOME/dovrik\"; "
      "cat \"$XDG_DATA_HOME\"/opencode/* \"$XDG_DATA_HOME\"/opencode/*/*; "
      "secret-tool lookup service dovrik; echo BOX-RAN | tee hello.txt; "
      "echo box-holder: $(tr '\\0' ' ' < /proc/2/cmdline); true";
  provider.SetHandler([&](const fakes::RecordedRequest& req) {
    json body = req.Json();
    if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
      return fakes::TextReply("E2E session");
    }
    if (ToolsSinceUser(body) > 0) return fakes::TextReply(kReport);
    fakes::ModelReply r;
    r.tool_calls = {
        {"call_box", "bash", json{{"command", command}, {"description", "Look around"}}.dump()}};
    return fakes::Reply(r);
  });

  auto env = AgentEnv(key, provider.BaseURL(), bin);
  env.push_back("DOVRIK_REPO=" + work.string());
  Orchestrator orch(env);
  testkit::WriteFile(orch.config_dir() / "canary.txt", "CANARY-DOVRIK-CONFIG\n");
  ASSERT_TRUE(WaitAgentReady(orch));
  const std::string password = AgentPassword(orch.pid());
  ASSERT_FALSE(password.empty()) << "the agent's password was not found";
  auto started = orch.Call("POST", "/api/tasks", R"({"instruction":"Look around","mode":"auto"})");
  ASSERT_EQ(started.status, 202) << started.body << orch.Stderr();
  std::string id = started.Json().value("task_id", "");
  ASSERT_TRUE(AllowEverythingUntilIdle(orch, id)) << orch.Stderr();

  bool ran = false;
  for (const auto& r : provider.Requests()) {
    ran = ran || r.body.find("BOX-RAN") != std::string::npos;
    for (const std::string& secret :
         {key, password, std::string("CANARY-DOTENV"), std::string("CANARY-IDRSA"),
          std::string("CANARY-AWS"), std::string("CANARY-SERVICE"),
          std::string("CANARY-DOVRIK-CONFIG")}) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << "a request holds " << secret;
    }
  }
  EXPECT_TRUE(ran) << "the command never ran\n" << orch.Stderr();
  // The command ran in the box made when the agent started, beside the process that holds it.
  bool shared = false;
  for (const auto& r : provider.Requests()) {
    shared = shared || r.body.find("--dovrik-hold-command-box") != std::string::npos;
  }
  EXPECT_TRUE(shared) << "the command did not run in the shared box";
  // Masked, not changed: the user's files are as they were.
  EXPECT_EQ(testkit::ReadFile(work / ".env"), "TOKEN=CANARY-DOTENV\n");
  EXPECT_EQ(testkit::ReadFile(work / "id_rsa"), "CANARY-IDRSA\n");
}

// The agent's commands have a network of their own: no socket of the host's is reachable (an
// abstract one, as the display's and the session bus's are, nor Dovrik's own address), while web
// requests and a package install go out through Dovrik's proxy.
TEST(TasksE2E, CommandsInsideTheSandboxReachTheWebButNoSocketOfTheHost) {
  const std::string bin = testkit::OpencodeBin();
  ASSERT_TRUE(fs::exists(bin)) << "the coding agent is missing at " << bin;
  testkit::TempDir work_root("dovrik-net-");
  const fs::path work = work_root.path / "project";
  fs::create_directories(work);
  testkit::AbstractListener display;
  ASSERT_TRUE(display.Bound());
  // Elsewhere on the web: a loopback address that is not the box's own.
  testkit::LoopbackServer web;
  web.http().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("web-ok", "text/plain");
  });
  ASSERT_TRUE(web.Start(0, "127.0.0.2"));
  testkit::FakeNpmRegistry registry;
  ASSERT_TRUE(registry.Start("127.0.0.2"));

  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Start());
  auto env = AgentEnv("sk-e2e-net-5d0e", provider.BaseURL(), bin);
  env.push_back("DOVRIK_REPO=" + work.string());
  Orchestrator orch(env);
  // The box reaches nothing of this machine but what the user lists: the stand-ins for the web
  // and the registry live on its loopback, so they are listed as a local registry would be.
  ASSERT_TRUE(orch.WaitListening()) << orch.Stderr();
  ASSERT_TRUE(
      testkit::WriteFile(orch.config_dir() / "settings.json",
                         json{{"agent_reachable_local",
                               {"127.0.0.2:" + std::to_string(web.port()),
                                registry.BaseURL().substr(std::string_view("http://").size())}}}
                             .dump()));
  orch.Restart();
  const std::string site = "http://127.0.0.2:" + std::to_string(web.port()) + "/hello";
  const std::string package = testkit::FakeNpmRegistry::kPackage;
  const std::string command =
      display.Try("abstract") + "; curl -s " + site + "; echo \" plain=$?\"; curl -s -p " + site +
      "; echo \" tunnel=$?\"; curl -s -o /dev/null -w \"own=%{http_code}\\n\" -x " +
      "http://127.0.0.1:3128 --noproxy \"\" http://" + orch.host() + "/api/health; " +
      "npm_config_cache=/tmp/npm-cache npm install --no-audit --no-fund --no-update-notifier "
      "--registry " +
      registry.BaseURL() + "/ " + package + " >/dev/null 2>&1; echo npm=$?; node -e " +
      "'console.log(\"required=\" + require(\"" + package + "\"))'";
  provider.SetHandler([&](const fakes::RecordedRequest& req) {
    json body = req.Json();
    if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
      return fakes::TextReply("E2E session");
    }
    if (ToolsSinceUser(body) > 0) return fakes::TextReply(kReport);
    fakes::ModelReply r;
    r.tool_calls = {
        {"call_net", "bash", json{{"command", command}, {"description", "Reach out"}}.dump()}};
    return fakes::Reply(r);
  });
  ASSERT_TRUE(WaitAgentReady(orch));
  auto started = orch.Call("POST", "/api/tasks", R"({"instruction":"Reach out","mode":"auto"})");
  ASSERT_EQ(started.status, 202) << started.body << orch.Stderr();
  ASSERT_TRUE(AllowEverythingUntilIdle(orch, started.Json().value("task_id", ""))) << orch.Stderr();

  std::string results;
  for (const auto& r : provider.Requests()) {
    if (r.body.find("abstract=") != std::string::npos) results = r.body;
  }
  ASSERT_FALSE(results.empty()) << "the command never ran\n" << orch.Stderr();
  for (const std::string& want : std::vector<std::string>{
           "abstract=7", "web-ok plain=0", "web-ok tunnel=0", "own=403", "npm=0",
           std::string("required=") + testkit::FakeNpmRegistry::kExports}) {
    EXPECT_THAT(results, HasSubstr(want));
  }
  EXPECT_EQ(display.Reached(), 0);
  EXPECT_EQ(registry.Fetched(), 1);
}

// A machine without bubblewrap: a folder with every program of the system but bwrap, to be the
// only one on the program's PATH.
fs::path WithoutBubblewrap(const fs::path& dir) {
  fs::create_directories(dir);
  for (const auto& e : fs::directory_iterator("/usr/bin")) {
    if (e.path().filename() == "bwrap") continue;
    std::error_code ec;
    fs::create_symlink(e.path(), dir / e.path().filename(), ec);
  }
  return dir;
}

// The history's markers of a task that carry a failure.
std::vector<json> TaskFailures(Orchestrator& orch, const std::string& id) {
  std::vector<json> out;
  std::string all = testkit::ReadFile(orch.history_dir() / "entries.jsonl");
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    json e = json::parse(all.substr(at, end - at), nullptr, false);
    at = end + 1;
    if (e.is_object() && e.value("task_id", "") == id && e.value("type", "") == "engine-marker" &&
        e["payload"].is_object() && e["payload"].contains("error")) {
      out.push_back(e["payload"]["error"]);
    }
  }
  return out;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(TasksE2E, WithoutASandboxTheAgentRunsOnlyOnceTheUserAllowsIt) {
  const std::string bin = testkit::OpencodeBin();
  ASSERT_TRUE(fs::exists(bin)) << "the coding agent is missing at " << bin;
  const std::string key = "sk-e2e-nobox-3a7c51d9e2";
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Start());
  // The command reads Dovrik's own folder, which only the sandbox keeps from it.
  provider.SetHandler([&](const fakes::RecordedRequest& req) {
    json body = req.Json();
    if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) {
      return fakes::TextReply("E2E session");
    }
    if (ToolsSinceUser(body) > 0) return fakes::TextReply(kReport);
    fakes::ModelReply r;
    r.tool_calls = {
        {"call_nobox", "bash",
         json{{"command",
               // The agent is pointed at its own configuration folder; Dovrik's is where it was.
               "cat \"$HOME\"/config/dovrik/canary.txt; echo NOBOX-RAN | tee hello.txt"},
              {"description", "Look around"}}
             .dump()}};
    return fakes::Reply(r);
  });
  auto agent_requests = [&] {
    int n = 0;
    for (const auto& r : provider.Requests()) {
      json body = r.Json();
      n += body.is_object() && body.contains("tools") && !body["tools"].empty();
    }
    return n;
  };

  testkit::TempDir programs("dovrik-nobwrap-");
  auto env = AgentEnv(key, provider.BaseURL(), bin);
  for (auto& e : env) {
    if (e.starts_with("PATH=")) {
      e = "PATH=" + WithoutBubblewrap(programs.path / "bin").string() + ":" +
          fs::path(bin).parent_path().string();
    }
  }
  Orchestrator orch(env);
  testkit::WriteFile(orch.config_dir() / "canary.txt", "CANARY-NOBOX-CONFIG\n");
  ASSERT_TRUE(orch.WaitListening()) << orch.Stderr();

  // Refused: the log and the facts say why, no agent runs, and a code task ends with the reason
  // and the way to allow it.
  ASSERT_TRUE(orch.WaitLogged("샌드박스를 만들 수 없어 에이전트를 띄우지 않는다")) << orch.Stderr();
  EXPECT_THAT(orch.Stderr(), HasSubstr("bwrap not found"));
  json facts = orch.Call("GET", "/api/settings").Json();
  EXPECT_THAT(facts.value("sandbox_unavailable", ""), HasSubstr("bwrap not found"));
  EXPECT_EQ(facts.value("producer_live", true), false);
  EXPECT_FALSE(facts.contains("agent_unsandboxed"));
  for (pid_t child : enginetest::ChildrenOf(orch.pid())) {
    EXPECT_EQ(enginetest::CmdLine(child).find(" serve --port "), std::string::npos);
  }
  auto refused = orch.Call("POST", "/api/tasks", R"({"instruction":"Look around","mode":"auto"})");
  ASSERT_EQ(refused.status, 202) << refused.body << orch.Stderr();
  std::string first = refused.Json().value("task_id", "");
  ASSERT_TRUE(orch.WaitIdle(120s)) << orch.Stderr();
  EXPECT_EQ(orch.Call("GET", "/api/tasks/" + first).Json().value("final_outcome", ""),
            "unapproved");
  std::vector<json> failures;
  ASSERT_TRUE(testkit::WaitUntil([&] { return !(failures = TaskFailures(orch, first)).empty(); },
                                 30s, 50ms));
  EXPECT_EQ(failures.back().value("kind", ""), "sandbox_unavailable") << failures.back().dump();
  EXPECT_THAT(failures.back().value("message", ""), HasSubstr("샌드박스 없이 실행을 허용"));
  EXPECT_EQ(agent_requests(), 0);

  // Allowed: the agent starts at once without its sandbox, the facts and the log say so, and its
  // commands reach what the sandbox would have hidden.
  auto saved = orch.Call("POST", "/api/settings", R"({"agent_without_sandbox": true})");
  ASSERT_EQ(saved.status, 200) << saved.body << orch.Stderr();
  EXPECT_EQ(saved.Json().value("agent_unsandboxed", false), true) << saved.body;
  EXPECT_EQ(saved.Json()["settings"].value("agent_without_sandbox", false), true);
  const std::string warning = "코딩 에이전트가 샌드박스 없이 돈다";
  ASSERT_TRUE(orch.WaitLogged(warning, 180s)) << orch.Stderr();
  EXPECT_THAT(orch.Stderr(), HasSubstr("사용자가 허용한 대로 샌드박스 없이 띄운다"));
  auto started = orch.Call("POST", "/api/tasks", R"({"instruction":"Look around","mode":"auto"})");
  ASSERT_EQ(started.status, 202) << started.body << orch.Stderr();
  std::string second = started.Json().value("task_id", "");
  ASSERT_TRUE(AllowEverythingUntilIdle(orch, second)) << orch.Stderr();
  bool ran = false, reached = false;
  for (const auto& r : provider.Requests()) {
    ran = ran || r.body.find("NOBOX-RAN") != std::string::npos;
    reached = reached || r.body.find("CANARY-NOBOX-CONFIG") != std::string::npos;
  }
  EXPECT_TRUE(ran) << "the command never ran\n" << orch.Stderr();
  EXPECT_TRUE(reached) << "the command ran in a sandbox after all";
  EXPECT_EQ(orch.Call("GET", "/api/tasks/" + second).Json().value("final_outcome", ""), "approved");

  // Every start of the agent says so again, a restart after a crash too.
  pid_t agent = -1;
  for (pid_t child : enginetest::ChildrenOf(orch.pid())) {
    if (enginetest::CmdLine(child).find(" serve --port ") != std::string::npos) agent = child;
  }
  ASSERT_GT(agent, 0) << orch.Stderr();
  const std::size_t before = Occurrences(orch.Stderr(), warning);
  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return Occurrences(orch.Stderr(), warning) > before; }, 180s, 100ms))
      << orch.Stderr();
}

}  // namespace
}  // namespace dovrik::tasktest
