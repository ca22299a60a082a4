#include "velkaro-server/dial.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include <asio/this_coro.hpp>

#include "velkaro-server/dialstats.h"
#include "velkaro/connectrace.h"
#include "velkaro/resolver.h"
#include "velkaro/tcpconn.h"
#include "velkaro/timeouts.h"

namespace velkaro::server {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The addresses a name stands for: itself when it is one, else what the resolver says, shared
// with its cache.
asio::awaitable<Result<std::shared_ptr<const Addresses>>>
addressesOf(const std::string &name, const std::shared_ptr<const Config> &settings,
            DialStats &stats) {
  // A name with a NUL byte would reach the resolver cut short, and name another host; an empty
  // one would resolve to this machine's own loopback.
  if (name.empty() || name.find('\0') != std::string::npos)
    co_return Error(asio::error::host_not_found);
  asio::error_code ec;
  if (asio::ip::address literal = asio::ip::make_address(name, ec); !ec)
    co_return std::make_shared<const Addresses>(Addresses{literal});
  // The shorter IPv4 spellings ("127.1", "0x7f000001") that the system's resolver takes for
  // addresses are addresses here too, not names to ask the servers about.
  if (in_addr v4{}; ::inet_aton(name.c_str(), &v4) != 0)
    co_return std::make_shared<const Addresses>(Addresses{asio::ip::address_v4(ntohl(v4.s_addr))});

  const Clock::time_point asked = Clock::now();
  Resolver &resolver = Resolver::Of(co_await asio::this_coro::executor);
  Lookup lookup = co_await resolver.Resolve(name, settings);
  stats.lookups[static_cast<std::size_t>(lookup.result)].Add(1);
  if (!lookup.cached)
    stats.lookupSeconds.Observe(Clock::now() - asked);
  if (lookup.addresses == nullptr)
    co_return lookup.error;
  co_return std::move(lookup.addresses);
}

} // namespace

asio::awaitable<Result<Addresses>> addressesOf(const std::string &name,
                                               const std::shared_ptr<const Config> &settings) {
  Result<std::shared_ptr<const Addresses>> found =
      co_await addressesOf(name, settings, DialStats::Of(co_await asio::this_coro::executor));
  if (!found)
    co_return found.error();
  co_return **found;
}

asio::awaitable<Result<std::shared_ptr<Connection>>>
dial(const Request &req, const std::shared_ptr<const Config> &settings) {
  const Clock::time_point started = Clock::now();
  DialStats &stats = DialStats::Of(co_await asio::this_coro::executor);
  const Config &config = *settings;
  std::vector<tcp::endpoint> candidates;
  if (req.address) {
    if (config.ForbiddenDestinations.Forbids(*req.address))
      co_return Error(errc::destination_not_allowed);
    candidates.emplace_back(*req.address, req.port);
  } else {
    Result<std::shared_ptr<const Addresses>> addresses =
        co_await addressesOf(req.hostName, settings, stats);
    if (!addresses)
      co_return addresses.error();
    const AddressRules &forbidden = config.ForbiddenDestinations;
    Addresses allowed;
    if (!forbidden.empty())
      std::copy_if((*addresses)->begin(), (*addresses)->end(), std::back_inserter(allowed),
                   [&](const asio::ip::address &a) { return !forbidden.Forbids(a); });
    candidates = RaceOrder(forbidden.empty() ? **addresses : allowed, req.port, config.PreferIPv4);
    if (candidates.empty())
      co_return Error(errc::destination_not_allowed);
  }

  Result<Connected> connected = co_await RaceConnect(std::move(candidates), config.OutboundAddress,
                                                     timeoutOf(config.ConnectTimeout));
  if (!connected)
    co_return connected.error();
  stats.connectSeconds.Observe(Clock::now() - started);
  co_return std::make_shared<TCPConn>(std::move(connected->socket), connected->peer);
}

} // namespace velkaro::server
