/*
 * Measures one model reply while it is relayed, and reports the call's outcome and token usage to
 * the turn's meter. AdmitMetered asks the meter for leave and fills a ticket; PassOnMetered,
 * MeterUnreachable and MeterGivenUpUnanswered each close that ticket with one Finish call. In
 * between, ReplyTally takes the reply in arbitrary pieces: Feed settles on the first visible byte
 * whether it is an event stream or one JSON body, line and event read a stream as it passes, and a
 * JSON body is parsed only in Result. Counts the provider did not give are replaced by estimates
 * and marked as such.
 */
#include "server/reply_tally.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/utf8.h"

namespace dovrik::server {

namespace {

// A stream line or a whole body longer than this is not read further: real events and error
// bodies stay far below, and what is kept must stay bounded whatever the provider sends.
constexpr std::size_t kTallyLineCap = std::size_t{4} << 20;

// Gives 0 for a missing key, a non-integer value such as 12.0 or "12", or a parent that is no
// object, so callers cannot tell an absent count from a real zero and test for > 0 or look the key
// up themselves.
std::int64_t TallyInt(const base::Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The length of a text member, or of the texts one level inside a list or object member (tool
// calls and their arguments).
std::size_t TallySize(const base::Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_string()) return it->get_ref<const std::string&>().size();
  std::size_t n = 0;
  if (it->is_array() || it->is_object()) {
    // Sizes are bytes, not characters, and every string down to the third level counts, ids and
    // names too. For tool_calls [{"id":"c1","function":{"name":"ls","arguments":"{}"}}] the id
    // gives 2, then the strings inside function give 2 + 2, so 6 in all.
    for (const auto& v : *it) {
      if (v.is_string()) n += v.get_ref<const std::string&>().size();
      if (v.is_object()) {
        for (const auto& w : v) {
          if (w.is_string()) n += w.get_ref<const std::string&>().size();
          if (w.is_object()) {
            for (const auto& x : w) {
              if (x.is_string()) n += x.get_ref<const std::string&>().size();
            }
          }
        }
      }
    }
  }
  return n;
}

// Null and numbers count as empty, so an opening chunk with "content": null or "" does not pass
// for an answer. A list with one entry is non-empty whatever that entry holds.
bool TallyNonEmpty(const base::Json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  if (it == j.end()) return false;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_array() || it->is_object()) return !it->empty();
  return false;
}

// OpenAI-style usage: prompt tokens include the cached ones.
void TallyOpenAIUsage(const base::Json& u, model::TokenUsage& out, double& cost, bool& cost_seen) {
  // Assigned, not added: each usage object replaces the figures of the one before it, so a stream
  // that repeats a running total is not counted twice.
  out.prompt = TallyInt(u, "prompt_tokens");
  out.completion = TallyInt(u, "completion_tokens");
  out.cache_hit = TallyInt(u, "prompt_cache_hit_tokens");
  if (auto d = u.find("prompt_tokens_details"); d != u.end()) {
    // The nested count wins over prompt_cache_hit_tokens only when positive; a zero or missing one
    // leaves the flat figure in place.
    if (auto c = TallyInt(*d, "cached_tokens"); c > 0) out.cache_hit = c;
  }
  if (auto c = u.find("cost"); c != u.end() && c->is_number()) {
    cost = c->get<double>();
    cost_seen = true;
  }
}

// Anthropic usage counts cache reads and writes apart from the other input tokens.
void TallyAnthropicUsage(const base::Json& u, model::TokenUsage& out) {
  std::int64_t input = TallyInt(u, "input_tokens");
  std::int64_t read = TallyInt(u, "cache_read_input_tokens");
  std::int64_t write = TallyInt(u, "cache_creation_input_tokens");
  // With input 100, read 800 and write 50 the prompt becomes 950 and cache_hit 800, which matches
  // the OpenAI convention of a prompt that includes cached tokens. The guard matters for a later
  // usage that carries only output_tokens: it must not wipe the input counted at message_start.
  if (input + read + write > 0) {
    out.prompt = input + read + write;
    out.cache_hit = read;
  }
  if (auto o = TallyInt(u, "output_tokens"); o > 0) out.completion = o;
}

}  // namespace

ReplyTally::ReplyTally(bool anthropic, int status, std::int64_t input_estimate)
    : anthropic_(anthropic), status_(status), input_estimate_(input_estimate) {}

void ReplyTally::Feed(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!decided_) {
    // White space before the first event or value means nothing either way.
    std::size_t first = bytes.find_first_not_of(" \t\r\n");
    // Nothing is decided yet, so a reply made only of white space ends with decided_ still false
    // and Result treats it as an empty body.
    if (first == std::string_view::npos) return;
    bytes.remove_prefix(first);
    decided_ = true;
    const std::string_view head = bytes;
    // Error replies and whole answers are JSON; a stream starts with a field name or a comment.
    sse_ = status_ < 400 && head.front() != '{' && head.front() != '[';
  }
  if (!sse_) {
    if (whole_over_) return;
    if (whole_.size() + bytes.size() > kTallyLineCap) {
      whole_over_ = true;
      whole_.clear();
      return;
    }
    whole_.append(bytes);
    return;
  }
  // Pieces need not end at line ends. Text after the last newline waits in partial_ for the next
  // call, so an event split across two reads is still parsed whole.
  for (std::size_t nl; !bytes.empty();) {
    nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    if (!partial_over_) {
      if (partial_.size() + piece.size() > kTallyLineCap) {
        // An event this large carries content; what it says is not read.
        partial_over_ = true;
        partial_.clear();
        // Counted once per line and at the cap, not at its real size: a 10 MiB line adds 4 MiB.
        // partial_over_ then makes the loop skip the remaining pieces until the newline clears it.
        content_ = true;
        progress_ += kTallyLineCap;
        content_total_ += kTallyLineCap;
      } else {
        partial_.append(piece);
      }
    }
    if (nl == std::string_view::npos) break;
    if (!partial_over_) {
      std::string_view l = partial_;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      line(l);
    }
    partial_.clear();
    partial_over_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

void ReplyTally::line(std::string_view l) {
  // A blank line closes an event. Data still waiting when the reply ends without one is never
  // handed to event.
  if (l.empty()) {
    if (!data_.empty()) event(data_);
    data_.clear();
    return;
  }
  if (!l.starts_with("data:")) return;
  l.remove_prefix(5);
  if (!l.empty() && l.front() == ' ') l.remove_prefix(1);
  // Several data lines of one event are joined with a newline, so JSON spread over them parses as
  // one value.
  if (!data_.empty()) data_.push_back('\n');
  data_.append(l);
}

void ReplyTally::event(std::string_view data) {
  if (base::TrimSpace(data) == "[DONE]") {
    finished_ = true;
    return;
  }
  auto parsed = base::ParseJson(data);
  if (!parsed || !parsed->is_object()) return;
  const base::Json& j = *parsed;
  if (j.contains("error")) {
    stream_error_ = true;
    // The first error is the one reported, kept to 64 KiB. Usage and content seen before it stay,
    // because Result still has to account for what was produced until then.
    if (error_body_.empty()) error_body_ = std::string(data.substr(0, 65536));
    return;
  }
  if (anthropic_) {
    std::string type = j.value("type", "");
    if (type == "message_start") {
      if (auto m = j.find("message"); m != j.end() && m->is_object()) {
        if (auto u = m->find("usage"); u != m->end()) {
          TallyAnthropicUsage(*u, usage_);
          // Once the input has been counted it stays so. The output_tokens of message_start are
          // stored too, but output_counted_ waits for message_delta, since at the start the answer
          // has yet to be written.
          input_counted_ = input_counted_ || usage_.prompt > 0;
        }
      }
    } else if (type == "content_block_start") {
      if (auto b = j.find("content_block"); b != j.end() && b->is_object()) {
        std::string bt = b->value("type", "");
        if (bt == "tool_use" || TallyNonEmpty(*b, "text") || TallyNonEmpty(*b, "thinking")) {
          content_ = true;
        }
      }
    } else if (type == "content_block_delta") {
      if (auto d = j.find("delta"); d != j.end()) {
        if (TallyNonEmpty(*d, "text") || TallyNonEmpty(*d, "partial_json") ||
            TallyNonEmpty(*d, "thinking")) {
          content_ = true;
        }
        // These bytes are what the output estimate rests on if the provider's count never comes:
        // deltas "Hel" and "lo" followed by a break leave 5 bytes. Thinking and tool arguments
        // count like plain text.
        const std::size_t n =
            TallySize(*d, "text") + TallySize(*d, "partial_json") + TallySize(*d, "thinking");
        progress_ += n;
        content_total_ += n;
      }
    } else if (type == "message_delta") {
      if (auto u = j.find("usage"); u != j.end()) {
        TallyAnthropicUsage(*u, usage_);
        input_counted_ = input_counted_ || usage_.prompt > 0;
        output_counted_ = true;
      }
      if (auto d = j.find("delta"); d != j.end() && TallyNonEmpty(*d, "stop_reason")) {
        finished_ = true;
      }
    } else if (type == "message_stop") {
      finished_ = true;
    }
    return;
  }
  if (auto u = j.find("usage"); u != j.end() && u->is_object()) {
    TallyOpenAIUsage(*u, usage_, cost_, cost_seen_);
    usage_seen_ = true;
    input_counted_ = input_counted_ || usage_.prompt > 0;
    // Usage in an early chunk counts the input only; the output's count comes as the reply ends.
    output_counted_ = u->contains("completion_tokens") && (usage_.completion > 0 || finished_);
  }
  if (auto cs = j.find("choices"); cs != j.end() && cs->is_array()) {
    for (const auto& c : *cs) {
      if (!c.is_object()) continue;
      if (auto d = c.find("delta"); d != c.end()) {
        if (TallyNonEmpty(*d, "content") || TallyNonEmpty(*d, "tool_calls") ||
            TallyNonEmpty(*d, "reasoning_content") || TallyNonEmpty(*d, "reasoning")) {
          content_ = true;
        }
        const std::size_t n = TallySize(*d, "content") + TallySize(*d, "tool_calls") +
                              TallySize(*d, "reasoning_content") + TallySize(*d, "reasoning");
        progress_ += n;
        content_total_ += n;
      }
      if (TallyNonEmpty(c, "finish_reason")) finished_ = true;
    }
  }
}

namespace {

// What the provider's own count left out, filled in from what the relay saw: the input at the
// request's worst case, the output at the answer's bytes. A whole answer or a failure the provider
// refused with is left as it is.
void TallyEstimate(model::MeteredCall& out, bool input_counted, bool output_counted,
                   std::int64_t input_estimate, std::size_t content_bytes) {
  // Both counts present means the provider's figures and price stand untouched.
  if (input_counted && output_counted) return;
  const model::TokenUsage est = model::EstimatedUsage(input_estimate, content_bytes);
  if (!input_counted) {
    // The larger figure is taken, so an estimate can raise a partial count but never lower it.
    out.usage.prompt = std::max(out.usage.prompt, est.prompt);
    out.usage.cache_hit = 0;
  }
  if (!output_counted) out.usage.completion = std::max(out.usage.completion, est.completion);
  // The provider's price, if it gave one, was for what it had counted by then.
  out.cost_usd.reset();
  out.estimated = true;
}

}  // namespace

// Wraps ResultCounted so that its many early returns all carry the input estimate and the streamed
// byte count.
model::MeteredCall ReplyTally::Result(bool cut, bool abandoned) const {
  model::MeteredCall out = ResultCounted(cut, abandoned);
  out.input_estimate = input_estimate_;
  out.content_bytes = content_total_;
  return out;
}

// The order of the checks is the precedence of outcomes: a caller who left outranks everything,
// then an error status, an error inside the stream, a break, an empty answer, and only then
// kAnswered. Nothing in the tally changes; figures from a JSON body go into the local result.
model::MeteredCall ReplyTally::ResultCounted(bool cut, bool abandoned) const {
  model::MeteredCall out;
  out.usage = usage_;
  if (cost_seen_) out.cost_usd = cost_;
  if (abandoned) {
    out.outcome = model::CallOutcome::kAbandoned;
    if (status_ < 400) {
      // An output count is trusted only if the reply also finished, since one reported midway
      // covers just the part written by then.
      TallyEstimate(out, input_counted_, output_counted_ && finished_, input_estimate_,
                    content_total_);
    }
    return out;
  }
  // Usage gets no estimate here, unlike an error inside a stream, which comes after the provider
  // had begun to answer.
  if (status_ >= 400) {
    out.outcome = model::CallOutcome::kFailed;
    out.failure = model::ParseRunError(whole_, status_);
    return out;
  }
  if (stream_error_) {
    out.outcome = model::CallOutcome::kFailed;
    out.failure = model::ParseRunError(error_body_, 0);
    TallyEstimate(out, input_counted_, output_counted_, input_estimate_, content_total_);
    return out;
  }
  bool finished = finished_;
  bool content = content_;
  if (!sse_ && !whole_.empty()) {
    auto j = base::ParseJson(whole_);
    if (j && j->is_object()) {
      // A JSON body that parses is complete, while one broken off midway fails to parse and leaves
      // finished false, which leads to kCut below.
      finished = true;
      if (anthropic_) {
        if (auto u = j->find("usage"); u != j->end()) TallyAnthropicUsage(*u, out.usage);
        content = TallyNonEmpty(*j, "content");
      } else {
        if (auto u = j->find("usage"); u != j->end() && u->is_object()) {
          double cost = 0;
          bool seen = false;
          TallyOpenAIUsage(*u, out.usage, cost, seen);
          if (seen) out.cost_usd = cost;
        }
        if (auto cs = j->find("choices"); cs != j->end() && cs->is_array()) {
          for (const auto& c : *cs) {
            if (!c.is_object()) continue;
            if (auto m = c.find("message"); m != c.end()) {
              content = content || TallyNonEmpty(*m, "content") ||
                        TallyNonEmpty(*m, "tool_calls") || TallyNonEmpty(*m, "reasoning_content");
            }
          }
        }
      }
    } else if (whole_over_) {
      finished = true;
      content = true;
    }
  }
  const bool empty_body = !decided_;
  if (sse_) {
    TallyEstimate(out, input_counted_, output_counted_ && finished, input_estimate_,
                  content_total_);
  } else if (!finished || !(out.usage.prompt > 0)) {
    // A whole answer counts itself in its usage; one cut short, or without any, is estimated.
    TallyEstimate(out, false, false, input_estimate_, empty_body ? 0 : whole_.size());
  }
  // A break in the relay counts as cut even if the end marker had arrived. Without a break, a body
  // that began but never announced its end is cut as well, and both may be retried; a reply with
  // no body at all falls through to kEmpty.
  if (cut || (!empty_body && !finished)) {
    out.outcome = model::CallOutcome::kCut;
    out.failure = model::NewRunError(
        cut ? "모델 응답이 중간에 끊겼어요" : "모델 응답이 끝을 알리지 않고 끊겼어요", "", 0);
    out.failure.kind = model::RunErrStreamCut;
    out.failure.retryable = true;
    return out;
  }
  if (empty_body || !content) {
    out.outcome = model::CallOutcome::kEmpty;
    out.failure = model::NewRunError("모델이 아무 내용도 답하지 않았어요", "", status_);
    return out;
  }
  out.outcome = model::CallOutcome::kAnswered;
  return out;
}

std::optional<base::Error> PassOnMetered(
    ResponseWriter& w, Upstream& reply, const std::vector<std::pair<std::string, std::string>>& set,
    const MeterTicket& ticket, bool anthropic, const base::Context& caller) {
  model::TurnMeter* meter = ticket.meter;
  if (meter == nullptr) return PassOn(w, reply, set);
  ReplyTally tally(anthropic, reply.status(), ticket.input_estimate);
  PassOnWatch watch{.seen = [&](std::string_view piece) {
    tally.Feed(piece);
    meter->Heard(tally.TakeProgress());
  }};
  auto err = PassOn(w, reply, set, &watch);
  // Read only after PassOn has returned, because the watch learns during the relay whether the
  // caller left. An error from PassOn marks the reply as cut, but a caller who is gone turns the
  // same break into kAbandoned.
  model::MeteredCall call = tally.Result(err.has_value(), watch.caller_gone || caller.Cancelled());
  call.turn = ticket.turn;
  meter->Finish(call);
  return err;
}

bool AdmitMetered(model::TurnMeter* meter, std::string_view body, std::string_view provider,
                  MeterTicket& ticket) {
  // Resets the whole ticket, so nothing from an earlier request stays in it. A null meter admits
  // everything, and the closing functions skip the metering when they find it null.
  ticket = {.meter = meter};
  if (meter == nullptr) return true;
  const std::optional<model::TokenUsage> worst = WorstCaseUsage(body);
  // A body that is no JSON object still gets an input estimate, by the same division of its size
  // that WorstCaseUsage uses.
  ticket.input_estimate =
      worst ? worst->prompt : static_cast<std::int64_t>(body.size()) / model::kWorstBytesPerToken;
  return meter->Admit([&] { return worst; }, provider, &ticket.turn);
}

std::optional<model::TokenUsage> WorstCaseUsage(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j || !j->is_object()) return std::nullopt;
  model::TokenUsage out;
  out.prompt = static_cast<std::int64_t>(body.size()) / model::kWorstBytesPerToken;
  // The first key with a positive integer sets the output limit, capped at a million: max_tokens 0
  // with max_output_tokens 2000 gives 2000, and max_tokens 5000000 gives 1000000. With no such
  // key, completion keeps its initial value.
  for (const char* key : {"max_completion_tokens", "max_tokens", "max_output_tokens"}) {
    auto it = j->find(key);
    if (it != j->end() && it->is_number_integer() && it->get<std::int64_t>() > 0) {
      out.completion = std::min<std::int64_t>(it->get<std::int64_t>(), 1'000'000);
      break;
    }
  }
  return out;
}

void MeterUnreachable(const MeterTicket& ticket, const base::Error& err) {
  if (ticket.meter == nullptr) return;
  // Usage is left unset and not marked as estimated; the input estimate travels only in its own
  // field.
  model::MeteredCall call;
  call.outcome = model::CallOutcome::kFailed;
  call.failure = model::NewRunError(err.message(), "", 0);
  call.failure.kind = model::RunErrNetwork;
  call.failure.retryable = true;
  call.input_estimate = ticket.input_estimate;
  call.turn = ticket.turn;
  ticket.meter->Finish(call);
}

void MeterGivenUpUnanswered(const MeterTicket& ticket) {
  if (ticket.meter == nullptr) return;
  // The request is charged at its estimated input with zero answer bytes, as no reply was there to
  // count.
  model::MeteredCall call{.outcome = model::CallOutcome::kAbandoned,
                          .usage = model::EstimatedUsage(ticket.input_estimate, 0),
                          .estimated = true,
                          .input_estimate = ticket.input_estimate,
                          .turn = ticket.turn};
  ticket.meter->Finish(call);
}

}  // namespace dovrik::server
