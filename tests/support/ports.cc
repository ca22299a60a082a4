/*
 * Picks random ports below the ephemeral range and keeps those that a trial bind on both wildcard
 * addresses accepts.
 */
#include "support/ports.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

#include <asio.hpp>

namespace velkaro::test {

std::vector<std::uint16_t> QuietPorts(std::size_t count) {
  // Stays 32768 when the file cannot be opened, so ports come from 1024 to 32767.
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  std::mt19937 random(std::random_device{}());
  // The max keeps the range valid for a small low: at 1000 it is 1024 to 1024.
  std::uniform_int_distribution<int> pick(1024, std::max(1025, low) - 1);
  std::vector<std::uint16_t> ports;
  for (int attempt = 0; ports.size() < count && attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    if (std::find(ports.begin(), ports.end(), port) != ports.end())
      continue;
    // The acceptor goes at the end of each round, which releases the port again.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    asio::error_code ec;
    acceptor.open(asio::ip::tcp::v6(), ec);
    acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind({asio::ip::tcp::v6(), port}, ec);
    if (!ec)
      ports.push_back(port);
  }
  if (ports.size() < count)
    throw std::runtime_error("no free port below the ephemeral range");
  return ports;
}

} // namespace velkaro::test
