#include "support/dnsserver.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "support/server.h"

namespace velkaro::test {

// Debian's python, which has the DNS packet module that a python of its own may lack.
DnsServer::DnsServer(const std::string &address, std::uint16_t port, const std::string &rules)
    : address_(address) {
  process_ =
      std::make_unique<Process>("/usr/bin/python3",
                                std::vector<std::string>{VELKARO_TEST_SUPPORT_DIR "/dnsd.py",
                                                         address, std::to_string(port), rules},
                                "/");
  if (!process_->WaitForStdout("\n", std::chrono::seconds(20)) ||
      std::sscanf(process_->Stdout().c_str(), "port %hu", &port_) != 1)
    throw std::runtime_error("dnsd.py did not start: " + process_->Stdout() + process_->Stderr());
}

// The server answers one query after the other and logs each before its answer, so once a query
// of dig's own shows, so does every query answered before it.
void DnsServer::sync() const {
  const std::string name = fmt::format("sync-{}.invalid", ++syncs_);
  Process dig(Which("dig"),
              {fmt::format("@{}", address_), "-p", std::to_string(port_), name, "+tries=1",
               "+time=2", "+short"},
              "/");
  if (!dig.WaitExit(std::chrono::seconds(10)) ||
      !process_->WaitForStdout("query " + name + " ", std::chrono::seconds(5)))
    throw std::runtime_error("dnsd.py did not answer dig");
}

std::size_t DnsServer::Queries(const std::string &name) const {
  sync();
  return Count(process_->Stdout(), "query " + name + " ");
}

std::size_t DnsServer::Queries() const {
  sync();
  return Count(process_->Stdout(), "query ") - syncs_;
}

} // namespace velkaro::test
