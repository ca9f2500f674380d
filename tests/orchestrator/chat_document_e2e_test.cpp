// A chat message asking for a report ends as a Word file in the work folder that LibreOffice opens:
// the loopback model asks for create_document, the built orchestrator writes the file, and the
// real office suite turns it into a PDF that holds the report's text.
#include <gmock/gmock.h>

#include <mutex>
#include <sstream>

#include "fake_provider.h"
#include "platform/process.h"
#include "task_client.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::tasktest {
namespace {

using ::testing::HasSubstr;

// A heading, a paragraph, a table and a list, so that each kind of block has text to look for in
// the PDF.
constexpr char kMarkdown[] =
    "# 3분기 매출 보고서\n\n## 요약\n\n매출이 지난 분기보다 12% 늘었습니다.\n\n"
    "| 지역 | 매출 |\n| --- | --- |\n| 서울 | 120 |\n| 부산 | 80 |\n\n"
    "- 신규 고객 증가\n- 비용 절감\n";

// Everything but white space: PDF text breaks lines where the layout does.
std::string Squash(const std::string& s) {
  // Works byte by byte, which is fine for Korean: the bytes of a multi-byte UTF-8 character are
  // all 0x80 or higher and never equal these ASCII ones. The form feed is in the list because
  // pdftotext ends pages with it. "3분기 매출 보고서" becomes "3분기매출보고서".
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != '\f') out.push_back(c);
  }
  return out;
}

// Allows five minutes for the run and merges the error output into out, so a failed assertion can
// print what the tool said. When the run itself gives an error, its message is put into out
// instead.
platform::RunResult RunTool(std::vector<std::string> argv) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(5));
  auto r = platform::Run(ctx, {.argv = std::move(argv), .output = platform::Output::kMerged});
  cancel();
  if (!r) return {.out = r.error().message()};
  return std::move(*r);
}

TEST(ChatDocumentE2E, AReportAskedForInChatIsAWordFileLibreOfficeOpens) {
  // A missing tool fails the test instead of skipping it, before any process is started.
  for (const char* tool : {"soffice", "pdftotext"}) {
    ASSERT_TRUE(platform::LookPath(tool)) << tool << " is missing (scripts/install-deps)";
  }
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Start());
  std::mutex mu;
  std::string tool_result;  // create_document's answer as the model got it
  provider.SetHandler([&](const fakes::RecordedRequest& req) {
    json body = req.Json();
    const auto& messages = body.value("messages", json::array());
    // A request that ends in a tool answer is the follow-up to create_document, so its text is
    // kept and the turn is closed. Any other request gets the call. The lock is needed because the
    // test body reads the same string.
    if (!messages.empty() && messages.back().value("role", "") == "tool") {
      std::lock_guard lock(mu);
      tool_result = messages.back().value("content", "");
      return fakes::TextReply("보고서를 만들었습니다: 보고서/3분기.docx");
    }
    fakes::ModelReply r;
    json args = {{"path", "보고서/3분기.docx"}, {"markdown", kMarkdown}};
    r.tool_calls = {{"call_doc", "create_document", args.dump()}};
    return fakes::Reply(r);
  });

  Orchestrator orch(
      {"DEEPSEEK_API_KEY=sk-e2e-doc-4b21", "DEEPSEEK_BASE_URL=" + provider.BaseURL()});
  ASSERT_TRUE(orch.WaitListening()) << orch.Stderr();
  auto started =
      orch.Call("POST", "/api/tasks",
                R"({"instruction":"3분기 매출 보고서를 워드 파일로 만들어 줘","kind":"chat"})");
  ASSERT_EQ(started.status, 202) << started.body << orch.Stderr();
  ASSERT_TRUE(orch.WaitIdle()) << orch.Stderr();
  {
    std::lock_guard lock(mu);
    // The match stops at the comma, so what follows it in the answer is left open.
    EXPECT_THAT(tool_result, HasSubstr("보고서/3분기.docx (Word 문서, ")) << orch.Stderr();
  }

  // Nothing in the test creates the folder 보고서, so finding the file also shows that missing parent
  // folders are made.
  fs::path doc = orch.home() / "Dovrik" / "workspace" / "보고서" / "3분기.docx";
  ASSERT_TRUE(fs::exists(doc)) << orch.Stderr();
  testkit::TempDir out("dovrik-chat-doc-");
  // A profile of its own keeps this run apart from the user's LibreOffice settings and from an
  // instance already open, which would otherwise take over the request.
  auto converted =
      RunTool({"soffice", "-env:UserInstallation=file://" + (out.path / "profile").string(),
               "--headless", "--norestore", "--nolockcheck", "--convert-to", "pdf", "--outdir",
               out.path.string(), doc.string()});
  ASSERT_TRUE(converted.status.Success()) << converted.out;
  fs::path pdf = out.path / "3분기.pdf";
  // Checked apart from the exit status, since soffice can report success without having written a
  // file. The output keeps the document's base name: 3분기.docx gives 3분기.pdf.
  ASSERT_TRUE(fs::exists(pdf)) << "LibreOffice made no PDF: " << converted.out;
  auto text = RunTool({"pdftotext", "-enc", "UTF-8", pdf.string(), "-"});
  ASSERT_TRUE(text.status.Success()) << text.out;
  // Written without spaces because they are compared with squashed text. A phrase that the layout
  // breaks over two lines still matches.
  for (const char* want :
       {"3분기매출보고서", "매출이지난분기보다12%늘었습니다.", "서울", "120", "신규고객증가"}) {
    EXPECT_THAT(Squash(text.out), HasSubstr(want));
  }
}

