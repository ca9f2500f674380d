/*
 * Turns a model's catalog reasoning controls into what is sent for a level. Everything starts from
 * a catalog lookup by canonical id; the lane then filters the levels, a requested level is settled
 * against that filtered list, and a switch on the model's wire kind shapes the JSON. Chat requests
 * get one fragment for one level, while the coding agent gets an object covering every level its
 * lane offers. No state is kept between calls.
 */
#include "config/reasoning.h"

#include <algorithm>

namespace dovrik::config {

std::optional<Reasoning> reasoningOf(std::string_view model_id) {
  std::string id = CanonicalModelID(model_id);
  for (const auto& p : Catalog()) {
    for (const auto& m : p.models) {
      if (m.id == id) return m.Reasoning;
    }
  }
  return std::nullopt;
}

std::optional<ReasoningSpec> ReasoningFor(std::string_view model_id, std::string_view lane) {
  auto r = reasoningOf(model_id);
  if (!r) return std::nullopt;
  ReasoningSpec spec;
  for (const auto& level : r->Levels) {
    // Dropping a level here can also drop the model's default, so the default is settled only
    // after this loop.
    if (level == "off" && lane == "code" && r->wire == ReasoningWire::wireAnthropic) continue;
    spec.levels.push_back(level);
  }
  if (spec.levels.empty()) return std::nullopt;
  bool has_default =
      std::find(spec.levels.begin(), spec.levels.end(), r->Default) != spec.levels.end();
  // With levels off, low, high and default off, the Anthropic code lane keeps low and high, and
  // low becomes the default. The empty check above guarantees that front() has an element.
  spec.default_level = has_default ? r->Default : spec.levels.front();
  return spec;
}

std::string ResolveReasoning(std::string_view model_id, std::string_view lane,
                             std::string_view requested) {
  auto spec = ReasoningFor(model_id, lane);
  // The empty string passes straight into ChatReasoningBody, which then adds nothing to the
  // request.
  if (!spec) return "";
  if (std::find(spec->levels.begin(), spec->levels.end(), requested) != spec->levels.end()) {
    return std::string(requested);
  }
  return spec->default_level;
}

std::optional<base::Json> ChatReasoningBody(std::string_view model_id, std::string_view level) {
  auto r = reasoningOf(model_id);
  if (!r || level.empty()) return std::nullopt;
  const bool off = level == "off";
  const std::string l(level);
  using base::Json;
  switch (r->wire) {
    case ReasoningWire::wireDeepSeek:
      if (off) return Json{{"thinking", {{"type", "disabled"}}}};
      return Json{{"reasoning_effort", l}};
    case ReasoningWire::wireOpenAI:
      // The provider applies its own default when the field is absent.
      if (level == r->Default) return std::nullopt;
      return Json{{"reasoning_effort", off ? std::string("none") : l}};
    case ReasoningWire::wireAnthropic:
      if (off) return Json{{"thinking", {{"type", r->offType}}}};
      return Json{{"thinking", {{"type", "adaptive"}}}, {"output_config", {{"effort", l}}}};
    case ReasoningWire::wireGoogle:
    case ReasoningWire::wireEffort:
      return Json{{"reasoning_effort", off ? std::string("off") : l}};
    case ReasoningWire::wireQwen:
      // Only on or off survives here: low and high both send true.
      return Json{{"enable_thinking", !off}};
    case ReasoningWire::wireThinkingType:
      return Json{{"thinking", {{"type", off ? std::string("disabled") : r->onType}}}};
  }
  return std::nullopt;
}

std::optional<base::OrderedJson> OpenCodeVariants(std::string_view model_id) {
  auto r = reasoningOf(model_id);
  // The code lane has already removed "off" for Anthropic, which is why that case below has no off
  // branch.
  auto spec = ReasoningFor(model_id, "code");
  if (!r || !spec) return std::nullopt;
  using base::OrderedJson;
  OrderedJson variants = OrderedJson::object();
  for (const auto& l : spec->levels) {
    const bool off = l == "off";
    OrderedJson opts;
    switch (r->wire) {
      case ReasoningWire::wireDeepSeek:
        opts = off ? OrderedJson{{"thinking", {{"type", "disabled"}}}}
                   : OrderedJson{{"reasoningEffort", l}};
        break;
      case ReasoningWire::wireOpenAI:
        // Unlike the chat body, the default level is written out too, so each offered level has
        // its own options.
        opts = OrderedJson{{"reasoningEffort", off ? std::string("none") : l}};
        break;
      case ReasoningWire::wireAnthropic:
        opts = OrderedJson{{"effort", l}};
        break;
      case ReasoningWire::wireQwen:
        opts = OrderedJson{{"enable_thinking", !off}};
        break;
      // The agent reaches Google on its OpenAI-compatible address, as the chat lane does.
      case ReasoningWire::wireGoogle:
      case ReasoningWire::wireEffort:
        opts = OrderedJson{{"reasoningEffort", l}};
        break;
      case ReasoningWire::wireThinkingType:
        opts = OrderedJson{{"thinking", {{"type", off ? std::string("disabled") : r->onType}}}};
        break;
    }
    // Keyed by the offered name, not the wire value: for OpenAI, "off" maps to a reasoningEffort
    // of "none".
    variants[l] = std::move(opts);
  }
  return variants;
}

}  // namespace dovrik::config
