/*
 * Plays one turn of an agent, from the prompt to a single result or error. Run subscribes,
 * prompts, then loops over a Select that covers the context, the time limits, the reject channels,
 * the meter and the event stream. Each handler returns an Ending, and an empty one keeps the loop
 * going. Events fill maps of texts and usage, which Collect folds into the result, and sets of
 * open runs and questions, which decide whether the idle limit runs and whether an idle session
 * means the end. Endings that may leave the agent running stop it through abortDetached.
 */
#include "harness/turn.h"

#include <algorithm>
#include <map>
#include <set>

#include "harness/report.h"
#include "logging/log.h"

namespace dovrik::harness {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAbortTimeout = std::chrono::seconds(3);
// Added to a failure's message when the abort fails too, so the first failure stays the one
// reported.
constexpr char kCleanupFailed[] = " (생산자 세션 정리에 실패했습니다.)";
constexpr char kRecoveryPrefix[] = "대화 압축·재시도로도 모델 입력 한도를 해결하지 못했습니다. ";

// Types left out of the result's Events; the callback still receives them. The end of a tool call
// is kept while its start and progress are not.
bool ExcludedFromEvents(std::string_view type) {
  return type == EventMessageDelta || type == EventCompactionProgress ||
         type == EventToolProgress || type == EventToolStarted || type == EventSubDone ||
         type == EventSubWoke || type == EventSubPrompt || type == EventSubStarted;
}

// These go to OnOtherEvent even when they carry no sub, because they tell of sub-agents and not of
// the main session's own work.
bool IsSubBookkeeping(std::string_view type) {
  return type == EventSubDone || type == EventSubWoke || type == EventSubStarted ||
         type == EventSubPrompt;
}

// Drops whatever an earlier turn left on a reject channel. Everything waiting is stale: the
// agent of this turn has not been prompted yet.
template <class T>
void DrainStale(const base::ChanPtr<T>& ch) {
  if (ch) ch->Drain();
}

using Ending = std::optional<Result<TurnResult>>;

// Good for one turn, since the endings move result_ out and nothing resets the sets. Several
// inputs are held by reference and must outlive Run. An Ending is empty, a result or an error,
// which is why callers test both out and *out before they touch the result.
class TurnRunner {
 public:
  TurnRunner(const Context& caller, Harness& h, const std::string& session,
             const EventCallback& on_event, int max_edits, Duration max_wall, Duration max_idle,
             const PendingWorkProbe& probe, const base::ChanPtr<std::string>& auth,
             const base::ChanPtr<std::string>& plan, const base::ChanPtr<model::RunError>& models,
             const std::shared_ptr<model::TurnMeter>& meter)
      : caller_(caller),
        h_(h),
        session_(session),
        on_event_(on_event),
        max_edits_(max_edits),
        max_wall_(max_wall),
        max_idle_(max_idle),
        probe_(probe),
        auth_(auth),
        plan_(plan),
        models_(models),
        meter_(meter) {}

