/*
 * Serves a scriptable agent server on loopback: the constructor registers the routes on the server
 * inside Impl, Start fixes the expected password and begins listening, and tests steer the answers
 * through the setters. A request first passes Intake, which records it, checks its authorization
 * and applies a scripted fault before the route's own code runs. Events go from Emit or EmitRaw
 * through Broadcast into one queue per open /api/event connection, which that connection's content
 * provider drains. Test and handler threads share Impl under one non-recursive mutex, so test
 * callbacks and Broadcast are called with it released.
 */
#include "fake_opencode.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "testkit/loopback_server.h"

namespace dovrik::fakes {

using nlohmann::json;

namespace {

// Invalid UTF-8, such as shell output cut inside a character, becomes the replacement character
// where the default handler would throw. The -1 indent keeps the text on one line, which Emit
// needs: a line break would end the event's data field.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// An empty or malformed body gives null, so callers can test is_object() and the OnPrompt function
// receives null instead of the handler throwing.
json ParseOrNull(const std::string& s) {
  try {
    return json::parse(s);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Three bytes form 24 bits, read from the top as four 6-bit indexes into the table: "Man" gives
// "TWFu".
std::string Base64(const std::string& in) {
  static const char* kTab = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written with i + 2 because in.size() - 2 would wrap around for inputs shorter than two bytes.
  while (i + 2 < in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kTab[(v >> 18) & 63];
    out += kTab[(v >> 12) & 63];
    out += kTab[(v >> 6) & 63];
    out += kTab[v & 63];
    i += 3;
  }
  // One byte left: "M" is 77, shifted to 0x4D0000, whose top two groups are 19 and 16, so the
  // result is "TQ==".
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kTab[(v >> 18) & 63];
    out += kTab[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes left fill three groups, the third completed with two zero bits: "Ma" gives "TWE=".
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kTab[(v >> 18) & 63];
    out += kTab[(v >> 12) & 63];
    out += kTab[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The queue of one /api/event connection. Once closed it takes no new items, but after
// CloseStreams those already queued are still sent.
struct Stream {
  std::deque<std::string> items;
  bool closed = false;
};

}  // namespace

json OpencodeRequest::Json() const { return ParseOrNull(body); }

struct FakeOpencode::Impl {
  testkit::LoopbackServer loop{24};
  // Refers into loop, so loop must stay declared above it: members are initialised in declaration
  // order.
  httplib::Server& server = loop.http();
  // The full expected Authorization value. Handlers read it without mu, so it must not change
  // while the server runs.
  std::string auth;

  mutable std::mutex mu;
  // Wakes held answers and event streams, which wait on it with different predicates; hence
  // notify_all wherever it is signalled.
  std::condition_variable cv;
  // Signalled when a stream is registered, for WaitStreams.
  mutable std::condition_variable streams_cv;
  bool stopping = false;
  std::vector<OpencodeRequest> requests;
  // Keyed "METHOD /path", without the query.
  std::map<std::string, OpencodeFault> faults;
  std::function<void(const std::string&, const json&)> on_prompt;
  std::vector<std::string> migration;
  std::size_t migration_at = 0;
  json mcp = json::array();
  // The sessions that exist, from id to working folder. SetSessionDirectory can add one that no
  // POST created.
  std::map<std::string, std::string> dirs;
  std::string doc;
  // Scripted through SetActive for /api/session/active and independent of running, which Emit
  // keeps from the execution events.
  std::map<std::string, bool> active;
  json models = json::array();
  // Closed streams stay in the list, so whoever counts or fills streams has to check closed.
  std::vector<std::shared_ptr<Stream>> streams;
  std::set<std::string> running;
  std::function<std::optional<bool>(const std::string&)> on_interrupt;
  json jobs = json::array();
  std::map<std::string, std::string> shell_out;
  int next_session = 0;
  int next_event = 0;

  // Records the request and applies a fault; true when the fault answered.
  bool Intake(const httplib::Request& req, httplib::Response& res) {
    OpencodeRequest r;
    r.method = req.method;
    auto q = req.target.find('?');
    // Without a '?' q is npos, and substr then takes the whole target.
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.authorization = req.get_header_value("Authorization");
    r.body = req.body;
    OpencodeFault fault;
    bool faulty = false;
    {
      std::lock_guard lock(mu);
      requests.push_back(r);
      // The count is spent here, before the authorization check, so a request answered 401 uses
      // one up too. With times 2 the fault covers two requests and then rests at 0, where the
      // entry no longer applies; a negative count never runs down.
      auto it = faults.find(r.method + " " + req.path);
      if (it != faults.end() && it->second.times != 0) {
        fault = it->second;
        faulty = true;
        if (it->second.times > 0) --it->second.times;
      }
    }
    // Checked after recording, so refused requests also show up in Requests().
    if (r.authorization != auth) {
      res.status = 401;
      res.set_content(R"({"_tag":"UnauthorizedError","message":"Unauthorized"})",
                      "application/json");
      return true;
    }
    if (!faulty) return false;
    // A stop ends the wait early. With status 0 the fault is purely a delay: 200 ms and status 0
    // let the route give its normal answer 200 ms late.
    if (fault.delay.count() > 0) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, fault.delay, [&] { return stopping; });
      if (fault.status == 0 && !fault.hang) return false;
    }
    // mu is released while waiting, so other requests go on; the 503 is set once stopping ends the
    // wait.
    if (fault.hang) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopping; });
      res.status = 503;
      return true;
    }
    res.status = fault.status;
    res.set_content(fault.body, "application/json");
    return true;
  }

