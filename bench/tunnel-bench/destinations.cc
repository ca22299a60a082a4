/*
 * Serves the far ends of the benchmark: sinks that verify what they receive, sources that send the
 * pattern, echoes, and a counter of verified bytes. RunDestinations opens one listener per role
 * and gives them to several threads, each with its own epoll set, peers and read buffer. An
 * accepted connection stays with the thread that took it, so peers need no locks; the threads
 * share just the atomic sink counter. Connections are edge-triggered, so a handler must work until
 * the socket would block or the peer is finished.
 */
#include "destinations.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net.h"
#include "pattern.h"

namespace velkaro::bench {
namespace {

enum class Role { sink, source, echo, stats };
// The index in this array also selects the entry in roleNames, the listeners and the ports, so the
// order must agree everywhere, including in the printed line.
constexpr std::array roles{Role::sink, Role::source, Role::echo, Role::stats};
constexpr std::array roleNames{"sink", "source", "echo", "stats"};

// Bytes that every sink connection together has received and verified.
std::atomic<std::uint64_t> sinkReceived{0};

struct Peer {
  Peer(Fd fd, Role role, bool listener = false)
      : fd(std::move(fd)), role(role), listener(listener) {}

  Fd fd;
  Role role;
  bool listener = false;
  std::uint64_t offset = 0;          // source: bytes sent; sink: bytes received and verified
  std::vector<std::uint8_t> pending; // echo: bytes still to send back
  std::size_t pendingAt = 0;
};

// peers_ owns the peers while epoll holds raw pointers to them. The unique_ptr keeps those
// addresses stable when the map rehashes.
class DestinationThread {
public:
  DestinationThread(const std::array<Fd, roles.size()> &listeners)
      : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    for (std::size_t i = 0; i < roles.size(); ++i) {
      // Each thread owns a duplicate of the listener; only one of them wakes per connection.
      auto peer = std::make_unique<Peer>(Fd(::dup(listeners[i].get())), roles[i], true);
      Add(std::move(peer), EPOLLIN | EPOLLEXCLUSIVE);
    }
  }

  void Run() {
    std::array<epoll_event, 256> events;
    for (;;) {
      // An interrupted wait returns -1, which skips the inner loop and waits again.
      int n = ::epoll_wait(epoll_.get(), events.data(), events.size(), -1);
      for (int i = 0; i < n; ++i) {
        auto *peer = static_cast<Peer *>(events[i].data.ptr);
        // A descriptor is registered once and so appears once in a batch; erasing its peer leaves
        // no later event of that batch pointing at it.
        if (peer->listener)
          Accept(*peer);
        else if (!Serve(*peer))
          peers_.erase(peer->fd.get());
      }
    }
  }

private:
  void Add(std::unique_ptr<Peer> peer, std::uint32_t events) {
    epoll_event event{events, {.ptr = peer.get()}};
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, peer->fd.get(), &event);
    // Taken before the move below, which leaves peer null.
    int fd = peer->fd.get();
    peers_[fd] = std::move(peer);
  }

