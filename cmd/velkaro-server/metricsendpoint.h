#pragma once

#include <memory>
#include <thread>

#include "velkaro-server/metrics.h"
#include "velkaro/addr.h"
#include "velkaro/error.h"

namespace httplib {
class Server;
}

namespace velkaro::server {

// The HTTP endpoint of the metrics: GET (or HEAD) /metrics answers a scrape, any other path 404,
// any other method 405. It runs on threads of its own, so a scrape or a slow scraper never holds
// up an I/O thread; a scrape only reads their counters.
class MetricsEndpoint {
public:
  // Binds the address and starts answering; an error when the address cannot be bound.
  static Result<std::unique_ptr<MetricsEndpoint>> Listen(const HostPort &address,
                                                         const Metrics &metrics);
  // Starts answering on an httplib server already bound.
  explicit MetricsEndpoint(std::unique_ptr<httplib::Server> http);
  MetricsEndpoint(const MetricsEndpoint &) = delete;
  MetricsEndpoint &operator=(const MetricsEndpoint &) = delete;
  // Stops answering and waits for the endpoint's threads.
  ~MetricsEndpoint();

private:
  std::unique_ptr<httplib::Server> http_;
  std::thread listening_;
};

} // namespace velkaro::server
