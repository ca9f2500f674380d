#include "agentbox/agentbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <tuple>

#include "agentbox/command_shell_program.h"
#include "agentbox/egress_proxy.h"
#include "agentbox/git_config_view.h"
#include "agentbox/shell_names.h"
#include "agentbox/toolchain_masks.h"
#include "base/context.h"
#include "base/file.h"
#include "base/utf8.h"
#include "credentials/credentials.h"
#include "platform/process.h"

#include <fmt/format.h>

namespace dovrik::agentbox {

namespace fs = std::filesystem;

namespace {

// Variables that lead out of the box: the session bus and its keyring, an SSH agent, the display.
constexpr std::string_view kLeadsOut[] = {"DBUS_SESSION_BUS_ADDRESS",
                                          "DBUS_SYSTEM_BUS_ADDRESS",
                                          "GNOME_KEYRING_CONTROL",
                                          "SSH_AUTH_SOCK",
                                          "SSH_AGENT_PID",
                                          "GPG_AGENT_INFO",
                                          "DISPLAY",
                                          "WAYLAND_DISPLAY",
                                          "XAUTHORITY",
                                          "XDG_RUNTIME_DIR"};

// Where the agent is pointed for its configuration when the folder it would look in cannot be a
// mount point in the box: a folder of the box's own /tmp.
constexpr std::string_view kBoxConfigHome = "/tmp/.dovrik-config";

std::string Program(std::string_view name, std::string_view fallback) {
  auto found = platform::LookPath(name);
  return found ? *found : std::string(fallback);
}

std::string EnvDir(const char* name, std::string_view home_rel) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v == '/') return v;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return (fs::path(home) / home_rel).string();
}

bool Within(const std::string& p, const std::string& dir) {
  return p == dir || (dir == "/" ? p.starts_with("/") : p.starts_with(dir + "/"));
}

// The path with its links followed as far as it exists; itself when nothing of it does.
std::string RealPath(const std::string& p) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  return ec ? fs::path(p).lexically_normal().string() : real.string();
}

bool IsDir(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Where the agent finds its configuration in the box: where it looks for it, unless that folder is
// missing where the box's read-only system cannot take a mount point (outside the emptied home and
// the box's /tmp), and then a folder of the box's own /tmp that the agent is pointed at.
std::string AgentConfigInBox(const Layout& l) {
  const std::string& d = l.agent_config_dir;
  const bool home_emptied = !l.home.empty() && l.home != "/" && IsDir(l.home);
  if (d.empty() || IsDir(d) || Within(d, "/tmp") || (home_emptied && Within(d, l.home))) return d;
  return (fs::path(kBoxConfigHome) / "opencode").string();
}

// Toolchains and package caches under the home, read-only in the box: what builds read, without
// what signs in (credentials files live beside some of them, not inside these folders).
constexpr std::string_view kToolchainFolders[] = {
    ".cargo/bin",      ".cargo/registry", ".cargo/git",    ".rustup",    "go/pkg",
    ".local/bin",      ".local/lib",      ".nvm",          ".pyenv",     ".rbenv",
    ".sdkman",         ".bun/bin",        ".deno/bin",     ".volta",     ".gradle/caches",
    ".gradle/wrapper", ".m2/repository",  ".npm/_cacache", ".cache/pip", ".cache/go-build"};

// The repository's configuration as the box shows it, after the work folder's bind: the copy
// without its credentials, or nothing. A read-only file, so that no command writes it back.
void ShowGitConfig(const Layout& layout, std::vector<std::string>& out) {
  if (!IsFile(layout.git_config)) return;
  const std::string& view = IsFile(layout.git_config_view) ? layout.git_config_view : "/dev/null";
  out.insert(out.end(), {"--ro-bind", view, layout.git_config});
}

// A sandbox below the one this runs in: a user and a process namespace of its own, the system
// read-only, its own devices (read-only but for the devices themselves) and procfs. Its /dev/shm is
// the caller's to mount: memory, of the box's budget.
std::vector<std::string> BoxBelow() {
  return {Program("bwrap", "/usr/bin/bwrap"),
          "--unshare-user",
          "--unshare-pid",
          "--die-with-parent",
          "--ro-bind",
          "/",
          "/",
          "--dev",
          "/dev",
          "--remount-ro",
          "/dev",
          "--proc",
          "/proc"};
}

// The box's memory-backed folders share one budget: a quarter of the machine's memory, at most
// 2 GiB, so that a command filling them meets "No space left on device" rather than the machine
// running short. /tmp takes most of it; /dev/shm and what is written into the emptied home (the
// caches and logs tools keep there) an eighth each.
std::uint64_t BoxMemory() {
  constexpr std::uint64_t kMost = std::uint64_t{2} << 30;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return kMost;
  return std::min(kMost, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 4);
}
std::string TmpSize() { return std::to_string(BoxMemory() / 8 * 6); }
std::string ShmSize() { return std::to_string(BoxMemory() / 8); }
std::string HomeSize() { return std::to_string(BoxMemory() / 8); }

// The home emptied, then what may be seen of it bound back read-only.
void HideHome(const Layout& layout, std::vector<std::string>& out) {
  if (layout.home.empty() || layout.home == "/" || !IsDir(layout.home)) return;
  out.insert(out.end(), {"--size", HomeSize(), "--tmpfs", layout.home});
  for (const auto& d : layout.home_readable) {
    if (IsDir(d) || IsFile(d)) out.insert(out.end(), {"--ro-bind", d, d});
  }
}

// The session's runtime folders (its bus, keyring, agents): where the session says, and where
// systemd puts them.
std::vector<std::string> RuntimeDirs() {
  std::vector<std::string> out;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr && *v == '/') out.push_back(v);
  std::string fixed = fmt::format("/run/user/{}", ::getuid());
  if (out.empty() || out.front() != fixed) out.push_back(std::move(fixed));
  return out;
}

