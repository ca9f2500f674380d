#include "checkpoint/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/chrono.h>

#include "base/file.h"
#include "base/gotext.h"
#include "base/owned_fd.h"
#include "base/thread_start.h"
#include "base/utf8.h"
#include "checkpoint/gitlock.h"
#include "credentials/credentials.h"
#include "logging/log.h"
#include "platform/environ.h"
#include "platform/process.h"
#include "workspace/guard.h"

namespace dovrik::checkpoint {
namespace {

// Our commits' author and committer, whatever the user's configuration says, and never signed.
const std::vector<std::string>& committerSettings() {
  static const std::vector<std::string> settings = {"-c", "user.name=Dovrik",
                                                    "-c", "user.email=checkpoint@dovrik.localhost",
                                                    "-c", "commit.gpgsign=false"};
  return settings;
}

// A piece of the checkpoint run beside the caller's own; without a thread (a pids limit) it runs
// at once and the checkpoint is still taken.
template <class T>
class CheckpointSideRun : public base::SideRun<T> {
 public:
  explicit CheckpointSideRun(std::function<T()> fn)
      : base::SideRun<T>(std::move(fn), [](const base::Error& why) {
          logging::Printf("checkpoint: 스레드를 만들지 못해 차례로 실행한다: {}", why.message());
        }) {}
};

// A diff or listing beyond this is not something we can show or store.
constexpr std::size_t kMaxGitOutput = 64u << 20;

// How long a git that writes may run once started, stop or not.
constexpr auto kGitWriteLimit = std::chrono::minutes(2);

// git commands we run that change nothing in the repository or the folder.
bool readsOnly(std::string_view command) {
  return command == "rev-parse" || command == "diff" || command == "config" ||
         command == "ls-files" || command == "show" || command == "cat-file";
}

// Kept out of every checkpoint: they hold keys. The negation must follow the pattern it undoes.
constexpr char kExcludeBlock[] =
    "# dovrik: files with secrets stay out of checkpoints\n"
    "opencode.json\n"
    ".env\n"
    ".env.*\n"
    "!.env.example\n";

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto z = s.find(sep);
    out.emplace_back(s.substr(0, z));
    if (z == std::string_view::npos) break;
    s.remove_prefix(z + 1);
  }
  return out;
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A full object id, SHA-1 or SHA-256: never a name, a revision expression or an option.
bool isObjectId(std::string_view s) { return (s.size() == 40 || s.size() == 64) && isLowerHex(s); }

// path as a pattern of git's ignore rules that matches that one path of the work tree and nothing
// else: anchored, with every character that patterns give a meaning escaped.
std::string literalPattern(std::string_view path) {
  std::string out = "/";
  for (char ch : path) {
    if (ch == '\\' || ch == '*' || ch == '?' || ch == '[' || ch == ' ') out += '\\';
    out += ch;
  }
  return out;
}

bool dotGitExists(const std::string& dir) {
  struct stat st;
  // Only "does not exist" counts as absent; anything else is treated as a repository being there.
  return !(::lstat((dir + "/.git").c_str(), &st) != 0 && errno == ENOENT);
}

}  // namespace

bool GitInstalled() { return platform::LookPath("git").has_value(); }

base::Result<std::shared_ptr<Checkpointer>> Checkpointer::New(const base::Context& ctx,
                                                              const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    std::string why = std::strerror(errno);
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z')
      why[0] = static_cast<char>(why[0] - 'A' + 'a');
    return base::Fail(base::Errorf("checkpoint: repo dir: stat {}: {}", folder, why));
  }
  if (!S_ISDIR(st.st_mode))
    return base::Fail(base::Errorf("checkpoint: {} is not a directory", folder));
  std::error_code ec;
  std::string abs = std::filesystem::absolute(folder, ec).lexically_normal().string();
  if (ec) abs = folder;
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  std::shared_ptr<Checkpointer> c(new Checkpointer(abs));
  if (GitInstalled()) {
    c->available_ = true;
    if (!dotGitExists(abs)) {
      if (auto s = c->initRepo(ctx); !s)
        return base::Fail(base::Wrapf(s.error(), "checkpoint: git init"));
    }
    c->inited_ = true;
    c->prepare(ctx);
  }
  return c;
}

