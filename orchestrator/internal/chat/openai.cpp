/*
 * Turns a chat Request into a POST to the chat/completions endpoint and the answer into an
 * Outcome. Complete chooses the plain or the streaming path, and both go through send, which
 * builds the body with openAIBody and turns a status outside 2xx into a provider error. The plain
 * path reads one JSON document; the streaming path feeds data lines to an openAIStreamState, which
 * assembles the Reply. A failure in send leaves the Outcome without a reply, while an error during
 * stream reading comes with what had arrived by then.
 */
#include "chat/openai.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/utf8.h"
#include "chat/wire.h"
#include "model/run_error.h"

namespace dovrik::chat {

namespace {

// The prefixes tell how far a call got: a plain call, a stream that could not be opened, or a
// stream that broke while being read. The tests compare them as part of whole messages.
constexpr char kPlainPrefix[] = "deepseek chat";
constexpr char kDeepSeekStreamPrefix[] = "deepseek chat stream";
constexpr char kRecvPrefix[] = "deepseek chat stream recv";
// Non-data lines in a row before the stream counts as broken.
constexpr int kEmptyMessagesLimit = 300;

// Empty fields are left out rather than sent as empty strings, so an assistant message with only
// tool calls has no "content" key. Images force the array form of "content", with the text part,
// if there is one, ahead of them.
base::Json MessageJSON(const Message& m) {
  base::Json j = base::Json::object();
  j["role"] = m.role;
  if (!m.images.empty()) {
    base::Json parts = base::Json::array();
    if (!m.content.empty()) parts.push_back({{"type", "text"}, {"text", m.content}});
    for (const auto& img : m.images) {
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", img}}}});
    }
    j["content"] = std::move(parts);
  } else if (!m.content.empty()) {
    j["content"] = m.content;
  }
  if (!m.tool_calls.empty()) {
    base::Json calls = base::Json::array();
    for (const auto& c : m.tool_calls) {
      base::Json call = {{"type", "function"}};
      if (!c.id.empty()) call["id"] = c.id;
      base::Json fn = base::Json::object();
      if (!c.name.empty()) fn["name"] = c.name;
      if (!c.args.empty()) fn["arguments"] = c.args;
      call["function"] = std::move(fn);
      calls.push_back(std::move(call));
    }
    j["tool_calls"] = std::move(calls);
  }
  if (!m.tool_call_id.empty()) j["tool_call_id"] = m.tool_call_id;
  return j;
}

// The provider's error object of a failed call, or the raw body.
ProviderError ErrorOfBody(int status, std::string status_text, const std::string& body) {
  ProviderError pe;
  pe.StatusCode = status;
  pe.Status = std::move(status_text);
  // The third argument turns parse exceptions off, so an HTML error page gives a discarded value
  // and falls through to the raw body.
  base::Json j = base::Json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object() && j.contains("error") && j["error"].is_object()) {
    // One branch is a temporary, so the conditional yields a copy, and the const reference keeps
    // that copy alive to the end of the block.
    const base::Json& m = j["error"].contains("message") ? j["error"]["message"] : base::Json();
    if (m.is_string()) {
      pe.Message = m.get<std::string>();
    } else if (m.is_array()) {
      // A list of messages is joined with commas: ["a","b"] becomes "a, b". Entries that are not
      // strings are skipped.
      std::string joined;
      for (const auto& part : m) {
        if (!part.is_string()) continue;
        if (!joined.empty()) joined += ", ";
        joined += part.get<std::string>();
      }
      pe.Message = joined;
    }
  }
  // An error object without a message says nothing; the raw body says more.
  if (pe.Message.empty()) pe.Body = body;
  return pe;
}

// Only this exact pair counts as an alias: the reply keeps the requested name in Model and the
// reported one in ReportedModel. For other pairs Model is whatever the provider reported, even if
// it differs from the request, and ReportedModel stays unset.
void ApplyRenaming(Reply& r, const std::string& requested, const std::string& reported) {
  if (requested == "deepseek-v4-flash" && reported == "deepseek-flash") {
    r.ReportedModel = reported;
    r.Model = requested;
  } else {
    r.Model = reported;
  }
}

// Values are assigned, not added, so a later usage object in a stream replaces the earlier counts.
// Without a details object, cache_hit and reasoning keep the value they had.
void ReadUsage(const base::Json& u, model::TokenUsage& usage, std::int64_t& reasoning) {
  usage.prompt = wire::Int(u, "prompt_tokens");
  usage.completion = wire::Int(u, "completion_tokens");
  if (u.contains("prompt_tokens_details") && u["prompt_tokens_details"].is_object()) {
    usage.cache_hit = wire::Int(u["prompt_tokens_details"], "cached_tokens");
  }
  if (u.contains("completion_tokens_details") && u["completion_tokens_details"].is_object()) {
    reasoning = wire::Int(u["completion_tokens_details"], "reasoning_tokens");
  }
}

}  // namespace

