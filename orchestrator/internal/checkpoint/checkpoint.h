// Git checkpoints of the work folder: a commit at the start of a task and after every producer
// turn, diffs between them, and rollback to one of them.
//
// The work folder is the coding agent's playground, so git runs here as if the repository were
// hostile: no hooks, no fsmonitor, no filter drivers, no external diff or textconv, no system
// configuration, a scrubbed environment, the work tree pinned to the folder, and references from
// outside accepted only as verified full commit ids. Secret files (.env files, opencode.json) are
// kept out of every checkpoint through the repository's info/exclude.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace dovrik::checkpoint {

// The git program can be found on the search path.
bool GitInstalled();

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
  base::Result<std::string> TurnEnd(const base::Context& ctx, std::string_view task_id,
                                    int64_t turn);
  // from and to must be full commit ids of this repository.
  base::Result<std::string> Diff(const base::Context& ctx, std::string_view from,
                                 std::string_view to);
  base::Result<std::string> Head(const base::Context& ctx);
  // Resets the folder to ref (a full commit id) and removes untracked files and folders; ignored
  // files stay.
  base::Status Rollback(const base::Context& ctx, std::string_view ref);

  const std::string& repo_dir() const { return repo_dir_; }

 private:
  explicit Checkpointer(std::string dir) : repo_dir_(std::move(dir)) {}
  base::Result<std::string> commitAll(const base::Context& ctx, const std::string& message);
  base::Result<std::string> git(const base::Context& ctx, const std::vector<std::string>& args,
                                bool neutralize_filters = false);
  // git with settings before args; output beyond the bound is cut and noted in *truncated, or
  // fails when truncated is null.
  base::Result<std::string> run(const base::Context& ctx, const std::vector<std::string>& settings,
                                const std::vector<std::string>& args, bool* truncated = nullptr);
  // The -c settings that blank every filter driver the repository configures.
  base::Result<std::vector<std::string>> filterBlanks(const base::Context& ctx);
  // Secret files the index holds beyond HEAD: (true, path) for a new one, (false, path) for a
  // changed opencode.json.
  base::Result<std::vector<std::pair<bool, std::string>>> stagedSecrets(const base::Context& ctx);
  base::Status unstage(const base::Context& ctx,
                       const std::vector<std::pair<bool, std::string>>& secrets);
  base::Status initRepo(const base::Context& ctx);
  base::Status ensureExcludes(const base::Context& ctx);
  // ref as a verified commit id of this repository.
  base::Result<std::string> verifyRef(const base::Context& ctx, std::string_view ref);

  std::string repo_dir_;
  mutable std::mutex mu_;
  bool available_ = false;
  bool inited_ = false;
};

}  // namespace dovrik::checkpoint
