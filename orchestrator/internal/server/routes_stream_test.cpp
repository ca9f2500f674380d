/*
 * Runs the /ws stream end to end over loopback: a server on its own thread serves an in-memory
 * store, and the tests put entries and deltas into that store and check the bytes a raw client
 * receives. The client upgrades in its constructor, then cuts frames out of one receive buffer
 * shared by the handshake and the frame parser. Clients are locals of a test body, so their
 * sockets close before the fixture cancels the server, joins its thread and waits for the
 * connections to end.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "history/store.h"
#include "model/entry.h"
#include "server/server_test_util.h"
#include "testkit/wait.h"

namespace dovrik::server {
namespace {

using namespace testing;

// A WebSocket client on a raw socket, enough to see exactly what the server sends.
class RawWS {
 public:
  // The host part of addr only has to parse; the connection itself goes to loopback. Each extra
  // header is passed without its line ending.
  RawWS(const std::string& addr, const std::vector<std::string>& extra_headers, int rcvbuf = 0) {
    std::string host, port;
    EXPECT_TRUE(SplitHostPort(addr, host, port).has_value());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because TCP settles the window scaling during its handshake. A small
    // buffer makes a client that stops reading push back on the server sooner.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string req =
        "GET /ws HTTP/1.1\r\nHost: " + addr +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& h : extra_headers) req += h + "\r\n";
    req += "\r\n";
    EXPECT_EQ(::write(fd_, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // The handshake reply, up to its blank line; anything after it is already frame bytes.
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill()) break;
    }
    std::size_t end = buf_.find("\r\n\r\n");
    if (end != std::string::npos) {
      response_ = buf_.substr(0, end + 4);
      buf_.erase(0, end + 4);
    } else {
      // The connection ended before a blank line came: keep what arrived, so a failing status
      // check can print it.
      response_ = buf_;
      buf_.clear();
    }
  }
  ~RawWS() { ::close(fd_); }
  RawWS(const RawWS&) = delete;
  RawWS& operator=(const RawWS&) = delete;

  const std::string& response() const { return response_; }
  // Whatever else arrives within a moment (a refused request's connection stays open).
  std::string rest() {
    // The 300 ms apply to each wait, not to the whole call, so every arrival starts them again. A
    // closed connection also polls as readable; Fill then returns false and ends the loop.
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 300) > 0 && Fill()) {
    }
    return buf_;
  }

  // The next text message; nullopt on a close frame or a broken connection.
  std::optional<std::string> Next() {
    // Frames that are neither text nor close, such as pings, are consumed whole and skipped
    // without an answer.
    for (;;) {
      if (!Need(2)) return std::nullopt;
      unsigned op = static_cast<unsigned char>(buf_[0]) & 0x0F;
      std::uint64_t len = static_cast<unsigned char>(buf_[1]) & 0x7F;
      std::size_t at = 2;
      // 126 means that the real length is in the next two bytes, high byte first: 0x20 0x05 gives
      // 8192 + 5 = 8197, about the size of the large deltas below.
      if (len == 126) {
        if (!Need(4)) return std::nullopt;
        len = (std::uint64_t{static_cast<unsigned char>(buf_[2])} << 8) |
              static_cast<unsigned char>(buf_[3]);
        at = 4;
      } else if (len == 127) {
        if (!Need(10)) return std::nullopt;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[i]);
        at = 10;
      }
      // The count includes the header, so nothing is removed until the whole frame is here. Bytes
      // past it stay as the start of the next frame.
      if (!Need(at + len)) return std::nullopt;
      std::string payload = buf_.substr(at, len);
      buf_.erase(0, at + len);
      if (op == 0x8) return std::nullopt;
      if (op == 0x1) return payload;
    }
  }

  // A masked close frame, as a page sends when it leaves.
  void SendClose() {
    // 0x88 is a final close frame and 0x82 a masked payload of two bytes. The key is 1 2 3 4, and
    // the payload 0x03E8, status 1000, is XORed with its first two bytes.
    const unsigned char frame[] = {0x88, 0x82, 1, 2, 3, 4, 0x03 ^ 1, 0xE8 ^ 2};
    EXPECT_EQ(::write(fd_, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
  }

 private:
  // One blocking read, which may bring part of a frame or several. End of stream and a read error
  // both give false.
  bool Fill() {
    char b[65536];
    ssize_t n = ::read(fd_, b, sizeof b);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  // n counts from the start of the buffer, not bytes beyond those already held, and nothing is
  // consumed.
  bool Need(std::size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    return true;
  }

  int fd_;
  std::string buf_;
  std::string response_;
};

class WsStream : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = history::Store::NewMemoryStore();
    auto s = Server::NewWithBuilder({.store = store_, .token = kLaunch});
    ASSERT_TRUE(s.has_value());
    server_ = *s;
    // Port 0 lets the system pick a free port, so the address has to be asked of the listener
    // afterwards.
    auto l = listenLocal("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    listener_ = std::move(*l);
    addr_ = listener_->Addr();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The thread outlives this function, so it keeps its own copy of the context.
    serving_ = std::thread([this, c = ctx] { (void)server_->Serve(c, listener_); });
  }
  void TearDown() override {
    // Cancel comes before join, which waits until Serve returns.
    cancel_();
    serving_.join();
    EXPECT_TRUE(WaitConnections(std::chrono::seconds(20)));
  }

  // The text goes into the JSON unescaped, so it must hold no quotes, backslashes or control
  // characters.
  model::Entry Emit(const std::string& task, const std::string& text) {
    auto e = model::NewEntryRaw(task, 0, model::LaneUser, model::EntryUserInstruction,
                                "{\"text\":\"" + text + "\"}", model::Time::Now());
    EXPECT_TRUE(e.has_value());
    store_->Emit(*e);
    return *e;
  }

  // A browser's WebSocket API cannot set arbitrary request headers, so the token travels as a
  // second offered subprotocol.
  std::vector<std::string> Auth() { return {"Sec-WebSocket-Protocol: dovrik.v1, " + kLaunch}; }

  std::shared_ptr<history::Store> store_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<Listener> listener_;
  std::string addr_;
  base::CancelFunc cancel_;
  std::thread serving_;
};

TEST_F(WsStream, ReplaysStoredEntriesThenStreamsLiveFrames) {
  model::Entry first = Emit("t1", "one");
  model::Entry second = Emit("t2", "two");

  RawWS ws(addr_, Auth());
  ASSERT_TRUE(ws.response().starts_with("HTTP/1.1 101")) << ws.response();
  EXPECT_NE(ws.response().find("Sec-WebSocket-Protocol: dovrik.v1\r\n"), std::string::npos);
  EXPECT_EQ(ws.response().find(kLaunch), std::string::npos) << "the token must never be echoed";

  for (const auto& want : {first, second}) {
    auto frame = ws.Next();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, "{\"kind\":\"entry\",\"entry\":" + *model::EncodeEntry(want) + "}\n");
  }
  // Live frames follow, in the order they were sent.
  model::Entry third = Emit("t1", "three");
  store_->Delta("t1", "<partial>");
  auto live = ws.Next();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(*live, "{\"kind\":\"entry\",\"entry\":" + *model::EncodeEntry(third) + "}\n");
  auto delta = ws.Next();
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(
      *delta,
      "{\"kind\":\"delta\",\"delta\":{\"task_id\":\"t1\",\"text\":\"\\u003cpartial\\u003e\"}}\n");

  // The page leaving ends its subscription; the server answers the close.
  ws.SendClose();
  EXPECT_FALSE(ws.Next().has_value());
  // The server drops the subscription on its own time, hence the polling.
  EXPECT_TRUE(testkit::WaitUntil([&] { return store_->Subscribers() == 0; }));
}

TEST_F(WsStream, RefusedBeforeTheUpgrade) {
  // Stored first, so that a refusal that leaked the replay would have something to show.
  Emit("t1", "secret history");
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string status_line;
  } cases[] = {
      {.name = "no token",
       .headers = {"Sec-WebSocket-Protocol: dovrik.v1"},
       .status_line = "HTTP/1.1 401 "},
      {.name = "wrong token",
       .headers = {"Sec-WebSocket-Protocol: dovrik.v1, " + std::string(64, '0')},
       .status_line = "HTTP/1.1 401 "},
      // The event stream is the page's: the coding agent's token gets the page-only refusal.
      {.name = "code-lane token",
       .headers = {"Sec-WebSocket-Protocol: dovrik.v1, " + CodeAPIToken(kLaunch)},
       .status_line = "HTTP/1.1 403 "},
      {.name = "foreign origin",
       .headers = {"Sec-WebSocket-Protocol: dovrik.v1, " + kLaunch, "Origin: https://evil.example"},
       .status_line = "HTTP/1.1 403 "},
  };
  for (const auto& c : cases) {
    RawWS ws(addr_, c.headers);
    EXPECT_TRUE(ws.response().starts_with(c.status_line)) << c.name << ":\n" << ws.response();
    EXPECT_EQ(ws.rest().find("secret history"), std::string::npos) << c.name;
  }
  EXPECT_EQ(store_->Subscribers(), 0u);

  // The token in the header with an allowed origin is fine; no subprotocol offered, none answered.
  RawWS ok(addr_, {"X-Dovrik-Token: " + kLaunch, "Origin: dovrik://localhost"});
  EXPECT_TRUE(ok.response().starts_with("HTTP/1.1 101")) << ok.response();
  EXPECT_EQ(ok.response().find("Sec-WebSocket-Protocol"), std::string::npos);
  // The entry stored at the top is replayed, which shows that this connection really streams.
  EXPECT_TRUE(ok.Next().has_value());
}

TEST_F(WsStream, AClientThatStopsReadingDoesNotSlowTheOthers) {
  // The stalled client reads nothing; its socket buffers and then its queue fill up.
  RawWS stalled(addr_, Auth(), 4096);
  ASSERT_TRUE(stalled.response().starts_with("HTTP/1.1 101"));
  RawWS reader(addr_, Auth());
  ASSERT_TRUE(reader.response().starts_with("HTTP/1.1 101"));

  const std::string chunk(8 * 1024, 'x');
  const int kFrames = 3000;  // far more than the stalled client's queue and socket hold
  // Each delta is read before the next is sent, so the reader never falls behind; a store held up
  // by the stalled client would show here. In all, about 24 MB pass.
  for (int i = 0; i < kFrames; ++i) {
    store_->Delta("t1", std::to_string(i) + chunk);
    auto frame = reader.Next();
    ASSERT_TRUE(frame.has_value()) << "frame " << i;
    // The x's after the number end it, so frame 1 cannot pass for frame 12, and a lost or
    // reordered frame fails.
    ASSERT_NE(frame->find("\"text\":\"" + std::to_string(i) + "xxx"), std::string::npos) << i;
  }
  // The stalled client's blocked write passes its deadline and the connection is dropped, while
  // the reading one stays.
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return store_->Subscribers() <= 1; }, std::chrono::seconds(60)));
  // The wait above would also accept zero, which would mean that the reader was dropped too.
  EXPECT_EQ(store_->Subscribers(), 1u);
  store_->Delta("t1", "still here");
  auto after = reader.Next();
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->find("still here"), std::string::npos);
}

}  // namespace
}  // namespace dovrik::server
