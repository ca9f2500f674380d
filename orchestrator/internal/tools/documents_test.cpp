/*
 * Drives CreateDocument against a temporary work folder, with a recording fake in place of the
 * hosted renderer, and checks the note, reply or error together with what is on disk. The fixture
 * starts without a renderer, so a test that needs hosted rendering calls WithRenderer first and
 * then steers the shared fake through its session, fail and note fields. The first bytes of a
 * result tell which path made it: local files begin with "PK", hosted ones with "HOSTED-". The
 * recorded calls show what was sent, or that nothing was. The last test feeds renderer notes
 * straight to fillNotice.
 */
#include "tools/documents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "testkit/files.h"
#include "testkit/result.h"
#include "testkit/tempdir.h"

namespace dovrik::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::IsOk;

// The 8-byte PNG signature followed by filler. No image decodes from it, so the tests that embed
// it rely on the content check stopping at the signature.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
// A zip local-header signature without a real archive behind it, which is enough for a file to be
// accepted as a template in these tests.
const std::string kZip = std::string("PK\x03\x04", 4) + "package";

// The hosted renderer as the engine sees it: records what it was given, answers as told.
class FakeRenderer : public DocRenderer, public DocSessionAware {
 public:
  base::Result<RenderedDocument> RenderDocument(const base::Context&, const std::string& format,
                                                const std::string& spec) override {
    // Recorded before the failure check, so a failed attempt still counts in calls and its spec
    // can be inspected.
    calls.push_back({format, spec});
    if (fail) return base::Fail(base::Error("service unreachable"));
    return RenderedDocument{.bytes = "HOSTED-" + format, .note = note};
  }
  bool HasSession() override { return session; }

  struct Call {
    std::string format;
    std::string spec;
  };
  std::vector<Call> calls;
  bool session = true;
  bool fail = false;
  std::string note;

  // Parses the spec of call i afresh and returns it by value. at() throws if fewer calls were
  // made, so a missing call fails the test instead of reading past the end.
  base::Json Spec(std::size_t i = 0) const { return base::Json::parse(calls.at(i).spec); }
};

class CreateDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.work_folder = dir_.path.string(); }

  // The environment and the fixture share one fake, so session, fail and note can still be changed
  // after this call and take effect on the next Make.
  void WithRenderer() { env_.renderer = renderer_; }
  // The default markdown is non-empty because blank markdown is refused outside fill mode. Fill
  // tests pass "" to show that a form needs none.
  base::Result<DocumentResult> Make(std::string_view path, std::string_view spec = "",
                                    std::string_view markdown = "# Title\n\n- one\n- two\n") {
    return CreateDocument(env_, path, markdown, "", spec);
  }
  std::string Read(std::string_view rel) { return testkit::ReadFile(dir_.path / rel); }
  // Returns void because ASSERT_TRUE needs it. A failed write ends this helper and marks the test
  // failed, but the calling test carries on.
  void Put(std::string_view rel, std::string_view bytes) {
    ASSERT_TRUE(testkit::WriteFile(dir_.path / rel, bytes));
  }

  testkit::TempDir dir_;
  DocumentEnv env_;
  std::shared_ptr<FakeRenderer> renderer_ = std::make_shared<FakeRenderer>();
};

TEST_F(CreateDocumentTest, LocalWritersByExtensionWithTheExactReply) {
  // The upper-case extension still selects the Word writer and the path keeps its spelling. The
  // reports folder does not exist yet, so the call has to create it.
  auto made = Make("reports/Q3.DOCX");
  ASSERT_THAT(made, IsOk());
  EXPECT_EQ(made->Kind, "Word 문서");
  EXPECT_FALSE(made->Overwrote);
  EXPECT_EQ(made->Note, "");
  std::string bytes = Read("reports/Q3.DOCX");
  EXPECT_THAT(bytes, StartsWith("PK"));
  EXPECT_EQ(made->Message(),
            "created reports/Q3.DOCX (Word 문서, " + std::to_string(bytes.size()) +
                " bytes). The user can open it from the workspace; it is a real Office file, not "
                "markdown.");

  // A deck without a spec is written locally even with a session, without a note.
  WithRenderer();
  auto deck = Make("deck.pptx");
  ASSERT_THAT(deck, IsOk());
  EXPECT_EQ(deck->Kind, "PowerPoint 문서");
  EXPECT_EQ(deck->Note, "");
  EXPECT_TRUE(renderer_->calls.empty());

  // The same path a second time: the reply switches from "created" to "overwrote".
  auto again = Make("deck.pptx");
  ASSERT_THAT(again, IsOk());
  EXPECT_TRUE(again->Overwrote);
  EXPECT_THAT(again->Message(), StartsWith("overwrote deck.pptx (PowerPoint 문서, "));
}