  // Takes no lock, so a route may call it while holding mu, as the job route does.
  void Reply(httplib::Response& res, const json& data) {
    res.set_content(Dump(json{{"data", data}}), "application/json");
  }

  // Reaches the streams open at this moment; a connection made later gets no replay of earlier
  // text.
  void Broadcast(const std::string& text) {
    std::lock_guard lock(mu);
    for (auto& s : streams) {
      if (!s->closed) s->items.push_back(text);
    }
    cv.notify_all();
  }
};

FakeOpencode::FakeOpencode() : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  auto& s = im->server;
  // Held answers and open event streams wait on the fake's own condition.
  im->loop.OnStop([im] {
    {
      std::lock_guard lock(im->mu);
      // Set under mu so that a thread which has just found stopping false, but is not yet waiting,
      // cannot miss the notification.
      im->stopping = true;
    }
    im->cv.notify_all();
  });

  // Routes of the shipped server (see Describe); registered first so that
  // /api/session/active is not taken for a session id.
  s.Get("/api/health", [im](const httplib::Request& req, httplib::Response& res) {
    if (im->Intake(req, res)) return;
    res.set_content(R"({"healthy":true})", "application/json");
  });
  s.Get("/api/session/active", [im](const httplib::Request& req, httplib::Response& res) {
    if (im->Intake(req, res)) return;
    json data = json::object();
    std::lock_guard lock(im->mu);
    for (const auto& [id, on] : im->active) {
      if (on) data[id] = {{"type", "running"}};
    }
    res.set_content(Dump(json{{"data", data}}), "application/json");
  });
  s.Get("/api/model", [im](const httplib::Request& req, httplib::Response& res) {
    if (im->Intake(req, res)) return;
    std::lock_guard lock(im->mu);
    res.set_content(Dump(json{{"data", im->models}}), "application/json");
  });
  // Answers true for an unknown id as well, unlike DELETE /api/session/{id}, which gives 404.
  s.Delete(R"(/session/([^/]+))", [im](const httplib::Request& req, httplib::Response& res) {
    if (im->Intake(req, res)) return;
    std::string id = req.matches[1];
    std::lock_guard lock(im->mu);
    im->dirs.erase(id);
    res.set_content("true", "application/json");
  });
  // The older pipeline's prompt route: taken with 204; what it sets off is left to the test.
  s.Post(R"(/session/([^/]+)/prompt_async)",
         [im](const httplib::Request& req, httplib::Response& res) {
           if (im->Intake(req, res)) return;
           res.status = 204;
         });
  s.Get("/api/info", [im](const httplib::Request& req, httplib::Response& res) {
    if (im->Intake(req, res)) return;
    {
      // The shipped server has no such route and answers with its web page.
      std::lock_guard lock(im->mu);
      if (!im->doc.empty()) {
        res.set_content("<!doctype html><html></html>", "text/html");
        return;
      }
    }
    im->Reply(res, json{{"version", "fake"}});
  });
  s.Get("/api/experimental/migration/v1",
        [im](const httplib::Request& req, httplib::Response& res) {
          if (im->Intake(req, res)) return;
          std::lock_guard lock(im->mu);
          if (im->migration.empty()) {
            res.status = 404;
            res.set_content(R"({"_tag":"NotFound","message":"no migration"})", "application/json");
            return;
          }
          // Steps through the list, then repeats its last entry: with {"running", "done"} the
          // calls get running, done, done. The index stops at the list's size, 2, and min brings
          // it back to 1.
          std::string status = im->migration[std::min(im->migration_at, im->migration.size() - 1)];
          if (im->migration_at < im->migration.size()) ++im->migration_at;
          res.set_content(Dump(json{{"status", status}}), "application/json");
        });
  s.Post("/api/session", [im](const httplib::Request& req, httplib::Response& res) {
    if (im->Intake(req, res)) return;
    json body = ParseOrNull(req.body);
    std::string dir;
    // A body that is not an object or has no location still makes a session, with an empty folder.
    if (body.is_object() && body.contains("location"))
      dir = body["location"].value("directory", "");
    std::string id;
    {
      std::lock_guard lock(im->mu);
      id = "ses_" + std::to_string(++im->next_session);
      im->dirs[id] = dir;
    }
    im->Reply(res, json{{"id", id}, {"location", {{"directory", dir}}}});
  });
  s.Get(R"(/api/session/([^/]+))", [im](const httplib::Request& req, httplib::Response& res) {
    if (im->Intake(req, res)) return;
    std::string id = req.matches[1];
    std::lock_guard lock(im->mu);
    auto it = im->dirs.find(id);
    if (it == im->dirs.end()) {
      res.status = 404;
      res.set_content(R"({"_tag":"NotFound","message":"no such session"})", "application/json");
      return;
    }
    res.set_content(Dump(json{{"data", {{"id", id}, {"location", {{"directory", it->second}}}}}}),
                    "application/json");
  });
  s.Delete(R"(/api/session/([^/]+))", [im](const httplib::Request& req, httplib::Response& res) {
    if (im->Intake(req, res)) return;
    std::string id = req.matches[1];
    std::lock_guard lock(im->mu);
    if (im->dirs.erase(id) == 0) {
      res.status = 404;
      res.set_content(R"({"_tag":"NotFound","message":"no such session"})", "application/json");
      return;
    }
    res.set_content(R"({"data":true})", "application/json");
  });
  s.Patch(R"(/api/session/([^/]+))", [im](const httplib::Request& req, httplib::Response& res) {
    if (im->Intake(req, res)) return;
    res.set_content(R"({"data":true})", "application/json");
  });
  s.Post(R"(/api/session/([^/]+)/model)",
         [im](const httplib::Request& req, httplib::Response& res) {
           if (im->Intake(req, res)) return;
           res.set_content(R"({"data":true})", "application/json");
         });
  s.Post(R"(/api/session/([^/]+)/prompt)",
         [im](const httplib::Request& req, httplib::Response& res) {
           if (im->Intake(req, res)) return;
           std::string id = req.matches[1];
           std::function<void(const std::string&, const json&)> fn;
           {
             std::lock_guard lock(im->mu);
             // Copied out so it can run with mu released: the function may call Emit or a setter,
             // which lock mu themselves.
             fn = im->on_prompt;
           }
           res.set_content(R"({"data":true})", "application/json");
           // Runs on the handler's thread before the reply is sent, so events it emits are queued
           // ahead of the prompt's answer, and a function that blocks holds that answer back.
           if (fn) fn(id, ParseOrNull(req.body));
         });
  s.Post(R"(/api/session/([^/]+)/synthetic)",
         [im](const httplib::Request& req, httplib::Response& res) {
           if (im->Intake(req, res)) return;
           res.set_content(R"({"data":true})", "application/json");
         });
  s.Post(R"(/api/session/([^/]+)/interrupt)",
         [this, im](const httplib::Request& req, httplib::Response& res) {
           if (im->Intake(req, res)) return;
           std::string id = req.matches[1];
           std::function<std::optional<bool>(const std::string&)> hook;
           bool was_running = false;
           {
             std::lock_guard lock(im->mu);
             hook = im->on_interrupt;
             // Read before the hook runs, because the hook may emit an end event that takes the
             // session out of running.
             was_running = im->running.contains(id);
           }
           if (hook) {
             // A hook giving true or false decides the answer, and no interrupted event is emitted
             // here; nullopt leaves both to the default below.
             if (auto answer = hook(id)) {
               res.set_content(*answer ? R"({"interrupted":true})" : R"({"interrupted":false})",
                               "application/json");
               return;
             }
           }
           res.set_content(was_running ? R"({"interrupted":true})" : R"({"interrupted":false})",
                           "application/json");
           // Emit also takes the session out of running, so a second interrupt answers false
           // unless a new started event came between.
           if (was_running)
             Emit("session.execution.interrupted", {{"sessionID", id}, {"reason", "user"}});
         });
  s.Post(R"(/api/session/([^/]+)/permission/([^/]+)/reply)",
         [im](const httplib::Request& req, httplib::Response& res) {
           if (im->Intake(req, res)) return;
           res.set_content(R"({"data":true})", "application/json");
         });
  s.Get("/api/experimental/job", [im](const httplib::Request& req, httplib::Response& res) {
    if (im->Intake(req, res)) return;
    std::lock_guard lock(im->mu);
    im->Reply(res, im->jobs);
  });
  s.Post(R"(/api/experimental/job/([^/]+)/cancel)",
         [im](const httplib::Request& req, httplib::Response& res) {
           if (im->Intake(req, res)) return;
           res.set_content(R"({"data":true})", "application/json");
         });
  s.Get(R"(/api/shell/([^/]+)/output)", [im](const httplib::Request& req, httplib::Response& res) {
    if (im->Intake(req, res)) return;
    std::string id = req.matches[1];
    std::size_t cursor = 0;
    // A missing or non-numeric cursor makes stoul throw, which leaves 0 and so gives the output
    // from its start.
    try {
      cursor = std::stoul(req.get_param_value("cursor"));
    } catch (const std::exception&) {
    }
    std::lock_guard lock(im->mu);
    // An unknown shell gets an empty entry here, and so an empty output instead of a 404.
    const std::string& all = im->shell_out[id];
    // substr throws for a start past the end, hence the clamp. With "hello" stored, cursor 2 gives
    // "llo" and the new cursor 5; asking again from 5 gives "".
    if (cursor > all.size()) cursor = all.size();
    im->Reply(res, json{{"output", all.substr(cursor)}, {"cursor", all.size()}});
  });
  s.Get("/api/mcp", [im](const httplib::Request& req, httplib::Response& res) {
    if (im->Intake(req, res)) return;
    std::lock_guard lock(im->mu);
    res.set_content(Dump(json{{"data", im->mcp}}), "application/json");
  });
  // The shipped server's form: a bare object from name to status.
  s.Get("/mcp", [im](const httplib::Request& req, httplib::Response& res) {
    if (im->Intake(req, res)) return;
    std::lock_guard lock(im->mu);
    json out = json::object();
    for (const auto& m : im->mcp) {
      // Entries without a string name are left out, and a missing status becomes an empty object.
      if (m.contains("name") && m["name"].is_string())
        out[m["name"].get<std::string>()] = m.value("status", json::object());
    }
    res.set_content(Dump(out), "application/json");
  });
  s.Get("/api/event", [im](const httplib::Request& req, httplib::Response& res) {
    if (im->Intake(req, res)) return;
    // Shared between the list and the two callbacks below, so it lives until the last of them lets
    // go.
    auto stream = std::make_shared<Stream>();
    {
      std::lock_guard lock(im->mu);
      im->streams.push_back(stream);
    }
    // The stream is already in the list, so an Emit made once WaitStreams returns is queued for it
    // even if the response headers are not out yet.
    im->streams_cv.notify_all();
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [im, stream](size_t, httplib::DataSink& sink) {
          while (true) {
            std::string item;
            {
              std::unique_lock lock(im->mu);
              im->cv.wait_for(lock, std::chrono::milliseconds(100), [&] {
                return im->stopping || stream->closed || !stream->items.empty();
              });
              if (im->stopping) return false;
              // Emptiness is tested before closed, so CloseStreams lets queued events out first
              // and then ends the response properly; stopping, tested above, drops them.
              if (stream->items.empty()) {
                if (stream->closed) {
                  // done() writes the end of the response, so mu is released first.
                  lock.unlock();
                  sink.done();
                  return true;
                }
                continue;
              }
              item = std::move(stream->items.front());
              stream->items.pop_front();
            }
            // Writing happens without mu, so a slow client does not block other handlers. After a
            // failed write the stream is marked closed, and Broadcast stops queueing for it.
            if (!sink.is_writable() || !sink.write(item.data(), item.size())) {
              std::lock_guard lock(im->mu);
              stream->closed = true;
              return false;
            }
          }
        },
        [im, stream](bool) {
          // httplib calls this when it is finished with the response, so a stream that ended some
          // other way stops counting as open too.
          std::lock_guard lock(im->mu);
          stream->closed = true;
        });
  });
  // The interface server does not describe itself unless told to.
  s.Get("/doc", [im](const httplib::Request& req, httplib::Response& res) {
    if (im->Intake(req, res)) return;
    std::lock_guard lock(im->mu);
    if (im->doc.empty()) {
      res.status = 404;
      res.set_content(R"({"_tag":"NotFound","message":"no description"})", "application/json");
      return;
    }
    res.set_content(im->doc, "application/json");
  });
}