// The match is by prefix, so "o3-mini" and "gpt-5.5" both count.
bool usesCompletionTokenLimit(std::string_view model) {
  return model.starts_with("o1") || model.starts_with("o3") || model.starts_with("o4") ||
         model.starts_with("gpt-5");
}

base::Result<base::Json> openAIBody(const Request& req, bool stream) {
  base::Json body = base::Json::object();
  body["model"] = req.model;
  base::Json messages = base::Json::array();
  for (const auto& m : req.messages) messages.push_back(MessageJSON(m));
  body["messages"] = std::move(messages);
  // Zero or less means no limit of our own, and neither key is sent. With 500, "gpt-5.5" gets
  // max_completion_tokens and "deepseek-v4-flash" gets max_tokens.
  if (req.max_tokens > 0) {
    body[usesCompletionTokenLimit(req.model) ? "max_completion_tokens" : "max_tokens"] =
        req.max_tokens;
  }
  if (stream) {
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
  }
  // ToolChoiceNone is carried out by leaving the tools out altogether; no "tool_choice" key is
  // written.
  if (!req.tools.empty() && !req.ToolChoiceNone) {
    base::Json tools = base::Json::array();
    for (const auto& t : req.tools) {
      // The parameters arrive as JSON text and must be embedded as a value, not as a string. One
      // tool whose text does not parse fails the whole body, so nothing is sent.
      auto params = wire::RawJSON(t.parameters);
      if (!params)
        return base::Fail(
            base::Errorf("tool {} parameters: {}", base::Quote(t.name), params.error().message()));
      base::Json fn = {{"name", t.name}, {"parameters", std::move(*params)}};
      if (!t.description.empty()) fn["description"] = t.description;
      tools.push_back({{"type", "function"}, {"function", std::move(fn)}});
    }
    body["tools"] = std::move(tools);
  }
  if (!req.reasoning_effort.empty()) body["reasoning_effort"] = req.reasoning_effort;
  // Extra goes in last, so its keys override those set above: a reasoning_effort of "max" in Extra
  // beats "high" in the request.
  if (req.Extra.is_object()) {
    for (const auto& [k, v] : req.Extra.items()) body[k] = v;
  }
  return body;
}