  Result<TurnResult> Run(const std::string& prompt, model::TurnCaps caps) {
    caps_ = std::move(caps);
    // A wall limit of zero or less means none; the turn still gets its own context, so it can be
    // cancelled apart from the caller's.
    auto [turn_ctx, cancel] = max_wall_ > Duration::zero() ? base::WithTimeout(caller_, max_wall_)
                                                           : base::WithCancel(caller_);
    // Every way out of Run cancels the turn's context, which is what tells the subscription to
    // end.
    struct CancelOnExit {
      base::CancelFunc f;
      ~CancelOnExit() { f(); }
    } cancel_on_exit{cancel};
    turn_ = turn_ctx;

    DrainStale(auth_);
    DrainStale(plan_);
    DrainStale(models_);
    // Covers the early returns, which never reach Collect. After Collect this is a second End, so
    // End has to bear being repeated.
    struct EndMeter {
      model::TurnMeter* m;
      ~EndMeter() {
        if (m != nullptr) m->End();
      }
    } end_meter{meter_.get()};
    if (meter_) meter_->Begin(caps_);

    // Subscribing comes before the prompt so that the first events of the answer are not missed.
    auto sub = h_.Subscribe(turn_, session_);
    if (!sub) {
      // Running out of wall time is a result with a reason, not an error, even this early.
      if (wallExpired(caller_, turn_)) return StopEarly(wallReason(max_wall_) + " (구독 중)");
      return base::Fail(base::Wrapf(sub.error(), "run turn: subscribe"));
    }
    events_ = *sub;

    if (auto st = h_.Prompt(turn_, session_, prompt); !st) {
      if (wallExpired(caller_, turn_)) return StopEarly(wallReason(max_wall_) + " (프롬프트 중)");
      // The agent may already have taken the prompt when the caller gave up, so it is told to
      // stop.
      if (caller_.Err()) {
        if (auto ab = abortDetached(h_, session_); !ab) {
          return base::Fail(
              base::Error::WithCause(fmt::format("run turn: prompt: {} (세션 정리 실패: {})",
                                                 st.error().message(), ab.error().message()),
                                     st.error()));
        }
      }
      return base::Fail(base::Wrapf(st.error(), "run turn: prompt"));
    }

    // This deadline counts from after the prompt, while the timeout of turn_ began before the
    // subscription. Normally turn_ ends first, and OnTurnDone gives the same reason.
    if (max_wall_ > Duration::zero()) wall_deadline_ = Clock::now() + max_wall_;
    Rearm();

    while (true) {
      Ending out;
      // Built anew each round because the handlers change which cases apply. Cases are tried in
      // order, so limits and rejects come before the events waiting in the queue.
      base::Select sel;
      sel.On(turn_.Done(), [&] { out = OnTurnDone(); });
      if (wall_deadline_)
        sel.Until(*wall_deadline_, [&] { out = ForceStop(wallReason(max_wall_)); });
      if (change_) sel.On(*change_, [&] { Rearm(); });
      if (idle_deadline_) sel.Until(*idle_deadline_, [&] { out = OnNoProgress(); });
      // A closed channel would be ready in every round and make the loop spin, so the flag takes
      // it out of the Select. The same holds for the two other reject channels.
      if (auth_ && !auth_closed_) {
        sel.Recv<std::string>(*auth_, [&](std::optional<std::string> v) {
          if (v)
            out = LocalAuth(*v);
          else
            auth_closed_ = true;
        });
      }
      if (plan_ && !plan_closed_) {
        sel.Recv<std::string>(*plan_, [&](std::optional<std::string> v) {
          if (v)
            out = LoginRequired(*v);
          else
            plan_closed_ = true;
        });
      }
      if (meter_) {
        sel.Recv<model::MeterStop>(*meter_->Stops(), [&](std::optional<model::MeterStop> v) {
          if (v) out = MeterStopped(std::move(*v));
        });
      }
      if (models_ && !models_closed_) {
        sel.Recv<model::RunError>(*models_, [&](std::optional<model::RunError> v) {
          if (v)
            out = ModelFailure(*v);
          else
            models_closed_ = true;
        });
      }
      sel.Recv<Event>(*events_, [&](std::optional<Event> v) {
        out = v ? OnEvent(std::move(*v)) : StreamClosed();
      });
      sel.Wait();
      if (out) {
        // The result is already built at this point, so the events made here reach the callback
        // but not the result's Events.
        EndOpenCalls();
        return std::move(*out);
      }
    }
  }

 private:
  // ---- limits ----

  void Rearm() {
    // Asks the caller for its pending work and restarts the idle limit. The limit is off while the
    // turn has a reason to be quiet: an open question, work of the caller's or a running
    // sub-agent.
    if (probe_) {
      PendingWork pw = probe_();
      caller_work_ = pw.pending;
      // Kept even after it has fired, so that OnNoProgress can tell whether the probe now hands
      // out a different one.
      held_change_ = pw.change;
      change_ = pw.change;
      // An event that has fired stays ready; waiting on it again would spin. The probe hands out
      // a fresh one when the answer may change again.
      if (change_ && change_->Fired()) change_.reset();
    }
    if (max_idle_ <= Duration::zero()) return;
    if (open_questions_.empty() && !caller_work_ && open_runs_.empty()) {
      idle_deadline_ = Clock::now() + max_idle_;
      // The agent's own events (its retries among them) do not make a silent provider heard:
      // the limit still runs from the provider's last progress.
      if (auto since = meter_ ? meter_->SilentSince() : std::nullopt; since) {
        // With a limit of 60 s and a provider silent for 40 s, an agent event now leaves 20 s, not
        // a fresh 60.
        idle_deadline_ = std::min<Clock::time_point>(*idle_deadline_, *since + max_idle_);
      }
    } else {
      idle_deadline_.reset();
    }
  }

