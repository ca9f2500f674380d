// Translation of the agent server's session events into the harness vocabulary, one state per
// subscription, and the turn gate that ties steering to the end of a turn. Internal to
// harness/opencode.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "harness/harness.h"

namespace dovrik::harness::opencode {

// One gate per subscribed session: the turn is not reported idle while a steered text is on its
// way, and once it has been reported idle no more text is accepted for it.
class v2TurnGate {
 public:
  v2TurnGate() : kick_(base::MakeChan<bool>(1)) {}
  bool reserve();
  void release();
  void arrived();
  bool closeIfIdle();
  void close();
  int pending() const;
  bool closed() const;
  // Fires (holds one value) when the pump should ask the state again whether the turn is idle.
  const base::ChanPtr<bool>& kick() const { return kick_; }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  int pending_ = 0;
  base::ChanPtr<bool> kick_;
};

// What the state needs of the shell followers.
class v2ShellRunner {
 public:
  virtual ~v2ShellRunner() = default;
  virtual void Start(const std::string& shell_id, const ToolProgressPayload& start,
                     const std::string& sub) = 0;
  virtual void Exit(const std::string& shell_id, std::optional<std::int64_t> exit, bool killed) = 0;
};

struct v2Part {
  std::string messageID;
  std::string partID;
  std::string kind;  // "text" or "reasoning"
  std::string text;
  bool ended = false;
};

struct v2Tool {
  std::string name;
  std::string input;  // raw JSON
  std::optional<std::chrono::steady_clock::time_point> started;
  std::string shellID;
  std::string child;
  // The output so far, for a command whose running reports carry it themselves.
  bool live = false;
  std::string output;
};

class v2State;

// One sub-agent session below the subscribed session.
struct v2Child {
  std::unique_ptr<v2State> st;
  bool started = false;     // linked to the parent's call; "sub.started" sent
  bool done = false;        // its background result arrived
  std::vector<Event> held;  // its events while not started, at most 256
  std::string title, agent, providerID, modelID;
  bool brief = false;  // its first user message (the instruction) was seen
  std::string expect;  // a re-run's instruction, expected as its next user message
};

// The attributes and body of a "background-result" text the agent writes into a parent's inbox.
struct v2Background {
  std::map<std::string, std::string> attrs;
  std::string body;  // trimmed
  bool match = false;
};
v2Background v2BackgroundResult(std::string_view text);

// The data of a session event as the translation reads it.
struct v2SessionData {
  std::string sessionID, assistantMessageID;
  std::int64_t ordinal = 0;
  std::string delta, text, inboxID, id, name;
  std::string input, metadata, error;  // raw JSON
  std::vector<std::string> files;
  std::string finish, reason;
  double cost = 0;
  struct Tokens {
    std::int64_t input = 0, output = 0, reasoning = 0, cache_read = 0, cache_write = 0;
  };
  std::optional<Tokens> tokens;
};
base::Status decodeSessionData(std::string_view data, v2SessionData& out);

class v2State {
 public:
  using Clock = std::chrono::steady_clock;

  v2State(std::string session, std::string directory, v2ShellRunner* runner,
          std::shared_ptr<v2TurnGate> gate, std::function<Clock::time_point()> now = {});

  // The harness events for one server event, possibly none.
  std::vector<Event> handle(std::string_view id, std::string_view type, std::string_view data);
  // One "session.idle" when the turn is over, else nothing.
  std::optional<Event> maybeIdle();
  // Sub-agent tracking is on in the subscribed session's state only.
  void trackSubagents() { track_ = true; }

  bool running() const { return running_; }
  bool sawStart() const { return sawStart_; }

