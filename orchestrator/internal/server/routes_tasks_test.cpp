/*
 * Drives the task routes of the server through in-process requests and checks the replies, the
 * stored history and which run holds the slot. Most tests build a server from the TaskRoutes
 * fixture, whose builder makes an engine with a demo or scripted producer, a fake chat provider
 * and a gate the test controls. A start or follow-up is answered with 202 while the run goes on by
 * itself, so tests wait for the slot to empty before they read the store. Producer, checks and
 * provider replies must therefore be in place before the request that uses them. Tests without the
 * fixture call the attachment helpers directly or use a server, router or run control with no
 * engine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/base64.h"
#include "base/file.h"
#include "base/thread_start.h"
#include "chat/openai.h"
#include "engine/engine.h"
#include "fake_harness.h"
#include "fake_provider.h"
#include "hardeval/hardeval.h"
#include "harness/demo.h"
#include "history/store.h"
#include "server/server_test_util.h"
#include "server/tasks.h"
#include "testkit/env.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

namespace dovrik::server {
namespace {

using namespace testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The user's side of the decision gate: a decision waits until the test answers or the run ends.
class TestGate : public engine::HumanGate {
 public:
  // Polls for an answer instead of sleeping on a condition. The lock is given up during each 5 ms
  // wait so that Waiting and Answer can get in, and taken again before waiting_ or answer_ is
  // touched. When the context ends first, its error is the result.
  base::Result<engine::GateAnswer> Decide(const base::Context& ctx, const std::string& task_id,
                                          const model::HumanReason&, std::int64_t) override {
    std::unique_lock lock(mu_);
    waiting_ = task_id;
    while (!answer_) {
      lock.unlock();
      if (ctx.WaitFor(std::chrono::milliseconds(5))) {
        lock.lock();
        waiting_.clear();
        return base::Fail(*ctx.Err());
      }
      lock.lock();
    }
    engine::GateAnswer a = *answer_;
    // The answer is used up here, so a later decision waits for one of its own. An answer given
    // before Decide is called is taken at once.
    answer_.reset();
    waiting_.clear();
    return a;
  }
  // Rejects straight away, so a permission request never holds up a run in these tests.
  base::Result<model::HumanChoice> DecidePermission(const base::Context&, const std::string&,
                                                    const model::PermissionRequest&) override {
    return std::string(model::ChoiceReject);
  }
  // Returns a copy taken under the lock; it is empty while no decision is pending, so tests can
  // poll it for the id of the task that reached the gate.
  std::string Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  // Leaves the answer for the loop in Decide to find on its next round. A second call before then
  // replaces the first answer.
  void Answer(std::string choice) {
    std::lock_guard lock(mu_);
    answer_ = engine::GateAnswer{.choice = std::move(choice)};
  }

 private:
  // Guards both fields below, which the run's thread and the test's thread share.
  std::mutex mu_;
  std::string waiting_;
  std::optional<engine::GateAnswer> answer_;
};

// A server with a real engine: the demo producer in a temporary work folder for code tasks, the
// loopback fake provider as the chat model, and the history store as the engine's sink.
class TaskRoutes : public ::testing::Test {
 protected:
  // The work folder has to exist before the settings name it. UpdateSettings can be called here
  // because home_, a member, is already constructed.
  void SetUp() override {
    ASSERT_TRUE(provider_.Start());
    std::filesystem::create_directories(work_);
    ASSERT_THAT(config::UpdateSettings([&](config::Settings& s) { s.repo_dir = work_.string(); }),
                testkit::IsOk());
  }

  // Builds a server on the given store, or on a new memory store, and keeps that store in store_
  // so the test looks at what the engine writes. The builder captures the fixture, so the server
  // must not outlive it; tests hold the server in a local variable, which goes first.
  std::shared_ptr<Server> Make(std::shared_ptr<history::Store> store = nullptr) {
    store_ = store ? store : history::Store::NewMemoryStore();
    Options o{.store = store_};
    o.builder = [this](const Settings& st) -> base::Result<BuildResult> {
      // Counts builds, also those that fall back to another folder. Tests use it to tell a rebuild
      // from a reuse: 1 after runs in the starting folder, 2 once a follow-up has moved the engine
      // elsewhere.
      ++builds_;
      std::string dir = st.repo_dir.empty() ? work_.string() : st.repo_dir;
      BuildResult b;
      b.info["repo_dir"] = dir;
      // Plays a folder that cannot be opened: the result names the requested folder and the
      // reason, while the engine is built on work_ instead. repo_dir is written again so that it
      // names the folder really used.
      if (skip_dir_ == dir) {
        b.info["repo_dir_skipped"] = {{"dir", dir}, {"reason", "폴더가 아니에요"}};
        dir = work_.string();
        b.info["repo_dir"] = dir;
      }
      // A scripted producer is shared by all builds, so its sessions and recorded calls survive a
      // rebuild. The demo producer is made anew for the folder of each build.
      std::shared_ptr<harness::Harness> hrn = fake_;
      if (!hrn) hrn.reset(harness::NewDemoHarness(dir).release());
      auto reg = std::make_shared<chat::Registry>();
      // Both models below use this one client, so requests for either of them end up at the fake
      // provider.
      auto client = *chat::NewDeepSeekClientWithHTTP("sk-test", provider_.BaseURL() + "/v1");
      reg->Register(chat::ModelInfo{.id = "chat-model", .label = "Chat Model"}, client);
      reg->Register(chat::ModelInfo{.id = "gpt-5.5", .label = "GPT"}, client);
      // A check that always fails sends accept-mode turns to the gate.
      engine::Options eo;
      if (failing_check_) eo.Checks = {{.Name = "test", .Cmd = "false"}};
      auto hard = std::make_shared<const hardeval::Runner>(
          hardeval::NewRunner(dir, std::chrono::seconds(30), {}));
      // The same gate and store go into every engine built here, so a decision or a log entry made
      // after a rebuild still reaches the objects the test holds.
      b.engine = engine::Engine::New(eo, hrn, hard, nullptr, dir, gate_, store_);
      b.engine->WithChatModels(reg);
      return b;
    };
    // Matches what SetUp saved, so the server's own settings and the saved ones name the same
    // folder at the start.
    o.settings.repo_dir = work_.string();
    return NewServer(std::move(o));
  }

  // Posts a start and returns the new task's id, or an empty string when the reply has none. It
  // uses EXPECT because gtest's ASSERT macros need a function returning void, so the caller goes
  // on after a refusal.
  std::string Start(Server& s, const std::string& body) {
    auto w = Send(s, "POST", "/api/tasks", body);
    EXPECT_EQ(w.status(), 202) << w.body();
    return Body(w).value("task_id", "");
  }
  // Waits until no run holds the slot and returns false if that takes too long. Call it before
  // reading the store, since a 202 says only that the run was taken on.
  bool Idle(Server& s) {
    return testkit::WaitUntil([&] { return s.Runs().Running().empty(); });
  }

  // Order matters among these members: work_ is initialized from dir_, so dir_ must be declared
  // before it.
  testkit::TempConfigHome home_;
  testkit::TempDir dir_;
  std::filesystem::path work_ = dir_.path / "work";
  fakes::FakeProvider provider_;
  std::shared_ptr<TestGate> gate_ = std::make_shared<TestGate>();
  std::shared_ptr<history::Store> store_;
  std::atomic<int> builds_{0};
  // Read at each build, so a test may set it after Make to have just the next folder switch
  // skipped.
  std::string skip_dir_;
  bool failing_check_ = false;
  // Set before Make: every build drives this scripted producer instead of the demo one.
  std::shared_ptr<fakes::FakeHarness> fake_;
};

// Builds a JSON array of n small text attachments named f0.txt, f1.txt and so on. The extra part
// is raw JSON put at the end, with a comma before it only when n is above zero; n = 0 without
// extra gives [].
std::string Attachments(int n, const std::string& extra = "") {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"name":"f)" + std::to_string(i) + R"(.txt","is_text":true,"text":"x"})";
  }
  if (!extra.empty()) out += (n ? "," : "") + extra;
  return out + "]";
}

// Several bodies carry a second mistake that a later check would catch, so the error also proves
// the order. The blank instruction comes with an unknown kind, for example, and must be refused
// for the instruction. The attachment case lists 22 entries: 20 named, one blank that is dropped
// and one more named, which makes 21.
TEST_F(TaskRoutes, StartRefusalsInOrder) {
  auto s = Make();
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {.name = "not JSON", .body = "{", .status = 400, .error = "invalid body: "},
      {.name = "wrong type",
       .body = R"({"instruction": 5})",
       .status = 400,
       .error = "invalid body: json: cannot unmarshal"},
      {.name = "blank instruction",
       .body = R"({"instruction":"  \n","kind":"bogus"})",
       .status = 400,
       .error = "instruction required"},
      {.name = "escaped NUL in the instruction",
       .body = R"({"instruction":"go\u0000 on","kind":"bogus"})",
       .status = 400,
       .error = "instruction must not contain a NUL character"},
      {.name = "21 attachments before the kind check",
       .body = R"({"instruction":"go","kind":"bogus","attachments":)" +
               Attachments(20, R"({"name":"  ","is_text":true},{"name":"last","is_text":true})") +
               "}",
       .status = 400,
       .error = "첨부는 한 번에 20개까지예요. 나눠서 보내주세요"},
      {.name = "broken base64",
       .body = R"({"instruction":"go","attachments":[{"name":"dir/a.bin","base64":"@@"}]})",
       .status = 400,
       .error = "첨부 \"a.bin\" 를 읽지 못했어요(손상된 데이터)"},
      {.name = "unknown kind",
       .body = R"({"instruction":"go","kind":"bogus","mode":"auto"})",
       .status = 400,
       .error = "kind must be \"code\" or \"chat\""},
      {.name = "code without mode",
       .body = R"({"instruction":"go"})",
       .status = 400,
       .error = "mode must be \"auto\" or \"accept\""},
      {.name = "code with another mode",
       .body = R"({"instruction":"go","kind":"code","mode":"Auto"})",
       .status = 400,
       .error = "mode must be \"auto\" or \"accept\""},
  };
  for (const auto& c : cases) {
    auto w = Send(*s, "POST", "/api/tasks", c.body);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    // Compares only the start of the message, so the parser's own wording after "invalid body: "
    // is left open.
    EXPECT_THAT(ErrorOf(w), StartsWith(c.error)) << c.name;
  }
  // A refusal must come before anything is stored or the slot is claimed.
  EXPECT_TRUE(store_->Tasks().empty());
  EXPECT_TRUE(s->Runs().Running().empty());
}

// The start bodies here name an unknown kind on purpose: one that gets past the size checks ends
// in a 400 about the kind or an attachment and never starts a run, so a 413 can only come from a
// cap.
TEST_F(TaskRoutes, BodiesAreCappedAndTheAgentCannotStartTasks) {
  auto s = Make();
  // Where the bulk of a start body sits: only the contents of kept attachments may take it past
  // 1 MiB; an attachment without a usable name is dropped and lifts nothing.
  struct Shape {
    std::string head, tail;
    std::string unit = "x";  // what the bulk repeats, as written on the wire
  };
  const std::string start = R"({"instruction":"go","kind":"bogus",)";
  const Shape plain{start + R"("pad":")", "\"}"};
  auto attached = [&](const std::string& name) {
    return Shape{start + R"("attachments":[{"name":")" + name + R"(","is_text":true,"text":")",
                 "\"}]}"};
  };
  // Each \n takes two bytes on the wire and one once decoded. In a 2 MiB body, taking off only the
  // decoded length would leave 1,048,576 bytes plus half of head and tail, just over the plain
  // cap. The case passes only if contents are counted as sent.
  Shape escaped = attached("a.txt");
  escaped.unit = "\\n";
  const Shape beside_a_small_one{
      start + R"("attachments":[{"name":"a.txt","is_text":true,"text":"x"}],"pad":")", "\"}"};
  // Fills the space between head and tail to reach exactly the given size. Whole units come first
  // and single x characters make up the rest, so an escape is never cut in half. The size must be
  // at least head plus tail, or the unsigned subtraction wraps around.
  auto body_of = [](const Shape& sh, std::size_t size) {
    std::string body = sh.head;
    std::size_t room = size - sh.head.size() - sh.tail.size();
    for (std::size_t i = 0; i < room / sh.unit.size(); ++i) body += sh.unit;
    body.append(room % sh.unit.size(), 'x');
    return body + sh.tail;
  };
  const std::string plain_cap = "invalid body: 첨부 없는 요청은 1 MiB까지예요";
  // Sizes are those of the whole body, not of the attachment. 1,048,576 is 1 MiB and 50,331,648 is
  // 48 MiB; both are still let through by their cap, and one byte more is not. The 48 MiB body
  // then meets the 10 MB limit on a single attachment, hence 400 and not 413.
  struct Case {
    const char* name;
    Shape shape;
    std::size_t size;
    int status;
    std::string error;
  } cases[] = {
      {"1 MiB without attachments", plain, 1'048'576, 400, "kind must be"},
      {"one byte more", plain, 1'048'577, 413, plain_cap},
      {"over 1 MiB of attachment", attached("a.txt"), 1'048'577, 400, "kind must be"},
      {"2 MiB of it escaped", escaped, 2'097'152, 400, "kind must be"},
      {"a blank-named attachment", attached(" "), 1'048'577, 413, plain_cap},
      {"one named ..", attached("dir/.."), 1'048'577, 413, plain_cap},
      {"bulk beside a small attachment", beside_a_small_one, 2'097'152, 413, plain_cap},
      {"48 MiB of attachment", attached("a.txt"), 50'331'648, 400, "첨부 \"a.txt\" 가 10MB"},
      {"one byte more", attached("a.txt"), 50'331'649, 413,
       "invalid body: 요청이 너무 커요(첨부 포함 48 MiB까지)"},
  };
  for (const auto& c : cases) {
    std::string body = body_of(c.shape, c.size);
    // Neighbouring cases differ by one byte, so the length is confirmed before the reply is given
    // any meaning.
    ASSERT_EQ(body.size(), c.size) << c.name;
    auto w = Send(*s, "POST", "/api/tasks", std::move(body));
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body().substr(0, 200);
    EXPECT_THAT(ErrorOf(w), StartsWith(c.error)) << c.name;
  }

  auto w = Send(*s, "POST", "/api/tasks", R"({"instruction":"go","kind":"chat"})",
                CodeAPIToken(kLaunch));
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(ErrorOf(w), "ui token required");
  // No task x exists, so a 403 in place of a 404 shows that the caller's token is judged before
  // the task is looked up.
  w = Send(*s, "POST", "/api/tasks/x/message", R"({"text":"go"})", CodeAPIToken(kLaunch));
  EXPECT_EQ(w.status(), 403);
  EXPECT_TRUE(store_->Tasks().empty());
}

TEST_F(TaskRoutes, AttachmentsBelowTheBigCapAreAccepted) {
  auto s = Make();
  // Queued before the start, because the run asks the model as soon as it gets going.
  provider_.Enqueue(fakes::TextReply("got it"));
  // 1.5 MiB of attachment: above the plain cap, far below the attachment cap.
  std::string data(3u << 19, 'a');
  // The name climbs out of its folder on purpose; the checks at the end want just its last element
  // in the log.
  std::string body = R"({"instruction":"read this","kind":"chat","model":"chat-model",)"
                     R"("attachments":[{"name":"../../notes.txt","is_text":true,"text":")" +
                     data + "\"}]}";
  std::string id = Start(*s, body);
  ASSERT_TRUE(Idle(*s));
  auto entries = store_->Entries(id);
  ASSERT_FALSE(entries.empty());
  // The first entry is the user's instruction. It records the names of the attachments as a list,
  // and no part of the original path may show up in it.
  EXPECT_THAT(entries[0].payload, HasSubstr("\"attachments\":[\"notes.txt\"]"));
  EXPECT_THAT(entries[0].payload, Not(HasSubstr("..")));
}

// Exercises decodeAttachments without a server, at the exact edge of each limit and then one byte
// past it.
TEST(DecodeAttachments, LimitsAndPDFFields) {
  auto text = [](std::string name, std::string t = "x") {
    return AttachmentRequest{.name = std::move(name), .is_text = true, .text = std::move(t)};
  };
  std::vector<AttachmentRequest> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(text("f" + std::to_string(i)));
  // A 21st entry, but with a blank name: it is dropped before the count is checked, so the list is
  // accepted with 20.
  twenty.push_back(text(" "));
  auto ok = decodeAttachments(twenty);
  ASSERT_THAT(ok, testkit::IsOk());
  EXPECT_EQ(ok->size(), 20u);

  // 10,485,760 bytes are 10 MiB and 2,097,152 are 2 MiB. Messages show whole megabytes rounded
  // down, so one byte over still reads 10MB. For the total, three files of 10 MiB and one of 2 MiB
  // make 32 MiB while each stays within its own limit, so only the sum can refuse the last one.
  struct Case {
    const char* name;
    std::vector<AttachmentRequest> in;
    std::string error;  // empty: accepted
  } cases[] = {
      {.name = "exactly 10 MiB", .in = {text("a", std::string(10'485'760, 'a'))}},
      {.name = "one byte more",
       .in = {text("a", std::string(10'485'761, 'a'))},
       .error = "첨부 \"a\" 가 10MB 를 넘어요(10MB). 줄여서 보내주세요"},
      {.name = "extracted text over 2 MiB",
       .in = {{.name = "r.txt", .is_text = true, .extracted = std::string(2'097'153, 'e')}},
       .error = "첨부 \"r.txt\" 에서 뽑은 텍스트가 2MB 를 넘어요(2MB). 페이지를 나눠서 보내주세요"},
      {.name = "exactly 32 MiB together",
       .in = {text("a", std::string(10'485'760, 'a')), text("b", std::string(10'485'760, 'b')),
              text("c", std::string(10'485'760, 'c')), text("d", std::string(2'097'152, 'd'))}},
      {.name = "one byte more together",
       .in = {text("a", std::string(10'485'760, 'a')), text("b", std::string(10'485'760, 'b')),
              text("c", std::string(10'485'760, 'c')), text("d", std::string(2'097'153, 'd'))},
       .error = "첨부 전체가 32MB 를 넘어요. 나눠서 보내주세요"},
      {.name = "base64", .in = {{.name = "b.bin", .base64 = base::Base64Encode("\x01\x02")}}},
      {.name = "unpadded base64",
       .in = {{.name = "b.bin", .base64 = "AQI"}},
       .error = "첨부 \"b.bin\" 를 읽지 못했어요(손상된 데이터)"},
  };
  // The limit on extracted text holds for a .txt name too, although such text is kept only for a
  // PDF. AQI is the base64 of the same two bytes as the case before it, without the closing =, and
  // is refused as damaged.
  for (const auto& c : cases) {
    auto got = decodeAttachments(c.in);
    if (c.error.empty()) {
      EXPECT_THAT(got, testkit::IsOk()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }

  // The first file shows how the fields are cleaned: the extension counts in upper case too, a
  // negative character count becomes 0, and pages outside 1 to 10 are dropped, so {0, 3, 3, 99}
  // leaves {3, 3} with the repeat kept.
  auto pdf = decodeAttachments({{.name = "Report.PDF",
                                 .base64 = base::Base64Encode("%PDF"),
                                 .extracted = "text",
                                 .extract_note = "truncated",
                                 .pages = 10,
                                 .text_chars = -4,
                                 .pages_without_text = {0, 3, 3, 99},
                                 .images = 2},
                                {.name = "a.pdf\\notes", .is_text = true, .extracted = "kept?"},
                                {.name = "odd.pdf", .is_text = true, .extract_note = "weird"}});
  ASSERT_THAT(pdf, testkit::IsOk());
  const auto& r = (*pdf)[0];
  EXPECT_EQ(r.name, "Report.PDF");
  EXPECT_EQ(r.data, "%PDF");
  EXPECT_EQ(r.extracted, "text");
  EXPECT_EQ(r.extract_note, "truncated");
  EXPECT_EQ(r.pages, 10);
  EXPECT_EQ(r.text_chars, 0);
  EXPECT_EQ(r.pages_without_text, (std::vector<std::int64_t>{3, 3}));
  EXPECT_EQ(r.images, 2);
  // The backslash separates folders, so the name is notes and no longer ends in .pdf; its
  // extracted text is therefore discarded.
  EXPECT_EQ((*pdf)[1].name, "notes");
  EXPECT_EQ((*pdf)[1].extracted, "");
  // A note that is not a known word is emptied, while the file itself is kept.
  EXPECT_EQ((*pdf)[2].extract_note, "");
}

TEST(ReasoningWords, OnlyKnownLevelsInTheirOwnCase) {
  for (std::string w : {"on", "off", "minimal", "low", "medium", "high", "xhigh", "max"}) {
    EXPECT_EQ(KnownReasoning(w), w);
  }
  // Matching is exact: another case or a leading space gives the empty string, the same result as
  // for no word.
  for (std::string w : {"High", "XHIGH", "extreme", " low", ""}) EXPECT_EQ(KnownReasoning(w), "");
}

// Only the last path element names a file; a name that leaves none drops the attachment, and a
// name too long for a file is cut before its extension without splitting a character.
TEST(AttachmentNames, OnlyAUsableBaseNameIsKept) {
  const std::string long_stem(200, 'x');
  const std::string hangul = "가나다라마바사아자차카타파하";  // 42 bytes, three a character
  // Names are cut to 248 bytes. With .pdf kept, 244 remain for the stem: 200 x and 44 bytes of
  // Hangul, which hold 14 characters (42 bytes), so the result has 246. An ending of 100 letters
  // is too long to be kept whole, so that name is simply cut at 248: 200 + 1 + 47.
  struct Case {
    std::string in, want;  // empty want: dropped
  } cases[] = {
      {"../../evil.txt", "evil.txt"},
      {"C:\\Users\\me\\a.docx", "a.docx"},
      {"/etc/passwd", "passwd"},
      {"plain name.md", "plain name.md"},
      {"dir/", "dir"},
      {"..", ""},
      {"a/..", ""},
      {".", ""},
      {"x/ /", ""},
      {"a/ .. ", ""},
      {"/", ""},
      {" ", ""},
      {long_stem + hangul + hangul + ".pdf", long_stem + hangul + ".pdf"},
      {long_stem + std::string(100, 'y'), long_stem + std::string(48, 'y')},
      {long_stem + "." + std::string(100, 'e'), long_stem + "." + std::string(47, 'e')},
  };
  for (const auto& c : cases) {
    auto got = decodeAttachments({{.name = c.in, .is_text = true, .text = "t"}});
    ASSERT_THAT(got, testkit::IsOk());
    // A dropped attachment is no error: the call succeeds and the list is just shorter, here
    // empty.
    if (c.want.empty()) {
      EXPECT_TRUE(got->empty()) << c.in;
    } else {
      ASSERT_EQ(got->size(), 1u) << c.in;
      EXPECT_EQ((*got)[0].name, c.want) << c.in;
      EXPECT_LE((*got)[0].name.size(), 248u);
    }
  }
}

TEST_F(TaskRoutes, AChatTaskIsStoredWithItsLogAndFreesTheSlot) {
  testkit::TempDir hist;
  auto store = history::Store::NewPersistentStore(hist.path);
  ASSERT_THAT(store, testkit::IsOk());
  auto s = Make(*store);
  provider_.Enqueue(fakes::TextReply("Hello."));
  // A chat start is accepted although its mode is not a known one; the mode is checked for code
  // tasks only.
  std::string id = Start(*s, R"({"instruction":"hi","kind":"chat","model":"gpt-5.5",)"
                             R"("reasoning":"max","mode":"bogus","start_plan":true})");
  ASSERT_EQ(id.size(), 32u);
  ASSERT_TRUE(Idle(*s));
  auto t = store_->Task(id);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->kind, "chat");
  EXPECT_EQ(t->reasoning, "medium");  // the model has no "max": its default

  // Must come before the folder is read, so that the checks below see what the store has written
  // and not a file still to come.
  store_->FlushFiles();
  EXPECT_EQ(testkit::ReadFile(hist.path / "order.json"), "[\"" + id + "\"]");
  struct stat st {};
  ASSERT_EQ(::stat((hist.path / "order.json").c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type. The history may be read and
  // written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream lines(hist.path / "entries.jsonl");
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    // An ordered parse keeps the keys as they stand in the line, because their order is part of
    // what is compared.
    auto j = base::ParseOrderedJson(line);
    ASSERT_THAT(j, testkit::IsOk());
    std::vector<std::string> keys;
    for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "task_id", "turn", "lane", "type", "at", "payload"}));
    ++n;
  }
  // One line for the instruction and one for the answer; the entries route must then return the
  // same two.
  EXPECT_EQ(n, 2);

  auto w = Send(*s, "GET", "/api/tasks/" + id + "/entries");
  ASSERT_EQ(w.status(), 200);
  ASSERT_EQ(Body(w).size(), 2u);
  EXPECT_EQ(Body(w)[1]["type"], "assistant-message");

  // The follow-up rebuilds the conversation: the model sees its first answer again.
  provider_.Enqueue(fakes::TextReply("Again."));
  // Unlike max before, xhigh is a level this model has, so it is stored as given and replaces the
  // task's earlier level.
  w = Send(*s, "POST", "/api/tasks/" + id + "/message", R"({"text":"more","reasoning":"xhigh"})");
  ASSERT_EQ(w.status(), 202) << w.body();
  EXPECT_EQ(Body(w)["task_id"], id);
  ASSERT_TRUE(Idle(*s));
  // Two requests in all, one for each turn. The second must carry the first answer, since the
  // provider gets the conversation only through the request body.
  ASSERT_EQ(provider_.Requests().size(), 2u);
  EXPECT_THAT(provider_.Requests()[1].body, HasSubstr("Hello."));
  EXPECT_EQ(store_->Task(id)->reasoning, "xhigh");
  // Each of the two turns adds an instruction and an answer.
  EXPECT_EQ(store_->Entries(id).size(), 4u);
}

TEST_F(TaskRoutes, OneRunAtATime) {
  // Set before Make so that the engine is built with the failing check. That check sends the
  // accept-mode turn to the gate, which holds the slot as long as this test needs it.
  failing_check_ = true;
  auto s = Make();
  provider_.Enqueue(fakes::TextReply("earlier"));
  std::string chat = Start(*s, R"({"instruction":"hi","kind":"chat","model":"chat-model"})");
  ASSERT_TRUE(Idle(*s));

  // A code task in accept mode stops at the gate after its first turn and holds the slot.
  std::string code = Start(*s, R"({"instruction":"build it","mode":"accept"})");
  // The gate names the task it waits for, so from here on the run stands still and the refusals
  // below do not depend on timing.
  ASSERT_TRUE(testkit::WaitUntil([&] { return gate_->Waiting() == code; }));
  EXPECT_EQ(s->Runs().Running(), code);

  // A message to the running task itself gets its own reasons instead of the general one. The case
  // with an attachment is refused for the attachment although the gate is waiting too, so that
  // check comes first.
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"second start", "POST", "/api/tasks", R"({"instruction":"x","kind":"chat"})", 409,
       "a task is already running"},
      {"message to another task", "POST", "/api/tasks/" + chat + "/message", R"({"text":"x"})", 409,
       "a task is already running"},
      {"steer while the gate waits", "POST", "/api/tasks/" + code + "/message",
       R"({"text":"also this"})", 409,
       "지금은 도는 작업에 지시를 넣을 수 없어요 — 작업이 끝나면 이어서 보내 주세요"},
      {"steer with an attachment", "POST", "/api/tasks/" + code + "/message",
       R"({"text":"x","attachments":[{"name":"a","is_text":true,"text":"t"}]})", 409,
       "첨부가 있는 지시는 작업이 끝난 뒤 보낼 수 있어요"},
      {"delete all", "DELETE", "/api/tasks", "", 409, "task is running"},
      {"delete the running task", "DELETE", "/api/tasks/" + code, "", 409, "task is running"},
      {"stop another task", "POST", "/api/tasks/" + chat + "/stop", "", 409,
       "task " + chat + " is not running"},
  };
  for (const auto& c : cases) {
    auto w = Send(*s, c.method, c.path, c.body);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    EXPECT_EQ(ErrorOf(w), c.error) << c.name;
  }
  // Still the chat and the code task: the refused start stored nothing and the refused deletes
  // removed nothing.
  EXPECT_EQ(store_->Tasks().size(), 2u);

  // A rebuild asked for during the run waits for its end.
  s->Runs().onSessionChanged();
  EXPECT_EQ(builds_, 1);

  // The reply says stopping because the run ends afterwards: its context is cancelled and the
  // gate's Decide returns the context's error. Idle then waits for the slot.
  auto w = Send(*s, "POST", "/api/tasks/" + code + "/stop");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(Body(w)["status"], "stopping");
  ASSERT_TRUE(Idle(*s));
  // Polled rather than read once, because the postponed build may follow the freeing of the slot a
  // little later.
  EXPECT_TRUE(testkit::WaitUntil([&] { return builds_ == 2; }));
  w = Send(*s, "POST", "/api/tasks/" + code + "/stop");
  EXPECT_EQ(w.status(), 409);
}

// Builds a line of three tasks linked by parent_id plus one unrelated task, to see that a delete
// takes a task with its descendants and leaves the rest.
TEST_F(TaskRoutes, DeletingWalksTheWholeSubsessionTree) {
  auto s = Make();
  // Writes a task straight into the store, without a run. An empty parent makes a top-level task;
  // the grandchild gets no session, so the delete must also cope with that.
  auto task = [&](std::string id, std::string parent, std::string session) {
    model::Task t;
    t.id = std::move(id);
    t.kind = "code";
    t.parent_id = std::move(parent);
    t.session_id = std::move(session);
    store_->TaskUpdated(t);
  };
  task("top", "", "s-top");
  task("child", "top", "s-child");
  task("grandchild", "child", "");
  task("other", "", "s-other");

  // A run inside the grandchild's line blocks the delete at any depth.
  auto run = s->Runs().Claim("top");
  ASSERT_TRUE(run.has_value());
  // The claim is on top, two levels above the task to be deleted, so the check has to look up
  // through the parents as well as down.
  auto w = Send(*s, "DELETE", "/api/tasks/grandchild");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(ErrorOf(w), "task is running");
  // Destroying the claim gives the slot back without a run having started.
  run.reset();

  // The closing slash is accepted. The count of 3 is top, child and grandchild.
  w = Send(*s, "DELETE", "/api/tasks/top/");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Body(w)["deleted"], 3);
  EXPECT_EQ(store_->TaskIDs(), std::vector<std::string>{"other"});

  w = Send(*s, "DELETE", "/api/tasks/top");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(ErrorOf(w), "task top not found");
  w = Send(*s, "DELETE", "/api/tasks");
  EXPECT_EQ(Body(w)["deleted"], 1);
  // Deleting an empty list is no error; it reports 0.
  w = Send(*s, "DELETE", "/api/tasks");
  EXPECT_EQ(Body(w)["deleted"], 0);
}

TEST(TaskRoutesWithoutEngine, ARunThatCannotStartFreesTheSlot) {
  auto store = history::Store::NewMemoryStore();
  model::Task t;
  t.id = "t";
  t.kind = "chat";
  store->TaskUpdated(t);
  // No builder is given, so there is never an engine, and a request that passes the earlier checks
  // fails only when the run should begin.
  auto s = NewServer({.store = store});
  struct Case {
    const char* name;
    std::string path, body;
  } cases[] = {
      {"start", "/api/tasks", R"({"instruction":"go","kind":"chat"})"},
      {"follow-up", "/api/tasks/t/message", R"({"text":"go"})"},
  };
  // Twice each: a slot the first refusal kept would answer the second with 409.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      auto w = Send(*s, "POST", c.path, c.body);
      EXPECT_EQ(w.status(), 503) << c.name << ": " << w.body();
      EXPECT_EQ(ErrorOf(w), "engine not ready") << c.name;
      EXPECT_EQ(s->Runs().Running(), "") << c.name;
    }
  }
  // Just the task the test put there: a start refused at this late point leaves no task behind.
  EXPECT_EQ(store->TaskIDs(), std::vector<std::string>{"t"});
}

// A system out of threads when a run should start: the request is refused with why, nothing is
// left claimed or half stored, and the next run starts once threads can be had again.
TEST_F(TaskRoutes, ARunWhoseThreadCannotStartIsRefusedAndFreesTheSlot) {
  auto s = Make();
  provider_.Enqueue(fakes::TextReply("Hello."));
  std::string id = Start(*s, R"({"instruction":"hi","kind":"chat"})");
  ASSERT_TRUE(Idle(*s));
  // Kept to show later that the refused follow-up added no instruction to the log.
  const auto entries_before = store_->Entries(id).size();
  struct Case {
    const char* name;
    std::string path, body;
  } cases[] = {
      {"chat start", "/api/tasks", R"({"instruction":"go","kind":"chat"})"},
      {"code start", "/api/tasks", R"({"instruction":"go","kind":"code","mode":"auto"})"},
      {"follow-up", "/api/tasks/" + id + "/message", R"({"text":"more"})"},
  };
  {
    // Thread starts fail while this object lives. The block ends before the last follow-up is
    // sent, which is what lets that one run.
    base::ThreadStartsFailForTests no_threads;
    for (const auto& c : cases) {
      auto w = Send(*s, "POST", c.path, c.body);
      EXPECT_EQ(w.status(), 503) << c.name << ": " << w.body();
      EXPECT_EQ(ErrorOf(w), RunControl::kNoRunThread) << c.name;
      EXPECT_EQ(s->Runs().Running(), "") << c.name;
    }
  }
  // The two refused starts left no task, and the follow-up left the existing one as it was.
  EXPECT_EQ(store_->TaskIDs(), std::vector<std::string>{id});
  EXPECT_EQ(store_->Entries(id).size(), entries_before);
  provider_.Enqueue(fakes::TextReply("Again."));
  auto w = Send(*s, "POST", "/api/tasks/" + id + "/message", R"({"text":"more"})");
  EXPECT_EQ(w.status(), 202) << w.body();
  ASSERT_TRUE(Idle(*s));
}

// An exception that nothing on a run's way caught (a library's thread start deep in a tool) ends
// that run with its end marker and why, frees the slot, and leaves the program running.
TEST(TaskRoutesWithoutEngine, AnExceptionOutOfARunEndsThatRunWithWhy) {
  auto store = history::Store::NewMemoryStore();
  auto s = NewServer({.store = store});
  // The end differs by kind: a chat keeps its pending outcome, while a code task that broke off
  // must not look undecided and becomes unapproved.
  struct Case {
    const char* kind;
    const char* marker;
    model::TaskOutcome outcome;
  } cases[] = {{model::KindChat, model::MarkerChatError, model::OutcomePending},
               {model::KindCode, model::MarkerTaskError, model::OutcomeUnapproved}};
  for (const auto& c : cases) {
    model::Task t;
    t.id = std::string("t-") + c.kind;
    t.kind = c.kind;
    t.final_outcome = model::OutcomePending;
    // Stored before the claim, since the marker and the outcome are written to this task when the
    // run breaks off.
    store->TaskUpdated(t);
    auto run = s->Runs().Claim(t.id);
    ASSERT_TRUE(run.has_value());
    // The claim is moved into the run, which now owns the slot. The function throws on the run's
    // thread, so nothing here could catch it.
    ASSERT_TRUE(s->Runs().Start(std::move(*run), [](const base::Context&) {
      throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
    }));
    // The store is read as soon as the slot is free, so the run's end must write marker and
    // outcome before it releases the slot.
    ASSERT_TRUE(testkit::WaitUntil([&] { return s->Runs().Running().empty(); })) << c.kind;
    auto entries = store->Entries(t.id);
    ASSERT_EQ(entries.size(), 1u) << c.kind;
    auto marker = model::DecodePayload<model::MarkerPayload>(entries[0]);
    ASSERT_TRUE(marker) << c.kind;
    EXPECT_EQ(marker->kind, c.marker);
    EXPECT_THAT(marker->detail, StartsWith(std::string(RunControl::kRunFailed)));
    EXPECT_THAT(marker->detail, HasSubstr("Resource temporarily unavailable"));
    EXPECT_EQ(store->Task(t.id)->final_outcome, c.outcome) << c.kind;
  }
}

// A system out of threads at any point of a run: each thread start on the way of a chat and of a
// code task is made to fail in turn. The run is refused, or ends with its end marker and why, the
// slot is freed, and the program goes on (an escaped exception would end this test program).
TEST_F(TaskRoutes, EachThreadStartOfARunFailingInTurnEndsThatRunWithWhy) {
  auto s = Make();
  // A handler answers any number of requests, which a queue of replies could not do here: how many
  // runs get as far as the model depends on which start fails.
  provider_.SetHandler([](const fakes::RecordedRequest&) { return fakes::TextReply("Hello."); });
  // One whole run first, so that the first run counted below is not also the server's first.
  Start(*s, R"({"instruction":"warm up","kind":"chat"})");
  ASSERT_TRUE(Idle(*s));
  struct Case {
    const char* name;
    std::string body;
    std::string end;           // the end marker of a run that failed
    std::string must_fail_in;  // one failed start that ends the run with this text
  } cases[] = {
      {.name = "chat", .body = R"({"instruction":"hi","kind":"chat"})", .end = "chat-error"},
      {.name = "code",
       .body = R"({"instruction":"go","kind":"code","mode":"auto"})",
       .end = "task-error",
       .must_fail_in = "create session: start thread: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> whys;
    int nth = 1;
    // Three results are possible. A 503 means the run's own thread failed. A 202 with the failure
    // reached means a later start failed and the run coped or ended with a marker. A 202 without
    // it means the run has fewer than nth starts, which ends the loop. The bound of 100 stops a
    // run that keeps starting threads.
    for (; nth <= 100; ++nth) {
      SCOPED_TRACE(std::string(c.name) + ", thread start " + std::to_string(nth));
      // Counts starts from here and fails the nth. It lives for one round, so it covers both the
      // request and the run, and is gone before the next count begins.
      base::ThreadStartsFailForTests fail(nth);
      auto w = Send(*s, "POST", "/api/tasks", c.body);
      if (w.status() == 503) {
        EXPECT_EQ(ErrorOf(w), RunControl::kNoRunThread);
        EXPECT_TRUE(fail.Reached());
        EXPECT_EQ(s->Runs().Running(), "");
        continue;
      }
      ASSERT_EQ(w.status(), 202) << w.body();
      std::string id = Body(w).value("task_id", "");
      ASSERT_TRUE(Idle(*s));
      // A run that took fewer starts than nth: each of them has failed once.
      if (!fail.Reached()) break;
      auto entries = store_->Entries(id);
      ASSERT_FALSE(entries.empty());
      auto marker = model::DecodePayload<model::MarkerPayload>(entries.back());
      // The last entry may be of another type when a run got over the failed start; then there is
      // nothing to collect. The decoded marker is tested before use because such an entry need not
      // decode as one.
      if (entries.back().type == model::EntryEngineMarker && marker && marker->kind == c.end) {
        whys.push_back(marker->detail);
      }
    }
    // The loop leaves nth at the first number not reached: a run with four starts stops at 5.
    // Staying at 1 would mean that not one start was made to fail, and 101 that the bound was hit.
    EXPECT_GE(nth, 2) << c.name << ": not even the run's own start was reached";
    EXPECT_LE(nth, 100) << c.name << ": the run never ended without a failed start";
    if (!c.must_fail_in.empty()) {
      EXPECT_THAT(whys, Contains(HasSubstr(c.must_fail_in))) << c.name;
    }
    for (const auto& why : whys) EXPECT_THAT(why, Not(::testing::IsEmpty())) << c.name;
  }
  // Threads to be had again: work goes on as before.
  Start(*s, R"({"instruction":"again","kind":"chat"})");
  ASSERT_TRUE(Idle(*s));
}

// A history folder that did not open: every new start is refused with why and where, before its
// body is read, and the window is told the same in the engine facts; nothing runs in memory.
TEST_F(TaskRoutes, AHistoryThatDidNotOpenRefusesNewWorkWithWhyAndWhere) {
  auto s = Make(history::Store::NewUnopenedStore(
      "/media/usb/dovrik/history", "/media/usb/dovrik/history: a symbolic link, not a folder"));
  // Taken from the function itself, so the replies below are compared with the whole text, while
  // the next two checks pin the parts that matter: the folder and the reason.
  const std::string notice = HistoryOpenNotice(store_.get());
  EXPECT_THAT(notice, HasSubstr("대화 기록 폴더(/media/usb/dovrik/history)를 열 수 없어"));
  EXPECT_THAT(notice, HasSubstr("(폴더 자리에 폴더가 아닌 것이 있음; 시스템: "
                                "/media/usb/dovrik/history: a symbolic link, not a folder)"));
  // The last body is no JSON at all. It still gets 503 and not 400, which shows that the store is
  // looked at before the body.
  for (const char* body :
       {R"({"instruction":"go","kind":"chat"})",
        R"({"instruction":"go","kind":"code","mode":"auto"})", "not even JSON"}) {
    auto w = Send(*s, "POST", "/api/tasks", body);
    EXPECT_EQ(w.status(), 503) << body << ": " << w.body();
    EXPECT_EQ(ErrorOf(w), notice) << body;
  }
  // A follow-up to a conversation the page still shows from before is answered with the same.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/tasks/t-old/message"}, {"GET", "/api/tasks/t-old"}}) {
    auto w = Send(*s, method, path, R"({"text":"more"})");
    EXPECT_EQ(w.status(), 503) << path << ": " << w.body();
    EXPECT_EQ(ErrorOf(w), notice) << path;
  }
  // None of the requests stored a task, took the slot or reached the model.
  EXPECT_TRUE(store_->TaskIDs().empty());
  EXPECT_EQ(s->Runs().Running(), "");
  EXPECT_EQ(provider_.Requests().size(), 0u);
  auto facts = Send(*s, "GET", "/api/settings");
  ASSERT_EQ(facts.status(), 200) << facts.body();
  // The page learns of the closed history from the settings reply, in the same words as a refused
  // request.
  EXPECT_EQ(Body(facts).value("history_notice", ""), notice);
  // An ordinary store tells nothing.
  EXPECT_EQ(HistoryOpenNotice(history::Store::NewMemoryStore().get()), "");
}

// While the history cannot be written (a full disk), new work is refused with why, and nothing
// of it starts; once the disk takes the history again, work is taken as before.
TEST_F(TaskRoutes, NewWorkIsRefusedWhileTheHistoryCannotBeWritten) {
  testkit::TempDir hist;
  auto store = history::Store::NewPersistentStore(hist.path);
  ASSERT_THAT(store, testkit::IsOk());
  auto s = Make(*store);
  provider_.Enqueue(fakes::TextReply("Hello."));
  std::string id = Start(*s, R"({"instruction":"hi","kind":"chat"})");
  ASSERT_TRUE(Idle(*s));
  // Shared with the writer below, which stays in the store after this test's locals are gone; its
  // copy of the pointer keeps the flag alive. It is atomic because files may be written on another
  // thread.
  auto full = std::make_shared<std::atomic<bool>>(true);
  store_->SetFileWriterForTests(
      [full](const std::filesystem::path& p, std::string_view data, mode_t mode) -> base::Status {
        if (*full) return base::Fail(base::Error("write: No space left on device"));
        return base::WriteFileAtomic(p, data, mode);
      });
  // The store notices a full disk only by trying to write, so a changed copy of the task is stored
  // and flushed to make one write fail before the requests are sent.
  model::Task changed = *store_->Task(id);
  changed.instruction = "hi again";
  store_->TaskUpdated(changed);
  store_->FlushFiles();

  struct Case {
    const char* name;
    std::string path, body;
  } cases[] = {
      {"start", "/api/tasks", R"({"instruction":"go","kind":"chat"})"},
      {"follow-up", "/api/tasks/" + id + "/message", R"({"text":"more"})"},
  };
  for (const auto& c : cases) {
    auto w = Send(*s, "POST", c.path, c.body);
    EXPECT_EQ(w.status(), 503) << c.name << ": " << w.body();
    EXPECT_THAT(ErrorOf(w), HasSubstr("대화 기록을 디스크에 저장할 수 없어")) << c.name;
    EXPECT_THAT(ErrorOf(w), HasSubstr("No space left on device")) << c.name;
    EXPECT_EQ(s->Runs().Running(), "") << c.name;
  }
  // The one request is from the first run. The refused work never got to the model.
  EXPECT_EQ(provider_.Requests().size(), 1u);
  EXPECT_EQ(store_->TaskIDs(), std::vector<std::string>{id});

  *full = false;
  provider_.Enqueue(fakes::TextReply("Again."));
  // Nothing is flushed after the disk has room again, so the server must find out by itself that
  // writing works; the test does not tell it.
  auto w = Send(*s, "POST", "/api/tasks/" + id + "/message", R"({"text":"more"})");
  EXPECT_EQ(w.status(), 202) << w.body();
  ASSERT_TRUE(Idle(*s));
  store_->FlushFiles();
  // The change whose write failed was not lost: it stayed in memory and is in the file once
  // writing succeeds.
  EXPECT_THAT(testkit::ReadFile(hist.path / "tasks" / (id + ".json")), HasSubstr("hi again"));
}

TEST(TaskDelete, NoRunStartsOnATaskBeingDeleted) {
  auto store = history::Store::NewMemoryStore();
  model::Task t;
  t.id = "t";
  t.kind = "chat";
  store->TaskUpdated(t);
  // Calls the router directly as the page, without a server around it, so no token is needed and
  // the test can supply its own run control.
  auto serve = [](const Router& router, std::string method, std::string path, std::string body) {
    ResponseRecorder w;
    Request r = Req(std::move(method), std::move(path), {});
    r.SetBodyForTests(std::move(body));
    router.Serve(w, r, Caller::kPage);
    return w;
  };

  // A follow-up sent while the delete is between its running check and the store's delete.
  Router router;
  std::jthread follow_up;
  std::optional<ResponseRecorder> message;
  std::atomic<bool> answered = false;
  auto runs = std::make_shared<RunControl>(nullptr, store, nullptr);
  // The hook runs inside the delete route, after its check for a running task and before the
  // store's delete. It is set before the routes are registered and used.
  runs->SetDeleteHeldHookForTests([&] {
    // The follow-up needs its own thread because this one is inside the delete. It is expected to
    // block until the delete is over, so the wait below gives up after two seconds; waiting
    // without a limit would leave both stuck.
    follow_up = std::jthread([&] {
      message = serve(router, "POST", "/api/tasks/t/message", R"({"text":"one more"})");
      answered = true;
    });
    // Answered while the delete is under way means it went ahead on the task being deleted.
    testkit::WaitUntil([&] { return answered.load(); }, std::chrono::seconds(2));
  });
  RegisterTaskRoutes(router, {.store = store,
                              .runs = runs,
                              .reaper = SessionReaper::newSessionReaper(std::filesystem::path())});
  auto deleted = serve(router, "DELETE", "/api/tasks/t", "");
  // Joined before message is read: the other thread writes it, and it can finish only after the
  // delete has let go.
  follow_up.join();
  EXPECT_EQ(deleted.status(), 200) << deleted.body();
  ASSERT_TRUE(message.has_value());
  // The follow-up had to wait and then found the task gone, so it gets 404 and claims nothing.
  EXPECT_EQ(message->status(), 404) << message->body();
  EXPECT_EQ(ErrorOf(*message), "task t not found");
  EXPECT_TRUE(runs->Running().empty());
  EXPECT_TRUE(store->Tasks().empty());
  runs->Shutdown();
}

TEST_F(TaskRoutes, TheSubtreeRouter) {
  auto s = Make();
  model::Task t;
  t.id = "t1";
  t.kind = "code";
  // This folder is never created, so the views must report it as missing.
  t.repo_dir = (dir_.path / "gone").string();
  model::Turn turn;
  turn.n = 1;
  // Gives the full view something that the list leaves out.
  turn.producer_events.push_back(model::Entry{.id = "e", .task_id = "t1", .type = "activity"});
  t.turns.push_back(turn);
  store_->TaskUpdated(t);
  model::Task sub;
  sub.id = "sub";
  sub.kind = "code";
  sub.parent_id = "t1";
  // A finished sub-session: it cannot be stopped, and it takes no message whether it runs or not.
  sub.sub_state = "done";
  store_->TaskUpdated(sub);

  // An unknown task gives 404 before the request goes further. For a known task, a sub-path or
  // method that does not fit gives 405, and so do stop/ with a closing slash and toolout without a
  // call id.
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string error;  // empty: not an error reply
  } cases[] = {
      {"no id", "GET", "/api/tasks/", "", 404, "task id required"},
      {"unknown", "GET", "/api/tasks/nope", "", 404, "task nope not found"},
      {"unknown entries", "GET", "/api/tasks/nope/entries", "", 404, "task nope not found"},
      {"unknown message", "POST", "/api/tasks/nope/message", R"({"text":"x"})", 404,
       "task nope not found"},
      {"post to a task", "POST", "/api/tasks/t1", "", 405, "method not allowed"},
      {"unknown sub-path", "GET", "/api/tasks/t1/other", "", 405, "method not allowed"},
      {"get of a post route", "GET", "/api/tasks/t1/message", "", 405, "method not allowed"},
      {"sub-route with a slash", "POST", "/api/tasks/t1/stop/", "", 405, "method not allowed"},
      {"tool output without a call", "GET", "/api/tasks/t1/toolout", "", 405, "method not allowed"},
      {"message to a sub-session", "POST", "/api/tasks/sub/message", R"({"text":"x"})", 409,
       "하위 세션에는 직접 지시할 수 없습니다"},
      {"blank text", "POST", "/api/tasks/t1/message", R"({"text":" "})", 400, "text required"},
      {"NUL in the text", "POST", "/api/tasks/t1/message", R"({"text":"a\u0000b"})", 400,
       "text must not contain a NUL character"},
      {"stop a finished sub-session", "POST", "/api/tasks/sub/stop", "", 409,
       "sub-session sub is not running"},
      {"other method on the list", "PUT", "/api/tasks", "", 405, "method not allowed"},
      {"view", "GET", "/api/tasks/t1", "", 200, ""},
      {"view with a slash", "GET", "/api/tasks/t1/", "", 200, ""},
  };
  for (const auto& c : cases) {
    auto w = Send(*s, c.method, c.path, c.body);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(w), c.error) << c.name;
    }
    // Both cases with status 200 show t1, once with a closing slash, and must give the same full
    // view.
    if (c.status == 200) {
      EXPECT_EQ(Body(w)["repo_dir_missing"], true) << c.name;
      EXPECT_EQ(Body(w)["turns"][0]["producer_events"].size(), 1u) << c.name;
    }
  }
  auto list = Body(Send(*s, "GET", "/api/tasks"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["repo_dir_missing"], true);
  // The list keeps the turns but without their producer events, which the view of one task does
  // include.
  EXPECT_FALSE(list[0]["turns"][0].contains("producer_events"));
  // The sub-session names no folder, and a task without one is not reported as missing it.
  EXPECT_FALSE(list[1].contains("repo_dir_missing"));
}

TEST_F(TaskRoutes, ACodeTaskRunsWithTheDemoProducerAndContinues) {
  auto s = Make();
  std::string id = Start(*s, R"({"instruction":"write the thing","mode":"auto"})");
  ASSERT_TRUE(Idle(*s));
  auto t = store_->Task(id);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->repo_dir, work_.string());
  // Kept to check below that the follow-up adds turns and numbers them on from here.
  std::size_t turns = t->turns.size();
  ASSERT_GE(turns, 1u);
  std::vector<std::string> kinds;
  for (const auto& e : store_->Entries(id)) {
    std::string k = e.type;
    // These two types cover several events, so the kind inside the payload is added to tell them
    // apart in the sequence below.
    if (e.type == "engine-marker" || e.type == "activity") {
      k += " " + base::ParseJson(e.payload)->value("kind", "");
    }
    kinds.push_back(k);
  }
  EXPECT_THAT(kinds,
              ElementsAre("user-instruction", "engine-marker turn-start", "activity tool-run",
                          "activity file-edit", "producer-reasoning", "activity message",
                          "completion-report", "exec-result", "engine-marker task-done"));

  // A sub-session the last run left running is closed before the follow-up runs.
  model::Task stale;
  stale.id = "stale-sub";
  stale.kind = "code";
  stale.parent_id = id;
  stale.sub_state = "running";
  stale.final_outcome = "pending";
  store_->TaskUpdated(stale);

  auto w = Send(*s, "POST", "/api/tasks/" + id + "/message", R"({"text":"and the next bit"})");
  ASSERT_EQ(w.status(), 202) << w.body();
  ASSERT_TRUE(Idle(*s));
  EXPECT_GT(store_->Task(id)->turns.size(), turns);
  // No run was behind the stale sub-session, so the follow-up marks it as stopped and unapproved
  // instead of leaving it running for good.
  EXPECT_EQ(store_->Task("stale-sub")->sub_state, "stopped");
  EXPECT_EQ(store_->Task("stale-sub")->final_outcome, "unapproved");
  int instructions = 0;
  for (const auto& e : store_->Entries(id)) {
    if (e.type == "user-instruction") {
      ++instructions;
      // Turn numbers go on across runs: if the first run took one turn, the second instruction
      // belongs to turn 2.
      if (instructions == 2) {
        EXPECT_EQ(e.turn, static_cast<std::int64_t>(turns) + 1);
      }
    }
  }
  EXPECT_EQ(instructions, 2);
  // The follow-up stays in the same folder, so the engine already built is used again.
  EXPECT_EQ(builds_, 1);
}

TEST_F(TaskRoutes, AMessageToTheRunningCodeTaskSteersItsTurn) {
  fake_ = std::make_shared<fakes::FakeHarness>();
  fake_->AddRun(fakes::ScriptedRun{});  // busy, then nothing: the turn stays open
  auto s = Make();
  std::string id = Start(*s, R"({"instruction":"build it","mode":"auto"})");
  // The prompt must have reached the producer before a message can count as steering.
  ASSERT_TRUE(testkit::WaitUntil([&] { return fake_->PromptCount() == 1; }));

  auto steer = [&] {
    return Send(*s, "POST", "/api/tasks/" + id + "/message",
                R"({"text":"  also add tests ","model":"ignored","mode":"accept"})");
  };
  ResponseRecorder w;
  // The turn opens for steering once the agent has taken the prompt.
  ASSERT_TRUE(testkit::WaitUntil([&] {
    // Repeating is harmless because a refused message is not passed on; the check for exactly one
    // steer below confirms it.
    w = steer();
    return w.status() != 409;
  }));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Body(w), base::Json({{"status", "steered"}, {"task_id", id}}));
  ASSERT_EQ(fake_->Steers().size(), 1u);
  // The text arrives trimmed. Model and mode in the same body have no effect on a running turn, as
  // the check of the mode at the end shows.
  EXPECT_EQ(fake_->Steers()[0].Prompt, "also add tests");
  EXPECT_EQ(s->Runs().Running(), id);

  // An error from the agent is passed on as 502 with its own text, which keeps it apart from the
  // 409 refusals of the server.
  fake_->SetSteerErr(base::Error("agent went away"));
  w = steer();
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(ErrorOf(w), "agent went away");

  // A sub-session running inside this run stops through the agent.
  model::Task sub;
  sub.id = "sub-1";
  sub.kind = "code";
  sub.parent_id = id;
  // A session the fake knows, so that stopping the sub-session shows up in its list of aborted
  // sessions.
  sub.session_id = *fake_->CreateSession(base::Context::Background());
  sub.sub_state = "running";
  store_->TaskUpdated(sub);
  w = Send(*s, "POST", "/api/tasks/sub-1/stop");
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(fake_->AbortedSnapshot(), Contains(sub.session_id));
  EXPECT_EQ(Send(*s, "POST", "/api/tasks/sub-1/message", R"({"text":"x"})").status(), 409);

  // The scripted turn never finishes by itself, so the stop is what lets Idle succeed.
  EXPECT_EQ(Send(*s, "POST", "/api/tasks/" + id + "/stop").status(), 200);
  ASSERT_TRUE(Idle(*s));
  EXPECT_EQ(store_->Task(id)->mode, "auto");
}

TEST_F(TaskRoutes, ATaskWithoutAFolderTakesItsSessionsFolder) {
  fake_ = std::make_shared<fakes::FakeHarness>();
  auto s = Make();
  std::filesystem::path other = dir_.path / "elsewhere";
  std::filesystem::create_directories(other);
  // The task itself has no folder; only the producer can tell where its old session worked.
  fake_->SetSessionDir("s-old", other.string());
  model::Task t;
  t.id = "t-old";
  t.kind = "code";
  t.mode = "auto";
  t.session_id = "s-old";
  t.final_outcome = "approved";
  store_->TaskUpdated(t);

  // No scripted run: the follow-up's turn fails, after the folder was settled.
  auto w = Send(*s, "POST", "/api/tasks/t-old/message", R"({"text":"go on"})");
  ASSERT_EQ(w.status(), 202) << w.body();
  ASSERT_TRUE(Idle(*s));
  // The folder found is written to the task and to the settings. The second build is the move from
  // the work folder to it.
  EXPECT_EQ(store_->Task("t-old")->repo_dir, other.string());
  EXPECT_EQ(builds_, 2);
  EXPECT_EQ(config::LoadSettings()->repo_dir, other.string());
}

TEST_F(TaskRoutes, AFollowUpGoesBackToTheTasksFolder) {
  auto s = Make();
  std::filesystem::path other = dir_.path / "other";
  std::filesystem::create_directories(other);
  model::Task t;
  t.id = "t-other";
  t.kind = "code";
  t.mode = "auto";
  t.repo_dir = other.string();
  t.final_outcome = "approved";
  store_->TaskUpdated(t);

  auto w = Send(*s, "POST", "/api/tasks/t-other/message", R"({"text":"continue"})");
  ASSERT_EQ(w.status(), 202) << w.body();
  ASSERT_TRUE(Idle(*s));
  // One build for the starting folder and one for the task's own.
  EXPECT_EQ(builds_, 2);
  EXPECT_EQ(config::LoadSettings()->repo_dir, other.string());
  // The demo producer's file proves that the new engine worked in that folder, beyond the settings
  // naming it.
  EXPECT_TRUE(std::filesystem::exists(other / harness::kDemoFile));

  // A folder the build cannot open: the previous folder comes back and the transcript says why.
  model::Task u = t;
  u.id = "t-skip";
  u.repo_dir = (dir_.path / "skipped").string();
  std::filesystem::create_directories(u.repo_dir);
  store_->TaskUpdated(u);
  // Set while no run is going on; the build caused by the next message reads it and reports this
  // folder as skipped.
  skip_dir_ = u.repo_dir;
  w = Send(*s, "POST", "/api/tasks/t-skip/message", R"({"text":"continue"})");
  ASSERT_EQ(w.status(), 202) << w.body();
  ASSERT_TRUE(Idle(*s));
  // Back to the folder in use before this message, not to the one the server started with.
  EXPECT_EQ(config::LoadSettings()->repo_dir, other.string());
  auto entries = store_->Entries("t-skip");
  // The marker is the only entry, so the message itself was not run in the wrong folder.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, "engine-marker");
  EXPECT_EQ(entries[0].turn, 1);
  EXPECT_THAT(entries[0].payload, HasSubstr("workspace-switch-failed"));
  EXPECT_THAT(entries[0].payload, HasSubstr("폴더가 아니에요"));

  // A folder that is gone: nothing runs.
  model::Task g = t;
  g.id = "t-gone";
  g.repo_dir = (dir_.path / "gone").string();
  store_->TaskUpdated(g);
  // Compared with the count so far, because the failed switch above has added builds of its own.
  int before = builds_;
  w = Send(*s, "POST", "/api/tasks/t-gone/message", R"({"text":"continue"})");
  // A missing folder is found before the message is accepted, so the reply itself carries the
  // refusal. A folder that only the build rejects shows up after the 202, and then in the
  // transcript.
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(ErrorOf(w),
            "이 대화의 작업 폴더가 없어요: " + g.repo_dir + " — 새 Task 로 시작해 주세요");
  EXPECT_TRUE(s->Runs().Running().empty());
  EXPECT_EQ(builds_, before);
}

TEST(Routes, ToolOutputIsForThePageOnly) {
  auto store = history::Store::NewMemoryStore();
  auto s = NewServer({.store = store});
  engine_api::Frame f;
  f.task_id = "t1";
  f.call_id = "c1";
  f.tool = "bash";
  f.state = "running";
  f.mode = "replace";
  f.text = "line 1\n";
  store->ToolLive(f);
  f.mode = "append";
  f.seq = 1;
  f.text = "line 2\n";
  store->ToolLive(f);

  struct Case {
    const char* name;
    std::string method = "GET";
    std::string path, token;
    int status;
    std::string body;  // checked when set
  } cases[] = {
      {.name = "kept", .path = "/api/tasks/t1/toolout/c1", .token = kLaunch, .status = 200},
      {.name = "agent token",
       .path = "/api/tasks/t1/toolout/c1",
       .token = CodeAPIToken(kLaunch),
       .status = 403,
       .body = "{\"error\":\"ui token required\"}\n"},
      {.name = "another task",
       .path = "/api/tasks/t2/toolout/c1",
       .token = kLaunch,
       .status = 404,
       .body = "{\"error\":\"no output kept for this call\"}\n"},
      {.name = "unknown call",
       .path = "/api/tasks/t1/toolout/c9",
       .token = kLaunch,
       .status = 404,
       .body = "{\"error\":\"no output kept for this call\"}\n"},
      {.name = "wrong method",
       .method = "POST",
       .path = "/api/tasks/t1/toolout/c1",
       .token = kLaunch,
       .status = 405,
       .body = "{\"error\":\"method not allowed\"}\n"},
  };
  for (const auto& c : cases) {
    // Uses Call with its own headers because the token differs by case: the launch token stands
    // for the page, the one derived from it for the agent.
    ResponseRecorder w = Call(*s, c.method, c.path, {{"Host", kHost}, {"X-Dovrik-Token", c.token}});
    EXPECT_EQ(w.status(), c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body(), c.body) << c.name;
    }
    if (c.status == 200) {
      auto j = base::ParseJson(w.body());
      ASSERT_TRUE(j.has_value());
      // The kept output comes back as one replace frame holding the joined text, so a reader needs
      // none of the earlier frames.
      EXPECT_EQ((*j)["mode"], "replace");
      EXPECT_EQ((*j)["text"], "line 1\nline 2\n");
      EXPECT_EQ((*j)["call_id"], "c1");
    }
  }
}

}  // namespace
}  // namespace dovrik::server
