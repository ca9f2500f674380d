/*
 * Supplies the helpers for ending a tool call: a failed Outcome, its label and a masked result
 * text. Registry::Run passes every handler's result through MaskSecrets, failed ones included.
 */
#include "tools/registry.h"

#include "base/json.h"

namespace dovrik::tools {

namespace {
constexpr std::size_t kMinSecret = 8;
}  // namespace

Outcome Failed(std::string kind, std::string detail, std::string message) {
  Outcome o;
  o.result = std::move(message);
  o.kind = std::move(kind);
  o.detail = std::move(detail);
  o.status = model::ActivityFailed;
  return o;
}

std::string toolDetail(std::string_view tool, std::string_view raw_args, std::string_view detail) {
  if (!detail.empty()) return std::string(detail);
  // Anything but an object with a non-empty string path falls through to the tool's name:
  // {"path":5} labels read_file as "read_file (failed)".
  if (auto j = base::ParseJson(raw_args); j && j->is_object()) {
    auto p = j->find("path");
    if (p != j->end() && p->is_string() && !p->get_ref<const std::string&>().empty()) {
      return p->get<std::string>() + " (failed)";
    }
  }
  return std::string(tool) + " (failed)";
}

std::string MaskSecrets(std::string_view text, const redact::SecretsSource& secrets) {
  if (!secrets) return std::string(text);
  return redact::Redact(text, redact::PrepareSecrets(secrets(), kMinSecret, /*trim=*/true));
}

}  // namespace dovrik::tools