 private:
  v2Part& part(const v2SessionData& d, const std::string& kind);
  void message(const v2Part& p, std::vector<Event>& out);
  void flush(const std::function<bool(const v2Part&)>& pick, std::vector<Event>& out);
  void stepEnded(std::string_view type, const v2SessionData& d, std::vector<Event>& out);
  std::vector<Event> toolProgress(const v2SessionData& d);
  ToolProgressPayload progressStart(const std::string& key, const v2Tool& t) const;
  std::vector<Event> liveOutput(const std::string& key, std::string_view output);
  void toolStarted(const std::string& key, const v2Tool& t, const v2SessionData& d,
                   std::vector<Event>& out);
  ToolRunPayload toolRun(const std::string& key, const v2Tool& tool,
                         const std::string& summary) const;
  void toolEnded(bool failed, const v2SessionData& d, std::vector<Event>& out);
  void fileEdits(const v2Tool& tool, const v2SessionData& d, std::vector<Event>& out);
  void shellExited(std::string_view data);
  void jobUpdated(std::string_view data, std::vector<Event>& out);
  void inboxEnqueued(const v2SessionData& d, std::string_view data, std::vector<Event>& out);
  // Sub-agents.
  v2Child& child(const std::string& session);
  void sessionCreated(std::string_view data);
  std::vector<Event> linkSub(const std::string& key, v2Tool& call, const std::string& child);
  std::vector<Event> childEvent(const std::string& id, v2Child& c, std::string_view event_id,
                                std::string_view type, std::string_view data);
  std::optional<Event> extraPrompt(const std::string& id, v2Child& c, std::string_view data);
  void restamp(const std::string& id, v2Child& c, std::vector<Event> evs, std::vector<Event>& out);
  std::optional<Event> subResult(const std::string& inbox_id, std::string_view data);
  std::string abs(const std::string& path) const;
  Clock::time_point clock() const;
  template <class T>
  void emit(std::vector<Event>& out, std::string_view type, const T& payload);
  void emit(std::vector<Event>& out, std::string_view type);

  std::string session_;
  std::map<std::string, v2Part> parts_;
  std::vector<std::string> order_;
  bool running_ = false;
  bool sawStart_ = false;
  bool succeeded_ = false;
  std::set<std::string> jobs_;
  std::set<std::string> inbox_;
  std::map<std::string, v2Tool> tools_;
  // The files the current step's edit and write calls reported, until the step's list of changed
  // files names them again (the agent lists every file its step changed, those included).
  std::set<std::string> told_;
  std::set<std::string> shells_;
  std::string directory_;
  v2ShellRunner* runner_;
  std::function<Clock::time_point()> now_;
  std::shared_ptr<v2TurnGate> gate_;
  std::string sub_;
  bool track_ = false;
  std::map<std::string, v2Child> children_;
  std::set<std::string> tree_;
  std::set<std::string> wakes_;
};

// The "session.error" payload of a failed execution, from the agent's error record.
model::RunError v2RunError(std::string_view error);
std::string v2ToolError(std::string_view error);
// The failure behind a retry the agent announced, from its message.
model::RunError v2RetryError(std::string_view message);
bool v2InboxWakes(std::string_view data);

// ---- helpers of the translation ----

// The agent's permission record into "permission.asked" / "permission.replied"; nullopt when no
// event results.
std::optional<Event> mapPermissionAsked(std::string_view data, const std::string& session_id);
std::optional<Event> mapPermissionReplied(std::string_view data, const std::string& session_id);

// Exit code of a finished command from the tool's metadata (JSON text), or none.
std::optional<std::int64_t> exitCode(std::string_view metadata);
// The command shell's own line when it could not start a command (its failure exit and a line
// with its prefix), from a tool's metadata or from the output alone; else "".
std::string unstartableToolLine(std::string_view metadata);
std::string unstartableLine(std::string_view output);

// White-space-separated words joined by single blanks.
std::string oneLine(std::string_view text);

// A short text saying what a call was about (input is the tool's JSON input), or "".
std::string toolInputSummary(std::string_view tool, std::string_view input);

}  // namespace dovrik::harness::opencode
