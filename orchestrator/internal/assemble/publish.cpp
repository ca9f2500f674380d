// Publication: staged changes of finished workers reach the work folder only with permission and
// only when none of their originals moved since the worker read them, each file written through a
// temporary that is checked once more just before the rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "assemble/internal.h"
#include "base/id.h"

namespace dovrik::assemble {

namespace {

// Publishing takes the staged workers out of the run and handles them in sequence order, turning
// each into one line of text for the lead. A worker's permission is settled first; then the work
// folder is claimed exclusively while its base versions are compared and its files written one by
// one. A conflict found by that comparison leaves none of the worker's files written, while a
// failure later in the loop leaves the earlier files in place and names them. Published paths also
// gather in the run for assembleCreatedFiles.
constexpr char kCanceled[] = "중단되어 변경을 반영하지 않았습니다.";

std::string joinPaths(const std::vector<std::string>& v, std::string_view sep) {
  return fmt::format("{}", fmt::join(v, sep));
}

// Each side of a file is cut to 1,500 bytes and the whole to 10,000, so four files with full sides
// pass the total and the last loses its tail. The map gives the files in path order.
std::string diffText(const Worker& w) {
  std::string out;
  for (const auto& [path, c] : w.changes) {
    out += fmt::format("--- {} (현재)\n{}\n+++ {} (변경)\n{}\n", path, BoundedCut(c.before, 1500),
                       path, BoundedCut(c.after, 1500));
  }
  return BoundedCut(out, 10000);
}

}  // namespace

Status AtomicAssembleWrite(const Folder& root, const Change& c) {
  // Checked again at the last step: whatever staged the change, this is what reaches the folder.
  if (auto ok = AssemblePath(c.path, false); !ok) return base::Fail(ok.error());
  if (StartupPlace(root, c.path)) return base::Fail(base::Error(kStartupScope));
  if (auto st = root.NoSymlink(c.path); !st) return st;
  if (auto st = root.MakeParents(c.path, 0755); !st) return st;
  auto slash = c.path.rfind('/');
  // The folder part keeps its slash, so "a/b.txt" gives "a/" and a root file gives "". The
  // temporary must sit beside its target, because a rename across file systems fails.
  std::string dir = slash == std::string::npos ? "" : c.path.substr(0, slash + 1);
  std::string tmp = dir + ".dovrik-assemble-" + base::NewID() + ".tmp";
  auto fd = root.OpenAt(tmp, O_WRONLY | O_CREAT | O_EXCL, c.mode);
  if (!fd) return base::Fail(fd.error());
  struct Cleanup {
    const Folder& f;
    const std::string& tmp;
    bool armed = true;
    ~Cleanup() {
      if (armed) f.Remove(tmp);
    }
  } cleanup{root, tmp};
  // The mode asked for at creation is narrowed by the umask; the file keeps the original's.
  if (::fchmod(fd->Get(), c.mode) != 0)
    return base::Fail(base::Errorf("chmod: {}", std::strerror(errno)));
  // A write may take fewer bytes than asked, so the loop goes on from off; empty content writes
  // nothing and still leaves a file.
  std::size_t off = 0;
  while (off < c.after.size()) {
    ssize_t n = ::write(fd->Get(), c.after.data() + off, c.after.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::Error("write failed"));
    off += static_cast<std::size_t>(n);
  }
  // Syncing before the rename keeps a crash from leaving the final name on data that never reached
  // the disk.
  if (::fsync(fd->Get()) != 0) return base::Fail(base::Error("sync failed"));
  *fd = base::OwnedFd();
  // The check follows the slow write and sync, so little time is left before the rename. A new
  // file has the base "missing" and passes only while its path is still absent.
  auto now = AssembleRead(root, c.path);
  if (!now) return base::Fail(now.error());
  if (now->version != c.base)
    return base::Fail(base::Error("원본 버전이 반영 직전에 변경됐습니다"));
  if (auto st = root.Rename(tmp, c.path); !st) return st;
  // After the rename the temporary name is gone, so the guard has nothing left to remove.
  cleanup.armed = false;
  return base::Ok();
}

std::string Assembler::publishWorker(const Context& ctx, const model::Task& task, Run& run,
                                     Worker& w) {
  const std::vector<std::string> paths = w.changedPaths();
  const std::string resource = joinPaths(paths, ", ");
  const std::string step_id = base::NewID();
  // Records the closing step and returns the same text, so the record and the lead's line agree.
  auto outcome = [&](const std::string& status, const std::string& decision,
                     const std::string& text) {
    emitWorkerStep(run, w, step_id, "publish", "publish_files", status, resource, decision, text);
    return text;
  };
  if (ctx.Err()) return outcome("stopped", "canceled", kCanceled);

  if (task.mode == model::ModeAccept || task.mode_demoted) {
    model::PermissionRequest req;
    req.id = base::NewID();
    req.permission = "assemble_write";
    req.patterns = paths;
    req.actor = w.request.model + " / " + w.request.role;
    req.diff = diffText(w);
    if (!e_.producer().alwaysAllowed(task.id, req)) {
      emitWorkerStep(run, w, step_id, "publish", "publish_files", "permission", resource,
                     "human_required", "작성된 변경의 원본 반영을 사용자에게 확인합니다.");
      auto answer = e_.gate().DecidePermission(ctx, task.id, req);
      // A gate failure counts as a refusal, like any answer other than "once" or "always".
      if (!answer || (*answer != "once" && *answer != "always")) {
        return outcome("failed", "permission_denied",
                       "원본 반영이 허용되지 않아 변경을 폐기했습니다.");
      }
      if (*answer == "always") e_.producer().rememberAlways(task.id, req);
    }
  } else if (task.kind == model::KindCode && task.mode != model::ModeAuto) {
    return outcome("failed", "permission_denied", "작업 권한 모드를 확인할 수 없습니다.");
  }

  emitWorkerStep(run, w, step_id, "publish", "publish_files", "waiting", resource, "queued",
                 "원본 반영을 위한 독점 접근을 기다립니다.");
  // Claimed after the user's answer, so other workers can keep reading the folder while the
  // question is open.
  auto held = run.resources.acquire(ctx, {{"workspace", true}});
  if (!held) return outcome("stopped", "canceled", kCanceled);
  struct Release {
    engine::ResourceArbiter::Release fn;
    ~Release() { fn(); }
  } release{*held};

  for (const auto& [path, c] : w.changes) {
    auto now = AssembleRead(w.root, path);
    if (!now || now->version != c.base) {
      return outcome("failed", "version_conflict",
                     path +
                         "의 원본이 변경되어 이 작업자의 변경을 반영하지 않았습니다. 리더가 "
                         "현재 파일을 다시 확인해야 합니다.");
    }
  }
  std::vector<std::string> written;
  for (const auto& [path, c] : w.changes) {
    if (ctx.Err()) {
      return outcome("stopped", "canceled",
                     "중단되었습니다. 이미 반영된 파일: " + joinPaths(written, ", "));
    }
    // An empty new file has equal before and after texts, so the base test is what gets it
    // created.
    if (c.base == kMissing || c.after != c.before) {
      if (auto st = AtomicAssembleWrite(w.root, c); !st) {
        return outcome(
            "failed", "io_error",
            path + " 반영에 실패했습니다. 이미 반영된 파일: " + joinPaths(written, ", "));
      }
    }
    // Recorded file by file, so files written before a later failure still appear in
    // run.published.
    written.push_back(path);
    std::lock_guard lock(run.mu);
    run.published.push_back(path);
  }
  return outcome("applied", "version_checked",
                 "원본 반영 완료: " + joinPaths(written, ", ") + ". 통합 결과를 확인해야 합니다.");
}

Result<std::string> Assembler::publishAssemble(const Context& ctx, model::Task& task,
                                               engine::AssembleRun& base_run) {
  auto& run = static_cast<Run&>(base_run);
  auto held = run.resources.acquire(ctx, {{"workers", true}});
  if (!held) return base::Fail(held.error());
  std::vector<std::shared_ptr<Worker>> list;
  {
    std::lock_guard lock(run.mu);
    // The swap empties the list under the lock, so cleanupWorkers cannot meet the same workers
    // again.
    list.swap(run.staged);
  }
  // When two workers changed one file from the same version, the earlier consultation is written
  // and the later one meets a version conflict.
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a->sequence < b->sequence; });
  std::vector<std::string> lines;
  for (auto& w : list) {
    lines.push_back(w->request.model + ": " + publishWorker(ctx, task, run, *w));
    // Closed whatever the outcome: a refused change is dropped, not kept for another try.
    w->close();
  }
  (*held)();
  std::string text = joinPaths(lines, "\n");
  if (auto err = ctx.Err()) return base::Fail(*err);
  return text;
}

}  // namespace dovrik::assemble
