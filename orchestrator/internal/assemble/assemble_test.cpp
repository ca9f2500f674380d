#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "assemble/internal.h"
#include "chat/openai.h"
#include "fake_harness.h"
#include "fake_provider.h"
#include "hardeval/hardeval.h"
#include "harness/demo.h"
#include "testkit/recording_sink.h"
#include "testkit/tempdir.h"

namespace dovrik::assemble {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kLead[] = "deepseek-flash";
constexpr char kHaiku[] = "claude-haiku-4-5";
constexpr char kMini[] = "gpt-5-mini";

class AnswerGate : public engine::HumanGate {
 public:
  Result<engine::GateAnswer> Decide(const Context&, const std::string&, const model::HumanReason&,
                                    std::int64_t) override {
    return base::Fail(base::Error("no gate"));
  }
  Result<model::HumanChoice> DecidePermission(const Context&, const std::string&,
                                              const model::PermissionRequest& req) override {
    asked.push_back(req);
    return answer;
  }
  std::string answer = "reject";
  std::vector<model::PermissionRequest> asked;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

fakes::Step toolCalls(std::vector<fakes::FakeToolCall> calls) {
  fakes::ModelReply r;
  r.tool_calls = std::move(calls);
  return fakes::Reply(r);
}

std::string args(const base::Json& j) { return j.dump(); }

// What a scripted model needs of a request: who is asked, the system text, the run id it names
// (empty when none) and whether a tool answer is already in the conversation.
struct Asked {
  std::string model;
  std::string system;
  std::string run_id;
  bool answered = false;
};

Asked asked(const fakes::RecordedRequest& r) {
  Asked a;
  auto body = r.Json();
  a.model = body.value("model", "");
  for (const auto& m : body.value("messages", nlohmann::json::array())) {
    if (m.value("role", "") == "system" && m["content"].is_string()) a.system = m["content"];
    if (m.value("role", "") == "tool") a.answered = true;
  }
  if (auto at = a.system.find("Active run_id: "); at != std::string::npos) {
    a.run_id = a.system.substr(at + 15, 32);
  }
  return a;
}

class AssembleTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.Start());
    reg_ = std::make_shared<chat::Registry>();
    std::shared_ptr<const chat::Client> client =
        *chat::NewDeepSeekClientWithHTTP("sk-test", provider_.BaseURL() + "/v1");
    for (const char* id : {kLead, kHaiku, kMini, "unpriced-model"}) {
      reg_->Register(chat::ModelInfo{.id = id, .label = id, .source = "byok"}, client);
    }
    reg_->Register(chat::ModelInfo{.id = "demo-model", .label = "Demo", .source = "demo"}, client);
    sink_ = std::make_shared<testkit::RecordingSink>();
    gate_ = std::make_shared<AnswerGate>();
    std::shared_ptr<harness::Harness> hrn(fakes::NewFakeHarness().release());
    eng_ = engine::Engine::New({}, hrn, nullptr, nullptr, dir_.path.string(), gate_, sink_);
    eng_->WithChatModels(reg_);
    eng_->WithCodeModels({{kLead, kLead}}, kLead);
    asm_ = std::make_shared<Assembler>(*eng_);
    eng_->WithAssemble(asm_);
  }

  model::AssembleConfig config(std::vector<std::string> models = {kHaiku, kMini}) {
    return {.enabled = true, .models = std::move(models), .max_cost_usd = 1};
  }

  model::Task task(std::string kind = model::KindChat, std::string mode = "") {
    model::Task t;
    t.id = "task-1";
    t.kind = std::move(kind);
    t.mode = std::move(mode);
    t.model = kLead;
    t.assemble = config();
    return t;
  }

  assemble::Run* begin(model::Task& t) {
    auto r = asm_->beginAssemble(ctx_, t, "do the thing", 1);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    if (!r || !*r) return nullptr;
    run_ = *r;
    return static_cast<assemble::Run*>(run_.get());
  }

  AssembleRequest request(assemble::Run* run, std::string model = kHaiku) {
    AssembleRequest req;
    req.run_id = run->id;
    req.model = std::move(model);
    req.role = "implement";
    req.question = "Update the notes.";
    return req;
  }

  std::vector<model::AssemblePayload> payloads() {
    std::vector<model::AssemblePayload> out;
    for (const auto& e : sink_->Entries()) {
      if (e.type != model::EntryAssemble) continue;
      model::AssemblePayload p;
      EXPECT_TRUE(engine::decode(e.payload, p));
      out.push_back(p);
    }
    return out;
  }

  std::vector<std::string> markers(const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& e : sink_->Entries()) {
      if (e.type != model::EntryEngineMarker) continue;
      model::MarkerPayload p;
      EXPECT_TRUE(engine::decode(e.payload, p));
      if (p.kind == kind) out.push_back(p.detail);
    }
    return out;
  }

  // Every tool answer the collaborators were given, in order.
  std::string toolAnswers() {
    std::string out;
    for (const auto& r : provider_.Requests()) {
      auto j = r.Json();
      if (!j.is_object()) continue;
      for (const auto& m : j.value("messages", nlohmann::json::array())) {
        if (m.value("role", "") == "tool") out += m.value("content", "") + "\n";
      }
    }
    return out;
  }

  fakes::FakeProvider provider_;
  std::shared_ptr<chat::Registry> reg_;
  testkit::TempDir dir_;
  testkit::TempDir outside_;
  std::shared_ptr<testkit::RecordingSink> sink_;
  std::shared_ptr<AnswerGate> gate_;
  std::shared_ptr<engine::Engine> eng_;
  std::shared_ptr<Assembler> asm_;
  std::shared_ptr<engine::AssembleRun> run_;
  Context ctx_ = Context::Background();
};

