/*
 * Serves the two requests that go back in a conversation: copying its beginning into a new task,
 * or cutting the stored one short. Both handlers parse the body, load a task that is not running,
 * find the chosen entry by id, and then change the history store. A code task's turn list is cut
 * in step with its log and its outcome is worked out again from the last turn kept. Any removed
 * user instruction goes back to the client as a draft.
 */
#include "server/fork.h"

#include <algorithm>

#include "base/id.h"
#include "base/json.h"
#include "checkpoint/checkpoint.h"
#include "engine/engine.h"
#include "history/store.h"
#include "workspace/confine.h"

namespace dovrik::server {

namespace {

// Fork and rewind bodies name one entry and one flag.
constexpr std::size_t kEditBodyMax = 64 << 10;
// Put in front of a fork's instruction; handleFork strips an existing mark first, so a fork of a
// fork still carries just one.
constexpr std::string_view kForkMark = "(분기) ";

struct ForkRequest {
  std::string at;
  bool inclusive = false;
};
void from_json(const base::OrderedJson& j, ForkRequest& v) {
  base::JsonIn(j, "forkRequest")("at", v.at)("inclusive", v.inclusive);
}

struct RewindRequest {
  std::string at;
  bool files = false;
};
void from_json(const base::OrderedJson& j, RewindRequest& v) {
  base::JsonIn(j, "rewindRequest")("at", v.at)("files", v.files);
}

// A false return means the error response is already written, so the caller must return without
// writing another one.
template <class T>
bool readEditBody(ResponseWriter& w, Request& r, T& out) {
  auto body = ReadBodyOrRefuse(w, r, kEditBodyMax, "invalid body: request body too large");
  if (!body) return false;
  if (auto st = base::UnmarshalInto(*body, out); !st) {
    writeError(w, 400, "invalid body: " + st.error().message());
    return false;
  }
  return true;
}

// Leaves out the "restore" key when there is no draft, and "attachments" when the list is empty,
// so clients must treat both as optional.
void putDraft(base::OrderedJson& j, const std::optional<RestoreDraft>& draft) {
  if (!draft) return;
  base::OrderedJson d = base::OrderedJson::object();
  d["text"] = draft->text;
  if (!draft->attachments.empty()) d["attachments"] = draft->attachments;
  j["restore"] = std::move(d);
}

// The outcome a code task has once it ends with its first kept turns.
model::TaskOutcome outcomeOfKept(const model::Task& t, std::size_t kept) {
  if (t.kind != model::KindCode || kept == 0) return model::OutcomePending;
  const model::Turn& last = t.turns[kept - 1];
  return last.verdict == model::VerdictApproved && !last.rolled_back ? model::OutcomeApproved
                                                                     : model::OutcomeUnapproved;
}

// Callers pass a turn number minus one, so an entry in turn 0 yields -1, which becomes 0. A number
// beyond the recorded turns becomes turns.size().
std::size_t clampTurns(std::int64_t n, const model::Task& t) {
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(n, 0, static_cast<std::int64_t>(t.turns.size())));
}

// `taskForEdit`: the stored task, or nothing once refused.
std::shared_ptr<const model::Task> taskForEdit(const TaskDeps& d, ResponseWriter& w,
                                               const std::string& id) {
  auto t = d.store ? d.store->Task(id) : nullptr;
  if (!t) {
    writeError(w, 404, "task " + id + " not found");
    return nullptr;
  }
  // This looks at the running task at one moment only; handleRewind therefore takes a hold as well
  // before it changes anything.
  if (d.runs->Running() == id) {
    writeError(w, 409, "task is running");
    return nullptr;
  }
  return t;
}

std::optional<std::size_t> indexOf(const std::vector<model::Entry>& entries,
                                   const std::string& at) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].id == at) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<RestoreDraft> draftOf(const model::Entry& e) {
  if (e.type != model::EntryUserInstruction) return std::nullopt;
  auto p = model::DecodePayload<model::UserInstructionPayload>(e);
  if (!p) return std::nullopt;
  return RestoreDraft{.text = p->text, .attachments = p->attachments};
}