// Both read without a git run. A .git that is a folder is named by its identity, one that is a
// file (a linked work tree) or a link by where it points too; a git folder with a commondir file
// shares its refs with another.
std::string Checkpointer::dotGitStamp() const {
  const std::string dot_git = repo_dir_ + "/.git";
  struct stat own {
  }, seen{};
  if (::lstat(dot_git.c_str(), &own) != 0) return fmt::format("absent {}", errno);
  std::string out = fmt::format("{}:{}:{:o}", own.st_dev, own.st_ino, own.st_mode & S_IFMT);
  if (::stat(dot_git.c_str(), &seen) == 0) {
    out += fmt::format(" -> {}:{}:{:o}", seen.st_dev, seen.st_ino, seen.st_mode & S_IFMT);
  }
  if (S_ISLNK(own.st_mode)) {
    std::error_code ec;
    out += " " + std::filesystem::read_symlink(dot_git, ec).string();
  }
  if (S_ISREG(seen.st_mode)) {
    auto text = base::ReadFileLimited(dot_git, 4096);
    out += "\n" + (text ? *text : std::string("unreadable"));
  }
  return out;
}

std::string Checkpointer::commonLinkStamp(const Paths& p) const {
  auto text = base::ReadFileLimited(p.git_dir + "/commondir", 4096);
  return text ? *text : std::string("none");
}

void Checkpointer::prepare(const base::Context& ctx) {
  // A lock a crash left behind goes at start already; one a live git holds is reported by the
  // checkpoint that meets it. The paths are asked of git again only when the layout they rest on
  // changed: every task starts here, and a git run costs more than reading what it would read.
  std::lock_guard ops(ops_mu_);
  const std::string dot_git = dotGitStamp();
  if (!paths_ || !layout_ || *layout_ != Layout{dot_git, commonLinkStamp(*paths_)}) {
    paths_.reset();
    layout_.reset();
  }
  auto p = paths(ctx);
  if (!p) return;
  if (!layout_) layout_ = Layout{dot_git, commonLinkStamp(*p)};
  (void)clearStaleLock(*p);
}

bool Checkpointer::Available() const {
  std::lock_guard lock(mu_);
  return available_;
}

bool Checkpointer::Refresh(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    available_ = GitInstalled();
    if (!available_) {
      inited_ = false;
      return false;
    }
    if (!inited_) {
      if (!dotGitExists(repo_dir_) && !initRepo(ctx)) {
        available_ = false;
        return false;
      }
      inited_ = true;
    }
  }
  prepare(ctx);
  return true;
}

base::Status Checkpointer::initRepo(const base::Context& ctx) {
  auto out = git(ctx, {"init", "-q"});
  if (!out) return base::Fail(out.error());
  return base::Ok();
}

base::Result<Checkpointer::Strings> Checkpointer::filterBlanks(const base::Context& ctx) {
  // Filter drivers are programs named by configuration and chosen by .gitattributes in the work
  // tree; add, commit and reset would run them. Blank every one that is configured.
  std::vector<std::string> out;
  auto names = run(ctx, {}, {"config", "--null", "--name-only", "--get-regexp", "^filter\\."});
  if (!names) return out;  // none configured (or no configuration git can read)
  for (const auto& key : split(*names, '\0')) {
    auto last = key.rfind('.');
    if (key.size() <= 7 || last == std::string::npos || last <= 7) continue;
    std::string sub = key.substr(7, last - 7);
    if (sub.find('=') != std::string::npos) {
      return base::Fail(base::Errorf("refusing filter driver {}", base::Quote(sub)));
    }
    for (const char* field : {"clean=", "smudge=", "process=", "required=false"}) {
      out.push_back("-c");
      out.push_back("filter." + sub + "." + field);
    }
  }
  return out;
}

