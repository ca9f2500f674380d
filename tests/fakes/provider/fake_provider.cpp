/*
 * Answers chat, message and model-list requests over loopback HTTP in OpenAI and Anthropic wire
 * shapes, playing back steps that a test scripted. A model request is recorded, Pick chooses a
 * step for it, and Respond renders that step as one body or as a series of pieces with optional
 * delays. List requests run beside this with their own queue, handler and record, and fall back to
 * a paged list built from the configured models. Tests script it through the setters or, over
 * HTTP, through the /_fake routes, which turn JSON into steps with StepFromJson. Server threads
 * and the test share the scripts and records under one mutex, and new records wake the waiting
 * methods.
 */
#include "fake_provider.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>

#include "testkit/loopback_server.h"

namespace dovrik::fakes {

using nlohmann::json;

namespace {

// Changes ASCII letters only, so the result does not depend on the locale. Header names go through
// it both when stored and when looked up.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The size test comes first because the subtraction would wrap around for a string shorter than
// the tail.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A real provider's JSON strings never hold half a character, so a piece grows to the end of the
// character it would cut.
std::vector<std::string> Pieces(const std::string& s, std::size_t n) {
  std::vector<std::string> out;
  // Zero means one piece holding the whole string. An empty string gives no pieces at all, so the
  // renderers send no delta for it.
  if (n == 0) n = s.size();
  for (std::size_t i = 0; i < s.size();) {
    // Continuation bytes of UTF-8 have the form 10xxxxxx, and the end moves past them. With n = 2,
    // "aé" is three bytes: end starts at 2, in the middle of the é, and moves to 3, so one piece
    // of three bytes comes out.
    std::size_t end = std::min(s.size(), i + n);
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default dump would throw.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json OpenAIModel(const std::string& id) {
  return {{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "fake"}};
}

// The blank line ends the server-sent event. The JSON is dumped without indentation and escapes
// newlines inside strings, so the payload stays on its single "data:" line.
std::string Data(const json& j) { return "data: " + Dump(j) + "\n\n"; }

std::string Event(const std::string& type, const json& j) {
  return "event: " + type + "\ndata: " + Dump(j) + "\n\n";
}

// A scripted reason wins even when it disagrees with the tool calls; otherwise their presence
// decides.
std::string FinishOf(const ModelReply& r) {
  if (!r.finish_reason.empty()) return r.finish_reason;
  return r.tool_calls.empty() ? "stop" : "tool_calls";
}

// Translates the OpenAI word that scripts use into Anthropic's. An unknown word passes through, so
// a test can also script an Anthropic reason directly.
std::string StopReasonOf(const ModelReply& r) {
  std::string f = FinishOf(r);
  if (f == "stop") return "end_turn";
  if (f == "tool_calls") return "tool_use";
  if (f == "length") return "max_tokens";
  if (f == "content_filter") return "refusal";
  return f;
}

// Cached tokens are a part of prompt_tokens here and are not subtracted: a prompt of 100 with 30
// cached reports 100 and 30.
json OpenAIUsage(const FakeUsage& u) {
  return {{"prompt_tokens", u.prompt},
          {"completion_tokens", u.completion},
          {"total_tokens", u.prompt + u.completion},
          {"prompt_tokens_details", {{"cached_tokens", u.cached}}},
          {"completion_tokens_details", {{"reasoning_tokens", u.reasoning}}}};
}

// Anthropic counts cached and cache-written input apart from input_tokens.
json AnthropicUsage(const FakeUsage& u) {
  // A prompt of 100 with 30 cached and 20 written to the cache gives input_tokens 50. The floor of
  // 0 covers scripts whose cache counts exceed the prompt.
  return {{"input_tokens", std::max(0, u.prompt - u.cached - u.cache_creation)},
          {"output_tokens", u.completion},
          {"cache_read_input_tokens", u.cached},
          {"cache_creation_input_tokens", u.cache_creation}};
}

// Parses without exceptions and turns a failure into null, so callers need only check the type
// they want.
json ParseOrNull(const std::string& s) {
  json j = json::parse(s, nullptr, false);
  return j.is_discarded() ? json() : j;
}

// Anything but a JSON object becomes {}, because the whole Anthropic message carries the input as
// an object. Streams send the argument text untouched instead.
json ArgsObject(const std::string& args) {
  json j = ParseOrNull(args);
  return j.is_object() ? j : json::object();
}

// What Respond sends: either one body or a list of pieces. The body is optional so that "no body"
// can be told from an empty one.
struct Rendered {
  int status = 200;
  std::string content_type = "application/json";
  std::optional<std::string> body;
  std::vector<std::string> chunks;
};

// The request must be a JSON object, since value() throws on other types, null included. Without a
// scripted model name, the one requested is echoed back.
Rendered RenderOpenAI(const ModelReply& r, const json& req, long serial) {
  Rendered out;
  std::string model = r.model.empty() ? req.value("model", std::string("fake-model")) : r.model;
  std::string id = "chatcmpl-fake-" + std::to_string(serial);
  bool stream = req.value("stream", false);
  if (!stream) {
    // Empty text becomes a null content, the usual form of a message that only calls tools.
    // Thinking and stream_error have no effect in this unstreamed form.
    json msg = {{"role", "assistant"}, {"content", r.text.empty() ? json() : json(r.text)}};
    if (!r.tool_calls.empty()) {
      json calls = json::array();
      for (const auto& c : r.tool_calls) {
        calls.push_back({{"id", c.id},
                         {"type", "function"},
                         {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
      }
      msg["tool_calls"] = calls;
    }
    json body = {{"id", id},
                 {"object", "chat.completion"},
                 {"created", 1700000000},
                 {"model", model},
                 {"choices",
                  json::array({{{"index", 0}, {"message", msg}, {"finish_reason", FinishOf(r)}}})}};
    if (r.usage) body["usage"] = OpenAIUsage(*r.usage);
    out.body = Dump(body);
    return out;
  }
  out.content_type = "text/event-stream";
  // Wraps a delta in the envelope shared by the content chunks. The finish argument stays null
  // until the closing chunk.
  auto chunk = [&](json delta, json finish) {
    return Data({{"id", id},
                 {"object", "chat.completion.chunk"},
                 {"created", 1700000000},
                 {"model", model},
                 {"choices", json::array({{{"index", 0},
                                           {"delta", std::move(delta)},
                                           {"finish_reason", std::move(finish)}}})}});
  };
  out.chunks.push_back(chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
  for (const auto& p : Pieces(r.thinking, r.chunk_bytes)) {
    out.chunks.push_back(chunk({{"reasoning_content", p}}, nullptr));
  }
  for (const auto& p : Pieces(r.text, r.chunk_bytes))
    out.chunks.push_back(chunk({{"content", p}}, nullptr));
  for (std::size_t i = 0; i < r.tool_calls.size(); ++i) {
    const auto& c = r.tool_calls[i];
    // The opening chunk of a call carries its id and name with empty arguments; later ones carry
    // only the index and a fragment, so the client must join them by index. With chunk_bytes 4,
    // {"a":1} arrives as {"a" and then :1}.
    out.chunks.push_back(chunk(
        {{"tool_calls", json::array({{{"index", i},
                                      {"id", c.id},
                                      {"type", "function"},
                                      {"function", {{"name", c.name}, {"arguments", ""}}}}})}},
        nullptr));
    for (const auto& p : Pieces(c.arguments, r.chunk_bytes)) {
      out.chunks.push_back(
          chunk({{"tool_calls", json::array({{{"index", i}, {"function", {{"arguments", p}}}}})}},
                nullptr));
    }
  }
  // The failure comes after the content has been sent and ends the stream there: no finish reason,
  // usage or [DONE] follows.
  if (r.stream_error) {
    const ErrorReply& e = *r.stream_error;
    out.chunks.push_back(Data({{"error",
                                {{"message", e.message},
                                 {"type", e.type.empty() ? json() : json(e.type)},
                                 {"code", e.code.empty() ? json() : json(e.code)}}}}));
    return out;
  }
  out.chunks.push_back(chunk(json::object(), FinishOf(r)));
  // Usage is streamed only if the request asked for it, in a chunk of its own with empty choices,
  // between the finish chunk and [DONE].
  bool include_usage = req.contains("stream_options") && req["stream_options"].is_object() &&
                       req["stream_options"].value("include_usage", false);
  if (r.usage && include_usage) {
    out.chunks.push_back(Data({{"id", id},
                               {"object", "chat.completion.chunk"},
                               {"created", 1700000000},
                               {"model", model},
                               {"choices", json::array()},
                               {"usage", OpenAIUsage(*r.usage)}}));
  }
  // Leaving this out still ends the HTTP response cleanly; only the protocol's end mark is
  // missing.
  if (!r.omit_terminator) out.chunks.push_back("data: [DONE]\n\n");
  return out;
}

// Like RenderOpenAI, needs a JSON object as the request. Content blocks come in a fixed order,
// streamed or not: thinking, redacted thinking, text, then tool calls.
Rendered RenderAnthropic(const ModelReply& r, const json& req, long serial) {
  Rendered out;
  std::string model = r.model.empty() ? req.value("model", std::string("fake-model")) : r.model;
  std::string id = "msg_fake_" + std::to_string(serial);
  // Usage is part of every successful message in this shape, so a default one stands in when none
  // is scripted; the OpenAI form leaves the field out.
  FakeUsage u = r.usage.value_or(FakeUsage{});
  bool stream = req.value("stream", false);
  if (!stream) {
    json content = json::array();
    // A signature alone is enough for a thinking block, which lets a test script a signature with
    // empty thinking.
    if (!r.thinking.empty() || !r.signature.empty()) {
      content.push_back(
          {{"type", "thinking"}, {"thinking", r.thinking}, {"signature", r.signature}});
    }
    if (!r.redacted.empty())
      content.push_back({{"type", "redacted_thinking"}, {"data", r.redacted}});
    if (!r.text.empty()) content.push_back({{"type", "text"}, {"text", r.text}});
    for (const auto& c : r.tool_calls) {
      content.push_back({{"type", "tool_use"},
                         {"id", c.id},
                         {"name", c.name},
                         {"input", ArgsObject(c.arguments)}});
    }
    out.body = Dump({{"id", id},
                     {"type", "message"},
                     {"role", "assistant"},
                     {"model", model},
                     {"content", content},
                     {"stop_reason", StopReasonOf(r)},
                     {"stop_sequence", nullptr},
                     {"usage", AnthropicUsage(u)}});
    return out;
  }
  out.content_type = "text/event-stream";
  // The opening event reports the input counts and a provisional single output token; the scripted
  // completion count follows in message_delta.
  json start_usage = AnthropicUsage(u);
  start_usage["output_tokens"] = 1;
  out.chunks.push_back(Event("message_start", {{"type", "message_start"},
                                               {"message",
                                                {{"id", id},
                                                 {"type", "message"},
                                                 {"role", "assistant"},
                                                 {"model", model},
                                                 {"content", json::array()},
                                                 {"stop_reason", nullptr},
                                                 {"usage", start_usage}}}}));
  out.chunks.push_back(Event("ping", {{"type", "ping"}}));
  // Shared by the three lambdas below: block_start and delta read it, and block_stop moves it on
  // after sending its event. Blocks must therefore be stopped before the next one starts.
  // Thinking, text and one tool call get indexes 0, 1 and 2.
  int index = 0;
  auto block_start = [&](json block) {
    out.chunks.push_back(Event(
        "content_block_start",
        {{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(block)}}));
  };
  auto delta = [&](json d) {
    out.chunks.push_back(
        Event("content_block_delta",
              {{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(d)}}));
  };
  auto block_stop = [&] {
    out.chunks.push_back(
        Event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
    index++;
  };
  if (!r.thinking.empty() || !r.signature.empty()) {
    block_start({{"type", "thinking"}, {"thinking", ""}, {"signature", ""}});
    for (const auto& p : Pieces(r.thinking, r.chunk_bytes))
      delta({{"type", "thinking_delta"}, {"thinking", p}});
    // Sent whole, after the last thinking fragment and before the block is closed.
    if (!r.signature.empty()) delta({{"type", "signature_delta"}, {"signature", r.signature}});
    block_stop();
  }
  if (!r.redacted.empty()) {
    // The data goes whole into the start event, so the block has no deltas.
    block_start({{"type", "redacted_thinking"}, {"data", r.redacted}});
    block_stop();
  }
  if (!r.text.empty()) {
    block_start({{"type", "text"}, {"text", ""}});
    for (const auto& p : Pieces(r.text, r.chunk_bytes))
      delta({{"type", "text_delta"}, {"text", p}});
    block_stop();
  }
  for (const auto& c : r.tool_calls) {
    // The input starts as an empty object and the real arguments follow as text fragments. They
    // are not parsed here, so malformed arguments reach the client as scripted.
    block_start({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", json::object()}});
    for (const auto& p : Pieces(c.arguments, r.chunk_bytes)) {
      delta({{"type", "input_json_delta"}, {"partial_json", p}});
    }
    block_stop();
  }
  // By now the content blocks are closed, but the message is not: message_delta and message_stop
  // are skipped.
  if (r.stream_error) {
    const ErrorReply& e = *r.stream_error;
    out.chunks.push_back(Event(
        "error",
        {{"type", "error"},
         {"error", {{"type", e.type.empty() ? "api_error" : e.type}, {"message", e.message}}}}));
    return out;
  }
  out.chunks.push_back(Event(
      "message_delta", {{"type", "message_delta"},
                        {"delta", {{"stop_reason", StopReasonOf(r)}, {"stop_sequence", nullptr}}},
                        {"usage", {{"output_tokens", u.completion}}}}));
  if (!r.omit_terminator) out.chunks.push_back(Event("message_stop", {{"type", "message_stop"}}));
  return out;
}

// The Anthropic envelope needs a type, so an empty one becomes "api_error", and it has no place
// for the code. In the OpenAI envelope an empty type or code is sent as null.
Rendered RenderError(const ErrorReply& e, int status, bool anthropic) {
  Rendered out;
  out.status = status;
  if (anthropic) {
    out.body = Dump(
        {{"type", "error"},
         {"error", {{"type", e.type.empty() ? "api_error" : e.type}, {"message", e.message}}}});
  } else {
    out.body = Dump({{"error",
                      {{"message", e.message},
                       {"type", e.type.empty() ? json() : json(e.type)},
                       {"param", nullptr},
                       {"code", e.code.empty() ? json() : json(e.code)}}}});
  }
  return out;
}

}  // namespace

Step Reply(ModelReply r) {
  Step s;
  s.reply = std::move(r);
  return s;
}

Step TextReply(std::string text) {
  ModelReply r;
  r.text = std::move(text);
  return Reply(std::move(r));
}

// Leaves the wire shape open: Respond picks the envelope from the path of the request that takes
// this step.
Step Error(int status, std::string message, std::string type, std::string code) {
  Step s;
  s.status = status;
  s.error = ErrorReply{std::move(message), std::move(type), std::move(code)};
  return s;
}

// The content type travels as an ordinary header, which Respond later takes out and uses as the
// type of the body.
Step RawBody(int status, std::string body, std::string content_type) {
  Step s;
  s.status = status;
  s.body = std::move(body);
  s.headers.emplace_back("Content-Type", std::move(content_type));
  return s;
}

// Adds only the event framing. A closing [DONE] must be among the payloads if the client should
// see one.
Step RawSSE(std::vector<std::string> payloads) {
  Step s;
  s.headers.emplace_back("Content-Type", "text/event-stream");
  for (auto& p : payloads) s.chunks.push_back("data: " + p + "\n\n");
  return s;
}

// A value that is not an object gives a default step. Absent fields take the defaults below, while
// a field of the wrong type read through value() throws. If several kinds of answer are given,
// Respond prefers the reply, then the error, then the raw body and chunks.
Step StepFromJson(const json& j) {
  Step s;
  if (!j.is_object()) return s;
  s.match = j.value("match", "");
  s.unless = j.value("unless", "");
  s.status = j.value("status", 200);
  if (j.contains("headers") && j["headers"].is_object()) {
    for (auto& [k, v] : j["headers"].items())
      s.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : Dump(v));
  }
  if (j.contains("reply") && j["reply"].is_object()) {
    const json& r = j["reply"];
    ModelReply m;
    m.model = r.value("model", "");
    m.text = r.value("text", "");
    m.thinking = r.value("thinking", "");
    m.signature = r.value("signature", "");
    m.redacted = r.value("redacted", "");
    m.finish_reason = r.value("finish_reason", "");
    // A small default, so that streamed text of ordinary length is split and the client has to
    // join it.
    m.chunk_bytes = r.value("chunk_bytes", std::size_t{4});
    m.omit_terminator = r.value("omit_terminator", false);
    if (r.contains("tool_calls") && r["tool_calls"].is_array()) {
      for (const auto& c : r["tool_calls"]) {
        FakeToolCall call;
        call.id = c.value("id", "");
        call.name = c.value("name", "");
        if (c.contains("arguments")) {
          // A string is taken as it stands, which allows broken JSON to be scripted; other values
          // are written out as JSON text.
          call.arguments =
              c["arguments"].is_string() ? c["arguments"].get<std::string>() : Dump(c["arguments"]);
        }
        m.tool_calls.push_back(std::move(call));
      }
    }
    if (r.contains("stream_error") && r["stream_error"].is_object()) {
      const json& e = r["stream_error"];
      m.stream_error = ErrorReply{e.value("message", ""), e.value("type", ""), e.value("code", "")};
    }
    // Three cases: an object sets the usage, another value such as null removes it, and a missing
    // key keeps what ModelReply starts with.
    if (r.contains("usage")) {
      if (r["usage"].is_object()) {
        const json& u = r["usage"];
        m.usage = FakeUsage{u.value("prompt", 0), u.value("completion", 0), u.value("cached", 0),
                            u.value("reasoning", 0), u.value("cache_creation", 0)};
      } else {
        m.usage.reset();
      }
    }
    s.reply = std::move(m);
  }
  if (j.contains("error") && j["error"].is_object()) {
    s.error = ErrorReply{j["error"].value("message", ""), j["error"].value("type", ""),
                         j["error"].value("code", "")};
    // The status was read with a default of 200 above, which would make a scripted error look like
    // a success.
    if (!j.contains("status")) s.status = 500;
  }
  if (j.contains("body") && j["body"].is_string()) s.body = j["body"].get<std::string>();
  // Comes after "body" and so wins when both are given.
  if (j.contains("json")) s.body = Dump(j["json"]);
  if (j.contains("sse") && j["sse"].is_array()) {
    for (const auto& p : j["sse"])
      s.chunks.push_back("data: " + (p.is_string() ? p.get<std::string>() : Dump(p)) + "\n\n");
    // The script's own content type is kept, whatever the case of its name, so that there are not
    // two.
    bool has_type = false;
    for (const auto& [k, v] : s.headers) has_type = has_type || Lower(k) == "content-type";
    if (!has_type) s.headers.emplace_back("Content-Type", "text/event-stream");
  }
  if (j.contains("chunks") && j["chunks"].is_array()) {
    // Sent byte for byte without event framing, after any "sse" events. Entries that are not
    // strings are skipped.
    for (const auto& p : j["chunks"]) {
      if (p.is_string()) s.chunks.push_back(p.get<std::string>());
    }
  }
  s.head_delay = std::chrono::milliseconds(j.value("head_delay_ms", 0));
  s.chunk_delay = std::chrono::milliseconds(j.value("chunk_delay_ms", 0));
  s.hang = j.value("hang", false);
  s.abort = j.value("abort", false);
  return s;
}

// Relies on Record having stored the names in lower case. The first match wins, and a missing
// header looks the same as an empty one.
std::string RecordedRequest::Header(const std::string& name) const {
  std::string n = Lower(name);
  for (const auto& [k, v] : headers) {
    if (k == n) return v;
  }
  return "";
}

nlohmann::json RecordedRequest::Json() const { return ParseOrNull(body); }

struct FakeProvider::Impl {
  testkit::LoopbackServer loop{32};
  // Refers into loop, so loop must stay declared before it.
  httplib::Server& server = loop.http();
  // Guards the scripts, models and records below. It is mutable so that const readers can lock it.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<Step> queue;
  std::optional<Step> fallback;
  std::function<Step(const RecordedRequest&)> handler;
  std::vector<RecordedRequest> requests;
  std::vector<json> models = {OpenAIModel("fake-model")};
  int list_page_size = 0;
  std::deque<Step> list_queue;
  std::function<std::optional<Step>(const RecordedRequest&)> list_handler;
  std::vector<RecordedRequest> list_requests;
  // Atomic because Respond raises it without holding mu. Reset leaves it alone, so reply ids do
  // not repeat after a reset.
  std::atomic<long> serial{0};

  // The handler is copied under the lock but called outside it: it may then call setters such as
  // Enqueue, which would otherwise deadlock on mu, and a slow one does not block other requests.
  Step Pick(const RecordedRequest& rr) {
    std::function<Step(const RecordedRequest&)> fn;
    {
      std::lock_guard lock(mu);
      fn = handler;
    }
    if (fn) return fn(rr);
    std::lock_guard lock(mu);
    // Takes the first step that fits, not simply the oldest. With steps matching "A" and then
    // anything, a body without "A" takes the second, and the first stays queued for a later
    // request.
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      bool wanted = it->match.empty() || rr.body.find(it->match) != std::string::npos;
      bool refused = !it->unless.empty() && rr.body.find(it->unless) != std::string::npos;
      if (wanted && !refused) {
        Step s = std::move(*it);
        queue.erase(it);
        return s;
      }
    }
    // Copied rather than moved, so the default answers any number of requests.
    if (fallback) return *fallback;
    return TextReply("ok");
  }

  // Sleeps in small steps so that Stop is never held up for long.
  bool Sleep(std::chrono::milliseconds d) { return loop.Sleep(d); }

  // The request is recorded and announced before a step is picked, so a test can wait for it even
  // if its answer is slow or hangs.
  void Serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rr = Record(req, req.path);
    {
      std::lock_guard lock(mu);
      requests.push_back(rr);
    }
    cv.notify_all();

    Respond(Pick(rr), rr, res);
  }

  // The path is passed in because the two callers differ: Serve records the bare path, ServeList
  // the target with its query.
  static RecordedRequest Record(const httplib::Request& req, std::string path) {
    RecordedRequest rr;
    rr.method = req.method;
    rr.path = std::move(path);
    for (const auto& [k, v] : req.headers) {
      // The server library adds these entries itself; they are left out so that the record shows
      // what the client sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
        continue;
      rr.headers.emplace_back(Lower(k), v);
    }
    rr.body = req.body;
    return rr;
  }

  void Respond(const Step& step, const RecordedRequest& rr, httplib::Response& res) {
    // A false from Sleep means the wait was cut short, so the reply is given up.
    if (step.head_delay.count() > 0 && !Sleep(step.head_delay)) {
      res.status = 503;
      return;
    }
    json body = rr.Json();
    // The path alone decides the shape of replies and errors.
    bool anthropic = EndsWith(rr.path, "/messages");
    Rendered out;
    out.status = step.status;
    if (step.reply) {
      long n = ++serial;
      out = anthropic ? RenderAnthropic(*step.reply, body, n) : RenderOpenAI(*step.reply, body, n);
      // The renderers return a fresh result with status 200, so the step's own status has to be
      // put back.
      if (step.status != 200) out.status = step.status;
    } else if (step.error) {
      out = RenderError(*step.error, step.status, anthropic);
    } else {
      out.body = step.body;
      out.chunks = step.chunks;
      if (!out.body && !out.chunks.empty()) out.content_type = "text/event-stream";
    }
    res.status = out.status;
    // The content type is kept apart because both ways of sending below take it as an argument.
    for (const auto& [k, v] : step.headers) {
      if (Lower(k) == "content-type") {
        out.content_type = v;
      } else {
        res.set_header(k, v);
      }
    }
    // A plain body is enough unless the response has to stay unfinished; hang and abort need the
    // chunked form even when there is only a body or nothing to send.
    if (out.chunks.empty() && !step.hang && !step.abort) {
      res.set_content(out.body.value_or(""), out.content_type);
      return;
    }
    // From here on a body is simply the first piece.
    if (out.body) out.chunks.insert(out.chunks.begin(), *out.body);
    // The provider runs after this method has returned and the step may be gone, so what it needs
    // is copied or shared. Only the Impl is held by pointer and must outlive the response.
    auto chunks = std::make_shared<std::vector<std::string>>(std::move(out.chunks));
    auto delay = step.chunk_delay;
    bool hang = step.hang, abort = step.abort;
    auto before = step.before_piece;
    res.set_chunked_content_provider(out.content_type, [this, chunks, delay, hang, abort, before](
                                                           size_t, httplib::DataSink& sink) {
      // One call writes the pieces in order. The delay and the before_piece hook apply between
      // pieces, not before the first: three pieces with a 10 ms delay take about 20 ms. Returning
      // false breaks the response off.
      for (std::size_t i = 0; i < chunks->size(); ++i) {
        if (i > 0 && delay.count() > 0 && !Sleep(delay)) return false;
        if (i > 0 && before && !before(i)) return false;
        const auto& c = (*chunks)[i];
        if (!sink.write(c.data(), c.size())) return false;
      }
      if (hang) {
        // The pieces have gone out, and the connection now stays open in silence until Sleep
        // reports false.
        while (Sleep(std::chrono::milliseconds(50))) {
        }
        return false;
      }
      // Returning without done() leaves out the final chunk, so the client sees a cut connection,
      // unlike omit_terminator, where HTTP ends normally.
      if (abort) return false;
      sink.done();
      return true;
    });
  }

  void ServeList(const httplib::Request& req, httplib::Response& res) {
    // Keeps the query where it can, so tests can check the paging parameters.
    RecordedRequest rr = Record(req, req.target.empty() ? req.path : req.target);
    std::function<std::optional<Step>(const RecordedRequest&)> fn;
    std::optional<Step> step;
    {
      std::lock_guard lock(mu);
      list_requests.push_back(rr);
      fn = list_handler;
      // With a handler set the queue is left untouched. A handler that returns nothing therefore
      // leads to the built-in list, not to a queued step.
      if (!fn && !list_queue.empty()) {
        step = std::move(list_queue.front());
        list_queue.pop_front();
      }
    }
    cv.notify_all();
    if (fn) step = fn(rr);
    if (step) {
      Respond(*step, rr, res);
      return;
    }
    std::vector<json> all;
    int fixed_page = 0;
    {
      std::lock_guard lock(mu);
      all = models;
      fixed_page = list_page_size;
    }
    // A fixed page size overrides the client's wish. Text that is not a number reads as 0 and is
    // raised to 1, so a page can still move forward.
    auto page_size = [&](const std::string& param, int fallback) {
      if (fixed_page > 0) return static_cast<std::size_t>(fixed_page);
      int n = req.has_param(param) ? std::atoi(req.get_param_value(param).c_str()) : fallback;
      return static_cast<std::size_t>(std::max(n, 1));
    };
    // Stops at the end of the list; a start beyond it gives an empty array.
    auto slice = [&](std::size_t from, std::size_t n) {
      json out = json::array();
      for (std::size_t i = from; i < all.size() && i < from + n; ++i) out.push_back(all[i]);
      return out;
    };
    json body;
    // The kind of list is told by the client's headers, then by the path. Here the cursor is the
    // last id seen: of five models with limit 2, the third's id gives from = 3, the last two
    // models and has_more false. An unknown id starts from the beginning.
    if (!rr.Header("anthropic-version").empty()) {
      std::size_t from = 0;
      if (req.has_param("after_id")) {
        std::string after = req.get_param_value("after_id");
        for (std::size_t i = 0; i < all.size(); ++i) {
          if (all[i].value("id", json()) == after) from = i + 1;
        }
      }
      json data = slice(from, page_size("limit", 20));
      bool more = from + data.size() < all.size();
      body = {{"data", data},
              {"has_more", more},
              {"first_id", data.empty() ? json() : data.front().value("id", json())},
              {"last_id", data.empty() ? json() : data.back().value("id", json())}};
    } else if (!rr.Header("x-goog-api-key").empty()) {
      std::size_t from = 0;
      if (req.has_param("pageToken")) {
        std::string tok = req.get_param_value("pageToken");
        // The token is the offset of the next entry, as written below: after 50 entries it is
        // "page-50". A token without the prefix starts from the beginning.
        if (tok.rfind("page-", 0) == 0) from = std::strtoul(tok.c_str() + 5, nullptr, 10);
      }
      json page = slice(from, page_size("pageSize", 50));
      body = {{"models", page}};
      if (from + page.size() < all.size()) {
        body["nextPageToken"] = "page-" + std::to_string(from + page.size());
      }
    } else if (EndsWith(req.path, "/api/v1/models")) {
      std::size_t size = page_size("page_size", 10);
      long page_no =
          req.has_param("page_no") ? std::atol(req.get_param_value("page_no").c_str()) : 1;
      // Pages count from 1, so page 3 of size 10 starts at 20. A number below 1 gives an empty
      // page instead of wrapping around.
      std::size_t from = page_no >= 1 ? static_cast<std::size_t>(page_no - 1) * size : all.size();
      body = {{"request_id", "fake-request"},
              {"output",
               {{"models", slice(from, size)},
                {"total", all.size()},
                {"page_no", page_no},
                {"page_size", size}}}};
    } else {
      // The plain OpenAI list has no paging: all models go out at once, whatever page size is set.
      json data = json::array();
      for (const auto& m : all) data.push_back(m);
      body = {{"object", "list"}, {"data", data}};
    }
    res.set_content(Dump(body), "application/json");
  }
};

FakeProvider::FakeProvider() : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  auto model = [im](const httplib::Request& req, httplib::Response& res) { im->Serve(req, res); };
  // The leading pattern accepts any prefix, so clients may use base URLs with different paths.
  im->server.Post(R"(.*/chat/completions)", model);
  im->server.Post(R"(.*/messages)", model);
  im->server.Get(R"(.*/models)", [im](const httplib::Request& req, httplib::Response& res) {
    im->ServeList(req, res);
  });
  im->server.Post("/_fake/models", [this](const httplib::Request& req, httplib::Response& res) {
    json j = ParseOrNull(req.body);
    if (!j.is_object() || !j.value("models", json()).is_array()) {
      res.status = 400;
      res.set_content(R"({"error":"body must be {\"models\": [...]}"})", "application/json");
      return;
    }
    SetModelList(j["models"].get<std::vector<json>>());
    // Without "page_size" this sets 0, which drops an earlier fixed size and lets requests choose
    // again.
    SetListPageSize(j.value("page_size", 0));
    res.set_content("{}", "application/json");
  });
  im->server.Post("/_fake/enqueue", [this](const httplib::Request& req, httplib::Response& res) {
    json j = ParseOrNull(req.body);
    if (j.is_array()) {
      // Steps are queued one by one, in the order of the list.
      for (const auto& s : j) Enqueue(StepFromJson(s));
    } else if (j.is_object()) {
      Enqueue(StepFromJson(j));
    } else {
      res.status = 400;
      res.set_content(R"({"error":"body must be a step or a list of steps"})", "application/json");
      return;
    }
    res.set_content("{}", "application/json");
  });
  im->server.Post("/_fake/default", [this](const httplib::Request& req, httplib::Response& res) {
    json j = ParseOrNull(req.body);
    if (!j.is_object()) {
      res.status = 400;
      return;
    }
    SetDefault(StepFromJson(j));
    res.set_content("{}", "application/json");
  });
  // GET too: a bare POST without a Content-Length is refused by the server library.
  auto reset = [this](const httplib::Request&, httplib::Response& res) {
    Reset();
    res.set_content("{}", "application/json");
  };
  im->server.Post("/_fake/reset", reset);
  im->server.Get("/_fake/reset", reset);
  im->server.Get("/_fake/requests", [this](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    for (const auto& r : Requests()) {
      json h = json::object();
      // A JSON object holds a name once, so of repeated headers the last value is shown.
      for (const auto& [k, v] : r.headers) h[k] = v;
      out.push_back({{"method", r.method}, {"path", r.path}, {"headers", h}, {"body", r.body}});
    }
    res.set_content(Dump(out), "application/json");
  });
}

// Stops the server while impl_ still exists, since the routes work on it.
FakeProvider::~FakeProvider() { Stop(); }

// On failure port_ keeps its old value. On success it is read back from the loop, not copied from
// the argument.
bool FakeProvider::Start(int port) {
  if (!impl_->loop.Start(port)) return false;
  port_ = impl_->loop.port();
  return true;
}

void FakeProvider::Stop() { impl_->loop.Stop(); }

std::string FakeProvider::BaseURL() const { return impl_->loop.BaseURL(); }

void FakeProvider::Enqueue(Step s) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(s));
}

void FakeProvider::SetDefault(Step s) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(s);
}

// A handler takes precedence over the queue and the default; an empty function brings them back
// into use.
void FakeProvider::SetHandler(std::function<Step(const RecordedRequest&)> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(fn);
}

// Entries have the OpenAI form even when they are later served in another provider's list.
void FakeProvider::SetModels(std::vector<std::string> ids) {
  std::vector<json> list;
  for (const auto& id : ids) list.push_back(OpenAIModel(id));
  SetModelList(std::move(list));
}

void FakeProvider::SetModelList(std::vector<json> list) {
  std::lock_guard lock(impl_->mu);
  impl_->models = std::move(list);
}

// Zero or less leaves the size to each request.
void FakeProvider::SetListPageSize(int n) {
  std::lock_guard lock(impl_->mu);
  impl_->list_page_size = n;
}

void FakeProvider::EnqueueList(Step s) {
  std::lock_guard lock(impl_->mu);
  impl_->list_queue.push_back(std::move(s));
}

void FakeProvider::SetListHandler(std::function<std::optional<Step>(const RecordedRequest&)> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->list_handler = std::move(fn);
}

std::vector<RecordedRequest> FakeProvider::ListRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->list_requests;
}

// Counts the requests recorded since the last Reset, not new ones from the time of the call.
// Returns false if the limit passes first.
bool FakeProvider::WaitForListRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->list_requests.size() >= n; });
}

// Clears only queued steps and records. The default, the handlers, the models and the page size
// survive and must be replaced by their setters.
void FakeProvider::Reset() {
  std::lock_guard lock(impl_->mu);
  impl_->queue.clear();
  impl_->requests.clear();
  impl_->list_queue.clear();
  impl_->list_requests.clear();
}

// Answers a request without going through the routes, choosing by method alone. A chunked response
// refers to impl_, so this object must outlive it.
void FakeProvider::Handle(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "GET") {
    impl_->ServeList(req, res);
  } else {
    impl_->Serve(req, res);
  }
}

// Returns a copy, which later requests and Reset do not change.
std::vector<RecordedRequest> FakeProvider::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool FakeProvider::WaitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

}  // namespace dovrik::fakes
