/*
 * Exercises the operations that take a plan and return a changed copy (update, add, claim, report,
 * delegate, delete) together with the lookups over a plan. Fixture boxes start at rev 1 with the
 * earlier stamp and the operations run at the later time, so a real change shows as rev 2 and a
 * no-op leaves the rev at 1. Refusals are compared by their full message, and in several tests
 * also by whether IsInput accepts the error. The helpers put boxes in id order but do not validate
 * them, so a fixture must be a sound plan by its own care.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workplan/plan.h"

namespace dovrik::workplan {
namespace {

using std::chrono::system_clock;

// The same instant as kT0Text: 1740821400 seconds after the epoch is 09:30:00 UTC on 1 March 2025.
// The time points and the texts must change together, because operations are given kT1 while
// results are compared with kT1Text.
const system_clock::time_point kT0 = system_clock::time_point(std::chrono::seconds(1740821400));
const system_clock::time_point kT1 = kT0 + std::chrono::hours(1);
constexpr std::string_view kT0Text = "2025-03-01T09:30:00Z";
constexpr std::string_view kT1Text = "2025-03-01T10:30:00Z";

// Stands for a box stored earlier, hence rev 1 and both stamps at kT0Text. The title is built from
// the id, so box aa is titled "제목 aa", and the refusal messages expected further down repeat that
// title.
Box B(std::string id, Status status = kTodo, std::string session = "",
      std::vector<std::string> after = {}) {
  Box b;
  b.id = id;
  b.title = "제목 " + id;
  b.status = std::move(status);
  b.session = std::move(session);
  b.after = std::move(after);
  b.rev = 1;
  b.created_at = b.updated_at = std::string(kT0Text);
  return b;
}

// Sorting here lets a returned plan be compared with the fixture whatever order the boxes were
// written in.
Plan P(std::vector<Box> boxes) { return Plan{"dovrik.plan/1", std::move(boxes)}.normalized(); }

// Returns a reference into the given plan, so the plan must outlive the use of the result. A
// missing id records a test failure without stopping the test.
const Box& Get(const Plan& p, std::string_view id) {
  for (const Box& b : p.boxes) {
    if (b.id == id) return b;
  }
  ADD_FAILURE() << "no box " << id;
  // Static, so that the reference handed back after a failure still points at a live object.
  static const Box none;
  return none;
}

// Makes a Kin that accepts exactly one session. The name is captured by value because the Kin is
// used after this parameter is gone.
Kin Accepting(std::string who) {
  return Kin([who](const std::string& id) { return id == who; });
}

TEST(PlanOps, UpdateThatChangesNothingKeepsRevAndStamp) {
  Plan p = P({B("aa", kTodo, "", {"bb", "cc"}), B("bb"), B("cc")});
  Patch same;
  // These values differ from the stored ones only in form: outer spaces in the title, a padded id
  // and a repeated one. Once cleaned they equal the box, so the rev and the stamp must stay as
  // they were.
  same.title = "  제목 aa ";
  same.status = kTodo;
  same.after = {"bb", " cc", "bb"};
  same.comment = "";
  auto r = p.Update("aa", same, kT1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->plan, p);
  EXPECT_EQ(r->box.rev, 1);
  EXPECT_EQ(r->box.updated_at, kT0Text);

  Patch reorder;
  // The order of prerequisites is data: the same two ids swapped count as a change.
  reorder.after = {"cc", "bb"};
  auto moved = p.Update("aa", reorder, kT1);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->box.rev, 2);
  EXPECT_EQ(moved->box.updated_at, kT1Text);
  EXPECT_EQ(Get(moved->plan, "aa").after, (std::vector<std::string>{"cc", "bb"}));
  EXPECT_EQ(Get(p, "aa").rev, 1) << "the given plan never changes";
}

TEST(PlanOps, PatchDocsAreCleanedAndRefusalsChangeNothing) {
  Plan p = P({B("aa")});
  Patch docs;
  // The backslash form becomes "docs/a.md" and merges with the first entry, and "./b.md" below
  // becomes "b.md". Five given paths therefore leave three, in order of first appearance.
  docs.docs = {"docs/a.md", "docs\\a.md", "b.md"};
  docs.add_docs = {"./b.md", "c.md"};
  auto r = p.Update("aa", docs, kT1);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> paths;
  for (const Doc& d : r->box.docs) paths.push_back(d.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"docs/a.md", "b.md", "c.md"}));

  Patch outside;
  // A valid title travels with a path that leaves the work folder. The one bad field refuses the
  // patch as a whole, so the title does not get through alone.
  outside.title = "새 제목";
  outside.add_docs = {"../secret"};
  auto refused = p.Update("aa", outside, kT1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsInput(refused.error()));
  EXPECT_EQ(refused.error().message(), "문서 경로 \"../secret\" 가 작업 폴더 밖을 가리킨다");
}

TEST(PlanOps, PatchTextsAreKeptAsTheFileHoldsThem) {
  Patch patch;
  // Bytes that are not valid UTF-8 must be replaced when the patch is applied and not only on
  // writing. Otherwise the plan in memory would differ from the one read back, and the round trip
  // below would fail.
  patch.title = "bad \xff byte";
  patch.comment = "\xc3";
  patch.add_docs = {"d\xfe.md"};
  auto r = P({}).Add("aa", patch, kT1);
  ASSERT_TRUE(r) << r.error().message();
  auto bytes = Encode(r->plan);
  ASSERT_TRUE(bytes);
  auto back = Decode(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r->plan);
  EXPECT_EQ(r->box.title, "bad \uFFFD byte");
}

TEST(PlanOps, Add) {
  Plan p = P({B("bb")});
  Patch patch;
  patch.title = " 새 일 ";
  patch.after = {"bb"};
  auto r = p.Add("aa", patch, kT1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->plan.boxes.front().id, "aa") << "takes its place in id order";
  EXPECT_EQ(r->box.title, "새 일");
  EXPECT_EQ(r->box.status, kTodo);
  EXPECT_EQ(r->box.rev, 1);
  EXPECT_EQ(r->box.created_at, kT1Text);
  EXPECT_EQ(r->box.updated_at, kT1Text);

  struct Case {
    const char* name;
    std::string id;
    Patch patch;
    std::string want;
    bool input;
  };
  // Three spaces trim to nothing, so this patch must be refused in the same words as one with no
  // title.
  Patch untitled;
  untitled.title = "   ";
  Patch missing;
  missing.title = "x";
  missing.after = {"zz"};
  Patch titled;
  titled.title = "x";
  Patch bad_status;
  bad_status.title = "x";
  bad_status.status = Status("later");
  // The "taken id" case reuses the patch with an unknown prerequisite, which shows that the id
  // clash is reported ahead of it. It is also the one case here whose error is not an input error.
  const Case cases[] = {
      {.name = "taken id",
       .id = "bb",
       .patch = missing,
       .want = "workplan: id \"bb\" 가 이미 있다",
       .input = false},
      {.name = "no title",
       .id = "cc",
       .patch = Patch{},
       .want = "새 박스에는 제목(title)이 있어야 한다",
       .input = true},
      {.name = "blank title",
       .id = "cc",
       .patch = untitled,
       .want = "새 박스에는 제목(title)이 있어야 한다",
       .input = true},
      {.name = "missing prerequisite",
       .id = "cc",
       .patch = missing,
       .want = "박스 cc: 선행 \"zz\" 라는 박스가 없다",
       .input = true},
      {.name = "bad status",
       .id = "cc",
       .patch = bad_status,
       .want = "박스 cc: 상태 \"later\" 는 없다(todo · doing · done · blocked 중 하나)",
       .input = true},
      {.name = "bad id",
       .id = "C",
       .patch = titled,
       .want = "박스 id \"C\" 가 올바르지 않다(소문자·숫자 2~16자)",
       .input = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = p.Add(c.id, c.patch, kT1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(IsInput(got.error()), c.input);
  }
}

TEST(PlanOps, ClaimFollowsOwnershipAndKin) {
  const std::string held_text =
      "박스 aa(제목 aa)는 다른 세션이 진행 중이다. 다른 박스를 맡거나 새 박스를 만들어라";
  struct Case {
    const char* name;
    Box box;
    std::string caller;
    Kin kin;
    std::string want_error;  // empty: claimed
    // Stays zero in the refused cases, where the loop moves on before reading it.
    std::int64_t want_rev;
  };
  // Only a box in doing with a session that is neither the caller nor kin refuses the claim. An
  // old session on a done or blocked box does not hold it, and claiming a box the caller already
  // has is a no-op that stays at rev 1.
  const Case cases[] = {
      {.name = "todo", .box = B("aa"), .caller = "me", .want_rev = 2},
      {.name = "done opens again", .box = B("aa", kDone, "old"), .caller = "me", .want_rev = 2},
      {.name = "blocked", .box = B("aa", kBlocked, "old"), .caller = "me", .want_rev = 2},
      {.name = "doing without a session", .box = B("aa", kDoing), .caller = "me", .want_rev = 2},
      {.name = "already mine", .box = B("aa", kDoing, "me"), .caller = "me", .want_rev = 1},
      {.name = "held, no kin",
       .box = B("aa", kDoing, "other"),
       .caller = "me",
       .want_error = held_text},
      {.name = "held, kin refuses",
       .box = B("aa", kDoing, "other"),
       .caller = "me",
       .kin = Accepting("third"),
       .want_error = held_text},
      {.name = "held by kin",
       .box = B("aa", kDoing, "child"),
       .caller = "me",
       .kin = Accepting("child"),
       .want_rev = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = P({c.box});
    auto got = p.ClaimWith("aa", c.caller, c.kin, Patch{}, kT1);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
      EXPECT_TRUE(IsInput(got.error()));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->box.status, kDoing);
    EXPECT_EQ(got->box.session, c.caller);
    EXPECT_EQ(got->box.rev, c.want_rev);
  }

  // An empty caller is not an input error, unlike a claim refused because another session holds
  // the box.
  auto nobody = P({B("aa")}).Claim("aa", "", kT1);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), "workplan: 맡는 대화가 없다");
  EXPECT_FALSE(IsInput(nobody.error()));
  auto missing = P({B("aa")}).Claim("zz", "me", kT1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "박스 \"zz\" 가 없다. plan_read 로 id 를 확인하라");
}

TEST(PlanOps, Report) {
  Plan p = P({B("aa", kDoing, "other"), B("bb")});
  // The status is checked before the box is looked up.
  auto todo = p.ReportWith("zz", "me", Kin{}, kTodo, Patch{}, kT1);
  ASSERT_FALSE(todo);
  EXPECT_EQ(todo.error().message(),
            "보고의 상태는 doing(아직 진행 중) · done(끝남) · blocked(막힘) 중 하나여야 한다");
  auto odd = p.ReportWith("zz", "me", Kin{}, Status("finished"), Patch{}, kT1);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "상태 \"finished\" 는 없다(doing · done · blocked 중 하나)");

  auto held = p.ReportWith("aa", "me", Kin{}, kDone, Patch{}, kT1);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "박스 aa(제목 aa)는 다른 세션이 진행 중이라 보고할 수 없다");

  // With no caller the ownership refusal seen just above does not apply, and the box keeps its
  // session "other" instead of having it blanked.
  auto no_caller = p.ReportWith("aa", "", Kin{}, kDone, Patch{}, kT1);
  ASSERT_TRUE(no_caller) << no_caller.error().message();
  EXPECT_EQ(no_caller->box.status, kDone);
  EXPECT_EQ(no_caller->box.session, "other");

  Patch note;
  note.comment = "막힘: 키가 없다";
  // Reporting on a box that nobody holds also records the caller as its session.
  auto blocked = p.ReportWith("bb", "me", Kin{}, kBlocked, note, kT1);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->box.status, kBlocked);
  EXPECT_EQ(blocked->box.session, "me");
  EXPECT_EQ(blocked->box.comment, "막힘: 키가 없다");
}

TEST(PlanOps, Delegate) {
  Plan p = P({B("aa", kDone), B("bb", kDoing, "other"), B("cc", kDoing, "child"), B("dd")});
  auto done = p.Delegate("aa", "child", Kin{}, kT1);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "박스 aa(제목 aa)는 이미 끝났다");
  auto held = p.Delegate("bb", "child", Kin{}, kT1);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "박스 bb(제목 bb)는 다른 세션이 진행 중이다");
  // The Kin speaks for the present holder "other", not for the child that receives the box.
  auto kin = p.Delegate("bb", "child", Accepting("other"), kT1);
  ASSERT_TRUE(kin);
  EXPECT_EQ(kin->box.session, "child");
  // Box cc is already in doing under this child, so the plan comes back equal and the rev does not
  // move.
  auto same = p.Delegate("cc", "child", Kin{}, kT1);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->box.rev, 1);
  EXPECT_EQ(same->plan, p);
  auto fresh = p.Delegate("dd", "child", Kin{}, kT1);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->box.status, kDoing);
  auto nobody = p.Delegate("dd", "", Kin{}, kT1);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), "workplan: 맡는 하위 세션이 없다");
}

TEST(PlanOps, DeleteSplicesPrerequisitesInPlace) {
  // Deleting b2, which waits for b1 and b0, must leave its dependants waiting for those two
  // instead.
  Plan p =
      P({B("b0"), B("b1"), B("b2", kTodo, "", {"b1", "b0"}), B("b3", kTodo, "", {"b2", "b1"}),
         B("b4", kTodo, "", {"b2"}), B("b5", kDoing, "s5", {"b9", "b2", "b8"}), B("b8"), B("b9")});
  auto r = p.DeleteWith("b2", "me", Kin{}, kT1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->box.id, "b2");
  EXPECT_EQ(r->box.after, (std::vector<std::string>{"b1", "b0"}));
  EXPECT_FALSE(r->plan.Find("b2"));
  // b3 listed b2 and then b1. Only b0 goes into the place of b2, since b1 is already listed and
  // keeps its own position.
  EXPECT_EQ(Get(r->plan, "b3").after, (std::vector<std::string>{"b0", "b1"}));
  EXPECT_EQ(Get(r->plan, "b4").after, (std::vector<std::string>{"b1", "b0"}));
  // The inherited ids land between b9 and b8, where b2 stood, not at the end.
  EXPECT_EQ(Get(r->plan, "b5").after, (std::vector<std::string>{"b9", "b1", "b0", "b8"}));
  EXPECT_EQ(Get(r->plan, "b3").rev, 2);
  EXPECT_EQ(Get(r->plan, "b3").updated_at, kT1Text);
  EXPECT_EQ(Get(r->plan, "b5").session, "s5");
  EXPECT_EQ(Get(r->plan, "b5").status, kDoing);
  // Boxes that did not list b2 must stay equal in full, rev and stamp included.
  for (std::string_view untouched : {"b0", "b1", "b8", "b9"}) {
    EXPECT_EQ(Get(r->plan, untouched), Get(p, untouched)) << untouched;
  }
}

TEST(PlanOps, DeleteRefusals) {
  // Unlike a report, a delete with an empty caller is still refused on a held box. The same call
  // succeeds below once the Kin accepts the holder.
  auto held = P({B("aa", kDoing, "other")}).DeleteWith("aa", "", Kin{}, kT1);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "박스 aa(제목 aa)는 다른 세션이 진행 중이라 지울 수 없다");
  EXPECT_TRUE(P({B("aa", kDoing, "other")}).DeleteWith("aa", "", Accepting("other"), kT1));

  auto missing = P({B("aa")}).DeleteWith("zz", "me", Kin{}, kT1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "박스 \"zz\" 가 없다. plan_read 로 id 를 확인하라");

  // A dependant that would inherit past 24 prerequisites is refused by validation.
  std::vector<Box> boxes;
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) {
    boxes.push_back(B(fmt::format("p{:02d}", i)));
    twenty.push_back(fmt::format("p{:02d}", i));
  }
  // top starts with six prerequisites and mid with 20, both within the limit. Replacing mid by its
  // 20 leaves top with 20 + 5 = 25, one past the maximum of 24.
  std::vector<std::string> own = {"mid"};
  for (int i = 0; i < 5; ++i) {
    boxes.push_back(B(fmt::format("q{:02d}", i)));
    own.push_back(fmt::format("q{:02d}", i));
  }
  boxes.push_back(B("mid", kTodo, "", twenty));
  boxes.push_back(B("top", kTodo, "", own));
  auto over = P(boxes).DeleteWith("mid", "me", Kin{}, kT1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "박스 top: 선행이 너무 많다(25개, 최대 24)");
}

TEST(PlanOps, WordIndexAndMention) {
  struct Case {
    std::string text;
    std::string id;
    std::ptrdiff_t want;
  };
  // Offsets count bytes: each of the two Hangul syllables takes three, so with the space and the
  // bracket the id starts at 8. A Hangul letter right after the id still ends the word, while an
  // ASCII letter, digit or underscore does not. In "aaa aa" the overlapping hits at 0 and 1 are
  // passed over for the one at 4.
  const Case cases[] = {
      {.text = "박스 (b12ab) 를 하라", .id = "b12ab", .want = 8},
      {.text = "b12ab를 맡아라", .id = "b12ab", .want = 0},
      {.text = "xb12ab b12ab", .id = "b12ab", .want = 7},
      {.text = "b12ab_x b12abc 1b12ab", .id = "b12ab", .want = -1},
      {.text = "aaa aa", .id = "aa", .want = 4},
      {.text = "anything", .id = "", .want = -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wordIndex(c.text, c.id), c.want) << c.text;
  }
  Plan p = P({B("aa"), B("bb"), B("cc")});
  // The earliest place in the text decides, not the order of boxes in the plan.
  EXPECT_EQ(p.Mention("cc 다음에 aa")->id, "cc");
  EXPECT_FALSE(p.Mention("aab bbc"));
}

TEST(PlanOps, HeldMineNextDelegated) {
  Box old_doing = B("aa", kDoing, "me");
  Box new_doing = B("bb", kDoing, "me");
  new_doing.updated_at = std::string(kT1Text);
  Box tie = B("cc", kDoing, "me");
  tie.updated_at = std::string(kT1Text);
  Plan p = P(
      {old_doing, new_doing, tie, B("dd", kDone, "solo", {"aa"}), B("ee", kDoing, "kid", {"aa"})});
  EXPECT_EQ(p.Held("me")->id, "cc") << "latest stamp, then greatest id";
  // solo has only a done box, which Held passes over and Mine still finds.
  EXPECT_FALSE(p.Held("solo"));
  EXPECT_EQ(p.Mine("solo")->id, "dd");
  EXPECT_FALSE(p.Mine(""));
  EXPECT_EQ(p.Next("aa"), (std::vector<std::string>{"dd", "ee"}));
  auto delegated = p.Delegated(Accepting("kid"));
  ASSERT_EQ(delegated.size(), 1u);
  EXPECT_EQ(delegated[0].id, "ee");
  EXPECT_TRUE(p.Delegated(Kin{}).empty());
}

}  // namespace
}  // namespace dovrik::workplan
