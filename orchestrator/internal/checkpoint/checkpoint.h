// Git checkpoints of the work folder: a commit at the start of a task and after every producer
// turn, diffs between them, and rollback to one of them.
//
// The work folder is the coding agent's playground, so git runs here as if the repository were
// hostile: no hooks, no fsmonitor, no filter drivers, no external diff or textconv, no system
// configuration, a scrubbed environment, the work tree pinned to the folder, and references from
// outside accepted only as verified full commit ids. Every file a model may not read
// (workspace::ReadRefusal: control files and credential files by name), every file that holds a
// private key (credentials::CredentialFileContent) and untracked files larger than
// kCheckpointFileMax are kept out of every checkpoint and rewind save, and left in place.
//
// A rollback never destroys what no checkpoint holds: the work folder as it stands is first
// committed to a ref of its own (refs/dovrik/rewind/...), nested repositories stay, and so does
// every file the save left out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "credentials/credentials.h"
#include "platform/process.h"

namespace dovrik::checkpoint {

// The git program can be found on the search path.
bool GitInstalled();

// An untracked file larger than this stays out of checkpoints and rewind saves: copying it into
// git's objects would cost as much time and disk as the file itself, at every save.
// Every smaller file is searched whole for a key (credentials::kCredentialScanMax).
inline constexpr std::uint64_t kCheckpointFileMax = credentials::kCredentialScanMax;

// Where a rollback keeps the work folder as it stood before.
inline constexpr char kSavedRefPrefix[] = "refs/dovrik/rewind/";
// For people: where the work folder before a rollback went and how to get files back from it.
std::string SavedNote(std::string_view ref);

// git in dir with args, the way every git run of ours goes: no hooks, no fsmonitor, no system
// configuration, no prompt, and the environment scrubbed of secrets and of git's own variables.
platform::Command GitCommand(const std::string& dir, const std::vector<std::string>& args);

class Checkpointer {
 public:
  // Fails when folder cannot be read or is not a folder, or when git is there but "init" fails.
  // Without git it succeeds and Available answers false.
  static base::Result<std::shared_ptr<Checkpointer>> New(const base::Context& ctx,
                                                         const std::string& folder);

  // An absent checkpointer is never available.
  static bool Available(const Checkpointer* c) { return c != nullptr && c->Available(); }
  bool Available() const;
  // Looks for git again (it may have been installed since) and prepares the repository.
  bool Refresh(const base::Context& ctx);

  base::Result<std::string> Baseline(const base::Context& ctx, std::string_view task_id);
  // Checkpoints add objects every turn and their commits skip git's own upkeep: once a task is
  // enough, after its run, where nobody waits for it. Git does the work in the background when
  // there is any.
  void Upkeep(const base::Context& ctx);
  // A turn that changed nothing makes no commit: its checkpoint is the last one.
  base::Result<std::string> TurnEnd(const base::Context& ctx, std::string_view task_id,
                                    int64_t turn);
  // A turn's checkpoint with its diff from `from` (a full commit id of this repository). The diff
  // is read beside the commit, from the index the commit records; committed hears the checkpoint
  // as soon as it is known, while the diff may still be under way.
  struct TurnCheckpoint {
    std::string commit;
    base::Result<std::string> diff;
  };
  base::Result<TurnCheckpoint> TurnEndWithDiff(
      const base::Context& ctx, std::string_view task_id, int64_t turn, std::string_view from,
      const std::function<void(const std::string&)>& committed = {});
  // from and to must be full commit ids of this repository.
  base::Result<std::string> Diff(const base::Context& ctx, std::string_view from,
                                 std::string_view to);
  base::Result<std::string> Head(const base::Context& ctx);
  // Resets the folder to ref (a full commit id) and removes untracked files and folders; ignored
  // files and nested repositories stay. What the reset discards (changes since HEAD, new files)
  // is first committed on a ref of its own, whose name is the answer ("" when there was nothing
  // to keep).
  base::Result<std::string> Rollback(const base::Context& ctx, std::string_view ref);

  const std::string& repo_dir() const { return repo_dir_; }

  // The untracked files over kCheckpointFileMax that the last checkpoint left out and that no
  // checkpoint since the task's baseline named yet; each is given once per task.
  std::vector<std::string> TakeLargeLeftOut();
  // Likewise the untracked files the last checkpoint could not read, left out and left in place.
  std::vector<std::string> TakeUnreadableLeftOut();

 private:
  using Strings = std::vector<std::string>;
  // The repository's folders as git sees them, asked once per task.
  struct Paths {
    std::string git_dir;     // this work tree's own (HEAD, index)
    std::string common_dir;  // shared by linked work trees (refs)
    std::string exclude;     // info/exclude
  };

  // The untracked files a save leaves out: credentials, files over kCheckpointFileMax, and files
  // it cannot read.
  struct LeftOut {
    std::vector<std::string> paths;       // all of them, relative to the work folder
    std::vector<std::string> large;       // the ones left out for their size
    std::vector<std::string> unreadable;  // the ones left out because they cannot be read
  };

