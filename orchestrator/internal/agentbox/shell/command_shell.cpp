// The coding agent's shell. The agent runs each of its commands through it, and it runs the
// command in the command box: a bubblewrap sandbox inside the agent's that sees neither the
// agent's processes nor its password nor its data folders. The box is made once, when the agent
// starts, and each command joins its namespaces, which costs a fork where a sandbox of its own
// cost a dozen mounts and two namespaces made and torn down. A command that cannot join the box
// gets a sandbox of its own, made with the same command line.
//
// Each command masks the work folder's credential files present when it starts, in a mount
// namespace of its own: the masks taken when the agent started hold the files of that moment, and
// a .env saved again since (a new file renamed over the old) or a key added is another file.
//
// A program of its own, static and small, so that its start adds little to each command; of
// Dovrik's it links only the credential rules and the walk that finds their files.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/nsfs.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agentbox/credential_scan.h"
#include "agentbox/shell_names.h"
#include "credentials/credentials.h"

extern char** environ;

namespace {

using namespace dovrik::agentbox;

// The network namespace keeps the host's abstract sockets (the display's, the session bus's) out of
// the commands' reach.
constexpr const char* kNamespaces[] = {"user", "mnt", "pid", "net"};
constexpr int kNamespaceCount = 4;
constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

volatile sig_atomic_t g_command_pid = 0;

// Bytes each command reads in all to judge by content the files changed since the agent's masks
// were taken; names are judged for every file whatever this.
constexpr std::size_t kLateContentBytes = std::size_t{32} << 20;

constexpr rlim_t kCommandProcesses = kBoxProcesses;

void BoundProcesses() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kCommandProcesses) {
    limit.rlim_cur = kCommandProcesses;
  }
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > kCommandProcesses) {
    limit.rlim_max = kCommandProcesses;
  }
  ::setrlimit(RLIMIT_NPROC, &limit);
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "%.*s%s: %s\n", static_cast<int>(kShellErrorPrefix.size()),
               kShellErrorPrefix.data(), what, std::strerror(errno));
  _exit(kShellFailureExit);
}

std::string SelfDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) Die("own path");
  std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

