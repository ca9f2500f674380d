// A chat lane over the loopback fake provider in either wire format ("oa": OpenAI-compatible,
// "an": Anthropic), with a temporary work folder and a recording sink.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/anthropic.h"
#include "chat/openai.h"
#include "engine/chat_lane.h"
#include "fake_harness.h"
#include "fake_provider.h"
#include "testkit/recording_sink.h"
#include "testkit/tempdir.h"

namespace dovrik::engine::chattest {

// A gate for tests without a person to ask. It answers at once, so a run that does ask cannot
// hang: a question fails with an error, a permission request is rejected.
class RefusingGate : public HumanGate {
 public:
  Result<GateAnswer> Decide(const Context&, const std::string&, const model::HumanReason&,
                            std::int64_t) override {
    return base::Fail(base::Error("no gate"));
  }
  Result<model::HumanChoice> DecidePermission(const Context&, const std::string&,
                                              const model::PermissionRequest&) override {
    return std::string(model::ChoiceReject);
  }
};

// Decodes the payload of an entry into a T. A mismatch fails the test without stopping it, and the
// caller then goes on with whatever out holds.
template <class T>
T Payload(const model::Entry& e) {
  T out;
  EXPECT_TRUE(decode(e.payload, out)) << e.payload;
  return out;
}

// Copies the entries of one type in the order they were recorded, so an index into the result
// follows time.
inline std::vector<model::Entry> OfType(const std::vector<model::Entry>& all,
                                        std::string_view type) {
  std::vector<model::Entry> out;
  for (const auto& e : all) {
    if (e.type == type) out.push_back(e);
  }
  return out;
}

// Base of tests that run once per wire format. The provider is started in SetUp because Make needs
// its address.
class WireTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { ASSERT_TRUE(provider_.Start()); }

  // An engine with the given options on the test's work folder, or on the given one ("": none).
  std::shared_ptr<Engine> Make(Options opts = {}, std::optional<std::string> folder = {}) {
    auto reg = std::make_shared<chat::Registry>();
    std::shared_ptr<const chat::Client> client;
    // Only "oa" is compared; another parameter gets the Anthropic client.
    if (GetParam() == "oa") {
      client = *chat::NewDeepSeekClientWithHTTP("sk-test", provider_.BaseURL() + "/v1");
    } else {
      client = *chat::NewAnthropicClient("sk-test", provider_.BaseURL() + "/v1");
    }
    // Both models share one client and differ in the vision flag, so a test can pick either kind
    // by id.
    reg->Register(chat::ModelInfo{.id = "chat-model", .label = "Chat Model"}, client);
    reg->Register(chat::ModelInfo{.id = "eyes", .label = "Eyes", .vision = true}, client);
    // Each call to Make gives its engine a new sink, and sink_ then points to the latest one.
    sink_ = std::make_shared<testkit::RecordingSink>();
    std::shared_ptr<harness::Harness> hrn(fakes::NewFakeHarness().release());
    auto eng =
        Engine::New(std::move(opts), hrn, nullptr, nullptr, folder.value_or(dir_.path.string()),
                    std::make_shared<RefusingGate>(), sink_);
    eng->WithChatModels(reg);
    return eng;
  }

  fakes::FakeProvider provider_;
  testkit::TempDir dir_;
  std::shared_ptr<testkit::RecordingSink> sink_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace dovrik::engine::chattest
