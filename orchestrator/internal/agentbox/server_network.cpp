#include "agentbox/server_network.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "agentbox/command_shell_program.h"
#include "agentbox/egress_proxy.h"
#include "agentbox/shell_names.h"
#include "base/file.h"
#include "base/owned_fd.h"

namespace dovrik::agentbox {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

namespace {

// The window's connections to one server at once: a page opens a handful, a reload a few more.
constexpr std::size_t kServerLinks = 256;
constexpr std::size_t kServerRelayBuffer = 16 * 1024;
// How long the box has to answer a request for a connection: it only connects on its loopback.
constexpr int kDoorAnswerMs = 5000;
// Shares the agent shell's name, so that a folder left by a killed process is swept at the next
// agent's start, as theirs are.
constexpr std::string_view kServerFolderPrefix = "dovrik-agent-shell-serve-";

}  // namespace

struct ServerNetwork::Impl {
  std::string folder;
  std::string door_path;
  std::uint16_t port = 0;
  base::OwnedFd lock;
  std::shared_ptr<EgressProxy> proxy;
  // Before io: the relays still queued when io goes away count themselves out here.
  std::atomic<std::size_t> active{0};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  local::acceptor door_acceptor{io};
  std::thread thread;
  std::atomic<bool> stopped{false};
  std::mutex door_mu;
  base::OwnedFd door;

  void Accept();
  void AcceptDoor();
  // A socket connected to the server's port in the box, or -1.
  int Request();
};

namespace {

// Carries the window's connection to the server's socket in the box and back.
class ServerRelay : public std::enable_shared_from_this<ServerRelay> {
 public:
  ServerRelay(ServerNetwork::Impl& srv, tcp::socket window, tcp::socket inside)
      : srv_(srv), sides_{std::move(window), std::move(inside)} {
    ++srv_.active;
  }
  ~ServerRelay() { --srv_.active; }

  void Start() {
    Pump(0);
    Pump(1);
  }

 private:
  // Each direction reads only after its last write is done: a slow reader holds up its writer
  // instead of a buffer growing.
  void Pump(int from) {
    sides_[from].async_read_some(
        asio::buffer(bufs_[from]),
        [self = shared_from_this(), from](boost::system::error_code ec, std::size_t n) {
          if (self->done_) return;
          auto& to = self->sides_[1 - from];
          if (ec) {
            if (ec != asio::error::eof) return self->Close();
            boost::system::error_code ignored;
            to.shutdown(tcp::socket::shutdown_send, ignored);
            if (++self->ended_ == 2) self->Close();
            return;
          }
          asio::async_write(to, asio::buffer(self->bufs_[from], n),
                            [self, from](boost::system::error_code wec, std::size_t) {
                              if (self->done_) return;
                              if (wec) return self->Close();
                              self->Pump(from);
                            });
        });
  }

  void Close() {
    if (done_) return;
    done_ = true;
    boost::system::error_code ignored;
    for (auto& s : sides_) s.close(ignored);
  }

  ServerNetwork::Impl& srv_;
  std::array<tcp::socket, 2> sides_;
  std::array<std::array<char, kServerRelayBuffer>, 2> bufs_{};
  int ended_ = 0;
  bool done_ = false;
};

// The socket's address, through its folder's handle when the path is longer than an address holds.
std::string SocketAddress(const std::string& path, base::OwnedFd& folder) {
  if (path.size() < sizeof(sockaddr_un::sun_path)) return path;
  const auto slash = path.rfind('/');
  folder = base::OwnedFd(
      ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  return fmt::format("/proc/self/fd/{}/{}", folder.Get(), path.substr(slash + 1));
}

}  // namespace

void ServerNetwork::Impl::Accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket window) {
    if (stopped) return;
    if (!ec && active < kServerLinks) {
      const int fd = Request();
      if (fd >= 0) {
        tcp::socket inside(io);
        boost::system::error_code aec;
        int domain = AF_INET;
        socklen_t len = sizeof domain;
        ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
        inside.assign(domain == AF_INET6 ? tcp::v6() : tcp::v4(), fd, aec);
        if (aec) {
          ::close(fd);
        } else {
          std::make_shared<ServerRelay>(*this, std::move(window), std::move(inside))->Start();
        }
      }
    }
    // A connection not relayed is closed here: the window sees the port refuse it.
    Accept();
  });
}

void ServerNetwork::Impl::AcceptDoor() {
  door_acceptor.async_accept([this](boost::system::error_code ec, local::socket s) {
    if (stopped || ec) return;
    {
      std::lock_guard lock(door_mu);
      door = base::OwnedFd(s.release());
    }
    // The box's first process opened it before the server ran; nobody else gets to.
    boost::system::error_code ignored;
    door_acceptor.close(ignored);
    ::unlink(door_path.c_str());
  });
}