constexpr std::string_view kShellFolderPrefix = "dovrik-agent-shell-";
// A folder is made and then locked at once; one younger than this may be another process's
// between the two steps. Longer would keep what a run killed soon after its start left until some
// later start, and the window starts the next one within seconds.
constexpr auto kShellFolderSettle = std::chrono::seconds(5);
// Entries of the temporary folder looked at per start: a crowded one costs no more than this.
constexpr std::size_t kShellSweepEntries = 100'000;

// The folder's lock, taken without waiting; invalid when another process holds it.
base::OwnedFd LockFolder(const std::string& path) {
  base::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Valid() && ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) fd.Reset();
  return fd;
}

// Removes a shell folder of ours whole. What the agent made in it may be read-only (a package's
// folders of mode 0555): those are opened for us first, as only root removes through them as they
// are. Links are never followed.
void RemoveShellTree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ec) return;
  std::vector<fs::path> pending{dir};
  for (std::size_t n = 0; !pending.empty() && n < kShellSweepEntries; ++n) {
    fs::path d = std::move(pending.back());
    pending.pop_back();
    struct stat st {};
    if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    ::chmod(d.c_str(), 0700);
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) pending.push_back(it->path());
    }
  }
  fs::remove_all(dir, ec);
}

// Shell folders left by processes that were killed or crashed: each holds a copy of the shell
// program, and under a memory-backed /tmp it stays in memory until the machine restarts.
void RemoveLeftShells(const fs::path& tmp) {
  const auto settled = std::chrono::system_clock::now() - kShellFolderSettle;
  std::error_code ec;
  std::size_t seen = 0;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end && ++seen <= kShellSweepEntries;
       it.increment(ec)) {
    const std::string path = it->path().string();
    if (!it->path().filename().string().starts_with(kShellFolderPrefix)) continue;
    base::OwnedFd lock = LockFolder(path);
    struct stat st {};
    if (!lock.Valid() || ::fstat(lock.Get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (std::chrono::system_clock::from_time_t(st.st_mtime) > settled) continue;
    RemoveShellTree(path);
  }
}

// The box's outermost level (see the command shell): the work folder's credential files masked
// for every process of the box as they come.
std::vector<std::string> MaskingLevel(const Layout& layout, const std::string& shell,
                                      bool own_pids) {
  return {shell,
          std::string(kMaskBoxFlag),
          layout.work_folder,
          std::to_string(layout.masks_taken_ns),
          own_pids ? std::string(kOwnPidsArg) : std::string("shared-pids"),
          "--"};
}

// The command shell for the boxes of the folder's code that Dovrik starts itself, which keep
// their masks through it: one copy per process, in a folder held while the process runs, so that
// no later start takes it for one left over. "" when it cannot be written.
std::string FolderCodeShell() {
  static std::mutex mu;
  static std::string path;
  static base::OwnedFd held;
  std::lock_guard lock(mu);
  if (!path.empty()) return path;
  std::string tmpl =
      (fs::temp_directory_path() / fmt::format("{}XXXXXX", kShellFolderPrefix)).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  base::OwnedFd folder = LockFolder(tmpl);
  const fs::path program = fs::path(tmpl) / kShellProgramName;
  if (!folder.Valid() || !base::WriteFileAtomic(program, CommandShellProgram(), 0500)) {
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return "";
  }
  held = std::move(folder);
  path = program.string();
  return path;
}

}  // namespace

