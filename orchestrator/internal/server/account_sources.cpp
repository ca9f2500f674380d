// The account's token source as the plan relay and the account relays see it.
#include "mirel/tokens.h"
#include "server/plan_tokens.h"

namespace dovrik::server {
namespace {

// One object behind both interfaces, so the relays share a single token source. Calls are
// forwarded, and errors pass through unchanged.
class Account : public PlanTokens, public SubscriptionSource {
 public:
  explicit Account(std::shared_ptr<mirel::TokenSource> s) : s_(std::move(s)) {}

  base::Result<std::string> Token(const base::Context& ctx) override { return s_->Token(ctx); }
  void Invalidate() override { s_->Invalidate(); }
  // Wider than NoSession: an expired session also needs a new login, but it is not the same as
  // having none.
  bool LoginRequired(const base::Error& err) const override {
    return err.Is(mirel::ErrNoSession()) || err.Is(mirel::ErrSessionExpired());
  }
  bool NoSession(const base::Error& err) const override { return err.Is(mirel::ErrNoSession()); }

  base::Result<Info> FetchSubscription(const base::Context& ctx) override {
    auto got = s_->FetchSubscription(ctx);
    if (!got) return base::Fail(got.error());
    // An absent amount or subscription becomes an explicit JSON null, so both fields are always
    // set.
    Info info{.plan = got->plan,
              .amount = got->amount ? base::OrderedJson(*got->amount) : base::OrderedJson(nullptr),
              .subscription = nullptr};
    if (got->subscription) info.subscription = *got->subscription;
    return info;
  }
  base::Result<std::string> SubscribeLink(const base::Context& ctx) override {
    return s_->SubscribeLink(ctx);
  }

 private:
  std::shared_ptr<mirel::TokenSource> s_;
};

}  // namespace

AccountSources AccountRelaySources(std::shared_ptr<mirel::TokenSource> source) {
  // Without a source both members stay empty, so callers must check them before use.
  if (!source) return {};
  auto a = std::make_shared<Account>(std::move(source));
  return {.tokens = a, .subscriptions = a};
}

}  // namespace dovrik::server
