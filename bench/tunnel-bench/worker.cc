/*
 * Drives many client connections on one thread with edge-triggered epoll. Worker::Run waits for
 * events and passes them to Session::OnEvent, which finishes the connect, flushes pending output
 * and reads, calling the test's own hooks on the way. A true result means that work is left over,
 * and Run then calls Continue in its next round. The sessions share their worker's scratch buffer,
 * statistics and measuring window.
 */
#include "worker.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velkaro::bench {
namespace {

// Reads or pieces per event before the other connections of the thread get their turn.
constexpr int turnBudget = 16;

} // namespace

// Also serves to reconnect: assigning fd_ closes the previous socket, and buffer and framing start
// afresh. A hook that calls this while reading must return false, or the read loop would carry on
// with the new socket.
void Session::Connect() {
  fd_ = StartConnect(worker_.options.to, worker_.NextSource());
  connected_ = false;
  out_.clear();
  outAt_ = 0;
  startedAt_ = Clock::now();
  if (!fd_) {
    Fail(std::string("connect: ") + std::strerror(errno));
    return;
  }
  SetNoDelay(fd_.get());
  framing_ = worker_.framing.New();
  epoll_event event{EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, {.ptr = this}};
  ::epoll_ctl(worker_.epoll(), EPOLL_CTL_ADD, fd_.get(), &event);
}

// Skips a session that has closed or begun a new connect since it was queued.
bool Session::Continue() {
  if (!fd_ || !connected_)
    return false;
  return OnEvent(EPOLLIN | EPOLLOUT);
}

bool Session::OnEvent(std::uint32_t events) {
  if (!fd_)
    return false;
  if (!connected_) {
    if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
      return false;
    if (int err = ConnectResult(fd_.get())) {
      Fail(std::string("connect: ") + std::strerror(err));
      return false;
    }
    connected_ = true;
    // Only fills out_; the Send made in OnConnected writes it, so a first request leaves together
    // with the header.
    if (auto err = framing_->Open(out_)) {
      Fail("open: " + err.message());
      return false;
    }
    OnConnected();
    // The hook may have failed and closed the socket, so fd_ is checked again after it.
    if (!fd_)
      return false;
  }
  bool more = false;
  if (events & EPOLLOUT) {
    if (!Flush())
      return false;
    if (Flushed())
      more = OnWritable();
    if (!fd_)
      return false;
  }
  // Hang-ups and errors go through read as well, which tells an orderly end from a failure.
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    bool moreToRead = false;
    if (!ReadAvailable(moreToRead))
      return false;
    more = more || moreToRead;
  }
  return more;
}

bool Session::ReadAvailable(bool &more) {
  auto buffer = worker_.scratch();
  for (int turn = 0; turn < turnBudget; ++turn) {
    ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n == 0) {
      OnClosed();
      return false;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return true;
      Fail(std::string("read: ") + std::strerror(errno));
      return false;
    }
    // The payload lies in the shared scratch buffer, so OnPayload has to use it up before
    // returning.
    auto payload = framing_->Unseal(buffer.first(static_cast<std::size_t>(n)));
    if (!payload) {
      Fail("unseal: " + payload.error().message());
      return false;
    }
    if (!payload->empty() && !OnPayload(*payload))
      return false;
  }
  // All 16 reads brought data, so more may be waiting and no new edge would announce it.
  more = true;
  return true;
}

bool Session::Send(ConstBytes plaintext) {
  if (Flushed()) {
    out_.clear();
    outAt_ = 0;
  }
  // Seals only the new bytes. With a 16-byte IV and a 7-byte header still pending, at is 23, and
  // encrypting those again would garble them.
  auto at = out_.size();
  out_.insert(out_.end(), plaintext.begin(), plaintext.end());
  framing_->Seal(Bytes(out_).subspan(at));
  return Flush();
}

// True means that nothing failed, not that all is written: on a full socket the rest stays in out_
// from outAt_ on.
bool Session::Flush() {
  while (outAt_ < out_.size()) {
    ssize_t n = ::send(fd_.get(), out_.data() + outAt_, out_.size() - outAt_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return true;
      Fail(std::string("write: ") + std::strerror(errno));
      return false;
    }
    outAt_ += static_cast<std::size_t>(n);
  }
  return true;
}

void Session::Fail(const std::string &reason) {
  fd_.reset();
  worker_.Failed(reason);
}

Worker::Worker(const ClientOptions &options, const FramingMaker &framing, Window window,
               const std::atomic<bool> &stop, int index)
    : options(options), framing(framing), window(window), epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      stop_(stop), sources_(static_cast<std::uint32_t>(index) * 7919), scratch_(64 * 1024) {}

void Worker::Count(std::uint64_t bytes, Clock::time_point now) {
  if (window.Contains(now))
    stats.bytes += bytes;
}

// The finishing time decides, so an operation begun before the window still counts with its full
// duration.
void Worker::Done(Clock::time_point started, Clock::time_point now) {
  if (!window.Contains(now))
    return;
  ++stats.ops;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started).count();
  // Caps at about 4.29 seconds, the most that 32 bits of nanoseconds hold; a 5 second operation is
  // stored as 4294967295.
  stats.latencyNs.push_back(static_cast<std::uint32_t>(std::min<long long>(ns, UINT32_MAX)));
}

void Worker::Failed(const std::string &reason) {
  // Connections cut when the window has closed are the end of the run, not a fault.
  if (Clock::now() >= window.end || stop_.load(std::memory_order_relaxed))
    return;
  if (stats.errors++ == 0)
    stats.firstError = reason;
}

// Each connection that is up starts the next one, which keeps the number of pending connects
// within Run's initial batch.
void Worker::Established() {
  established.fetch_add(1, std::memory_order_relaxed);
  if (nextToConnect_ < sessions_.size())
    sessions_[nextToConnect_++]->Connect();
}

void Worker::Run(std::size_t maxConnecting) {
  while (nextToConnect_ < std::min(maxConnecting, sessions_.size()))
    sessions_[nextToConnect_++]->Connect();
  std::array<epoll_event, 256> events;
  std::vector<Session *> again, running;
  auto queue = [&again](Session *session) {
    // A session can have an event and be in running in the same round; the mark keeps it from
    // being queued twice.
    if (!session->queued) {
      session->queued = true;
      again.push_back(session);
    }
  };
  while (!stop_.load(std::memory_order_relaxed)) {
    auto now = Clock::now();
    if (now >= window.end)
      break;
    // Bounds the wait so that stop_ is looked at regularly. Near the window's end the remainder is
    // rounded up: 0.4 ms becomes 1, not a 0 that would spin.
    int timeout = 50;
    if (!again.empty())
      timeout = 0;
    else if (window.end - now < std::chrono::milliseconds(timeout))
      timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(window.end - now).count() + 1);
    int n = ::epoll_wait(epoll_.get(), events.data(), events.size(), timeout);
    // Takes over the sessions left from the last round, and again collects for the next. Their
    // marks are cleared before any handler runs, so they can be queued anew.
    running.swap(again);
    again.clear();
    for (auto *session : running)
      session->queued = false;
    for (int i = 0; i < n; ++i) {
      auto *session = static_cast<Session *>(events[i].data.ptr);
      if (session->OnEvent(events[i].events))
        queue(session);
    }
    // Sessions that stopped on their budget go on by themselves: an edge-triggered socket
    // would not signal again for what is already waiting.
    for (auto *session : running)
      if (session->Continue())
        queue(session);
  }
}

} // namespace velkaro::bench
