/*
 * Gathers reply text per task in drafts_ and mirrors it to one JSON file per task. A draft's first
 * text is written at once; later text goes out at most once per kInterval, either by the append
 * that finds the interval over or by the timer thread. Drop ends a draft and removes its file.
 * Left reads only the disk, so it has to run before Sweep, which removes files that have no draft
 * in memory. An empty history_dir turns all of this off and starts no thread.
 */
#include "history/reply_drafts.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/json.h"
#include "base/utf8.h"
#include "logging/log.h"

namespace dovrik::history {

namespace fs = std::filesystem;

namespace {

const char kDraftsDir[] = "drafts";
constexpr mode_t kDraftsDirMode = 0700;
constexpr mode_t kDraftFileMode = 0600;
// The text's own limit, with room for its escaped form and the task id.
constexpr std::size_t kMaxDraftFile = 7 * ReplyDrafts::kMaxText + 4096;

struct DraftRecord {
  std::string task_id;
  std::string text;
};
void to_json(base::OrderedJson& j, const DraftRecord& r) {
  base::JsonOut(j).Always("task_id", r.task_id).Always("text", r.text);
}
void from_json(const base::OrderedJson& j, DraftRecord& r) {
  base::JsonIn(j, "draft")("task_id", r.task_id)("text", r.text);
}

}  // namespace

ReplyDrafts::ReplyDrafts(fs::path history_dir)
    : dir_(history_dir.empty() ? fs::path() : history_dir / kDraftsDir),
      now_([] { return std::chrono::steady_clock::now(); }),
      write_file_(base::WriteFileAtomic) {
  if (!dir_.empty()) timer_ = std::thread([this] { Timer(); });
}

ReplyDrafts::~ReplyDrafts() {
  if (!timer_.joinable()) return;
  {
    // stop_ changes under the lock so that the timer cannot find it false and then sleep through
    // the notify.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  timer_cv_.notify_all();
  timer_.join();
}

void ReplyDrafts::Timer() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    std::optional<std::chrono::steady_clock::time_point> next;
    auto now = now_();
    for (auto& [id, d] : drafts_) {
      // A draft that was never written is not waiting for the timer, since AppendLocked writes its
      // first text itself.
      if (!d.dirty || !d.written) continue;
      auto due = *d.written + kInterval;
      if (due <= now) {
        WriteLocked(id, d);
        // The write took time, so the drafts after this one are compared with a fresh clock
        // reading.
        now = now_();
        continue;
      }
      if (!next || due < *next) next = due;
    }
    if (next) {
      timer_cv_.wait_for(lock, *next - now);
    } else {
      // Nothing is due, so only a notify ends this wait: from AppendLocked when a draft becomes
      // dirty, or from the destructor.
      timer_cv_.wait(lock);
    }
  }
}

// The id becomes part of a path, so it must have passed SafeTaskID; ids taken from drafts_ did so
// before they were added.
fs::path ReplyDrafts::File(std::string_view task_id) const {
  return dir_ / (std::string(task_id) + ".json");
}

void ReplyDrafts::Append(std::string_view task_id, std::string_view text) {
  if (dir_.empty() || text.empty() || !SafeTaskID(task_id)) return;
  std::lock_guard lock(mu_);
  auto it = drafts_.try_emplace(std::string(task_id)).first;
  AppendLocked(it->first, it->second, text);
}

void ReplyDrafts::AppendMessage(std::string_view task_id, std::string_view message_id,
                                std::string_view text) {
  if (dir_.empty() || !SafeTaskID(task_id)) return;
  std::lock_guard lock(mu_);
  auto it = drafts_.find(std::string(task_id));
  if (it == drafts_.end()) {
    if (text.empty()) return;
    it = drafts_.try_emplace(std::string(task_id)).first;
  }
  Draft& d = it->second;
  // A draft begun by Append has message false, so its text is dropped here too, even when the new
  // text is empty. written stays as it was, so the new message's first text may still wait out the
  // running interval.
  if (!d.message || d.message_id != message_id) {
    // The text of an earlier message was recorded with its own entry, or ended with it.
    RemoveFileLocked(it->first, d);
    d.text.clear();
    d.dirty = false;
    d.message = true;
    d.message_id = std::string(message_id);
  }
  if (!text.empty()) AppendLocked(it->first, d, text);
}

