// The records the account service and this module exchange: the version policy, the plan's model
// catalog, the profile, problem reports and the subscription.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace dovrik::mirel {

// The reply of /api/version.
struct VersionInfo {
  std::string current;
  std::string status;  // "ok", "unsupported" or "unknown"
  std::string target;
  std::string download_url;
  bool enforced = false;
  base::OrderedJson ToJson() const;
};

// A plan model's prices: US dollars per million tokens, with the rates outside the peak hours.
struct PlanRates {
  double input = 0;
  double cache_hit = 0;
  double output = 0;
  std::shared_ptr<const PlanRates> offpeak;
};

struct PlanModel {
  std::string id;
  std::string label;
  bool chat = false;
  bool code = false;
  bool vision = false;
  std::optional<PlanRates> rates;
};

// The plan's models, its peak hours (UTC) and which lanes it allows.
struct PlanCatalog {
  std::vector<PlanModel> models;
  std::vector<int> peak_hours;  // JSON key "peak_hours_utc"
  std::map<std::string, bool> lanes;

  // `CodeLaneAllowed`: a plan without a "code" entry allows the code lane.
  bool AllowsCode() const;
  // The ids of the models marked for code, in list order.
  std::vector<std::string> CodeModelIDs() const;
};

void to_json(base::OrderedJson& j, const PlanRates& r);
void from_json(const base::OrderedJson& j, PlanRates& r);
void to_json(base::OrderedJson& j, const PlanModel& m);
void from_json(const base::OrderedJson& j, PlanModel& m);
void to_json(base::OrderedJson& j, const PlanCatalog& c);
void from_json(const base::OrderedJson& j, PlanCatalog& c);

// The user's call name and standing instructions, kept by the account.
struct Profile {
  std::string callname;
  std::string instructions;
  bool operator==(const Profile&) const = default;
};
void to_json(base::OrderedJson& j, const Profile& p);
void from_json(const base::OrderedJson& j, Profile& p);

struct Report {
  std::string kind;
  std::string client;
  std::string app_version;
  std::string platform;
  std::string summary;
  std::string body;
};
void to_json(base::OrderedJson& j, const Report& r);

struct ReportResult {
  bool stored = false;
  std::string reason;
  std::int64_t id = 0;
};
void to_json(base::OrderedJson& j, const ReportResult& r);
void from_json(const base::OrderedJson& j, ReportResult& r);

struct ScheduledChange {
  std::string plan;
  std::int64_t amount = 0;
  std::string at;
};

// The service's own camel-case record.
struct Subscription {
  std::string plan;
  std::optional<std::int64_t> amount;
  std::string status;
  std::string nextBillingAt;
  std::optional<std::string> currentPeriodEnd;
  bool hasCard = false;
  std::optional<std::string> cardCompany;
  std::optional<std::string> cardNumber;
  std::int64_t failureCount = 0;
  std::int64_t maxAttempts = 0;
  std::int64_t retryIntervalDays = 0;
  std::optional<ScheduledChange> scheduled;
};

struct SubscriptionInfo {
  std::string plan;
  std::optional<std::int64_t> amount;
  std::optional<Subscription> subscription;
};

void to_json(base::OrderedJson& j, const ScheduledChange& s);
void from_json(const base::OrderedJson& j, ScheduledChange& s);
void to_json(base::OrderedJson& j, const Subscription& s);
void from_json(const base::OrderedJson& j, Subscription& s);
void to_json(base::OrderedJson& j, const SubscriptionInfo& s);
void from_json(const base::OrderedJson& j, SubscriptionInfo& s);

}  // namespace dovrik::mirel