TEST_F(CreateDocumentTest, ReplacesAFileWithoutWritingIntoIt) {
  Put("keep.docx", "the user's old bytes");
  // A second name for the old file: a write in place would change what it shows.
  ASSERT_EQ(::link((dir_.path / "keep.docx").c_str(), (dir_.path / "old-link").c_str()), 0);
  // Renaming a new file over keep.docx gives that name a new inode, while old-link still refers to
  // the old one. Writing in place would make both names show the new "PK" bytes.
  ASSERT_THAT(Make("keep.docx"), IsOk());
  EXPECT_EQ(Read("old-link"), "the user's old bytes");
  EXPECT_THAT(Read("keep.docx"), StartsWith("PK"));
}

TEST_F(CreateDocumentTest, RefusalsWriteNothing) {
  Put("form.docx", kZip);
  struct Case {
    std::string path;
    std::string spec;
    // Valid by default, so a row fails for its markdown just when it sets a blank one.
    std::string markdown = "# x";
    std::string error;  // a part of the error
  };
  // The rows also pin the order of checks. No renderer is set, yet bad fills are reported before
  // the absent session, and form.potx does not exist, yet its rows fail on fills, not on the
  // template. Entries are numbered from 1: in the row with a good object followed by 7, the error
  // names #2. The spec with its last brace missing is still recognised as a fill and refused,
  // where a broken design spec would fall back to a plain document.
  const Case cases[] = {
      {.path = "notes.md",
       .error = "unsupported extension \".md\" — this tool writes .docx or .pptx. Use create_file "
                "for text formats like .md or .txt."},
      {.path = "a.docx", .markdown = "  \n", .error = "markdown is empty"},
      {.path = "../out.docx", .error = "path escapes the workspace"},
      {.path = "/tmp/out.docx", .error = "absolute paths are not allowed"},
      // Where the coding agent loads configuration, code and skills from.
      {.path = ".opencode/plugin/a.docx",
       .error = ".opencode/plugin/a.docx is where the coding agent loads"},
      {.path = "docs\\.claude\\skills\\x\\a.docx",
       .error = "docs/.claude/skills/x/a.docx is inside a skill folder"},
      {.path = "a.docx",
       .spec = R"({"mode":"fill","fills":{"a":"b"}})",
       .error = "\"mode\":\"fill\" needs \"template\""},
      {.path = "a.docx",
       .spec = R"({"mode":"fill","template":"form.docx","fills":{}})",
       .error = "and it is an empty object — nothing was written."},
      {.path = "a.docx",
       .spec = R"({"mode":"fill","template":"form.docx","fills":[{"x":1}]})",
       .error = "and it is a list — nothing was written."},
      {.path = "a.docx",
       .spec = R"({"mode":"fill","template":"form.docx"})",
       .error = "and it was not sent at all"},
      {.path = "a.pptx",
       .spec = R"({"mode":"fill","template":"form.potx","fills":[{"slide":0,"text":"t"}]})",
       .error = "and it is a list whose entry #1 has no \"idx\" — nothing was written."},
      {.path = "a.pptx",
       .spec = R"({"mode":"fill","template":"form.potx","fills":[{"slide":0,"idx":1},7]})",
       .error = "is a list whose entry #2 is not an object"},
      {.path = "a.pptx",
       .spec = R"({"mode":"fill","template":"form.potx","fills":"x"})",
       .error = "is neither an object nor a list"},
      {.path = "a.docx",
       .spec = R"({"mode":"fill","template":"form.docx","fills":{"a":"b"})",
       .error = "the fill spec is not valid JSON"},
      // Without a session a form cannot be filled at all.
      {.path = "a.docx",
       .spec = R"({"mode":"fill","template":"form.docx","fills":{"a":"b"}})",
       .error = "there is no 미렐 session"},
  };
  for (const auto& c : cases) {
    auto made = CreateDocument(env_, c.path, c.markdown, "", c.spec);
    ASSERT_FALSE(made.has_value()) << c.path << " " << c.spec;
    EXPECT_THAT(made.error().message(), HasSubstr(c.error)) << c.spec;
  }
  // The listing must hold nothing but the form put there at the start, so a leftover temporary
  // file or a parent folder such as docs, created before the refusal, would fail here too.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_.path)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"form.docx"});
}

