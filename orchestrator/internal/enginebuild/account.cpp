// The account's token source seen through the interfaces an engine build wires in.
#include "enginebuild/enginebuild.h"
#include "mirel/tokens.h"

namespace dovrik::enginebuild {
namespace {

// Forwards an engine build's account calls to one shared token source. The build holds the object
// as PlanTokens and finds document rendering and the plan budget by dynamic cast, so a missing
// base would silently leave that feature unwired.
class Account : public PlanTokens,
                public engine::DocRenderer,
                public engine::DocSessionAware,
                public engine::PlanBudgetSource {
 public:
  explicit Account(std::shared_ptr<mirel::TokenSource> s) : s_(std::move(s)) {}

  // The error passes through unchanged because the build's preflight matches it against the two
  // sign-in errors.
  base::Result<std::string> Token(const base::Context& ctx) override { return s_->Token(ctx); }
  PlanCatalog Catalog(const base::Context& ctx) override { return s_->Catalog(ctx); }
  base::Result<engine::RenderedDocument> RenderDocument(const base::Context& ctx,
                                                        const std::string& format,
                                                        const std::string& spec) override {
    auto doc = s_->RenderDocument(ctx, format, spec);
    if (!doc) return base::Fail(doc.error());
    return engine::RenderedDocument{.bytes = std::move(doc->bytes), .note = std::move(doc->note)};
  }
  bool HasSession() override { return s_->HasSession(); }
  base::Result<model::PlanUsageBudget> PlanUsageBudget(const base::Context& ctx) override {
    return s_->PlanUsageBudget(ctx);
  }

 private:
  std::shared_ptr<mirel::TokenSource> s_;
};

}  // namespace

std::shared_ptr<PlanTokens> AccountTokens(std::shared_ptr<mirel::TokenSource> source) {
  // Null in, null out: the build then keeps plan routing off, and Account's methods can use s_
  // unchecked.
  if (!source) return nullptr;
  return std::make_shared<Account>(std::move(source));
}

}  // namespace dovrik::enginebuild