bool Named(const char* entry, std::string_view name) {
  return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

// Where the commands' web clients find their way out, and what they reach without it: servers a
// command starts in the box listen on the box's own loopback.
constexpr const char* kProxyVars[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                      "http_proxy", "https_proxy", "all_proxy"};
constexpr const char* kNoProxyVars[] = {"NO_PROXY", "no_proxy"};
constexpr const char kNoProxy[] = "localhost,127.0.0.1,::1";

// The environment the agent gave, less its password and the box's address, with the box's proxy
// in place of any the agent had: no other is reachable from the box.
std::vector<char*> CommandEnv() {
  static std::vector<std::string> proxy = [] {
    std::vector<std::string> out;
    const std::string url = "http://127.0.0.1:" + std::to_string(kBoxProxyPort);
    for (const char* v : kProxyVars) out.push_back(std::string(v) + "=" + url);
    for (const char* v : kNoProxyVars) out.push_back(std::string(v) + "=" + kNoProxy);
    return out;
  }();
  std::vector<char*> out;
  for (char** e = environ; *e != nullptr; ++e) {
    bool drop = Named(*e, kBoxVar);
    for (auto v : kPasswordVars) drop = drop || Named(*e, v);
    for (const char* v : kProxyVars) drop = drop || Named(*e, v);
    for (const char* v : kNoProxyVars) drop = drop || Named(*e, v);
    if (!drop) out.push_back(*e);
  }
  for (auto& v : proxy) out.push_back(v.data());
  out.push_back(nullptr);
  return out;
}

// Wipes the password's value from this process's memory, where the environment it started with
// lies: from the fork to the command's start, the command box's other processes could read that
// memory (/proc/<pid>/environ).
void ForgetPassword() {
  for (char** e = environ; *e != nullptr; ++e) {
    for (auto v : kPasswordVars) {
      if (Named(*e, v)) {
        char* value = *e + v.size() + 1;
        std::memset(value, 0, std::strlen(value));
      }
    }
  }
}

// A file the orchestrator wrote beside this program, whole and at most about `cap` bytes; false
// when it is not there, and the command dies over anything else.
bool ReadBeside(const std::string& dir, std::string_view name, std::size_t cap, const char* what,
                std::string& text) {
  int fd = ::open((dir + "/" + std::string(name)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    Die(what);
  }
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() > cap) Die(what);
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// The box's bubblewrap command line, written by the orchestrator beside this program.
std::vector<std::string> BoxArgs(const std::string& dir) {
  std::string text;
  if (!ReadBeside(dir, kBoxArgsName, std::size_t{1} << 22, "box command line", text)) {
    Die("box command line");
  }
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (out.empty()) Die("empty box command line");
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

const char* Shell() { return ::access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh"; }

std::string WorkingDir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) Die("working folder");
  return buf;
}

struct BoxAddress {
  long pid = 0;
  unsigned long long inodes[kNamespaceCount] = {};
};

bool ParseAddress(const char* text, BoxAddress& out) {
  return text != nullptr &&
         std::sscanf(text, "%ld:%llu:%llu:%llu:%llu", &out.pid, &out.inodes[0], &out.inodes[1],
                     &out.inodes[2], &out.inodes[3]) == kNamespaceCount + 1 &&
         out.pid > 0;
}

unsigned long long NamespaceInode(const std::string& proc_dir, const char* ns) {
  struct stat st {};
  return ::stat((proc_dir + "/ns/" + ns).c_str(), &st) == 0 ? st.st_ino : 0;
}

// Opens the box's namespaces, but only while its process is still the box's: a pid freed by a box
// that ended may name one of the agent's own processes, whose namespaces are the agent's.
bool OpenBox(const BoxAddress& box, int (&fds)[kNamespaceCount]) {
  const std::string proc = "/proc/" + std::to_string(box.pid);
  bool ok = true;
  for (int i = 0; i < kNamespaceCount; ++i) {
    fds[i] = ::open((proc + "/ns/" + kNamespaces[i]).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ok = ok && fds[i] >= 0 && ::fstat(fds[i], &st) == 0 && st.st_ino == box.inodes[i] &&
         st.st_ino != NamespaceInode("/proc/self", kNamespaces[i]);
  }
  if (!ok) {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  return ok;
}

void Forward(int sig) {
  if (g_command_pid > 0) ::kill(g_command_pid, sig);
}

// Waits for the child with the forwarded signals passed on to it; they are blocked (old holds the
// mask before) from before the fork, so none is lost in between.
int WaitForwarding(pid_t pid, const sigset_t& old) {
  g_command_pid = pid;
  struct sigaction sa {};
  sa.sa_handler = Forward;
  for (int sig : kForwarded) ::sigaction(sig, &sa, nullptr);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) Die("wait");
  }
  return status;
}

// The exit status a shell answers for a child: its code, or 128 and the signal that ended it.
int ExitAs(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Forks with the forwarded signals blocked until the parent is ready to pass them on (old holds
// the mask to give WaitForwarding); the child gets its mask back at once.
pid_t ForkForwarding(sigset_t& old) {
  sigset_t forwarded;
  sigemptyset(&forwarded);
  for (int sig : kForwarded) sigaddset(&forwarded, sig);
  sigprocmask(SIG_BLOCK, &forwarded, &old);
  pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) sigprocmask(SIG_SETMASK, &old, nullptr);
  return pid;
}

void DropCapabilities() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[2] = {};
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  if (::syscall(SYS_capset, &header, data) != 0) Die("capabilities");
}

// Joins the box's namespaces. For an ordinary user bubblewrap makes the box in two user
// namespaces: one where the user is root, to mount the box's devices, and one below it where the
// box's processes run as the user. The box's mount, process and network namespaces belong to the
// upper one, so they are joined from there, and the lower one last. For root there is one user
// namespace, which owns the others and is joined first. Nothing is changed when the first step
// fails: the command then gets a box of its own.
bool JoinBox(int (&fds)[kNamespaceCount]) {
  int upper = ::ioctl(fds[0], NS_GET_PARENT);
  struct stat st {};
  if (upper >= 0 &&
      (::fstat(upper, &st) != 0 || st.st_ino == NamespaceInode("/proc/self", "user"))) {
    ::close(upper);
    upper = -1;
  }
  int order[5][2] = {{fds[0], CLONE_NEWUSER},
                     {fds[1], CLONE_NEWNS},
                     {fds[2], CLONE_NEWPID},
                     {fds[3], CLONE_NEWNET}};
  int steps = 4;
  if (upper >= 0) {
    int nested[5][2] = {{upper, CLONE_NEWUSER},
                        {fds[1], CLONE_NEWNS},
                        {fds[2], CLONE_NEWPID},
                        {fds[3], CLONE_NEWNET},
                        {fds[0], CLONE_NEWUSER}};
    std::memcpy(order, nested, sizeof order);
    steps = 5;
  }
  for (int i = 0; i < steps; ++i) {
    if (::setns(order[i][0], order[i][1]) != 0) {
      if (i > 0) Die("join the command box");
      if (upper >= 0) ::close(upper);
      for (int fd : fds) ::close(fd);
      return false;
    }
  }
  if (upper >= 0) ::close(upper);
  for (int fd : fds) ::close(fd);
  return true;
}

// What each command masks (see kMasksName); off when the user lets the agent use the work
// folder's credential files.
struct LateMasks {
  bool on = false;
  long long since_ns = 0;
  std::string folder;
};

LateMasks ReadMasks(const std::string& dir) {
  LateMasks out;
  std::string text;
  if (!ReadBeside(dir, kMasksName, 65536, "masks", text) || text.empty()) return out;
  std::size_t line = text.find('\n');
  std::size_t end = line == std::string::npos ? line : text.find('\n', line + 1);
  char* after = nullptr;
  out.since_ns = std::strtoll(text.c_str(), &after, 10);
  if (end == std::string::npos || after != text.c_str() + line || text[line + 1] != '/') {
    errno = EINVAL;
    Die("masks");
  }
  out.folder = text.substr(line + 1, end - line - 1);
  out.on = true;
  return out;
}

// A command runs only with every credential file masked: a walk cut short refuses it.
[[noreturn]] void RefuseUnmasked(const std::string& why) {
  std::fprintf(stderr,
               "%.*sthe work folder's credential files could not all be masked, so the command did "
               "not run (%s)\n",
               static_cast<int>(kShellErrorPrefix.size()), kShellErrorPrefix.data(), why.c_str());
  _exit(kShellFailureExit);
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool MaskFromIndex(const LateMasks& masks, const CredentialFound& mask);

// Masks files as the box masks them: /dev/null bound read-only and without devices, so that
// opening one answers "Permission denied". Each file is reached by a handle, never by its path
// again, so a link put in its way meanwhile leads nowhere else. A file masked already (what lies
// there is /dev/null) is left as it is.
class NullMasks {
 public:
  NullMasks() {
    null_ = ::open("/dev/null", O_PATH | O_CLOEXEC);
    struct statvfs sv {};
    if (null_ < 0 || ::fstatvfs(null_, &sv) != 0) Die("/dev/null");
    // A mount's time flags cannot change below the namespace that made it: they are kept as they
    // are.
    flags_ = MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;
    flags_ |= (sv.f_flag & ST_NOATIME) != 0    ? MS_NOATIME
              : (sv.f_flag & ST_RELATIME) != 0 ? MS_RELATIME
                                               : MS_STRICTATIME;
    if ((sv.f_flag & ST_NODIRATIME) != 0) flags_ |= MS_NODIRATIME;
  }
  ~NullMasks() { ::close(null_); }
  NullMasks(const NullMasks&) = delete;
  NullMasks& operator=(const NullMasks&) = delete;

  // False, with why in failed, when a file that is there could not be masked.
  bool Mask(int dir_fd, const char* name, const std::string& path) {
    int file = ::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) return errno == ENOENT;  // gone since: nothing to mask
    struct stat st {};
    if (::fstat(file, &st) == 0 && S_ISREG(st.st_mode)) {
      // Made whole before it is put in place: a mount's flags changed later reach no copy of it
      // that the namespaces below were given.
      int tree = ::open_tree(null_, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH);
      struct mount_attr attr {};
      attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC;
      const bool placed =
          tree >= 0 && ::mount_setattr(tree, "", AT_EMPTY_PATH, &attr, sizeof attr) == 0 &&
          ::move_mount(tree, "", file, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) == 0;
      const int err = errno;
      if (tree >= 0) ::close(tree);
      if (placed || err != ENOSYS) {
        ::close(file);
        if (!placed) failed = path + ": " + std::strerror(err);
        return placed;
      }
    }
    bool ok = ::fstat(file, &st) == 0 &&
              (!S_ISREG(st.st_mode) || ::mount(FdPath(null_).c_str(), FdPath(file).c_str(), nullptr,
                                               MS_BIND, nullptr) == 0);
    ::close(file);
    if (ok && S_ISREG(st.st_mode)) {
      int top = ::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
      ok = top >= 0 && ::mount(nullptr, FdPath(top).c_str(), nullptr, flags_, nullptr) == 0;
      if (top >= 0) ::close(top);
    }
    if (!ok) failed = path + ": " + std::strerror(errno);
    return ok;
  }

  std::string failed;

 private:
  int null_ = -1;
  unsigned long flags_ = 0;
};

// Masks the file at rel under the folder open at root, its folders reached without following a
// link; false when it is there and could not be masked.
bool MaskRelative(int root, const std::string& rel, const std::string& folder,
                  const CredentialFound& mask) {
  const std::size_t slash = rel.rfind('/');
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  int dir = -1;
  if (slash == std::string::npos) {
    dir = ::dup(root);
  } else {
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string parent = rel.substr(0, slash);
    dir = static_cast<int>(::syscall(SYS_openat2, root, parent.c_str(), &how, sizeof how));
  }
  if (dir < 0) {
    // Gone since, or a link put in its place: nothing there to mask.
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EXDEV;
  }
  const bool ok = mask(dir, name.c_str(), folder + "/" + rel);
  ::close(dir);
  return ok;
}

// Gives this process a mount namespace of its own, below the box's, in which the work folder's
// credential files present now are masked as the box masks them. Needs the powers the join gave,
// so it comes before they are dropped.
void MaskInOwnNamespace(const LateMasks& masks) {
  if (::unshare(CLONE_NEWNS) != 0) Die("own mount namespace");
  // The box's namespace keeps none of this command's masks.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) Die("own mount namespace");
  NullMasks nulls;
  auto mask = [&nulls](int dir_fd, const char* name, const std::string& path) {
    return nulls.Mask(dir_fd, name, path);
  };
  std::string why;
  if (!MaskFromIndex(masks, mask) && nulls.failed.empty()) {
    why = ScanCredentialFiles(
        masks.folder, {.content_since_ns = masks.since_ns, .max_content_bytes = kLateContentBytes},
        mask);
  }
  if (!why.empty() || !nulls.failed.empty()) {
    RefuseUnmasked(nulls.failed.empty() ? why : nulls.failed);
  }
}

// The box's holding process keeps an index of the work folder's credential files, so that a
// command of a large folder need not walk it: inotify tells it of every entry made, renamed,
// written or removed, and it judges those (content included) once, as they come. A command asks it
// through a socket only a process with the box's powers can take from it (pidfd_getfd on a process
// no command may trace); before answering, the holder reads every event already queued, and the
// kernel queues an event before the change that caused it returns, so a file made before the
// command started is in the answer. Whatever the index cannot vouch for (a folder it cannot watch,
// no more watches to be had) makes it answer that it cannot, and the command walks the folder
// itself.

// Process 2 of the box is its holder (process 1 is bubblewrap's): the box ends with it, so no
// other process can ever be number 2 while the box stands.
constexpr pid_t kHolderPid = 2;
constexpr std::uint32_t kWatched =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY | IN_ONLYDIR;
// How long a command waits for the index (the holder walks the folder once when the agent starts)
// before walking the folder itself, and the most it takes of the answer.
constexpr int kIndexWaitMs = 30'000;
constexpr std::size_t kIndexAnswerMost = std::size_t{64} << 20;

class MaskIndex {
 public:
  explicit MaskIndex(const LateMasks& masks) : masks_(masks) {}

  int Fd() const { return inotify_; }

  // Reads the queued events; a queue that overflowed takes a new walk.
  void Drain() {
    alignas(struct inotify_event) char buf[65536];
    for (;;) {
      ssize_t n = ::read(inotify_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + ev->len;
        Event(*ev);
      }
    }
    if (overflowed_ || inotify_ < 0) Rebuild();
  }

  void Rebuild() {
    overflowed_ = false;
    if (inotify_ >= 0) ::close(inotify_);
    dirs_.clear();
    creds_.clear();
    dirty_.clear();
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    complete_ = inotify_ >= 0 && Walk("", masks_.since_ns);
  }

  // "ok <count>\n" and the files' paths relative to the work folder, each ended by NUL; "no\n"
  // when the index cannot vouch for them. The count tells a whole answer from one cut short.
  std::string Answer() {
    Drain();
    JudgeDirty();
    if (!complete_) return "no\n";
    std::string out = "ok " + std::to_string(creds_.size()) + "\n";
    for (const auto& rel : creds_) out.append(rel).append(1, '\0');
    return out;
  }

  // Judges the files written to since they were last judged.
  void JudgeDirty() {
    const std::set<std::string> dirty = std::move(dirty_);
    dirty_.clear();
    for (const auto& rel : dirty) Judge(rel);
  }
  bool HasDirty() const { return !dirty_.empty(); }

  // The credential files known, relative to the work folder; a file masked already (what lies
  // there is /dev/null) is not among them.
  const std::set<std::string>& Credentials() const { return creds_; }

 private:
  bool Walk(const std::string& rel, long long since) {
    const std::string root = rel.empty() ? masks_.folder : masks_.folder + "/" + rel;
    const std::size_t cut = masks_.folder.size() + 1;
    std::string why = ScanCredentialFiles(
        root, {.content_since_ns = since},
        [&](int, const char*, const std::string& path) {
          creds_.insert(path.substr(cut));
          return true;
        },
        rel,
        [&](int fd, const std::string& dir_rel) {
          int wd = ::inotify_add_watch(inotify_, FdPath(fd).c_str(), kWatched);
          if (wd < 0) return false;
          dirs_[wd] = dir_rel;
          return true;
        });
    return why.empty();
  }

  void Event(const struct inotify_event& ev) {
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
      overflowed_ = true;
      return;
    }
    auto it = dirs_.find(ev.wd);
    if ((ev.mask & IN_IGNORED) != 0) {
      if (it != dirs_.end()) dirs_.erase(it);
      return;
    }
    if (it == dirs_.end() || ev.len == 0) return;
    const std::string rel = it->second.empty() ? std::string(ev.name) : it->second + "/" + ev.name;
    if ((ev.mask & IN_ISDIR) != 0) {
      if ((ev.mask & (IN_MOVED_FROM | IN_DELETE)) != 0) Forget(rel);
      // A folder come into the tree is new to it: every file of it is judged by content too.
      if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && std::strcmp(ev.name, ".git") != 0 &&
          !Walk(rel, 0)) {
        complete_ = false;
      }
      return;
    }
    if ((ev.mask & (IN_MOVED_FROM | IN_DELETE)) != 0) {
      creds_.erase(rel);
      dirty_.erase(rel);
    } else if ((ev.mask & IN_MODIFY) != 0) {
      dirty_.insert(rel);  // judged when asked: a file still being written has more to come
    } else if ((ev.mask & (IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE)) != 0) {
      Judge(rel);
    }
  }

  // A file the holder cannot look at, but a command could (one of the user's, made unreadable),
  // leaves the index unable to vouch for the folder: from then on each command walks it itself.
  void Judge(const std::string& rel) {
    const std::string path = masks_.folder + "/" + rel;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) complete_ = false;
      creds_.erase(rel);
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      creds_.erase(rel);
    } else if (dovrik::credentials::CredentialName(rel)) {
      creds_.insert(rel);
    } else if (::access(path.c_str(), R_OK) != 0) {
      creds_.erase(rel);
      if (st.st_uid == ::geteuid()) complete_ = false;
    } else if (dovrik::credentials::CredentialFileContent(path)) {
      creds_.insert(rel);
    } else {
      creds_.erase(rel);
    }
  }

  // A folder gone from where it was: what was known under it, and its watches.
  void Forget(const std::string& rel) {
    auto under = [&rel](const std::string& p) {
      return p == rel || (p.size() > rel.size() && p.starts_with(rel) && p[rel.size()] == '/');
    };
    std::erase_if(creds_, under);
    std::erase_if(dirty_, under);
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (under(it->second)) {
        ::inotify_rm_watch(inotify_, it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const LateMasks& masks_;
  int inotify_ = -1;
  bool complete_ = false, overflowed_ = false;
  std::unordered_map<int, std::string> dirs_;
  std::set<std::string> creds_, dirty_;
};

// The holder's work while the box stands: the index, and the commands' questions to it. Without
// the means for it, the holder only holds, and each command walks the folder.
[[noreturn]] void KeepMaskIndex(const LateMasks& masks) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0 ||
      ::dup3(pair[0], kMaskIndexFd, O_CLOEXEC) != kMaskIndexFd) {
    for (;;) ::pause();
  }
  ::close(pair[0]);
  MaskIndex index(masks);
  index.Rebuild();
  for (;;) {
    struct pollfd fds[2] = {{.fd = index.Fd(), .events = POLLIN, .revents = 0},
                            {.fd = pair[1], .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents != 0) index.Drain();
    if ((fds[1].revents & POLLIN) == 0) continue;
    char byte = 0;
    struct iovec iov {
      .iov_base = &byte, .iov_len = 1
    };
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(pair[1], &msg, MSG_CMSG_CLOEXEC) <= 0) continue;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) continue;
    int reply = -1;
    std::memcpy(&reply, CMSG_DATA(c), sizeof reply);
    // A command's shell that stops reading holds up no other.
    struct timeval wait {
      .tv_sec = 5, .tv_usec = 0
    };
    ::setsockopt(reply, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    const std::string answer = index.Answer();
    for (std::size_t at = 0; at < answer.size();) {
      ssize_t n = ::send(reply, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(reply);
  }
}

// Masks the files the holder's index names; false when it cannot answer (then the command walks
// the folder itself). Needs the box's powers, which take the holder's socket.
bool MaskFromIndex(const LateMasks& masks, const CredentialFound& mask) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, kHolderPid, 0));
  if (pidfd < 0) return false;
  int chan = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, kMaskIndexFd, 0));
  ::close(pidfd);
  if (chan < 0) return false;
  int reply[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, reply) != 0) {
    ::close(chan);
    return false;
  }
  char byte = 'q';
  struct iovec iov {
    .iov_base = &byte, .iov_len = 1
  };
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &reply[1], sizeof(int));
  const bool sent = ::sendmsg(chan, &msg, MSG_NOSIGNAL) == 1;
  ::close(chan);
  ::close(reply[1]);
  std::string text;
  char buf[65536];
  bool ended = false;
  while (sent && !ended && text.size() <= kIndexAnswerMost) {
    struct pollfd p {
      .fd = reply[0], .events = POLLIN, .revents = 0
    };
    int ready = ::poll(&p, 1, kIndexWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::read(reply[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    ended = n == 0;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(reply[0]);
  const std::size_t head = text.find('\n');
  if (!ended || !text.starts_with("ok ") || head == std::string::npos) return false;
  char* after = nullptr;
  const unsigned long long count = std::strtoull(text.c_str() + 3, &after, 10);
  if (after != text.c_str() + head) return false;
  int root = ::open(masks.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return false;
  bool whole = true;
  unsigned long long seen = 0;
  for (std::size_t at = head + 1; whole && at < text.size(); ++seen) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) {
      whole = false;
      break;
    }
    const std::string rel = text.substr(at, end - at);
    at = end + 1;
    whole = MaskRelative(root, rel, masks.folder, mask);
  }
  ::close(root);
  return whole && seen == count;
}

// The same masks as bubblewrap arguments, for a box of the command's own, in a file of memory
// handed to bubblewrap (--args): there may be more of them than a command line holds.
int OwnBoxMasks(const LateMasks& masks) {
  std::string args;
  std::string why = ScanCredentialFiles(
      masks.folder, {.content_since_ns = masks.since_ns, .max_content_bytes = kLateContentBytes},
      [&args](int, const char*, const std::string& path) {
        args.append("--ro-bind").append(1, '\0').append("/dev/null").append(1, '\0');
        args.append(path).append(1, '\0');
        return true;
      });
  if (!why.empty()) RefuseUnmasked(why);
  int fd = static_cast<int>(::syscall(SYS_memfd_create, "masks", MFD_CLOEXEC));
  if (fd < 0) Die("masks");
  for (std::size_t at = 0; at < args.size();) {
    ssize_t n = ::write(fd, args.data() + at, args.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("masks");
    at += static_cast<std::size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) Die("masks");
  return fd;
}

// The outermost level of a box: the agent's, and each box of the folder's code that Dovrik starts
// itself (a check, a dev server). This program makes the box's first user and mount namespace and
// stays in it, outside the box. There the work folder is a mount of its own, shared: every box
// below binds it as a slave, so a mask mounted on it here reaches every namespace of the box at
// once (the agent's, the command box's, each command's own) and so every process, whenever it
// started and by whatever way it looks (its path, /proc/<pid>/root or cwd, a link). The index of
// credential files tells it of each file as it comes, is saved again or is moved in, and it masks
// the file as soon as inotify has told it; a handle opened before that keeps what it opened.

// How often, at most, files still being written are judged again while writes go on.
constexpr long kDirtyJudgeMs = 100;

void WriteProcFile(const char* name, const std::string& text) {
  int fd = ::open(name, O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    Die(name);
  }
  ::close(fd);
}

// A user namespace where this user is itself (root for root), a mount namespace that shares
// nothing with the host's, and the work folder mounted on itself with its mounts shared with the
// namespaces made below.
void EnterMaskingNamespaces(const std::string& folder) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) Die("box user namespace");
  WriteProcFile("/proc/self/setgroups", "deny");
  WriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
  WriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
  // No mask made here reaches the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("box mounts");
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
      ::mount(nullptr, folder.c_str(), nullptr, MS_REC | MS_SHARED, nullptr) != 0) {
    Die("box work folder");
  }
}