platform::Command GitCommand(const std::string& dir, const std::vector<std::string>& args) {
  platform::Command cmd;
  cmd.argv = {"git", "-c", "core.quotePath=false",
              // Hooks and the fsmonitor are programs the repository names: never run them.
              "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // Our own environment may carry GIT_* variables (GIT_DIR, GIT_EXTERNAL_DIFF…) that would point
  // git elsewhere or run programs; drop them and set what we mean.
  std::vector<std::string> env;
  for (auto& e : platform::ScrubbedEnviron()) {
    if (!e.starts_with("GIT_")) env.push_back(std::move(e));
  }
  env.push_back("GIT_CONFIG_NOSYSTEM=1");
  env.push_back("GIT_TERMINAL_PROMPT=0");
  cmd.env = std::move(env);
  cmd.dir = dir;
  return cmd;
}

base::Result<std::string> Checkpointer::git(const base::Context& ctx, const Strings& args) {
  return run(ctx, {}, args);
}

base::Result<std::string> Checkpointer::run(const base::Context& ctx, const Strings& settings,
                                            const Strings& args, bool* truncated,
                                            const Strings& env) {
  std::vector<std::string> all = settings;
  all.insert(all.end(), args.begin(), args.end());
  platform::Command cmd = GitCommand(repo_dir_, all);
  // Pin the work tree: a planted core.worktree must not turn add, reset or clean onto another
  // folder.
  if (args.empty() || args[0] != "init") cmd.env->push_back("GIT_WORK_TREE=" + repo_dir_);
  cmd.env->insert(cmd.env->end(), env.begin(), env.end());
  cmd.output = platform::Output::kMerged;

  auto fail = [&](const base::Error& cause, const std::string& output) {
    return base::Fail(base::Error::Wrap("git " + joinArgs(args),
                                        base::Error::Wrap(cause.message(), base::Error(output))));
  };
  // A git that writes the index, a ref or the folder and is killed half-way leaves a lock file or a
  // half-done folder behind, so a stop lets it finish (within its own time limit) and takes effect
  // before the next one starts. Reads end at once.
  const bool writes = !args.empty() && !readsOnly(args[0]);
  if (writes && ctx.Cancelled()) return fail(*ctx.Err(), "");
  auto [own, cancel_own] = base::WithTimeout(base::WithoutCancel(ctx), kGitWriteLimit);
  auto res = platform::Run(writes ? own : ctx, cmd, kMaxGitOutput);
  cancel_own();
  if (!res) return fail(res.error(), "");
  if (res->killed) {
    auto err = writes ? own.Err() : ctx.Err();
    return fail(err ? *err : base::Error(res->status.String()), res->out);
  }
  if (!res->status.Success()) return fail(base::Error(res->status.String()), res->out);
  if (truncated != nullptr) {
    *truncated = res->out_truncated;
  } else if (res->out_truncated) {
    return fail(base::Errorf("output exceeds {} bytes", kMaxGitOutput), "");
  }
  return std::move(res->out);
}

base::Result<Checkpointer::Paths> Checkpointer::paths(const base::Context& ctx) {
  if (paths_) return *paths_;
  auto out = git(ctx, {"rev-parse", "--git-dir", "--git-common-dir", "--git-path", "info/exclude"});
  if (!out) return base::Fail(out.error());
  auto lines = split(*out, '\n');
  if (lines.size() != 3) {
    return base::Fail(base::Errorf("git rev-parse: unexpected answer {}", base::Quote(*out)));
  }
  for (auto& l : lines) {
    std::filesystem::path path = l;
    if (path.is_relative()) path = std::filesystem::path(repo_dir_) / path;
    l = path.lexically_normal().string();
  }
  paths_ = Paths{.git_dir = lines[0], .common_dir = lines[1], .exclude = lines[2]};
  return *paths_;
}

base::Status Checkpointer::ensureExcludes(const Paths& p) {
  std::filesystem::path path = p.exclude;
  std::string current;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto read = base::ReadFileLimited(path, 4u << 20);
    if (!read) return base::Fail(read.error());
    current = std::move(*read);
  }
  if (current.find(kExcludeBlock) != std::string::npos) return base::Ok();
  if (!current.empty() && current.back() != '\n') current += '\n';
  current += kExcludeBlock;
  if (auto s = base::EnsureDir(path.parent_path(), 0755); !s) return s;
  return base::WriteFileAtomic(path, current, 0644);
}

base::Status Checkpointer::clearStaleLock(const Paths& p) {
  return ClearStaleLocks(repo_dir_, p.git_dir, p.common_dir);
}

std::optional<std::string> Checkpointer::headFromFiles(const Paths& p) const {
  auto head = base::ReadFileLimited(p.git_dir + "/HEAD", 4096);
  if (!head) return std::nullopt;
  std::string_view h = base::TrimSpace(*head);
  if (isObjectId(h)) return std::string(h);  // detached
  if (!h.starts_with("ref: refs/heads/")) return std::nullopt;
  std::string_view name = h.substr(5);
  for (char ch : name) {
    if (static_cast<unsigned char>(ch) <= ' ') return std::nullopt;
  }
  if (name.find("..") != std::string_view::npos) return std::nullopt;
  auto ref = base::ReadFileLimited(p.common_dir + "/" + std::string(name), 4096);
  if (!ref) return std::nullopt;  // packed, or refs kept some other way
  std::string_view id = base::TrimSpace(*ref);
  if (!isObjectId(id)) return std::nullopt;
  return std::string(id);
}

