// Reads a model reply as the relays pass it on, without holding it back: whether it finished,
// whether anything was in it, the usage it reported, and the provider's failure when it failed.
// Both wires, streamed (server-sent events) or whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "model/turn_meter.h"
#include "server/upstream.h"

namespace dovrik::server {

class ReplyTally {
 public:
  // input_estimate: the request's input at the worst-case rate, what the call is paid at when the
  // provider's own count never comes.
  ReplyTally(bool anthropic, int status, std::int64_t input_estimate = 0);

  // The next bytes of the reply body, in order.
  void Feed(std::string_view bytes);
  // How the call ended: cut is true when reading the reply failed before its end, abandoned
  // when the agent hung up first. A reply the provider took but whose usage (or its output
  // count) never came is paid at an estimate, marked as one.
  model::MeteredCall Result(bool cut, bool abandoned) const;
  // The bytes of the answer itself (text, reasoning, tool arguments) read since the last call.
  std::size_t TakeProgress() { return std::exchange(progress_, 0); }

 private:
  model::MeteredCall ResultCounted(bool cut, bool abandoned) const;
  void line(std::string_view l);
  void event(std::string_view data);

  bool anthropic_;
  int status_;
  bool sse_ = false;
  bool decided_ = false;  // whether the body's first byte told SSE from a whole body
  std::string partial_;   // the unfinished line of a stream
  bool partial_over_ = false;
  std::string whole_;  // a whole body, or the head of a failed one
  bool whole_over_ = false;
  std::string data_;  // the data lines of the event being read
  bool finished_ = false;
  bool content_ = false;
  bool stream_error_ = false;
  std::string error_body_;
  model::TokenUsage usage_;
  bool usage_seen_ = false;
  // The provider counted the input, and the output as the reply ended.
  bool input_counted_ = false;
  bool output_counted_ = false;
  std::int64_t input_estimate_ = 0;
  std::size_t content_total_ = 0;
  double cost_ = 0;
  bool cost_seen_ = false;
  std::size_t progress_ = 0;
};

// A relayed model call as the meter knows it: the turn it was admitted in and its request's input
// at the worst-case rate.
struct MeterTicket {
  model::TurnMeter* meter = nullptr;
  std::uint64_t turn = 0;
  std::int64_t input_estimate = 0;
};

// Admits a call with this request body on the meter (none: always); false when the meter
// refuses it. ticket is what the call's end is reported with.
bool AdmitMetered(model::TurnMeter* meter, std::string_view body, std::string_view provider,
                  MeterTicket& ticket);

// PassOn, with the reply read into the turn's meter as it goes (no meter: PassOn alone). The
// call was admitted by the meter before it went out.
std::optional<base::Error> PassOnMetered(
    ResponseWriter& w, Upstream& reply, const std::vector<std::pair<std::string, std::string>>& set,
    const MeterTicket& ticket, bool anthropic, const base::Context& caller);

// The most a model call's request can use: its input, at a generous bytes-per-token, and the
// output it allows (max_tokens and its kin); nullopt when the body is not a JSON object.
std::optional<model::TokenUsage> WorstCaseUsage(std::string_view body);

// A call that failed before any reply came (the provider could not be reached).
void MeterUnreachable(const MeterTicket& ticket, const base::Error& err);
// A call the agent gave up before any reply came: the provider had the request, and is paid for
// its input at an estimate.
void MeterGivenUpUnanswered(const MeterTicket& ticket);

}  // namespace dovrik::server
