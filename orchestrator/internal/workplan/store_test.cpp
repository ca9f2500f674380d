/*
 * Exercises the work-plan store against real files in a temporary folder, mixing calls to the
 * store with edits made behind its back. A fixture gives each store test its own folder, a store
 * with a fixed clock and a listener that records the snapshots it is told of. The tests then
 * follow seq, those snapshots and the bytes on disk together, since a change can move one and
 * leave another alone. Many expectations are relative to a seq read earlier in the same test, so
 * the order of calls matters and an added call can shift later numbers. The last test checks
 * OneLine with a table of inputs and needs no folder.
 */
#include "workplan/store.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/gotext.h"
#include "base/json.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::workplan {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Compared byte for byte with what Create writes, so the indent, the key order and the final
// newline are part of the expectation.
constexpr std::string_view kEmptyPlanFile =
    "{\n  \"schema\": \"dovrik.plan/1\",\n  \"boxes\": []\n}\n";
// Equals 2025-03-01T09:30:00Z, the created_at text the AutoClaim test expects; change one and the
// other must follow.
const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1740821400));

using testkit::ReadFile;

// ASSERT_TRUE needs a function returning void, and a failure leaves this helper, not the test that
// called it. Several tests call it before .dovrik exists, so the write has to make the parent
// folder too.
void WriteRaw(const fs::path& p, std::string_view data) {
  ASSERT_TRUE(testkit::WriteFile(p, data));
}

// Doubled braces are fmt's escape for one literal brace. The id and title are pasted in without
// JSON escaping, so they must hold no quotes or backslashes. Arguments of equal byte length give
// files of equal size, which the replacement test relies on.
std::string OneBoxFile(std::string_view id, std::string_view title) {
  return fmt::format(
      R"({{"schema":"dovrik.plan/1","boxes":[{{"id":"{}","title":"{}","status":"todo","rev":1}}]}})",
      id, title);
}

// Names whatever lies beside plan.json, such as a temporary from a write. A folder that cannot be
// opened also gives an empty list because of the error_code, so callers first check that the plan
// file is there.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename() != "plan.json") out.push_back(e.path().filename().string());
  }
  return out;
}

// Adds one box with a drawn id.
Change AddBox(std::string title) {
  // The title is captured by value because the Change outlives this call. The id is drawn when the
  // store runs the change, against the plan as it is then.
  return [title](const Plan& p, const IDSource& ids) -> base::Result<Changed> {
    Patch patch;
    patch.title = title;
    return p.Add(ids(), patch, kNow);
  };
}

// Hands back an equal plan with an empty box, which lets a test watch what Apply records when
// there is nothing to write.
Change Unchanged() {
  return [](const Plan& p, const IDSource&) -> base::Result<Changed> { return Changed{p, Box{}}; };
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty temporary path, "work" would become a relative folder and land in the current
    // directory, so the test stops here.
    ASSERT_FALSE(tmp_.path.empty());
    folder_ = (tmp_.path / "work").string();
    fs::create_directories(folder_);
    store_.OnChange([this](const Snapshot& s) {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    });
  }

  // Returns a copy taken under the fixture's own lock, because the listener runs on whichever
  // thread found the change.
  std::vector<Snapshot> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  fs::path PlanFile() const { return fs::path(folder_) / ".dovrik" / "plan.json"; }

  testkit::TempDir tmp_;
  std::string folder_;
  // The clock is fixed but ids stay random, so tests compare times exactly and take ids from what
  // the calls return.
  Store store_{[] { return kNow; }};
  std::mutex mu_;
  std::vector<Snapshot> seen_;
};