  void Accept(const Peer &listener) {
    for (;;) {
      Fd fd(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) {
        // Would-block is the normal end of the queue, also when another thread took the connection
        // first. The listener is level-triggered, so connections left waiting wake epoll again.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
          std::perror("accept");
        return;
      }
      SetNoDelay(fd.get());
      if (listener.role == Role::stats) {
        // A stats connection is answered on the spot and dropped at the end of this block, without
        // entering epoll.
        Peer peer(std::move(fd), Role::stats);
        ServeStats(peer);
        continue;
      }
      // Adding a socket that is already writable raises an event at once, which is what gets a
      // source sending before its client says anything.
      Add(std::make_unique<Peer>(std::move(fd), listener.role),
          EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
    }
  }

  // Edge-triggered: each call works until the socket would block. False once the peer is done.
  bool Serve(Peer &peer) {
    switch (peer.role) {
    case Role::sink:
      return ServeSink(peer);
    case Role::source:
      return ServeSource(peer);
    case Role::echo:
      return ServeEcho(peer);
    case Role::stats:
      return false;
    }
    return false;
  }

  // -1: failed, 0: would block, 1: all sent.
  static int FlushPending(Peer &peer) {
    // If 6 of 10 pending bytes go out, pendingAt stays at 6 and the next call resumes there.
    while (peer.pendingAt < peer.pending.size()) {
      ssize_t n = ::send(peer.fd.get(), peer.pending.data() + peer.pendingAt,
                         peer.pending.size() - peer.pendingAt, MSG_NOSIGNAL);
      if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
      peer.pendingAt += static_cast<std::size_t>(n);
    }
    peer.pending.clear();
    peer.pendingAt = 0;
    return 1;
  }

  // -1: failed or ended, 0: would block, else the count read into buffer_.
  ssize_t ReadSome(Peer &peer) {
    ssize_t n = ::read(peer.fd.get(), buffer_.data(), buffer_.size());
    if (n > 0)
      return n;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return 0;
    // End of stream, where read returns 0, becomes -1 here, because 0 already means would block to
    // the callers.
    return -1;
  }

  bool ServeSink(Peer &peer) {
    for (;;) {
      ssize_t n = ReadSome(peer);
      if (n <= 0)
        return n == 0;
      std::span got(buffer_.data(), static_cast<std::size_t>(n));
      // Checked before the offset and the shared counter move, so both cover verified bytes alone.
      if (!Pattern::Get().Matches(peer.offset, got)) {
        fmt::print(stderr, "sink: corrupt stream within bytes {} to {}\n", peer.offset,
                   peer.offset + got.size());
        // Must be set while the socket is still open; returning false makes Run drop the peer.
        SetAbortiveClose(peer.fd.get());
        return false;
      }
      peer.offset += got.size();
      sinkReceived.fetch_add(got.size(), std::memory_order_relaxed);
    }
  }

  // One reading of the counter, 8 bytes most significant first, then the end of the stream.
  static void ServeStats(Peer &peer) {
    std::uint64_t received = sinkReceived.load(std::memory_order_relaxed);
    std::array<std::uint8_t, 8> counter;
    // A count of 258 goes out as six zero bytes, then 1 and 2.
    for (int i = 0; i < 8; ++i)
      counter[i] = static_cast<std::uint8_t>(received >> (56 - 8 * i));
    peer.pending.assign(counter.begin(), counter.end());
    FlushPending(peer); // 8 bytes always fit a fresh socket's buffer
  }

  bool ServeSource(Peer &peer) {
    for (;;) {
      auto piece = Pattern::Get().At(peer.offset, Pattern::maxPiece);
      ssize_t n = ::send(peer.fd.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
          return false;
        break;
      }
      // A short send moves the offset by what was taken, so the next piece continues the pattern
      // without a gap.
      peer.offset += static_cast<std::size_t>(n);
    }
    // Whatever the client sends is ignored; its end ends the stream.
    for (;;) {
      // Input has to be drained as well, since an edge-triggered socket does not report old unread
      // data again.
      ssize_t n = ReadSome(peer);
      if (n <= 0)
        return n == 0;
    }
  }

  bool ServeEcho(Peer &peer) {
    for (;;) {
      // Earlier bytes go out before new ones are read. That keeps the echo in order and limits
      // what is held per peer to one buffer.
      int flushed = FlushPending(peer);
      if (flushed <= 0)
        return flushed == 0; // reading resumes when the socket is writable again
      ssize_t n = ReadSome(peer);
      if (n <= 0)
        return n == 0;
      ssize_t sent =
          ::send(peer.fd.get(), buffer_.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
          return false;
        sent = 0;
      }
      // Keeps the unsent tail: of 1000 bytes read and 600 sent, 400 wait. It must be copied, as
      // the thread's other peers reuse buffer_.
      peer.pending.assign(buffer_.begin() + sent, buffer_.begin() + n);
    }
  }

  Fd epoll_;
  std::unordered_map<int, std::unique_ptr<Peer>> peers_;
  std::array<std::uint8_t, 64 * 1024> buffer_{};
};

} // namespace

// Returns 1 if a listener cannot be opened; otherwise it blocks in the joins, because Run has no
// way out of its loop.
int RunDestinations(const DestinationOptions &options) {
  std::array<Fd, roles.size()> listeners;
  std::array<std::uint16_t, roles.size()> ports{};
  for (std::size_t i = 0; i < roles.size(); ++i) {
    listeners[i] = Listen(options.bind, false);
    if (!listeners[i]) {
      std::perror(roleNames[i]);
      return 1;
    }
    ports[i] = LocalPort(listeners[i].get());
  }
  std::vector<std::unique_ptr<DestinationThread>> threads;
  // Built before the ports are printed, so the listeners are already in the epoll sets when a
  // driver reads the line.
  for (int i = 0; i < options.threads; ++i)
    threads.push_back(std::make_unique<DestinationThread>(listeners));
  fmt::print("{{\"sink\":{},\"source\":{},\"echo\":{},\"stats\":{}}}\n", ports[0], ports[1],
             ports[2], ports[3]);
  // Without the flush, a driver reading through a pipe would wait for ports that sit in the
  // buffer.
  std::fflush(stdout);
  // The threads serve until the process is stopped.
  std::vector<std::thread> running;
  for (auto &thread : threads)
    running.emplace_back([&thread] { thread->Run(); });
  for (auto &thread : running)
    thread.join();
  return 0;
}

} // namespace velkaro::bench