TEST_F(CreateDocumentTest, ASpecThatDoesNotDecodeGivesAPlainDocumentWithANote) {
  WithRenderer();
  // The JSON is cut off after the opening bracket. The markdown is used instead and the renderer
  // is not called, although a session exists.
  auto made = Make("a.docx", R"({"blocks":[)");
  ASSERT_THAT(made, IsOk());
  EXPECT_EQ(made->Note, " (spec 이 올바른 JSON 이 아니라 디자인 없이 만들었어요)");
  EXPECT_TRUE(renderer_->calls.empty());
  EXPECT_THAT(Read("a.docx"), StartsWith("PK"));
}

TEST_F(CreateDocumentTest, WithoutASessionOrServiceTheDesignIsLostButTheFileIsMade) {
  const std::string spec =
      R"({"slides":[{"shapes":[{"type":"image","src":"a.png"},{"type":"image","src":"b.png"}]}]})";
  WithRenderer();
  renderer_->session = false;
  // Both image shapes are lost with the design, so the note counts 2. The spec in the second half
  // has no images, and its note leaves that clause out.
  auto offline = Make("a.pptx", spec);
  ASSERT_THAT(offline, IsOk());
  EXPECT_EQ(offline->Note,
            " (미렐 로그인이 없어 디자인 없이 만들었어요 — 이미지 2개도 넣지 못했어요)");
  EXPECT_TRUE(renderer_->calls.empty());

  // Now the session exists and the call itself fails. The note blames the connection instead of
  // the login, and the local writer still produces the file.
  renderer_->session = true;
  renderer_->fail = true;
  auto failed = Make("b.pptx", R"({"slides":[]})");
  ASSERT_THAT(failed, IsOk());
  EXPECT_EQ(failed->Note, " (미렐 서버에 연결하지 못해 디자인 없이 만들었어요)");
  EXPECT_THAT(Read("b.pptx"), StartsWith("PK"));
}

TEST_F(CreateDocumentTest, HostedRenderingCarriesFilesAndKeepsNumbersAsWritten) {
  WithRenderer();
  Put("img/logo.png", kPNG);
  Put("brand.POTX", kZip);
  auto made = Make("deck.pptx",
                   R"({"template":"brand.POTX","slides":[{"template":"x","shapes":[
                       {"type":"image","src":"img/logo.png","w":1.50,"x":1e0},
                       {"type":"image","src":"missing.png"}]}],
                       "fills":{"template":"kept"}})");
  ASSERT_THAT(made, IsOk());
  EXPECT_EQ(Read("deck.pptx"), "HOSTED-pptx");
  EXPECT_EQ(made->Note, " (이미지 1개는 읽지 못해 빼고 만들었어요)");
  ASSERT_EQ(renderer_->calls.size(), 1u);
  EXPECT_EQ(renderer_->calls[0].format, "pptx");
  // Compared as raw text, because parsing would hide the difference: a round trip through a double
  // could turn 1.50 into 1.5 and 1e0 into 1.0.
  EXPECT_THAT(renderer_->calls[0].spec, HasSubstr(R"("w":1.50,"x":1e0)"));
  auto spec = renderer_->Spec();
  EXPECT_FALSE(spec.contains("template"));
  EXPECT_EQ(spec["templateData"], base::Base64Encode(kZip));
  // A key under fills is a label of the form, so one that happens to be called "template" must
  // survive the removal of template paths elsewhere in the spec.
  EXPECT_EQ(spec["fills"]["template"], "kept");
  // A reference into spec, which therefore has to stay a named local while the shapes are checked.
  const auto& shapes = spec["slides"][0]["shapes"];
  EXPECT_FALSE(spec["slides"][0].contains("template"));
  EXPECT_EQ(shapes[0]["data"], base::Base64Encode(kPNG));
  EXPECT_FALSE(shapes[0].contains("src"));
  // The unreadable image keeps its place in the list but loses its path and gets no data. It is
  // the 1 counted in the note.
  EXPECT_FALSE(shapes[1].contains("src"));
  EXPECT_FALSE(shapes[1].contains("data"));
}