TEST_F(StoreTest, FolderKeys) {
  for (std::string_view bad : {"", "   ", "relative/dir", "./x"}) {
    SCOPED_TRACE(bad);
    // The message quotes the folder as it was given, before any trimming: three spaces appear as
    // three quoted spaces.
    std::string want = "workplan: 폴더는 절대 경로여야 한다: " + base::Quote(bad);
    auto g = store_.Get(bad);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), want);
    EXPECT_EQ(store_.Create(bad).error().message(), want);
    EXPECT_EQ(store_.Apply(bad, "s", Record::kClaim, Unchanged()).error().message(), want);
    EXPECT_EQ(store_.AutoClaim(bad, "s", "x").error().message(), want);
    EXPECT_EQ(store_.AutoNote(bad, "s", "x").error().message(), want);
    // These calls have no error to return, so a refused folder looks like one without a plan:
    // nothing, false or 0.
    EXPECT_FALSE(store_.Delegate(bad, "c", "aa", Kin{}));
    EXPECT_FALSE(store_.Active(bad));
    EXPECT_FALSE(store_.Held(bad, "s"));
    EXPECT_EQ(store_.Boxes(bad), 0u);
    EXPECT_EQ(store_.Seq(bad), 0u);
    EXPECT_EQ(store_.ClaimSeq(bad, "s"), 0u);
    EXPECT_EQ(store_.ReportSeq(bad, "s"), 0u);
  }
  ASSERT_TRUE(store_.Create(folder_));
  auto slash = store_.Get(folder_ + "/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->dir, folder_);
  EXPECT_EQ(slash->seq, 1u) << "one key with and without the trailing separator";
  // The folder sub was never created, so cleaning "/./sub/..//" must work without it being on
  // disk.
  EXPECT_EQ(store_.Get(folder_ + "/./sub/..//")->dir, folder_);
  std::string upper = folder_;
  upper.back() = 'K';  // ".../work" → ".../worK"
  EXPECT_EQ(store_.Seq(upper), 0u) << "letter case makes another key";
}

// A folder without a plan is a normal answer with seq 0, not an error, and the listener stays
// silent. The file appearing raises seq to 1 and is told once; the next Get finds the same stamp
// and does neither.
TEST_F(StoreTest, FirstLookAndAFileThatAppears) {
  auto first = store_.Get(folder_);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->exists);
  EXPECT_FALSE(first->plan);
  EXPECT_EQ(first->error, "");
  EXPECT_EQ(first->seq, 0u);
  EXPECT_TRUE(Seen().empty());
  // An absent plan and an empty error are left out of the JSON altogether, not written as null or
  // "".
  EXPECT_EQ(*base::Marshal(*first),
            fmt::format(R"({{"dir":"{}","exists":false,"seq":0}})", folder_));

  WriteRaw(PlanFile(), OneBoxFile("aa", "손으로 쓴 박스"));
  auto second = store_.Get(folder_);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->exists);
  ASSERT_TRUE(second->plan);
  EXPECT_EQ(second->plan->boxes.at(0).title, "손으로 쓴 박스");
  EXPECT_EQ(second->seq, 1u);
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0].seq, 1u);

  EXPECT_EQ(store_.Get(folder_)->seq, 1u);
  EXPECT_EQ(Seen().size(), 1u) << "an unchanged file is not news";
}