// Turn 0 comes before the first recorded turn, so entries of turn n belong to t.turns[n - 1]. For
// a code task, choosing an entry of turn 2 gives b = 2: entries of turns 0 and 1 are copied and
// one recorded turn is kept. With inclusive set, b = 3 and two are kept.
ForkCut forkPrefix(const model::Task& t, const std::vector<model::Entry>& entries, std::size_t i,
                   bool inclusive) {
  ForkCut cut;
  if (t.kind != model::KindCode) {
    // For a chat i counts entries: i = 2 copies two of them, or three when inclusive. The min
    // keeps the end iterator inside the vector.
    std::size_t n = std::min(entries.size(), i + (inclusive ? 1 : 0));
    cut.entries.assign(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(n));
    return cut;
  }
  std::int64_t b = entries.at(i).turn + (inclusive ? 1 : 0);
  // The whole log is filtered by turn number instead of being cut at i, so a turn is copied whole
  // or not at all.
  for (const auto& e : entries) {
    if (e.turn < b) cut.entries.push_back(e);
  }
  cut.turns = static_cast<std::int64_t>(clampTurns(b - 1, t));
  return cut;
}

// Markers that fail to decode, are of another kind or have an empty detail are passed over, so a
// later usable marker of the same turn can still be found.
std::string baselineOfTurn(const std::vector<model::Entry>& entries, std::int64_t turn) {
  for (const auto& e : entries) {
    if (e.type != model::EntryEngineMarker || e.turn != turn) continue;
    auto m = model::DecodePayload<model::MarkerPayload>(e);
    if (m && m->kind == model::MarkerBaseline && !m->detail.empty()) return m->detail;
  }
  return "";
}

void handleFork(const TaskDeps& d, ResponseWriter& w, Request& r, const std::string& id) {
  ForkRequest req;
  if (!readEditBody(w, r, req)) return;
  auto old = taskForEdit(d, w, id);
  if (!old) return;
  std::vector<model::Entry> entries = d.store->Entries(id);
  auto i = indexOf(entries, req.at);
  if (!i) return writeError(w, 404, "entry " + req.at + " not in task " + id);
  ForkCut cut = forkPrefix(*old, entries, *i, req.inclusive);
  std::optional<RestoreDraft> draft;
  // Only an exclusive cut leaves the chosen instruction out of the copy, so only then is there
  // text to hand back.
  if (!req.inclusive) draft = draftOf(entries[*i]);

  // The copy starts from all fields of the old task, so a field that must not carry over has to be
  // reset below; a new field in model::Task is inherited unless it is added here.
  model::Task t = *old;
  t.id = base::NewID();
  std::string_view instruction = old->instruction;
  if (instruction.starts_with(kForkMark)) instruction.remove_prefix(kForkMark.size());
  t.instruction = std::string(kForkMark) + std::string(instruction);
  std::size_t kept = old->kind == model::KindCode ? static_cast<std::size_t>(cut.turns) : 0;
  t.turns.assign(old->turns.begin(), old->turns.begin() + static_cast<std::ptrdiff_t>(kept));
  // The copy never reuses the coding agent's sessions: they hold the old conversation's later
  // turns.
  t.session_id.clear();
  t.session_ids.clear();
  t.tokens = {};
  t.cost_usd = 0;
  t.estimated_cost_usd = 0;
  t.context_tokens = 0;
  t.final_outcome = outcomeOfKept(*old, kept);
  d.store->TaskUpdated(t);
  // Each entry is taken by value, so moving it into Emit leaves cut.entries whole for the "copied"
  // count below.
  for (model::Entry e : cut.entries) {
    e.id = base::NewID();
    e.task_id = t.id;
    d.store->Emit(std::move(e));
  }

  base::OrderedJson out = base::OrderedJson::object();
  out["task_id"] = t.id;
  out["copied"] = cut.entries.size();
  putDraft(out, draft);
  writeJSON(w, 201, out);
}

