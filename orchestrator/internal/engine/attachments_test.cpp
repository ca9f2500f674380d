#include "engine/attachments.h"

#include <sys/resource.h>

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "engine/chat_test_util.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::engine {
namespace {

namespace fs = std::filesystem;
using chattest::OfType;
using chattest::Payload;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// The shared corpora of real office files, read in place; empty when this clone has none.
fs::path Corpora() {
  if (const char* env = std::getenv("DOVRIK_CORPORA"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  for (fs::path p = fs::absolute(DOVRIK_SOURCE_DIR, ec); !p.empty(); p = p.parent_path()) {
    if (fs::is_directory(p / "shared" / "corpora", ec)) return p / "shared" / "corpora";
    if (p == p.parent_path()) break;
  }
  return {};
}

std::string CorpusFile(const std::string& rel) {
  fs::path dir = Corpora();
  if (dir.empty() || !fs::exists(dir / rel)) return {};
  return testkit::ReadFile(dir / rel);
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

TEST(AttachmentNames, AreReducedToABaseName) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {.in = "../../evil.txt", .want = "evil.txt"},
      {.in = "C:\\x\\evil.txt", .want = "evil.txt"},
      {.in = "/etc/passwd", .want = "passwd"},
      {.in = "  a b.txt  ", .want = "a b.txt"},
      {.in = "folder/", .want = "folder"},
      {.in = "a\tb\nc.txt", .want = "a_b_c.txt"},
      {.in = "..", .want = ""},
      {.in = "x/..", .want = ""},
      {.in = ".", .want = ""},
      {.in = "/", .want = ""},
      {.in = "C:", .want = ""},
      {.in = "   ", .want = ""},
      {.in = "x/ /", .want = ""},
      {.in = "x/ .. ", .want = ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeAttachmentName(c.in), c.want) << c.in;

  EXPECT_TRUE(isPDFName("Report.PDF"));
  EXPECT_FALSE(isPDFName("a.pdf.txt"));
  EXPECT_FALSE(isPDFName("dir.pdf/readme"));
  EXPECT_FALSE(isPDFName("dir.pdf\\readme"));
  EXPECT_TRUE(docEmbeddable("attachments/a.JPeG"));
  EXPECT_FALSE(docEmbeddable("attachments/a.webp"));
  EXPECT_FALSE(docEmbeddable("a.png/x"));
}

class SaveTest : public testing::Test {
 protected:
  fs::path Dir() const { return dir_.path / "attachments"; }
  void Put(const std::string& name, const std::string& data) {
    ASSERT_TRUE(testkit::WriteFile(Dir() / name, data));
  }
  testkit::TempDir dir_;
};

TEST_F(SaveTest, NamesNeverReplaceAnything) {
  struct Case {
    std::string label;
    std::vector<std::string> existing;
    std::vector<Attachment> attachments;
    std::vector<std::string> paths;        // by position
    std::vector<std::string> entry_paths;  // savedPaths
    std::map<std::string, std::string> on_disk;
  } cases[] = {
      {.label = "same name twice with the name taken",
       .existing = {"notes.txt"},
       .attachments = {{.name = "notes.txt", .data = "one", .text = true},
                       {.name = "notes.txt", .data = "two", .text = true}},
       .paths = {"attachments/notes-1.txt", "attachments/notes-2.txt"},
       .entry_paths = {"attachments/notes-1.txt", "attachments/notes-2.txt"},
       .on_disk = {{"notes.txt", "old"}, {"notes-1.txt", "one"}, {"notes-2.txt", "two"}}},
      {.label = "a path climbs out and a name is unusable",
       .attachments = {{.name = "../../evil.txt", .data = "e"}, {.name = "..", .data = "x"}},
       .paths = {"attachments/evil.txt", ""},
       .entry_paths = {"attachments/evil.txt"},
       .on_disk = {{"evil.txt", "e"}}},
      {.label = "a PDF with text gets its twin",
       .attachments = {{.name = "a.pdf", .data = "%PDF", .extracted = "--- p.1 ---\nhi"}},
       .paths = {"attachments/a.pdf"},
       .entry_paths = {"attachments/a.pdf", "attachments/a.pdf.txt"},
       .on_disk = {{"a.pdf", "%PDF"}, {"a.pdf.txt", "--- p.1 ---\nhi"}}},
      {.label = "a taken twin moves the pair to one new stem",
       .existing = {"a.pdf.txt"},
       .attachments = {{.name = "a.pdf", .data = "%PDF", .extracted = "t"}},
       .paths = {"attachments/a-1.pdf"},
       .entry_paths = {"attachments/a-1.pdf", "attachments/a-1.pdf.txt"},
       .on_disk = {{"a.pdf.txt", "old"}, {"a-1.pdf", "%PDF"}, {"a-1.pdf.txt", "t"}}},
      {.label = "a PDF without text is saved alone",
       .attachments = {{.name = "scan.pdf", .data = "%PDF", .pages = 2}},
       .paths = {"attachments/scan.pdf"},
       .entry_paths = {"attachments/scan.pdf"},
       .on_disk = {{"scan.pdf", "%PDF"}}},
      {.label = "a name too long for a file is cut before its extension, twins and -N included",
       .attachments = {{.name = std::string(296, 'l') + ".pdf", .data = "1", .extracted = "t1"},
                       {.name = std::string(296, 'l') + ".pdf", .data = "2", .extracted = "t2"}},
       .paths = {"attachments/" + std::string(244, 'l') + ".pdf",
                 "attachments/" + std::string(244, 'l') + "-1.pdf"},
       .entry_paths = {"attachments/" + std::string(244, 'l') + ".pdf",
                       "attachments/" + std::string(244, 'l') + ".pdf.txt",
                       "attachments/" + std::string(244, 'l') + "-1.pdf",
                       "attachments/" + std::string(244, 'l') + "-1.pdf.txt"},
       .on_disk = {{std::string(244, 'l') + ".pdf", "1"},
                   {std::string(244, 'l') + ".pdf.txt", "t1"},
                   {std::string(244, 'l') + "-1.pdf", "2"},
                   {std::string(244, 'l') + "-1.pdf.txt", "t2"}}},
      {.label = "no extension",
       .existing = {"README"},
       .attachments = {{.name = "README", .data = "r"}},
       .paths = {"attachments/README-1"},
       .entry_paths = {"attachments/README-1"},
       .on_disk = {{"README", "old"}, {"README-1", "r"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::TempDir d;
    fs::path att = d.path / "attachments";
    for (const auto& n : c.existing) ASSERT_TRUE(testkit::WriteFile(att / n, "old"));
    AttachmentSave s = writeAttachments(d.path.string(), c.attachments);
    ASSERT_FALSE(s.error) << s.error->message();
    EXPECT_EQ(s.paths, c.paths);
    EXPECT_EQ(savedPaths(c.attachments, s.paths), c.entry_paths);
    std::set<std::string> want_names;
    for (const auto& [name, data] : c.on_disk) {
      want_names.insert(name);
      EXPECT_EQ(testkit::ReadFile(att / name), data) << name;
    }
    // Nothing else: no temporaries left behind, nothing written outside.
    EXPECT_EQ(Names(att), want_names);
    EXPECT_EQ(Names(d.path), std::set<std::string>{"attachments"});
  }
}

TEST_F(SaveTest, AHundredTakenNamesFail) {
  Put("x.txt", "old");
  for (int i = 1; i < 100; ++i) Put(fmt::format("x-{}.txt", i), "old");
  AttachmentSave s = writeAttachments(dir_.path.string(), {{.name = "x.txt", .data = "new"}});
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->message(), "write x.txt: \"x.txt\": too many files with this name");
  EXPECT_EQ(s.paths, std::vector<std::string>{""});
  EXPECT_EQ(s.unsaved,
            std::vector<std::string>{"attachments 폴더에 같은 이름의 파일이 이미 100개 있어요"});
  EXPECT_EQ(testkit::ReadFile(Dir() / "x-99.txt"), "old");
}

// Each attachment is saved on its own: one that cannot be written leaves the others saved.
TEST_F(SaveTest, AFailedFileLeavesTheOthersSaved) {
  std::vector<Attachment> a = {{.name = "first.txt", .data = "1"},
                               {.name = "second.txt", .data = std::string(64, '2')},
                               {.name = "third.txt", .data = "3"}};
  // Files may grow to 16 bytes for the while: the second one cannot be written whole.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  AttachmentSave s = writeAttachments(dir_.path.string(), a);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_signal);
  ASSERT_TRUE(s.error);
  EXPECT_THAT(s.error->message(), testing::StartsWith("write second.txt: "));
  EXPECT_EQ(s.saved, 2);
  EXPECT_EQ(s.paths,
            (std::vector<std::string>{"attachments/first.txt", "", "attachments/third.txt"}));
  EXPECT_EQ(s.unsaved[0], "");
  EXPECT_THAT(s.unsaved[1], testing::StartsWith("파일을 쓰지 못했어요: "));
  EXPECT_EQ(s.unsaved[2], "");
  EXPECT_EQ(Names(Dir()), (std::set<std::string>{"first.txt", "third.txt"}));
}

TEST_F(SaveTest, ALinkInPlaceOfTheFolderIsRefused) {
  testkit::TempDir outside;
  fs::create_directory_symlink(outside.path, Dir());
  AttachmentSave s = writeAttachments(dir_.path.string(), {{.name = "a.txt", .data = "x"}});
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->message(), "attachments is a symlink");
  EXPECT_TRUE(Names(outside.path).empty());
}

TEST_F(SaveTest, AFileInPlaceOfTheFolderIsAnError) {
  ASSERT_TRUE(testkit::WriteFile(Dir(), "not a folder"));
  AttachmentSave s = writeAttachments(dir_.path.string(), {{.name = "a.txt", .data = "x"}});
  ASSERT_TRUE(s.error);
  EXPECT_THAT(s.error->message(), HasSubstr("Not a directory"));
  EXPECT_EQ(testkit::ReadFile(Dir()), "not a folder");
}

TEST_F(SaveTest, NoWorkFolderSavesNothing) {
  std::vector<Attachment> a = {{.name = "a.txt", .data = "x", .text = true}};
  AttachmentSave s = writeAttachments("", a);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.paths, std::vector<std::string>{""});
  EXPECT_TRUE(savedPaths(a, s.paths).empty());
  EXPECT_EQ(attachmentNames(a), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(attachmentNames({{.name = ".."}}).empty());
}

TEST(AttachmentBlock, LongTextIsCutAtACharacterAndNamesTheFullCopy) {
  std::string text;
  while (text.size() < 40000) text += "가";  // three bytes each
  std::string out;
  inlineBody(out, "attachments/big.txt", "attachments/big.txt", text);
  std::string kept = text.substr(0, 32766);
  EXPECT_EQ(out,
            "\n### attachments/big.txt\n```\n" + kept +
                "\n```\n(32768바이트까지만 실었어요 — 전체는 attachments/big.txt 에 있어요)\n");
  out.clear();
  inlineBody(out, "big.txt", "", text);
  EXPECT_TRUE(out.ends_with("\n```\n(32768바이트까지만 실었어요)\n"));
  out.clear();
  inlineBody(out, "small.txt", "", "hi");
  EXPECT_EQ(out, "\n### small.txt\n```\nhi\n```\n");
}

TEST(AttachmentBlock, PDFPieces) {
  std::vector<std::int64_t> fourteen;
  for (int i = 1; i <= 14; ++i) fourteen.push_back(i);
  EXPECT_EQ(pageList(fourteen),
            "p.1, p.2, p.3, p.4, p.5, p.6, p.7, p.8, p.9, p.10, p.11, p.12, … (총 14페이지)");
  EXPECT_EQ(pageList({2, 5}), "p.2, p.5");

  Attachment text_pdf{.name = "a.pdf",
                      .extracted = "--- p.1 ---\nhello",
                      .extract_note = "truncated",
                      .pages = 3,
                      .pages_without_text = {2}};
  std::string out;
  pdfBody(out, "attachments/a.pdf", "attachments/a.pdf", text_pdf);
  EXPECT_EQ(out,
            "\n### attachments/a.pdf (PDF 3페이지에서 뽑은 텍스트 — '--- p.N ---' 이 페이지 경계. "
            "서식·이미지는 빠져 있어요; p.2 은 글자가 없고 이미지만 있어요; 페이지·용량 상한에 "
            "걸려 앞부분만 뽑았어요)\n```\n--- p.1 ---\nhello\n```\n");

  struct Case {
    Attachment a;
    std::string line;
  } cases[] = {
      {.a = {.extract_note = "encrypted"},
       .line = "- s.pdf (PDF — 암호가 걸려 있어 열지 못했어요)\n"},
      {.a = {.extract_note = "failed", .pages = 2},
       .line = "- s.pdf (PDF — 텍스트를 뽑지 못했어요: 파일이 손상됐거나 지원하지 않는 "
               "형식이에요)\n"},
      {.a = {}, .line = "- s.pdf (PDF — 텍스트를 뽑지 않았어요)\n"},
      {.a = {.pages = 3, .images = 4},
       .line = "- s.pdf (PDF 3페이지 · 추출된 텍스트 0자 · 이미지 4장 — 텍스트 레이어가 없어요. 이 "
               "문서의 내용이 필요하면, 이미지 입력이 가능한 모델로 바꾸고 페이지를 이미지로 붙여 "
               "달라고 사용자에게 안내하세요)\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    pdfBody(line, "s.pdf", "", c.a);
    EXPECT_EQ(line, c.line);
  }
}

TEST(AttachmentBlock, OfficeFilesFromTheCorpora) {
  std::string docx = CorpusFile("pandoc/test/docx/headers.docx");
  std::string pptx = CorpusFile("pandoc/test/pptx/lists/output.pptx");
  if (docx.empty() || pptx.empty()) GTEST_SKIP() << "the shared office corpora are not here";
  auto word = officeText({.name = "Headers.DOCX", .data = docx});
  ASSERT_TRUE(word);
  EXPECT_THAT(*word, HasSubstr("A Test of Headers"));
  EXPECT_THAT(*word, HasSubstr("Some plain text."));
  auto deck = officeText({.name = "lists.pptx", .data = pptx});
  ASSERT_TRUE(deck);
  EXPECT_THAT(*deck, HasSubstr("Tomatoes"));
  // Sent as text, or not a package at all: no office text.
  EXPECT_FALSE(officeText({.name = "a.docx", .data = docx, .text = true}));
  EXPECT_FALSE(officeText({.name = "broken.docx", .data = "not a zip"}));
  EXPECT_FALSE(officeText({.name = "a.zip", .data = docx}));
}

// An attachment left unsaved still shows its text, under its name alone.
TEST(AttachmentBlock, CodeLaneListsTheSavedCopies) {
  std::vector<Attachment> a = {{.name = "brief.md", .data = "# Brief", .text = true},
                               {.name = "pic.png", .data = "\x89PNG"},
                               {.name = "blob.bin", .data = "\x01"},
                               {.name = "lost.txt", .data = "gone", .text = true},
                               {.name = "broken.docx", .data = "nope"}};
  std::vector<std::string> paths = {"attachments/brief.md", "attachments/pic.png",
                                    "attachments/blob.bin", "", "attachments/broken.docx"};
  EXPECT_EQ(augmentWithAttachments("build it", a, paths),
            "## Attached files (in the workspace — read them as needed)\n"
            "\n### attachments/brief.md\n```\n# Brief\n```\n"
            "- attachments/pic.png (image — you cannot view it, but you can put it in a document "
            "by passing this exact path as `src` to create_document)\n"
            "- attachments/blob.bin (binary; not readable as text)\n"
            "\n### lost.txt (not saved — no file in the workspace)\n```\ngone\n```\n"
            "- attachments/broken.docx (binary; not readable as text)\n"
            "\nbuild it");
  EXPECT_EQ(augmentWithAttachments("build it", {}, {}), "build it");
}

// An attachment that holds a key, known by its name or by its text, is neither saved into the work
// folder nor shown to the model; the model learns only that it was left out.
TEST_F(SaveTest, AttachedKeysAreNeitherSavedNorShown) {
  const std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\nkeyline\n";
  std::vector<Attachment> a = {
      {.name = "deploy.txt", .data = pem, .text = true},
      {.name = "id_ed25519", .data = "keyline", .text = true},
      {.name = "gcp.json", .data = R"({"private_key": "keyline"})", .text = true},
      {.name = "scan.pdf", .data = "%PDF", .extracted = "--- p.1 ---\n" + pem},
      {.name = "notes.md", .data = "# Notes", .text = true},
  };
  auto saved = writeAttachments(dir_.path.string(), a);
  EXPECT_FALSE(saved.error.has_value());
  EXPECT_EQ(saved.paths, (std::vector<std::string>{"", "", "", "", "attachments/notes.md"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir()), fs::directory_iterator{}), 1);
  // The user learns of each one, too.
  const std::string why =
      "개인 키나 다른 자격증명이 들어 있어 일부러 저장하지 않았고, 모델에게도 내용을 보여 주지 "
      "않았어요";
  EXPECT_EQ(saved.unsaved, (std::vector<std::string>{why, why, why, why, ""}));
  auto notices = unsavedAttachmentNotices(a, saved.unsaved);
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_EQ(notices[0], "첨부 deploy.txt은(는) 워크스페이스에 저장하지 못했어요 — " + why);
  EXPECT_EQ(notices[3], "첨부 scan.pdf은(는) 워크스페이스에 저장하지 못했어요 — " + why);
  for (const std::string& text :
       {augmentWithAttachments("go", a, saved.paths),
        inlineChatAttachments("go",
                              {{&a[0], ""}, {&a[1], ""}, {&a[2], ""}, {&a[3], ""}, {&a[4], ""}},
                              false, false)}) {
    EXPECT_THAT(text, testing::Not(HasSubstr("keyline"))) << text;
    EXPECT_THAT(text, HasSubstr("- deploy.txt (holds a key or other credentials"));
    EXPECT_THAT(text, HasSubstr("- id_ed25519 (holds a key"));
    EXPECT_THAT(text, HasSubstr("- gcp.json (holds a key"));
    EXPECT_THAT(text, HasSubstr("- scan.pdf (holds a key"));
    EXPECT_THAT(text, HasSubstr("# Notes"));
  }
}

TEST(AttachmentBlock, ChatLaneLinesByKind) {
  Attachment png{.name = "p.png", .data = "x"};
  Attachment webp{.name = "w.webp", .data = "x"};
  Attachment bin{.name = "../b.bin", .data = "x"};
  Attachment note{.name = "n.txt", .data = "hello", .text = true};
  EXPECT_EQ(inlineChatAttachments("q", {{&note, ""}, {&bin, ""}}, false, false),
            "## Attached files (content inlined below)\n\n### n.txt\n```\nhello\n```\n"
            "- b.bin (binary/image; not saved, so there is no path to use)\n\nq");
  std::string saved = inlineChatAttachments(
      "q", {{&png, "attachments/p.png"}, {&webp, "attachments/w.webp"}}, true, true);
  EXPECT_EQ(saved,
            "## Attached files (saved in the workspace at these paths)\n"
            "- attachments/p.png (image — shown above; you can also put it in a document by "
            "passing this exact path as `src` to create_document)\n"
            "- attachments/w.webp (image — shown above, and it cannot go into a document: "
            "create_document embeds PNG, JPEG and GIF only)\n\nq");
  EXPECT_THAT(inlineChatAttachments("q", {{&webp, "attachments/w.webp"}}, true, false),
              HasSubstr("(image — you cannot view it, and it cannot go into a document"));
  EXPECT_EQ(inlineChatAttachments("q", {}, true, false), "q");
}

// ---- through the chat lane, against the fake provider in both wire formats ----

class AttachmentLaneTest : public chattest::WireTest {};
INSTANTIATE_TEST_SUITE_P(Wire, AttachmentLaneTest, testing::Values("oa", "an"));

TEST_P(AttachmentLaneTest, AClimbingNameLandsInsideTheFolderEachTime) {
  auto eng = Make();
  std::vector<Attachment> evil = {{.name = "../../evil.txt", .data = "payload", .text = true}};
  provider_.Enqueue(fakes::TextReply("one"));
  provider_.Enqueue(fakes::TextReply("two"));
  auto task =
      eng->RunChat(ctx_, {.id = "t1", .text = "look", .model = "chat-model", .attachments = evil});
  ASSERT_TRUE(task) << task.error().message();
  auto history = BuildChatHistory(sink_->Entries());
  ASSERT_TRUE(eng->ContinueChat(ctx_, *task, history, "again", evil));

  EXPECT_EQ(testkit::ReadFile(dir_.path / "attachments/evil.txt"), "payload");
  EXPECT_EQ(testkit::ReadFile(dir_.path / "attachments/evil-1.txt"), "payload");
  EXPECT_FALSE(fs::exists(dir_.path.parent_path() / "evil.txt"));
  auto users = OfType(sink_->Entries(), model::EntryUserInstruction);
  ASSERT_EQ(users.size(), 2u);
  auto first = Payload<model::UserInstructionPayload>(users[0]);
  EXPECT_EQ(first.attachments, std::vector<std::string>{"evil.txt"});
  EXPECT_EQ(first.attachment_paths, std::vector<std::string>{"attachments/evil.txt"});
  EXPECT_EQ(Payload<model::UserInstructionPayload>(users[1]).attachment_paths,
            std::vector<std::string>{"attachments/evil-1.txt"});

  auto reqs = provider_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[0].body,
              HasSubstr("## Attached files (saved in the workspace at these paths)\\n\\n### "
                        "attachments/evil.txt\\n```\\npayload\\n```\\n\\nlook"));
  // The follow-up names the earlier copy and inlines the new one.
  EXPECT_THAT(reqs[1].body,
              HasSubstr("[files still in the workspace from this message: attachments/evil.txt]"));
  EXPECT_THAT(reqs[1].body, HasSubstr("### attachments/evil-1.txt\\n```\\npayload"));
}

// An attachment that cannot be saved does not stop the others; the user is told which one and
// why, and the model is given no path for it.
TEST_P(AttachmentLaneTest, OneUnsavableAttachmentIsNamedAndTheRestAreSaved) {
  auto eng = Make();
  fs::path att = dir_.path / "attachments";
  ASSERT_TRUE(testkit::WriteFile(att / "full.txt", "old"));
  for (int i = 1; i < 100; ++i) {
    ASSERT_TRUE(testkit::WriteFile(att / fmt::format("full-{}.txt", i), "old"));
  }
  std::vector<Attachment> four = {
      {.name = "a.txt", .data = "first", .text = true},
      {.name = "full.txt", .data = "middle", .text = true},
      {.name = "c.bin", .data = "third"},
      {.name = "deploy.txt", .data = "-----BEGIN OPENSSH PRIVATE KEY-----\nk\n", .text = true}};
  provider_.Enqueue(fakes::TextReply("ok"));
  auto task =
      eng->RunChat(ctx_, {.id = "t1", .text = "look", .model = "chat-model", .attachments = four});
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(testkit::ReadFile(att / "c.bin"), "third");
  auto user = Payload<model::UserInstructionPayload>(sink_->Entries().at(0));
  EXPECT_EQ(user.attachment_paths,
            (std::vector<std::string>{"attachments/a.txt", "attachments/c.bin"}));
  auto notices = OfType(sink_->Entries(), model::EntryEngineMarker);
  ASSERT_EQ(notices.size(), 2u);
  auto m = Payload<model::MarkerPayload>(notices[0]);
  EXPECT_EQ(m.kind, "attachment-unsaved");
  EXPECT_EQ(m.detail,
            "첨부 full.txt은(는) 워크스페이스에 저장하지 못했어요 — attachments 폴더에 같은 "
            "이름의 파일이 이미 100개 있어요");
  auto key = Payload<model::MarkerPayload>(notices[1]);
  EXPECT_EQ(key.kind, "attachment-unsaved");
  EXPECT_THAT(key.detail, testing::StartsWith("첨부 deploy.txt은(는) 워크스페이스에 저장하지 "
                                              "못했어요 — 개인 키나 다른 자격증명이"));
  auto body = provider_.Requests().at(0).body;
  EXPECT_THAT(body, HasSubstr("those marked not saved have no file there"));
  EXPECT_THAT(body,
              HasSubstr("### full.txt (not saved — no file in the workspace)\\n```\\nmiddle"));
  EXPECT_THAT(body, HasSubstr("### attachments/a.txt\\n```\\nfirst"));
  EXPECT_THAT(body, HasSubstr("- attachments/c.bin (binary; not readable as text)"));
}

TEST_P(AttachmentLaneTest, TwoAttachmentsWithOneNameKeepTheirOwnPaths) {
  auto eng = Make();
  std::vector<Attachment> two = {{.name = "notes.txt", .data = "first copy", .text = true},
                                 {.name = "dir/notes.txt", .data = "second copy", .text = true}};
  provider_.Enqueue(fakes::TextReply("ok"));
  auto task = eng->RunChat(
      ctx_, {.id = "t1", .text = "compare", .model = "chat-model", .attachments = two});
  ASSERT_TRUE(task) << task.error().message();
  auto user = Payload<model::UserInstructionPayload>(sink_->Entries().at(0));
  EXPECT_EQ(user.attachments, (std::vector<std::string>{"notes.txt", "notes.txt"}));
  EXPECT_EQ(user.attachment_paths,
            (std::vector<std::string>{"attachments/notes.txt", "attachments/notes-1.txt"}));
  auto body = provider_.Requests().at(0).body;
  EXPECT_THAT(body, HasSubstr("### attachments/notes.txt\\n```\\nfirst copy"));
  EXPECT_THAT(body, HasSubstr("### attachments/notes-1.txt\\n```\\nsecond copy"));
}

TEST_P(AttachmentLaneTest, APDFIsSavedWithItsTextTwinWhichReadFileReads) {
  auto eng = Make();
  fakes::ModelReply call;
  call.tool_calls = {{"c1", "read_file", R"({"path":"attachments/a.pdf"})"}};
  provider_.Enqueue(fakes::Reply(call));
  provider_.Enqueue(fakes::TextReply("read"));
  Attachment pdf{
      .name = "a.pdf", .data = "%PDF-1.7", .extracted = "--- p.1 ---\nquarterly", .pages = 1};
  auto task = eng->RunChat(
      ctx_, {.id = "t1", .text = "sum up", .model = "chat-model", .attachments = {pdf}});
  ASSERT_TRUE(task) << task.error().message();
  auto user = Payload<model::UserInstructionPayload>(sink_->Entries().at(0));
  EXPECT_EQ(user.attachment_paths,
            (std::vector<std::string>{"attachments/a.pdf", "attachments/a.pdf.txt"}));
  EXPECT_EQ(testkit::ReadFile(dir_.path / "attachments/a.pdf"), "%PDF-1.7");
  auto reqs = provider_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[0].body, HasSubstr("### attachments/a.pdf (PDF 1페이지에서 뽑은 텍스트"));
  EXPECT_THAT(reqs[1].body, HasSubstr("attachments/a.pdf.txt\\n```\\n--- p.1 ---\\nquarterly"));
}

TEST_P(AttachmentLaneTest, OfficeAttachmentsAreInlinedAsText) {
  std::string docx = CorpusFile("pandoc/test/docx/headers.docx");
  std::string pptx = CorpusFile("pandoc/test/pptx/lists/output.pptx");
  if (docx.empty() || pptx.empty()) GTEST_SKIP() << "the shared office corpora are not here";
  auto eng = Make();
  provider_.Enqueue(fakes::TextReply("read them"));
  auto task = eng->RunChat(ctx_, {.id = "t1",
                                  .text = "summarise",
                                  .model = "chat-model",
                                  .attachments = {{.name = "headers.docx", .data = docx},
                                                  {.name = "deck.pptx", .data = pptx}}});
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(testkit::ReadFile(dir_.path / "attachments/headers.docx"), docx);
  auto body = provider_.Requests().at(0).body;
  EXPECT_THAT(body, HasSubstr("### attachments/headers.docx (Word/PowerPoint 문서에서 뽑은 텍스트 "
                              "— 서식·이미지는 빠져 있어요)\\n```\\n"));
  EXPECT_THAT(body, HasSubstr("A Test of Headers"));
  EXPECT_THAT(body, HasSubstr("### attachments/deck.pptx (Word/PowerPoint"));
  EXPECT_THAT(body, HasSubstr("Tomatoes"));
}

TEST_P(AttachmentLaneTest, ASavedImageForATextOnlyModelIsNamedAndListed) {
  auto eng = Make();
  provider_.Enqueue(fakes::TextReply("noted"));
  auto task = eng->RunChat(ctx_, {.id = "t1",
                                  .text = "",
                                  .model = "chat-model",
                                  .attachments = {{.name = "shot.png", .data = "PNG"}}});
  ASSERT_TRUE(task) << task.error().message();
  auto markers = OfType(sink_->Entries(), model::EntryEngineMarker);
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(Payload<model::MarkerPayload>(markers[0]).detail,
            "Chat Model은(는) 텍스트 전용 모델이에요 — 이미지(shot.png)는 전달하지 않았어요. "
            "이미지를 쓰려면 모델 피커에서 '텍스트·이미지' 모델을 선택하세요. (shot.png은(는) "
            "워크스페이스에 저장했으니 문서에 넣는 것은 돼요.)");
  ASSERT_EQ(provider_.Requests().size(), 1u);
  EXPECT_THAT(provider_.Requests()[0].body,
              HasSubstr("- attachments/shot.png (image — you cannot view it, but you can put it"));
  EXPECT_EQ(OfType(sink_->Entries(), model::EntryAssistantMessage).size(), 1u);
}

TEST_P(AttachmentLaneTest, WithoutAFolderAnImageOnlyMessageEndsWithTheNotice) {
  auto eng = Make({}, "");
  auto task = eng->RunChat(ctx_, {.id = "t1",
                                  .text = "",
                                  .model = "chat-model",
                                  .attachments = {{.name = "shot.png", .data = "PNG"}}});
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_TRUE(provider_.Requests().empty());
  EXPECT_EQ(sink_->Types(), (std::vector<std::string>{"user-instruction", "engine-marker"}));
  auto user = Payload<model::UserInstructionPayload>(sink_->Entries()[0]);
  EXPECT_TRUE(user.attachment_paths.empty());
}

TEST_P(AttachmentLaneTest, AFolderLinkIsNotWrittenThroughAndTheReplyGoesOn) {
  testkit::TempDir outside;
  fs::create_directory_symlink(outside.path, dir_.path / "attachments");
  auto eng = Make();
  provider_.Enqueue(fakes::TextReply("fine"));
  auto task =
      eng->RunChat(ctx_, {.id = "t1",
                          .text = "see",
                          .model = "chat-model",
                          .attachments = {{.name = "a.txt", .data = "inline me", .text = true}}});
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_TRUE(Names(outside.path).empty());
  auto user = Payload<model::UserInstructionPayload>(sink_->Entries()[0]);
  EXPECT_TRUE(user.attachment_paths.empty());
  EXPECT_THAT(provider_.Requests().at(0).body,
              HasSubstr("## Attached files (content inlined below)\\n\\n### a.txt\\n```\\ninline "
                        "me"));
}

// The code lane saves through the engine's default seam and gets the same files described.
TEST(CodeLaneAttachments, TheDefaultSeamSavesAndDescribes) {
  testkit::TempDir dir;
  auto sink = std::make_shared<testkit::RecordingSink>();
  std::shared_ptr<fakes::FakeHarness> fake(fakes::NewFakeHarness().release());
  auto eng = Engine::New({}, fake, nullptr, nullptr, dir.path.string(),
                         std::make_shared<chattest::RefusingGate>(), sink);
  TaskStart start;
  start.instruction = "use the brief";
  start.mode = model::ModeAuto;
  start.attachments = {{.name = "../brief.md", .data = "# Brief", .text = true}};
  (void)eng->RunTask(base::Context::Background(), start);  // no scripted run: the turn fails
  EXPECT_EQ(testkit::ReadFile(dir.path / "attachments/brief.md"), "# Brief");
  auto prompts = fake->Prompts();
  ASSERT_FALSE(prompts.empty());
  EXPECT_THAT(
      prompts[0].Prompt,
      testing::StartsWith("## Attached files (in the workspace — read them as needed)\n"
                          "\n### attachments/brief.md\n```\n# Brief\n```\n\nuse the brief"));
  auto user = Payload<model::UserInstructionPayload>(sink->Entries().at(0));
  EXPECT_EQ(user.attachments, std::vector<std::string>{"brief.md"});
}

}  // namespace
}  // namespace dovrik::engine