  Ending OnNoProgress() {
    // The limit has passed, but the turn stops only if that still holds. The probe is asked again
    // first, and either pending work or a new change event counts as news that restarts the wait.
    idle_deadline_.reset();
    if (probe_) {
      PendingWork pw = probe_();
      if (pw.pending || pw.change != held_change_) {
        Rearm();
        return std::nullopt;
      }
    }
    // While a model call is open, the wait is on the provider, and the limit runs from its last
    // byte. A provider silent that long is not the agent's fault, and asking again would most
    // likely wait as long: the user decides.
    if (auto since = meter_ ? meter_->SilentSince() : std::nullopt; since) {
      // The provider has sent something since the deadline was set. With a limit of 60 s and its
      // last byte 45 s ago, the wait goes on for 15 s.
      if (Clock::now() - *since < max_idle_) {
        idle_deadline_ = *since + max_idle_;
        return std::nullopt;
      }
      const std::string provider = meter_->Provider();
      auto out = ForceStop(fmt::format(
          "모델 제공자{}가 {} 동안 아무것도 보내지 않아 멈췄어요 — 어떻게 할지 정해 주세요",
          provider.empty() ? "" : "(" + provider + ")", SpokenDuration(max_idle_)));
      // ForceStop can also return an error, which has no result to mark.
      if (out && *out) (*out)->AskUser = true;
      return out;
    }
    return ForceStop(
        fmt::format("무진행 {} 초과 — 생산자가 응답을 멈췄습니다", SpokenDuration(max_idle_)));
  }

  Ending OnTurnDone() {
    // The turn's own time limit gives a forced result; an end that came from the caller gives the
    // context's error, after the agent has been stopped.
    if (wallExpired(caller_, turn_)) {
      Collect();
      return ForceStop(wallReason(max_wall_));
    }
    base::Error err = turn_.Err().value_or(base::ErrCanceled());
    if (auto ab = abortDetached(h_, session_); !ab) {
      return base::Fail(base::Error::WithCause(
          fmt::format("{} (세션 정리 실패: {})", err.message(), ab.error().message()), err));
    }
    return base::Fail(err);
  }

  // ---- events ----

  template <class T>
  static T Decode(const Event& ev, bool* ok = nullptr) {
    // On a failed decode, callers that pass no ok go on with what is in out, which starts from
    // defaults. Those that change the run sets check ok first.
    T out{};
    auto st = DecodePayload(ev.Payload, out);
    if (ok != nullptr) *ok = st.has_value();
    return out;
  }

