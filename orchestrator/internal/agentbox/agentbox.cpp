#include "agentbox/agentbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <tuple>

#include "agentbox/command_shell_program.h"
#include "agentbox/shell_names.h"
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

bool Exists(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::lstat(p.c_str(), &st) == 0;
}

bool IsDir(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string RuntimeDir() { return fmt::format("/run/user/{}", ::getuid()); }

bool AgentConfigName(std::string_view name) {
  return name == "opencode.json" || name == "opencode.jsonc";
}

constexpr std::string_view kShellFolderPrefix = "dovrik-agent-shell-";
// A folder is made and then locked; one younger than this may be another process's between the
// two steps.
constexpr auto kShellFolderSettle = std::chrono::minutes(10);
// Entries of the temporary folder looked at per start: a crowded one costs no more than this.
constexpr std::size_t kShellSweepEntries = 100'000;

// The folder's lock, taken without waiting; invalid when another process holds it.
base::OwnedFd LockFolder(const std::string& path) {
  base::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Valid() && ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) fd.Reset();
  return fd;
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
    std::error_code rm;
    fs::remove_all(path, rm);
  }
}

}  // namespace

std::vector<std::string> AgentDirs() {
  std::vector<std::string> out;
  for (auto [var, rel] :
       {std::pair{"XDG_DATA_HOME", ".local/share"}, std::pair{"XDG_CONFIG_HOME", ".config"},
        std::pair{"XDG_CACHE_HOME", ".cache"}, std::pair{"XDG_STATE_HOME", ".local/state"}}) {
    std::string base = EnvDir(var, rel);
    if (!base.empty()) out.push_back((fs::path(base) / "opencode").string());
  }
  return out;
}

