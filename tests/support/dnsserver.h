#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "support/process.h"

namespace velkaro::test {

// The DNS server of support/dnsd.py on UDP at address and port (0 for a free one), answering by
// rules, a JSON object of which dnsd.py says more. Killed when this goes away.
class DnsServer {
public:
  DnsServer(const std::string &address, std::uint16_t port, const std::string &rules);

  std::uint16_t port() const { return port_; }
  // Queries answered so far for name, of every type.
  std::size_t Queries(const std::string &name) const;
  // Queries answered so far for any name.
  std::size_t Queries() const;

private:
  void sync() const;

  std::string address_;
  mutable std::size_t syncs_ = 0; // dig's own queries
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
};

} // namespace velkaro::test
