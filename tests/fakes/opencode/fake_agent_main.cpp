// A stand-in for the coding agent's program, for tests of the code that starts and supervises it:
// "serve --port P --hostname H" serves the loopback fake on that port with the password read the
// way the shipped agent reads it (OPENCODE_SERVER_PASSWORD). Each start appends one JSON line
// (pid, argv, working folder, environment) to the file named by FAKE_AGENT_RECORD. With
// FAKE_AGENT_EXIT_AFTER_MS it exits with code 0 that long after it serves; with FAKE_AGENT_MUTE
// it never listens, and so when the file named by FAKE_AGENT_MUTE_FILE exists; with
// FAKE_AGENT_SERVE_AFTER_MS it listens only that long after its start (a busy machine), keeping
// the processor busy meanwhile with FAKE_AGENT_BUSY; with FAKE_AGENT_SERVE_FILE it listens only
// once the named file exists; with FAKE_AGENT_FIRST_SESSION_MS its first session is made that
// much later, with FAKE_AGENT_SESSION_MS every one; with FAKE_AGENT_WORKING it keeps using some of
// the processor while it serves (an agent at work on a loaded machine).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_opencode.h"

extern char** environ;

int main(int argc, char** argv) {
  nlohmann::json rec;
  rec["pid"] = ::getpid();
  rec["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) rec["argv"].push_back(argv[i]);
  rec["dir"] = std::filesystem::current_path().string();
  rec["env"] = nlohmann::json::array();
  for (char** e = environ; *e != nullptr; ++e) rec["env"].push_back(*e);
  if (const char* path = std::getenv("FAKE_AGENT_RECORD")) {
    std::ofstream(path, std::ios::app) << rec.dump() << "\n";
  }
  if (argc != 6 || std::string(argv[1]) != "serve" || std::string(argv[2]) != "--port" ||
      std::string(argv[4]) != "--hostname") {
    return 2;
  }
  const char* mute_file = std::getenv("FAKE_AGENT_MUTE_FILE");
  if (std::getenv("FAKE_AGENT_MUTE") != nullptr ||
      (mute_file != nullptr && std::filesystem::exists(mute_file))) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (const char* after = std::getenv("FAKE_AGENT_SERVE_AFTER_MS")) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(after));
    if (std::getenv("FAKE_AGENT_BUSY") != nullptr) {
      volatile unsigned long spin = 0;
      while (std::chrono::steady_clock::now() < until) spin = spin + 1;
    }
    std::this_thread::sleep_until(until);
  }
  if (const char* go = std::getenv("FAKE_AGENT_SERVE_FILE")) {
    while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const char* pw = std::getenv("OPENCODE_SERVER_PASSWORD");
  dovrik::fakes::FakeOpencode server;
  if (const char* first = std::getenv("FAKE_AGENT_FIRST_SESSION_MS")) {
    server.SetFault("POST /api/session",
                    {.times = 1, .delay = std::chrono::milliseconds(std::atoi(first))});
  }
  if (const char* every = std::getenv("FAKE_AGENT_SESSION_MS")) {
    server.SetFault("POST /api/session", {.delay = std::chrono::milliseconds(std::atoi(every))});
  }
  if (std::getenv("FAKE_AGENT_WORKING") != nullptr) {
    std::thread([] {
      for (;;) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
        volatile unsigned long spin = 0;
        while (std::chrono::steady_clock::now() < until) spin = spin + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
      }
    }).detach();
  }
  if (!server.Start(pw != nullptr ? pw : "", std::atoi(argv[3]))) return 3;
  if (const char* after = std::getenv("FAKE_AGENT_EXIT_AFTER_MS")) {
    // Exit once the readiness probe has been answered.
    while (server.RequestsTo("GET /api/info").empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(after)));
    std::_Exit(0);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