// Follows one file through edit, break, repair and removal. From the seq read after the first
// Apply, breaking gives +1, the refused Apply and the Create add nothing, the repair gives +2 and
// the removal +3.
TEST_F(StoreTest, HandEditsBrokenFilesAndRepair) {
  ASSERT_TRUE(store_.Create(folder_));
  ASSERT_TRUE(store_.AutoClaim(folder_, "me", "첫 일"));
  std::uint64_t seq = store_.Seq(folder_);

  // A hand edit is read before the next change is made on top of it.
  WriteRaw(
      PlanFile(),
      R"({"schema":"dovrik.plan/1","boxes":[{"id":"hh","title":"손으로 바꾼 계획","status":"doing","session":"me","rev":4}]})");
  auto added = store_.Apply(folder_, "", Record::kNone, AddBox("덧붙인 일"));
  ASSERT_TRUE(added) << added.error().message();
  auto after_edit = Decode(ReadFile(PlanFile()));
  ASSERT_TRUE(after_edit);
  ASSERT_EQ(after_edit->boxes.size(), 2u);
  EXPECT_TRUE(after_edit->Find("hh"));
  EXPECT_EQ(store_.Seq(folder_), seq + 2) << "the edit seen, then the write";
  seq = store_.Seq(folder_);
  Plan good = *store_.Get(folder_)->plan;

  // Valid JSON with the right schema, but the box has no title, so it is the plan's own rules that
  // refuse it.
  const std::string broken = R"({"schema":"dovrik.plan/1","boxes":[{"id":"aa"}]})";
  WriteRaw(PlanFile(), broken);
  auto snap = store_.Get(folder_);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->exists);
  EXPECT_EQ(snap->error, "박스 aa: 제목이 비었다");
  ASSERT_TRUE(snap->plan);
  EXPECT_EQ(*snap->plan, good) << "the last good plan is kept";
  EXPECT_EQ(snap->seq, seq + 1);
  // While the file is broken the folder does not count as active, yet Boxes and Held still answer
  // from the last good plan: two boxes, with "hh" held by "me".
  EXPECT_FALSE(store_.Active(folder_));
  EXPECT_EQ(store_.Boxes(folder_), 2u);
  EXPECT_TRUE(store_.Held(folder_, "me"));

  Snapshot after_refusal;
  auto refused = store_.Apply(folder_, "me", Record::kReport, AddBox("x"), &after_refusal);
  ASSERT_FALSE(refused);
  // Error::Is must still recognise the fixed error although the message carries the file's own
  // fault after it.
  EXPECT_TRUE(refused.error().Is(ErrBrokenPlan()));
  EXPECT_EQ(refused.error().message(),
            "workplan: 계획 파일이 양식에 맞지 않는다: 박스 aa: 제목이 비었다");
  EXPECT_EQ(after_refusal.error, "박스 aa: 제목이 비었다");
  // A refused Apply must not count as a report, or the conversation would seem to have reported on
  // a plan nobody could change.
  EXPECT_EQ(store_.ReportSeq(folder_, "me"), 0u);
  ASSERT_TRUE(store_.Create(folder_));
  EXPECT_EQ(ReadFile(PlanFile()), broken) << "the user's broken file is never written over";
  EXPECT_EQ(store_.Seq(folder_), seq + 1);

  std::string json = *base::Marshal(*store_.Get(folder_));
  EXPECT_NE(json.find(R"("exists":true,"plan":{"schema")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("error":"박스 aa: 제목이 비었다","seq":)"), std::string::npos) << json;

  WriteRaw(PlanFile(), OneBoxFile("rr", "고쳤다"));
  auto repaired = store_.Get(folder_);
  EXPECT_EQ(repaired->error, "");
  EXPECT_EQ(repaired->plan->boxes.at(0).id, "rr");
  EXPECT_TRUE(store_.Active(folder_));
  EXPECT_EQ(repaired->seq, seq + 2);

  // Removal differs from breakage: the last good plan is dropped, and Apply then refuses with
  // ErrNoPlan instead of ErrBrokenPlan.
  fs::remove(PlanFile());
  auto gone = store_.Get(folder_);
  EXPECT_FALSE(gone->exists);
  EXPECT_FALSE(gone->plan);
  EXPECT_EQ(gone->seq, seq + 3);
  auto no_plan = store_.Apply(folder_, "me", Record::kClaim, Unchanged());
  ASSERT_FALSE(no_plan);
  EXPECT_TRUE(no_plan.error().Is(ErrNoPlan()));
  EXPECT_EQ(no_plan.error().message(), "workplan: 이 폴더에는 계획이 없다");
}

// Both titles are two Korean syllables and both ids two letters, so the sizes match, and utimensat
// copies the modification time to the nanosecond. Both files exist at once, so their inodes
// differ, and that is the one part of the stamp left to show the change.
TEST_F(StoreTest, ReplacementWithTheSameSizeAndTimeIsNoticed) {
  WriteRaw(PlanFile(), OneBoxFile("aa", "첫째"));
  ASSERT_EQ(store_.Get(folder_)->plan->boxes.at(0).id, "aa");
  struct stat before {};
  ASSERT_EQ(::stat(PlanFile().c_str(), &before), 0);
  fs::path other = PlanFile().string() + ".new";
  WriteRaw(other, OneBoxFile("bb", "둘째"));
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  fs::rename(other, PlanFile());
  EXPECT_EQ(store_.Get(folder_)->plan->boxes.at(0).id, "bb");
}

// Renaming keeps inode, size and modification time, so the file comes back with the very stamp it
// was loaded with. If the failed look left that stamp in place, the store would take the file for
// unchanged and go on reporting the error.
TEST_F(StoreTest, FileThatCouldNotBeLookedAtIsReadAgainWhenItComesBack) {
  WriteRaw(PlanFile(), OneBoxFile("aa", "그대로"));
  ASSERT_TRUE(store_.Active(folder_));
  // Set the file aside (same inode and times), put a link loop in its place, then bring it back.
  fs::path aside = PlanFile().string() + ".aside";
  fs::rename(PlanFile(), aside);
  // The link names itself, so following it makes stat fail with a loop error, which is not the
  // same as the file being missing.
  fs::create_symlink("plan.json", PlanFile());
  auto looped = store_.Get(folder_);
  ASSERT_TRUE(looped);
  EXPECT_TRUE(looped->error.starts_with("계획 파일을 볼 수 없다: stat ")) << looped->error;
  fs::remove(PlanFile());
  fs::rename(aside, PlanFile());
  auto back = store_.Get(folder_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->error, "");
  EXPECT_TRUE(store_.Active(folder_));
}