// Trailing slashes are dropped because send appends "/chat/completions": a base ending in "/v1/"
// gives "/v1/chat/completions", without a double slash.
DeepSeekClient::DeepSeekClient(std::string api_key, std::string base_url, HTTPOptions http)
    : key_(std::move(api_key)), base_(std::move(base_url)), http_(std::move(http)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

base::Result<std::shared_ptr<DeepSeekClient>> NewDeepSeekClientWithHTTP(std::string api_key,
                                                                        std::string base_url,
                                                                        HTTPOptions http) {
  if (api_key.empty()) return base::Fail(base::Error(ErrEmptyAPIKeyText));
  return std::make_shared<DeepSeekClient>(std::move(api_key), std::move(base_url), std::move(http));
}

// Setting OnDelta is what asks for a stream; there is no separate flag.
Outcome DeepSeekClient::Complete(const base::Context& ctx, const Request& req) const {
  return req.OnDelta ? completeStream(ctx, req) : completePlain(ctx, req);
}

// On success the response is handed over with its body unread, and the caller reads it whole or
// line by line. Errors carry no prefix yet, since each caller wraps them with its own.
base::Result<std::unique_ptr<httpclient::Response>> DeepSeekClient::send(const base::Context& ctx,
                                                                         const Request& req,
                                                                         bool stream) const {
  auto body = openAIBody(req, stream);
  if (!body) return base::Fail(body.error());
  httpclient::Request hr;
  hr.method = "POST";
  hr.url = base_ + "/chat/completions";
  hr.headers = {{"Authorization", "Bearer " + key_}, {"Content-Type", "application/json"}};
  if (stream) {
    hr.headers.emplace_back("Accept", "text/event-stream");
    hr.headers.emplace_back("Cache-Control", "no-cache");
    hr.headers.emplace_back("Connection", "keep-alive");
  } else {
    hr.headers.emplace_back("Accept", "application/json");
  }
  hr.body = base::DumpPlain(*body);
  hr.limits = http_.limits.value_or(wire::DefaultLimits(stream));
  // The hook runs after the URL, headers, body and limits are set, so it can change each of them
  // before the request goes out.
  if (http_.prepare) http_.prepare(hr);
  auto resp = httpclient::Open(ctx, std::move(hr));
  if (!resp) return base::Fail(resp.error());
  int status = (*resp)->status();
  if (status < 200 || status > 299) {
    // The read is capped, and if it fails the status is still reported, just with an empty text.
    auto raw = (*resp)->ReadAtMost(wire::kErrorBodyLimit);
    std::string text = raw ? *raw : std::string();
    return base::Fail(
        humanizeAPIError(MakeProviderError(ErrorOfBody(status, (*resp)->status_text(), text))));
  }
  return resp;
}

Outcome DeepSeekClient::completePlain(const base::Context& ctx, const Request& req) const {
  auto resp = send(ctx, req, false);
  if (!resp) return {std::nullopt, base::Wrapf(resp.error(), kPlainPrefix)};
  auto body = (*resp)->ReadAll();
  if (!body) return {std::nullopt, base::Wrapf(body.error(), kPlainPrefix)};
  auto parsed = base::ParseJson(*body);
  if (!parsed) return {std::nullopt, base::Wrapf(parsed.error(), kPlainPrefix)};
  // The value is const, and nlohmann's const operator[] must not be used with a missing key, so
  // lookups by name come after a contains() check.
  const base::Json& j = *parsed;
  if (!j.is_object())
    return {std::nullopt, base::Errorf("{}: reply is not a JSON object", kPlainPrefix)};
  if (!j.contains("choices") || !j["choices"].is_array() || j["choices"].empty()) {
    return {std::nullopt, base::Errorf("{}: empty choices", kPlainPrefix)};
  }
  // Only the first choice is used. If it has no message object, the call still succeeds with empty
  // content.
  const base::Json& choice = j["choices"][0];
  Reply r;
  if (choice.is_object() && choice.contains("message") && choice["message"].is_object()) {
    const base::Json& msg = choice["message"];
    r.Content = wire::Str(msg, "content");
    if (msg.contains("tool_calls") && msg["tool_calls"].is_array()) {
      for (const auto& c : msg["tool_calls"]) {
        if (!c.is_object()) continue;
        ToolCall call;
        call.id = wire::Str(c, "id");
        if (c.contains("function") && c["function"].is_object()) {
          call.name = wire::Str(c["function"], "name");
          call.args = wire::Str(c["function"], "arguments");
        }
        r.ToolCalls.push_back(std::move(call));
      }
    }
  }
  if (choice.is_object()) r.FinishReason = wire::Str(choice, "finish_reason");
  if (j.contains("usage") && j["usage"].is_object())
    ReadUsage(j["usage"], r.Usage, r.ReasoningTokens);
  ApplyRenaming(r, req.model, wire::Str(j, "model"));
  return {std::move(r), std::nullopt};
}

// Merges one chunk into the state. Only a payload that is not a JSON object is an error; missing
// or oddly typed parts are passed over, as chunks often carry just some of the fields.
base::Status openAIStreamState::Feed(std::string_view payload) {
  base::Json j = base::Json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Fail(base::Errorf("invalid chunk: {}", base::Quote(base::CutBytes(payload, 120))));
  }
  if (std::string m = wire::Str(j, "model"); !m.empty()) model_ = std::move(m);
  // Usage must be read before the check on choices: with include_usage the protocol sends the
  // totals in a chunk whose choices array is empty.
  if (j.contains("usage") && j["usage"].is_object()) ReadUsage(j["usage"], usage_, reasoning_);
  if (!j.contains("choices") || !j["choices"].is_array() || j["choices"].empty()) return base::Ok();
  const base::Json& choice = j["choices"][0];
  if (!choice.is_object()) return base::Ok();
  // Some text "null" may stand in for a missing reason; taking it would overwrite a real one such
  // as "stop".
  if (std::string f = wire::Str(choice, "finish_reason"); !f.empty() && f != "null")
    finish_ = std::move(f);
  if (!choice.contains("delta") || !choice["delta"].is_object()) return base::Ok();
  const base::Json& delta = choice["delta"];
  if (std::string text = wire::Str(delta, "content"); !text.empty()) {
    content_ += text;
    if (on_delta_) on_delta_(text);
  }
  if (delta.contains("tool_calls") && delta["tool_calls"].is_array()) {
    for (const auto& tc : delta["tool_calls"]) {
      if (!tc.is_object()) continue;
      std::int64_t index = wire::Int(tc, "index");
      // Fragments of one call share an index, which finds the entry they belong to. order_ notes
      // an index only on first sight, so each call appears once in the reply.
      auto [it, fresh] = calls_.try_emplace(index);
      if (fresh) order_.push_back(index);
      if (std::string id = wire::Str(tc, "id"); !id.empty()) it->second.id = std::move(id);
      if (tc.contains("function") && tc["function"].is_object()) {
        const base::Json& fn = tc["function"];
        if (std::string name = wire::Str(fn, "name"); !name.empty())
          it->second.name = std::move(name);
        // Arguments arrive in pieces and are appended, "{" then "}" giving "{}", whereas a new id
        // or name replaces the old one.
        it->second.args += wire::Str(fn, "arguments");
      }
    }
  }
  return base::Ok();
}

