/*
 * Checks RouteModels on settings built in memory: which source serves a model, what enters the
 * chat registry and the code table, and what is left when nothing has a route. The helpers build
 * settings and a plan catalog, and route() runs one build and returns its result together with the
 * log lines. The tests then look models up by id and inspect clients by type or identity; the demo
 * client is also asked for a reply. The last test covers planRateTable alone.
 */
#include "enginebuild/routing.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/opencode_config.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"

namespace dovrik::enginebuild {
namespace {

// RoutingInput wants normalised settings, so the providers go through NormalizeSettings here;
// tests change switches or the source priority on the result.
config::Settings withKeys(std::vector<config::ProviderConfig> providers) {
  config::Settings s;
  s.providers = std::move(providers);
  return config::NormalizeSettings(s);
}

// The keys all share the name "k", since the tests that use this helper look only at how many
// clients the keys give and at the source.
config::ProviderConfig provider(std::string id, std::vector<std::string> keys) {
  config::ProviderConfig p{.id = std::move(id)};
  for (auto& k : keys) p.keys.push_back({.name = "k", .key = std::move(k)});
  return p;
}

// Chat is on for each plan model built here; code decides whether the model is also meant for the
// code lane. No rates are set.
PlanModel planModel(std::string id, bool code = false) {
  return {.id = std::move(id), .label = "Plan", .chat = true, .code = code};
}

// Keeps the log beside the result, because some outcomes, such as a model left out of the code
// lane, are explained only there.
struct Routed {
  Routing r;
  std::vector<std::string> log;
};

// The settings are passed on by address. A caller's temporary, as in route(config::Settings{}),
// lives only to the end of that statement, so what the tests read from the result afterwards must
// not depend on it.
Routed route(const config::Settings& s, const PlanCatalog* plan = nullptr, bool live = false,
             const discovery::Store* disc = nullptr) {
  static const config::Config cfg;
  Routed out;
  // The log callback turns each string_view into an owned string, so the lines can still be read
  // after the call that logged them.
  out.r = RouteModels({.settings = &s,
                       .cfg = &cfg,
                       .plan = plan,
                       .discovery = disc,
                       .producer_live = live,
                       .launch_token = "launch-token",
                       .log = [&out](std::string_view l) { out.log.emplace_back(l); }});
  return out;
}

// Both a plan entry and an own key can serve deepseek-flash here, so source_priority alone
// decides: the key wins only in the "byok" case.
TEST(RouteModels, PlanOrOwnKeyByPriority) {
  PlanCatalog plan{.models = {planModel("deepseek-flash", true)}};
  struct Case {
    std::string priority;
    std::string want;
  };
  for (const auto& c :
       {Case{.priority = "", .want = "plan"}, Case{.priority = "plan", .want = "plan"},
        Case{.priority = "byok", .want = "byok"}}) {
    config::Settings s = withKeys({provider("deepseek", {"sk-own-key-1"})});
    s.source_priority = c.priority;
    auto got = route(s, &plan);
    const auto* m = got.r.registry->Find("deepseek-flash");
    ASSERT_NE(m, nullptr) << c.priority;
    EXPECT_EQ(m->source, c.want) << c.priority;
    // The other DeepSeek model is not a plan model: always the own key.
    EXPECT_EQ(got.r.registry->Find("deepseek-v4-pro")->source, "byok");
  }
}

TEST(RouteModels, SignedInWithoutOwnKeys) {
  // Three kinds of plan model: deepseek-flash is in the catalog and marked for code,
  // plan-only-model is for chat only, and plan-coder is marked for code but has no catalog
  // provider, so no "dovrik-<provider>/<model>" name can be formed for it.
  PlanCatalog plan{.models = {planModel("deepseek-flash", true), planModel("plan-only-model"),
                              planModel("plan-coder", true)}};
  auto got = route(config::Settings{}, &plan);
  // A catalog model that is not a plan model has no route.
  EXPECT_EQ(got.r.registry->Find("deepseek-v4-pro"), nullptr);
  const auto* extra = got.r.registry->Find("plan-only-model");
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra->source, "plan");
  EXPECT_EQ(got.r.registry->Find("deepseek-flash")->source, "plan");
  EXPECT_EQ(got.r.code_table.at("deepseek-flash"), "dovrik-deepseek/deepseek-flash");
  // A plan code model the catalog does not list stays out of the code lane, and says so.
  EXPECT_FALSE(got.r.code_table.contains("plan-coder"));
  EXPECT_NE(std::find(got.log.begin(), got.log.end(),
                      "plan 모델 plan-coder: 카탈로그에 프로바이더가 없어 code 레인 미노출"),
            got.log.end());
  // The summary is the first line logged and gives the ids in sorted order, not in plan order:
  // plan-coder comes before plan-only-model although it was added last.
  EXPECT_EQ(got.log.front(), "plan 모델 3개: deepseek-flash, plan-coder, plan-only-model");
}

TEST(RouteModels, PlanModelSwitchedOffStillListed) {
  PlanCatalog plan{.models = {planModel("deepseek-v4-pro")}};
  config::Settings s;
  // The switch does not take a plan model out of the registry; it is still found, with the plan as
  // its source.
  s.enabled_models["deepseek-v4-pro"] = false;
  auto got = route(s, &plan);
  const auto* m = got.r.registry->Find("deepseek-v4-pro");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->source, "plan");
}