bool ReplyDrafts::OfMessage(std::string_view task_id) const {
  if (dir_.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = drafts_.find(std::string(task_id));
  return it != drafts_.end() && it->second.message;
}

void ReplyDrafts::AppendLocked(const std::string& task_id, Draft& d, std::string_view text) {
  const bool was_pending = d.dirty;
  if (d.text.size() < kMaxText) {
    std::string_view room = base::CutBytes(text, kMaxText - d.text.size());
    d.text += room;
    // Text that adds nothing, because the draft is full, must not cause another write.
    d.dirty = d.dirty || !room.empty();
  }
  if (!d.dirty) return;
  // For example, the first append writes at once, a second one inside the interval sets dirty and
  // wakes the timer, and a third finds dirty already set and only adds its text.
  if (d.written && now_() - *d.written < kInterval) {
    // Left for the timer, which may be waiting for nothing at all; it knows of text already left.
    if (!was_pending) timer_cv_.notify_all();
    return;
  }
  WriteLocked(task_id, d);
}

void ReplyDrafts::RemoveFileLocked(std::string_view task_id, Draft& d) {
  if (d.on_disk && ::unlink(File(task_id).c_str()) != 0 && errno != ENOENT) {
    logging::Printf("history: 답변 초안을 지우지 못했다 ({}): {}", task_id, std::strerror(errno));
  }
  d.on_disk = false;
}

void ReplyDrafts::WriteLocked(const std::string& task_id, Draft& d) {
  // Set before the attempt, so a failing disk is also tried no more than once per interval. As
  // dirty is cleared too, text that failed to be written goes out with the next append that adds
  // something.
  d.written = now_();
  d.dirty = false;
  if (!dir_made_) {
    if (auto st = base::EnsureDir(dir_, kDraftsDirMode); !st) {
      if (!d.complained)
        logging::Printf("history: 답변 초안 폴더를 만들지 못했다: {}", st.error().message());
      d.complained = true;
      return;
    }
    dir_made_ = true;
  }
  // The mask gets the whole text gathered so far, so something that arrived split over two appends
  // can still match. The text in memory stays unmasked.
  auto enc = base::Marshal(DraftRecord{task_id, mask_ ? mask_(d.text) : d.text});
  if (!enc) return;
  // Marked first: a write that fails half-way may still leave a file to remove.
  d.on_disk = true;
  if (auto st = write_file_(File(task_id), *enc, kDraftFileMode); !st && !d.complained) {
    logging::Printf("history: 답변 초안을 쓰지 못했다 ({}): {}", task_id, st.error().message());
    d.complained = true;
  }
}

void ReplyDrafts::Drop(std::string_view task_id) {
  if (dir_.empty()) return;
  std::lock_guard lock(mu_);
  auto it = drafts_.find(std::string(task_id));
  if (it == drafts_.end()) return;
  RemoveFileLocked(task_id, it->second);
  drafts_.erase(it);
}

std::string ReplyDrafts::Left(const std::string& task_id) const {
  if (dir_.empty() || !SafeTaskID(task_id)) return {};
  auto text = base::ReadFileLimited(File(task_id), kMaxDraftFile);
  if (!text) return {};
  auto rec = base::Unmarshal<DraftRecord>(*text);
  // A file under another task's name is not this task's text.
  if (!rec || rec->task_id != task_id) return {};
  // The limit is applied again because the text in the file can be longer than the one in memory,
  // for instance after masking.
  return std::string(base::CutBytes(rec->text, kMaxText));
}

void ReplyDrafts::Sweep() {
  if (dir_.empty()) return;
  // Only a folder of ours: files behind a link placed there are not ours to remove.
  struct stat dir_st {};
  if (::lstat(dir_.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode)) return;
  std::lock_guard lock(mu_);
  // Paths are collected first and removed after the walk, because changing a directory while
  // iterating over it may or may not show in the iteration. The lock is held throughout, so no
  // draft can start writing its file in between.
  std::vector<fs::path> stale;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string id = name.ends_with(".json") ? name.substr(0, name.size() - 5) : std::string();
    // Files of drafts in memory stay. Other regular files go whatever their name, while links and
    // folders are left alone.
    if (!id.empty() && drafts_.contains(id)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    stale.push_back(it->path());
  }
  for (const auto& p : stale) ::unlink(p.c_str());
}

void ReplyDrafts::SetClockForTests(Clock now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

void ReplyDrafts::SetMask(std::function<std::string(std::string)> mask) {
  std::lock_guard lock(mu_);
  mask_ = std::move(mask);
}

void ReplyDrafts::SetFileWriterForTests(FileWriter writer) {
  std::lock_guard lock(mu_);
  write_file_ = std::move(writer);
}

}  // namespace dovrik::history
