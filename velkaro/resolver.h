#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>

#include "velkaro/anyhandler.h"
#include "velkaro/areschannel.h"
#include "velkaro/config.h"
#include "velkaro/dnscache.h"

namespace velkaro {

// How a lookup ended, one kind for each the metrics tell apart. negative: the name has no
// address, as an answer said or the cache remembers; error: the servers failed otherwise.
enum class LookupResult { hit, miss, negative, error, timeout };
inline constexpr std::array<std::string_view, 5> lookupResultLabels = {"hit", "miss", "negative",
                                                                       "error", "timeout"};

struct Lookup {
  LookupResult result = LookupResult::error;
  std::shared_ptr<const Addresses> addresses; // for a hit or a miss
  Error error;                                // otherwise
  bool cached = false;                        // answered from the cache
};

// The names of one io_context, resolved by a c-ares channel its own thread drives, with a cache
// of answers and one query for every name in flight, however many connections wait for it. A
// slow or silent name holds up only those that asked for it. Used only from the thread that runs
// the io_context, so neither the cache nor the channel takes a lock.
class Resolver final : public asio::execution_context::service {
public:
  static inline asio::execution_context::id id;

  explicit Resolver(asio::execution_context &context) : service(context) {}

  // A's and AAAA's addresses of name, the hosts file's first, under the dns_* settings of
  // settings. Settings other than those of the lookup before (a reload) make a fresh channel,
  // which reads resolv.conf again, and start with an empty cache.
  asio::awaitable<Lookup> Resolve(std::string_view name,
                                  const std::shared_ptr<const Config> &settings);

private:
  struct InFlight;
  using Waiter = AnyHandler<void(Lookup)>;

  void shutdown() override;
  void configure(const asio::any_io_executor &executor,
                 const std::shared_ptr<const Config> &settings);
  void join(std::string name, Waiter waiter);
  void answered(const std::shared_ptr<InFlight> &flight, Result<Resolved> resolved);
  void timedOut(const std::shared_ptr<InFlight> &flight);
  void remember(std::string_view name, const Result<Resolved> &resolved);
  void end(const std::shared_ptr<InFlight> &flight, const Lookup &lookup);
  void retire();

  asio::any_io_executor executor_;
  std::shared_ptr<const Config> settings_; // held, so that a new record is never taken for it
  std::uint64_t generation_ = 0;           // raised with each new channel
  std::shared_ptr<AresChannel> channel_;
  Error channelError_;                                 // why there is no channel
  std::vector<std::shared_ptr<AresChannel>> retiring_; // channels of older settings, until idle
  DnsCache cache_;
  std::unordered_map<std::string, std::shared_ptr<InFlight>> inFlight_;
};

} // namespace velkaro
