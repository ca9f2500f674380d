#include "toollive/toollive.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace dovrik::toollive {
namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t commonPrefix(std::string_view a, std::string_view b) {
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first -
                                  a.begin());
}

// Where Visible ends the output.
std::size_t visibleEnd(std::string_view output, bool final) {
  if (final) return output.size();
  auto nl = output.rfind('\n');
  std::size_t unfinished = nl == std::string_view::npos ? output.size() : output.size() - nl - 1;
  if (unfinished > kLongLine) {
    std::size_t cut = output.size() - kLongLineHoldBack;
    while (cut > 0 && isContinuation(output[cut])) --cut;
    return cut;
  }
  return nl == std::string_view::npos ? 0 : nl + 1;
}

}  // namespace

std::optional<std::int64_t> ExitCode(const Progress& p) {
  if (p.exit != 0 || (p.done && !p.failed)) return p.exit;
  return std::nullopt;
}

std::string Visible(std::string_view output, bool final) {
  return std::string(output.substr(0, visibleEnd(output, final)));
}

std::size_t Overlap(std::string_view before, std::string_view after) {
  // Only as much of before as after is long can be shared; the pattern is the head of after.
  std::size_t n = std::min(before.size(), after.size());
  if (n == 0) return 0;
  std::string_view text = before.substr(before.size() - n);
  std::string_view pat = after.substr(0, n);
  std::vector<std::uint32_t> fail(pat.size(), 0);
  for (std::size_t i = 1, k = 0; i < pat.size(); ++i) {
    while (k > 0 && pat[i] != pat[k]) k = fail[k - 1];
    if (pat[i] == pat[k]) ++k;
    fail[i] = static_cast<std::uint32_t>(k);
  }
  std::size_t q = 0;
  for (char c : text) {
    while (q > 0 && (q == pat.size() || pat[q] != c)) q = fail[q - 1];
    if (pat[q] == c) ++q;
  }
  return q;
}

namespace {

// Where the new output starts in a report whose window slid: after the head that repeats the
// last report's tail, that head perhaps beginning with a line the agent cut short. The pinned
// agent puts its elision mark before a cut report; the head that repeats comes after it.
std::optional<std::size_t> slidFrom(std::string_view before, std::string_view after) {
  std::size_t mark = after.starts_with(kElisionMark) ? kElisionMark.size() : 0;
  std::string_view body = after.substr(mark);
  if (std::size_t k = Overlap(before, body); k >= kMinOverlap) return mark + k;
  std::size_t nl = body.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  if (std::size_t k = Overlap(before, body.substr(nl + 1)); k >= kMinOverlap) {
    return mark + nl + 1 + k;
  }
  return std::nullopt;
}

}  // namespace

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
    std::string snapshot = capOutput(Redact(report.output, call->secrets));
    if (existed) {
      foldLocked(*call, std::move(snapshot));
    } else {
      call->raw = snapshot;
      call->window = std::move(snapshot);
    }
    if (report.done) {
      call->f.state = report.failed ? "failed" : "done";
      call->f.exit = ExitCode(report);
      call->f.ended_at = model::Time::Local(now_());
      call->timer.Stop();
      frame = frameLocked(*call, true);
      calls_.erase(report.call_id);
    } else if (auto wait = replaceWaitLocked(*call);
               existed &&
               (interval_ > Steady::duration::zero() || wait > Steady::duration::zero())) {
      scheduleLocked(call, std::max(interval_, wait));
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

// The report's output continues what raw holds in one of three ways: it extends the last report;
// it changed only the last report's unfinished line (a secret completed and masked); or the
// agent's window slid and its head repeats the last report's tail (its first line may be cut
// short). Anything else starts over and marks the output before it as lost.
void Tracker::foldLocked(Call& call, std::string snapshot) {
  const std::string& w = call.window;
  if (snapshot.starts_with(w)) {
    call.raw.append(snapshot, w.size());
  } else {
    std::size_t cp = commonPrefix(w, snapshot);
    std::string_view changed = std::string_view(w).substr(cp);
    if (changed.find('\n') == std::string_view::npos &&
        (cp >= kMinOverlap || w.size() < kMinOverlap) &&
        std::string_view(call.raw).ends_with(changed)) {
      std::size_t at = call.raw.size() - changed.size();
      if (call.base + at < call.sent_end) call.reset = true;  // the receiver has the old text
      call.raw.resize(at);
      call.raw.append(snapshot, cp);
    } else if (auto from = slidFrom(w, snapshot)) {
      call.raw.append(snapshot, *from);
    } else {
      call.raw = snapshot;
      call.base = 0;
      call.sent_end = 0;
      call.reset = true;
      call.f.cut = true;
    }
  }
  call.window = std::move(snapshot);
  if (call.raw.size() > 2 * kMaxOutput) {
    std::string kept = capOutput(call.raw);
    call.base += call.raw.size() - kept.size();
    call.raw = std::move(kept);
    if (call.sent_end < call.base) call.reset = true;  // cut before it was ever sent
  }
}

Tracker::Steady::duration Tracker::replaceWaitLocked(const Call& call) const {
  if (!call.reset || !call.shown || !call.replaced_at) return Steady::duration::zero();
  auto since = Steady::now() - *call.replaced_at;
  return since >= replace_gap_ ? Steady::duration::zero() : replace_gap_ - since;
}

void Tracker::scheduleLocked(const std::shared_ptr<Call>& call, Steady::duration delay) {
  if (call->pending) return;  // the pending frame will carry the newest output
  call->pending = true;
  std::weak_ptr<Tracker> self = weak_from_this();
  call->timer = base::AfterFunc(delay, [self, call] {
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
    if (it == calls_.end() || it->second != call) return;
    if (auto wait = replaceWaitLocked(*call); wait > Steady::duration::zero()) {
      // A replace went out lately: this one waits its turn and then carries the newest output.
      std::weak_ptr<Tracker> self = weak_from_this();
      call->timer = base::AfterFunc(wait, [self, call] {
        if (auto t = self.lock()) t->fire(call);
      });
      return;
    }
    frame = frameLocked(*call, false);
  }
  if (frame) send({*frame});
}

Frame Tracker::frameLocked(Call& call, bool final) {
  call.pending = false;
  std::size_t end = visibleEnd(call.raw, final);
  call.f.seq++;
  Frame f = call.f;
  if (!call.reset) {
    std::size_t from = static_cast<std::size_t>(call.sent_end - call.base);
    end = std::max(end, from);
    f.mode = "append";
    f.text = call.raw.substr(from, end - from);
    call.shown = call.shown || !f.text.empty();
  } else {
    f.mode = call.shown ? "replace" : "append";
    f.text = capOutput(std::string_view(call.raw).substr(0, end));
    if (call.shown) call.replaced_at = Steady::now();
    call.shown = !f.text.empty();
  }
  call.reset = false;
  call.sent_end = call.base + end;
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