TEST_F(AssembleTest, SettingChecksAnswerInOrderWithTheirTexts) {
  struct Case {
    std::string what;
    std::function<void(model::AssembleConfig&)> change;
    std::string kind;
    std::string lead;
    std::string want;  // "" : valid
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, "chat", kLead, ""},
      {"automatic calls and full shares",
       [](auto& c) {
         c.max_calls = 0;
         c.max_week_percent = 100;
         c.max_plan_percent = 0;
         c.max_cost_usd = 5;
       },
       "chat", kLead, ""},
      {"lead not a chat model", [](auto&) {}, "chat", "nobody", "진행 모델을 다시 선택해 주세요"},
      {"lead not a code model", [](auto&) {}, "code", kHaiku, "진행 모델을 다시 선택해 주세요"},
      {"no collaborators", [](auto& c) { c.models.clear(); }, "chat", kLead,
       "참여 모델을 1~2개 선택해 주세요"},
      {"three collaborators", [](auto& c) { c.models.push_back("unpriced-model"); }, "chat", kLead,
       "참여 모델을 1~2개 선택해 주세요"},
      {"negative calls", [](auto& c) { c.max_calls = -1; }, "chat", kLead,
       "검토 횟수는 자동(0) 또는 1~8회를 선택해 주세요"},
      {"nine calls", [](auto& c) { c.max_calls = 9; }, "chat", kLead,
       "검토 횟수는 자동(0) 또는 1~8회를 선택해 주세요"},
      {"week share above 100", [](auto& c) { c.max_week_percent = 100.5; }, "chat", kLead,
       "플랜 검토 예산은 주간 한도의 0% 초과 100% 이하로 선택해 주세요"},
      {"plan share NaN", [](auto& c) { c.max_plan_percent = std::nan(""); }, "chat", kLead,
       "플랜 검토 예산은 주간 한도의 0% 초과 100% 이하로 선택해 주세요"},
      {"no cost ceiling", [](auto& c) { c.max_cost_usd = 0; }, "chat", kLead,
       "추가 검토 추정 비용 한도는 $0 초과 $5 이하입니다"},
      {"cost above 5", [](auto& c) { c.max_cost_usd = 5.01; }, "chat", kLead,
       "추가 검토 추정 비용 한도는 $0 초과 $5 이하입니다"},
      {"lead as collaborator", [](auto& c) { c.models = {kLead}; }, "chat", kLead,
       "참여 모델은 진행 모델과 서로 달라야 합니다"},
      {"listed twice",
       [](auto& c) {
         c.models = {kHaiku, kHaiku};
       },
       "chat", kLead, "참여 모델은 진행 모델과 서로 달라야 합니다"},
      {"demo collaborator", [](auto& c) { c.models = {"demo-model"}; }, "chat", kLead,
       "참여 모델 demo-model을 사용할 수 없습니다"},
      {"unknown collaborator", [](auto& c) { c.models = {"ghost"}; }, "chat", kLead,
       "참여 모델 ghost을 사용할 수 없습니다"},
      {"unpriced collaborator", [](auto& c) { c.models = {"unpriced-model"}; }, "chat", kLead,
       "unpriced-model의 요율을 알 수 없어 검토 비용 상한을 적용할 수 없습니다"},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    c.change(cfg);
    auto st = asm_->ValidateAssemble(cfg, c.lead, c.kind);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.what << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.what;
      EXPECT_EQ(st.error().message(), c.want) << c.what;
    }
  }
  model::AssembleConfig off = config();
  off.enabled = false;
  off.models.clear();
  EXPECT_TRUE(asm_->ValidateAssemble(off, "nobody", "chat").has_value());
}

