/*
 * Turns the account service's records into ordered JSON and back. The overloads nest: a catalog is
 * converted through its models and their rates, and the subscription info through the subscription
 * and its scheduled change. Keys are written in the order listed, and a key has to read the same
 * in both directions, because the catalog is written to a local copy that is later read back
 * through the same functions.
 */
#include "mirel/records.h"

namespace dovrik::mirel {

// After a failed check this still yields a usable object, with the current version, "unknown" and
// enforced set to false.
base::OrderedJson VersionInfo::ToJson() const {
  base::OrderedJson j;
  base::JsonOut(j)
      .Always("current", current)
      .Always("status", status)
      .OmitEmpty("target", target)
      .OmitEmpty("download_url", download_url)
      .Always("enforced", enforced);
  return j;
}

bool PlanCatalog::AllowsCode() const {
  // find instead of operator[], which would insert a false entry and does not compile on a const
  // map. The empty catalog used when nothing could be loaded has no lanes, so it allows code as
  // well.
  auto it = lanes.find("code");
  return it == lanes.end() || it->second;
}

std::vector<std::string> PlanCatalog::CodeModelIDs() const {
  std::vector<std::string> out;
  for (const auto& m : models) {
    if (m.code) out.push_back(m.id);
  }
  return out;
}

// Calls itself for the off-peak rates, which are the same type. A null pointer writes no "offpeak"
// key at all.
void to_json(base::OrderedJson& j, const PlanRates& r) {
  base::JsonOut o(j);
  o.Always("input", r.input).Always("cache_hit", r.cache_hit).Always("output", r.output);
  if (r.offpeak) {
    base::OrderedJson off;
    to_json(off, *r.offpeak);
    j["offpeak"] = std::move(off);
  }
}

void from_json(const base::OrderedJson& j, PlanRates& r) {
  // The field points to const and cannot be filled in place, so the nested rates are read into an
  // optional and then moved behind the pointer. Without off-peak rates the optional stays empty
  // and r.offpeak is left as it was.
  std::optional<PlanRates> off;
  base::JsonIn(j, "PlanRates")("input", r.input)("cache_hit", r.cache_hit)("output", r.output)(
      "offpeak", off);
  if (off) r.offpeak = std::make_shared<const PlanRates>(std::move(*off));
}

void to_json(base::OrderedJson& j, const PlanModel& m) {
  base::JsonOut(j)
      .Always("id", m.id)
      .Always("label", m.label)
      .Always("chat", m.chat)
      .Always("code", m.code)
      .Always("vision", m.vision)
      .OmitEmpty("rates", m.rates);
}

void from_json(const base::OrderedJson& j, PlanModel& m) {
  base::JsonIn(j, "PlanModel")("id", m.id)("label", m.label)("chat", m.chat)("code", m.code)(
      "vision", m.vision)("rates", m.rates);
}

void to_json(base::OrderedJson& j, const PlanCatalog& c) {
  base::JsonOut(j)
      .Always("models", c.models)
      .OmitEmpty("peak_hours_utc", c.peak_hours)
      .OmitEmpty("lanes", c.lanes);
}

void from_json(const base::OrderedJson& j, PlanCatalog& c) {
  // The key "peak_hours_utc" differs from the member's name. It must match the one written above,
  // or the hours would be lost when the kept copy is read back.
  base::JsonIn(j, "PlanCatalog")("models", c.models)("peak_hours_utc", c.peak_hours)("lanes",
                                                                                     c.lanes);
}

// Both keys are written even when empty, so a PATCH made from a profile can clear a field by
// sending "".
void to_json(base::OrderedJson& j, const Profile& p) {
  base::JsonOut(j).Always("callname", p.callname).Always("instructions", p.instructions);
}

void from_json(const base::OrderedJson& j, Profile& p) {
  base::JsonIn(j, "Profile")("callname", p.callname)("instructions", p.instructions);
}

// Reports go one way, so there is a writer and no reader.
void to_json(base::OrderedJson& j, const Report& r) {
  base::JsonOut(j)
      .Always("kind", r.kind)
      .Always("client", r.client)
      .Always("app_version", r.app_version)
      .Always("platform", r.platform)
      .Always("summary", r.summary)
      .Always("body", r.body);
}

void to_json(base::OrderedJson& j, const ReportResult& r) {
  base::JsonOut(j).Always("stored", r.stored).OmitEmpty("reason", r.reason).OmitEmpty("id", r.id);
}

void from_json(const base::OrderedJson& j, ReportResult& r) {
  base::JsonIn(j, "ReportResult")("stored", r.stored)("reason", r.reason)("id", r.id);
}

void to_json(base::OrderedJson& j, const ScheduledChange& s) {
  base::JsonOut(j).Always("plan", s.plan).Always("amount", s.amount).Always("at", s.at);
}

void from_json(const base::OrderedJson& j, ScheduledChange& s) {
  base::JsonIn(j, "ScheduledChange")("plan", s.plan)("amount", s.amount)("at", s.at);
}

// The optional fields are written even when unset and then appear as null, as in the service's own
// record. An absent card company is therefore "cardCompany": null, not a missing key.
void to_json(base::OrderedJson& j, const Subscription& s) {
  base::JsonOut(j)
      .Always("plan", s.plan)
      .Always("amount", s.amount)
      .Always("status", s.status)
      .Always("nextBillingAt", s.nextBillingAt)
      .Always("currentPeriodEnd", s.currentPeriodEnd)
      .Always("hasCard", s.hasCard)
      .Always("cardCompany", s.cardCompany)
      .Always("cardNumber", s.cardNumber)
      .Always("failureCount", s.failureCount)
      .Always("maxAttempts", s.maxAttempts)
      .Always("retryIntervalDays", s.retryIntervalDays)
      .Always("scheduled", s.scheduled);
}

void from_json(const base::OrderedJson& j, Subscription& s) {
  base::JsonIn(j, "Subscription")("plan", s.plan)("amount", s.amount)("status", s.status)(
      "nextBillingAt", s.nextBillingAt)("currentPeriodEnd", s.currentPeriodEnd)(
      "hasCard", s.hasCard)("cardCompany", s.cardCompany)("cardNumber", s.cardNumber)(
      "failureCount", s.failureCount)("maxAttempts", s.maxAttempts)(
      "retryIntervalDays", s.retryIntervalDays)("scheduled", s.scheduled);
}

// Here too an unset amount or subscription is written as null, so an account without a
// subscription keeps all three keys.
void to_json(base::OrderedJson& j, const SubscriptionInfo& s) {
  base::JsonOut(j)
      .Always("plan", s.plan)
      .Always("amount", s.amount)
      .Always("subscription", s.subscription);
}

void from_json(const base::OrderedJson& j, SubscriptionInfo& s) {
  base::JsonIn(j, "SubscriptionInfo")("plan", s.plan)("amount", s.amount)("subscription",
                                                                          s.subscription);
}

}  // namespace dovrik::mirel