// Everything in the folder into the index env names (the repository's own when env is empty),
// except secret files and the files left out: those never reach the index (so neither git's
// objects), other new secret files staged some other way come out again, and a tracked
// opencode.json keeps HEAD's version. The fix-up after the add runs only when it has something to
// do: when a secret file was staged before the add (secrets_staged), or the add itself named one.
base::Result<Checkpointer::Added> Checkpointer::addAll(const base::Context& ctx, const Paths& p,
                                                       const Strings& blanks, bool secrets_staged,
                                                       const LeftOut& left, const Strings& env) {
  bool long_listing = false;
  Strings args = {"add", "-A", "--verbose"};
  const std::string specs = p.git_dir + "/dovrik-pathspecs";
  struct Gone {
    const std::string& path;
    ~Gone() { ::unlink(path.c_str()); }
  } gone{specs};
  if (!left.paths.empty()) {
    // As a file: a folder may hold more of them than a command line takes.
    std::string list(".\0", 2);
    for (const auto& f : left.paths) {
      list += ":(exclude,literal)" + f;
      list += '\0';
    }
    if (auto w = base::WriteFileAtomic(specs, list, 0600); !w) return base::Fail(w.error());
    args.insert(args.end(), {"--pathspec-from-file=" + specs, "--pathspec-file-nul"});
  }
  auto added = run(ctx, blanks, args, &long_listing, env);
  if (!added) return base::Fail(added.error());
  // Quoting never touches these names' letters, so a path the add listed holds them as they are.
  const bool named = long_listing || added->find(".env") != std::string::npos ||
                     added->find("opencode.json") != std::string::npos;
  // Warnings come in the same output; only these lines say the index changed.
  Added out{.listed = long_listing || added->starts_with("add '") ||
                      added->starts_with("remove '") ||
                      added->find("\nadd '") != std::string::npos ||
                      added->find("\nremove '") != std::string::npos};
  if (!named && !secrets_staged) return out;
  auto again = stagedSecrets(ctx, env);
  if (!again) return base::Fail(again.error());
  if (auto s = unstage(ctx, again->secrets, env); !s) return base::Fail(s.error());
  return out;
}

base::Result<Checkpointer::LeftOut> Checkpointer::leftOut(const base::Context& ctx,
                                                          const Strings& env) {
  // What "add -A" would take new: untracked files that no ignore rule names. A work-tree
  // .gitignore may re-include a secret file that info/exclude names, so every name is judged.
  auto listed = run(ctx, {}, {"ls-files", "-z", "--others", "--exclude-standard"}, nullptr, env);
  if (!listed) return base::Fail(listed.error());
  LeftOut out;
  for (auto& f : split(*listed, '\0')) {
    if (f.empty() || f.back() == '/') continue;  // a nested repository: add keeps it a link
    const std::string abs = repo_dir_ + "/" + f;
    struct stat st {};
    if (::lstat(abs.c_str(), &st) != 0) continue;
    if (!workspace::ReadRefusal(f).empty()) {
      out.paths.push_back(std::move(f));
    } else if (S_ISREG(st.st_mode) && ::access(abs.c_str(), R_OK) != 0) {
      // One file git cannot read (a command's chmod 000, a build artefact of root's) would fail
      // the whole add: the checkpoint takes the rest.
      out.unreadable.push_back(f);
      out.paths.push_back(std::move(f));
    } else if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kCheckpointFileMax) {
      out.large.push_back(f);
      out.paths.push_back(std::move(f));
    } else if (S_ISREG(st.st_mode) && credentials::CredentialFileContent(abs)) {
      out.paths.push_back(std::move(f));
    }
  }
  return out;
}

// HEAD's commit: read from the ref files, without a git run, where the repository keeps it there;
// none on a branch that has no commit yet.
base::Result<std::optional<std::string>> Checkpointer::headCommit(const base::Context& ctx,
                                                                  const Paths& p) {
  if (auto id = headFromFiles(p)) return std::optional<std::string>(std::move(*id));
  auto out = git(ctx, {"rev-parse", "-q", "--verify", "HEAD^{commit}"});
  if (!out) return std::optional<std::string>();
  std::string id(base::TrimSpace(*out));
  if (!isObjectId(id)) {
    return base::Fail(base::Errorf("git rev-parse: unexpected answer {}", base::Quote(*out)));
  }
  return std::optional<std::string>(std::move(id));
}