long NowMs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Runs argv below the masking namespaces (in a process namespace of its own with its procfs when
// own_pids) and masks the work folder's credential files as they come until it ends; answers as
// argv ended. Killed, it takes argv with it.
[[noreturn]] void KeepBoxMasks(const LateMasks& masks, bool own_pids, char** argv) {
  EnterMaskingNamespaces(masks.folder);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const int root = ::open(masks.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) Die("box work folder");
  NullMasks nulls;
  auto mask = [&nulls](int dir_fd, const char* name, const std::string& path) {
    return nulls.Mask(dir_fd, name, path);
  };
  MaskIndex index(masks);
  auto mask_known = [&]() {
    for (const auto& rel : index.Credentials()) {
      if (!MaskRelative(root, rel, masks.folder, mask)) {
        std::fprintf(stderr, "%.*scould not mask %s\n", static_cast<int>(kShellErrorPrefix.size()),
                     kShellErrorPrefix.data(), nulls.failed.c_str());
        nulls.failed.clear();
      }
    }
  };
  index.Rebuild();
  for (const auto& rel : index.Credentials()) {
    if (!MaskRelative(root, rel, masks.folder, mask)) RefuseUnmasked(nulls.failed);
  }
  if (own_pids && ::unshare(CLONE_NEWPID) != 0) Die("box process namespace");
  sigset_t old;
  const pid_t pid = ForkForwarding(old);
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (own_pids) {
      // The procfs of the box's process namespace, in a mount namespace of the box's first process
      // (this one's keeps the host's, where it has its number); the work folder's mounts stay
      // shared with this one's.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        Die("box procfs");
      }
    }
    ::execvp(argv[0], argv);
    Die(argv[0]);
  }
  g_command_pid = pid;
  struct sigaction sa {};
  sa.sa_handler = Forward;
  for (int sig : kForwarded) ::sigaction(sig, &sa, nullptr);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (ended < 0) {
    ::kill(pid, SIGKILL);
    Die("box process");
  }
  long judged_ms = NowMs();
  for (;;) {
    struct pollfd fds[2] = {{.fd = index.Fd(), .events = POLLIN, .revents = 0},
                            {.fd = ended, .events = POLLIN, .revents = 0}};
    const long since = NowMs() - judged_ms;
    const int wait = index.HasDirty() ? static_cast<int>(std::max(0L, kDirtyJudgeMs - since)) : -1;
    const int n = ::poll(fds, 2, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) break;
    index.Drain();
    if (index.HasDirty() && NowMs() - judged_ms >= kDirtyJudgeMs) {
      index.JudgeDirty();
      judged_ms = NowMs();
    }
    mask_known();
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) Die("wait");
  }
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  _exit(ExitAs(status));
}