  Ending OnEvent(Event ev) {
    // Any event counts as progress, including deltas and those of sub-agents.
    Rearm();
    const std::string& type = ev.Type;
    // An idle or error event may be left over from before the prompt, so it is no proof that this
    // turn has begun.
    if (type != EventSessionIdle && type != EventSessionError) started_ = true;

    // Sub-agent runs and open questions, for the main session and sub-agents alike.
    if (type == EventSubDone) {
      bool ok = false;
      auto p = Decode<SubDonePayload>(ev, &ok);
      if (ok) {
        open_runs_.erase(p.session_id);
        background_runs_.erase(p.session_id);
        // A wake id announces that the main session will be woken, so the turn must not finish
        // before the matching EventSubWoke.
        if (!p.wake_id.empty()) pending_wakes_.insert(p.wake_id);
        if (!p.session_id.empty()) {
          // Nobody is left to use the answers to this run's questions, and an entry left behind
          // would keep the idle limit off.
          std::erase_if(open_questions_, [&](const auto& kv) { return kv.second == p.session_id; });
        }
        // The call at the top of OnEvent saw the old sets, so the deadline is worked out again
        // after each change to them.
        Rearm();
      }
    } else if (type == EventSubIdle) {
      // A background run that goes idle no longer holds off the idle limit, but it stays in
      // background_runs_ until it is done, so the turn still waits for it.
      if (background_runs_.contains(ev.Sub)) {
        open_runs_.erase(ev.Sub);
        Rearm();
      }
    } else if (type == EventSubWoke) {
      bool ok = false;
      auto p = Decode<SubWokePayload>(ev, &ok);
      if (ok) pending_wakes_.erase(p.wake_id);
      // The main session is about to work again, so its earlier idle no longer marks the end.
      idle_deferred_ = false;
    } else if (type == EventSubStarted) {
      bool ok = false;
      auto p = Decode<SubStartedPayload>(ev, &ok);
      if (ok && !p.session_id.empty()) {
        open_runs_.insert(p.session_id);
        if (p.background) background_runs_.insert(p.session_id);
        Rearm();
      }
    } else if (type == EventPermissionAsked) {
      auto p = Decode<PermissionAskedPayload>(ev);
      // The asker is empty for the main session; for a sub-agent it lets EventSubDone drop the
      // question.
      open_questions_[p.id] = ev.Sub;
      Rearm();
    } else if (type == EventPermissionReplied) {
      auto p = Decode<PermissionRepliedPayload>(ev);
      if (!p.request_id.empty() && open_questions_.contains(p.request_id)) {
        open_questions_.erase(p.request_id);
      } else {
        // A reply that names no known question clears them all, since one left open would keep the
        // idle limit off.
        open_questions_.clear();
      }
      Rearm();
    } else if (!ev.Sub.empty() && background_runs_.contains(ev.Sub)) {
      // A background run that had gone idle is heard again, so it counts as running once more.
      if (!open_runs_.contains(ev.Sub)) {
        open_runs_.insert(ev.Sub);
        Rearm();
      }
    }

    if (ev.Sub.empty() && !ExcludedFromEvents(type)) result_.Events.push_back(ev);
    // The callback runs before the handlers, so it also sees the event that ends the turn.
    if (on_event_) on_event_(ev);

    if (ev.Sub.empty() && !IsSubBookkeeping(type)) return OnMainEvent(ev);
    return OnOtherEvent(ev);
  }