// A checkpoint comes every turn, and starting a git costs more than most of the work it does, so
// the runs are as few as can be: the filter lookup, the check for staged changes and the list of
// new files go side by side, then the add and the commit. Whether anything changed is known from
// the first two and the add's own listing, so a turn that changed nothing makes no commit run. The
// check for staged changes is left out while the index is as the last checkpoint left it, and a
// diff asked for is read from the index beside the commit.
base::Result<std::string> Checkpointer::commitAll(const base::Context& stop,
                                                  const std::string& message, bool allow_empty,
                                                  const Beside& beside) {
  std::lock_guard ops(ops_mu_);
  // Once begun, a checkpoint is taken whole: a stop between the add and the commit would leave
  // the user's index full of staged changes.
  if (auto err = stop.Err()) return base::Fail(base::Wrapf(*err, "checkpoint"));
  const base::Context ctx = base::WithoutCancel(stop);
  auto p = paths(ctx);
  if (!p) return base::Fail(base::Wrapf(p.error(), "checkpoint: add"));
  if (auto s = clearStaleLock(*p); !s) return base::Fail(base::Wrapf(s.error(), "checkpoint"));
  if (auto excluded = ensureExcludes(*p); !excluded)
    return base::Fail(base::Wrapf(excluded.error(), "checkpoint: exclude"));
  const bool index_clean = !clean_index_.empty() && indexStamp(*p) == clean_index_;
  clean_index_.clear();
  CheckpointSideRun<base::Result<Strings>> blanking([this, &ctx] { return filterBlanks(ctx); });
  CheckpointSideRun<base::Result<Staged>> staging([this, &ctx, index_clean] {
    return index_clean ? base::Result<Staged>(Staged{}) : stagedSecrets(ctx);
  });
  auto left = leftOut(ctx);
  auto blanks = blanking.Get();
  auto staged = staging.Get();
  if (!blanks) return base::Fail(base::Wrapf(blanks.error(), "checkpoint: add: git add -A"));
  if (!staged) return base::Fail(base::Wrapf(staged.error(), "checkpoint: add"));
  if (!left) return base::Fail(base::Wrapf(left.error(), "checkpoint: add"));

  auto added = addAll(ctx, *p, *blanks, !staged->secrets.empty(), *left, {});
  if (!added) return base::Fail(base::Wrapf(added.error(), "checkpoint: add"));
  {
    std::lock_guard lock(mu_);
    large_ = std::move(left->large);
    unreadable_ = std::move(left->unreadable);
  }
  // The index now holds what this checkpoint records, whether a commit follows or the last one
  // already is it: the diff is read from it while the commit is made. It takes no lock, and it
  // ends at a stop as a diff does.
  std::optional<CheckpointSideRun<base::Result<std::string>>> diffing;
  if (beside.diff != nullptr) {
    diffing.emplace([this, &stop, from = beside.diff_from] { return indexDiff(stop, from); });
  }
  auto finish = [&](const std::string& id) -> base::Result<std::string> {
    clean_index_ = indexStamp(*p);
    if (beside.committed != nullptr && *beside.committed) (*beside.committed)(id);
    if (diffing) *beside.diff = diffing->Get();
    return id;
  };
  auto head = headCommit(ctx, *p);
  if (!head) return base::Fail(base::Wrapf(head.error(), "checkpoint: commit"));
  // A turn that changed nothing: the last commit already is this checkpoint.
  const bool changed = staged->any || added->listed;
  if (!allow_empty && *head && !changed) return finish(**head);

  // The filters are blanked again: refreshing the index compares racily clean entries with the
  // files through them. Git's own upkeep runs once per task (at the baseline), not after every
  // commit.
  Strings settings = *blanks;
  settings.insert(settings.end(), committerSettings().begin(), committerSettings().end());
  settings.insert(settings.end(), {"-c", "gc.auto=0", "-c", "maintenance.auto=false"});
  Strings args = {"commit", "-q", "--no-verify", "-m", message};
  if (allow_empty) args.insert(args.begin() + 2, "--allow-empty");
  if (auto c = run(ctx, settings, args); !c) {
    // Refused with nothing to commit: the add's changes were all secret files taken out again,
    // or they undid what was staged. The last commit already is this checkpoint.
    if (allow_empty || !run(ctx, {}, {"diff", "--cached", "--quiet"})) {
      return base::Fail(base::Wrapf(c.error(), "checkpoint: commit"));
    }
  }
  auto made = headCommit(ctx, *p);
  if (!made) return base::Fail(base::Wrapf(made.error(), "checkpoint: commit"));
  if (!*made) return base::Fail(base::Errorf("checkpoint: commit: HEAD names no commit"));
  return finish(**made);
}

