/*
 * Turns provider HTTP failures into readable errors, converts requests and model entries to and
 * from JSON, looks models up by id, and answers chat calls through a chain of clients or with a
 * fixed reply. An HTTP failure starts as a typed error from MakeProviderError and is wrapped by
 * humanizeAPIError, which keeps it in the cause chain. Failover relies on that chain: keyFailure
 * finds the status there and decides whether the next client gets the same request. Registry keeps
 * an ordered model list beside a client map, and Register changes both together.
 */
#include "chat/chat.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "model/run_error.h"

namespace dovrik::chat {

// The text is built before pe is moved into the error, since it reads pe's fields. Status 429 with
// "slow down" gives "status 429: slow down"; an empty Message leaves "status 429".
base::Error MakeProviderError(ProviderError pe) {
  std::string text = fmt::format("status {}", pe.StatusCode);
  if (!pe.Message.empty()) text += ": " + model::CleanErrorMessage(pe.Message);
  return base::Error::Typed(std::move(pe), std::move(text));
}

std::string bodyDetail(std::string_view text) {
  // The false argument turns parse exceptions off, so plain text such as "bad key" yields a
  // discarded value and takes the text path below.
  base::Json j = base::Json::parse(text, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    bool shape_ok = true;
    std::string detail, message;
    if (j.contains("detail") && !j["detail"].is_null()) {
      if (j["detail"].is_string()) {
        detail = j["detail"].get<std::string>();
      } else {
        // A "detail" of the wrong type rejects the whole object, even if "error" holds a usable
        // message; the reader then sees the full body text.
        shape_ok = false;
      }
    }
    if (shape_ok && j.contains("error") && !j["error"].is_null()) {
      const auto& err = j["error"];
      if (!err.is_object()) {
        shape_ok = false;
      } else if (err.contains("message") && !err["message"].is_null()) {
        // Indexing a const Json needs an existing key, which the contains test in the branch
        // condition guarantees.
        if (err["message"].is_string()) {
          message = err["message"].get<std::string>();
        } else {
          shape_ok = false;
        }
      }
    }
    if (shape_ok) {
      // "detail" wins over the error message when both are filled. If both are empty, the body
      // itself is shown.
      if (!detail.empty()) return model::CleanErrorMessage(detail);
      if (!message.empty()) return model::CleanErrorMessage(message);
    }
  }
  // Masking first, so that a cut never leaves the visible half of a secret.
  std::string t = model::CleanErrorMessage(text);
  if (t.empty()) return "응답 본문 없음";
  // The limit counts bytes, not characters, and applies to this fallback only.
  if (t.size() <= 200) return t;
  return std::string(base::CutBytes(t, 200)) + "…";
}

// A status of 0 means no HTTP answer is recorded, so the error passes through as it came, like one
// without a ProviderError.
base::Error humanizeAPIError(const base::Error& e) {
  const ProviderError* pe = e.As<ProviderError>();
  if (pe == nullptr || pe->StatusCode == 0) return e;
  std::string detail = bodyDetail(!pe->Message.empty() ? pe->Message : pe->Body);
  std::string msg;
  if (pe->StatusCode == 401) {
    msg = fmt::format("인증이 거절됐어요(401): {} — 미렐 로그인 상태나 API 키를 확인해 주세요",
                      detail);
  } else {
    msg = fmt::format("HTTP {}: {}", pe->StatusCode, detail);
  }
  // Keeping e as the cause lets keyFailure still read the status after the text has been replaced.
  return base::Error::WithCause(std::move(msg), e);
}

bool keyFailure(const base::Error& e) {
  const ProviderError* pe = e.As<ProviderError>();
  if (pe == nullptr) return false;
  return pe->StatusCode == 401 || pe->StatusCode == 403 || pe->StatusCode == 429;
}

namespace {

// Raw JSON text as an embedded value; text that is not JSON is kept as a JSON string rather
// than lost.
base::OrderedJson RawValue(const std::string& raw) {
  // Blank text becomes null, so the key is still written; RawText maps null back to an empty
  // string.
  if (base::TrimSpace(raw).empty()) return nullptr;
  base::OrderedJson v = base::OrderedJson::parse(raw, nullptr, false);
  if (v.is_discarded()) return raw;
  return v;
}

std::string RawText(const base::OrderedJson& j) {
  return j.is_null() ? std::string() : base::DumpPlain(j);
}

}  // namespace

void to_json(base::OrderedJson& j, const ToolCall& v) {
  base::JsonOut o(j);
  o.Always("id", v.id);
  o.Always("name", v.name);
  o.Always("args", RawValue(v.args));
}

void from_json(const base::OrderedJson& j, ToolCall& v) {
  // The member holds text while the JSON holds a value of some kind, so it is read into a
  // temporary first. If that stays null, args becomes empty.
  base::OrderedJson args;
  base::JsonIn(j, "ToolCall")("id", v.id)("name", v.name)("args", args);
  v.args = RawText(args);
}

void to_json(base::OrderedJson& j, const Tool& v) {
  base::JsonOut o(j);
  o.Always("name", v.name);
  o.Always("description", v.description);
  o.Always("parameters", RawValue(v.parameters));
}

void from_json(const base::OrderedJson& j, Tool& v) {
  base::OrderedJson params;
  base::JsonIn(j, "Tool")("name", v.name)("description", v.description)("parameters", params);
  v.parameters = RawText(params);
}

void to_json(base::OrderedJson& j, const Message& v) {
  base::JsonOut o(j);
  o.Always("role", v.role);
  o.Always("content", v.content);
  o.OmitEmpty("images", v.images);
  o.OmitEmpty("tool_calls", v.tool_calls);
  o.OmitEmpty("tool_call_id", v.tool_call_id);
}

void from_json(const base::OrderedJson& j, Message& v) {
  // Blocks is not touched here, so a Message that already had some keeps them.
  base::JsonIn(j, "Message")("role", v.role)("content", v.content)("images", v.images)(
      "tool_calls", v.tool_calls)("tool_call_id", v.tool_call_id);
}

void to_json(base::OrderedJson& j, const Request& v) {
  base::JsonOut o(j);
  o.Always("model", v.model);
  o.Always("messages", v.messages);
  o.OmitEmpty("tools", v.tools);
  o.OmitEmpty("max_tokens", v.max_tokens);
  o.OmitEmpty("reasoning_effort", v.reasoning_effort);
}

void from_json(const base::OrderedJson& j, Request& v) {
  base::JsonIn(j, "Request")("model", v.model)("messages", v.messages)("tools", v.tools)(
      "max_tokens", v.max_tokens)("reasoning_effort", v.reasoning_effort);
}

void to_json(base::OrderedJson& j, const ModelInfo& m) {
  base::JsonOut o(j);
  o.Always("id", m.id);
  o.Always("label", m.label);
  o.Always("vision", m.vision);
  o.OmitEmpty("audio", m.audio);
  o.OmitEmpty("video", m.video);
  o.OmitEmpty("context_window", m.context_window);
  o.OmitEmpty("source", m.source);
  o.OmitEmpty("provider", m.provider);
  o.OmitEmpty("unverified", m.unverified);
  // Written whenever the optional is set, whatever the spec contains.
  if (m.reasoning) o.Always("reasoning", *m.reasoning);
}

void from_json(const base::OrderedJson& j, ModelInfo& m) {
  base::JsonIn in(j, "ModelInfo");
  in("id", m.id)("label", m.label)("vision", m.vision)("audio", m.audio)("video", m.video);
  in("context_window", m.context_window)("source", m.source)("provider", m.provider);
  in("unverified", m.unverified)("reasoning", m.reasoning);
}

// Both refusals come before the first change, so the list, the map and the default id stay in
// step.
bool Registry::Register(ModelInfo info, std::shared_ptr<const Client> client) {
  if (!client || clients_.contains(info.id)) return false;
  // Tested before the push_back below, so the first accepted model becomes the default and later
  // ones leave it alone.
  if (models_.empty()) def_ = info.id;
  // Copies the id as the key before info is moved into the list on the next line.
  clients_.emplace(info.id, std::move(client));
  models_.push_back(std::move(info));
  return true;
}

// The pointer refers into models_, so a later Register may invalidate it when the vector grows.
const ModelInfo* Registry::Find(std::string_view id) const {
  for (const auto& m : models_) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

std::string Registry::LabelFor(std::string_view id) const {
  const ModelInfo* m = Find(id);
  return m ? m->label : std::string(id);
}

bool Registry::VisionFor(std::string_view id) const {
  const ModelInfo* m = Find(id);
  return m != nullptr && m->vision;
}

std::shared_ptr<const Client> Registry::ClientFor(std::string_view id) const {
  // The map's transparent comparator allows a lookup by string_view without building a string.
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

namespace {

// Nothing visible, no tokens, no tool calls: repeating the call on another key cannot duplicate
// anything the user saw or paid for.
bool ProducedNothing(const std::optional<Reply>& r) {
  if (!r) return true;
  return r->Content.empty() && r->ToolCalls.empty() && r->Usage.prompt + r->Usage.completion == 0;
}

}  // namespace

Outcome Failover::Complete(const base::Context& ctx, const Request& req) const {
  Outcome out;
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    // Each attempt overwrites out, so after several refusals the caller gets the last client's
    // error.
    out = clients_[i]->Complete(ctx, req);
    if (out.ok()) return out;
    bool last = i + 1 == clients_.size();
    // ok() was false, so out.error is set here. A cancelled context ends the loop even for a
    // refused key.
    if (last || ctx.Err() || !keyFailure(*out.error) || !ProducedNothing(out.reply)) return out;
  }
  return out;
}

// Ignores the request, including OnDelta: the text arrives only in the reply, whose Streamed flag
// stays false.
Outcome DemoClient::Complete(const base::Context&, const Request&) const {
  Reply r;
  r.Content = lost_.empty() ? std::string(DemoReplyText) : lost_ + " " + DemoReplyText;
  return Outcome{std::move(r), std::nullopt};
}

}  // namespace dovrik::chat