  Ending OnMainEvent(const Event& ev) {
    const std::string& type = ev.Type;
    // Any of these shows the main session at work again, so a deferred idle is void and a new one
    // must come.
    if (type == EventMessage || type == EventToolRun || type == EventSessionBusy ||
        type == EventMessageDelta || type == EventToolProgress || type == EventPermissionAsked ||
        type == EventToolStarted) {
      idle_deferred_ = false;
    }
    if (type == EventToolStarted) {
      bool ok = false;
      auto p = Decode<ToolRunPayload>(ev, &ok);
      // A repeated start keeps the first entry, and with it the time from which the duration is
      // counted.
      if (ok && !p.call_id.empty()) open_calls_.try_emplace(p.call_id, OpenCall{p, Clock::now()});
    } else if (type == EventToolProgress) {
      auto p = Decode<ToolProgressPayload>(ev);
      if (auto it = open_calls_.find(p.call_id); it != open_calls_.end()) it->second.ran = true;
    } else if (type == EventToolRun) {
      auto p = Decode<ToolRunPayload>(ev);
      open_calls_.erase(p.call_id);
      // The agent would go on without its commands and report the work done: the turn ends
      // here, on the box's failure, and is not judged.
      if (!p.unstartable.empty()) {
        logging::Printf("run turn: 에이전트의 명령을 시작하지 못함: {}", p.unstartable);
        model::RunError failure = model::NewRunError(kCommandsUnstartable, "", 0);
        failure.kind = model::RunErrUnknown;
        // Makes FromRunError mark the result as fatal.
        failure.retryable = false;
        return ModelFailure(failure);
      }
    } else if (type == EventUsage) {
      auto p = Decode<UsagePayload>(ev);
      if (!p.message_id.empty()) {
        // A message may report its usage more than once, and the last report replaces the earlier
        // ones. Reports of 100 and then 150 tokens count as 150, not 250.
        if (!usage_.contains(p.message_id)) usage_order_.push_back(p.message_id);
        usage_[p.message_id] = p;
      }
    } else if (type == EventMessage) {
      auto p = Decode<MessagePayload>(ev);
      if (!p.text.empty()) {
        // A later text of the same part replaces the earlier one and keeps its place in the order.
        // An empty text does not wipe out what is there.
        if (!part_texts_.contains(p.part_id)) part_order_.push_back(p.part_id);
        part_texts_[p.part_id] = p.text;
      }
      if (!p.reasoning.empty()) {
        if (!part_reasoning_.contains(p.part_id)) reasoning_order_.push_back(p.part_id);
        part_reasoning_[p.part_id] = p.reasoning;
      }
    } else if (type == EventFileEdited) {
      return CountEdit();
    } else if (type == EventMessageDone) {
      auto p = Decode<MessageDonePayload>(ev);
      // A successful message after an overflow shows that the recovery worked, so a later overflow
      // counts as a first one again.
      if (p.successful) recovery_.reset();
    } else if (type == EventSessionIdle) {
      if (!started_) return std::nullopt;  // left over from before the prompt
      // The session went idle with no successful message since the overflow, so the turn ends on
      // that failure.
      if (recovery_) {
        Collect();
        return FromRunError(*recovery_);
      }
      // Background runs or wakes are still due, so the idle is only remembered. OnOtherEvent
      // finishes the turn once the last run is done and no wake is pending.
      if (!background_runs_.empty() || !pending_wakes_.empty()) {
        idle_deferred_ = true;
        return std::nullopt;
      }
      return Finish();
    } else if (type == EventSessionError) {
      auto p = Decode<ErrorPayload>(ev);
      model::RunError failure = p.info ? *p.info : model::NewRunError(p.message, "", 0);
      Collect();
      // The stream-failure error carries no session: the agent may still be running, so it is
      // stopped before the engine checkpoints or rolls back the folder.
      if (ev.SessionID.empty()) {
        if (auto ab = abortDetached(h_, session_); !ab) failure.message += kCleanupFailed;
      }
      return FromRunError(failure);
    } else if (type == EventPermissionReplied) {
      auto p = Decode<PermissionRepliedPayload>(ev);
      if (p.reply == "reject") return Rejected();
    } else if (type == EventProviderRetry) {
      // The agent asks a failing provider again and again, for as long as it keeps failing: a
      // few tries are the agent's to make, then the turn ends on the provider's failure.
      // Tries after a provider that went silent are the no-progress limit's to judge: it runs
      // across them, and then the user is asked with the provider named.
      if (max_idle_ > Duration::zero() && meter_ && meter_->SilentSince()) return std::nullopt;
      // The count runs over the whole turn and is not reset by progress. The event that brings it
      // to kProviderRetries ends the turn.
      if (++provider_retries_ < kProviderRetries) return std::nullopt;
      auto p = Decode<ErrorPayload>(ev);
      model::RunError failure = p.info ? *p.info : model::NewRunError(p.message, "", 0);
      return ModelFailure(failure);
    } else if (type == EventContextRecovery) {
      auto p = Decode<ErrorPayload>(ev);
      model::RunError failure =
          p.info ? *p.info : model::NewRunError(p.message, "ContextOverflowError", 0);
      // The first overflow is left to the agent to recover from. A second one with no successful
      // message in between ends the turn.
      if (!recovery_) {
        recovery_ = failure;
        return std::nullopt;
      }
      failure.message = kRecoveryPrefix + failure.message;
      Collect();
      if (auto ab = abortDetached(h_, session_); !ab) failure.message += kCleanupFailed;
      return FromRunError(failure);
    }
    return std::nullopt;
  }

  Ending OnOtherEvent(const Event& ev) {
    const std::string& type = ev.Type;
    if (type == EventUsage) {
      auto p = Decode<UsagePayload>(ev);
      // Kept apart from the main session's usage so that Collect can total the two separately.
      if (!p.message_id.empty()) sub_usage_[p.message_id] = p;
    } else if (type == EventSubDone) {
      // If this event brought a wake id, pending_wakes_ already holds it and the turn goes on,
      // because the main session will speak again.
      if (idle_deferred_ && background_runs_.empty() && pending_wakes_.empty()) return Finish();
    } else if (type == EventFileEdited) {
      return CountEdit();
    } else if (type == EventPermissionReplied) {
      auto p = Decode<PermissionRepliedPayload>(ev);
      if (p.reply == "reject") return Rejected();
    }
    return std::nullopt;
  }

  Ending CountEdit() {
    ++result_.Edits;
    // A limit below 1 means none. With a limit of 5 the sixth edit stops the turn, and edits by
    // sub-agents count too.
    if (max_edits_ >= 1 && result_.Edits > max_edits_) {
      return ForceStop(fmt::format("편집 {}건 초과", max_edits_));
    }
    return std::nullopt;
  }