std::string Checkpointer::indexStamp(const Paths& p) const {
  auto head = headFromFiles(p);
  if (!head) return "";
  auto opened = base::OpenRegular(p.git_dir + "/index", O_RDONLY);
  if (!opened) return "";
  base::OwnedFd fd(*opened);
  struct stat st {};
  // The index ends in a checksum of all it holds (unless git is told to skip it): with the file's
  // identity and times it says whether anyone wrote the index since, even within one tick of the
  // clock on a reused inode.
  unsigned char sum[32];
  if (::fstat(fd.Get(), &st) != 0 || st.st_size < static_cast<off_t>(sizeof sum) ||
      ::pread(fd.Get(), sum, sizeof sum, st.st_size - static_cast<off_t>(sizeof sum)) !=
          static_cast<ssize_t>(sizeof sum)) {
    return "";
  }
  std::string hex;
  for (unsigned char b : sum) hex += fmt::format("{:02x}", b);
  if (hex.find_first_not_of('0', hex.size() - 40) == std::string::npos) return "";
  return fmt::format("{}:{}:{}:{}.{}:{}.{} {} {}", st.st_dev, st.st_ino, st.st_size,
                     st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec,
                     hex, *head);
}

// A .gitignore in the work tree outranks info/exclude, so secret files can reach the index. New
// ones come out again; one the repository already tracked stays, except opencode.json: it
// carries the user's keys once the agent is configured, so a repository that tracks it keeps its
// committed version, never ours.
base::Result<Checkpointer::Staged> Checkpointer::stagedSecrets(const base::Context& ctx,
                                                               const Strings& env) {
  auto listed =
      run(ctx, {}, {"diff", "--cached", "--name-status", "-z", "--no-renames"}, nullptr, env);
  if (!listed) return base::Fail(listed.error());
  Staged out;
  const auto fields = split(*listed, '\0');
  out.any = fields.size() >= 2;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string& f = fields[i + 1];
    if (fields[i] == "A" && (!workspace::ReadRefusal(f).empty() ||
                             credentials::CredentialFileContent(repo_dir_ + "/" + f))) {
      out.secrets.emplace_back(true, f);
    }
    if (fields[i] == "M" && baseName(f) == "opencode.json") out.secrets.emplace_back(false, f);
  }
  return out;
}

base::Status Checkpointer::unstage(const base::Context& ctx,
                                   const std::vector<std::pair<bool, std::string>>& secrets,
                                   const Strings& env) {
  std::vector<std::string> remove = {"rm", "--cached", "-q", "--"};
  std::vector<std::string> keep = {"reset", "-q", "--"};
  for (const auto& [added, f] : secrets) (added ? remove : keep).push_back(":(literal)" + f);
  if (remove.size() > 4) {
    if (auto r = run(ctx, {}, remove, nullptr, env); !r) return base::Fail(r.error());
  }
  if (keep.size() > 3) {
    if (auto r = run(ctx, {}, keep, nullptr, env); !r) return base::Fail(r.error());
  }
  return base::Ok();
}

base::Result<std::string> Checkpointer::Baseline(const base::Context& ctx,
                                                 std::string_view task_id) {
  {
    std::lock_guard lock(mu_);
    large_named_.clear();
    unreadable_named_.clear();
  }
  return commitAll(ctx, fmt::format("{} baseline task {}", "dovrik:", task_id), true, Beside{});
}

void Checkpointer::Upkeep(const base::Context& ctx) {
  std::lock_guard ops(ops_mu_);
  (void)git(base::WithoutCancel(ctx), {"gc", "--auto", "--quiet"});
}

namespace {

// The files of now not named yet in this task, named from now on.
std::vector<std::string> NameOnce(std::vector<std::string>& now, std::vector<std::string>& named) {
  std::vector<std::string> out;
  for (auto& f : now) {
    if (std::find(named.begin(), named.end(), f) != named.end()) continue;
    named.push_back(f);
    out.push_back(std::move(f));
  }
  now.clear();
  return out;
}

}  // namespace

std::vector<std::string> Checkpointer::TakeLargeLeftOut() {
  std::lock_guard lock(mu_);
  return NameOnce(large_, large_named_);
}

std::vector<std::string> Checkpointer::TakeUnreadableLeftOut() {
  std::lock_guard lock(mu_);
  return NameOnce(unreadable_, unreadable_named_);
}

base::Result<std::string> Checkpointer::TurnEnd(const base::Context& ctx, std::string_view task_id,
                                                int64_t turn) {
  return commitAll(ctx, fmt::format("{} task {} turn {}", "dovrik:", task_id, turn), false,
                   Beside{});
}

base::Result<Checkpointer::TurnCheckpoint> Checkpointer::TurnEndWithDiff(
    const base::Context& ctx, std::string_view task_id, int64_t turn, std::string_view from,
    const std::function<void(const std::string&)>& committed) {
  base::Result<std::string> diff = base::Fail(base::ErrCanceled());
  auto c = commitAll(ctx, fmt::format("{} task {} turn {}", "dovrik:", task_id, turn), false,
                     Beside{.diff_from = from, .diff = &diff, .committed = &committed});
  if (!c) return base::Fail(c.error());
  return TurnCheckpoint{std::move(*c), std::move(diff)};
}

