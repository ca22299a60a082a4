#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <ares.h>
#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "velkaro/anyhandler.h"
#include "velkaro/dnscache.h"
#include "velkaro/error.h"

namespace velkaro {

// c-ares status codes, with c-ares' own messages.
const std::error_category &ares_category();

// What a name resolved to, with the shortest time to live among its records.
struct Resolved {
  Addresses addresses;
  std::chrono::seconds ttl{0};
};

// One c-ares channel whose sockets and timer are driven by an io_context: no thread and no call
// that blocks on the network. It reads resolv.conf when it is made; the hosts file is read per
// lookup. Used only from the thread that runs the io_context.
class AresChannel : public std::enable_shared_from_this<AresChannel> {
  // Lets only Make construct one, through make_shared.
  struct MadeByMake {};

public:
  struct Options {
    std::vector<asio::ip::udp::endpoint> servers; // none: resolv.conf's
    std::chrono::milliseconds tryTimeout{1000};   // for one query to one server
    int tries = 2;
  };
  using Handler = AnyHandler<void(Result<Resolved>)>;

  static Result<std::shared_ptr<AresChannel>> Make(const asio::any_io_executor &executor,
                                                   const Options &options);
  AresChannel(MadeByMake, const asio::any_io_executor &executor);
  AresChannel(const AresChannel &) = delete;
  AresChannel &operator=(const AresChannel &) = delete;
  // Lookups still pending are dropped without their handlers running.
  ~AresChannel();

  // Asks for the name's A and AAAA records at once, from the hosts file first. The handler runs
  // inside c-ares' processing, or before this returns for a name the hosts file knows.
  void Resolve(const std::string &name, Handler handler);
  std::size_t pending() const { return pending_; }

private:
  struct Watch;
  struct Query;

  static void sockState(void *data, ares_socket_t fd, int readable, int writable);
  static void answered(void *arg, int status, int timeouts, ares_addrinfo *result);
  void watch(ares_socket_t fd, bool readable, bool writable);
  void arm(const std::shared_ptr<Watch> &w);
  void process(ares_socket_t readable, ares_socket_t writable);
  void armTimer();

  asio::any_io_executor executor_;
  ares_channel channel_ = nullptr;
  std::unordered_map<ares_socket_t, std::shared_ptr<Watch>> watches_;
  asio::steady_timer timer_;
  std::size_t pending_ = 0;
};

} // namespace velkaro