  // ---- endings ----

  // The turn is over, but calls of the session that started never reported their end (the
  // agent was stopped while they ran, and what it says afterwards is no longer read): each is
  // reported now, as stopped, so its run is recorded.
  void EndOpenCalls() {
    auto now = Clock::now();
    for (auto& [id, call] : open_calls_) {
      ToolRunPayload run = std::move(call.start);
      run.stopped = true;
      // Measured from the moment this runner saw the start event, not from a time the agent
      // reported.
      run.duration_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - call.seen).count();
      auto ev = marshalEvent(EventToolRun, session_, run);
      if (ev && on_event_) on_event_(*ev);
    }
    open_calls_.clear();
  }

  void Collect() {
    // Everything here is rebuilt from the maps, so a second call gives no double counts;
    // OnTurnDone collects and then ForceStop does so again. Events and Edits are kept up as events
    // arrive and are not touched.
    result_.Message = assembleText(part_order_, part_texts_);
    result_.Reasoning = assembleText(reasoning_order_, part_reasoning_);
    result_.MessageUsage.clear();
    result_.Usage = {};
    result_.CostUSD = 0;
    result_.ContextTokens = 0;
    for (const auto& id : usage_order_) {
      const UsagePayload& u = usage_.at(id);
      result_.MessageUsage.push_back(u);
      result_.Usage.prompt += u.prompt;
      result_.Usage.completion += u.completion;
      result_.Usage.cache_hit += u.cache_hit;
      result_.CostUSD += u.cost_usd;
      // The largest single prompt, not the sum: prompts of 1000 and 1200 give 1200 here and 2200
      // in Usage.
      result_.ContextTokens = std::max(result_.ContextTokens, u.prompt);
    }
    if (meter_) {
      // The turn is over: calls still open are paid at what the relays saw of them so far, and
      // what they report later is not counted again.
      meter_->End();
      result_.Metered = meter_->Totals();
    }
    result_.SubUsage = {};
    result_.SubCostUSD = 0;
    for (const auto& [id, u] : sub_usage_) {
      result_.SubUsage.prompt += u.prompt;
      result_.SubUsage.completion += u.completion;
      result_.SubUsage.cache_hit += u.cache_hit;
      result_.SubCostUSD += u.cost_usd;
    }
  }

  Ending Finish() {
    Collect();
    ExtractedReport ex = ExtractReport(result_.Message);
    result_.Message = ex.rest;
    // Nothing left in the message and no edits is an error. Otherwise a report makes the turn
    // complete, and its absence makes it premature.
    if (result_.Message.empty() && result_.Edits == 0) {
      result_.DoneClass = model::DoneError;
      // Needs the meter's totals, so without a meter the general message is used.
      const bool answered_nothing =
          result_.Metered && result_.Metered->last == model::CallOutcome::kEmpty;
      result_.ErrorMessage = answered_nothing ? kModelAnsweredNothing : kNoOutputMessage;
    } else if (ex.found) {
      result_.DoneClass = model::DoneComplete;
      result_.Report = std::move(ex.report);
    } else {
      result_.DoneClass = model::DonePremature;
    }
    return std::move(result_);
  }

  Ending FromRunError(const model::RunError& e) {
    result_.DoneClass = model::DoneError;
    result_.ErrorMessage = e.message;
    result_.Failure = e;
    result_.Fatal = !e.retryable;
    return std::move(result_);
  }

  Ending ForceStop(const std::string& reason) {
    // A stop during recovery is reported as the overflow, with the limit only added to its
    // message, since the overflow is what the turn was stuck on.
    if (recovery_) {
      model::RunError failure = *recovery_;
      failure.message += " (대화 압축·복구 중 " + reason + ")";
      Collect();
      if (auto ab = abortDetached(h_, session_); !ab) failure.message += kCleanupFailed;
      return FromRunError(failure);
    }
    // Outside a recovery a failed abort becomes an error instead of a result, because the agent
    // may still be working.
    if (auto ab = abortDetached(h_, session_); !ab) {
      return base::Fail(base::Error::WithCause(
          fmt::format("run turn: abort ({}): {}", reason, ab.error().message()), ab.error()));
    }
    Collect();
    result_.DoneClass = model::DoneForcedIncomplete;
    result_.CapReason = reason;
    return std::move(result_);
  }

