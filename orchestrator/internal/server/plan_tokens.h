// What the plan relay and the account relays need of the account: access tokens, and the
// subscription calls. The process's one token source stands behind these; tests put their own.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace dovrik::mirel {
class TokenSource;
}  // namespace dovrik::mirel

namespace dovrik::server {

// `PlanTokens`: the account's access tokens.
class PlanTokens {
 public:
  virtual ~PlanTokens() = default;
  // A usable access token, or why there is none.
  virtual base::Result<std::string> Token(const base::Context& ctx) = 0;
  // Drops the cached token after the service refused it.
  virtual void Invalidate() = 0;
  // Whether err says nobody is signed in or the stored session was refused: only these ask the
  // user to sign in again; an unreachable service does not.
  virtual bool LoginRequired(const base::Error& err) const = 0;
  // Whether err says nobody is signed in (as opposed to a refused session).
  virtual bool NoSession(const base::Error& err) const = 0;
};

// `subscriptionSource`: the account's subscription and its billing-management link.
class SubscriptionSource {
 public:
  virtual ~SubscriptionSource() = default;
  struct Info {
    std::string plan;
    base::OrderedJson amount;        // integer or null
    base::OrderedJson subscription;  // the service's record, or null
  };
  virtual base::Result<Info> FetchSubscription(const base::Context& ctx) = 0;
  virtual base::Result<std::string> SubscribeLink(const base::Context& ctx) = 0;
};

// The account's one token source behind both; none for a null source.
struct AccountSources {
  std::shared_ptr<PlanTokens> tokens;
  std::shared_ptr<SubscriptionSource> subscriptions;
};
AccountSources AccountRelaySources(std::shared_ptr<mirel::TokenSource> source);

}  // namespace dovrik::server
