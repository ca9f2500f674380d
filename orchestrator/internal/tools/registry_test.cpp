/*
 * Checks the registry against a sample of three tools that share one echoing handler, so the
 * result text and Env::calls show which call ran and with what arguments. Each registry test
 * builds a fresh sample, so no state passes from one to the next. The last two tests cover the
 * failure helpers without a registry.
 */
#include "tools/registry.h"

#include <gtest/gtest.h>

namespace dovrik::tools {
namespace {

struct Env {
  bool searching = false;
  std::vector<std::string> calls;
};

// The names are added out of alphabetical order on purpose: a registry that sorted them would put
// a_last first and fail the order checks. Only search has a condition; the other two leave it
// empty and so are offered to any Env.
Registry<Env> SampleRegistry() {
  Registry<Env> reg;
  auto echo = [](Env& env, const base::Context&, std::string_view args) {
    env.calls.push_back(std::string(args));
    Outcome o;
    o.result = "got " + std::string(args);
    o.status = model::ActivityDone;
    return o;
  };
  EXPECT_TRUE(reg.Add({.descriptor = {"b_first", "first", "{}"}, .run = echo}));
  EXPECT_TRUE(reg.Add({.descriptor = {"search", "search", "{}"},
                       .run = echo,
                       .offered = [](const Env& e) { return e.searching; }}));
  EXPECT_TRUE(reg.Add({.descriptor = {"a_last", "last", "{}"}, .run = echo}));
  return reg;
}

std::vector<std::string> Names(const std::vector<Descriptor>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.name);
  return out;
}

TEST(Registry, OffersInTheOrderAddedWhereTheConditionHolds) {
  auto reg = SampleRegistry();
  Env off, on{.searching = true};
  EXPECT_EQ(Names(reg.Offer(off)), (std::vector<std::string>{"b_first", "a_last"}));
  EXPECT_EQ(Names(reg.Offer(on)), (std::vector<std::string>{"b_first", "search", "a_last"}));
  // A tool is described by name whether it is offered or not.
  ASSERT_TRUE(reg.Describe("search").has_value());
  EXPECT_EQ(reg.Describe("search")->description, "search");
  EXPECT_FALSE(reg.Describe("nope").has_value());
}

TEST(Registry, RunsByNameWhetherOfferedOrNot) {
  auto reg = SampleRegistry();
  Env env;
  auto ctx = base::Context::Background();
  // The default Env does not offer search, yet the call must run. The nullptr makes an empty
  // secrets source, so MaskSecrets returns the text as it is.
  auto out = reg.Run(env, ctx, "search", R"({"q":1})", nullptr);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->result, R"(got {"q":1})");
  EXPECT_EQ(env.calls, (std::vector<std::string>{R"({"q":1})"}));
  // An unknown name must not reach a handler, and the empty name is just another unknown one.
  EXPECT_FALSE(reg.Run(env, ctx, "nope", "{}", nullptr).has_value());
  EXPECT_FALSE(reg.Run(env, ctx, "", "{}", nullptr).has_value());
}

TEST(Registry, ANameIsServedByOneToolOnly) {
  auto reg = SampleRegistry();
  // The second tool differs in description and result, so had it replaced the first, the run at
  // the end would give "other" instead of "got x".
  auto again = reg.Add({.descriptor = {"search", "other", "{}"},
                        .run = [](Env&, const base::Context&, std::string_view) {
                          return Outcome{.result = "other"};
                        }});
  EXPECT_FALSE(again);
  Env env{.searching = true};
  EXPECT_EQ(Names(reg.Offer(env)), (std::vector<std::string>{"b_first", "search", "a_last"}));
  auto ctx = base::Context::Background();
  EXPECT_EQ(reg.Run(env, ctx, "search", "x", nullptr)->result, "got x");
}

TEST(Registry, EveryResultIsMaskedOfKnownSecrets) {
  auto reg = SampleRegistry();
  Env env;
  auto ctx = base::Context::Background();
  // The three entries cover the three cases: 16 bytes is masked, 5 bytes is below the limit of 8
  // and stays, and the padded one must be trimmed first. In the text below a comma follows
  // tok-abcdefgh, so the padded form would not match.
  redact::SecretsSource secrets = [] {
    return std::vector<std::string>{"sk-live-12345678", "short", " tok-abcdefgh "};
  };
  auto out = reg.Run(env, ctx, "a_last", "key sk-live-12345678 and tok-abcdefgh, short", secrets);
  ASSERT_TRUE(out.has_value());
  // Texts under 8 bytes are ordinary words more often than secrets: they stay.
  EXPECT_EQ(out->result, "got key [가림] and [가림], short");
}

TEST(Failed, IsAFailedOutcomeWithTheBareMessage) {
  Outcome o = Failed("file-read", "a.txt (failed)", "no such file");
  EXPECT_TRUE(o.failed());
  EXPECT_EQ(o.result, "no such file");
  EXPECT_EQ(o.kind, "file-read");
  EXPECT_EQ(o.detail, "a.txt (failed)");
}

TEST(ToolDetail, LabelsAFailure) {
  // Without a detail, only a non-empty string path is used; a missing, empty or numeric one gives
  // the tool's name. The last case shows a given detail winning over the path.
  EXPECT_EQ(toolDetail("read_file", "{}", ""), "read_file (failed)");
  EXPECT_EQ(toolDetail("read_file", "not json", ""), "read_file (failed)");
  EXPECT_EQ(toolDetail("read_file", R"({"path":""})", ""), "read_file (failed)");
  EXPECT_EQ(toolDetail("read_file", R"({"path":5})", ""), "read_file (failed)");
  EXPECT_EQ(toolDetail("read_file", R"({"path":"a/b"})", ""), "a/b (failed)");
  EXPECT_EQ(toolDetail("read_file", R"({"path":"a/b"})", "d"), "d");
}

}  // namespace
}  // namespace dovrik::tools
