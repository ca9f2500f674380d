#include "history/store.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <unordered_set>

#include "base/file.h"
#include "base/utf8.h"
#include "logging/log.h"
#include "redact/redact.h"

namespace dovrik::history {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr mode_t kDirMode = 0700;
const char kTasksDir[] = "tasks";
// The end of a run the process never finished, as the page shows it.
constexpr std::string_view kCutOffText = "도브릭이 실행 도중에 종료되어 작업이 중단됐어요";

// Whether an entry supersedes the agent's message streaming in its task. The steps the agent takes
// while it writes (its tool runs and edits, a permission it was given) leave the message streaming;
// the message's own entry, its reasoning, and anything else (a new turn, the run's end, the user's
// next word) end it, as they end the window's stream.
bool EndsAgentMessage(const model::Entry& e) {
  if (e.type == model::EntryProducerReasoning) return true;
  if (e.type == model::EntryActivity) {
    auto p = model::DecodePayload<model::ActivityPayload>(e);
    return !p || p->kind == "message";
  }
  if (e.lane == model::LaneProducer) return false;
  if (e.type == model::EntryEngineMarker) {
    auto p = model::DecodePayload<model::MarkerPayload>(e);
    return !p || !p->kind.starts_with("permission-");
  }
  return true;
}

constexpr std::string_view kEntryOpen = "{\"kind\":\"entry\",\"entry\":";
constexpr std::string_view kEntryClose = "}\n";

FrameText Seal(std::string text) {
  text.push_back('\n');
  return std::make_shared<const std::string>(std::move(text));
}

// {"kind":"<kind>","<kind>":<payload>} where payload is already encoded.
FrameText WrapFrame(std::string_view kind, std::string_view payload_json) {
  std::string out;
  out.reserve(payload_json.size() + 2 * kind.size() + 20);
  out += "{\"kind\":\"";
  out += kind;
  out += "\",\"";
  out += kind;
  out += "\":";
  out += payload_json;
  out += "}";
  return Seal(std::move(out));
}

FrameText EntryFrame(std::string_view line) { return WrapFrame(FrameEntry, line); }

FrameText ToolFrame(const engine_api::Frame& f) {
  auto enc = base::Marshal(f);
  if (!enc) return nullptr;
  return WrapFrame(FrameTool, *enc);
}

// A running call's later appends carry only what changes from frame to frame: a slow-printing
// command would otherwise send its tool, command line, start and time limit again with every
// line. The reader keeps those from the call's first frame, or from the whole output it fetches
// when it finds a frame missing (the task id stays for that fetch).
struct ToolAppendFrame {
  const engine_api::Frame& f;
};
void to_json(base::OrderedJson& j, const ToolAppendFrame& a) {
  base::JsonOut(j)
      .Always("task_id", a.f.task_id)
      .Always("call_id", a.f.call_id)
      .Always("state", a.f.state)
      .Always("seq", a.f.seq)
      .Always("mode", a.f.mode)
      .Always("text", a.f.text)
      .OmitEmpty("cut", a.f.cut);
}

// The frame subscribers are sent: whole for a call's first frame, a replace and a final state.
FrameText LiveToolFrame(const engine_api::Frame& f) {
  const bool later_append =
      f.seq > 1 && f.mode == engine_api::FrameAppend && f.state == engine_api::ToolRunning;
  if (!later_append) return ToolFrame(f);
  auto enc = base::Marshal(ToolAppendFrame{f});
  if (!enc) return nullptr;
  return WrapFrame(FrameTool, *enc);
}

// Payloads of the broadcast-only frames.
struct DeltaFrame {
  std::string task_id;
  std::string text;
  std::string message_id;
  std::string kind;
};
void to_json(base::OrderedJson& j, const DeltaFrame& d) {
  base::JsonOut(j)
      .Always("task_id", d.task_id)
      .Always("text", d.text)
      .OmitEmpty("message_id", d.message_id)
      .OmitEmpty("kind", d.kind);
}

struct TruncatedFrame {
  std::string task_id;
  std::string from;
};
void to_json(base::OrderedJson& j, const TruncatedFrame& t) {
  base::JsonOut(j).Always("task_id", t.task_id).Always("from", t.from);
}

struct PreviewFrame {
  std::string action;
  std::string url;
  std::string title;
  std::int64_t port = 0;
};
void to_json(base::OrderedJson& j, const PreviewFrame& p) {
  base::JsonOut(j)
      .Always("action", p.action)
      .OmitEmpty("url", p.url)
      .OmitEmpty("title", p.title)
      .OmitEmpty("port", p.port);
}

// {"kind":"<kind>","<kind>":<payload>} with the payload encoded from its record; nullptr when it
// cannot be encoded.
template <class T>
FrameText RecordFrame(std::string_view kind, const T& payload) {
  auto enc = base::Marshal(payload);
  if (!enc) {
    logging::Printf("store: dropping {} frame: {}", kind, enc.error().message());
    return nullptr;
  }
  return WrapFrame(kind, *enc);
}

}  // namespace

