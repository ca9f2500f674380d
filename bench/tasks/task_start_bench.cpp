// A chat task over the local API with a model that answers at once (the loopback fake provider):
// the time from POST /api/tasks until the page has the first "delta" frame on /ws, and until the
// task has ended (its answer's entry frame).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "benchkit/gate.h"
#include "chat/openai.h"
#include "engine/engine.h"
#include "fake_provider.h"
#include "harness/demo.h"
#include "history/store.h"
#include "server/server.h"
#include "testkit/net.h"

namespace dovrik::server {
namespace {

const std::string kToken(64, 'a');

int Dial(const std::string& addr) {
  std::string host, port;
  (void)SplitHostPort(addr, host, port);
  int fd = testkit::DialLoopback(std::stoi(port));
  if (fd < 0) std::abort();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

class Conn {
 public:
  explicit Conn(const std::string& addr) : fd_(Dial(addr)) {}
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  void Write(const std::string& s) {
    if (::write(fd_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::abort();
  }
  void Fill() {
    char b[65536];
    ssize_t n = ::read(fd_, b, sizeof b);
    if (n <= 0) std::abort();
    buf_.append(b, static_cast<std::size_t>(n));
  }
  std::string buf_;

 private:
  int fd_;
};

// The page's event stream: server frames are unmasked, one text message each.
class Page {
 public:
  explicit Page(const std::string& addr) : c_(addr) {
    c_.Write("GET /ws HTTP/1.1\r\nHost: " + addr +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Protocol: dovrik.v1, " +
             kToken + "\r\n\r\n");
    while (c_.buf_.find("\r\n\r\n") == std::string::npos) c_.Fill();
    if (!c_.buf_.starts_with("HTTP/1.1 101")) std::abort();
    c_.buf_.erase(0, c_.buf_.find("\r\n\r\n") + 4);
  }
  // The next frame's text.
  std::string Next() {
    Need(2);
    auto& b = c_.buf_;
    std::size_t len = static_cast<unsigned char>(b[1]) & 0x7F, at = 2;
    if (len == 126) {
      Need(4);
      len = (std::size_t{static_cast<unsigned char>(b[2])} << 8) | static_cast<unsigned char>(b[3]);
      at = 4;
    } else if (len == 127) {
      Need(10);
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(b[i]);
      at = 10;
    }
    Need(at + len);
    std::string text = b.substr(at, len);
    b.erase(0, at + len);
    return text;
  }

 private:
  void Need(std::size_t n) {
    while (c_.buf_.size() < n) c_.Fill();
  }
  Conn c_;
};

using benchkit::NoGate;

struct Rig {
  fakes::FakeProvider provider;
  std::shared_ptr<history::Store> store = history::Store::NewMemoryStore();
  std::shared_ptr<Server> server;
  std::shared_ptr<Listener> listener;
  base::CancelFunc cancel;
  std::thread serving;

  Rig() {
    if (!provider.Start()) std::abort();
    Options o{.store = store, .token = kToken};
    o.builder = [this](const Settings&) -> base::Result<BuildResult> {
      auto reg = std::make_shared<chat::Registry>();
      reg->Register(chat::ModelInfo{.id = "chat-model", .label = "Chat"},
                    *chat::NewDeepSeekClientWithHTTP("sk-bench", provider.BaseURL() + "/v1"));
      BuildResult b;
      std::shared_ptr<harness::Harness> hrn(harness::NewDemoHarness("/nonexistent").release());
      b.engine = engine::Engine::New({}, hrn, nullptr, nullptr, "/nonexistent",
                                     std::make_shared<NoGate>(), store);
      b.engine->WithChatModels(reg);
      return b;
    };
    server = *Server::NewWithBuilder(std::move(o));
    listener = std::move(*listenLocal("127.0.0.1:0"));
    server->SetHosts(*hostSet(listener->Addr()));
    auto [ctx, c] = base::WithCancel(base::Context::Background());
    cancel = c;
    serving = std::thread([this, ctx = ctx] { (void)server->Serve(ctx, listener); });
  }
  ~Rig() {
    cancel();
    serving.join();
    WaitConnections(std::chrono::seconds(5));
  }

  void Start() {
    Conn c(listener->Addr());
    std::string body = R"({"instruction":"hi","kind":"chat","model":"chat-model"})";
    c.Write("POST /api/tasks HTTP/1.1\r\nHost: " + listener->Addr() +
            "\r\nX-Dovrik-Token: " + kToken + "\r\nContent-Type: application/json\r\n" +
            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
            body);
    while (c.buf_.find("\r\n\r\n") == std::string::npos) c.Fill();
    if (!c.buf_.starts_with("HTTP/1.1 202")) std::abort();
  }
  void WaitIdle() {
    while (!server->Runs().Running().empty()) std::this_thread::yield();
  }
};

bool Has(const std::string& frame, std::string_view what) {
  return frame.find(what) != std::string::npos;
}

// POST → the first delta frame on /ws.
void BM_StartToFirstDelta(benchmark::State& state) {
  Rig rig;
  Page page(rig.listener->Addr());
  for (auto _ : state) {
    state.PauseTiming();
    rig.provider.Enqueue(fakes::TextReply("Hello there."));
    state.ResumeTiming();
    rig.Start();
    while (!Has(page.Next(), "\"kind\":\"delta\"")) {
    }
    state.PauseTiming();
    while (!Has(page.Next(), "assistant-message")) {
    }
    rig.WaitIdle();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToFirstDelta)->UseRealTime()->Unit(benchmark::kMicrosecond);

// POST → the answer's entry frame and the slot free again.
void BM_StartToEnd(benchmark::State& state) {
  Rig rig;
  Page page(rig.listener->Addr());
  for (auto _ : state) {
    state.PauseTiming();
    rig.provider.Enqueue(fakes::TextReply("Hello there."));
    state.ResumeTiming();
    rig.Start();
    while (!Has(page.Next(), "assistant-message")) {
    }
    rig.WaitIdle();
  }
}
BENCHMARK(BM_StartToEnd)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dovrik::server

BENCHMARK_MAIN();