std::vector<std::string> AgentDirs() {
  std::vector<std::string> out;
  for (auto [var, rel] :
       {std::pair{"XDG_DATA_HOME", ".local/share"}, std::pair{"XDG_CACHE_HOME", ".cache"},
        std::pair{"XDG_STATE_HOME", ".local/state"}}) {
    std::string base = EnvDir(var, rel);
    if (!base.empty()) out.push_back((fs::path(base) / "opencode").string());
  }
  return out;
}

std::string AgentConfigDir() {
  std::string base = EnvDir("XDG_CONFIG_HOME", ".config");
  return base.empty() ? "" : (fs::path(base) / "opencode").string();
}

std::vector<std::string> AgentArgv(const Layout& layout, const std::vector<std::string>& argv) {
  // A process namespace with a procfs of its own comes from the box's outermost level: the one
  // bwrap mounts covers parts of itself, and a covered procfs cannot be mounted again in the
  // commands' boxes below. The command shell makes that level where it keeps late masks.
  std::vector<std::string> out =
      layout.shell_dir.empty() || layout.credentials_visible
          ? std::vector<std::string>{Program("unshare", "/usr/bin/unshare"),
                                     "--user",
                                     fmt::format("--map-user={}", ::getuid()),
                                     fmt::format("--map-group={}", ::getgid()),
                                     "--pid",
                                     "--fork",
                                     "--kill-child",
                                     "--mount-proc",
                                     "--"}
          : MaskingLevel(layout, (fs::path(layout.shell_dir) / kShellProgramName).string(), true);
  // The box's first process (bwrap's own) stays in that level's mount namespace, where Dovrik's
  // folders are not hidden; the box's user namespace lies below that level's, and no process may
  // look into one of a user namespace above its own (/proc/1/root, cwd).
  out.insert(out.end(), {Program("bwrap", "/usr/bin/bwrap"),
                         "--unshare-user",
                         "--die-with-parent",
                         "--ro-bind",
                         "/",
                         "/",
                         "--bind",
                         "/proc",
                         "/proc",
                         "--dev",
                         "/dev",
                         "--size",
                         ShmSize(),
                         "--tmpfs",
                         "/dev/shm",
                         "--remount-ro",
                         "/dev",
                         "--size",
                         TmpSize(),
                         "--tmpfs",
                         "/tmp"});
  auto add = [&out](std::initializer_list<std::string_view> args) {
    for (auto a : args) out.emplace_back(a);
  };
  HideHome(layout, out);
  for (const auto& f : layout.beside) {
    if (IsDir(f.host)) add({"--ro-bind", f.host, f.at});
  }
  // The agent's program is found where it lies, a private /tmp or not, and so is what a link to
  // it leads to: a link into a checkout under /tmp leads nowhere in the box's own /tmp.
  std::vector<std::string> command = argv;
  if (!command.empty() && command[0].find('/') != std::string::npos) {
    std::error_code ec;
    fs::path real = fs::canonical(command[0], ec);
    if (!ec) command[0] = real.string();
    std::string dir = fs::path(command[0]).parent_path().string();
    if (IsDir(dir)) add({"--ro-bind", dir, dir});
  }
  add({"--bind", layout.work_folder, layout.work_folder});
  for (const auto& d : layout.agent_dirs) {
    if (IsDir(d)) add({"--bind", d, d});
  }
  for (const auto& d : layout.hidden_dirs) {
    if (IsDir(d)) add({"--tmpfs", d});
  }
  // Dovrik's configuration for the agent, where the agent looks for its own.
  if (const std::string own = (fs::path(layout.agent_config_home) / "opencode").string(),
      in_box = AgentConfigInBox(layout);
      !layout.agent_config_home.empty() && !in_box.empty() && IsDir(own)) {
    add({"--ro-bind", own, in_box});
    if (in_box != layout.agent_config_dir) {
      add({"--setenv", "XDG_CONFIG_HOME", kBoxConfigHome});
    }
  }
  for (const auto& run : RuntimeDirs()) {
    if (IsDir(run)) add({"--tmpfs", run});
  }
  // Read-only and empty but for what the agent would otherwise write there first and the folders
  // kept of it. A folder of the box's own, so that the mount points of what is kept are made
  // whatever the folder holds; read-only only once they are.
  const std::string stand_in =
      layout.shell_dir.empty()
          ? ""
          : (fs::path(layout.shell_dir) / kStandInFolderName / ".gitignore").string();
  for (const auto& d : layout.emptied_dirs) {
    if (!IsDir(d)) continue;
    add({"--tmpfs", d});
    if (IsFile(stand_in)) add({"--ro-bind", stand_in, d + "/.gitignore"});
    for (const auto& k : layout.kept_in_emptied) {
      if (k.starts_with(d + "/") && IsDir(k)) add({"--ro-bind", k, k});
    }
    add({"--remount-ro", d});
  }
  for (const auto& f : layout.emptied_files) add({"--ro-bind", "/dev/null", f});
  // After the emptied folders: a file in one is gone, unless it came back with a kept folder.
  auto gone = [&layout](const std::string& path) {
    const std::string f = RealPath(path);
    auto in = [&f](const std::string& d) { return f.starts_with(d + "/"); };
    return std::any_of(layout.emptied_dirs.begin(), layout.emptied_dirs.end(), in) &&
           std::none_of(layout.kept_in_emptied.begin(), layout.kept_in_emptied.end(), in);
  };
  for (const auto* files : {&layout.hidden_files, &layout.masked_files}) {
    for (const auto& f : *files) {
      if (IsFile(f) && !gone(f)) add({"--ro-bind", "/dev/null", f});
    }
  }
  ShowGitConfig(layout, out);
  if (!layout.shell_dir.empty()) {
    add({"--ro-bind", layout.shell_dir, fs::path(kShellPath).parent_path().string()});
  }
  for (auto v : kLeadsOut) add({"--unsetenv", v});
  add({"--setenv", "SHELL", kShellPath, "--chdir", layout.work_folder, "--"});
  // The agent starts behind the command shell, which makes the box its commands share first.
  if (!layout.shell_dir.empty()) add({kShellPath, kStartBoxFlag, "--"});
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

std::vector<std::string> CommandBoxArgv(const Layout& layout) {
  const fs::path shell_home = fs::path(kShellPath).parent_path().parent_path();
  std::vector<std::string> out = BoxBelow();
  // A network namespace of its own keeps the host's abstract sockets (the display's, the session
  // bus's) out of reach; the box's first process forwards its proxy port to Dovrik's web proxy,
  // which listens in the shell folder bound below. The agent stays on the host's network: it
  // reaches Dovrik's relay on the host's loopback.
  out.insert(out.end(), {"--unshare-net", "--bind", "/tmp", "/tmp",
                         // The agent finds its shell under /tmp: a command that could move the
                         // shell's folder aside could put a shell of its own in its place, which
                         // the agent would run outside this box.
                         "--ro-bind", shell_home.string(), shell_home.string(), "--bind",
                         layout.work_folder, layout.work_folder,
                         // The agent's: the commands' memory counts against the one budget.
                         "--bind", "/dev/shm", "/dev/shm"});
  for (const auto& d : layout.agent_dirs) {
    out.insert(out.end(), {"--tmpfs", d});
  }
  if (const std::string in_box = AgentConfigInBox(layout); !in_box.empty()) {
    out.insert(out.end(), {"--tmpfs", in_box});
  }
  return out;
}

namespace {

// The folder's code in its box: what FolderCodeArgv says, with binds added after the rest and
// command run in dir.
std::vector<std::string> FolderCodeBox(const Layout& layout, const std::string& dir,
                                       std::initializer_list<std::string_view> binds,
                                       const std::vector<std::string>& command) {
  std::vector<std::string> out;
  if (!layout.credentials_visible) {
    // Not the agent's copy, which goes with the agent.
    const std::string shell = FolderCodeShell();
    if (shell.empty())
      return {"/bin/sh", "-c", "echo \"$0\" >&2; exit 126", std::string(kNoMasksText)};
    out = MaskingLevel(layout, shell, false);
  }
  for (auto& a : BoxBelow()) out.push_back(std::move(a));
  out.insert(out.end(), {"--unshare-net", "--size", TmpSize(), "--tmpfs", "/tmp", "--size",
                         ShmSize(), "--tmpfs", "/dev/shm"});
  auto add = [&out](std::initializer_list<std::string_view> args) {
    for (auto a : args) out.emplace_back(a);
  };
  HideHome(layout, out);
  add({"--bind", layout.work_folder, layout.work_folder});
  std::vector<std::string> hidden = layout.hidden_dirs;
  hidden.insert(hidden.end(), layout.agent_dirs.begin(), layout.agent_dirs.end());
  if (!layout.agent_config_dir.empty()) hidden.push_back(layout.agent_config_dir);
  for (auto& run : RuntimeDirs()) hidden.push_back(std::move(run));
  for (const auto& d : hidden) {
    if (IsDir(d)) add({"--tmpfs", d});
  }
  for (const auto* files : {&layout.hidden_files, &layout.masked_files}) {
    for (const auto& f : *files) {
      if (IsFile(f)) add({"--ro-bind", "/dev/null", f});
    }
  }
  ShowGitConfig(layout, out);
  add(binds);
  for (auto v : kLeadsOut) add({"--unsetenv", v});
  add({"--chdir", dir.empty() ? layout.work_folder : dir, "--"});
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

}  // namespace

std::vector<std::string> FolderCodeArgv(const Layout& layout, const std::vector<std::string>& argv,
                                        const std::string& dir) {
  // Bounded inside the box's own user namespace, so that the bound counts the box's processes
  // alone, not every process of the user's.
  std::vector<std::string> command = {Program("prlimit", "/usr/bin/prlimit"),
                                      fmt::format("--nproc={0}:{0}", kBoxProcesses), "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  return FolderCodeBox(layout, dir, {}, command);
}

std::vector<std::string> ServerArgv(const Layout& layout, const std::vector<std::string>& argv,
                                    const std::string& dir, const std::string& server_dir,
                                    std::uint16_t port) {
  const std::string inside = fs::path(kShellPath).parent_path().string();
  std::vector<std::string> command = {(fs::path(inside) / kShellProgramName).string(),
                                      std::string(kServeBoxFlag), std::to_string(port), "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  return FolderCodeBox(layout, dir, {"--ro-bind", server_dir, inside}, command);
}

base::Status PrepareShell(Layout& layout) {
  RemoveLeftShells(fs::temp_directory_path());
  for (const auto& d : layout.agent_dirs) {
    std::error_code ec;
    fs::create_directories(d, ec);
    if (ec) return base::Fail(base::Errorf("agent folder {}: {}", d, ec.message()));
  }
  std::string tmpl =
      (fs::temp_directory_path() / fmt::format("{}XXXXXX", kShellFolderPrefix)).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Fail(base::Errorf("agent shell folder: {}", std::strerror(errno)));
  }
  layout.shell_dir = tmpl;
  base::OwnedFd lock = LockFolder(tmpl);
  if (!lock.Valid()) {
    const int err = errno;
    RemoveShell(layout);
    return base::Fail(base::Errorf("agent shell folder lock: {}", std::strerror(err)));
  }
  layout.shell_lock = std::make_shared<const base::OwnedFd>(std::move(lock));
  std::string args;
  for (const auto& a : CommandBoxArgv(layout)) {
    args += a;
    args += '\0';
  }
  const fs::path stand_in = fs::path(tmpl) / kStandInFolderName;
  // Without it, the commands take no masks of their own.
  const std::string masks =
      layout.credentials_visible
          ? ""
          : fmt::format("{}\n{}\n", layout.masks_taken_ns, layout.work_folder);
  for (auto [name, data, mode] :
       {std::tuple{fs::path(kBoxArgsName), std::string_view(args), mode_t{0400}},
        std::tuple{fs::path(kMasksName), std::string_view(masks), mode_t{0400}},
        std::tuple{fs::path(kShellProgramName), CommandShellProgram(), mode_t{0500}},
        std::tuple{fs::path(kStandInFolderName) / ".gitignore", kAgentFolderGitignore,
                   mode_t{0400}}}) {
    auto made = base::EnsureDir((fs::path(tmpl) / name).parent_path(), 0700);
    auto w = made ? base::WriteFileAtomic(fs::path(tmpl) / name, data, mode) : made;
    if (!w) {
      RemoveShell(layout);
      return base::Fail(base::Wrapf(w.error(), "agent shell"));
    }
  }
  auto proxy = EgressProxy::Start(
      {.socket_path = (fs::path(tmpl) / kProxySocketName).string(),
       .reach = {.refused_ports = layout.refused_ports, .allowed = layout.reachable_local}});
  if (!proxy) {
    RemoveShell(layout);
    return base::Fail(base::Wrapf(proxy.error(), "agent shell"));
  }
  layout.proxy = std::move(*proxy);
  return base::Ok();
}

void RemoveShell(const Layout& layout) {
  if (layout.proxy) layout.proxy->Stop();
  if (layout.shell_dir.empty()) return;
  RemoveShellTree(layout.shell_dir);
}

base::Status Available() {
  static std::once_flag once;
  static base::Status answer = base::Ok();
  std::call_once(once, [] {
    auto bwrap = platform::LookPath("bwrap");
    if (!bwrap) {
      answer = base::Fail(base::Error("bwrap not found (Debian package bubblewrap)"));
      return;
    }
    Layout probe{.work_folder = "/"};
    platform::Command cmd{.argv = AgentArgv(probe, {"/bin/true"}),
                          .env = std::nullopt,
                          .dir = "/",
                          .output = platform::Output::kMerged};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto ran = platform::Run(ctx, cmd, 4096);
    cancel();
    if (!ran) {
      answer = base::Fail(ran.error());
    } else if (!ran->status.Success()) {
      answer = base::Fail(base::Errorf("{}: {}", ran->status.String(), base::TrimSpace(ran->out)));
    }
  });
  return answer;
}

std::vector<std::string> CredentialFiles(const std::string& work_folder,
                                         const CredentialScan& scan) {
  std::vector<std::string> out;
  ScanCredentialFiles(work_folder, scan, [&out](int, const char*, const std::string& path) {
    out.push_back(path);
    return true;
  });
  return out;
}

std::span<const std::string_view> ToolchainFolders() { return kToolchainFolders; }

namespace {

// What the agent takes configuration from in dir: its configuration files, and its .opencode and
// .agents folders (the latter the work folder's own but for above it), each where its links lead,
// since the mount lands there too.
void EmptyConfigurationIn(const fs::path& dir, bool work_level, const std::string& work_real,
                          Layout& l) {
  auto push = [](std::vector<std::string>& v, std::string p) {
    if (std::find(v.begin(), v.end(), p) == v.end()) v.push_back(std::move(p));
  };
  std::error_code ec;
  for (const char* name : {"opencode.json", "opencode.jsonc"}) {
    if (fs::is_regular_file(dir / name, ec)) push(l.emptied_files, RealPath((dir / name).string()));
  }
  for (const char* name : {".opencode", ".agents"}) {
    if (work_level && std::string_view(name) == ".agents") continue;
    if (!fs::is_directory(dir / name, ec)) continue;
    const std::string real = RealPath((dir / name).string());
    // A folder the work folder lies in is not emptied over it.
    if (Within(work_real, real) || real == "/") continue;
    push(l.emptied_dirs, real);
    if (!work_level) continue;
    for (const char* skills : {"skills", "skill"}) {
      // Kept only where it stays inside the work folder: a link out of it would show the box
      // what it leads to.
      const std::string kept = RealPath((dir / name / skills).string());
      if (Within(kept, work_real) && kept == real + "/" + skills) push(l.kept_in_emptied, kept);
    }
  }
}

}  // namespace

// The agent's server reads these in the folder it works in and in every folder above it up to the
// top of the repository git shows it in the box, or up to / when git cannot open one there (a
// worktree or a separate git folder whose repository the box hides, a .git naming a missing
// folder). What git says is not relied on: every folder up to / is emptied, as written and where
// its links lead (the agent works in the real folder). Of the work folder's own .opencode its
// skills stay; nothing above it configures the agent.
void EmptyProjectConfiguration(const std::string& work_folder, Layout& l) {
  const std::string work_real = RealPath(work_folder);
  for (const fs::path& start : {fs::path(work_folder).lexically_normal(), fs::path(work_real)}) {
    fs::path dir = start;
    for (int depth = 0; depth < 256 && !dir.empty(); ++depth) {
      EmptyConfigurationIn(dir, depth == 0, work_real, l);
      if (dir == dir.root_path()) break;
      dir = dir.parent_path();
    }
  }
}

namespace {

// A folder the user lets the agent read as written in the settings: absolute or under the home.
fs::path ReadableFolderPath(const std::string& folder) {
  const char* home = std::getenv("HOME");
  if (folder.starts_with("~/") && home != nullptr && *home == '/') {
    return fs::path(home) / folder.substr(2);
  }
  return fs::path(folder);
}

}  // namespace

std::string ReadableFolderRefusal(const std::string& folder, const std::string& config_dir,
                                  const std::string& agent_config_home) {
  const fs::path p = ReadableFolderPath(folder);
  if (!p.is_absolute()) {
    return fmt::format(
        "에이전트가 읽을 수 있는 폴더로 둘 수 없어요: {} — / 나 ~/ 로 시작하는 "
        "경로로 적어 주세요",
        folder);
  }
  // Dovrik's and the agent's own folders, as their links lead: no folder the agent may read
  // lies in one or holds one (as / and the home do), whatever its path.
  std::vector<std::string> own;
  for (const auto& d : {config_dir, agent_config_home, AgentConfigDir()}) {
    if (!d.empty()) own.push_back(RealPath(d));
  }
  for (const auto& d : AgentDirs()) own.push_back(RealPath(d));
  const std::string real = RealPath(p.string());
  for (const auto& d : own) {
    if (Within(real, d)) {
      return fmt::format(
          "에이전트가 읽을 수 있는 폴더로 둘 수 없어요: {} — 도브릭이나 코딩 "
          "에이전트의 설정·데이터 폴더({}) 안이에요",
          folder, d);
    }
    if (Within(d, real)) {
      return fmt::format(
          "에이전트가 읽을 수 있는 폴더로 둘 수 없어요: {} — 도브릭이나 코딩 "
          "에이전트의 설정·데이터 폴더({})가 들어 있는 폴더예요",
          folder, d);
    }
  }
  return "";
}

Layout ForWorkFolder(const std::string& work_folder, const std::string& config_dir,
                     const std::string& start_dir, bool credentials_visible,
                     const std::string& agent_config_home,
                     const std::vector<std::string>& readable) {
  Layout l{.work_folder = work_folder,
           .agent_dirs = AgentDirs(),
           .agent_config_home = agent_config_home,
           .agent_config_dir = AgentConfigDir()};
  if (!config_dir.empty()) l.hidden_dirs.push_back(config_dir);
  if (!start_dir.empty()) l.hidden_files.push_back((fs::path(start_dir) / ".env").string());
  l.credentials_visible = credentials_visible;
  if (!credentials_visible) {
    // Taken before the walk: a file changed while it runs is judged again by each command.
    l.masks_taken_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    l.masked_files = CredentialFiles(work_folder);
  }
  EmptyProjectConfiguration(work_folder, l);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    l.home = fs::path(home).lexically_normal().string();
    while (l.home.size() > 1 && l.home.back() == '/') l.home.pop_back();
    for (const char* name : {".opencode", ".agents"}) {
      l.emptied_dirs.push_back((fs::path(l.home) / name).string());
    }
    for (auto rel : kToolchainFolders) l.home_readable.push_back((fs::path(l.home) / rel).string());
    // What the walk could not look at whole is not bound back: it may hold a token.
    ToolchainMasks masks = FindToolchainMasks(l.home_readable);
    std::erase_if(l.home_readable, [&masks](const std::string& d) {
      return std::find(masks.unwalked.begin(), masks.unwalked.end(), d) != masks.unwalked.end();
    });
    l.hidden_files.insert(l.hidden_files.end(), masks.files.begin(), masks.files.end());
  }
  l.git_config = RepositoryConfigFile(work_folder);
  if (IsFile(l.git_config) && !config_dir.empty()) {
    l.git_config_view = WriteGitConfigView(l.git_config, (fs::path(config_dir) / "box").string());
  }
  for (const auto& r : readable) {
    const fs::path p = ReadableFolderPath(r);
    if (p.is_absolute() && ReadableFolderRefusal(r, config_dir, agent_config_home).empty()) {
      l.home_readable.push_back(p.lexically_normal().string());
    }
  }
  return l;
}

}  // namespace dovrik::agentbox
