#include "toollive/toollive.h"

#include <algorithm>

#include "base/utf8.h"

namespace dovrik::toollive {
namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

base::OrderedJson ToJson(const Frame& f) {
  base::OrderedJson j;
  j["task_id"] = f.task_id;
  j["call_id"] = f.call_id;
  j["tool"] = f.tool;
  if (!f.command.empty()) j["command"] = f.command;
  j["state"] = f.state;
  j["started_at"] = base::FormatRFC3339Nano(f.started_at);
  if (f.ended_at) j["ended_at"] = base::FormatRFC3339Nano(*f.ended_at);
  if (f.timeout_ms != 0) j["timeout_ms"] = f.timeout_ms;
  if (f.exit) j["exit"] = *f.exit;
  j["seq"] = f.seq;
  j["mode"] = f.mode;
  j["text"] = f.text;
  return j;
}

Progress FromPayload(const harness::ToolProgressPayload& p) {
  Progress r{p.call_id, p.tool, p.command, p.output, p.timeout_ms, p.done, p.failed, std::nullopt};
  if (p.exit != 0 || (p.done && !p.failed)) r.exit = p.exit;
  return r;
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

std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const auto& s : secrets) {
    if (s.empty() || out.find(s) == std::string::npos) continue;
    std::string next;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = out.find(s, pos)) != std::string::npos; pos = hit + s.size()) {
      next.append(out, pos, hit - pos);
      next.append(kMask);
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::vector<std::string> prepareSecrets(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& raw : list) {
    std::string s(base::TrimSpace(raw));
    if (s.size() < kMinSecret) continue;
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string capOutput(std::string_view text) {
  if (text.size() <= kMaxOutput) return std::string(text);
  std::string_view tail = text.substr(text.size() - kMaxOutput);
  auto nl = tail.find('\n');
  if (nl != std::string_view::npos && nl + 1 < tail.size()) return std::string(tail.substr(nl + 1));
  std::size_t skip = 0;
  while (skip < tail.size() && isContinuation(tail[skip])) ++skip;
  return std::string(tail.substr(skip));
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
      call->f.started_at = now_();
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
      call->f.exit = report.exit;
      call->f.ended_at = now_();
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
      call.f.ended_at = now_();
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

void Tracker::send(const std::vector<Frame>& frames) {
  if (!emit_) return;
  for (const auto& f : frames) emit_(f);
}

}  // namespace dovrik::toollive