TEST(RouteModels, OwnKeysFollowSwitchesAndDefaults) {
  // The same settings are routed before and after the switch below, so the difference between the
  // two results comes from that switch alone.
  config::Settings s = withKeys({provider("openai", {"sk-openai-key"})});
  // OpenAI models are off by default; one switched on joins chat and code.
  EXPECT_TRUE(route(s).r.code_list.empty());
  s.enabled_models["gpt-5-mini"] = true;
  auto got = route(s);
  // Asserted rather than expected, because models()[0] below needs at least one entry.
  ASSERT_EQ(got.r.registry->models().size(), 1u);
  EXPECT_EQ(got.r.registry->DefaultID(), "gpt-5-mini");
  EXPECT_EQ(got.r.registry->models()[0].source, "byok");
  EXPECT_EQ(got.r.registry->models()[0].provider, "openai");
  ASSERT_TRUE(got.r.registry->models()[0].reasoning.has_value());
  // The producer model is not a code model here: the first code model is the default.
  EXPECT_EQ(got.r.code_default, "gpt-5-mini");
  EXPECT_EQ(got.r.code_table.at("gpt-5-mini"), "dovrik-openai/gpt-5-mini");
}

// Only keys that give a client count towards the failover. Both cases list two keys, but the
// second ends with one plain client and no wrapper around it.
TEST(RouteModels, KeysOfOneProviderShareAFailover) {
  struct Case {
    std::vector<std::string> keys;
    bool failover;
  };
  for (const auto& c : {Case{.keys = {"sk-first-key", "sk-second-key"}, .failover = true},
                        Case{.keys = {"sk-first-key", ""}, .failover = false}}) {
    config::Settings s = withKeys({provider("deepseek", c.keys)});
    auto got = route(s);
    auto client = got.r.registry->ClientFor("deepseek-flash");
    ASSERT_NE(client, nullptr);
    // The cast gives null for a client of another type, so comparing it with null tells whether
    // the keys were wrapped in a Failover.
    EXPECT_EQ(dynamic_cast<const chat::Failover*>(client.get()) != nullptr, c.failover)
        << c.keys.size();
    // One client serves all of the provider's models.
    EXPECT_EQ(got.r.registry->ClientFor("deepseek-v4-pro"), client);
  }
}

// With neither plan nor key the registry is not left empty. It holds one demo entry under the real
// id deepseek-flash, so DefaultID still names a model that can be found, and only the label and
// source show that it is a demo.
TEST(RouteModels, NoRouteGivesTheDemoModel) {
  auto got = route(config::Settings{});
  ASSERT_EQ(got.r.registry->models().size(), 1u);
  const auto& m = got.r.registry->models()[0];
  EXPECT_EQ(m.id, "deepseek-flash");
  EXPECT_EQ(m.label, "DeepSeek V4.1 Flash (demo)");
  EXPECT_EQ(m.source, "demo");
  EXPECT_EQ(got.r.registry->DefaultID(), "deepseek-flash");
  EXPECT_NE(
      dynamic_cast<const chat::DemoClient*>(got.r.registry->ClientFor("deepseek-flash").get()),
      nullptr);
  // No code models: the default stays the producer model.
  EXPECT_TRUE(got.r.code_list.empty());
  EXPECT_EQ(got.r.code_default, "deepseek-flash");
}

// A stored key that could not be opened (the data key was lost) is why there is no model: the
// demo's answer says so first, naming the key, before its usual text.
TEST(RouteModels, TheDemoAnswerAfterALostKeySaysTheKeyWasLost) {
  config::Settings s;
  // kept_sealed holds the sealed text of a key that could not be opened. The provider has no other
  // key, so no client can be built and deepseek-flash falls back to the demo.
  s.providers = std::vector<config::ProviderConfig>{
      {.id = "deepseek", .keys = {{.name = "기본 키", .key = "", .kept_sealed = "enc:v1:AAAA"}}}};
  auto got = route(s);
  auto client = got.r.registry->ClientFor("deepseek-flash");
  ASSERT_NE(dynamic_cast<const chat::DemoClient*>(client.get()), nullptr);
  auto out = client->Complete(base::Context::Background(), chat::Request{});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.reply->Content,
            "저장된 자격증명 1건을 풀 수 없어 비웠어요(데이터 키 secret.key가 바뀌었거나 "
            "손상됐어요) — 다시 넣거나 로그인해 주세요: DeepSeek 키 '기본 키'. " +
                std::string(chat::DemoReplyText));
  // Nothing lost: the usual text alone.
  auto plain = route(config::Settings{}).r.registry->ClientFor("deepseek-flash");
  EXPECT_EQ(plain->Complete(base::Context::Background(), chat::Request{}).reply->Content,
            chat::DemoReplyText);
}