base::Result<std::string> Checkpointer::Head(const base::Context& ctx) {
  auto out = git(ctx, {"rev-parse", "HEAD"});
  if (!out) return base::Fail(base::Wrapf(out.error(), "checkpoint: rev-parse"));
  return std::string(base::TrimSpace(*out));
}

base::Result<std::string> Checkpointer::verifyRef(const base::Context& ctx, std::string_view ref) {
  // Only a full commit id is taken: never a name, a revision expression or anything that looks
  // like an option.
  if (!isObjectId(ref)) {
    return base::Fail(base::Errorf("checkpoint: not a commit id: {}", base::Quote(ref)));
  }
  auto out =
      git(ctx, {"rev-parse", "-q", "--verify", "--end-of-options", std::string(ref) + "^{commit}"});
  if (!out || base::TrimSpace(*out) != ref) {
    return base::Fail(base::Errorf("checkpoint: unknown commit {}", base::Quote(ref)));
  }
  return std::string(ref);
}

// The same text as Diff from `from` to a commit of what the index holds: both sides are read from
// git's objects, never through the work folder's files.
base::Result<std::string> Checkpointer::indexDiff(const base::Context& ctx, std::string_view from) {
  if (from.empty()) {
    return base::Fail(base::Errorf("checkpoint: diff endpoints required (from={} to={})",
                                   base::Quote(from), base::Quote("index")));
  }
  if (!isObjectId(from)) {
    return base::Fail(base::Errorf("checkpoint: not a commit id: {}", base::Quote(from)));
  }
  auto out = run(
      ctx, {},
      {"diff", "--cached", "--no-ext-diff", "--no-textconv", std::string(from) + "^{commit}", "--"},
      nullptr, {"GIT_OPTIONAL_LOCKS=0"});
  if (!out) return base::Fail(base::Wrapf(out.error(), "checkpoint: diff"));
  return out;
}

base::Result<std::string> Checkpointer::Diff(const base::Context& ctx, std::string_view from,
                                             std::string_view to) {
  if (from.empty() || to.empty()) {
    return base::Fail(base::Errorf("checkpoint: diff endpoints required (from={} to={})",
                                   base::Quote(from), base::Quote(to)));
  }
  for (std::string_view ref : {from, to}) {
    if (!isObjectId(ref))
      return base::Fail(base::Errorf("checkpoint: not a commit id: {}", base::Quote(ref)));
  }
  // The peel makes git refuse an id that names no commit, without a run of its own.
  auto out = git(ctx, {"diff", "--no-ext-diff", "--no-textconv", std::string(from) + "^{commit}",
                       std::string(to) + "^{commit}", "--"});
  if (!out) return base::Fail(base::Wrapf(out.error(), "checkpoint: diff"));
  return out;
}

// The save starts from a copy of the repository's index, so files it tracks are compared by their
// recorded stat data instead of being read again, and tracked files that ignore rules name are
// kept too. The copy is ours alone: made anew beside the index, never through a link.
namespace {

base::Status copyIndex(const std::string& from, const std::string& to) {
  ::unlink(to.c_str());
  ::unlink((to + ".lock").c_str());
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0 && errno == ENOENT) return base::Ok();  // no index yet
  auto in = base::OpenRegular(from, O_RDONLY);
  if (!in) return base::Fail(in.error());
  base::OwnedFd src(*in);
  base::OwnedFd dst(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst.Valid()) return base::Fail(base::Errorf("create {}: {}", to, std::strerror(errno)));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(src.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errorf("read {}: {}", from, std::strerror(errno)));
    if (n == 0) return base::Ok();
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(dst.Get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Fail(base::Errorf("write {}: {}", to, std::strerror(errno)));
      done += w;
    }
  }
}

}  // namespace