  Result<TurnResult> StopEarly(const std::string& reason) {
    if (auto ab = abortDetached(h_, session_); !ab) {
      return base::Fail(base::Error::WithCause(
          fmt::format("run turn: abort ({}): {}", reason, ab.error().message()), ab.error()));
    }
    // No event has been read yet, so there is nothing to collect and a fresh result will do.
    TurnResult r;
    r.DoneClass = model::DoneForcedIncomplete;
    r.CapReason = reason;
    return r;
  }

  Ending Rejected() {
    // A call that never showed any sign of running was the one waiting for the refused answer:
    // it did not run, so it is not recorded as a run the stop cut short.
    std::erase_if(open_calls_, [](const auto& kv) { return !kv.second.ran; });
    Collect();
    result_.DoneClass = model::DoneForcedIncomplete;
    result_.CapReason = kRejectedPermission;
    // A failed abort is only noted in the reason here; the refusal stays the outcome.
    if (auto ab = abortDetached(h_, session_); !ab) {
      result_.CapReason += fmt::format(" (세션 정리 실패: {})", ab.error().message());
    }
    return std::move(result_);
  }

  Ending ModelFailure(model::RunError e) {
    // Collect also ends the meter, so open calls are settled before the agent is stopped.
    Collect();
    if (auto ab = abortDetached(h_, session_); !ab) e.message += kCleanupFailed;
    return FromRunError(e);
  }

  Ending MeterStopped(model::MeterStop stop) {
    // A stop that asks leaves the choice to the user and is a forced stop; otherwise it ends the
    // turn as a model failure.
    if (!stop.ask) return ModelFailure(std::move(stop.failure));
    auto out = ForceStop(stop.reason);
    if (out && *out) (*out)->AskUser = true;
    return out;
  }

  Ending LoginRequired(const std::string& reason) {
    Collect();
    std::string msg = "미렐 계정 로그인이 필요해요 — " + reason +
                      " 사이드바의 [→] 로그인으로 다시 로그인한 뒤 새 턴을 시작해 주세요.";
    if (auto ab = abortDetached(h_, session_); !ab) {
      msg += fmt::format(" (세션 정리 실패: {})", ab.error().message());
    }
    result_.DoneClass = model::DoneError;
    result_.ErrorMessage = msg;
    result_.Fatal = true;
    result_.LoginRequired = true;
    // Built after the abort, so a note about a failed cleanup appears in both the error message
    // and the failure.
    model::RunError failure = model::NewRunError(msg, "login_required", 401);
    failure.source = model::RunErrSourcePlan;
    result_.Failure = failure;
    return std::move(result_);
  }

  Ending LocalAuth(const std::string& path) {
    Collect();
    std::string msg = fmt::format(
        "로컬 API 인증 실패 — 생산자가 낡은 자격증명으로 {} 를 호출했습니다. 이 태스크의 폴더에 "
        "남은 "
        "설정이 이 실행의 것이 아닐 수 있어요 — 새 Task 로 시작하면 현재 작업 폴더의 설정을 "
        "씁니다.",
        path);
    if (auto ab = abortDetached(h_, session_); !ab) {
      msg += fmt::format(" (세션 정리 실패: {})", ab.error().message());
    }
    result_.DoneClass = model::DoneError;
    result_.ErrorMessage = msg;
    // Another try would not help: as the message says, the way out is a new task.
    result_.Fatal = true;
    result_.Failure = model::NewRunError(msg, "local_auth", 401);
    return std::move(result_);
  }

  Ending StreamClosed() {
    // With a recovery open, the overflow is reported in place of the closed stream.
    if (recovery_) {
      model::RunError failure = *recovery_;
      Collect();
      if (auto ab = abortDetached(h_, session_); !ab) failure.message += kCleanupFailed;
      return FromRunError(failure);
    }
    // The agent may still be writing into the folder: stop it before the engine checkpoints,
    // checks or rolls back.
    result_.DoneClass = model::DoneError;
    result_.ErrorMessage = kStreamClosed;
    if (auto ab = abortDetached(h_, session_); !ab) result_.ErrorMessage += kCleanupFailed;
    return std::move(result_);
  }