// The handlers hold raw pointers to Impl and to this object, so the server is stopped before
// either goes away.
FakeOpencode::~FakeOpencode() { Stop(); }

// auth is built before the loop starts because handlers read it unlocked. A failed start gives
// false and leaves port_ as it was.
bool FakeOpencode::Start(std::string password, int port) {
  Impl* im = impl_.get();
  im->auth = "Basic " + Base64("opencode:" + password);
  if (!im->loop.Start(port)) return false;
  port_ = im->loop.port();
  return true;
}

void FakeOpencode::Stop() { impl_->loop.Stop(); }

std::string FakeOpencode::BaseURL() const { return impl_->loop.BaseURL(); }

std::vector<OpencodeRequest> FakeOpencode::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// The key is "METHOD /path" and the query is ignored. Requests() locks mu and hands back a copy,
// so mu must not be taken here as well.
std::vector<OpencodeRequest> FakeOpencode::RequestsTo(const std::string& key) const {
  std::vector<OpencodeRequest> out;
  for (auto& r : Requests()) {
    if (r.method + " " + r.path == key) out.push_back(r);
  }
  return out;
}

// Replaces an earlier fault of the same key together with what was left of its count.
void FakeOpencode::SetFault(const std::string& key, OpencodeFault f) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[key] = f;
}