// ---- Subscription ----

Subscription::~Subscription() { Cancel(); }

void Subscription::Cancel() {
  if (auto store = store_.lock()) {
    store->Unsubscribe(id_);
  } else {
    queue_->Close();
  }
}

// ---- opening and loading ----

Store::Store(fs::path dir, std::unique_ptr<EntryLog> log)
    : dir_(std::move(dir)), table_(dir_), log_(std::move(log)), drafts_(dir_) {}

Result<std::shared_ptr<Store>> Store::NewPersistentStore(const fs::path& dir) {
  if (auto st = base::EnsureDir(dir, kDirMode); !st) return Fail(st.error());
  if (auto st = base::EnsureDir(dir / kTasksDir, kDirMode); !st) return Fail(st.error());
  auto log = EntryLog::Open(dir);
  if (!log) return Fail(log.error());
  std::shared_ptr<Store> s(new Store(dir, std::move(*log)));
  // The history loads on a thread of its own: the program goes on starting (and serving what
  // needs no history) meanwhile, the task list is there as soon as the task files are read, and
  // every reader of entries waits for the whole index.
  s->loader_ = std::thread([raw = s.get()] {
    auto t0 = std::chrono::steady_clock::now();
    raw->table_.Load();
    raw->log_->Load();
    raw->RebuildTorn();
    raw->EndCutOffRuns();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    logging::Printf("history: 대화 {}개, 항목 {}개를 읽었다 ({} ms)", raw->table_.IDs().size(),
                    raw->log_->Size(), ms.count());
  });
  // Entries the disk did not take go out once it takes them again, also when no new entry
  // comes to push them.
  s->retrier_ = std::jthread([raw = s.get()](const std::stop_token& stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    while (!wake.wait_for(lock, stop, std::chrono::seconds(2), [] { return false; }) &&
           !stop.stop_requested()) {
      (void)raw->log_->WriteOwed();
    }
  });
  return s;
}

std::shared_ptr<Store> Store::NewMemoryStore() {
  std::shared_ptr<Store> s(new Store({}, EntryLog::InMemory()));
  s->settled_ = true;
  return s;
}

std::shared_ptr<Store> Store::NewUnopenedStore(const fs::path& dir, std::string why,
                                               std::string notice) {
  std::shared_ptr<Store> s = NewMemoryStore();
  s->unopened_ = Unopened{.dir = dir, .why = std::move(why), .notice = std::move(notice)};
  return s;
}

Store::~Store() {
  if (retrier_.joinable()) {
    retrier_.request_stop();
    retrier_.join();
  }
  if (loader_.joinable()) loader_.join();
}

void Store::WaitLoaded() const {
  table_.WaitLoaded();
  log_->WaitLoaded();
  std::unique_lock lock(settled_mu_);
  settled_cv_.wait(lock, [&] { return settled_; });
}

// A task file that could not be read leaves its conversation's entries in the log: the task is
// made again from them (what was asked, and in which lane: a code task's entries go past turn 0),
// so the conversation stays listed and answers. A code task made again has no run under way.
void Store::RebuildTorn() {
  for (const auto& id : table_.Torn()) {
    auto log = log_->TaskEntries(id);
    if (log.empty()) {
      logging::Printf("history: 대화 {}의 항목이 없어 다시 만들 것이 없다", id);
      continue;
    }
    model::Task task;
    task.id = id;
    bool code = false;
    for (const auto& stored : log) {
      model::Entry e = Materialize(stored);
      code = code || e.turn > 0;
      if (task.instruction.empty() && e.type == model::EntryUserInstruction) {
        if (auto p = model::DecodePayload<model::UserInstructionPayload>(e)) {
          task.instruction = p->text;
        }
      }
    }
    task.kind = code ? model::KindCode : model::KindChat;
    if (code) {
      task.mode = model::ModeAuto;
      task.final_outcome = model::OutcomeUnapproved;
    } else {
      task.final_outcome = model::OutcomePending;
    }
    table_.Put(task);
    logging::Printf("history: 대화 {}를 항목 {}개에서 다시 만들었다", id, log.size());
  }
}

