/*
 * Checks the work folder's file routes from outside: what a file reads as, which paths are
 * refused, and what may be opened or shown on the desktop. SetUp gives each test a fresh folder
 * and a server whose desktop calls only append to opened_ and revealed_. Send builds the request
 * in memory and runs it through the server's handler, so token checks apply too. Tests write files
 * first, then compare the JSON or raw bytes, and for desktop routes the recorded calls as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/apitoken.h"
#include "docgen/document.h"
#include "docgen/writer.h"
#include "history/store.h"
#include "server/server_test_util.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::server {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A server whose engine works in a folder of its own, with the desktop's opener replaced by a
// list of what it was asked to open or show.
class WorkspaceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    // Resolved first because replies and desktop calls carry resolved paths. If the temp directory
    // were reached through a link, comparing them with work_ would fail.
    work_ = fs::canonical(tmp_.path) / "work";
    fs::create_directories(work_);
    store_ = history::Store::NewMemoryStore();
    // The builder reports only the folder and makes no engine: these routes need nothing more.
    server_ = NewServer({.store = store_,
                         .builder = [this](const config::Settings&) -> base::Result<BuildResult> {
                           BuildResult b;
                           b.info["repo_dir"] = work_.string();
                           return b;
                         },
                         .open_file =
                             [this](const std::string& abs) {
                               opened_.push_back(abs);
                               // A default Status means success, so the route goes on to answer
                               // 200.
                               return base::Status();
                             },
                         .reveal_path =
                             [this](const std::string& abs) {
                               revealed_.push_back(abs);
                               return base::Status();
                             }});
  }

  // The token can be replaced to send a request as the coding agent instead of the page.
  ResponseRecorder Send(std::string method, std::string target, std::string body = "",
                        const std::string& token = kLaunch) {
    ResponseRecorder w;
    Request r = Req(std::move(method), "", {{"Host", kHost}, {"X-Dovrik-Token", token}});
    r.target = target;
    auto q = target.find('?');
    // Without a "?" q is npos, and substr then takes the whole target.
    r.path = target.substr(0, q);
    r.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
    r.SetBodyForTests(std::move(body));
    server_->Handler()(w, r);
    return w;
  }
  ResponseRecorder Get(const std::string& query) {
    return Send("GET", "/api/workspace/file?" + query);
  }
  static base::Json Body(const ResponseRecorder& w) {
    return base::Json::parse(w.body(), nullptr, false);
  }
  // Falls back to the whole body when there is no "error" key, so a failed comparison shows what
  // came instead.
  static std::string ErrorOf(const ResponseRecorder& w) { return Body(w).value("error", w.body()); }
  // An ASSERT in a helper leaves only the helper: the test itself goes on after a failed write.
  void Write(const std::string& rel, std::string_view bytes) {
    ASSERT_TRUE(testkit::WriteFile(work_ / rel, bytes));
  }

  testkit::TempDir tmp_;
  fs::path work_;
  std::shared_ptr<history::Store> store_;
  std::shared_ptr<Server> server_;
  std::vector<std::string> opened_, revealed_;
};

TEST_F(WorkspaceRoutes, TextIsCutAt512000BytesAndAnInvalidByteAnywhereMakesItBinary) {
  // 600,000 bytes of three-byte characters: the cut falls inside one, and the reads' chunks split
  // characters too.
  std::string hangul;
  // 200,000 characters of three bytes make the 600,000 bytes expected as "size".
  for (int i = 0; i < 200000; ++i) hangul += "가";
  Write("long.txt", hangul);
  // The bad byte sits at offset 300,000: past the first 262,144-byte chunk but before the text
  // cut. The size is 300,000 + 1 + 10 = 300,011.
  std::string bad = std::string(300000, 'a') + "\xff" + std::string(10, 'b');
  Write("bad.txt", bad);
  Write("sub/short.md", "# 제목\n");

  auto w = Get("path=long.txt");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto j = Body(w);
  EXPECT_EQ(j["size"], 600000);
  EXPECT_EQ(j["truncated"], true);
  std::string content = j["content"];
  // 170,666 whole characters take 511,998 bytes, which leaves two bytes of the next one before the
  // cut at 512,000.
  EXPECT_TRUE(content.starts_with(hangul.substr(0, 511998)));
  // Each of those two stray bytes becomes a U+FFFD of its own, three bytes long, so the content is
  // a little longer than the cut.
  EXPECT_EQ(content.substr(511998), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_FALSE(j.contains("binary"));

  j = Body(Get("path=bad.txt"));
  EXPECT_EQ(j["binary"], true);
  // No part of the text is sent, not even the valid 300,000 bytes before the bad one.
  EXPECT_EQ(j["content"], "");
  EXPECT_EQ(j["size"], 300011);

  w = Get("path=sub/short.md");
  // The whole body is compared, which fixes the key order and shows that flags which are not set
  // are left out. The size counts bytes: 2 for "# ", 6 for the two characters and 1 for the
  // newline.
  EXPECT_EQ(w.body(), R"({"path":"sub/short.md","content":"# 제목\n","size":9})"
                      "\n");
}

TEST_F(WorkspaceRoutes, DocumentsReadAsMarkdownAndDamagedOnesFallBackToBinary) {
  auto doc = docgen::Parse("# 분기 보고\n\n본문 문단.\n", "보고");
  auto docx = docgen::WriteDOCX(doc);
  auto pptx = docgen::WritePPTX(doc);
  ASSERT_TRUE(docx && pptx);
  // The upper-case extension shows that the type is found whatever the case, while the file is
  // still opened by its own name.
  Write("r.DOCX", *docx);
  Write("s.pptx", *pptx);
  // A .docx is a zip archive with its directory at the end, so the first half alone cannot be read
  // as one.
  Write("broken.docx", docx->substr(0, docx->size() / 2));

  auto j = Body(Get("path=r.DOCX"));
  EXPECT_EQ(j["document"], "Word 문서");
  // A converted document is marked binary too: the content is Markdown made from it, not the
  // file's text.
  EXPECT_EQ(j["binary"], true);
  EXPECT_THAT(j["content"].get<std::string>(), HasSubstr("본문 문단."));
  // The size stays that of the file, not of the Markdown.
  EXPECT_EQ(j["size"], docx->size());
  j = Body(Get("path=s.pptx"));
  EXPECT_EQ(j["document"], "PowerPoint 문서");
  EXPECT_THAT(j["content"].get<std::string>(), HasSubstr("본문 문단."));
  j = Body(Get("path=broken.docx"));
  EXPECT_EQ(j["binary"], true);
  EXPECT_FALSE(j.contains("document"));
  EXPECT_EQ(j["content"], "");
  // The reader's own words reach the panel.
  EXPECT_THAT(j.value("document_error", ""), StartsWith("not a .docx package: "));
  EXPECT_FALSE(Body(Get("path=r.DOCX")).contains("document_error"));
}

TEST_F(WorkspaceRoutes, RawServesOnlyDocumentsAndListedImagesWithNosniff) {
  // The markup behind the PNG signature might tempt a browser to guess HTML; the reply's type
  // comes from the extension alone.
  const std::string png = "\x89PNG\r\n\x1a\n<html>not sniffed</html>";
  Write("a.png", png);
  Write("b.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  // The bytes after the second "%" are not valid UTF-8, which is what makes the plain read at the
  // end of this test say binary.
  Write("c.pdf", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  Write("d.txt", "plain");
  // A PDF may be served raw but has no entry among the image types, so it gets the general type.
  struct Case {
    std::string path, type;
  } cases[] = {
      {.path = "a.png", .type = "image/png"},
      {.path = "b.svg", .type = "image/svg+xml"},
      {.path = "c.pdf", .type = "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto w = Get("path=" + c.path + "&raw=1");
    ASSERT_EQ(w.status(), 200) << c.path << w.body();
    EXPECT_EQ(w.headers().Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(w.headers().Get("Content-Disposition"), "inline") << c.path;
    EXPECT_EQ(w.body(), testkit::ReadFile(work_ / c.path)) << c.path;
  }
  auto w = Get("path=d.txt&raw=1");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(ErrorOf(w), "raw is only served for documents (docx, pptx, pdf) and images");
  // Without raw a PDF is only said to be binary; raw with any other value is not raw.
  EXPECT_EQ(Body(Get("path=c.pdf&raw=true"))["binary"], true);
}

TEST_F(WorkspaceRoutes, StatOnlyMeasuresAndOnlyTheExactValueOneCounts) {
  Write("big.log", std::string(1 << 20, 'x'));
  EXPECT_EQ(Get("path=big.log&stat=1").body(), R"({"path":"big.log","size":1048576})"
                                               "\n");
  // "true" is not "1", so this is an ordinary read that returns the text.
  auto j = Body(Get("path=big.log&stat=true"));
  EXPECT_EQ(j["truncated"], true);
  // One-byte characters: the cut splits none, and the length is exactly the limit.
  EXPECT_EQ(j["content"].get<std::string>().size(), 512000u);
}

TEST_F(WorkspaceRoutes, PathsOutsideTheFolderAndUnknownFoldersAreRefused) {
  fs::create_directories(tmp_.path / "outside");
  ASSERT_TRUE(testkit::WriteFile(tmp_.path / "outside" / "secret.txt", "s"));
  // The link itself lies inside the folder, but its target does not; the path is judged by where
  // it ends up.
  fs::create_symlink(tmp_.path / "outside", work_ / "link");
  fs::create_directories(work_ / "folder");
  // The last row names a file that does not exist and still gets the folder's error, because the
  // root is settled before the path is looked at.
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {.query = "path=../outside/secret.txt", .status = 400, .error = "path escapes the workspace"},
      {.query = "path=/etc/passwd", .status = 400, .error = "absolute paths are not allowed"},
      {.query = "path=link/secret.txt", .status = 400, .error = "path escapes the workspace"},
      {.query = "path=", .status = 400, .error = "empty path"},
      {.query = "path=folder", .status = 400, .error = "path is a folder"},
      {.query = "path=nope.txt",
       .status = 404,
       .error = "stat " + (work_ / "nope.txt").string() + ": No such file or directory"},
      {.query = "path=a.txt&dir=" + (tmp_.path / "outside").string(),
       .status = 400,
       .error = "이 앱이 아는 작업 폴더가 아닙니다"},
  };
  for (const auto& c : cases) {
    auto w = Get(c.query);
    EXPECT_EQ(w.status(), c.status) << c.query;
    EXPECT_EQ(ErrorOf(w), c.error) << c.query;
  }
  // A file read through a link inside the folder is named as asked, not by the link's target.
  Write("folder/real.txt", "r");
  // The relative target is resolved from the link's own directory, so the link stays inside the
  // folder.
  fs::create_symlink("folder/real.txt", work_ / "alias.txt");
  auto via = Body(Get("path=alias.txt"));
  EXPECT_EQ(via["path"], "alias.txt");
  EXPECT_EQ(via["content"], "r");
  EXPECT_EQ(Body(Get("path=alias.txt&stat=1"))["path"], "alias.txt");
  // A folder a stored conversation worked in can be named.
  model::Task t;
  t.id = "t1";
  t.repo_dir = (tmp_.path / "outside").string();
  // Done after the refusals above: from here on the outside folder is known, and the row that
  // names it would no longer fail.
  store_->TaskUpdated(t);
  EXPECT_EQ(Body(Get("path=secret.txt&dir=" + t.repo_dir))["content"], "s");
}

TEST_F(WorkspaceRoutes, OpenTakesRegularDocumentFilesAndRevealAnythingInTheFolder) {
  Write("r.docx", "x");
  Write("notes.md", "x");
  // A directory with a document's extension passes the extension check and is stopped by the file
  // type.
  fs::create_directories(work_ / "x.docx");
  fs::create_symlink("r.docx", work_ / "alias.docx");
  // Makes "here/r.docx" another way to reach r.docx. The last part is a regular file, so only
  // comparing the asked path with the resolved one shows the link.
  fs::create_directory_symlink(".", work_ / "here");
  // "Makefile" has no dot, so its extension is empty and the message begins with the blank that
  // follows it.
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {.path = "r.docx", .status = 200},
      {.path = "notes.md",
       .status = 400,
       .error = ".md 형식은 앱에서 열 수 없습니다 (문서 파일만 지원)"},
      {.path = "Makefile",
       .status = 400,
       .error = " 형식은 앱에서 열 수 없습니다 (문서 파일만 지원)"},
      {.path = "x.docx", .status = 400, .error = "일반 파일이 아니라 열 수 없습니다"},
      {.path = "../r.docx", .status = 400, .error = "path escapes the workspace"},
      // Links that stay inside the folder: to the file, and to its folder.
      {.path = "alias.docx", .status = 400, .error = "일반 파일이 아니라 열 수 없습니다"},
      {.path = "here/r.docx", .status = 400, .error = "일반 파일이 아니라 열 수 없습니다"},
  };
  for (const auto& c : cases) {
    auto w = Send("POST", "/api/workspace/open", R"({"path":")" + c.path + R"("})");
    EXPECT_EQ(w.status(), c.status) << c.path << w.body();
    if (c.status != 200) {
      EXPECT_EQ(ErrorOf(w), c.error) << c.path;
    }
  }
  // Of all the rows only the first reached the desktop.
  EXPECT_THAT(opened_, ElementsAre((work_ / "r.docx").string()));
  EXPECT_EQ(Send("POST", "/api/workspace/open", R"({"path":"r.docx"})").body(),
            R"({"path":"r.docx","kind":"Word 문서"})"
            "\n");

  // The same directory that open refused: reveal asks only that the path exists inside the folder.
  auto w = Send("POST", "/api/workspace/reveal", R"({"path":"x.docx"})");
  EXPECT_EQ(w.body(), R"({"path":"x.docx"})"
                      "\n");
  EXPECT_THAT(revealed_, ElementsAre((work_ / "x.docx").string()));
  EXPECT_EQ(Send("POST", "/api/workspace/reveal", R"({"path":"gone"})").status(), 404);
  EXPECT_THAT(ErrorOf(Send("POST", "/api/workspace/reveal", "{")), StartsWith("invalid body: "));

  // The coding agent cannot make the desktop open or show anything.
  std::string agent = base::CodeAPIToken(kLaunch);
  // The file is one that open accepted above, so the 403 comes from the token and not from the
  // path.
  for (std::string route : {"/api/workspace/open", "/api/workspace/reveal"}) {
    EXPECT_EQ(Send("POST", route, R"({"path":"r.docx"})", agent).status(), 403) << route;
  }
  // The accepted row and the repeated open make two; the agent's attempts added none.
  EXPECT_EQ(opened_.size(), 2u);
  // The missing path, the broken body and the agent's request left the single reveal as it was.
  EXPECT_EQ(revealed_.size(), 1u);
}

}  // namespace
}  // namespace dovrik::server
