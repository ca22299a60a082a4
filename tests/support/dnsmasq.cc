/*
 * Runs dnsmasq as a child process on a UDP port found just before. Another process may take that
 * port before dnsmasq binds it, so the constructor makes up to five attempts and returns once the
 * child's stderr reports the start.
 */
#include "support/dnsmasq.h"

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>

#include "support/udp.h"

namespace velkaro::test {

using namespace std::chrono_literals;

Dnsmasq::Dnsmasq() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeUdpPort();
    process_ = std::make_unique<Process>(
        "/usr/sbin/dnsmasq",
        std::vector<std::string>{"--keep-in-foreground", "--no-resolv", "--no-hosts",
                                 "--conf-file=/dev/null", "--pid-file=", "--user=root",
                                 "--log-facility=-", "--bind-interfaces",
                                 "--listen-address=127.0.0.1", "--port=" + std::to_string(port_),
                                 "--local=/velkaro.test/", "--address=/example.test/192.0.2.7",
                                 "--host-record=velkaro.test,192.0.2.8",
                                 "--host-record=loopback.velkaro.test,127.0.0.1"},
        dir_.path().string());
    // The wait also ends when the child's stderr ends, so a failed start need not use up the 10
    // seconds.
    if (process_->WaitForStderr("started, version", 10s))
      return;
    process_->Signal(SIGKILL);
    process_->WaitExit(5s);
  }
  throw std::runtime_error("dnsmasq did not start: " + process_->Stderr());
}

Dnsmasq::~Dnsmasq() {
  // SIGTERM gives it 5 seconds to exit; after a SIGKILL the destructor of process_ reaps it.
  process_->Signal(SIGTERM);
  if (!process_->WaitExit(5s))
    process_->Signal(SIGKILL);
}

asio::ip::udp::endpoint Dnsmasq::endpoint() const {
  return {asio::ip::make_address("127.0.0.1"), port_};
}

} // namespace velkaro::test