// Runs listed in running.json were cut off with the process: each gets the end its run never
// wrote. A code run that reached its end left an outcome other than "pending" (the table does
// not list it as cut off), and a chat run that failed or was stopped left its end marker; only the
// note's removal was lost then. A marker of ours already there (the last start was itself cut
// off while ending the run) is not written twice. What a cut-off reply had streamed comes before
// its end marker, as a stopped reply's text does: a chat's as its answer so far, a code task's as
// the agent's message it was writing, marked failed.
void Store::EndCutOffRuns() {
  for (const auto& id : table_.CutOff()) {
    TaskPtr task = table_.Get(id);
    if (!task) {
      table_.Settle(id);
      continue;
    }
    bool chat = task->kind == model::KindChat;
    bool ended = false;
    auto log = log_->TaskEntries(id);
    if (!log.empty()) {
      model::Entry last = Materialize(log.back());
      auto marker = model::DecodePayload<model::MarkerPayload>(last);
      ended =
          last.type == model::EntryEngineMarker && marker &&
          (marker->detail == kCutOffText || (chat && (marker->kind == model::MarkerChatError ||
                                                      marker->kind == model::MarkerChatStopped)));
    }
    const auto turn = chat ? 0 : static_cast<std::int64_t>(task->turns.size());
    if (!ended) {
      std::string streamed = drafts_.Left(id);
      if (!base::TrimSpace(streamed).empty()) {
        // A code task's message that never finished is recorded as a failed one: the window
        // shows it as cut, as it shows a message the agent broke off.
        auto e = chat ? model::NewEntry(id, 0, model::LaneAssistant, model::EntryAssistantMessage,
                                        model::AssistantMessagePayload{std::move(streamed), {}},
                                        model::Time::Now())
                      : model::NewEntry(id, turn, model::LaneProducer, model::EntryActivity,
                                        model::ActivityPayload{.kind = "message",
                                                               .detail = std::move(streamed),
                                                               .status = model::ActivityFailed},
                                        model::Time::Now());
        if (e) Emit(std::move(*e));
      }
    }
    if (!ended) {
      model::MarkerPayload p;
      p.detail = std::string(kCutOffText);
      if (chat) {
        p.kind = model::MarkerChatError;
      } else {
        p.kind = model::MarkerTaskError;
        p.error = model::NewRunError(kCutOffText, "", 0);
      }
      auto e = model::NewEntry(id, turn, model::LaneEngine, model::EntryEngineMarker, p,
                               model::Time::Now());
      if (e) Emit(std::move(*e));
    }
    // The outcome the table settled in memory is stored only now, after the marker.
    if (!chat) table_.Put(*task);
    table_.Settle(id);
    logging::Printf("history: 끝나지 못한 실행을 중단으로 마감했다 ({})", id);
  }
  drafts_.Sweep();
  {
    std::lock_guard lock(settled_mu_);
    settled_ = true;
  }
  settled_cv_.notify_all();
}

Status Store::Close() {
  table_.Close();
  return log_->Close();
}

std::optional<std::string> Store::WriteTrouble() {
  if (dir_.empty()) return std::nullopt;
  (void)log_->WriteOwed();
  table_.RetryFailedWrites();
  if (auto why = log_->WriteTrouble()) return why;
  return table_.WriteTrouble();
}

// ---- persisting operations ----

void Store::Emit(model::Entry entry) {
  // The task's next entry supersedes what its reply streamed. The draft goes first: a process
  // cut off in between loses the streamed text, but never shows it beside the entry.
  if (!drafts_.OfMessage(entry.task_id) || EndsAgentMessage(entry)) {
    drafts_.Drop(entry.task_id);
    stream_masks_.Drop(entry.task_id);
  }
  EntryLog::Stored s;
  if (!model::AppendEntry(s.line, entry)) {
    // An entry whose payload is not JSON stays in memory, but neither the file nor the page
    // could read it back.
    s.unencoded = std::make_shared<const model::Entry>(entry);
  }
  FrameText frame = s.line.empty() ? nullptr : EntryFrame(s.line);
  log_->Append(entry.task_id, std::move(s), [&] {
    if (frame) hub_.Offer(frame);
  });
}

void Store::TaskUpdated(const model::Task& task) { table_.Put(task); }

void Store::SetActiveRun(std::string_view task_id) {
  if (dir_.empty()) return;
  // A run of this process starts only once the last one's unfinished runs are ended.
  {
    std::unique_lock lock(settled_mu_);
    settled_cv_.wait(lock, [&] { return settled_; });
  }
  table_.NoteRunning(task_id);
}