TEST_F(AssembleTest, ConsultationRefusalsAndTheRunOfAnEarlierInstruction) {
  auto t = task();
  assemble::Run* run = begin(t);
  ASSERT_NE(run, nullptr);
  struct Case {
    std::function<void(AssembleRequest&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](auto& r) { r.run_id = "old"; }, "어셈블 실행이 만료되었습니다"},
      {[](auto& r) { r.model = kLead; }, "사용자가 허용한 참여 모델이 아닙니다"},
      {[](auto& r) { r.role = "boss"; }, "올바른 협업 역할을 지정해 주세요"},
      {[](auto& r) { r.question = "   "; },
       "검토 질문은 4 KB, 전달 자료는 24 KB 이내로 지정해 주세요"},
      {[](auto& r) { r.question = std::string(4001, 'q'); },
       "검토 질문은 4 KB, 전달 자료는 24 KB 이내로 지정해 주세요"},
      {[](auto& r) { r.context = std::string(24001, 'c'); },
       "검토 질문은 4 KB, 전달 자료는 24 KB 이내로 지정해 주세요"},
      {[](auto& r) { r.reasoning_effort = "medium"; },
       "추론 강도는 low, high, max 중에서 지정해 주세요"},
      {[](auto& r) { r.tools = std::vector<std::string>{"write_file"}; },
       "파일 쓰기는 리더가 정확한 write_paths를 배정해야 합니다"},
      {[](auto& r) { r.write_paths = {"Report.DOCX"}; },
       "참여 모델의 write_file은 텍스트 파일용입니다. 문서 패키지는 리더의 문서 생성 도구로 "
       "작성해야 합니다"},
      {[](auto& r) { r.tools = std::vector<std::string>{"bash"}; },
       "참여 모델에 허용되지 않거나 사용할 수 없는 도구: bash"},
  };
  for (const auto& c : cases) {
    auto req = request(run);
    c.change(req);
    auto out = asm_->consultAssemble(ctx_, run, req);
    ASSERT_FALSE(out.has_value()) << c.want;
    EXPECT_EQ(out.error().message(), c.want);
  }
  EXPECT_TRUE(provider_.Requests().empty()) << "a refused consultation calls no model";

  auto code = asm_->ConsultAssemble(ctx_, request(run));
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().message(), "현재 코드 작업에서 어셈블이 켜져 있지 않습니다");

  asm_->endAssemble(t, run);
  auto late = asm_->consultAssemble(ctx_, nullptr, request(run));
  EXPECT_EQ(late.error().message(), "어셈블 실행이 만료되었습니다");
  EXPECT_EQ(markers(model::MarkerAssembleNotice),
            std::vector<std::string>{"이번 작업에서는 추가 모델 검토가 실행되지 않았습니다."});
}

TEST_F(AssembleTest, ABudgetOfOneCallStopsTheSecondCollaborator) {
  provider_.SetDefault(fakes::TextReply("A short review."));
  auto t = task();
  t.assemble->max_calls = 1;
  assemble::Run* run = begin(t);
  ASSERT_NE(run, nullptr);
  auto first = asm_->consultAssemble(ctx_, run, request(run));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_THAT(*first, HasSubstr("A short review."));
  auto second = asm_->consultAssemble(ctx_, run, request(run, kMini));
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().message(),
              HasSubstr("사용자가 설정한 참여 모델 호출 횟수에 도달했습니다."));
  EXPECT_EQ(provider_.Requests().size(), 1u);
  bool limited = false;
  for (const auto& p : payloads()) {
    if (p.model == kMini && p.status == "limited" && p.error_code == "budget_limit") limited = true;
    if (p.step == "handoff") {
      EXPECT_FALSE(p.call_id.empty());
    }
  }
  EXPECT_TRUE(limited);
  asm_->endAssemble(t, run);
  EXPECT_TRUE(markers(model::MarkerAssembleNotice).empty());
  EXPECT_GT(t.cost_usd, 0);
}