void FakeOpencode::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void FakeOpencode::OnPrompt(std::function<void(const std::string&, const json&)> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->on_prompt = std::move(fn);
}

// The index goes back to 0, so a new list is told from its first status.
void FakeOpencode::SetMigration(std::vector<std::string> statuses) {
  std::lock_guard lock(impl_->mu);
  impl_->migration = std::move(statuses);
  impl_->migration_at = 0;
}

void FakeOpencode::SetMCP(json list) {
  std::lock_guard lock(impl_->mu);
  impl_->mcp = std::move(list);
}

void FakeOpencode::SetSessionDirectory(const std::string& session, const std::string& dir) {
  std::lock_guard lock(impl_->mu);
  impl_->dirs[session] = dir;
}

void FakeOpencode::Describe(std::string doc) {
  std::lock_guard lock(impl_->mu);
  impl_->doc = std::move(doc);
}

void FakeOpencode::SetActive(const std::string& session, bool active) {
  std::lock_guard lock(impl_->mu);
  impl_->active[session] = active;
}

void FakeOpencode::SetModelList(json list) {
  std::lock_guard lock(impl_->mu);
  impl_->models = std::move(list);
}

void FakeOpencode::OnInterrupt(std::function<std::optional<bool>(const std::string&)> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->on_interrupt = std::move(fn);
}

