// The dev servers the coding agent asks the app to run: each a child of the orchestrator in a
// process group of its own, under a keeper that ends every process the server starts (see
// platform::Command::keep_descendants), with its last output lines kept, living past the agent's
// turns until it is stopped or the orchestrator ends. A record of the running ones lets the next
// start end what a crashed run left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "devserver/launch.h"

namespace dovrik::devserver {

// `ringLog`: the last lines of a server's output, standard output and error together, bounded
// in lines and in bytes: a server that prints without end costs the orchestrator no more.
class RingLog {
 public:
  static constexpr std::size_t kMaxLines = 400;
  static constexpr std::size_t kMaxBytes = 1u << 20;
  // A longer line is kept cut to this.
  static constexpr std::size_t kMaxLineBytes = 16u << 10;
  void add(std::string line);
  // The lines whose lower-cased form holds the lower-cased search (all when search is empty), at
  // most the last n when n > 0.
  std::vector<std::string> tail(std::int64_t n, std::string_view search) const;
  // The bytes of the lines kept.
  std::size_t bytes() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
};

// What callers see of a running server.
struct ServerInfo {
  std::string id;
  std::string name;
  std::int64_t port = 0;
  pid_t pid = 0;
};

// A server's command line in its box, and what comes with the box.
struct BoxedServer {
  std::vector<std::string> argv;
  // Set when the server has a network of its own: whether its port answers in there. The
  // machine's loopback answers as soon as Dovrik listens on it, before the server is up.
  std::function<bool()> port_open;
  // Held while the server runs: its way in from the machine's loopback and out to the web.
  std::shared_ptr<void> network;
};

struct ManagerOptions {
  // The configuration folder that holds devservers.json; "" keeps no record.
  std::string state_dir;
  // How long a new server has to open its port.
  std::chrono::milliseconds port_wait{60'000};
  // A server runs the work folder's code, which the coding agent may have written: box, when set,
  // gives the command line that runs its argv in dir inside the sandbox, with port (the launch
  // entry's) reachable on the machine's loopback.
  std::function<base::Result<BoxedServer>(const std::string& work_folder,
                                          const std::vector<std::string>& argv,
                                          const std::string& dir, std::int64_t port)>
      box;
};

// `devManager`.
class Manager {
 public:
  explicit Manager(ManagerOptions opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  struct Started {
    ServerInfo server;
    bool reused = false;
  };
  // `Start`: the running server of spec.name, or a new one whose port answered. Two starts of one
  // name (or one port) at once start one process: the later waits for the earlier.
  base::Result<Started> Start(const std::string& work_folder, const LaunchSpec& spec);
  // `Stop`: ends the server's whole process tree. Error "실행 중인 서버가 아닙니다: %s".
  base::Status Stop(std::string_view id);
  // `StopAll`: at shutdown; the record file then holds "[]".
  void StopAll();
  // `ReapOrphans`: at start-up, ends what an earlier run recorded and can be proven ours, then
  // deletes the record.
  void ReapOrphans();

  std::optional<ServerInfo> get(std::string_view id) const;
  std::optional<ServerInfo> running(std::string_view name) const;
  std::vector<ServerInfo> list() const;
  // The server's output lines (`tail` of its ring); nullopt for an unknown id.
  std::optional<std::vector<std::string>> logs(std::string_view id, std::int64_t n,
                                               std::string_view search) const;

  // `statePath`: the record file; "" without a state folder.
  std::string statePath() const;

 private:
  struct Impl;
  // Threads of a server (its watcher) hold the state weakly: they may outlive the manager.
  std::shared_ptr<Impl> impl_;
};

// `portBusy`: a TCP connection to 127.0.0.1 on the port succeeds within 400 ms.
bool portBusy(std::int64_t port);

}  // namespace dovrik::devserver