TEST_F(AssembleTest, TheOutputCapIsTheLargestThatTheRemainingDollarsPay) {
  EXPECT_EQ(OutputCap([](std::int64_t n) { return n <= 1000; }), 1000);
  EXPECT_EQ(OutputCap([](std::int64_t) { return true; }), 16384);
  EXPECT_EQ(OutputCap([](std::int64_t n) { return n == 0; }), 0);

  provider_.SetDefault(fakes::TextReply("ok"));
  auto t = task();
  t.assemble->max_cost_usd = 0.01;
  assemble::Run* run = begin(t);
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(asm_->consultAssemble(ctx_, run, request(run)).has_value());
  std::int64_t cap = 0;
  for (const auto& p : payloads()) cap = std::max(cap, p.output_token_limit);
  ASSERT_GT(cap, 1024);
  EXPECT_LT(cap, 16384);
  auto at_cap = engine::UsageCostUSD(kHaiku, model::TokenUsage{0, cap, 0});
  EXPECT_LE(at_cap.usd, 0.01);
  auto body = provider_.Requests().at(0).Json();
  EXPECT_EQ(body.value("max_tokens", 0), cap);
  asm_->endAssemble(t, run);
}

// A chat reply with two collaborators: the kickoff assigns both, the lead then consults one
// again through its own tool, and the page gets the run's markers and entries.
TEST_F(AssembleTest, AChatReplyConsultsTwoCollaborators) {
  std::mutex mu;
  int lead_rounds = 0;
  provider_.SetHandler([&](const fakes::RecordedRequest& r) {
    const Asked a = asked(r);
    const std::string& model = a.model;
    const std::string& system = a.system;
    const std::string& run_id = a.run_id;
    const bool has_tool_result = a.answered;
    if (model != kLead) return fakes::TextReply("Review from " + model + ".");
    if (run_id.empty()) return fakes::TextReply("title");
    auto consult = [&](const char* who, const char* q) {
      return fakes::FakeToolCall{std::string("k-") + who, "assemble_consult",
                                 args({{"run_id", run_id},
                                       {"model", who},
                                       {"role", "review"},
                                       {"question", q},
                                       {"context", "evidence"},
                                       {"tools", nlohmann::json::array()}})};
    };
    std::lock_guard lock(mu);
    ++lead_rounds;
    if (system.find("kickoff coordination pass") != std::string::npos) {
      return toolCalls({consult(kHaiku, "Check the plan."), consult(kMini, "Find risks.")});
    }
    if (!has_tool_result) return toolCalls({consult(kHaiku, "Review again.")});
    return fakes::TextReply("Both reviews are in.");
  });
  auto cfg = config();
  auto done = eng_->RunChat(
      ctx_, {.id = "chat-1", .text = "Plan a release.", .model = kLead, .assemble = cfg});
  ASSERT_TRUE(done.has_value()) << done.error().message();

  EXPECT_EQ(markers(model::MarkerAssemblePlanning).size(), 1u);
  EXPECT_EQ(markers(model::MarkerAssembleWorking).size(), 1u);
  EXPECT_TRUE(markers(model::MarkerAssembleNotice).empty());
  std::map<std::string, int> handoffs;
  for (const auto& p : payloads()) {
    if (p.step == "handoff" && p.status == "done") ++handoffs[p.model];
  }
  EXPECT_EQ(handoffs[kHaiku], 2);
  EXPECT_EQ(handoffs[kMini], 1);
  bool answered = false;
  for (const auto& e : sink_->Entries()) {
    if (e.type == model::EntryAssistantMessage &&
        e.payload.find("Both reviews are in.") != std::string::npos) {
      answered = true;
    }
  }
  EXPECT_TRUE(answered);
  std::string answers = toolAnswers();
  EXPECT_THAT(answers, HasSubstr("Review from claude-haiku-4-5."));
  EXPECT_THAT(sink_->Tasks().back().cost_usd, testing::Gt(0));
}

