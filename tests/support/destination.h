#pragma once

#include <cstdint>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace velkaro::test {

// A destination that sends back everything it receives, on 127.0.0.1 and ::1 at one port, run
// by a background thread until it is destroyed.
class EchoDestination {
public:
  EchoDestination();
  EchoDestination(const EchoDestination &) = delete;
  EchoDestination &operator=(const EchoDestination &) = delete;
  ~EchoDestination();

  std::uint16_t port() const { return port_; }

private:
  asio::io_context io_;
  asio::ip::tcp::acceptor v4_{io_};
  asio::ip::tcp::acceptor v6_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A port on which nothing listens on either loopback address, for a refused connect.
std::uint16_t ClosedPort();

// A port that is free on the IPv4 and IPv6 wildcard addresses when this returns; the caller
// retries when somebody else took it meanwhile.
std::uint16_t FreeServerPort();

} // namespace velkaro::test