Result<int> Store::Delete(const std::vector<std::string>& ids) {
  if (ids.empty()) return 0;
  std::unordered_set<std::string> set(ids.begin(), ids.end());
  // One rewrite at a time; the slow part of each runs outside the log's lock, so Emit never
  // waits on it.
  auto rewrite = log_->BeginRewrite();
  if (table_.CountKnown(set) == 0) return 0;
  std::vector<std::string> deleted;
  for (const auto& id : set) {
    if (table_.Get(id)) deleted.push_back(id);
    drafts_.Drop(id);
    stream_masks_.Drop(id);
  }
  rewrite->DropTasks(set);
  if (auto st = rewrite->Stage(); !st) return Fail(st.error());
  return table_.Remove(set, [&] {
    auto done = rewrite->Commit([&] {
      if (auto frame = RecordFrame(FrameDeleted, deleted)) hub_.Offer(frame);
    });
    return TaskTable::Commit{done.status, done.replaced};
  });
}

Result<std::vector<model::Entry>> Store::Truncate(std::string_view task_id,
                                                  std::string_view entry_id) {
  auto rewrite = log_->BeginRewrite();
  if (!rewrite->CutTask(task_id, entry_id)) {
    return Fail(base::Errorf("entry {} not in task {}", entry_id, task_id));
  }
  if (auto st = rewrite->Stage(); !st) return Fail(st.error());
  // The cut takes effect at the commit: entries of the task emitted meanwhile (their frames went
  // out before the "truncated" frame) go with it, as the page will drop them too.
  auto done = rewrite->Commit([&] {
    auto frame =
        RecordFrame(FrameTruncated, TruncatedFrame{std::string(task_id), std::string(entry_id)});
    if (frame) hub_.Offer(frame);
  });
  if (!done.status && !done.replaced) return Fail(done.status.error());
  if (!done.status) return Fail(done.status.error());
  std::vector<model::Entry> out;
  for (const auto& s : rewrite->Removed()) out.push_back(Materialize(s));
  return out;
}

// ---- readers ----

model::Entry Store::Materialize(const EntryLog::Stored& s) {
  if (s.unencoded) return *s.unencoded;
  auto e = model::DecodeEntry(s.line);
  if (e) return std::move(*e);
  return {};
}

std::vector<std::string> Store::TaskIDs() const { return table_.IDs(); }

std::vector<std::shared_ptr<const model::Task>> Store::Tasks() const { return table_.All(); }

std::shared_ptr<const model::Task> Store::Task(std::string_view id) const { return table_.Get(id); }

std::vector<model::Entry> Store::Entries(std::string_view task_id) const {
  std::vector<model::Entry> out;
  for (const auto& s : log_->TaskEntries(task_id)) {
    if (s.unencoded) {
      out.push_back(*s.unencoded);
    } else if (auto e = model::DecodeEntry(s.line)) {
      out.push_back(std::move(*e));
    }
  }
  return out;
}

std::string Store::EntriesJSON(std::string_view task_id) const {
  return log_->TaskEntriesJSON(task_id);
}

std::vector<model::Entry> Store::AllEntries() const {
  std::vector<model::Entry> out;
  for (const auto& s : log_->All()) {
    if (s.unencoded) {
      out.push_back(*s.unencoded);
    } else if (auto e = model::DecodeEntry(s.line)) {
      out.push_back(std::move(*e));
    }
  }
  return out;
}

// ---- broadcast-only operations ----

void Store::Delta(std::string_view task_id, std::string_view text) {
  if (text.empty()) return;
  // On disk before the page sees it.
  drafts_.Append(task_id, text);
  std::string shown = stream_masks_.Piece(task_id, {}, {}, text);
  if (shown.empty()) return;
  auto frame = RecordFrame(FrameDelta, DeltaFrame{std::string(task_id), std::move(shown), {}, {}});
  if (frame) hub_.Offer(frame);
}

void Store::MaskKeptStreams(std::function<std::vector<std::string>()> secrets) {
  // A draft is what a cut-off reply leaves: it may end inside a secret.
  drafts_.SetMask([secrets](std::string text) {
    return redact::RedactKept(text, secrets ? secrets() : std::vector<std::string>{});
  });
  stream_masks_.SetSecrets(std::move(secrets));
}

void Store::ProducerDelta(std::string_view task_id, std::string_view message_id,
                          std::string_view kind, std::string_view text) {
  if (text.empty()) return;
  // On disk before the page sees it, as a chat's reply is; only the message's own text is kept,
  // and a consultation's pieces stream beside the agent's message without touching it.
  if (kind == "text" || kind == "reasoning") {
    drafts_.AppendMessage(task_id, message_id, kind == "text" ? text : std::string_view());
  }
  std::string shown = stream_masks_.Piece(task_id, message_id, kind, text);
  if (shown.empty()) return;
  auto frame = RecordFrame(FrameDelta, DeltaFrame{std::string(task_id), std::move(shown),
                                                  std::string(message_id), std::string(kind)});
  if (frame) hub_.Offer(frame);
}

