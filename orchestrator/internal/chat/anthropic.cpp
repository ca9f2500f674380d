/*
 * Turns a chat request into a Messages API call and the answer, plain or streamed, back into a
 * Reply. Complete builds the body with anthropicBody, posts it, and then either decodes one JSON
 * object or feeds the data lines of the event stream to anthropicStreamState. The stream state
 * collects blocks by index, and Finish assembles a reply from whatever has been fed, so a stream
 * that fails midway still returns its text. Both paths also return content blocks as JSON text,
 * which anthropicBody sends back in place of the plain text and tool calls on a later request.
 */
#include "chat/anthropic.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "chat/wire.h"

namespace dovrik::chat {

namespace {

constexpr char kPrefix[] = "anthropic chat";
constexpr char kAnthropicStreamPrefix[] = "anthropic chat stream";

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

struct Turn {
  std::string role;
  base::Json blocks = base::Json::array();
};

// Appends to the last turn when the role is the same, so the roles in turns alternate. Tool
// results are added under the user role, so two results in a row share one user turn. An empty
// array adds no turn at all.
void AddBlocks(std::vector<Turn>& turns, const std::string& role, base::Json blocks) {
  if (blocks.empty()) return;
  if (!turns.empty() && turns.back().role == role) {
    for (auto& b : blocks) turns.back().blocks.push_back(std::move(b));
    return;
  }
  turns.push_back(Turn{role, std::move(blocks)});
}

// A reason not listed here passes through unchanged, and an empty one stays empty.
std::string FinishOf(const std::string& stop) {
  if (stop == "end_turn" || stop == "stop_sequence") return "stop";
  if (stop == "tool_use") return "tool_calls";
  if (stop == "max_tokens" || stop == "model_context_window_exceeded") return "length";
  if (stop == "refusal") return "content_filter";
  return stop;
}

// The API counts fresh, cache-read and cache-written input apart, so the input total is their sum:
// 300 + 600 + 100 gives 1000, with the 600 reported again as the read part.
model::TokenUsage UsageOf(std::int64_t input, std::int64_t output, std::int64_t read,
                          std::int64_t write) {
  return model::TokenUsage{input + read + write, output, read};
}

}  // namespace

// Parses only to test the syntax and returns the original text, so spacing and key order stay as
// the model wrote them.
std::string toolArgs(std::string_view args) {
  if (Blank(args)) return "{}";
  // With exceptions turned off, bad JSON gives a discarded value instead of a throw.
  base::Json j = base::Json::parse(args, nullptr, false);
  if (j.is_discarded()) return "{}";
  return std::string(args);
}

// For "data:image/png;base64,iVBO" the part before the comma is "image/png;base64"; cutting the
// marker leaves the media type "image/png", and "iVBO" becomes the data. The data is passed on
// without being decoded.
base::Json anthropicImage(std::string_view ref) {
  if (ref.starts_with("data:")) {
    std::string_view rest = ref.substr(5);
    auto comma = rest.find(',');
    if (comma == std::string_view::npos) return nullptr;
    std::string_view meta = rest.substr(0, comma);
    if (!meta.ends_with(";base64")) return nullptr;
    // 7 is the length of ";base64".
    std::string_view media = meta.substr(0, meta.size() - 7);
    if (media.empty()) return nullptr;
    return {
        {"type", "image"},
        {"source", {{"type", "base64"}, {"media_type", media}, {"data", rest.substr(comma + 1)}}}};
  }
  if (ref.starts_with("https://") || ref.starts_with("http://")) {
    return {{"type", "image"}, {"source", {{"type", "url"}, {"url", ref}}}};
  }
  return nullptr;
}

// System messages are lifted out from wherever they stand and joined into one text with blank
// lines between them; the other messages become turns through AddBlocks. Besides a wrong first
// turn, a tool whose parameters are not valid JSON makes the whole body fail, with the tool's name
// in the error.
base::Result<base::Json> anthropicBody(const Request& req, bool stream) {
  std::vector<std::string> system;
  std::vector<Turn> turns;
  for (const auto& m : req.messages) {
    if (m.role == RoleSystem) {
      if (!Blank(m.content)) system.push_back(m.content);
    } else if (m.role == RoleUser) {
      base::Json blocks = base::Json::array();
      for (const auto& img : m.images) {
        // References that give no block are left out; a user message with nothing else usable then
        // adds no turn.
        base::Json b = anthropicImage(img);
        if (!b.is_null()) blocks.push_back(std::move(b));
      }
      if (!Blank(m.content)) blocks.push_back({{"type", "text"}, {"text", m.content}});
      AddBlocks(turns, RoleUser, std::move(blocks));
    } else if (m.role == RoleTool) {
      // The id ties the result to the call it answers. Blank output is sent as a fixed text so
      // that the block still has content.
      base::Json block = {{"type", "tool_result"},
                          {"tool_use_id", m.tool_call_id},
                          {"content", Blank(m.content) ? std::string("(no output)") : m.content}};
      AddBlocks(turns, RoleUser, base::Json::array({std::move(block)}));
    } else if (m.role == RoleAssistant) {
      base::Json blocks = base::Json::array();
      // Stored blocks take the place of content and tool_calls; sending both would repeat the text
      // and the calls. A stored block that does not parse is dropped.
      if (!m.Blocks.empty()) {
        for (const auto& raw : m.Blocks) {
          base::Json b = base::Json::parse(raw, nullptr, false);
          if (!b.is_discarded()) blocks.push_back(std::move(b));
        }
      } else {
        if (!Blank(m.content)) blocks.push_back({{"type", "text"}, {"text", m.content}});
        for (const auto& c : m.tool_calls) {
          blocks.push_back({{"type", "tool_use"},
                            {"id", c.id},
                            {"name", c.name},
                            {"input", base::Json::parse(toolArgs(c.args), nullptr, false)}});
        }
      }
      AddBlocks(turns, RoleAssistant, std::move(blocks));
    }
  }
  // This runs after empty messages have been dropped, so a first user message without usable
  // content does not count as the opening turn.
  if (turns.empty() || turns.front().role != RoleUser) {
    return base::Fail(base::Error("conversation must start with a user turn"));
  }
  base::Json body = base::Json::object();
  body["model"] = req.model;
  // A limit below 1 means none was set; the default is then 64000 for a stream and 16000 for a
  // plain reply.
  body["max_tokens"] = req.max_tokens >= 1 ? req.max_tokens : (stream ? 64000 : 16000);
  base::Json messages = base::Json::array();
  for (auto& t : turns) messages.push_back({{"role", t.role}, {"content", std::move(t.blocks)}});
  body["messages"] = std::move(messages);
  if (!system.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < system.size(); ++i) {
      if (i > 0) joined += "\n\n";
      joined += system[i];
    }
    body["system"] = joined;
  }
  if (stream) body["stream"] = true;
  if (!req.tools.empty()) {
    base::Json tools = base::Json::array();
    for (const auto& t : req.tools) {
      base::Json schema;
      // A tool without parameters still gets a schema: an object with no properties.
      if (Blank(t.parameters)) {
        schema = {{"type", "object"}, {"properties", base::Json::object()}};
      } else {
        auto parsed = base::ParseJson(t.parameters);
        if (!parsed) return base::Fail(base::Wrapf(parsed.error(), "tool {} parameters", t.name));
        schema = std::move(*parsed);
      }
      tools.push_back(
          {{"name", t.name}, {"description", t.description}, {"input_schema", std::move(schema)}});
    }
    body["tools"] = std::move(tools);
    // Set inside the tools branch, so the choice is not sent when the request has no tools.
    if (req.ToolChoiceNone) body["tool_choice"] = {{"type", "none"}};
  }
  // Runs last, so a key in Extra replaces the value built above under the same name.
  if (req.Extra.is_object()) {
    for (const auto& [k, v] : req.Extra.items()) body[k] = v;
  }
  return body;
}

