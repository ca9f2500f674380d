/*
 * Stands in for an agent by making one small real edit per prompt and sending back a scripted
 * turn. Prompt takes the next number from a counter shared by the sessions, appends a line with it
 * to the demo file, then queues the events DemoTurn builds from the same number. Sessions and
 * their queues live in sessions_; the remaining calls mostly return fixed answers and leave the
 * file and the counter alone.
 */
#include "harness/demo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json.h"

namespace dovrik::harness {
namespace {

Status AppendDemoLine(const std::filesystem::path& file, int n) {
  // O_APPEND puts each write at the current end of the file, so earlier lines stay; O_NOFOLLOW
  // makes the open fail if the file itself is a symlink.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    return base::Fail(base::Errorf("open {}: {}", file.string(), std::strerror(errno)));
  }
  std::string line = fmt::format("demo edit {}\n", n);
  std::size_t off = 0;
  // write may take only part of the line, so the loop goes on from off; EINTR means nothing was
  // written and the same piece is tried again.
  while (off < line.size()) {
    ssize_t w = ::write(fd, line.data() + off, line.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      return base::Fail(base::Errorf("write {}: {}", file.string(), std::strerror(e)));
    }
    off += static_cast<std::size_t>(w);
  }
  // Some file systems report a failed write only at close, so its result decides success as well.
  if (::close(fd) != 0) {
    return base::Fail(base::Errorf("close {}: {}", file.string(), std::strerror(errno)));
  }
  return base::Ok();
}

std::vector<Event> DemoTurn(int n) {
  ToolRunPayload tool;
  tool.tool = "edit";
  tool.detail = kDemoFile;
  FileEditPayload edit;
  edit.file = kDemoFile;
  edit.kind = "modify";
  MessagePayload msg;
  base::OrderedJson report{
      {"summary", fmt::format("demo edit {}", n)},
      {"changed_files", base::OrderedJson::array({kDemoFile})},
      {"done", true},
      {"assumptions", base::OrderedJson::array({"demo mode: no real model behind this producer"})}};
  // The report travels inside the message text as a fenced JSON block: for n = 3 the text opens
  // with "Slice 3 done." and the summary is "demo edit 3".
  msg.text = fmt::format("Slice {} done.\n```json\n{}\n```", n, base::DumpCompact(report));
  msg.reasoning = fmt::format("(demo reasoning for slice {} — UI display only)", n);
  msg.final = true;
  // The order is the script of a turn: busy opens it, idle closes it, and the final message comes
  // just before idle.
  return {MustEvent(EventSessionBusy), MustEvent(EventToolRun, tool),
          MustEvent(EventFileEdited, edit), MustEvent(EventMessage, msg),
          MustEvent(EventSessionIdle)};
}

}  // namespace

DemoHarness::DemoHarness(std::filesystem::path repo_dir) : repoDir_(std::move(repo_dir)) {}

Result<std::string> DemoHarness::CreateSession(const Context&) { return sessions_.Create(); }

Result<EventQueue> DemoHarness::Subscribe(const Context& ctx, const std::string& session_id) {
  return sessions_.Subscribe(ctx, session_id);
}

Status DemoHarness::Prompt(const Context& ctx, const std::string& session_id, const std::string&) {
  int n;
  {
    // The lock covers just the counter. The number is taken before the session check, so a prompt
    // to an unknown session uses one up: if that was 1, the next prompt writes "demo edit 2".
    std::lock_guard lock(demo_mu_);
    n = ++turn_;
  }
  if (!sessions_.Has(session_id)) return base::Fail(UnknownSession(session_id));
  std::filesystem::path file = repoDir_ / kDemoFile;
  // The edit comes before the events, so whoever reads the file-edited event finds the line in
  // place; if the append fails, no events are sent.
  if (auto st = RunApply(ctx, [file, n] { return AppendDemoLine(file, n); }); !st) return st;
  return sessions_.Send(ctx, session_id, DemoTurn(n));
}

Status DemoHarness::ReplyPermission(const Context&, const std::string&, const std::string&,
                                    const std::string&) {
  return base::Ok();
}

Status DemoHarness::Abort(const Context& ctx, const std::string& session_id) {
  // A context that has already ended is reported first, even when the session is unknown too.
  if (auto err = ctx.Err()) {
    return base::Fail(base::Wrapf(*err, "fake harness: abort with dead context"));
  }
  if (!sessions_.Has(session_id)) return base::Fail(UnknownSession(session_id));
  return base::Ok();
}

Result<std::string> DemoHarness::SessionDirectory(const Context&, const std::string&) {
  return std::string();
}

Status DemoHarness::DeleteSession(const Context&, const std::string&) {
  return base::Fail(ErrHarnessUnavailable());
}

Status DemoHarness::Steer(const Context&, const std::string&, const std::string&) {
  return base::Ok();
}

Status DemoHarness::Notify(const Context&, const std::string&, const std::string&) {
  return base::Ok();
}

Status DemoHarness::PromptSub(const Context&, const std::string&, const std::string&,
                              const std::string&, bool) {
  return base::Ok();
}

std::unique_ptr<DemoHarness> NewDemoHarness(std::filesystem::path repo_dir) {
  return std::make_unique<DemoHarness>(std::move(repo_dir));
}

}  // namespace dovrik::harness