// Opening a FIFO for reading normally blocks until a writer comes. Since one lock guards the whole
// store, such a wait would stall calls for other folders as well, so the store must answer with an
// error at once.
TEST_F(StoreTest, UnreadableFilesAreReportedNotWaitedOn) {
  fs::create_directories(PlanFile().parent_path());
  ASSERT_EQ(::mkfifo(PlanFile().c_str(), 0644), 0);
  auto fifo = store_.Get(folder_);
  ASSERT_TRUE(fifo);
  EXPECT_TRUE(fifo->exists);
  EXPECT_EQ(fifo->error,
            "계획 파일을 읽지 못했다: read " + PlanFile().string() + ": not a regular file");

  fs::remove(PlanFile());
  // Ten bytes over the limit: 2097152 + 10 = 2097162, the count the message gives.
  WriteRaw(PlanFile(), std::string(kMaxFileBytes + 10, ' '));
  EXPECT_EQ(store_.Get(folder_)->error, "계획 파일이 너무 크다(2097162바이트, 최대 2097152)");
}

TEST_F(StoreTest, CreateWritesTheEmptyPlanOnce) {
  auto missing = store_.Create(folder_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "workplan: 작업 폴더가 없다: " + folder_ + "/nope");

  ::umask(077);  // the modes are set, not left to the umask
  auto made = store_.Create(folder_);
  ::umask(022);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->exists);
  EXPECT_EQ(made->seq, 1u);
  EXPECT_EQ(ReadFile(PlanFile()), kEmptyPlanFile);
  struct stat dir {
  }, file{};
  ASSERT_EQ(::stat(PlanFile().parent_path().c_str(), &dir), 0);
  ASSERT_EQ(::stat(PlanFile().c_str(), &file), 0);
  // Under umask 077, a mkdir asking for 0755 leaves 0700 and an open asking for 0644 leaves 0600,
  // so these two checks fail unless the modes are set explicitly.
  EXPECT_EQ(dir.st_mode & 07777, 0755u);
  EXPECT_EQ(file.st_mode & 07777, 0644u);
  EXPECT_TRUE(Leftovers(PlanFile().parent_path()).empty());
  EXPECT_EQ(Seen().size(), 1u);

  // A second Create finds the file, so it neither raises seq nor tells the listener.
  auto again = store_.Create(folder_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seq, 1u);
  EXPECT_EQ(Seen().size(), 1u);

  std::string blocked = (tmp_.path / "blocked").string();
  fs::create_directories(blocked);
  WriteRaw(fs::path(blocked) / ".dovrik", "a file where the folder belongs");
  // A file in place of the folder cannot be looked into: reported, and left as it is.
  auto not_dir = store_.Create(blocked);
  ASSERT_TRUE(not_dir);
  EXPECT_EQ(not_dir->error,
            "계획 파일을 볼 수 없다: stat " + blocked + "/.dovrik/plan.json: not a directory");
  EXPECT_EQ(ReadFile(fs::path(blocked) / ".dovrik"), "a file where the folder belongs");
}