void FakeOpencode::SetJobs(json list) {
  std::lock_guard lock(impl_->mu);
  impl_->jobs = std::move(list);
}

// Text is only ever appended, so a cursor a client already holds stays valid.
void FakeOpencode::AppendShellOutput(const std::string& shell, const std::string& text) {
  std::lock_guard lock(impl_->mu);
  impl_->shell_out[shell] += text;
}

// running is updated before the event goes out, so a client that answers a started event with an
// interrupt finds the session running.
void FakeOpencode::Emit(const std::string& type, const json& data) {
  std::string id;
  {
    std::lock_guard lock(impl_->mu);
    if (data.is_object() && data.contains("sessionID") && data["sessionID"].is_string()) {
      std::string session = data["sessionID"];
      if (type == "session.execution.started") {
        impl_->running.insert(session);
      } else if (type == "session.execution.succeeded" || type == "session.execution.failed" ||
                 type == "session.execution.interrupted") {
        impl_->running.erase(session);
      }
    }
    id = "evt_" + std::to_string(++impl_->next_event);
  }
  // The blank line ends a server-sent event. The block above has released mu by now, which
  // Broadcast locks again.
  impl_->Broadcast("data: " + Dump(json{{"id", id}, {"type", type}, {"data", data}}) + "\n\n");
}

// Sent as given, with no id or framing added and running left alone, so the caller supplies the
// "data: " prefix and the blank line.
void FakeOpencode::EmitRaw(const std::string& text) { impl_->Broadcast(text); }

void FakeOpencode::CloseStreams() {
  std::lock_guard lock(impl_->mu);
  // Marks the streams and wakes them; each connection ends itself once its queue is empty.
  for (auto& s : impl_->streams) s->closed = true;
  impl_->cv.notify_all();
}

// Gives false when the limit passes first. Closing a stream does not signal streams_cv and need
// not: it lowers the count, so it cannot make the condition true.
bool FakeOpencode::WaitStreams(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->streams_cv.wait_for(lock, limit, [&] {
    std::size_t open = 0;
    for (auto& s : impl_->streams) open += s->closed ? 0 : 1;
    return open >= n;
  });
}

// A momentary count: it may change as soon as mu is released, so a test that expects a connection
// should use WaitStreams.
std::size_t FakeOpencode::OpenStreams() const {
  std::lock_guard lock(impl_->mu);
  std::size_t open = 0;
  for (auto& s : impl_->streams) open += s->closed ? 0 : 1;
  return open;
}

}  // namespace dovrik::fakes