// Both runs use the same settings and key; only producer_live differs.
TEST(RouteModels, SubAgentsOnlyWhenTheAgentIsLive) {
  config::Settings s = withKeys({provider("deepseek", {"sk-own-key-1"})});
  auto idle = route(s, nullptr, /*live=*/false);
  EXPECT_TRUE(idle.r.subs.empty());
  EXPECT_TRUE(idle.r.sub_models.empty());
  EXPECT_FALSE(idle.r.sub_background);

  auto live = route(s, nullptr, /*live=*/true);
  EXPECT_TRUE(live.r.sub_background);
  // The expected list comes from config::SubAgents instead of fixed names, so the test follows
  // changes to that list. It checks that RouteModels keeps its order, with subs[i] and
  // sub_models[i] describing the same sub-agent.
  auto want = config::SubAgents(config::Config{}.ServerAddr, {}, s);
  ASSERT_EQ(live.r.subs.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(live.r.subs[i].Name, want[i].Name);
    EXPECT_EQ(live.r.sub_models[i].id, want[i].ModelID);
  }
}

TEST(RouteModels, DiscoveredModelsOnlyWhenSwitchedOn) {
  testkit::TempDir dir;
  // Written before Load, which reads it from the store's directory. deepseek-flash is also a
  // catalog model, while ds-extra is known only through this file.
  testkit::WriteFile(dir.path / "model-discovery.json", R"({"providers":{"deepseek":{
    "status":"ok","checked_at":"2026-12-01T00:00:00Z","ids":["deepseek-flash","ds-extra"],
    "models":[{"id":"deepseek-flash"},{"id":"ds-extra","context_window":64000}]}}})");
  discovery::Store store(dir.path);
  store.Load();

  config::Settings s = withKeys({provider("deepseek", {"sk-own-key-1"})});
  EXPECT_EQ(route(s, nullptr, false, &store).r.registry->Find("ds-extra"), nullptr);

  // Once switched on, ds-extra takes its context window of 64000 from the file and its own id as
  // label. It is marked unverified and stays out of the code lane.
  s.enabled_models["ds-extra"] = true;
  auto got = route(s, nullptr, false, &store);
  const auto* m = got.r.registry->Find("ds-extra");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->unverified);
  EXPECT_EQ(m->source, "byok");
  EXPECT_EQ(m->label, "ds-extra");
  EXPECT_EQ(m->context_window, 64000);
  EXPECT_FALSE(got.r.code_table.contains("ds-extra"));

  // Without the provider's key nothing is offered.
  config::Settings keyless;
  // The switch stays on, so the missing key is the only reason left for the model to be absent.
  keyless.enabled_models["ds-extra"] = true;
  EXPECT_EQ(route(keyless, nullptr, false, &store).r.registry->Find("ds-extra"), nullptr);
}

TEST(PlanRates, OffpeakConvertedAndUnpricedLeftOut) {
  // Off-peak rates have the same type as the normal ones and hang from them by pointer: the model
  // costs 1 / 0.2 / 2 normally and 0.5 / 0.1 / 1 off-peak.
  auto off = std::make_shared<PlanRates>(PlanRates{.input = 0.5, .cache_hit = 0.1, .output = 1});
  std::vector<PlanModel> models{
      {.id = "priced",
       .rates = PlanRates{.input = 1, .cache_hit = 0.2, .output = 2, .offpeak = off}},
      {.id = "free"}};
  auto table = planRateTable(models);
  // The model without rates gets no row at all instead of a row of zeros, so a missing id in the
  // table means that no price is known.
  ASSERT_EQ(table.size(), 1u);
  const auto& t = table.at("priced");
  EXPECT_DOUBLE_EQ(t.Input, 1);
  EXPECT_DOUBLE_EQ(t.Output, 2);
  ASSERT_TRUE(t.Offpeak.has_value());
  EXPECT_DOUBLE_EQ(t.Offpeak->Input, 0.5);
  EXPECT_DOUBLE_EQ(t.Offpeak->CacheHit, 0.1);
}

}  // namespace
}  // namespace dovrik::enginebuild
