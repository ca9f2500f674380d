// Names shared by the agent box (agentbox.cpp) and the command shell it installs (shell/), which
// is a program of its own and links nothing else of Dovrik's.
#pragma once

#include <string_view>

namespace dovrik::agentbox {

// The agent reads its password from these; its commands must never see them.
inline constexpr std::string_view kPasswordVars[] = {"OPENCODE_SERVER_PASSWORD",
                                                     "OPENCODE_PASSWORD"};

// Files of the shell folder (bound at the command shell's folder inside the agent's box).
inline constexpr std::string_view kShellProgramName = "bash";
// The command box's bubblewrap command line: the program, then its arguments, each ended by NUL.
inline constexpr std::string_view kBoxArgsName = "box-args";

// What the commands mask when each starts, empty when they mask nothing: the time the agent's own
// masks were taken (nanoseconds since the epoch) and the work folder, each on a line.
inline constexpr std::string_view kMasksName = "masks";

// Where the command box's holder keeps the socket of its index of credential files: only a process
// with the box's powers may take it from there.
inline constexpr int kMaskIndexFd = 250;

// The command shell's first argument when it starts the command box and then the agent, and when
// it holds the box open.
inline constexpr std::string_view kStartBoxFlag = "--dovrik-start-command-box";
inline constexpr std::string_view kHoldBoxFlag = "--dovrik-hold-command-box";

// The command shell's first argument when it makes the outermost level of a box and keeps the
// work folder's credential files masked there: "<flag> <work folder> <since ns> <pids> -- argv",
// since as in kMasksName, pids kOwnPidsArg when argv gets a process namespace of its own.
inline constexpr std::string_view kMaskBoxFlag = "--dovrik-mask-box";
inline constexpr std::string_view kOwnPidsArg = "own-pids";

// Where the agent's shell finds the command box: "<pid>:<user ns>:<mount ns>:<pid ns>:<net ns>",
// the pid of the box's first process as the agent's box numbers it and the inode of each namespace.
inline constexpr std::string_view kBoxVar = "DOVRIK_COMMAND_BOX";

// The commands' way out: their box has a network namespace of its own, where the box's first
// process listens on this loopback port and hands each connection to Dovrik's web proxy, which
// listens on this socket of the shell folder.
inline constexpr std::string_view kProxySocketName = "proxy";
inline constexpr int kBoxProxyPort = 3128;

// A dev server's box: a network namespace of its own like the commands', left through the same
// kind of proxy, and its port reached from the host through the door. The command shell program,
// started as "<shell> --dovrik-serve <port> -- <server argv>", opens both ways and then runs the
// server. Through the door socket of its folder (where Dovrik listens) it takes one request at a
// time, a byte, and answers a byte, '1' with a TCP socket connected to the server's port inside
// the box (SCM_RIGHTS) or '0' when the port does not answer.
inline constexpr std::string_view kServeBoxFlag = "--dovrik-serve";
inline constexpr std::string_view kDoorSocketName = "door";

// "<shell> --dovrik-bounded -- <argv>": runs argv bounded to kBoxProcesses, from inside a box's
// own user namespace, where the bound counts the box's processes alone. Set before the box is
// made, it would count every process of the user's.
inline constexpr std::string_view kBoundFlag = "--dovrik-bounded";

// Processes and threads one box's code may have at once, all of them together: enough for a
// parallel build or a browser under test, not for a fork bomb to take the machine.
inline constexpr long kBoxProcesses = 2048;

// How the shell says that it could not start a command, as its first output line, with this exit
// code: the command never ran, so what it "printed" is the box's failure, not the command's.
inline constexpr std::string_view kShellErrorPrefix = "dovrik command shell: ";
inline constexpr int kShellFailureExit = 126;

}  // namespace dovrik::agentbox