// Trailing slashes are removed so that adding "/messages" gives exactly one: a base ending in
// "/v1/" leads to "/v1/messages".
AnthropicClient::AnthropicClient(std::string api_key, std::string base_url, HTTPOptions options)
    : apiKey(std::move(api_key)), baseURL(std::move(base_url)), http(std::move(options)) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
}

base::Result<std::shared_ptr<AnthropicClient>> NewAnthropicClient(std::string api_key,
                                                                  std::string base_url,
                                                                  HTTPOptions options) {
  if (api_key.empty()) return base::Fail(base::Error(ErrEmptyAPIKeyText));
  return std::make_shared<AnthropicClient>(std::move(api_key), std::move(base_url),
                                           std::move(options));
}

// Applies one event to the state. Event types not handled here are accepted without effect, and so
// is a delta for an index that no start event has opened.
base::Status anthropicStreamState::Feed(std::string_view payload) {
  base::Json ev = base::Json::parse(payload, nullptr, false);
  if (ev.is_discarded()) {
    // The quoted payload is cut to 120 bytes at a character boundary to keep the message short.
    return base::Fail(base::Errorf("invalid event: {}", std::string(base::CutBytes(payload, 120))));
  }
  std::string type = wire::Str(ev, "type");
  if (type == "message_start") {
    const base::Json& msg = ev.contains("message") ? ev["message"] : base::Json();
    model_ = wire::Str(msg, "model");
    if (msg.is_object() && msg.contains("usage")) {
      const base::Json& u = msg["usage"];
      input_ = wire::Int(u, "input_tokens");
      output_ = wire::Int(u, "output_tokens");
      cache_read_ = wire::Int(u, "cache_read_input_tokens");
      cache_write_ = wire::Int(u, "cache_creation_input_tokens");
    }
  } else if (type == "content_block_start") {
    std::int64_t index = wire::Int(ev, "index");
    const base::Json& cb = ev.contains("content_block") ? ev["content_block"] : base::Json();
    block b;
    b.kind = wire::Str(cb, "type");
    b.id = wire::Str(cb, "id");
    b.name = wire::Str(cb, "name");
    b.data = wire::Str(cb, "data");
    std::string text = wire::Str(cb, "text");
    // An index enters order_ once, at its first start event, so Finish lists blocks in order of
    // arrival. A repeated start replaces the block but keeps its place.
    if (!blocks_.contains(index)) order_.push_back(index);
    blocks_[index] = std::move(b);
    // Text in the start event is stored and passed on like a delta: "He" here and "llo" in the
    // next delta make "Hello" both in the reply and for the callback.
    if (!text.empty()) {
      blocks_[index].text += text;
      if (on_delta_) on_delta_(text);
    }
  } else if (type == "content_block_delta") {
    auto it = blocks_.find(wire::Int(ev, "index"));
    if (it == blocks_.end()) return base::Ok();
    const base::Json& d = ev.contains("delta") ? ev["delta"] : base::Json();
    std::string dt = wire::Str(d, "type");
    if (dt == "text_delta") {
      std::string text = wire::Str(d, "text");
      it->second.text += text;
      if (!text.empty() && on_delta_) on_delta_(text);
    } else if (dt == "thinking_delta") {
      it->second.thinking += wire::Str(d, "thinking");
    } else if (dt == "signature_delta") {
      it->second.signature += wire::Str(d, "signature");
    } else if (dt == "input_json_delta") {
      // The arguments arrive as pieces of JSON text that need not be valid alone, so they are only
      // joined here and parsed in Finish.
      it->second.input += wire::Str(d, "partial_json");
    }
  } else if (type == "message_delta") {
    const base::Json& d = ev.contains("delta") ? ev["delta"] : base::Json();
    if (std::string stop = wire::Str(d, "stop_reason"); !stop.empty())
      stop_reason_ = std::move(stop);
    if (ev.contains("usage") && ev["usage"].is_object()) {
      const base::Json& u = ev["usage"];
      // The output count replaces the earlier one and is not added to it: 1 at the start and 9
      // here give 9.
      output_ = wire::Int(u, "output_tokens");
      // The input counts change only when the new value is positive, so a delta that reports 0
      // keeps the figure from message_start.
      if (auto v = wire::Int(u, "input_tokens"); v > 0) input_ = v;
      if (auto v = wire::Int(u, "cache_read_input_tokens"); v > 0) cache_read_ = v;
      if (auto v = wire::Int(u, "cache_creation_input_tokens"); v > 0) cache_write_ = v;
    }
  } else if (type == "message_stop") {
    stopped_ = true;
  } else if (type == "error") {
    const base::Json& e = ev.contains("error") ? ev["error"] : base::Json();
    // The state gathered so far is left as it is, so Finish can still be called after this error.
    return base::Fail(base::Errorf("{}: {}", wire::Str(e, "type"),
                                   model::CleanErrorMessage(wire::Str(e, "message"))));
  }
  return base::Ok();
}

