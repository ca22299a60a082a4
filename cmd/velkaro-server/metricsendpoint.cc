#include "velkaro-server/metricsendpoint.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <httplib.h>
#include <sys/socket.h>

#include "velkaro/exposition.h"

namespace velkaro::server {
namespace {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

// Scrapes are rare and quick; two workers let a second scraper in while a first one is slow.
constexpr std::size_t workers = 2;
// No request to this endpoint has a body worth reading.
constexpr std::size_t maxBody = 4096;

HandlerResponse answer(const Metrics &metrics, const Request &req, Response &res) {
  if (req.path != "/metrics") {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return HandlerResponse::Handled;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("405 method not allowed\n", "text/plain; charset=utf-8");
    return HandlerResponse::Handled;
  }
  res.set_content(metrics.Scrape(), std::string(Exposition::contentType));
  return HandlerResponse::Handled;
}

} // namespace

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<httplib::Server> http)
    : http_(std::move(http)), listening_([http = http_.get()] { http->listen_after_bind(); }) {}

MetricsEndpoint::~MetricsEndpoint() {
  http_->stop();
  listening_.join();
}

Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::Listen(const HostPort &address,
                                                                 const Metrics &metrics) {
  auto http = std::make_unique<httplib::Server>();
  // The library owns the queue it is handed.
  http->new_task_queue = [] { return new httplib::ThreadPool(workers); };
  // The library's default adds SO_REUSEPORT, which would let a second server bind the same
  // address and take a share of the scrapes unnoticed.
  http->set_socket_options([](int sock) {
    int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  http->set_payload_max_length(maxBody);
  http->set_pre_routing_handler(
      [&metrics](const Request &req, Response &res) { return answer(metrics, req, res); });

  // The library reports only that binding failed; the reason is what the failed call left.
  errno = 0;
  if (!http->bind_to_port(address.host, address.port)) {
    if (errno == 0)
      return Error(std::string("cannot bind"));
    return Error(std::error_code(errno, std::system_category()));
  }
  return std::make_unique<MetricsEndpoint>(std::move(http));
}

} // namespace velkaro::server
