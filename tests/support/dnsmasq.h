#pragma once

#include <cstdint>
#include <memory>

#include <asio/ip/udp.hpp>

#include "support/process.h"
#include "support/tempdir.h"

namespace velkaro::test {

// Debian's dnsmasq on 127.0.0.1 at a free port, answering from its own command line alone
// (no upstream, no hosts file): velkaro.test is 192.0.2.8, loopback.velkaro.test 127.0.0.1,
// every name under example.test 192.0.2.7; other names under velkaro.test do not exist. Stopped
// when this goes.
class Dnsmasq {
public:
  Dnsmasq();
  ~Dnsmasq();
  Dnsmasq(const Dnsmasq &) = delete;
  Dnsmasq &operator=(const Dnsmasq &) = delete;

  asio::ip::udp::endpoint endpoint() const;

private:
  TempDir dir_{"velkaro-dnsmasq"};
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

} // namespace velkaro::test