void Store::Preview(std::string_view action, std::string_view url, std::string_view title,
                    std::int64_t port) {
  auto frame = RecordFrame(
      FramePreview, PreviewFrame{std::string(action), std::string(url), std::string(title), port});
  if (frame) hub_.Offer(frame);
}

void Store::Workplan(std::string_view snapshot_json) {
  auto compact = base::CompactGo(snapshot_json);
  if (!compact) {
    logging::Printf("store: dropping workplan frame: {}", compact.error().message());
    return;
  }
  hub_.Offer(WrapFrame(FrameWorkplan, *compact));
}

// ---- live tool output ----

void Store::ToolLive(const engine_api::Frame& f) {
  FrameText frame = f.call_id.empty() ? nullptr : LiveToolFrame(f);
  live_.Add(f, [&] {
    if (frame) hub_.Offer(frame);
  });
}

std::vector<engine_api::Frame> Store::LiveToolSnapshot() const { return live_.Running(); }

std::optional<engine_api::Frame> Store::LiveToolOutput(std::string_view task_id,
                                                       std::string_view call_id) const {
  return live_.Output(task_id, call_id);
}

// ---- subscribers ----

std::shared_ptr<Subscription> Store::Subscribe() {
  // Every frame offered from here on reaches the queue; the replay, read afterwards, holds every
  // entry stored before this point (one stored meanwhile may come twice: the page drops repeats
  // by id).
  auto [id, queue] = hub_.Add();
  return std::shared_ptr<Subscription>(new Subscription(weak_from_this(), id, queue));
}

void Store::Unsubscribe(std::uint64_t id) { hub_.Remove(id); }

std::size_t Store::Subscribers() const { return hub_.Size(); }

void Store::FlushFrames() { hub_.Flush(); }

void Store::FlushFiles() { table_.Flush(); }

void Store::SetFileWriterForTests(FileWriter writer) {
  drafts_.SetFileWriterForTests(writer);
  table_.SetFileWriterForTests(std::move(writer));
}

void Store::SetDraftClockForTests(ReplyDrafts::Clock now) {
  drafts_.SetClockForTests(std::move(now));
}

void Store::SetStagedLogHookForTests(StagedHook hook) {
  log_->SetStagedHookForTests(std::move(hook));
}

std::vector<FrameText> Store::ReplayFrames() const {
  auto snap = log_->Snap();
  std::vector<engine_api::Frame> running = live_.Running();
  std::vector<FrameText> out;
  (void)log_->ForEachLine(*snap, StreamBatch, [&](std::span<const std::string_view> lines) {
    for (auto line : lines) out.push_back(EntryFrame(line));
    return base::Ok();
  });
  for (const auto& f : running) {
    if (auto frame = ToolFrame(f)) out.push_back(std::move(frame));
  }
  return out;
}

Status Store::Stream(Subscription& sub, const FrameWriter& write) {
  auto fail = [&](Status st) {
    sub.Cancel();
    return st;
  };
  auto snap = log_->Snap();
  std::vector<engine_api::Frame> running = live_.Running();
  std::vector<FrameParts> batch;
  batch.reserve(StreamBatch);
  auto replayed =
      log_->ForEachLine(*snap, StreamBatch, [&](std::span<const std::string_view> lines) {
        batch.clear();
        for (auto line : lines) batch.push_back({{kEntryOpen, line, kEntryClose}});
        return write(batch);
      });
  if (!replayed) return fail(replayed);
  snap.reset();
  for (const auto& f : running) {
    auto frame = ToolFrame(f);
    if (!frame) continue;
    FrameParts one{{*frame, {}, {}}};
    if (auto st = write({&one, 1}); !st) return fail(st);
  }
  running.clear();
  std::vector<FrameText> held;
  held.reserve(StreamBatch);
  while (auto frame = sub.Frames().Recv()) {
    held.push_back(std::move(*frame));
    std::optional<FrameText> more;
    while (held.size() < StreamBatch &&
           sub.Frames().TryRecv(more) == base::Chan<FrameText>::RecvState::kValue) {
      held.push_back(std::move(*more));
      more.reset();
    }
    batch.clear();
    for (const auto& f : held) batch.push_back({{*f, {}, {}}});
    if (auto st = write(batch); !st) return fail(st);
    held.clear();
  }
  sub.Cancel();
  return base::Ok();
}

}  // namespace dovrik::history
