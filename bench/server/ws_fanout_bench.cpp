// One entry fanned out over /ws to ten connected pages: the time from Emit until the last client
// has the frame, and what Emit itself costs the caller while clients are connected.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "history/store.h"
#include "model/entry.h"
#include "server/server.h"
#include "testkit/net.h"

namespace dovrik::server {
namespace {

const std::string kToken(64, 'a');

// A minimal page: upgrades, then reads server frames (unmasked, one frame per message).
class Client {
 public:
  explicit Client(const std::string& addr) {
    std::string host, port;
    (void)SplitHostPort(addr, host, port);
    fd_ = testkit::DialLoopback(std::stoi(port));
    if (fd_ < 0) std::abort();
    std::string req = "GET /ws HTTP/1.1\r\nHost: " + addr +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Protocol: dovrik.v1, " +
                      kToken + "\r\n\r\n";
    if (::write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::abort();
    while (buf_.find("\r\n\r\n") == std::string::npos) Fill();
    if (!buf_.starts_with("HTTP/1.1 101")) std::abort();
    buf_.erase(0, buf_.find("\r\n\r\n") + 4);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads one whole frame; its payload size.
  std::size_t Next() {
    Need(2);
    std::size_t len = static_cast<unsigned char>(buf_[1]) & 0x7F, at = 2;
    if (len == 126) {
      Need(4);
      len = (std::size_t{static_cast<unsigned char>(buf_[2])} << 8) |
            static_cast<unsigned char>(buf_[3]);
      at = 4;
    } else if (len == 127) {
      Need(10);
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[i]);
      at = 10;
    }
    Need(at + len);
    buf_.erase(0, at + len);
    return len;
  }

 private:
  void Fill() {
    char b[65536];
    ssize_t n = ::read(fd_, b, sizeof b);
    if (n <= 0) std::abort();
    buf_.append(b, static_cast<std::size_t>(n));
  }
  void Need(std::size_t n) {
    while (buf_.size() < n) Fill();
  }
  int fd_;
  std::string buf_;
};

struct Rig {
  std::shared_ptr<history::Store> store = history::Store::NewMemoryStore();
  std::shared_ptr<Server> server;
  std::shared_ptr<Listener> listener;
  base::CancelFunc cancel;
  std::thread serving;
  std::vector<std::unique_ptr<Client>> clients;

  explicit Rig(int n) {
    server = *Server::NewWithBuilder({.store = store, .token = kToken});
    listener = std::move(*listenLocal("127.0.0.1:0"));
    auto [ctx, c] = base::WithCancel(base::Context::Background());
    cancel = c;
    serving = std::thread([this, ctx = ctx] { (void)server->Serve(ctx, listener); });
    for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<Client>(listener->Addr()));
  }
  ~Rig() {
    clients.clear();
    cancel();
    serving.join();
    WaitConnections(std::chrono::seconds(5));
  }
};

model::Entry MakeEntry() {
  return *model::NewEntryRaw("0123456789abcdef0123456789abcdef", 1, model::LaneAssistant,
                             model::EntryAssistantMessage,
                             "{\"text\":\"" + std::string(400, 'x') + "\"}", model::Time::Now());
}

// Emit → the frame read by the last of ten clients.
void BM_EmitToLastOfTenClients(benchmark::State& state) {
  Rig rig(10);
  model::Entry e = MakeEntry();
  for (auto _ : state) {
    rig.store->Emit(e);
    for (auto& c : rig.clients) benchmark::DoNotOptimize(c->Next());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmitToLastOfTenClients)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The caller's cost of one Emit while ten clients are connected and reading.
void BM_EmitCostWithTenClients(benchmark::State& state) {
  Rig rig(10);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  model::Entry e = MakeEntry();
  for (auto& c : rig.clients) {
    readers.emplace_back([&stop, cl = c.get()] {
      while (!stop.load()) cl->Next();
    });
  }
  for (auto _ : state) rig.store->Emit(e);
  stop.store(true);
  // One more frame wakes every reader so it sees stop.
  rig.store->Emit(e);
  for (auto& t : readers) t.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmitCostWithTenClients)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dovrik::server

BENCHMARK_MAIN();