// Separates seq from the file. An Apply whose plan comes back equal still raises seq and records
// it for the session, so the claim lands on seq + 1 and the report on seq + 2, while the file and
// the listener see nothing.
TEST_F(StoreTest, ChangeThatKeepsThePlanWritesNothingButRaisesSeq) {
  ASSERT_TRUE(store_.Create(folder_));
  auto id = store_.AutoClaim(folder_, "me", "일");
  ASSERT_TRUE(id);
  struct stat before {};
  ASSERT_EQ(::stat(PlanFile().c_str(), &before), 0);
  std::size_t seen = Seen().size();
  std::uint64_t seq = store_.Seq(folder_);

  Snapshot snap;
  auto claim = store_.Apply(folder_, "me", Record::kClaim, Unchanged(), &snap);
  ASSERT_TRUE(claim);
  EXPECT_EQ(snap.seq, seq + 1);
  EXPECT_EQ(store_.ClaimSeq(folder_, "me"), seq + 1);
  auto report = store_.Apply(folder_, "me", Record::kReport, Unchanged());
  ASSERT_TRUE(report);
  EXPECT_EQ(store_.ReportSeq(folder_, "me"), seq + 2);
  EXPECT_EQ(store_.ClaimSeq(folder_, "me"), seq + 1);
  EXPECT_EQ(store_.ClaimSeq(folder_, "other"), 0u);

  struct stat after {};
  ASSERT_EQ(::stat(PlanFile().c_str(), &after), 0);
  // Replacing the file by a rename would show a new inode, and rewriting it in place a new
  // modification time, so both are compared.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(Seen().size(), seen) << "nothing changed, nobody told";

  // A refused change records nothing and leaves seq alone.
  auto refused = store_.Apply(folder_, "me", Record::kClaim, [](const Plan& p, const IDSource&) {
    return p.Claim("zz", "me", kNow);
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsInput(refused.error()));
  EXPECT_EQ(store_.Seq(folder_), seq + 2);
  EXPECT_EQ(store_.ClaimSeq(folder_, "me"), seq + 1);
}

// The title is the first line with content, its white space runs reduced to single spaces. A
// session that already holds a box gets that same box back: the new instruction is ignored and the
// file keeps its bytes, but the claim is recorded again at seq + 1.
TEST_F(StoreTest, AutoClaim) {
  ASSERT_TRUE(store_.Create(folder_));
  auto id = store_.AutoClaim(folder_, "me", "\n  \n  로그인   화면을\t고친다  \n둘째 줄");
  ASSERT_TRUE(id) << id.error().message();
  auto box = store_.Get(folder_)->plan->Find(*id);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->title, "로그인 화면을 고친다");
  EXPECT_EQ(box->status, kDoing);
  EXPECT_EQ(box->session, "me");
  EXPECT_EQ(box->rev, 2);
  EXPECT_EQ(box->created_at, "2025-03-01T09:30:00Z");
  EXPECT_EQ(store_.ClaimSeq(folder_, "me"), store_.Seq(folder_));

  std::string bytes = ReadFile(PlanFile());
  std::uint64_t seq = store_.Seq(folder_);
  auto again = store_.AutoClaim(folder_, "me", "다른 지시");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(ReadFile(PlanFile()), bytes);
  EXPECT_EQ(store_.ClaimSeq(folder_, "me"), seq + 1);

  auto blank = store_.AutoClaim(folder_, "blank", " \n\t\n ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(store_.Get(folder_)->plan->Find(*blank)->title, "이름 없는 작업");

  auto long_title = store_.AutoClaim(folder_, "long", std::string(100, 'x') + "\nmore");
  ASSERT_TRUE(long_title);
  // The limit is 80 characters with the ellipsis included: 79 of the 100 x's are kept and "…" is
  // the 80th.
  EXPECT_EQ(store_.Get(folder_)->plan->Find(*long_title)->title, std::string(79, 'x') + "…");

  bytes = ReadFile(PlanFile());
  auto nobody = store_.AutoClaim(folder_, "", "일");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), "workplan: 맡는 대화가 없다");
  EXPECT_EQ(ReadFile(PlanFile()), bytes);
}

TEST_F(StoreTest, AutoNote) {
  ASSERT_TRUE(store_.Create(folder_));
  auto none = store_.AutoNote(folder_, "me", "메모");
  ASSERT_TRUE(none);
  // Holding no box is a successful call with the value false, so callers must look at the value as
  // well as the result.
  EXPECT_FALSE(*none);

  auto id = store_.AutoClaim(folder_, "me", "일");
  ASSERT_TRUE(id);
  ASSERT_TRUE(*store_.AutoNote(folder_, "me", "테스트 통과"));
  ASSERT_TRUE(*store_.AutoNote(folder_, "me", "커밋함"));
  EXPECT_EQ(store_.Get(folder_)->plan->Find(*id)->comment, "테스트 통과 커밋함");

  std::string bytes = ReadFile(PlanFile());
  // The match is on part of the text: "통과" already stands inside "테스트 통과 커밋함", so nothing is
  // added.
  ASSERT_TRUE(*store_.AutoNote(folder_, "me", "통과"));
  EXPECT_EQ(ReadFile(PlanFile()), bytes) << "a note already in the comment changes nothing";

  // The comment so far has 10 characters; with a joining space and 590 more it would reach 601,
  // one past the limit, so the new note replaces the old text.
  std::string big(590, 'x');
  ASSERT_TRUE(*store_.AutoNote(folder_, "me", big));
  EXPECT_EQ(store_.Get(folder_)->plan->Find(*id)->comment, big) << "past 600: the note alone";
}