  // ---- inputs ----
  const Context& caller_;
  Harness& h_;
  const std::string& session_;
  const EventCallback& on_event_;
  int max_edits_;
  Duration max_wall_;
  Duration max_idle_;
  const PendingWorkProbe& probe_;
  base::ChanPtr<std::string> auth_, plan_;
  base::ChanPtr<model::RunError> models_;
  std::shared_ptr<model::TurnMeter> meter_;
  model::TurnCaps caps_;
  bool auth_closed_ = false, plan_closed_ = false, models_closed_ = false;

  // ---- working state ----
  Context turn_ = Context::Background();
  EventQueue events_;
  std::optional<Clock::time_point> wall_deadline_;
  std::optional<Clock::time_point> idle_deadline_;
  bool caller_work_ = false;
  base::EventPtr held_change_;  // the probe's latest event
  base::EventPtr change_;       // the same while it can still fire

  bool started_ = false;
  // The main session went idle while background runs or wakes were still due.
  bool idle_deferred_ = false;
  int provider_retries_ = 0;
  // Set from the first overflow until a message succeeds.
  std::optional<model::RunError> recovery_;
  std::map<std::string, std::string> open_questions_;  // question id → sub of the asker
  // open_runs_ holds off the idle limit, while the other two hold off the end of the turn.
  std::set<std::string> open_runs_, background_runs_, pending_wakes_;
  std::map<std::string, std::string> part_texts_, part_reasoning_;
  // The maps sort by id, so the order in which parts first appeared is kept here.
  std::vector<std::string> part_order_, reasoning_order_;
  std::map<std::string, UsagePayload> usage_, sub_usage_;
  std::vector<std::string> usage_order_;
  // The session's calls that started and have not ended, by call id.
  struct OpenCall {
    ToolRunPayload start;
    Clock::time_point seen;
    bool ran = false;  // its output began to arrive
  };
  std::map<std::string, OpenCall> open_calls_;

  TurnResult result_;
};

}  // namespace

bool wallExpired(const Context& caller, const Context& turn) {
  auto err = turn.Err();
  // A deadline of the caller's own would end the turn's context too, so the limit counts as the
  // turn's only while the caller is still live.
  return err && err->Is(base::ErrDeadlineExceeded()) && !caller.Err();
}

std::string wallReason(Duration max_wall) {
  return fmt::format("경과 시간 {} 초과", SpokenDuration(max_wall));
}

std::string SpokenDuration(Duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // Under a second the time is shown in tenths, 300 ms as "0.3초", and a negative one as "0.0초".
  // From one second on, fractions are dropped.
  if (secs <= 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return fmt::format("{:.1f}초", static_cast<double>(std::max<std::int64_t>(ms, 0)) / 1000);
  }
  const auto hours = secs / 3600, minutes = secs % 3600 / 60, seconds = secs % 60;
  std::string out;
  auto part = [&](std::int64_t n, std::string_view unit) {
    // Units that are zero are left out: 3605 s gives "1시간 5초".
    if (n == 0) return;
    if (!out.empty()) out.push_back(' ');
    out += fmt::format("{}{}", n, unit);
  };
  part(hours, "시간");
  part(minutes, "분");
  part(seconds, "초");
  return out;
}

Status abortDetached(Harness& h, const std::string& session_id) {
  // Starts from the background context because the turn's or the caller's has often ended by now,
  // and an abort under an ended context could not do its work. The timeout bounds the wait
  // instead.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kAbortTimeout);
  Status st = h.Abort(ctx, session_id);
  cancel();
  return st;
}

std::string assembleText(const std::vector<std::string>& ids,
                         const std::map<std::string, std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The separator depends on the position alone, so an id without text still leaves an empty
    // line.
    if (i > 0) out.push_back('\n');
    auto it = texts.find(ids[i]);
    if (it != texts.end()) out += it->second;
  }
  return out;
}

Result<TurnResult> RunTurn(const Context& ctx, Harness& h, const TurnOptions& opts) {
  // The runner refers to fields of opts, so opts must stay unchanged until Run returns.
  TurnRunner runner(ctx, h, opts.session_id, opts.on_event, opts.max_edits, opts.max_wall,
                    opts.max_idle, opts.pending, opts.rejects.auth, opts.rejects.plan,
                    opts.rejects.model, opts.rejects.meter);
  return runner.Run(opts.prompt, opts.caps);
}

}  // namespace dovrik::harness