// Runs the command in the joined box and answers its exit status as a shell does: its code, or
// 128 and the signal that ended it. Signals meant for the shell reach the command; a shell killed
// outright takes the command with it. cwd is the folder the shell was started in, taken before
// the join moved this process to the box's root.
[[noreturn]] void RunInBox(const std::string& cwd, const LateMasks& masks, int argc, char** argv) {
  std::vector<std::string> args = {Shell()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto ptrs = Pointers(args);
  auto env = CommandEnv();
  sigset_t old;
  pid_t pid = ForkForwarding(old);
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent lives outside the box's process namespace, where it has no number: 0 while it
    // lives, the box's first process once it has died.
    if (::getppid() != 0) _exit(126);
    if (masks.on) MaskInOwnNamespace(masks);
    if (::chdir(cwd.c_str()) != 0) {
      std::fprintf(stderr, "dovrik command shell: can't chdir to %s: %s\n", cwd.c_str(),
                   std::strerror(errno));
      _exit(1);
    }
    BoundProcesses();
    DropCapabilities();
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    ::execve(ptrs[0], ptrs.data(), env.data());
    Die(ptrs[0]);
  }
  _exit(ExitAs(WaitForwarding(pid, old)));
}

bool ReadFull(int fd, std::string& out, char until) {
  char buf[1024];
  while (out.find(until) == std::string::npos && out.size() < 65536) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out.find(until) != std::string::npos;
}

