// A chat message asking for a report ends as a Word file in the work folder that LibreOffice opens:
// the loopback model asks for create_document, the built orchestrator writes the file, and the
// real office suite turns it into a PDF that holds the report's text.
#include <gmock/gmock.h>

#include <mutex>

#include "fake_provider.h"
#include "platform/process.h"
#include "task_client.h"
#include "testkit/tempdir.h"

namespace dovrik::tasktest {
namespace {

using ::testing::HasSubstr;

constexpr char kMarkdown[] =
    "# 3분기 매출 보고서\n\n## 요약\n\n매출이 지난 분기보다 12% 늘었습니다.\n\n"
    "| 지역 | 매출 |\n| --- | --- |\n| 서울 | 120 |\n| 부산 | 80 |\n\n"
    "- 신규 고객 증가\n- 비용 절감\n";

// Everything but white space: PDF text breaks lines where the layout does.
std::string Squash(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != '\f') out.push_back(c);
  }
  return out;
}

platform::RunResult RunTool(std::vector<std::string> argv) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(5));
  auto r = platform::Run(ctx, {.argv = std::move(argv), .output = platform::Output::kMerged});
  cancel();
  if (!r) return {.out = r.error().message()};
  return std::move(*r);
}

TEST(ChatDocumentE2E, AReportAskedForInChatIsAWordFileLibreOfficeOpens) {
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
    EXPECT_THAT(tool_result, HasSubstr("보고서/3분기.docx (Word 문서, ")) << orch.Stderr();
  }

  fs::path doc = orch.home() / "Dovrik" / "workspace" / "보고서" / "3분기.docx";
  ASSERT_TRUE(fs::exists(doc)) << orch.Stderr();
  testkit::TempDir out("dovrik-chat-doc-");
  auto converted =
      RunTool({"soffice", "-env:UserInstallation=file://" + (out.path / "profile").string(),
               "--headless", "--norestore", "--nolockcheck", "--convert-to", "pdf", "--outdir",
               out.path.string(), doc.string()});
  ASSERT_TRUE(converted.status.Success()) << converted.out;
  fs::path pdf = out.path / "3분기.pdf";
  ASSERT_TRUE(fs::exists(pdf)) << "LibreOffice made no PDF: " << converted.out;
  auto text = RunTool({"pdftotext", "-enc", "UTF-8", pdf.string(), "-"});
  ASSERT_TRUE(text.status.Success()) << text.out;
  for (const char* want :
       {"3분기매출보고서", "매출이지난분기보다12%늘었습니다.", "서울", "120", "신규고객증가"}) {
    EXPECT_THAT(Squash(text.out), HasSubstr(want));
  }
}

}  // namespace
}  // namespace dovrik::tasktest
