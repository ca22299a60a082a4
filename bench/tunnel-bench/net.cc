/*
 * Thin layer over the IPv4 TCP socket calls, with each descriptor owned by a move-only Fd. A
 * non-blocking connect takes two steps: StartConnect opens and binds the socket, and once it polls
 * writable ConnectResult tells how it went. Failures come back in the return value, as an empty
 * Fd, nullopt, port 0 or an errno. ReadCounter alone uses a blocking socket.
 */
#include "net.h"

#include <charconv>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velkaro::bench {

// Closes the descriptor held so far before taking over the other's. Without the self check, reset
// would close the very descriptor that is to be kept.
Fd &Fd::operator=(Fd &&other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset() {
  if (fd_ >= 0)
    ::close(fd_);
  // Forgetting the number keeps a later reset or the destructor from closing a descriptor that the
  // kernel has since given out again.
  fd_ = -1;
}

std::optional<sockaddr_in> ParseEndpoint(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  std::string host(text.substr(0, colon));
  auto portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The end check rejects trailing text such as "80x", and 70000 parses but fails the range check.
  // Port 0 passes, since a listener may ask for a free port.
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
    return std::nullopt;
  return address;
}

std::string FormatEndpoint(const sockaddr_in &address) {
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

Fd Listen(const sockaddr_in &address, bool reusePort) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd)
    return fd;
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Has to be set before bind to have an effect on sharing the port.
  if (reusePort)
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0)
    return Fd();
  return fd;
}

std::uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t len = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len) != 0)
    return 0;
  return ntohs(address.sin_port);
}

Fd StartConnect(const sockaddr_in &address, const sockaddr_in &source) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd)
    return fd;
  // Leaves the choice of port to connect, when the destination is known too, so that bind does not
  // reserve a port for this address alone.
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&source), sizeof source) != 0)
    return Fd();
  if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS)
    return Fd();
  return fd;
}

sockaddr_in LoopbackSource(std::uint32_t n) {
  sockaddr_in source{};
  source.sin_family = AF_INET;
  // The last two octets stay within 1 to 250 and the addresses repeat after 62500 values: n = 7919
  // gives 7919 / 250 = 31 and 7919 % 250 = 169, so 127.1.32.170.
  source.sin_addr.s_addr = htonl(127u << 24 | 1u << 16 | (1 + n / 250 % 250) << 8 | (1 + n % 250));
  return source;
}

int ConnectResult(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so the outcome can be fetched only once.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
    return errno;
  return err;
}

std::optional<std::uint64_t> ReadCounter(const sockaddr_in &address) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
    return std::nullopt;
  std::uint8_t counter[8];
  std::size_t have = 0;
  // A read may return fewer than 8 bytes; an end of stream before the eighth is a failure, not a
  // smaller value.
  while (have < sizeof counter) {
    ssize_t n = ::read(fd.get(), counter + have, sizeof counter - have);
    if (n <= 0)
      return std::nullopt;
    have += static_cast<std::size_t>(n);
  }
  std::uint64_t value = 0;
  for (auto byte : counter)
    value = value << 8 | byte;
  return value;
}

void SetNoDelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void SetAbortiveClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

} // namespace velkaro::bench