// Works in a fixed order: validate, hold off runs, reset the folder if asked, then cut the log and
// the task. Every refusal of a folder reset returns before Truncate, so the conversation is still
// complete and the client can retry without "files".
void handleRewind(const TaskDeps& d, ResponseWriter& w, Request& r, const std::string& id) {
  RewindRequest req;
  if (!readEditBody(w, r, req)) return;
  auto t = taskForEdit(d, w, id);
  if (!t) return;
  std::vector<model::Entry> entries = d.store->Entries(id);
  auto i = indexOf(entries, req.at);
  if (!i) return writeError(w, 404, "entry " + req.at + " not in task " + id);
  const model::Entry& at = entries[*i];
  if (at.type != model::EntryUserInstruction) {
    return writeError(w, 400, "되돌리기는 내 메시지에서만 할 수 있어요");
  }
  bool files = req.files && t->kind == model::KindCode;
  // No run may start on the task while it is cut; and while any run works in the folder, its
  // files are not reset under it.
  bool other_run = false;
  // The callback refuses the hold if this task is running, or if any other task is running and
  // files are to be reset. It records which case applied in other_run, which picks the message.
  // The hold stays in scope until the handler returns.
  auto hold = d.runs->HoldForDelete({id}, [&](const std::string& running) {
    other_run = running != id && files;
    return running == id || other_run;
  });
  if (!hold) {
    return writeError(
        w, 409,
        other_run ? "다른 작업이 도는 동안에는 작업 폴더를 되돌릴 수 없어요" : "task is running");
  }

  bool rewound = false;
  std::string saved;
  if (files) {
    auto eng = d.runs->Engine();
    std::string current = d.runs->RepoDir();
    // The folders are compared only when both are known; a task without a stored folder goes on to
    // the next check.
    if (!t->repo_dir.empty() && !current.empty() && !workspace::SameDir(t->repo_dir, current)) {
      return writeError(w, 409,
                        "이 대화의 작업 폴더(" + t->repo_dir + ")로 바꾼 뒤 되돌릴 수 있어요");
    }
    if (!eng || !eng->checkpointsAvailable()) {
      return writeError(w, 409,
                        "git 이 없어 작업 폴더를 되돌릴 수 없어요 — 대화만 되돌릴 수 있어요");
    }
    // The search starts at the chosen instruction, so a baseline logged earlier in the same turn,
    // before this instruction, is not used.
    std::vector<model::Entry> from(entries.begin() + static_cast<std::ptrdiff_t>(*i),
                                   entries.end());
    std::string ref = baselineOfTurn(from, at.turn);
    if (ref.empty()) {
      return writeError(w, 409,
                        "이 지시의 턴에는 체크포인트가 없어 작업 폴더를 되돌릴 수 없어요 — 대화만 "
                        "되돌릴 수 있어요");
    }
    auto st = eng->RewindWorkspace(r.ctx, ref);
    if (!st) return writeError(w, 500, base::Wrapf(st.error(), "작업 폴더 되돌리기 실패"));
    rewound = true;
    saved = std::move(*st);
  }

  // The chosen entry itself is removed too, and it comes first in the result, which is why the
  // draft is built from removed->front().
  auto removed = d.store->Truncate(id, at.id);
  if (!removed) return writeError(w, 500, removed.error());
  if (t->kind == model::KindCode) {
    model::Task copy = *t;
    // An instruction in turn 2 keeps one recorded turn; one in turn 0 keeps none, and the outcome
    // becomes pending.
    std::size_t kept = clampTurns(at.turn - 1, *t);
    copy.turns.resize(kept);
    // Only the current session is dropped, so the next run cannot resume one that knows the
    // removed turns; session_ids keeps the earlier ids, unlike in a fork.
    copy.session_id.clear();
    copy.final_outcome = outcomeOfKept(*t, kept);
    d.store->TaskUpdated(copy);
  }

  base::OrderedJson out = base::OrderedJson::object();
  out["removed"] = removed->size();
  putDraft(out, removed->empty() ? std::nullopt : draftOf(removed->front()));
  if (rewound) out["files_rewound"] = true;
  if (!saved.empty()) {
    out["files_saved"] = saved;
    out["files_saved_note"] = checkpoint::SavedNote(saved);
  }
  writeJSON(w, 200, out);
}

}  // namespace dovrik::server