// A code task in auto mode with the demo producer: in the kickoff the lead assigns a collaborator
// who stages a plan file, the kickoff publishes it without a question, and the producer's turn
// starts only after that.
TEST_F(AssembleTest, ACodeTaskWithTheDemoProducerPublishesTheKickoffBeforeItsTurn) {
  provider_.SetHandler([&](const fakes::RecordedRequest& r) {
    const Asked a = asked(r);
    const std::string& model = a.model;
    const std::string& run_id = a.run_id;
    if (model == kHaiku) {
      if (a.answered) return fakes::TextReply("Plan staged.");
      return toolCalls(
          {{"w1", "write_file",
            args({{"path", "PLAN.md"}, {"content", "1. ship\n"}, {"base_version", "missing"}})}});
    }
    if (model != kLead || run_id.empty() ||
        a.system.find("kickoff coordination pass") == std::string::npos) {
      return fakes::TextReply("ok");
    }
    return toolCalls({{"k1", "assemble_consult",
                       args({{"run_id", run_id},
                             {"model", kHaiku},
                             {"role", "plan"},
                             {"question", "Write the release plan."},
                             {"context", "none"},
                             {"tools", {"write_file"}},
                             {"write_paths", {"PLAN.md"}}})}});
  });
  std::shared_ptr<harness::Harness> demo(harness::NewDemoHarness(dir_.path).release());
  auto hard = std::make_shared<const hardeval::Runner>(dir_.path.string(), std::chrono::seconds(60),
                                                       std::vector<std::string>{});
  auto eng = engine::Engine::New({}, demo, hard, nullptr, dir_.path.string(), gate_, sink_);
  eng->WithChatModels(reg_);
  eng->WithCodeModels({{kLead, kLead}}, kLead);
  eng->WithAssemble(std::make_shared<Assembler>(*eng));

  auto t = eng->RunTask(ctx_, {.instruction = "Add a release plan.",
                               .mode = model::ModeAuto,
                               .model = kLead,
                               .assemble = config({kHaiku})});
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->final_outcome, model::OutcomeApproved);
  EXPECT_EQ(slurp(dir_.path / "PLAN.md"), "1. ship\n");
  EXPECT_TRUE(fs::exists(dir_.path / harness::kDemoFile));
  EXPECT_TRUE(gate_->asked.empty()) << "an auto-mode task publishes without a question";
  EXPECT_GT(t->cost_usd, 0);

  std::vector<std::string> seq;
  for (const auto& e : sink_->Entries()) {
    if (e.type == model::EntryEngineMarker) {
      model::MarkerPayload m;
      EXPECT_TRUE(engine::decode(e.payload, m));
      seq.push_back(m.kind);
    } else if (e.type == model::EntryAssemble) {
      model::AssemblePayload p;
      EXPECT_TRUE(engine::decode(e.payload, p));
      if (p.step == "publish") seq.push_back("publish " + p.status);
    }
  }
  auto at = [&](const std::string& what) {
    return std::find(seq.begin(), seq.end(), what) - seq.begin();
  };
  ASSERT_LT(at("publish applied"), static_cast<std::ptrdiff_t>(seq.size()));
  EXPECT_LT(at(model::MarkerAssemblePlanning), at("publish applied"));
  EXPECT_LT(at("publish applied"), at(model::MarkerAssembleWorking));
  EXPECT_LT(at(model::MarkerAssembleWorking), at(model::MarkerTurnStart));
  EXPECT_EQ(at(model::MarkerAssembleNotice), static_cast<std::ptrdiff_t>(seq.size()));
}

TEST(AssembleFailureTable, FirstMatchingRowWins) {
  chat::Reply length;
  length.Content = "partial";
  length.FinishReason = "length";
  chat::Reply cut;
  cut.Content = "partial";
  cut.Streamed = true;
  chat::Reply calls;
  calls.ToolCalls = {{"1", "read_file", "{}"}};
  calls.FinishReason = "tool_calls";
  chat::Reply ok;
  ok.Content = "fine";
  ok.FinishReason = "stop";
  base::Error network = base::Error::Typed(httpclient::NetworkError{}, "POST x: reset");
  base::Error unauthorized = chat::MakeProviderError({.StatusCode = 401});
  base::Error overloaded = chat::MakeProviderError({.StatusCode = 503});
  struct Case {
    const chat::Reply* reply;
    const base::Error* err;
    bool offered;
    std::string source;
    std::string code;
  };
  const std::vector<Case> cases = {
      {nullptr, &base::ErrCanceled(), true, "byok", "canceled"},
      {nullptr, &base::ErrDeadlineExceeded(), true, "byok", "timeout"},
      {nullptr, &unauthorized, true, "byok", "authentication"},
      {nullptr, &overloaded, true, "plan", "provider_error"},
      {nullptr, &network, true, "byok", "connection"},
      {nullptr, nullptr, true, "byok", "empty_response"},
      {&length, nullptr, true, "byok", "output_limit"},
      {&cut, nullptr, true, "byok", "incomplete_stream"},
      {&calls, nullptr, false, "byok", "unexpected_tool_call"},
      {&calls, nullptr, true, "byok", ""},
      {&ok, nullptr, true, "byok", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AssembleFailure(c.reply, c.err, c.offered, c.source).code, c.code) << c.code;
  }
  EXPECT_EQ(AssembleFailure(nullptr, &unauthorized, true, "byok").message,
            "개인 API 키 인증이 거절됐습니다. 해당 공급자의 키 설정을 확인해 주세요.");
}