// Builds the reply from copies and works at any point of the stream, so it serves both complete
// and partial replies. Indexes in order_ were put into calls_ by Feed, so the lookup finds an
// existing entry.
Reply openAIStreamState::Finish(const std::string& requested_model) {
  Reply r;
  r.Content = content_;
  r.Usage = usage_;
  r.FinishReason = finish_;
  r.ReasoningTokens = reasoning_;
  r.Streamed = true;
  for (auto index : order_) r.ToolCalls.push_back(calls_[index]);
  ApplyRenaming(r, requested_model, model_);
  return r;
}

Outcome DeepSeekClient::completeStream(const base::Context& ctx, const Request& req) const {
  auto resp = send(ctx, req, true);
  if (!resp) return {std::nullopt, base::Wrapf(resp.error(), kDeepSeekStreamPrefix)};
  openAIStreamState state(req.OnDelta);
  httpclient::LineReader lines(**resp, wire::kMaxStreamLine);
  // From here on errors go through this helper, which attaches the partial reply so that text
  // already passed to OnDelta is not lost.
  auto fail = [&](base::Error e) {
    return Outcome{state.Finish(req.model), base::Wrapf(humanizeAPIError(e), kRecvPrefix)};
  };
  int empty_run = 0;
  std::string skipped;  // non-data lines: a provider may send a bare JSON error this way
  while (true) {
    auto line = lines.Next();
    if (!line) return fail(line.error());
    // No line and no error means the body has ended; the checks after the loop decide whether that
    // was a proper end.
    if (!*line) break;
    std::string_view l = base::TrimSpace(**line);
    if (!l.starts_with("data:")) {
      if (skipped.size() < wire::kErrorBodyLimit) skipped.append(l);
      // Blank separators between events count too, but a data line resets the run. The 301st
      // non-data line in a row ends the stream.
      if (++empty_run > kEmptyMessagesLimit)
        return fail(base::Error("stream has sent too many empty messages"));
      continue;
    }
    empty_run = 0;
    std::string_view payload = base::TrimSpace(l.substr(5));
    if (payload == "[DONE]") return {state.Finish(req.model), std::nullopt};
    // This comes before Feed, which would accept an error object as a chunk without choices and
    // drop it silently.
    if (payload.starts_with("{\"error\":")) {
      return fail(base::Error("error, " + wire::StreamErrorMessage(payload)));
    }
    if (auto st = state.Feed(payload); !st) return fail(st.error());
  }
  // The skipped lines are joined without line breaks, so a JSON error spread over several lines
  // can still be parsed once the body has ended.
  if (!skipped.empty()) {
    base::Json j = base::Json::parse(skipped, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.contains("error")) {
      return fail(base::Error("error, " + wire::StreamErrorMessage(skipped)));
    }
  }
  // A body that stops before the end signal is a cut reply unless the model had already said
  // why it stopped.
  if (!state.HasFinish()) return fail(base::Error("stream ended before [DONE]"));
  return {state.Finish(req.model), std::nullopt};
}

}  // namespace dovrik::chat
