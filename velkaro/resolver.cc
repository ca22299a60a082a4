#include "velkaro/resolver.h"

#include <algorithm>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/execution/context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velkaro {
namespace {

using Clock = DnsCache::Clock;
using std::chrono::seconds;

// How long a name that does not exist is remembered: a negative answer's SOA minimum is not
// handed out by c-ares' address lookup.
constexpr seconds negativeTtl{30};

bool saysNoAddress(const Error &error) {
  return error.code().category() == ares_category() &&
         (error.code().value() == ARES_ENOTFOUND || error.code().value() == ARES_ENODATA);
}

bool saysTimeout(const Error &error) {
  return error.code().category() == ares_category() && error.code().value() == ARES_ETIMEOUT;
}

} // namespace

struct Resolver::InFlight {
  InFlight(const asio::any_io_executor &executor, std::string n, std::uint64_t g)
      : name(std::move(n)), generation(g), deadline(executor) {}

  const std::string name;
  const std::uint64_t generation;
  std::vector<Waiter> waiters;
  asio::steady_timer deadline; // dns_timeout for all of the name's tries together
  bool ended = false;          // its waiters have been answered
};

asio::awaitable<Lookup> Resolver::Resolve(std::string_view name,
                                          const std::shared_ptr<const Config> &settings) {
  configure(co_await asio::this_coro::executor, settings);
  if (const DnsAnswer *known = cache_.Find(name, Clock::now())) {
    if (known->addresses != nullptr)
      co_return Lookup{LookupResult::hit, known->addresses, {}, true};
    co_return Lookup{LookupResult::negative, nullptr, known->error, true};
  }
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Lookup)>(
      [this, name](auto handler) { join(std::string(name), Waiter(std::move(handler))); },
      asio::use_awaitable);
}

void Resolver::configure(const asio::any_io_executor &executor,
                         const std::shared_ptr<const Config> &settings) {
  if (settings == settings_)
    return;
  executor_ = executor;
  settings_ = settings;
  ++generation_;
  if (channel_ != nullptr && channel_->pending() > 0)
    retiring_.push_back(std::move(channel_));
  channel_.reset();
  // c-ares doubles a try's time-out with each round over the servers: with two tries on one
  // server, the name's time-out is spent when the second try gives up.
  const std::chrono::milliseconds timeout = seconds(settings->DnsTimeout);
  const AresChannel::Options options{.servers = settings->DnsServers,
                                     .tryTimeout = std::max<std::chrono::milliseconds>(
                                         timeout / 3, std::chrono::milliseconds(100)),
                                     .tries = 2};
  Result<std::shared_ptr<AresChannel>> made = AresChannel::Make(executor, options);
  if (made)
    channel_ = std::move(*made);
  else
    channelError_ = made.error();
  cache_.Reset(static_cast<std::size_t>(std::max<std::int64_t>(settings->DnsCacheSize, 0)));
  // Names in flight finish under the settings they started with; later lookups ask anew.
  inFlight_.clear();
}

void Resolver::join(std::string name, Waiter waiter) {
  std::shared_ptr<InFlight> &flight = inFlight_[name];
  if (flight != nullptr) {
    flight->waiters.push_back(std::move(waiter));
    return;
  }
  flight = std::make_shared<InFlight>(executor_, name, generation_);
  flight->waiters.push_back(std::move(waiter));
  const std::shared_ptr<InFlight> started = flight; // the map's slot may move
  if (channel_ == nullptr) {
    end(started, Lookup{LookupResult::error, nullptr, channelError_});
    return;
  }
  started->deadline.expires_after(seconds(settings_->DnsTimeout));
  started->deadline.async_wait([this, weak = std::weak_ptr(started)](const asio::error_code &ec) {
    if (std::shared_ptr<InFlight> flight = weak.lock(); !ec && flight != nullptr)
      timedOut(flight);
  });
  channel_->Resolve(name, AresChannel::Handler([this, started](Result<Resolved> resolved) {
                      answered(started, std::move(resolved));
                    }));
}

// Runs inside c-ares' processing: waiters are resumed later, and channels let go later.
void Resolver::answered(const std::shared_ptr<InFlight> &flight, Result<Resolved> resolved) {
  flight->deadline.cancel();
  if (flight->generation == generation_)
    remember(flight->name, resolved);
  else
    asio::post(executor_, [this] { retire(); });
  if (resolved)
    end(flight, Lookup{LookupResult::miss,
                       std::make_shared<const Addresses>(std::move(resolved->addresses)),
                       {}});
  else if (saysNoAddress(resolved.error()))
    end(flight, Lookup{LookupResult::negative, nullptr, resolved.error()});
  else if (saysTimeout(resolved.error()))
    end(flight, Lookup{LookupResult::timeout, nullptr, resolved.error()});
  else
    end(flight, Lookup{LookupResult::error, nullptr, resolved.error()});
}

// The query goes on; should it be answered after all, the answer is still remembered.
void Resolver::timedOut(const std::shared_ptr<InFlight> &flight) {
  end(flight, Lookup{LookupResult::timeout, nullptr,
                     Error(std::error_code(ARES_ETIMEOUT, ares_category()))});
}

void Resolver::remember(std::string_view name, const Result<Resolved> &resolved) {
  const seconds most{std::max<std::int64_t>(settings_->DnsCacheMaxTtl, 1)};
  auto ttl = [&](seconds given) { return std::clamp(given, seconds(1), most); };
  if (resolved)
    cache_.Put(name, DnsAnswer{std::make_shared<const Addresses>(resolved->addresses), {}},
               Clock::now() + ttl(resolved->ttl));
  else if (saysNoAddress(resolved.error()))
    cache_.Put(name, DnsAnswer{nullptr, resolved.error()}, Clock::now() + ttl(negativeTtl));
}

void Resolver::end(const std::shared_ptr<InFlight> &flight, const Lookup &lookup) {
  if (flight->ended)
    return;
  flight->ended = true;
  if (auto it = inFlight_.find(flight->name); it != inFlight_.end() && it->second == flight)
    inFlight_.erase(it);
  for (Waiter &waiter : flight->waiters)
    asio::post(executor_, [waiter = std::move(waiter), lookup]() mutable { waiter(lookup); });
  flight->waiters.clear();
}

void Resolver::retire() {
  std::erase_if(retiring_, [](const std::shared_ptr<AresChannel> &c) { return c->pending() == 0; });
}

void Resolver::shutdown() {
  // The channels drop their lookups' handlers, which hold the names in flight and their waiters.
  inFlight_.clear();
  retiring_.clear();
  channel_.reset();
}

} // namespace velkaro
