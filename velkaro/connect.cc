#include "velkaro/connect.h"

#include <algorithm>
#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velkaro {
namespace {

Error systemError(int error) {
  return Error(asio::error_code(error, asio::error::get_system_category()));
}

// The configured local address of peer's family, if any.
Error bindOutbound(int fd, const asio::ip::tcp::endpoint &peer,
                   const std::vector<asio::ip::address> &outbound) {
  auto local = std::find_if(outbound.begin(), outbound.end(), [&](const asio::ip::address &a) {
    return a.is_v4() == peer.address().is_v4();
  });
  if (local == outbound.end())
    return {};
  // The port is chosen at connect, by the whole 4-tuple, not at bind by the address alone: a
  // busy server would otherwise run out of ports on its one address.
  const int on = 1;
  if (peer.address().is_v4() &&
      ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0)
    return systemError(errno);
  const asio::ip::tcp::endpoint from(*local, 0);
  if (::bind(fd, from.data(), static_cast<socklen_t>(from.size())) != 0)
    return systemError(errno);
  return {};
}

} // namespace

Result<asio::ip::tcp::socket> StartConnect(const asio::any_io_executor &executor,
                                           const asio::ip::tcp::endpoint &peer,
                                           const std::vector<asio::ip::address> &outbound) {
  const int fd =
      ::socket(peer.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0)
    return systemError(errno);
  asio::ip::tcp::socket socket(executor);
  asio::error_code ec;
  socket.assign(peer.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error(ec);
  }
  if (Error failed = bindOutbound(fd, peer, outbound))
    return failed;
  if (::connect(fd, peer.data(), static_cast<socklen_t>(peer.size())) != 0 &&
      errno != EINPROGRESS && errno != EINTR)
    return systemError(errno);
  return socket;
}

Error ConnectResult(WaitableSocket &socket) {
  if (socket.ReportedConnected())
    return {};
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
    return systemError(errno);
  return error == 0 ? Error() : systemError(error);
}

} // namespace velkaro