base::Result<std::string> Checkpointer::saveWorkTree(const base::Context& ctx, const Paths& p,
                                                     const Strings& blanks, LeftOut& left) {
  const std::string index = p.git_dir + "/dovrik-rewind-index";
  struct Gone {
    const std::string& path;
    ~Gone() { ::unlink(path.c_str()); }
  } gone{index};
  if (auto s = copyIndex(p.git_dir + "/index", index); !s) return base::Fail(s.error());
  const Strings env = {"GIT_INDEX_FILE=" + index};
  // A split index would have git write and expire shared files the user's index relies on.
  Strings settings = blanks;
  settings.insert(settings.end(), {"-c", "core.splitIndex=false"});
  auto staged = stagedSecrets(ctx, env);
  if (!staged) return base::Fail(staged.error());
  auto out = leftOut(ctx, env);
  if (!out) return base::Fail(out.error());
  left = std::move(*out);
  if (auto s = addAll(ctx, p, settings, !staged->secrets.empty(), left, env); !s)
    return base::Fail(s.error());
  auto tree = run(ctx, settings, {"write-tree"}, nullptr, env);
  if (!tree) return base::Fail(tree.error());
  auto heads = git(ctx, {"rev-parse", "HEAD^{commit}", "HEAD^{tree}"});
  if (!heads) return base::Fail(heads.error());
  std::string_view both = base::TrimSpace(*heads);
  auto nl = both.find('\n');
  if (nl == std::string_view::npos) return base::Fail(base::Error("git rev-parse: no HEAD tree"));
  const std::string head(base::TrimSpace(both.substr(0, nl)));
  const std::string head_tree(base::TrimSpace(both.substr(nl + 1)));
  if (base::TrimSpace(*tree) == head_tree) return std::string();

  const std::string message = "dovrik: 되돌리기 전 작업 폴더";
  auto commit =
      run(ctx, committerSettings(),
          {"commit-tree", std::string(base::TrimSpace(*tree)), "-p", head, "-m", message});
  if (!commit) return base::Fail(commit.error());
  const std::string id(base::TrimSpace(*commit));
  const std::string stamp = fmt::format(
      "{:%Y%m%d-%H%M%S}",
      fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
  // An empty old value makes the update fail when the name is taken (two rollbacks in a second).
  for (int n = 1;; ++n) {
    std::string ref = kSavedRefPrefix + stamp + (n == 1 ? "" : fmt::format("-{}", n));
    auto made = git(ctx, {"update-ref", "-m", message, ref, id, ""});
    if (made) return ref;
    if (n == 5) return base::Fail(made.error());
  }
}

base::Result<std::string> Checkpointer::Rollback(const base::Context& stop, std::string_view ref) {
  if (ref.empty()) return base::Fail(base::Error("checkpoint: rollback target empty"));
  std::lock_guard ops(ops_mu_);
  clean_index_.clear();
  // A reset without its clean, or a save without its reset, is no rollback: once begun it ends.
  if (auto err = stop.Err()) return base::Fail(base::Wrapf(*err, "checkpoint"));
  const base::Context ctx = base::WithoutCancel(stop);
  auto target = verifyRef(ctx, ref);
  if (!target) return base::Fail(target.error());
  auto p = paths(ctx);
  if (!p) return base::Fail(base::Wrapf(p.error(), "checkpoint: reset"));
  if (auto s = clearStaleLock(*p); !s) return base::Fail(base::Wrapf(s.error(), "checkpoint"));
  auto blanks = filterBlanks(ctx);
  if (!blanks) return base::Fail(base::Wrapf(blanks.error(), "checkpoint: reset"));
  if (auto s = ensureExcludes(*p); !s)
    return base::Fail(base::Wrapf(s.error(), "checkpoint: exclude"));
  // Nothing is reset unless what the reset discards is kept first.
  LeftOut left;
  auto saved = saveWorkTree(ctx, *p, *blanks, left);
  if (!saved) return base::Fail(base::Wrapf(saved.error(), "checkpoint: save"));
  if (auto r = run(ctx, *blanks, {"reset", "--hard", *target}); !r) {
    return base::Fail(base::Wrapf(r.error(), "checkpoint: reset"));
  }
  // One -f only: a nested repository (with its history and unpushed commits) stays. The secret
  // files, and every file the save left out, stay even when a work-tree .gitignore un-ignores
  // them: command-line patterns outrank every ignore file.
  Strings clean = {"clean", "-fd",    "-e", "opencode.json", "-e", ".env",
                   "-e",    ".env.*", "-e", "!.env.example"};
  for (const auto& f : left.paths) clean.insert(clean.end(), {"-e", literalPattern(f)});
  if (auto r = git(ctx, clean); !r) return base::Fail(base::Wrapf(r.error(), "checkpoint: clean"));
  return saved;
}

std::string SavedNote(std::string_view ref) {
  return fmt::format(
      "되돌리기 전 작업 폴더는 {0} 에 저장해 두었어요. 파일을 되살리려면 작업 폴더에서 git "
      "checkout {0} -- <경로> (모두는 <경로> 대신 .)",
      ref);
}

}  // namespace dovrik::checkpoint
