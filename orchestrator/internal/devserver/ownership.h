// Telling our dev-server processes from strangers. Process ids are reused, and a record written by
// an earlier run may name a pid that now belongs to someone else: a process is taken for ours only
// when it carries the marker variable given to its server at spawn (inherited by everything the
// server starts) and did not start before the server did, in this boot.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovrik::devserver {

inline constexpr std::string_view kMarkerVar = "DOVRIK_DEVSERVER";

struct Mark {
  pid_t leader = 0;
  std::string marker;            // the value of kMarkerVar
  std::uint64_t start_time = 0;  // the leader's start, in clock ticks since boot
  std::string boot_id;
};

// A fresh marker value (random, 32 hexadecimal digits).
std::string NewMarker();
// The process's start in clock ticks since boot (/proc/<pid>/stat); nullopt when it is gone.
std::optional<std::uint64_t> ProcessStartTime(pid_t pid);
// This boot's id; "" when unknown.
std::string BootID();

// Kills (SIGKILL) every process of this user that is proven to carry the mark: the leader only
// when its start time is exactly the recorded one, every other only when it started no earlier.
// Repeats while it finds some, so children forked during the sweep go too. Gives how many were
// killed.
int KillMarked(const Mark& m);

}  // namespace dovrik::devserver
