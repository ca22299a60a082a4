#include "velkaro-server/proxied.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <poll.h>
#include <sys/socket.h>

#include "velkaro-server/headerwaits.h"
#include "velkaro-server/proxyheader.h"
#include "velkaro/addr.h"
#include "velkaro/deadlines.h"
#include "velkaro/log.h"

namespace velkaro::server {
namespace {

using asio::ip::tcp;

// The header's deadline: a wait that outlives it is cancelled.
class HeaderDeadline final : public Deadlines::Waiter {
public:
  HeaderDeadline(tcp::socket &socket, TimePoint deadline)
      : socket_(socket), deadlines_(Deadlines::Of(socket.get_executor())) {
    if (deadline != TimePoint())
      deadlines_.Watch(*this, deadline);
  }
  ~HeaderDeadline() { deadlines_.Forget(*this); }
  HeaderDeadline(const HeaderDeadline &) = delete;
  HeaderDeadline &operator=(const HeaderDeadline &) = delete;

  void Expired() override {
    passed_ = true;
    asio::error_code ignored;
    socket_.cancel(ignored);
  }
  bool passed() const { return passed_; }

private:
  tcp::socket &socket_;
  Deadlines &deadlines_;
  bool passed_ = false;
};

// The header is the start of the client's request, and has the request's time.
TimePoint headerDeadline(std::chrono::nanoseconds timeout) {
  if (timeout == std::chrono::nanoseconds::zero())
    return {};
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

Error systemError(int number) { return Error(std::error_code(number, std::system_category())); }

bool peerClosed(int fd) {
  pollfd polled{fd, POLLRDHUP, 0};
  return ::poll(&polled, 1, 0) == 1 && (polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace

// Looks at what has arrived without taking it, until it holds a whole header, which alone is
// then taken: the client's IV behind it stays in the socket for the encrypted connection. The
// receive low-water mark keeps the socket from reporting readable before the bytes the parser
// asked for are there.
asio::awaitable<Result<ProxyParse>> readProxyHeader(tcp::socket &socket,
                                                    std::chrono::nanoseconds limit) {
  HeaderDeadline deadline(socket, headerDeadline(limit));
  // Shedding closes the socket while it waits below, never while fd is in use.
  HeaderWaits::Wait waiting(HeaderWaits::Of(socket.get_executor()), socket);
  const int fd = socket.native_handle();
  std::vector<std::uint8_t> seen(proxyV1MaxLength);
  std::size_t had = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, seen.data(), seen.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno != EAGAIN)
      co_return systemError(errno);
    if (n == 0)
      co_return Error(had == 0 ? errc::eof : errc::unexpected_eof);
    if (n > 0) {
      const auto have = static_cast<std::size_t>(n);
      ProxyParse parsed = ParseProxyHeader(ConstBytes(seen).first(have));
      if (parsed.status == ProxyParse::Invalid)
        co_return Error(errc::proxy_header, parsed.reason);
      if (parsed.status == ProxyParse::Complete) {
        if (::recv(fd, seen.data(), parsed.length, MSG_DONTWAIT) !=
            static_cast<ssize_t>(parsed.length))
          co_return systemError(errno);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
        co_return parsed;
      }
      if (have > had) {
        // More came: ask for the rest, and look once more, as it may have come meanwhile.
        had = have;
        if (parsed.length > seen.size())
          seen.resize(parsed.length);
        const int lowWater = static_cast<int>(parsed.length);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
        continue;
      }
      if (peerClosed(fd))
        co_return Error(errc::unexpected_eof);
    }
    asio::error_code ec;
    co_await socket.async_wait(tcp::socket::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (deadline.passed())
      co_return Error(errc::timeout);
    if (ec)
      co_return Error(ec);
  }
}

bool fromBalancer(std::span<const Cidr> balancers, const tcp::endpoint &peer) {
  return std::any_of(balancers.begin(), balancers.end(),
                     [&](const Cidr &block) { return block.Contains(peer.address()); });
}

} // namespace velkaro::server
