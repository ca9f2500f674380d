// Operations on one plan in memory, with the ownership rule: a box that one conversation is
// doing cannot be claimed, reported, deleted or handed on by another unless the caller's Kin
// accepts the holder.
#include <algorithm>

#include "base/gotext.h"
#include "base/utf8.h"
#include "workplan/plan.h"

namespace dovrik::workplan {

using base::Quote;
using TimePoint = std::chrono::system_clock::time_point;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A path already listed keeps its place and its entry, so adding the same document twice leaves
// the box equal and change sees nothing to record.
void appendDoc(std::vector<Doc>& docs, const std::string& path) {
  for (const Doc& d : docs) {
    if (d.path == path) return;
  }
  docs.push_back(Doc{path});
}

// Decides in change whether an edit counts. rev and the time stamps are left out because change
// sets them itself. A new editable field of Box has to be compared here too, or an edit to that
// field alone would be dropped as no change.
bool sameBox(const Box& a, const Box& b) {
  return a.title == b.title && a.status == b.status && a.comment == b.comment &&
         a.session == b.session && a.after == b.after && a.docs == b.docs;
}

// ASCII only: the bytes of a Hangul character are not word bytes, so an id with a Korean particle
// attached, as in "b1을", still stands as a word. A hyphen ends a word as well.
bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The box of session among those matching: greatest updated_at text, then greatest id.
std::optional<Box> Latest(const std::vector<Box>& boxes,
                          const std::function<bool(const Box&)>& ok) {
  // The stamps are compared as text, which gives time order as long as they share one sortable
  // form. The id settles equal stamps, so the result does not depend on the order of the boxes.
  const Box* best = nullptr;
  for (const Box& b : boxes) {
    if (!ok(b)) continue;
    if (best == nullptr || b.updated_at > best->updated_at ||
        (b.updated_at == best->updated_at && b.id > best->id)) {
      best = &b;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace

// Trims before comparing and keeps the first occurrence in its place: {" a", "b", "a", ""} gives
// {"a", "b"}.
std::vector<std::string> dedupe(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& item : list) {
    std::string t(base::TrimSpace(item));
    if (t.empty() || contains(out, t)) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Gives the byte offset of the first hit that is not part of a longer word, or -1. For id "b1" in
// "b12 b1" the hit at 0 is followed by '2' and passed over; the search resumes at 1 and returns 4.
// An empty id is turned away first because find would match it at every position.
std::ptrdiff_t wordIndex(std::string_view text, std::string_view id) {
  if (id.empty()) return -1;
  for (std::size_t at = text.find(id); at != std::string_view::npos; at = text.find(id, at + 1)) {
    bool before = at > 0 && IsWordByte(text[at - 1]);
    std::size_t end = at + id.size();
    bool after = end < text.size() && IsWordByte(text[end]);
    if (!before && !after) return static_cast<std::ptrdiff_t>(at);
  }
  return -1;
}

// Texts are kept as the file will hold them (invalid UTF-8 as U+FFFD), so the plan in memory
// and the plan on disk never differ.
base::Status Patch::apply(Box& box) const {
  // Fields are written one after another, so a bad document path further down returns an error
  // with the title already changed. Callers therefore pass a box of their own and drop it on
  // failure. Fields that the patch does not set stay as they are.
  if (title) box.title = base::ToValidUTF8(base::TrimSpace(*title));
  if (status) box.status = *status;
  if (after) box.after = dedupe(*after);
  // Replaces the whole list, and a list that is set but empty clears it. The new list is built
  // aside, and appendDoc checks again for repeats, since two spellings may clean to one path.
  // add_docs comes afterwards and so extends the new list.
  if (docs) {
    std::vector<Doc> next;
    for (const std::string& p : dedupe(*docs)) {
      auto clean = CleanDocPath(p);
      if (!clean) return base::Fail(clean.error());
      appendDoc(next, base::ToValidUTF8(*clean));
    }
    box.docs = std::move(next);
  }
  for (const std::string& p : add_docs) {
    auto clean = CleanDocPath(p);
    if (!clean) return base::Fail(clean.error());
    appendDoc(box.docs, base::ToValidUTF8(*clean));
  }
  if (comment) box.comment = base::ToValidUTF8(base::TrimSpace(*comment));
  return {};
}

// ---- reading -------------------------------------------------------------------------------

std::optional<Box> Plan::Find(std::string_view id) const {
  for (const Box& b : boxes) {
    if (b.id == id) return b;
  }
  return std::nullopt;
}

// Direct dependents only, in plan order; boxes that wait on those are not followed.
std::vector<std::string> Plan::Next(std::string_view id) const {
  std::vector<std::string> out;
  for (const Box& b : boxes) {
    if (std::find(b.after.begin(), b.after.end(), id) != b.after.end()) out.push_back(b.id);
  }
  return out;
}

// A box can be doing with no session, since ReportWith accepts an empty one; the guard keeps an
// empty session from matching such a box.
std::optional<Box> Plan::Held(const std::string& session) const {
  if (session.empty()) return std::nullopt;
  return Latest(boxes, [&](const Box& b) { return b.status == kDoing && b.session == session; });
}

// The box being worked on wins even when another box of the session, say a finished one, was
// updated later.
std::optional<Box> Plan::Mine(const std::string& session) const {
  if (auto held = Held(session)) return held;
  if (session.empty()) return std::nullopt;
  return Latest(boxes, [&](const Box& b) { return b.session == session; });
}

// Position in the text decides, not plan order: "do b2 then b1" gives b2. When two ids start at
// the same place, such as "a" and "a-b", the strict comparison keeps the box listed first.
std::optional<Box> Plan::Mention(std::string_view text) const {
  const Box* best = nullptr;
  std::ptrdiff_t best_at = -1;
  for (const Box& b : boxes) {
    std::ptrdiff_t at = wordIndex(text, b.id);
    if (at >= 0 && (best == nullptr || at < best_at)) {
      best = &b;
      best_at = at;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::vector<Box> Plan::Delegated(const Kin& kin) const {
  std::vector<Box> out;
  if (!kin.accepts) return out;
  for (const Box& b : normalized().boxes) {
    if (b.status == kDoing && kin.Has(b.session)) out.push_back(b);
  }
  return out;
}

// ---- changing ------------------------------------------------------------------------------

base::Result<Changed> Plan::change(const std::string& id,
                                   const std::function<base::Result<Box>(Box)>& fn,
                                   TimePoint now) const {
  // Works on a normalised copy; this plan is not modified, so a refusal by fn or by Validate
  // leaves nothing to undo.
  Plan copy = normalized();
  auto it =
      std::find_if(copy.boxes.begin(), copy.boxes.end(), [&](const Box& b) { return b.id == id; });
  if (it == copy.boxes.end()) {
    return base::Fail(inputf("박스 {} 가 없다. plan_read 로 id 를 확인하라", Quote(id)));
  }
  Box old = *it;
  auto next = fn(old);
  if (!next) return base::Fail(next.error());
  // An edit without effect returns the plan as it stood, with rev and updated_at untouched.
  // Claiming again a box that the session is already doing thus stays at rev 3 instead of going to
  // 4.
  if (sameBox(old, *next)) return Changed{*this, old};
  next->rev = old.rev + 1;
  next->updated_at = stamp(now);
  *it = *next;
  if (auto st = copy.Validate(); !st) return base::Fail(st.error());
  return Changed{std::move(copy), std::move(*next)};
}

base::Result<Changed> Plan::Add(const std::string& id, const Patch& patch, TimePoint now) const {
  if (Find(id)) return base::Fail(base::Errorf("workplan: id {} 가 이미 있다", Quote(id)));
  // Checked here because apply treats the title as optional and would accept a patch without one.
  if (!patch.title || base::TrimSpace(*patch.title).empty()) {
    return base::Fail(inputf("새 박스에는 제목(title)이 있어야 한다"));
  }
  Box box;
  box.id = id;
  box.status = kTodo;
  box.rev = 1;
  box.created_at = box.updated_at = stamp(now);
  if (auto st = patch.apply(box); !st) return base::Fail(st.error());
  Plan copy = normalized();
  copy.boxes.push_back(box);
  // Normalised a second time so that the new box is covered as well before the plan is validated.
  copy = copy.normalized();
  if (auto st = copy.Validate(); !st) return base::Fail(st.error());
  return Changed{std::move(copy), std::move(box)};
}

base::Result<Changed> Plan::Update(const std::string& id, const Patch& patch, TimePoint now) const {
  return change(
      id,
      [&](Box b) -> base::Result<Box> {
        if (auto st = patch.apply(b); !st) return base::Fail(st.error());
        return b;
      },
      now);
}

base::Result<Changed> Plan::Claim(const std::string& id, const std::string& session,
                                  TimePoint now) const {
  return ClaimWith(id, session, Kin{}, Patch{}, now);
}

base::Result<Changed> Plan::ClaimWith(const std::string& id, const std::string& session,
                                      const Kin& kin, const Patch& patch, TimePoint now) const {
  if (session.empty()) return base::Fail(base::Error("workplan: 맡는 대화가 없다"));
  return change(
      id,
      [&](Box b) -> base::Result<Box> {
        // Tested before the patch is applied, and inside the callback, so it judges the holder in
        // the normalised copy that is about to change.
        if (b.HeldByOther(session, kin)) {
          return base::Fail(
              inputf("박스 {}({})는 다른 세션이 진행 중이다. 다른 박스를 맡거나 새 박스를 만들어라",
                     b.id, b.title));
        }
        if (auto st = patch.apply(b); !st) return base::Fail(st.error());
        // Written after the patch, so a claim ends as doing under this session even if the patch
        // carries another status. A box that is done is not turned away here, unlike in Delegate,
        // so claiming it opens it again.
        b.status = kDoing;
        b.session = session;
        return b;
      },
      now);
}

base::Result<Changed> Plan::ReportWith(const std::string& id, const std::string& session,
                                       const Kin& kin, const Status& status, const Patch& patch,
                                       TimePoint now) const {
  if (status == kTodo) {
    return base::Fail(
        inputf("보고의 상태는 doing(아직 진행 중) · done(끝남) · blocked(막힘) 중 하나여야 한다"));
  }
  if (status != kDoing && status != kDone && status != kBlocked) {
    return base::Fail(
        inputf("상태 {} 는 없다(doing · done · blocked 중 하나)", Quote(status.value)));
  }
  return change(
      id,
      [&](Box b) -> base::Result<Box> {
        // An empty session skips the holder check and, further down, leaves the recorded holder in
        // place; the status is still written.
        if (!session.empty() && b.HeldByOther(session, kin)) {
          return base::Fail(
              inputf("박스 {}({})는 다른 세션이 진행 중이라 보고할 수 없다", b.id, b.title));
        }
        if (auto st = patch.apply(b); !st) return base::Fail(st.error());
        b.status = status;
        if (!session.empty()) b.session = session;
        return b;
      },
      now);
}

base::Result<Changed> Plan::Delegate(const std::string& id, const std::string& child,
                                     const Kin& kin, TimePoint now) const {
  if (child.empty()) return base::Fail(base::Error("workplan: 맡는 하위 세션이 없다"));
  return change(
      id,
      [&](Box b) -> base::Result<Box> {
        if (b.status == kDone)
          return base::Fail(inputf("박스 {}({})는 이미 끝났다", b.id, b.title));
        // Asked on behalf of the child, not of the one handing over: the box may already be the
        // child's, or be held by a session that kin accepts.
        if (b.HeldByOther(child, kin)) {
          return base::Fail(inputf("박스 {}({})는 다른 세션이 진행 중이다", b.id, b.title));
        }
        b.status = kDoing;
        b.session = child;
        return b;
      },
      now);
}

base::Result<Changed> Plan::DeleteWith(const std::string& id, const std::string& session,
                                       const Kin& kin, TimePoint now) const {
  // A copy, because its prerequisites are still needed below while the boxes are being moved out
  // of the plan, and because it is handed back as the result.
  auto gone = Find(id);
  if (!gone) return base::Fail(inputf("박스 {} 가 없다. plan_read 로 id 를 확인하라", Quote(id)));
  if (gone->HeldByOther(session, kin)) {
    return base::Fail(
        inputf("박스 {}({})는 다른 세션이 진행 중이라 지울 수 없다", gone->id, gone->title));
  }
  Plan copy = normalized();
  std::vector<Box> kept;
  kept.reserve(copy.boxes.size());
  for (Box& b : copy.boxes) {
    if (b.id == id) continue;
    auto at = std::find(b.after.begin(), b.after.end(), id);
    if (at != b.after.end()) {
      // The deleted box's prerequisites take its place, in its order, without repeats.
      std::vector<std::string> after(b.after.begin(), at);
      for (const std::string& p : gone->after) {
        // Example: b waits on {x, B, y} and the deleted B on {p, x}. x is already there and is
        // skipped, p goes into the gap, and b ends with {x, p, y}. The test against b.id keeps a
        // box from waiting on itself.
        if (p == b.id || contains(b.after, p) || contains(after, p)) continue;
        after.push_back(p);
      }
      after.insert(after.end(), at + 1, b.after.end());
      b.after = std::move(after);
      // Dependents are changed by the deletion too, so they get a new rev and stamp; boxes that
      // did not wait on the deleted one keep theirs.
      b.rev += 1;
      b.updated_at = stamp(now);
    }
    kept.push_back(std::move(b));
  }
  copy.boxes = std::move(kept);
  if (auto st = copy.Validate(); !st) return base::Fail(st.error());
  return Changed{std::move(copy), std::move(*gone)};
}

}  // namespace dovrik::workplan
