#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "velkaro-server/metrics.h"
#include "velkaro/addr.h"
#include "velkaro/error.h"

namespace velkaro::server {

// The HTTP endpoint of the metrics: GET (or HEAD) /metrics answers a scrape, any other path 404,
// any other method 405; every answer closes its connection. It runs on a thread of its own, so a
// scrape never holds up an I/O thread, and on the internet's terms: a request must be whole
// within the request time-out from its accept and within maxMetricsRequest bytes (else 414 or
// 431, having read no more), and past the most connections at once the oldest is closed, so
// neither slow nor bloated requests hold scrapes off, memory or descriptors.
class MetricsEndpoint {
  // Lets only Listen construct one, through make_unique.
  struct MadeByListen {};

public:
  struct Limits {
    std::chrono::seconds requestTimeout{5};
    std::size_t connections = 32;
  };

  // Binds the address and starts answering; an error when the address cannot be bound.
  static Result<std::unique_ptr<MetricsEndpoint>> Listen(const HostPort &address,
                                                         const Metrics &metrics, Limits limits);
  MetricsEndpoint(MadeByListen, const Metrics &metrics, Limits limits);
  MetricsEndpoint(const MetricsEndpoint &) = delete;
  MetricsEndpoint &operator=(const MetricsEndpoint &) = delete;
  // Stops answering and waits for the endpoint's thread.
  ~MetricsEndpoint();

  // From any thread: closes every connection of the endpoint, so that a process out of
  // descriptors has theirs before any tunnel's; how many, their descriptors free on return.
  std::size_t Shed();

private:
  struct Client;
  using Clients = std::list<std::shared_ptr<Client>>;

  Error bind(const HostPort &address);
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(std::shared_ptr<Client> client);
  // Closes a client and takes it off the list, once.
  void drop(Client &client);

  const Metrics &metrics_;
  const Limits limits_;
  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_{io_};
  asio::steady_timer backoff_{io_};
  Clients clients_; // oldest first; used on the endpoint's thread only
  std::chrono::steady_clock::time_point pausedUntil_; // accepts wait until then after a Shed
  std::thread thread_;
};

} // namespace velkaro::server