TEST_F(CreateDocumentTest, TemplatesAreCheckedByKind) {
  WithRenderer();
  Put("form.DOTX", kZip);
  Put("form.potx", kZip);
  Put("fake.dotx", "not a zip");
  ASSERT_THAT(Make("a.docx", R"({"template":"form.DOTX","blocks":[]})"), IsOk());
  EXPECT_TRUE(renderer_->Spec(0).contains("templateData"));

  // A PowerPoint template for a Word file is dropped with a note, and hosted rendering goes ahead
  // without it, which makes this the second recorded call.
  auto wrong = Make("b.docx", R"({"template":"form.potx","blocks":[]})");
  ASSERT_THAT(wrong, IsOk());
  EXPECT_EQ(wrong->Note, " (서식 템플릿을 읽지 못해 기본 디자인으로 만들었어요)");
  EXPECT_FALSE(renderer_->Spec(1).contains("templateData"));

  // In fill mode an unusable form ends the call, naming what was wrong.
  auto fill = Make("c.docx", R"({"mode":"fill","template":"form.potx","fills":{"a":"b"}})", "");
  ASSERT_FALSE(fill.has_value());
  EXPECT_THAT(fill.error().message(),
              HasSubstr("채울 양식을 읽지 못했다 — \"form.potx\": docx 서식은 "
                        ".docx/.dotx/.docm/.dotm 여야 한다(받은 확장자 \".potx\")"));
  // The extension is right for Word here, so it is the content that gets refused.
  auto notzip = Make("d.docx", R"({"mode":"fill","template":"fake.dotx","fills":{"a":"b"}})", "");
  ASSERT_FALSE(notzip.has_value());
  EXPECT_THAT(notzip.error().message(), HasSubstr("OOXML(zip) 이 아니다"));
  EXPECT_FALSE(fs::exists(dir_.path / "c.docx"));

  // A form in a credential folder is not sent to the renderer.
  Put(".ssh/form.docx", kZip);
  auto secret =
      Make("e.docx", R"({"mode":"fill","template":".ssh/form.docx","fills":{"a":"b"}})", "");
  ASSERT_FALSE(secret.has_value());
  EXPECT_THAT(secret.error().message(), HasSubstr(".ssh/form.docx may hold secrets"));
  // Just the two design calls reached the renderer. The three fill attempts were refused before
  // anything was sent.
  EXPECT_EQ(renderer_->calls.size(), 2u);
}