// The chat reads back the Word file it wrote: read_file gives the model the reader's text, and
// that text holds every word LibreOffice shows of the file, in its order, numbers included.
TEST(ChatDocumentE2E, TheChatReadsTheWordFileItWroteAsLibreOfficeShowsIt) {
  ASSERT_TRUE(platform::LookPath("soffice")) << "soffice is missing (scripts/install-deps)";
  // Holds the forms a round trip through Word could lose: a list that starts at 0, struck-out
  // text, a ticked box, a quote and a table.
  constexpr char kMinutes[] =
      "# 주간 회의록\n\n## 안건\n\n0. 지난주 점검\n1. 예산 검토\n2. 일정 확정\n\n"
      "- 범위: ~~필수~~ 선택 기능\n- [x] 예산 승인\n\n> 다음 회의 전까지 초안을 공유합니다.\n\n"
      "| 담당 | 기한 |\n| --- | --- |\n| 김민수 | 3월 4일 |\n";
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Start());
  std::mutex mu;
  std::string read_result;  // read_file's answer as the model got it
  provider.SetHandler([&](const fakes::RecordedRequest& req) {
    json body = req.Json();
    const auto& messages = body.value("messages", json::array());
    int tools = 0;
    // Counts the tool answers so far, each comparison adding 0 or 1. The last message alone would
    // not do here, as it is a tool answer after both calls: 0 asks for the file, 1 reads it back,
    // 2 ends the turn.
    for (const auto& m : messages) tools += m.value("role", "") == "tool";
    fakes::ModelReply r;
    if (tools == 0) {
      json args = {{"path", "회의록.docx"}, {"markdown", kMinutes}};
      r.tool_calls = {{"call_doc", "create_document", args.dump()}};
      return fakes::Reply(r);
    }
    if (tools == 1) {
      r.tool_calls = {{"call_read", "read_file", R"({"path":"회의록.docx"})"}};
      return fakes::Reply(r);
    }
    std::lock_guard lock(mu);
    // With two answers in the conversation the last one is read_file's, since create_document was
    // answered first.
    read_result = messages.back().value("content", "");
    return fakes::TextReply("회의록을 다시 읽었습니다");
  });

  Orchestrator orch(
      {"DEEPSEEK_API_KEY=sk-e2e-doc-5c32", "DEEPSEEK_BASE_URL=" + provider.BaseURL()});
  ASSERT_TRUE(orch.WaitListening()) << orch.Stderr();
  auto started =
      orch.Call("POST", "/api/tasks",
                R"({"instruction":"회의록을 워드로 만들고 다시 읽어 줘","kind":"chat"})");
  ASSERT_EQ(started.status, 202) << started.body << orch.Stderr();
  ASSERT_TRUE(orch.WaitIdle()) << orch.Stderr();
  std::string got;
  {
    std::lock_guard lock(mu);
    got = read_result;
  }
  // Most marks come back as they were written, but "- [x]" returns as ☑. The two numbered items
  // are matched across their line break, which shows that the list still starts at 0 and that
  // nothing comes between them.
  for (const char* want : {"회의록.docx (Word/PowerPoint 문서에서 뽑은 텍스트", "## 안건",
                           "0. 지난주 점검\n1. 예산 검토", "~~필수~~ 선택 기능", "☑ 예산 승인",
                           "> 다음 회의 전까지", "| 김민수 | 3월 4일 |"}) {
    EXPECT_THAT(got, HasSubstr(want)) << orch.Stderr();
  }

  fs::path doc = orch.home() / "Dovrik" / "workspace" / "회의록.docx";
  testkit::TempDir out("dovrik-chat-read-");
  auto converted =
      RunTool({"soffice", "-env:UserInstallation=file://" + (out.path / "profile").string(),
               "--headless", "--norestore", "--nolockcheck", "--convert-to", "txt:Text", "--outdir",
               out.path.string(), doc.string()});
  ASSERT_TRUE(converted.status.Success()) << converted.out;
  std::string shown = testkit::ReadFile(out.path / "회의록.txt");
  ASSERT_FALSE(shown.empty()) << "LibreOffice made no text: " << converted.out;
  std::istringstream words(shown);
  // The position only moves forward, so each shown word needs its own occurrence after the one
  // before, which checks order and repeats. Extra text in the chat's version is stepped over: 필수
  // is found inside "~~필수~~".
  std::size_t at = 0;
  for (std::string w; words >> w;) {
    if (w == "\xEF\xBB\xBF" || w == "•" || w == "☑" || w == "☐") continue;  // marks, not words
    // The byte order mark is not white space to the stream, so it sticks to the first word. Its
    // three bytes are removed, or that word would never be found.
    if (w.starts_with("\xEF\xBB\xBF")) w.erase(0, 3);
    auto found = got.find(w, at);
    // Has to stop the test at the first missing word: going on would add the word's length to npos
    // and wrap the position back to near the start.
    ASSERT_NE(found, std::string::npos) << "LibreOffice shows " << w << "; the chat read\n" << got;
    at = found + w.size();
  }
}

}  // namespace
}  // namespace dovrik::tasktest