TEST_F(StoreTest, Delegate) {
  WriteRaw(PlanFile(), R"({"schema":"dovrik.plan/1","boxes":[
    {"id":"b1done","title":"끝","status":"done","rev":1},
    {"id":"b2todo","title":"할 일","status":"todo","rev":1}]})");
  // Loads the file first, so that seq already counts the load and the later comparison sees only
  // the two refused delegations.
  ASSERT_TRUE(store_.Get(folder_));
  std::uint64_t seq = store_.Seq(folder_);
  EXPECT_FALSE(store_.Delegate(folder_, "child", "아무 박스도 없다", Kin{}));
  EXPECT_FALSE(store_.Delegate(folder_, "child", "b1done 을 하라", Kin{}));
  EXPECT_EQ(store_.Seq(folder_), seq);
  // The id is found although a bracket stands on each side and a Korean particle follows. The done
  // box named in the call before was passed over even though its id was in the text.
  auto handed = store_.Delegate(folder_, "child", "(b2todo)를 맡아라", Kin{});
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->session, "child");
  EXPECT_EQ(handed->status, kDoing);
  auto delegated =
      store_.Delegated(folder_, Kin([](const std::string& s) { return s == "child"; }));
  ASSERT_EQ(delegated.size(), 1u);
  EXPECT_EQ(delegated[0].id, "b2todo");
}

TEST_F(StoreTest, IdSourceGivesFreshValidIds) {
  // The source repeats these draws for ever and so offers just two distinct strings, while the
  // change asks for three distinct ids. At least one must therefore come from somewhere else, and
  // the store must not loop waiting for the source.
  std::vector<std::string> draws = {"bsame1", "BAD", "bsame1"};
  std::size_t n = 0;
  // The source captures draws and n by reference; they are declared before the store and so
  // outlive it.
  Store store([] { return kNow; }, [&] { return draws[n++ % draws.size()]; });
  WriteRaw(PlanFile(), OneBoxFile("b00000", "이미 있는 박스"));
  std::vector<std::string> got;
  auto r = store.Apply(folder_, "", Record::kNone, [&](const Plan& p, const IDSource& ids) {
    // The three ids are drawn within one change, before any of them is in the plan, so the store
    // must also remember what it has handed out during the call.
    for (int i = 0; i < 3; ++i) got.push_back(ids());
    return base::Result<Changed>(Changed{p, Box{}});
  });
  ASSERT_TRUE(r);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "bsame1");
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), 3u);
  for (const std::string& id : got) {
    EXPECT_TRUE(ValidID(id)) << id;
    EXPECT_NE(id, "b00000");
  }
  for (int i = 0; i < 20; ++i) {
    std::string id = randomID();
    EXPECT_EQ(id.size(), 6u);
    EXPECT_EQ(id[0], 'b');
    EXPECT_TRUE(ValidID(id)) << id;
  }
}

// A failed write must leave no trace in memory either: seq, the recorded claim and the box count
// stay as they were, so the store goes on matching the file.
TEST_F(StoreTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  ASSERT_TRUE(store_.Create(folder_));
  ASSERT_TRUE(store_.Apply(folder_, "", Record::kNone, AddBox("있던 일")));
  std::string bytes = ReadFile(PlanFile());
  std::uint64_t seq = store_.Seq(folder_);

  // A file-size limit below the new file makes the write itself fail, whoever runs the test.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, write returns an error the store can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // The new file holds the old box plus one with an 80-letter title, so it must pass this size.
  // Just the soft limit is lowered, which lets an unprivileged process raise it again.
  small.rlim_cur = bytes.size();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = store_.Apply(folder_, "me", Record::kClaim, AddBox(std::string(80, 'y')));
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The limit goes back before the handler, and both before the first assertion: an early return
  // would leave the limit on the whole test process.
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("workplan: 계획 파일을 쓰지 못했다: "))
      << r.error().message();
  EXPECT_EQ(ReadFile(PlanFile()), bytes);
  EXPECT_TRUE(Leftovers(PlanFile().parent_path()).empty());
  EXPECT_EQ(store_.Seq(folder_), seq);
  EXPECT_EQ(store_.ClaimSeq(folder_, "me"), 0u);
  EXPECT_EQ(store_.Boxes(folder_), 1u);
}