// Changes no state, so it serves a whole stream and a cut one alike. After a cut, tool arguments
// that are not yet complete JSON become "{}", and the finish reason is empty if none had arrived.
Reply anthropicStreamState::Finish(const std::string& requested_model) const {
  Reply r;
  for (auto index : order_) {
    const block& b = blocks_.at(index);
    base::OrderedJson out;
    if (b.kind == "text") {
      r.Content += b.text;
      out = {{"type", "text"}, {"text", b.text}};
    } else if (b.kind == "thinking") {
      out = {{"type", "thinking"}, {"thinking", b.thinking}, {"signature", b.signature}};
    } else if (b.kind == "redacted_thinking") {
      out = {{"type", "redacted_thinking"}, {"data", b.data}};
    } else if (b.kind == "tool_use") {
      std::string args = toolArgs(b.input);
      r.ToolCalls.push_back(ToolCall{b.id, b.name, args});
      out = {{"type", "tool_use"},
             {"id", b.id},
             {"name", b.name},
             {"input", base::OrderedJson::parse(args, nullptr, false)}};
    } else {
      // Blocks of other kinds appear neither in the content nor in Blocks.
      continue;
    }
    r.Blocks.push_back(base::DumpPlain(out));
  }
  r.Usage = UsageOf(input_, output_, cache_read_, cache_write_);
  r.FinishReason = FinishOf(stop_reason_);
  r.Model = model_.empty() ? requested_model : model_;
  r.Streamed = true;
  return r;
}

