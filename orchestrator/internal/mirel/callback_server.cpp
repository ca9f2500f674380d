/*
 * Accepts connections on a loopback port and answers one request on each. A single thread runs the
 * io_context: the accept loop hands every socket to an Exchange, which reads the request, calls
 * the handler for /callback and writes the reply. Pending completion handlers hold the shared
 * pointers that keep an Exchange alive, so it goes away when its last operation ends. Its
 * constructor and destructor maintain the active count that Shutdown waits on before stopping the
 * io_context and joining the thread.
 */
#include "mirel/callback_server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace dovrik::mirel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A browser's request head is far below this; the redirect carries no body.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// Applies to the read and to the write separately; the time the handler takes between them is not
// counted.
constexpr auto kExchangeTimeout = std::chrono::seconds(30);

}  // namespace

struct CallbackServer::Impl {
  // Before io: exchanges still queued when io goes away leave through mu.
  std::mutex mu;
  std::condition_variable cv;
  // Number of living Exchanges; guarded by mu, like shut.
  int active = 0;
  bool shut = false;

  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::string addr;

  void Accept();
  void Serve(tcp::socket socket);
  void Enter() {
    std::lock_guard lock(mu);
    ++active;
  }
  void Leave() {
    std::lock_guard lock(mu);
    --active;
    cv.notify_all();
  }
};

namespace {

// Must be owned by a shared_ptr before Run, which calls shared_from_this. Buffer, parser and
// response are members because the asynchronous operations refer to them until they complete.
struct Exchange : std::enable_shared_from_this<Exchange> {
  CallbackServer::Impl* srv;
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  http::request_parser<http::empty_body> parser;
  http::response<http::string_body> res;

  Exchange(CallbackServer::Impl* s, tcp::socket socket) : srv(s), stream(std::move(socket)) {
    srv->Enter();
    parser.header_limit(kHeaderLimit);
  }
  ~Exchange() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    srv->Leave();
  }

  void Run() {
    stream.expires_after(kExchangeTimeout);
    http::async_read(stream, buf, parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       // On a timeout, an oversized head or an early close nothing is sent;
                       // dropping self ends the exchange.
                       if (!ec) self->Answer();
                     });
  }

  void Answer() {
    const auto& req = parser.get();
    std::string_view target(req.target().data(), req.target().size());
    std::size_t q = target.find('?');
    // "/callback?code=a&state=b" splits into "/callback" and "code=a&state=b". Without a "?" q is
    // npos, and substr yields the whole target.
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
    CallbackServer::Reply reply;
    if (path == "/callback") {
      // Runs on the io thread, so accepts and other exchanges stand still until the handler
      // returns.
      reply = srv->handler(query);
    } else {
      reply = {.status = 404,
               .content_type = "text/plain; charset=utf-8",
               .body = "404 page not found\n"};
    }
    res.version(req.version());
    res.result(static_cast<unsigned>(reply.status));
    res.set(http::field::content_type, reply.content_type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(false);
    res.body() = std::move(reply.body);
    res.prepare_payload();
    stream.expires_after(kExchangeTimeout);
    // The handler does nothing but hold self until the write is over.
    http::async_write(stream, res, [self = shared_from_this()](beast::error_code, std::size_t) {});
  }
};

}  // namespace

void CallbackServer::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed for shutdown
    std::make_shared<Exchange>(this, std::move(socket))->Run();
    Accept();
  });
}

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<CallbackServer>> CallbackServer::Start(Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Errorf("listen tcp 127.0.0.1:0: {}", ec.message()));
  impl->addr = "127.0.0.1:" + std::to_string(impl->acceptor.local_endpoint(ec).port());
  // Queued before the thread starts, because io.run() returns at once when there is no work.
  impl->Accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

CallbackServer::~CallbackServer() { Shutdown(std::chrono::milliseconds(0)); }

std::string CallbackServer::Addr() const { return impl_->addr; }

// Must not be called from the handler: the server's thread would then try to join itself.
void CallbackServer::Shutdown(std::chrono::milliseconds grace, const std::function<void()>& abort) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shut) return;
    impl_->shut = true;
  }
  Impl* raw = impl_.get();
  // Closed on the io thread, which is the one using the acceptor.
  asio::post(impl_->io, [raw] {
    beast::error_code ec;
    raw->acceptor.close(ec);
  });
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_for(lock, grace, [raw] { return raw->active == 0; });
  }
  // stop() does not interrupt a handler that is already running, so abort has to come before the
  // join.
  if (abort) abort();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace dovrik::mirel