TEST_F(CreateDocumentTest, FillModeGoesToTheServiceOnly) {
  WithRenderer();
  Put("forms/신청서.docx", kZip);
  // Names arrive percent-encoded, here decoding to 성명. An overflow without a number becomes "some
  // values", while notes-more:3 keeps its count, and the parts are joined with "; ".
  renderer_->note = "fill-miss:%EC%84%B1%EB%AA%85, fill-overflow, notes-more:3";
  auto made =
      Make("out.docx",
           R"({"mode":"  FILL ","template":"forms/신청서.docx","fills":{"날짜":"오늘"}})", "");
  ASSERT_THAT(made, IsOk());
  // The mode is trimmed and lower-cased before sending, so "  FILL " reaches the renderer as
  // "fill".
  EXPECT_EQ(renderer_->Spec()["mode"], "fill");
  EXPECT_EQ(Read("out.docx"), "HOSTED-docx");
  EXPECT_EQ(made->Note,
            " ('성명' 칸을 양식에서 찾지 못해 비워 뒀어요; 일부 값은 한 번에 채울 수 있는 개수를 "
            "넘어 빠졌어요; 그 밖에 3건은 알림 길이 제한으로 잘렸어요)");

  // The renderer does return bytes here, but this note turns the result into an error and the
  // bytes are not saved.
  renderer_->note = "fill-empty";
  auto empty =
      Make("empty.docx", R"({"mode":"fill","template":"forms/신청서.docx","fills":{"a":"b"}})", "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(empty.error().message(), StartsWith("the form came back with nothing filled in"));

  // Unlike a design, a fill has no local fallback: when the service fails, the error is passed on
  // and no file appears.
  renderer_->fail = true;
  auto failed = Make("failed.docx",
                     R"({"mode":"fill","template":"forms/신청서.docx","fills":{"a":"b"}})", "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(),
              StartsWith("filling the form failed and nothing was written: service unreachable."));
  EXPECT_FALSE(fs::exists(dir_.path / "empty.docx"));
  EXPECT_FALSE(fs::exists(dir_.path / "failed.docx"));
}

TEST_F(CreateDocumentTest, ImageLimitsLeaveImagesOutAndCountThem) {
  WithRenderer();
  std::string shapes;
  for (int i = 0; i < 41; ++i) {
    Put("i" + std::to_string(i) + ".png", kPNG);
    shapes +=
        (i ? "," : "") + std::string(R"({"type":"image","src":"i)") + std::to_string(i) + ".png\"}";
  }
  // The valid signature plus 10 MiB of filler, 14 bytes over 10 MiB in all.
  Put("big.png", kPNG + std::string(10485760, 'x'));
  Put("text.png", "not an image");
  ASSERT_THAT(
      Make("a.pptx",
           R"({"slides":[{"shapes":[)" + shapes +
               R"(,{"type":"image","src":"big.png"},{"type":"image","src":"text.png"}]}]})"),
      IsOk());
  // Of the 43 images sent in, 40 may carry data: one of the 41 small ones is over the count, and
  // the oversized file and the text file are left out as well.
  int with_data = 0;
  // Held in a local because Spec returns a temporary, which the range below would otherwise
  // outlive.
  base::Json spec = renderer_->Spec();
  for (const auto& s : spec["slides"][0]["shapes"]) with_data += s.contains("data");
  EXPECT_EQ(with_data, 40);
}

TEST(FillNotice, PartsInTheirOrder) {
  EXPECT_EQ(fillNotice(""), "");
  EXPECT_EQ(fillNotice("template-dropped"), "");
  // Output order is fixed and does not follow the input: misses come first although fill-bad leads
  // the note. Among the misses, named ones precede the count of nameless ones, so "fill-miss:"
  // follows 'c' as 1건. Spaces around parts are trimmed, and notes-more:x adds nothing because x is
  // not a number.
  EXPECT_EQ(
      fillNotice(" fill-bad:a , fill-dup:b, fill-miss:, fill-miss:c, fill-overflow:2, "
                 "fill-scan-limit, notes-more:x"),
      " ('c', 이름이 비어 있는 1건 칸을 양식에서 찾지 못해 비워 뒀어요; 기입란 이름으로 쓸 수 "
      "없어 채우지 못한 값: 'a'; 같은 칸을 가리키는 다른 라벨에 밀려 반영되지 않은 값: 'b'; "
      "값 2개는 한 번에 채울 수 있는 개수를 넘어 빠졌어요; 양식이 너무 커서 끝까지 훑지 "
      "못했어요)");
  // A percent sign without two hex digits after it is kept as it stands.
  EXPECT_EQ(fillNotice("fill-miss:100%"), " ('100%' 칸을 양식에서 찾지 못해 비워 뒀어요)");
}

}  // namespace
}  // namespace dovrik::tools
