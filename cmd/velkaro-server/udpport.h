#pragma once

#include <memory>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "velkaro-server/metrics.h"
#include "velkaro-server/portservices.h"
#include "velkaro/error.h"

namespace velkaro::server {

class UdpRelay;

// A port's UDP side: a socket on the port's number for each I/O thread, among which the kernel
// spreads the clients by their address, each relaying for the clients it was given.
class UdpPort {
public:
  // Binds the port on the configured listen address (by default every local address, IPv6 and
  // IPv4 alike) and starts relaying with the password's cipher and the current method.
  static Result<std::shared_ptr<UdpPort>> Open(const PortServices &services,
                                               const std::string &port, const std::string &password,
                                               std::shared_ptr<PortStats> stats);

  explicit UdpPort(std::vector<std::shared_ptr<UdpRelay>> relays) : relays_(std::move(relays)) {}
  UdpPort(const UdpPort &) = delete;
  UdpPort &operator=(const UdpPort &) = delete;

  // Closes every socket and ends the associations; returns once the port is free.
  void Close();
  asio::ip::udp::endpoint LocalAddr() const;

private:
  std::vector<std::shared_ptr<UdpRelay>> relays_;
};

} // namespace velkaro::server
