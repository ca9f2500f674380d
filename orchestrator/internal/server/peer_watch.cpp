/*
 * A single detached thread waits in epoll for watched sockets to hang up and runs the callback
 * registered for each. Add and Remove come from other threads and share the table of watches with
 * it under one mutex. Events carry the handle, not the descriptor, so one that arrives for a
 * removed watch finds no entry and is dropped, even if the descriptor number is in use again.
 */
#include "server/peer_watch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace dovrik::server {

struct PeerWatch::Impl {
  int epfd = -1;
  std::mutex mu;
  std::condition_variable idle;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::pair<int, std::function<void()>>> watches;
  std::uint64_t running = 0;  // the handle whose callback runs now
};

PeerWatch& PeerWatch::Shared() {
  // Never destroyed: connection threads may still remove watches while the process exits.
  static PeerWatch* const w = new PeerWatch();
  return *w;
}

PeerWatch::PeerWatch() : impl_(new Impl) {
  impl_->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  // Without an epoll descriptor no thread starts, and Add answers 0 for each call.
  if (impl_->epfd >= 0) std::thread([this] { Loop(); }).detach();
}

std::uint64_t PeerWatch::Add(int fd, std::function<void()> gone) {
  if (impl_->epfd < 0 || fd < 0) return 0;
  std::lock_guard lock(impl_->mu);
  std::uint64_t h = impl_->next++;
  // Only a hang-up wakes the watcher: bytes a client pipelines behind its request stay unread.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  ev.data.u64 = h;
  // Adding a descriptor that is already watched fails here, so it gives 0 and the first watch
  // stays.
  if (::epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  impl_->watches.emplace(h, std::make_pair(fd, std::move(gone)));
  return h;
}

void PeerWatch::Remove(std::uint64_t handle) {
  if (handle == 0) return;
  std::unique_lock lock(impl_->mu);
  if (auto it = impl_->watches.find(handle); it != impl_->watches.end()) {
    ::epoll_ctl(impl_->epfd, EPOLL_CTL_DEL, it->second.first, nullptr);
    impl_->watches.erase(it);
  }
  // Waiting releases the mutex, which lets the loop clear running. A callback must not remove its
  // own handle: it would wait for itself.
  impl_->idle.wait(lock, [&] { return impl_->running != handle; });
}

void PeerWatch::Loop() {
  epoll_event events[32];
  for (;;) {
    int n = ::epoll_wait(impl_->epfd, events, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::function<void()> gone;
      {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->watches.find(events[i].data.u64);
        if (it == impl_->watches.end()) continue;
        ::epoll_ctl(impl_->epfd, EPOLL_CTL_DEL, it->second.first, nullptr);
        gone = std::move(it->second.second);
        impl_->watches.erase(it);
        // Set under the same lock as the erase, so Remove either finds the entry or sees the
        // callback as running.
        impl_->running = events[i].data.u64;
      }
      gone();
      {
        std::lock_guard lock(impl_->mu);
        impl_->running = 0;
      }
      impl_->idle.notify_all();
    }
  }
}

}  // namespace dovrik::server