// A command the box cannot take runs in a sandbox of its own. bubblewrap tells through its info
// pipe once the sandbox is made; a sandbox that could not be made is the shell's failure, told
// as such, not an exit code the command could have given.
[[noreturn]] void RunInOwnBox(const std::string& dir, const LateMasks& masks, int argc,
                              char** argv) {
  std::vector<std::string> args = BoxArgs(dir);
  const int mask_args = masks.on ? OwnBoxMasks(masks) : -1;
  if (mask_args >= 0) args.insert(args.end(), {"--args", std::to_string(mask_args)});
  int info[2];
  if (::pipe2(info, O_CLOEXEC) != 0) Die("pipe");
  args.insert(args.end(),
              {"--info-fd", std::to_string(info[1]), "--chdir", WorkingDir(), "--",
               dir + "/" + std::string(kShellProgramName), std::string(kBoundFlag), "--", Shell()});
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto ptrs = Pointers(args);
  auto env = CommandEnv();
  sigset_t old;
  pid_t pid = ForkForwarding(old);
  if (pid == 0) {
    ::fcntl(info[1], F_SETFD, 0);
    if (mask_args >= 0) ::fcntl(mask_args, F_SETFD, 0);
    ::execve(ptrs[0], ptrs.data(), env.data());
    Die("bwrap");
  }
  ::close(info[1]);
  if (mask_args >= 0) ::close(mask_args);
  std::string json;
  const bool made = ReadFull(info[0], json, '}');
  ::close(info[0]);
  const int status = WaitForwarding(pid, old);
  if (!made) {
    std::fprintf(stderr, "%.*sthe command box could not be made (bwrap %s %d)\n",
                 static_cast<int>(kShellErrorPrefix.size()), kShellErrorPrefix.data(),
                 WIFEXITED(status) ? "exit" : "signal",
                 WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    _exit(kShellFailureExit);
  }
  _exit(ExitAs(status));
}

// Makes the command box and answers its address, or "" when it could not be made.
std::string StartBox(const std::string& dir) {
  std::vector<std::string> args = BoxArgs(dir);
  int info[2], ready[2];
  if (::pipe2(info, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return "";
  args.insert(args.end(), {"--info-fd", std::to_string(info[1]), "--",
                           dir + "/" + std::string(kShellProgramName), std::string(kHoldBoxFlag),
                           std::to_string(ready[1])});
  auto ptrs = Pointers(args);
  // The box's first process is bwrap, whose environment every command can read in
  // /proc/1/environ: it starts with the commands' environment, not the agent's.
  auto env = CommandEnv();
  pid_t pid = ::fork();
  if (pid < 0) return "";
  if (pid == 0) {
    ::fcntl(info[1], F_SETFD, 0);
    ::fcntl(ready[1], F_SETFD, 0);
    // The box outlives no agent and holds none of its pipes open.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
    }
    ::execve(ptrs[0], ptrs.data(), env.data());
    _exit(127);
  }
  ::close(info[1]);
  ::close(ready[1]);
  std::string json, mark;
  bool made = ReadFull(info[0], json, '}') && ReadFull(ready[0], mark, '1');
  ::close(info[0]);
  ::close(ready[0]);
  const std::string key = "\"child-pid\":";
  std::size_t at = json.find(key);
  if (!made || at == std::string::npos) return "";
  long box_pid = std::strtol(json.c_str() + at + key.size(), nullptr, 10);
  if (box_pid <= 0) return "";
  const std::string proc = "/proc/" + std::to_string(box_pid);
  std::string address = std::to_string(box_pid);
  for (const char* ns : kNamespaces) {
    unsigned long long ino = NamespaceInode(proc, ns);
    if (ino == 0 || ino == NamespaceInode("/proc/self", ns)) return "";
    address += ":" + std::to_string(ino);
  }
  return address;
}

// The way out of the box's network namespace: connections to the box's proxy port are handed, byte
// for byte, to Dovrik's web proxy through its socket in the shell folder. Bounded: at most
// kMaxLinks connections at once (more are answered 503 at once) and a fixed buffer each way. A
// command in a box of its own (RunInOwnBox) has no such forwarder: nothing but its own loopback
// is reachable from it, which beats its reaching the host's sockets.
constexpr int kMaxLinks = 64;
constexpr std::size_t kLinkBuffer = 16384;
constexpr char kTooManyLinks[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 44\r\nConnection: close\r\n\r\n"
    "동시에 열린 연결이 너무 많아요\n";

struct Flow {
  char buf[kLinkBuffer];
  std::size_t len = 0, off = 0;
  bool eof = false;
};

// flow[s] carries what fd[s] sends to the other side.
struct Link {
  int fd[2] = {-1, -1};
  Flow flow[2];
};

Link g_links[kMaxLinks];

int ListenForCommands() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(kBoxProxyPort));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectProxy(const std::string& path) {
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  if (path.size() >= sizeof at.sun_path) return -1;
  std::memcpy(at.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

void CloseLink(Link& l) {
  for (int& fd : l.fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  for (Flow& f : l.flow) f.len = f.off = 0, f.eof = false;
}

// Moves what poll found ready on side s of the link; false when the link is done for.
bool Step(Link& l, int s, short revents) {
  Flow& in = l.flow[s];
  Flow& out = l.flow[1 - s];
  if ((revents & (POLLERR | POLLNVAL)) != 0) return false;
  if ((revents & (POLLIN | POLLHUP)) != 0 && in.len == 0 && !in.eof) {
    ssize_t n = ::read(l.fd[s], in.buf, sizeof in.buf);
    if (n > 0) {
      in.len = static_cast<std::size_t>(n);
      in.off = 0;
    } else if (n == 0) {
      in.eof = true;
      ::shutdown(l.fd[1 - s], SHUT_WR);
    } else if (errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
  if ((revents & POLLOUT) != 0 && out.off < out.len) {
    ssize_t n = ::send(l.fd[s], out.buf + out.off, out.len - out.off, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) out.off += static_cast<std::size_t>(n);
    if (out.off == out.len) {
      out.len = out.off = 0;
      if (out.eof) ::shutdown(l.fd[s], SHUT_WR);
    }
  }
  return !(l.flow[0].eof && l.flow[1].eof && l.flow[0].len == 0 && l.flow[1].len == 0);
}

// What side s waits for: to read while its flow is empty, to write while the other's is not.
short Wants(const Link& l, int s) {
  short events = 0;
  if (l.flow[s].len == 0 && !l.flow[s].eof) events |= POLLIN;
  if (l.flow[1 - s].off < l.flow[1 - s].len) events |= POLLOUT;
  return events;
}

[[noreturn]] void Forward(int listener, const std::string& proxy) {
  pollfd polled[1 + 2 * kMaxLinks];
  int owner[1 + 2 * kMaxLinks];
  for (;;) {
    int n = 0, used = 0;
    for (int i = 0; i < kMaxLinks; ++i) {
      if (g_links[i].fd[0] < 0) continue;
      ++used;
      for (int s = 0; s < 2; ++s) {
        if (short events = Wants(g_links[i], s); events != 0) {
          polled[n] = {g_links[i].fd[s], events, 0};
          owner[n++] = i * 2 + s;
        }
      }
    }
    // Listening even when full: a client past the cap is told so, not left waiting unanswered.
    polled[n] = {listener, POLLIN, 0};
    owner[n++] = -1;
    if (::poll(polled, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      Die("poll");
    }
    for (int k = 0; k < n; ++k) {
      if (polled[k].revents == 0) continue;
      if (owner[k] < 0) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) continue;
        Link* free_link = nullptr;
        for (Link& l : g_links) {
          if (l.fd[0] < 0) {
            free_link = &l;
            break;
          }
        }
        int upstream = free_link == nullptr ? -1 : ConnectProxy(proxy);
        if (upstream < 0) {
          // The answer fits any socket buffer: sent whole or not at all, never waited on.
          ::send(client, kTooManyLinks, sizeof kTooManyLinks - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          ::close(client);
          continue;
        }
        free_link->fd[0] = client;
        free_link->fd[1] = upstream;
        continue;
      }
      Link& l = g_links[owner[k] / 2];
      // Closed already by its other side's step in this round.
      if (l.fd[0] < 0) continue;
      if (!Step(l, owner[k] % 2, polled[k].revents)) CloseLink(l);
    }
  }
}

// The forwarder is a process of its own beside the box's holder, listening before the box is told
// ready, so that no command finds the port closed. It ends with the box.
void StartForwarder(const char* ready_fd) {
  const std::string proxy = SelfDir() + "/" + std::string(kProxySocketName);
  const int listener = ListenForCommands();
  if (listener < 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(std::atoi(ready_fd));
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) ::dup2(null, 2);
    Forward(listener, proxy);
  }
  ::close(listener);
}

// Connects to the server's port on the box's own loopback, IPv4's or else IPv6's (a server that
// binds "localhost" may take either); -1 when nothing listens there.
int ConnectServer(uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_addr = in6addr_loopback;
  const std::pair<const sockaddr*, socklen_t> tries[] = {
      {reinterpret_cast<const sockaddr*>(&v4), sizeof v4},
      {reinterpret_cast<const sockaddr*>(&v6), sizeof v6}};
  for (const auto& [at, len] : tries) {
    int fd = ::socket(at->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, at, len) == 0) return fd;
    if (fd >= 0) ::close(fd);
  }
  return -1;
}

// Answers Dovrik's requests on the door until it hangs up: each a socket connected to the server.
[[noreturn]] void KeepDoor(int door, uint16_t port) {
  for (;;) {
    char asked = 0;
    ssize_t n = ::read(door, &asked, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);
    const int conn = ConnectServer(port);
    char answer = conn >= 0 ? '1' : '0';
    iovec io{&answer, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    if (conn >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &conn, sizeof(int));
    }
    const bool sent = ::sendmsg(door, &msg, MSG_NOSIGNAL) == 1;
    if (conn >= 0) ::close(conn);
    if (!sent) _exit(0);
  }
}

// A dev server's box: the way out to the proxy and the door in are opened before the server runs,
// so that the door's first caller is this process and no code of the server's.
[[noreturn]] void Serve(const char* port_text, char** argv) {
  const long port = std::strtol(port_text, nullptr, 10);
  if (port <= 0 || port > 65535) Die("serve: port");
  const std::string dir = SelfDir();
  const int listener = ListenForCommands();
  if (listener < 0) Die("serve: proxy port");
  const int door = ConnectProxy(dir + "/" + std::string(kDoorSocketName));
  if (door < 0) Die("serve: door");
  // Blocking: the door's requests are waited for.
  ::fcntl(door, F_SETFL, 0);
  const std::string proxy = dir + "/" + std::string(kProxySocketName);
  if (pid_t pid = ::fork(); pid == 0) {
    ::close(door);
    Forward(listener, proxy);
  } else if (pid < 0) {
    Die("serve: fork");
  }
  ::close(listener);
  if (pid_t pid = ::fork(); pid == 0) {
    KeepDoor(door, static_cast<uint16_t>(port));
  } else if (pid < 0) {
    Die("serve: fork");
  }
  ::close(door);
  BoundProcesses();
  auto env = CommandEnv();
  ::execvpe(argv[0], argv, env.data());
  Die(argv[0]);
}

[[noreturn]] void Hold(const char* ready_fd) {
  StartForwarder(ready_fd);
  int fd = std::atoi(ready_fd);
  if (::write(fd, "1", 1) != 1) _exit(1);
  ::close(fd);
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) ::dup2(null, 2);
  if (const LateMasks masks = ReadMasks(SelfDir()); masks.on) KeepMaskIndex(masks);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && argv[1] == kHoldBoxFlag) Hold(argv[2]);
  if (argc >= 7 && argv[1] == kMaskBoxFlag && std::string_view(argv[5]) == "--") {
    char* after = nullptr;
    const LateMasks masks{
        .on = true, .since_ns = std::strtoll(argv[3], &after, 10), .folder = argv[2]};
    if (*argv[3] == '\0' || *after != '\0' || !masks.folder.starts_with('/')) {
      errno = EINVAL;
      Die("masks");
    }
    KeepBoxMasks(masks, std::string_view(argv[4]) == kOwnPidsArg, argv + 6);
  }
  if (argc >= 4 && argv[1] == kBoundFlag && std::string_view(argv[2]) == "--") {
    BoundProcesses();
    ::execv(argv[3], argv + 3);
    Die(argv[3]);
  }
  if (argc >= 5 && argv[1] == kServeBoxFlag && std::string_view(argv[3]) == "--") {
    Serve(argv[2], argv + 4);
  }
  const std::string dir = SelfDir();
  if (argc >= 4 && argv[1] == kStartBoxFlag && std::string_view(argv[2]) == "--") {
    // The agent's commands find the box through its environment, which no command can change.
    if (std::string address = StartBox(dir); !address.empty()) {
      ::setenv(std::string(kBoxVar).c_str(), address.c_str(), 1);
    } else {
      std::fprintf(stderr, "dovrik command shell: no shared command box; each command gets one\n");
      ::unsetenv(std::string(kBoxVar).c_str());
    }
    ::execvp(argv[3], argv + 3);
    Die(argv[3]);
  }
  ForgetPassword();
  const LateMasks masks = ReadMasks(dir);
  BoxAddress box;
  int fds[kNamespaceCount] = {-1, -1, -1, -1};
  if (ParseAddress(std::getenv(std::string(kBoxVar).c_str()), box) && OpenBox(box, fds)) {
    const std::string cwd = WorkingDir();
    if (JoinBox(fds)) RunInBox(cwd, masks, argc, argv);
  }
  RunInOwnBox(dir, masks, argc, argv);
}