// One collaborator reads notes.txt, stages a new text for it and a new file in a new folder.
class PublicationTest : public AssembleTest {
 protected:
  assemble::Run* stageNotes(model::Task& t) {
    put(dir_.path / "notes.txt", "old\n");
    ::chmod((dir_.path / "notes.txt").c_str(), 0640);
    provider_.Enqueue(toolCalls({{"c1", "read_file", args({{"path", "notes.txt"}})}}));
    provider_.Enqueue(toolCalls({{"c2", "write_file",
                                  args({{"path", "notes.txt"},
                                        {"content", "new\n"},
                                        {"base_version", FileVersion("old\n")}})},
                                 {"c3", "write_file",
                                  args({{"path", "docs/new/a.txt"},
                                        {"content", "hello\n"},
                                        {"base_version", "missing"}})}}));
    provider_.Enqueue(fakes::TextReply("Staged both files."));
    assemble::Run* run = begin(t);
    if (run == nullptr) return nullptr;
    auto req = request(run);
    req.tools = std::vector<std::string>{"read_file", "write_file"};
    req.write_paths = {"notes.txt", "docs/new/a.txt"};
    auto out = asm_->consultAssemble(ctx_, run, req);
    EXPECT_TRUE(out.has_value()) << out.error().message();
    if (out) {
      EXPECT_THAT(*out, HasSubstr(R"("staged_files":["docs/new/a.txt","notes.txt"])"));
    }
    EXPECT_EQ(slurp(dir_.path / "notes.txt"), "old\n") << "staging never touches the original";
    return run;
  }
};

TEST_F(PublicationTest, AFileChangedBeforePublicationRefusesTheWorkerAndWritesNothing) {
  auto t = task();
  assemble::Run* run = stageNotes(t);
  ASSERT_NE(run, nullptr);
  put(dir_.path / "notes.txt", "edited by the user\n");
  auto pub = asm_->publishAssemble(ctx_, t, *run);
  ASSERT_TRUE(pub.has_value());
  EXPECT_THAT(*pub,
              HasSubstr("notes.txt의 원본이 변경되어 이 작업자의 변경을 반영하지 않았습니다."));
  EXPECT_EQ(slurp(dir_.path / "notes.txt"), "edited by the user\n");
  EXPECT_FALSE(fs::exists(dir_.path / "docs"));
  asm_->endAssemble(t, run);
}

TEST_F(PublicationTest, TheUsersAnswerDecidesAndAnApprovedWriteKeepsTheMode) {
  struct Case {
    std::string answer;
    bool written;
  };
  // A umask that narrows every mode asked for: the published files keep theirs all the same.
  struct ScopedUmask {
    mode_t old = ::umask(077);
    ~ScopedUmask() { ::umask(old); }
  } narrow;
  for (const Case& c : std::vector<Case>{{"once", true}, {"reject", false}}) {
    sink_ = std::make_shared<testkit::RecordingSink>();
    gate_->answer = c.answer;
    gate_->asked.clear();
    fs::remove_all(dir_.path / "docs");
    auto t = task(model::KindCode, model::ModeAccept);
    assemble::Run* run = stageNotes(t);
    ASSERT_NE(run, nullptr);
    auto pub = asm_->publishAssemble(ctx_, t, *run);
    ASSERT_TRUE(pub.has_value());
    ASSERT_EQ(gate_->asked.size(), 1u) << c.answer;
    EXPECT_EQ(gate_->asked[0].permission, "assemble_write");
    EXPECT_THAT(gate_->asked[0].diff, HasSubstr("+++ notes.txt (변경)\nnew\n"));
    if (c.written) {
      EXPECT_THAT(*pub, HasSubstr("원본 반영 완료: docs/new/a.txt, notes.txt"));
      EXPECT_EQ(slurp(dir_.path / "notes.txt"), "new\n");
      EXPECT_EQ(fs::status(dir_.path / "notes.txt").permissions() & fs::perms::all,
                fs::perms(0640));
      EXPECT_EQ(fs::status(dir_.path / "docs/new/a.txt").permissions() & fs::perms::all,
                fs::perms(0644));
      EXPECT_EQ(asm_->assembleCreatedFiles(run, {"x.md"}),
                (std::vector<std::string>{"x.md", "docs/new/a.txt", "notes.txt"}));
    } else {
      EXPECT_THAT(*pub, HasSubstr("원본 반영이 허용되지 않아 변경을 폐기했습니다."));
      EXPECT_EQ(slurp(dir_.path / "notes.txt"), "old\n");
      EXPECT_FALSE(fs::exists(dir_.path / "docs"));
    }
    for (const auto& e : fs::directory_iterator(dir_.path)) {
      EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".dovrik-assemble-")));
    }
    asm_->endAssemble(t, run);
  }
}