// Streams exactly when the request has an OnDelta callback. A failure before the stream is read,
// or in a plain reply, returns an error alone; once streaming has begun, the error comes together
// with the partial reply.
Outcome AnthropicClient::Complete(const base::Context& ctx, const Request& req) const {
  bool stream = static_cast<bool>(req.OnDelta);
  auto body = anthropicBody(req, stream);
  if (!body) return {std::nullopt, base::Wrapf(body.error(), kPrefix)};
  httpclient::Request hr;
  hr.method = "POST";
  hr.url = baseURL + "/messages";
  hr.headers = {{"Content-Type", "application/json"},
                {"x-api-key", apiKey},
                {"anthropic-version", "2023-06-01"}};
  if (stream) hr.headers.emplace_back("Accept", "text/event-stream");
  hr.body = base::DumpPlain(*body);
  // Limits given in the options take the place of the defaults, but the redirect setting below
  // applies to both.
  hr.limits = http.limits.value_or(wire::DefaultLimits(stream));
  // The key rides in a header of its own, which a redirect to another host would carry along.
  hr.limits.follow_redirects = false;
  // Called once method, headers, body and limits are set and before hr is moved away, so the hook
  // is handed the finished request.
  if (http.prepare) http.prepare(hr);
  auto resp = httpclient::Open(ctx, std::move(hr));
  if (!resp) return {std::nullopt, base::Wrapf(resp.error(), kPrefix)};
  int status = (*resp)->status();
  // Only 200 counts as success; 201 is reported as an error too. The error body is read up to a
  // limit, and if that read fails the error carries the status with an empty body.
  if (status != 200) {
    auto raw = (*resp)->ReadAtMost(wire::kErrorBodyLimit);
    ProviderError pe;
    pe.StatusCode = status;
    pe.Status = (*resp)->status_text();
    pe.Body = raw ? *raw : std::string();
    return {std::nullopt, base::Wrapf(humanizeAPIError(MakeProviderError(std::move(pe))), kPrefix)};
  }

  if (!stream) {
    auto text = (*resp)->ReadAll();
    if (!text) return {std::nullopt, base::Wrapf(text.error(), kPrefix)};
    auto parsed = base::ParseOrderedJson(*text);
    if (!parsed || !parsed->is_object()) {
      // A list or a number is valid JSON but no reply. It needs a cause of its own, because parsed
      // holds an error only when parsing failed.
      base::Error cause = parsed ? base::Error("reply is not a JSON object") : parsed.error();
      return {std::nullopt, base::Wrapf(cause, "{}: decode", kPrefix)};
    }
    const base::OrderedJson& j = *parsed;
    Reply r;
    // A missing key or a value of another type reads as an empty string, or as 0 in num, so an
    // incomplete reply does not fail to decode.
    auto str = [](const base::OrderedJson& o, const char* k) {
      return o.is_object() && o.contains(k) && o[k].is_string() ? o[k].get<std::string>()
                                                                : std::string();
    };
    auto num = [](const base::OrderedJson& o, const char* k) -> std::int64_t {
      return o.is_object() && o.contains(k) && o[k].is_number() ? o[k].get<std::int64_t>() : 0;
    };
    r.Model = str(j, "model");
    r.FinishReason = FinishOf(str(j, "stop_reason"));
    if (j.contains("content") && j["content"].is_array()) {
      for (const auto& block : j["content"]) {
        // Each block is kept whatever its type, so that it can be sent back later; only text and
        // tool_use also feed the content and the tool calls.
        r.Blocks.push_back(base::DumpPlain(block));
        std::string type = str(block, "type");
        if (type == "text") {
          r.Content += str(block, "text");
        } else if (type == "tool_use") {
          // A missing input gives an empty string, which toolArgs turns into "{}".
          std::string args =
              block.contains("input") ? base::DumpPlain(block["input"]) : std::string();
          r.ToolCalls.push_back(ToolCall{str(block, "id"), str(block, "name"), toolArgs(args)});
        }
      }
    }
    if (j.contains("usage")) {
      const auto& u = j["usage"];
      r.Usage = UsageOf(num(u, "input_tokens"), num(u, "output_tokens"),
                        num(u, "cache_read_input_tokens"), num(u, "cache_creation_input_tokens"));
    }
    return {std::move(r), std::nullopt};
  }

  anthropicStreamState state(req.OnDelta);
  httpclient::LineReader lines(**resp, wire::kMaxStreamLine);
  // Pairs the error with a reply built from the events fed so far, so the caller keeps the text
  // already streamed.
  auto fail = [&](const base::Error& e) {
    return Outcome{state.Finish(req.model), base::Wrapf(e, kAnthropicStreamPrefix)};
  };
  while (true) {
    // Next has three outcomes: an error, no line at the end of the body, or a line to handle.
    auto line = lines.Next();
    if (!line) return fail(line.error());
    if (!*line) break;
    std::string_view l = **line;
    // The other lines of the event stream can be skipped because the JSON payload names its own
    // event type.
    if (!l.starts_with("data:")) continue;
    std::string_view payload = base::TrimSpace(l.substr(5));
    if (payload.empty()) continue;
    if (auto st = state.Feed(payload); !st) return fail(st.error());
  }
  // A body that stops before the end event is a cut reply unless the model had already said why
  // it stopped.
  if (!state.Stopped() && !state.HasStopReason())
    return fail(base::Error("stream ended before message_stop"));
  return {state.Finish(req.model), std::nullopt};
}

}  // namespace dovrik::chat
