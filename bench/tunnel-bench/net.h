#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <netinet/in.h>

namespace velkaro::bench {

// A descriptor that is closed when its owner goes.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept;
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset();

private:
  int fd_ = -1;
};

// "a.b.c.d:port"; IPv4 only, which is all the loopback runs need.
std::optional<sockaddr_in> ParseEndpoint(std::string_view text);
std::string FormatEndpoint(const sockaddr_in &address);

// A non-blocking listening socket; port 0 picks a free one. With reusePort several threads can
// each hold a listener of the same port and the kernel spreads the connections over them.
Fd Listen(const sockaddr_in &address, bool reusePort);
std::uint16_t LocalPort(int fd);

// Starts a non-blocking connect from source (its port picked by connect); the socket reports
// writable once it has finished.
Fd StartConnect(const sockaddr_in &address, const sockaddr_in &source);
// Source addresses for StartConnect spread over 127.1.0.0/16. Connections closed by the client
// linger in TIME_WAIT, and with one source address connect soon spends most of its time looking
// for a free port among them.
sockaddr_in LoopbackSource(std::uint32_t n);
// The outcome of a finished non-blocking connect: 0 or the errno.
int ConnectResult(int fd);

// Connects, reads a counter of 8 bytes, most significant first, and closes; blocking.
std::optional<std::uint64_t> ReadCounter(const sockaddr_in &address);

void SetNoDelay(int fd);
// Makes close send a reset at once: a destination that sees corrupt bytes makes the peer fail.
void SetAbortiveClose(int fd);

} // namespace velkaro::bench