TEST_F(AssembleTest, LinksOutOfTheWorkFolderAreNeverFollowed) {
  const std::string secret = "TOP-SECRET-42\n";
  put(outside_.path / "secret.txt", secret);
  fs::create_directory_symlink(outside_.path, dir_.path / "linkdir");
  fs::create_symlink(outside_.path / "secret.txt", dir_.path / "linkfile");
  put(dir_.path / "plain.txt", "plain-content-77\n");
  // Links that stay inside the folder are refused all the same.
  fs::create_symlink("plain.txt", dir_.path / "inlink");
  fs::create_directory_symlink(".", dir_.path / "here");
  provider_.Enqueue(toolCalls({
      {"a", "read_file", args({{"path", "linkdir/secret.txt"}})},
      {"b", "read_file", args({{"path", "linkfile"}})},
      {"c", "list_files", args({{"path", "linkdir"}})},
      {"d", "grep_files", args({{"path", "."}, {"query", "TOP-SECRET"}})},
      {"e", "write_file",
       args({{"path", "linkfile"}, {"content", "pwned"}, {"base_version", "missing"}})},
      {"f", "write_file",
       args({{"path", "linkdir/secret.txt"}, {"content", "pwned"}, {"base_version", "missing"}})},
      {"g", "list_files", args({{"path", "."}})},
      {"h", "read_file", args({{"path", "inlink"}})},
      {"i", "read_file", args({{"path", "here/plain.txt"}})},
      {"j", "write_file",
       args({{"path", "here/plain.txt"},
             {"content", "pwned"},
             {"base_version", FileVersion("plain-content-77\n")}})},
  }));
  provider_.Enqueue(fakes::TextReply("Nothing to report."));
  auto t = task();
  assemble::Run* run = begin(t);
  ASSERT_NE(run, nullptr);
  auto req = request(run);
  req.tools = std::vector<std::string>{"read_file", "list_files", "grep_files", "write_file"};
  req.write_paths = {"linkfile", "linkdir/secret.txt", "here/plain.txt"};
  auto out = asm_->consultAssemble(ctx_, run, req);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto pub = asm_->publishAssemble(ctx_, t, *run);
  ASSERT_TRUE(pub.has_value());
  asm_->endAssemble(t, run);

  std::string answers = toolAnswers();
  EXPECT_THAT(answers, Not(HasSubstr("TOP-SECRET")));
  EXPECT_THAT(answers, HasSubstr("심볼릭 링크는 참여 모델의 파일 작업에서 허용되지 않습니다"));
  EXPECT_THAT(answers, HasSubstr("plain.txt"));
  EXPECT_THAT(answers, Not(HasSubstr("plain-content-77")));
  EXPECT_EQ(slurp(dir_.path / "plain.txt"), "plain-content-77\n");
  EXPECT_EQ(slurp(outside_.path / "secret.txt"), secret);
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_.path), fs::directory_iterator{}), 1);
}