int ServerNetwork::Impl::Request() {
  std::lock_guard lock(door_mu);
  if (!door.Valid()) return -1;
  const int fd = door.Get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const char ask = 'c';
  pollfd p{fd, POLLIN, 0};
  if (::send(fd, &ask, 1, MSG_NOSIGNAL) != 1 || ::poll(&p, 1, kDoorAnswerMs) != 1) {
    // A box that does not answer is given up: the server is unreachable from then on.
    door.Reset();
    return -1;
  }
  char answer = 0;
  iovec iov{&answer, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC) != 1) {
    door.Reset();
    return -1;
  }
  int got = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int))) {
      std::memcpy(&got, CMSG_DATA(c), sizeof(int));
    }
  }
  base::OwnedFd conn(got);
  // Only a TCP socket is relayed: the box's code could stand in for its first process.
  int domain = 0, type = 0;
  socklen_t len = sizeof domain;
  if (answer != '1' || !conn.Valid() ||
      ::getsockopt(conn.Get(), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 ||
      (domain != AF_INET && domain != AF_INET6) ||
      (len = sizeof type, ::getsockopt(conn.Get(), SOL_SOCKET, SO_TYPE, &type, &len)) != 0 ||
      type != SOCK_STREAM) {
    return -1;
  }
  return conn.Release();
}

ServerNetwork::ServerNetwork(std::unique_ptr<Impl> impl)
    : folder_(impl->folder), port_(impl->port), impl_(std::move(impl)) {}

ServerNetwork::~ServerNetwork() { Stop(); }

bool ServerNetwork::PortOpen() {
  std::lock_guard lock(mu_);
  if (!impl_) return false;
  base::OwnedFd fd(impl_->Request());
  return fd.Valid();
}

base::Result<std::shared_ptr<ServerNetwork>> ServerNetwork::Start(const Layout& layout,
                                                                  std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->port = port;
  std::string tmpl =
      (fs::temp_directory_path() / fmt::format("{}XXXXXX", kServerFolderPrefix)).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Fail(base::Errorf("dev server folder: {}", std::strerror(errno)));
  }
  impl->folder = tmpl;
  auto fail = [&impl](base::Error e) -> base::Result<std::shared_ptr<ServerNetwork>> {
    std::error_code ec;
    fs::remove_all(impl->folder, ec);
    return base::Fail(std::move(e));
  };
  impl->lock = base::OwnedFd(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!impl->lock.Valid() || ::flock(impl->lock.Get(), LOCK_EX | LOCK_NB) != 0) {
    return fail(base::Errorf("dev server folder lock: {}", std::strerror(errno)));
  }
  if (auto w =
          base::WriteFileAtomic(fs::path(tmpl) / kShellProgramName, CommandShellProgram(), 0500);
      !w) {
    return fail(base::Wrapf(w.error(), "dev server folder"));
  }
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(base::Errorf("포트 {}에서 기다릴 수 없어요: {}", port, ec.message()));
  impl->door_path = (fs::path(tmpl) / kDoorSocketName).string();
  base::OwnedFd folder;
  impl->door_acceptor.open(local(), ec);
  if (!ec) impl->door_acceptor.bind(local::endpoint(SocketAddress(impl->door_path, folder)), ec);
  if (!ec) impl->door_acceptor.listen(1, ec);
  if (ec) return fail(base::Errorf("dev server door: {}", ec.message()));
  auto proxy = EgressProxy::Start(
      {.socket_path = (fs::path(tmpl) / kProxySocketName).string(),
       .reach = {.refused_ports = layout.refused_ports, .allowed = layout.reachable_local}});
  if (!proxy) return fail(base::Wrapf(proxy.error(), "dev server"));
  impl->proxy = std::move(*proxy);
  impl->Accept();
  impl->AcceptDoor();
  AddServedPort(port);
  Impl* raw = impl.get();
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::shared_ptr<ServerNetwork>(new ServerNetwork(std::move(impl)));
}

void ServerNetwork::Stop() {
  std::lock_guard lock(mu_);
  if (!impl_) return;
  impl_->stopped = true;
  RemoveServedPort(impl_->port);
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->door_acceptor.close(ignored);
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->proxy) impl_->proxy->Stop();
  std::error_code ec;
  fs::remove_all(impl_->folder, ec);
  // The relays go with the io context, each closing its sockets.
  impl_.reset();
}

}  // namespace dovrik::agentbox
