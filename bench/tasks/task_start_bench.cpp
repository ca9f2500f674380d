// A chat task over the local API with a model that answers at once (the loopback fake provider),
// on the history store the program uses (on disk): the time from POST /api/tasks until the
// provider has the request's first byte, until the page has the first "delta" frame on /ws, and
// until the task has ended (its answer's entry frame).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "benchkit/gate.h"
#include "benchkit/tap.h"
#include "chat/openai.h"
#include "engine/engine.h"
#include "fake_provider.h"
#include "harness/demo.h"
#include "history/store.h"
#include "model/entry.h"
#include "server/server.h"
#include "testkit/net.h"
#include "testkit/tempdir.h"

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

std::shared_ptr<history::Store> OnDisk(const std::filesystem::path& dir) {
  auto store = history::Store::NewPersistentStore(dir);
  if (!store) std::abort();
  return *store;
}

struct Rig {
  fakes::FakeProvider provider;
  testkit::TempDir home;
  std::shared_ptr<history::Store> store = OnDisk(home.path / "history");
  std::unique_ptr<benchkit::FirstByteTap> tap;
  std::shared_ptr<Server> server;
  std::shared_ptr<Listener> listener;
  base::CancelFunc cancel;
  std::thread serving;

  Rig() {
    if (!provider.Start()) std::abort();
    tap = std::make_unique<benchkit::FirstByteTap>(provider.port());
    if (!tap->Ok()) std::abort();
    Options o{.store = store, .token = kToken};
    o.builder = [this](const Settings&) -> base::Result<BuildResult> {
      auto reg = std::make_shared<chat::Registry>();
      reg->Register(chat::ModelInfo{.id = "chat-model", .label = "Chat"},
                    *chat::NewDeepSeekClientWithHTTP("sk-bench", tap->BaseURL() + "/v1"));
      BuildResult b;
      std::shared_ptr<harness::Harness> hrn(harness::NewDemoHarness("/nonexistent").release());
      b.engine = engine::Engine::New({}, hrn, nullptr, nullptr, "/nonexistent",
                                     std::make_shared<NoGate>(), store);
      b.engine->WithChatModels(reg);
      return b;
    };
    server = *Server::NewWithBuilder(std::move(o));
    listener = std::move(*listenLocal("127.0.0.1:0"));
    server->SetHostsForTests(*hostSet(listener->Addr()));
    auto [ctx, c] = base::WithCancel(base::Context::Background());
    cancel = c;
    serving = std::thread([this, ctx = ctx] { (void)server->Serve(ctx, listener); });
  }
  ~Rig() {
    cancel();
    serving.join();
    WaitConnections(std::chrono::seconds(5));
    tap.reset();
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

// POST → the provider has the chat request's first byte: everything the program does before the
// model call (the task stored, the instruction recorded, the prompt built).
void BM_StartToProviderFirstByte(benchmark::State& state) {
  Rig rig;
  Page page(rig.listener->Addr());
  for (auto _ : state) {
    rig.provider.Enqueue(fakes::TextReply("Hello there."));
    auto t0 = benchkit::FirstByteTap::Clock::now();
    rig.Start();
    auto t1 = rig.tap->FirstAfter(t0);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    while (!Has(page.Next(), "assistant-message")) {
    }
    rig.WaitIdle();
    rig.tap->Forget();
  }
}
BENCHMARK(BM_StartToProviderFirstByte)
    ->UseManualTime()
    ->MinWarmUpTime(1.0)
    ->Unit(benchmark::kMicrosecond);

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

// One entry emitted while a chat streams its answer (chats run one after another, each answer 100
// pieces 2 ms apart), ten pages are connected and one of them polls /api/state every second:
// the time from Emit until the last of the ten pages has the entry's frame. The Emit call's own
// cost to its caller is given as call_p50_us / call_p99_us / call_max_us.
void BM_EmitWhileAChatStreams(benchmark::State& state) {
  Rig rig;
  fakes::ModelReply reply;
  reply.text.assign(400, 'a');
  fakes::Step step = fakes::Reply(reply);
  step.chunk_delay = std::chrono::milliseconds(2);
  rig.provider.SetDefault(step);

  constexpr int kPages = 10;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> seen[kPages];
  std::vector<std::unique_ptr<Page>> pages;
  std::vector<std::thread> readers;
  for (int i = 0; i < kPages; ++i) {
    seen[i] = 0;
    pages.push_back(std::make_unique<Page>(rig.listener->Addr()));
  }
  for (int i = 0; i < kPages; ++i) {
    readers.emplace_back([&, i] {
      while (!stop.load()) {
        std::string f = pages[i]->Next();
        if (auto at = f.find("probe-"); at != std::string::npos) {
          seen[i].store(std::stoull(f.substr(at + 6)));
        }
      }
    });
  }
  std::thread chats([&] {
    while (!stop.load()) {
      rig.Start();
      rig.WaitIdle();
    }
  });
  std::thread poller([&] {
    while (!stop.load()) {
      Conn c(rig.listener->Addr());
      c.Write("GET /api/state HTTP/1.1\r\nHost: " + rig.listener->Addr() +
              "\r\nX-Dovrik-Token: " + kToken + "\r\nConnection: close\r\n\r\n");
      while (c.buf_.find("\r\n\r\n") == std::string::npos) c.Fill();
      for (int i = 0; i < 100 && !stop.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  });

  std::vector<double> calls;
  std::uint64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    auto e =
        *model::NewEntryRaw("emit-probe", 1, model::LaneAssistant, model::EntryAssistantMessage,
                            "{\"text\":\"probe-" + std::to_string(seq) + "\"}", model::Time::Now());
    auto t0 = std::chrono::steady_clock::now();
    rig.store->Emit(std::move(e));
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPages; ++i) {
      while (seen[i].load() < seq) std::this_thread::yield();
    }
    auto t2 = std::chrono::steady_clock::now();
    calls.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.store(true);
  chats.join();
  poller.join();
  // One more frame wakes every reader so it sees stop.
  rig.store->Delta("emit-probe", "x");
  for (auto& r : readers) r.join();
  std::sort(calls.begin(), calls.end());
  auto at = [&](double q) {
    return calls.empty() ? 0.0 : calls[static_cast<std::size_t>(q * (calls.size() - 1))];
  };
  state.counters["call_p50_us"] = at(0.5);
  state.counters["call_p99_us"] = at(0.99);
  state.counters["call_max_us"] = at(1.0);
}
BENCHMARK(BM_EmitWhileAChatStreams)->UseManualTime()->MinTime(5.0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dovrik::server

BENCHMARK_MAIN();