// The files the chat may not read are out of a worker's reach too, found by name or by what they
// hold: no read answers with them and no search shows a line of them.
TEST_F(AssembleTest, FilesHoldingKeysAreOutOfAWorkersReach) {
  const std::string pem =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nkeyline-77\n-----END OPENSSH PRIVATE KEY-----\n";
  const std::string account = R"({"type": "service_account", "private_key": "keyline-77"})";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"service-account.json", account},
      {"gcp/key.json", account},
      {"notes/deploy.txt", pem},
      {"id_rsa.bak", pem},
      {"deploy_key", pem},
      {"backup/id_ed25519.old", pem},
      {".vault-token", "keyline-77\n"},
      {".terraform/terraform.tfstate", "keyline-77\n"},
      {"secrets.env", "keyline-77\n"},
      {".config/gcloud/credentials.db", "keyline-77\n"},
      {"sub/opencode.json", "keyline-77\n"},
  };
  // A reply holds at most eight calls: the reads go in two.
  std::vector<fakes::FakeToolCall> first, second;
  for (const auto& [path, content] : files) {
    put(dir_.path / path, content);
    auto& calls = first.size() < 6 ? first : second;
    calls.push_back({"r" + path, "read_file", args({{"path", path}})});
  }
  put(dir_.path / "plain.txt", "plain keyline-77 here\n");
  second.push_back({"g", "grep_files", args({{"path", "."}, {"query", "keyline"}})});
  provider_.Enqueue(toolCalls(first));
  provider_.Enqueue(toolCalls(second));
  provider_.Enqueue(fakes::TextReply("Nothing to report."));
  auto t = task();
  assemble::Run* run = begin(t);
  ASSERT_NE(run, nullptr);
  auto req = request(run);
  req.tools = std::vector<std::string>{"read_file", "grep_files"};
  auto out = asm_->consultAssemble(ctx_, run, req);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  asm_->endAssemble(t, run);

  // The last request holds every answer once.
  ASSERT_FALSE(provider_.Requests().empty());
  std::string answers;
  auto last = provider_.Requests().back().Json();
  for (const auto& m : last.value("messages", nlohmann::json::array())) {
    if (m.value("role", "") == "tool") answers += m.value("content", "") + "\n";
  }
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto p = answers.find(what); p != std::string::npos; p = answers.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_THAT(answers, HasSubstr("plain.txt:1:plain keyline-77 here"));
  EXPECT_EQ(count("keyline-77"), 1u) << answers;
  EXPECT_EQ(count("참여 모델의 범위에 포함되지 않습니다"), files.size()) << answers;
}

TEST(AssemblePaths, RefusedFormsAndNames) {
  struct Case {
    std::string path;
    bool root_ok;
    std::string want;  // "" : accepted
  };
  const std::string rel = "작업 폴더 안의 정확한 상대 경로가 필요합니다";
  const std::string scope = "자격증명·앱 설정·Git 내부 파일은 참여 모델의 범위에 포함되지 않습니다";
  const std::vector<Case> cases = {
      {"src/a.txt", false, ""},
      {".", true, ""},
      {"", true, ""},
      {".", false, rel},
      {"/etc/passwd", false, rel},
      {"a/", false, rel},
      {"a//b", false, rel},
      {"a/../b", false, rel},
      {"a\\b", false, rel},
      {"c:x", false, rel},
      {".env.example", false, ""},
      {"config/.env.local", false, scope},
      {"keys/Server.KEY", false, scope},
      {".git/config", false, scope},
      {"home/.aws/credentials", false, scope},
      {".npmrc", false, scope},
      {"certs/client.p12", false, scope},
      {"opencode.json", false, scope},
      {".ssh/id_rsa", false, scope},
      {"deploy/.SSH/config", false, scope},
      {"tls/server.pem", false, scope},
      {"sign.PFX", false, scope},
      {".opencode/plugin/p.js", false, scope},
      {"web/opencode.jsonc", false, scope},
      {".claude/skills/x/SKILL.md", false, scope},
      {"pkg/.agents/skills/x/run.sh", false, scope},
      {".dovrik/plan.json", false, scope},
      {"AGENTS.md", false, scope},
      {"pkg/CLAUDE.md", false, scope},
      {".bashrc", false, scope},
      {".profile", false, scope},
      {".ssh/authorized_keys", false, scope},
      {".config/autostart/x.desktop", false, scope},
      {".config/systemd/user/x.service", false, scope},
      {".config/environment.d/x.conf", false, scope},
      {".local/share/applications/x.desktop", false, scope},
      {".config/dovrik/settings.json", false, scope},
      {"docs/ssh.md", false, ""},
  };
  for (const auto& c : cases) {
    auto got = AssemblePath(c.path, c.root_ok);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().message(), c.want) << c.path;
    }
  }
}

TEST(AssembleCut, KeepsWholeCharactersAndMarksTheCut) {
  std::string exact(4000, 'a');
  EXPECT_EQ(BoundedCut(exact, 4000), exact);
  std::string across = std::string(3999, 'a') + "한글";  // "한" spans bytes 3999-4001
  EXPECT_EQ(BoundedCut(across, 4000), std::string(3999, 'a') + "\n[내용 일부 생략]");
}

}  // namespace
}  // namespace dovrik::assemble
