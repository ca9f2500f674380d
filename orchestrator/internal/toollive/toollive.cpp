#include "toollive/toollive.h"

#include <algorithm>

namespace dovrik::toollive {
namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::optional<std::int64_t> ExitCode(const Progress& p) {
  if (p.exit != 0 || (p.done && !p.failed)) return p.exit;
  return std::nullopt;
}

std::string Visible(std::string_view output, bool final) {
  if (final) return std::string(output);
  auto nl = output.rfind('\n');
  std::size_t unfinished = nl == std::string_view::npos ? output.size() : output.size() - nl - 1;
  if (unfinished > kLongLine) {
    std::size_t cut = output.size() - kLongLineHoldBack;
    while (cut > 0 && isContinuation(output[cut])) --cut;
    return std::string(output.substr(0, cut));
  }
  if (nl == std::string_view::npos) return "";
  return std::string(output.substr(0, nl + 1));
}

std::shared_ptr<Tracker> Tracker::New(SecretsSource secrets, FrameSink emit,
                                      std::chrono::steady_clock::duration interval) {
  return std::shared_ptr<Tracker>(new Tracker(std::move(secrets), std::move(emit), interval));
}

Tracker::~Tracker() {
  std::lock_guard lock(mu_);
  for (auto& [id, call] : calls_) call->timer.Stop();
}

void Tracker::Update(const std::string& task_id, const Progress& report) {
  if (report.call_id.empty()) return;
  std::lock_guard sendLock(send_mu_);
  std::optional<Frame> frame;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(report.call_id);
    bool existed = it != calls_.end();
    std::shared_ptr<Call> call;
    if (existed) {
      call = it->second;
    } else {
      call = std::make_shared<Call>();
      call->f.task_id = task_id;
      call->f.call_id = report.call_id;
      call->f.tool = report.tool;
      call->f.state = "running";
      call->f.started_at = model::Time::Local(now_());
      call->f.timeout_ms = report.timeout_ms;
      call->secrets = prepareSecrets(secrets_ ? secrets_() : std::vector<std::string>{});
      calls_.emplace(report.call_id, call);
    }
    if (!report.command.empty()) call->f.command = Redact(report.command, call->secrets);
    if (report.timeout_ms > 0) call->f.timeout_ms = report.timeout_ms;
    // Mask before cutting, so no cut can leave part of a secret showing.
    call->raw = capOutput(Redact(report.output, call->secrets));
    if (report.done) {
      call->f.state = report.failed ? "failed" : "done";
      call->f.exit = ExitCode(report);
      call->f.ended_at = model::Time::Local(now_());
      call->timer.Stop();
      frame = frameLocked(*call, true);
      calls_.erase(report.call_id);
    } else if (existed && interval_ > std::chrono::steady_clock::duration::zero()) {
      scheduleLocked(call);
    } else {
      frame = frameLocked(*call, false);
    }
  }
  if (frame) send({*frame});
}

void Tracker::EndTask(const std::string& task_id) {
  std::lock_guard sendLock(send_mu_);
  std::vector<Frame> frames;
  {
    std::lock_guard lock(mu_);
    for (auto it = calls_.begin(); it != calls_.end();) {
      Call& call = *it->second;
      if (call.f.task_id != task_id) {
        ++it;
        continue;
      }
      call.timer.Stop();
      call.f.state = "stopped";
      call.f.ended_at = model::Time::Local(now_());
      frames.push_back(frameLocked(call, true));
      it = calls_.erase(it);
    }
  }
  send(frames);
}

void Tracker::scheduleLocked(const std::shared_ptr<Call>& call) {
  if (call->pending) return;  // the pending frame will carry the newest output
  call->pending = true;
  std::weak_ptr<Tracker> self = weak_from_this();
  call->timer = base::AfterFunc(interval_, [self, call] {
    if (auto t = self.lock()) t->fire(call);
  });
}

void Tracker::fire(const std::shared_ptr<Call>& call) {
  std::lock_guard sendLock(send_mu_);
  std::optional<Frame> frame;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(call->f.call_id);
    // The call may have ended (or been replaced by a new call of the same id) meanwhile.
    if (it != calls_.end() && it->second == call) frame = frameLocked(*call, false);
  }
  if (frame) send({*frame});
}

Frame Tracker::frameLocked(Call& call, bool final) {
  call.pending = false;
  std::string text = Visible(call.raw, final);
  call.f.seq++;
  Frame f = call.f;
  if (!call.sent.empty() && text.starts_with(call.sent)) {
    f.mode = "append";
    f.text = text.substr(call.sent.size());
  } else {
    f.mode = call.sent.empty() ? "append" : "replace";
    f.text = text;
  }
  call.sent = std::move(text);
  return f;
}

void Update(Tracker* t, const std::string& task_id, const Progress& report) {
  if (t != nullptr) t->Update(task_id, report);
}

void EndTask(Tracker* t, const std::string& task_id) {
  if (t != nullptr) t->EndTask(task_id);
}

void Tracker::send(const std::vector<Frame>& frames) {
  if (!emit_) return;
  for (const auto& f : frames) emit_(f);
}

}  // namespace dovrik::toollive