  // What the index holds beyond HEAD: anything at all, and the secret files among it ((true, path)
  // for a new one, (false, path) for a changed opencode.json).
  struct Staged {
    bool any = false;
    std::vector<std::pair<bool, std::string>> secrets;
  };
  // What an add did: whether it staged something.
  struct Added {
    bool listed = false;
  };

  explicit Checkpointer(std::string dir) : repo_dir_(std::move(dir)) {}
  // What a checkpoint does beside its commit: the diff from a commit, and whom to tell the commit.
  struct Beside {
    std::string_view diff_from;
    base::Result<std::string>* diff = nullptr;
    const std::function<void(const std::string&)>* committed = nullptr;
  };
  // allow_empty: a commit is made even when nothing changed since the last one; otherwise the
  // last one is the answer.
  base::Result<std::string> commitAll(const base::Context& ctx, const std::string& message,
                                      bool allow_empty, const Beside& beside);
  // The index file as it stands and the HEAD it was left at, without a git run; "" when either
  // cannot be read that way.
  std::string indexStamp(const Paths& p) const;
  // The diff from `from` to what the index holds, in Diff's form.
  base::Result<std::string> indexDiff(const base::Context& ctx, std::string_view from);
  base::Result<std::string> git(const base::Context& ctx, const Strings& args);
  // git with settings before args and env added to its environment; output beyond the bound is
  // cut and noted in *truncated, or fails when truncated is null.
  base::Result<std::string> run(const base::Context& ctx, const Strings& settings,
                                const Strings& args, bool* truncated = nullptr,
                                const Strings& env = {});
  // The -c settings that blank every filter driver the repository configures.
  base::Result<Strings> filterBlanks(const base::Context& ctx);
  // The untracked files (as the index env names sees them) that no save may take.
  base::Result<LeftOut> leftOut(const base::Context& ctx, const Strings& env = {});
  base::Result<Staged> stagedSecrets(const base::Context& ctx, const Strings& env = {});
  base::Status unstage(const base::Context& ctx,
                       const std::vector<std::pair<bool, std::string>>& secrets,
                       const Strings& env = {});
  // Stages the whole folder minus secret files and the files left out into the index env names.
  base::Result<Added> addAll(const base::Context& ctx, const Paths& p, const Strings& blanks,
                             bool secrets_staged, const LeftOut& left, const Strings& env);
  base::Status initRepo(const base::Context& ctx);
  // What git's answer for the paths rests on: the work folder's .git as it stands (what it is,
  // and where a link or a file there points), and the git folder's link to a common one.
  struct Layout {
    std::string dot_git;
    std::string common_link;
    bool operator==(const Layout&) const = default;
  };
  std::string dotGitStamp() const;
  std::string commonLinkStamp(const Paths& p) const;
  // Asks git for the paths again when the layout changed since it last did (at start and per
  // task), and removes a stale index lock.
  void prepare(const base::Context& ctx);
  // The cached paths; asked of git when not known yet. Callers hold ops_mu_.
  base::Result<Paths> paths(const base::Context& ctx);
  base::Status ensureExcludes(const Paths& p);
  // HEAD's commit id read from the ref files, without a git run; nullopt when the repository
  // keeps its refs some other way.
  std::optional<std::string> headFromFiles(const Paths& p) const;
  // HEAD's commit id; none on a branch without a commit yet.
  base::Result<std::optional<std::string>> headCommit(const base::Context& ctx, const Paths& p);
  // Removes the work tree's index lock when a git that no longer runs left it.
  base::Status clearStaleLock(const Paths& p);
  // Commits the folder as it stands beside HEAD (through an index of its own, so the user's stays
  // as it is) and points a new ref at it; "" when the folder holds nothing beyond HEAD.
  base::Result<std::string> saveWorkTree(const base::Context& ctx, const Paths& p,
                                         const Strings& blanks, LeftOut& left);
  // ref as a verified commit id of this repository.
  base::Result<std::string> verifyRef(const base::Context& ctx, std::string_view ref);

  std::string repo_dir_;
  mutable std::mutex mu_;
  bool available_ = false;
  bool inited_ = false;
  // One checkpoint operation at a time, and the paths it uses.
  std::mutex ops_mu_;
  std::optional<Paths> paths_;
  std::optional<Layout> layout_;  // the paths_ were asked with
  // The index as the last checkpoint left it, equal to its HEAD: while the stamp still matches,
  // nothing is staged beyond HEAD and no git run need ask.
  std::string clean_index_;
  // Large files left out: the last checkpoint's, and those already named since the baseline.
  std::vector<std::string> large_;
  std::vector<std::string> large_named_;
  std::vector<std::string> unreadable_;
  std::vector<std::string> unreadable_named_;
};

}  // namespace dovrik::checkpoint