std::vector<std::string> AgentArgv(const Layout& layout, const std::vector<std::string>& argv) {
  // A process namespace with a procfs of its own comes from unshare: the one bwrap mounts covers
  // parts of itself, and a covered procfs cannot be mounted again in the commands' boxes below.
  std::vector<std::string> out = {Program("unshare", "/usr/bin/unshare"),
                                  "--user",
                                  fmt::format("--map-user={}", ::getuid()),
                                  fmt::format("--map-group={}", ::getgid()),
                                  "--pid",
                                  "--fork",
                                  "--kill-child",
                                  "--mount-proc",
                                  "--",
                                  Program("bwrap", "/usr/bin/bwrap"),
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
                                  "--tmpfs",
                                  "/tmp"};
  auto add = [&out](std::initializer_list<std::string_view> args) {
    for (auto a : args) out.emplace_back(a);
  };
  // The agent's program is found where it lies, a private /tmp or not.
  if (!argv.empty() && argv[0].find('/') != std::string::npos) {
    std::string dir = fs::path(argv[0]).parent_path().string();
    if (IsDir(dir)) add({"--ro-bind", dir, dir});
  }
  add({"--bind", layout.work_folder, layout.work_folder});
  for (const auto& d : layout.agent_dirs) {
    if (IsDir(d)) add({"--bind", d, d});
  }
  for (const auto& d : layout.hidden_dirs) {
    if (IsDir(d)) add({"--tmpfs", d});
  }
  if (std::string run = RuntimeDir(); IsDir(run)) add({"--tmpfs", run});
  for (const auto* files : {&layout.hidden_files, &layout.masked_files}) {
    for (const auto& f : *files) {
      if (IsFile(f)) add({"--ro-bind", "/dev/null", f});
    }
  }
  if (!layout.shell_dir.empty()) {
    add({"--ro-bind", layout.shell_dir, fs::path(kShellPath).parent_path().string()});
  }
  for (auto v : kLeadsOut) add({"--unsetenv", v});
  add({"--setenv", "SHELL", kShellPath, "--chdir", layout.work_folder, "--"});
  // The agent starts behind the command shell, which makes the box its commands share first.
  if (!layout.shell_dir.empty()) add({kShellPath, kStartBoxFlag, "--"});
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<std::string> CommandBoxArgv(const Layout& layout) {
  const fs::path shell_home = fs::path(kShellPath).parent_path().parent_path();
  std::vector<std::string> out = {Program("bwrap", "/usr/bin/bwrap"), "--unshare-user",
                                  "--unshare-pid", "--die-with-parent", "--ro-bind", "/", "/",
                                  "--dev", "/dev", "--proc", "/proc", "--bind", "/tmp", "/tmp",
                                  // The agent finds its shell under /tmp: a command that could
                                  // move the shell's folder aside could put a shell of its own
                                  // in its place, which the agent would run outside this box.
                                  "--ro-bind", shell_home.string(), shell_home.string(), "--bind",
                                  layout.work_folder, layout.work_folder};
  for (const auto& d : layout.agent_dirs) {
    out.insert(out.end(), {"--tmpfs", d});
  }
  std::vector<std::string> masks = layout.agent_only_files;
  for (const auto& name : {"opencode.json", "opencode.jsonc"}) {
    std::string p = (fs::path(layout.work_folder) / name).string();
    if (IsFile(p) && std::find(masks.begin(), masks.end(), p) == masks.end()) masks.push_back(p);
  }
  for (const auto& f : masks) {
    if (IsFile(f)) out.insert(out.end(), {"--ro-bind", "/dev/null", f});
  }
  return out;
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
  for (auto [name, data, mode] :
       {std::tuple{kBoxArgsName, std::string_view(args), mode_t{0400}},
        std::tuple{kShellProgramName, CommandShellProgram(), mode_t{0500}}}) {
    if (auto w = base::WriteFileAtomic(fs::path(tmpl) / name, data, mode); !w) {
      RemoveShell(layout);
      return base::Fail(base::Wrapf(w.error(), "agent shell"));
    }
  }
  return base::Ok();
}

void RemoveShell(const Layout& layout) {
  if (layout.shell_dir.empty()) return;
  std::error_code ec;
  fs::remove_all(layout.shell_dir, ec);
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

std::vector<std::string> CredentialFiles(const std::string& work_folder, ScanLimits limits) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(work_folder, fs::directory_options::skip_permission_denied,
                                      ec);
  if (ec) return out;
  std::size_t entries = 0;
  std::size_t content_read = 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || ++entries > limits.max_entries) break;
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (it->is_symlink(ec)) continue;
    if (it->is_directory(ec)) {
      if (name == ".git") it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec) || AgentConfigName(name)) continue;
    std::string rel = p.lexically_relative(work_folder).generic_string();
    bool secret = credentials::CredentialName(rel);
    if (!secret && content_read < limits.max_content_bytes) {
      content_read += std::min<std::uintmax_t>(it->file_size(ec), credentials::kCredentialScanMax);
      secret = credentials::CredentialFileContent(p.string());
    }
    if (secret) out.push_back(p.string());
  }
  return out;
}

Layout ForWorkFolder(const std::string& work_folder, const std::string& config_dir,
                     const std::string& start_dir, bool credentials_visible) {
  Layout l{.work_folder = work_folder, .agent_dirs = AgentDirs()};
  if (!config_dir.empty()) l.hidden_dirs.push_back(config_dir);
  if (!start_dir.empty()) l.hidden_files.push_back((fs::path(start_dir) / ".env").string());
  if (!credentials_visible) l.masked_files = CredentialFiles(work_folder);
  l.agent_only_files = AgentOnlyFiles(work_folder);
  return l;
}

std::vector<std::string> AgentOnlyFiles(const std::string& work_folder) {
  std::vector<std::string> out;
  for (const auto& name : {"opencode.json", "opencode.jsonc"}) {
    std::string p = (fs::path(work_folder) / name).string();
    if (Exists(p)) out.push_back(p);
  }
  return out;
}

}  // namespace dovrik::agentbox