// Sweep looks again at the folders the store already knows, here two. The first sweep finds both
// as the store wrote them and stays silent; the second reports just the folder edited from
// outside.
TEST_F(StoreTest, SweepTellsOnlyOfFoldersThatChanged) {
  std::string second = (tmp_.path / "second").string();
  fs::create_directories(second);
  ASSERT_TRUE(store_.Create(folder_));
  ASSERT_TRUE(store_.Create(second));
  std::size_t seen = Seen().size();
  store_.Sweep();
  EXPECT_EQ(Seen().size(), seen);
  WriteRaw(fs::path(second) / ".dovrik" / "plan.json", OneBoxFile("ss", "밖에서 바뀜"));
  store_.Sweep();
  auto all = Seen();
  ASSERT_EQ(all.size(), seen + 1);
  EXPECT_EQ(all.back().dir, second);
  EXPECT_EQ(all.back().plan->boxes.at(0).id, "ss");
}

TEST_F(StoreTest, ConcurrentChangesLoseNothing) {
  ASSERT_TRUE(store_.Create(folder_));
  // The listener runs outside the lock: calling back into the store must not block.
  std::atomic<int> told{0};
  // Replaces the fixture's listener before any thread starts, since OnChange takes no lock. Create
  // has already been told to the old one, so told counts the writes alone.
  store_.OnChange([&](const Snapshot& s) {
    // Another writer may get in between the release of the lock and this call, so seq can be ahead
    // of the snapshot but not behind it.
    EXPECT_GE(store_.Seq(s.dir), s.seq);
    ++told;
  });
  constexpr int kThreads = 4;
  constexpr int kEach = 12;
  std::atomic<bool> stop{false};
  // Keeps rereading while the writers work. The store must know its own writes by their stamp; if
  // it took one for an outside edit, seq and told would come out too high.
  std::thread reader([&] {
    while (!stop) {
      store_.Sweep();
      ASSERT_TRUE(store_.Get(folder_));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = store_.Apply(folder_, fmt::format("s{}", t), Record::kClaim,
                              AddBox(fmt::format("일 {}-{}", t, i)));
        ASSERT_TRUE(r) << r.error().message();
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();

  auto plan = Decode(ReadFile(PlanFile()));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->boxes.size(), static_cast<std::size_t>(kThreads * kEach));
  // One for Create and one for each write: 1 + 4 × 12 = 49, while told reaches 48.
  EXPECT_EQ(store_.Seq(folder_), 1u + kThreads * kEach);
  EXPECT_EQ(told.load(), kThreads * kEach);
  std::uint64_t top = 0;
  for (int t = 0; t < kThreads; ++t)
    top = std::max(top, store_.ClaimSeq(folder_, fmt::format("s{}", t)));
  // The last write carried a claim, so the highest claim among the sessions must equal the final
  // seq.
  EXPECT_EQ(top, store_.Seq(folder_));
}

TEST(OneLine, Forms) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  };
  // The limit counts characters, not bytes, and includes the ellipsis: six Korean syllables with n
  // = 4 keep three and "…". Text of exactly n is left whole. For "abc def" with n = 5 the cut
  // leaves "abc ", and the space is dropped before "…".
  const Case cases[] = {
      {.in = "\n   \n\t첫 줄  \t 내용 \n둘째", .n = 80, .want = "첫 줄 내용"},
      {.in = "abcde", .n = 5, .want = "abcde"},
      {.in = "abcdef", .n = 5, .want = "abcd…"},
      {.in = "abc def", .n = 5, .want = "abc…"},
      {.in = "가나다라마바", .n = 4, .want = "가나다…"},
      {.in = " \n \n", .n = 10, .want = ""},
      {.in = "x", .n = 1, .want = "x"},
      {.in = "xy", .n = 1, .want = "…"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OneLine(c.in, c.n), c.want) << c.in;
  }
}

}  // namespace
}  // namespace dovrik::workplan
