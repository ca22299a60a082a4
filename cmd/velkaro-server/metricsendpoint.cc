#include "velkaro-server/metricsendpoint.h"

#include <array>
#include <exception>
#include <future>
#include <string>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "velkaro-server/metricsrequest.h"
#include "velkaro/accepterror.h"
#include "velkaro/exposition.h"
#include "velkaro/log.h"

namespace velkaro::server {
namespace {

using asio::ip::tcp;
using std::chrono::steady_clock;

// How long accepting waits after a failed accept.
constexpr std::chrono::milliseconds acceptBackoff{10};
// After its connections were shed for tunnels, the endpoint leaves the freed descriptors to
// them for a moment rather than filling them again from its backlog.
constexpr std::chrono::seconds shedPause{1};
// How long Shed waits for the endpoint's thread, which never blocks but may have a burst of
// accepts queued ahead; past it the endpoint has stopped.
constexpr std::chrono::seconds shedBound{2};
// Reads are small; the bound on the request is counted over all of them.
constexpr std::size_t readPiece = 2048;

void logThrown(std::exception_ptr thrown) {
  if (!thrown)
    return;
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception &e) {
    log::Errorf("metrics endpoint: {}\n", e.what());
  }
}

// A whole answer; a HEAD gets its head alone.
std::string answer(int status, std::string_view reason, std::string_view body, bool head,
                   std::string_view type = "text/plain; charset=utf-8",
                   std::string_view extraHeaders = "") {
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: "
                  "close\r\n\r\n",
                  status, reason, type, body.size(), extraHeaders);
  if (!head)
    out += body;
  return out;
}

std::string answerFor(const MetricsRequest &request, const Metrics &metrics) {
  if (request.path() != "/metrics")
    return answer(404, "Not Found", "404 page not found\n", request.head());
  if (!request.get() && !request.head())
    return answer(405, "Method Not Allowed", "405 method not allowed\n", false,
                  "text/plain; charset=utf-8", "Allow: GET, HEAD\r\n");
  return answer(200, "OK", metrics.Scrape(), request.head(), Exposition::contentType);
}

} // namespace

struct MetricsEndpoint::Client {
  Client(tcp::socket s, asio::io_context &io) : socket(std::move(s)), deadline(io) {}
  tcp::socket socket;
  asio::steady_timer deadline;
  Clients::iterator place;
  bool listed = false;
};

MetricsEndpoint::MetricsEndpoint(MadeByListen, const Metrics &metrics, Limits limits)
    : metrics_(metrics), limits_(limits) {}

MetricsEndpoint::~MetricsEndpoint() {
  io_.stop();
  if (thread_.joinable())
    thread_.join();
}

Result<std::unique_ptr<MetricsEndpoint>>
MetricsEndpoint::Listen(const HostPort &address, const Metrics &metrics, Limits limits) {
  auto endpoint = std::make_unique<MetricsEndpoint>(MadeByListen{}, metrics, limits);
  if (Error err = endpoint->bind(address))
    return err;
  asio::co_spawn(endpoint->io_, endpoint->acceptLoop(), logThrown);
  endpoint->thread_ = std::thread([io = &endpoint->io_] { io->run(); });
  return endpoint;
}

// The first address of the host that binds. Without SO_REUSEPORT, so that a second server
// cannot bind the same address and take a share of the scrapes unnoticed.
Error MetricsEndpoint::bind(const HostPort &address) {
  asio::error_code ec;
  tcp::resolver resolver(io_);
  const tcp::resolver::results_type found = resolver.resolve(
      address.host, std::to_string(address.port), tcp::resolver::numeric_service, ec);
  if (ec)
    return ec;
  for (const auto &entry : found) {
    acceptor_.close(ec);
    acceptor_.open(entry.endpoint().protocol(), ec);
    if (!ec)
      acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
      acceptor_.bind(entry.endpoint(), ec);
    // Scrapers that come in a burst wait in the backlog rather than for SYN retries.
    if (!ec)
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec)
      return {};
  }
  asio::error_code ignored;
  acceptor_.close(ignored);
  return ec ? Error(ec) : Error(std::string("cannot bind"));
}

asio::awaitable<void> MetricsEndpoint::acceptLoop() {
  for (;;) {
    asio::error_code ec;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor_.is_open())
        co_return;
      if (!TransientAcceptError(ec))
        log::Warnf("metrics accept error: {}\n", Error(ec));
      // Out of descriptors, the endpoint makes room from its own connections, never a tunnel's.
      if (OutOfDescriptors(ec) && !clients_.empty())
        drop(*clients_.front());
      backoff_.expires_after(acceptBackoff);
      co_await backoff_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (steady_clock::now() < pausedUntil_) {
      socket.close(ec);
      backoff_.expires_at(pausedUntil_);
      co_await backoff_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (clients_.size() >= limits_.connections)
      drop(*clients_.front());
    auto client = std::make_shared<Client>(std::move(socket), io_);
    client->place = clients_.insert(clients_.end(), client);
    client->listed = true;
    asio::co_spawn(io_, serve(std::move(client)), logThrown);
  }
}

asio::awaitable<void> MetricsEndpoint::serve(std::shared_ptr<Client> client) {
  // One deadline for the whole request, however its bytes trickle in, and for the answer.
  client->deadline.expires_after(limits_.requestTimeout);
  client->deadline.async_wait([this, held = std::weak_ptr<Client>(client)](asio::error_code ec) {
    if (std::shared_ptr<Client> expired = held.lock(); expired && !ec)
      drop(*expired);
  });

  MetricsRequest request;
  std::array<char, readPiece> piece;
  std::size_t read = 0;
  std::string out;
  while (out.empty()) {
    if (read == maxMetricsRequest) {
      out = request.lineEnded()
                ? answer(431, "Request Header Fields Too Large", "431 request too large\n", false)
                : answer(414, "URI Too Long", "414 request line too long\n", false);
      break;
    }
    asio::error_code ec;
    const std::size_t n = co_await client->socket.async_read_some(
        asio::buffer(piece.data(), std::min(piece.size(), maxMetricsRequest - read)),
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      drop(*client);
      co_return;
    }
    read += n;
    switch (request.Feed(std::span<const char>(piece.data(), n))) {
    case MetricsRequest::State::incomplete:
      break;
    case MetricsRequest::State::bad:
      out = answer(400, "Bad Request", "400 bad request\n", false);
      break;
    case MetricsRequest::State::complete:
      out = answerFor(request, metrics_);
      break;
    }
  }
  asio::error_code ec;
  co_await asio::async_write(client->socket, asio::buffer(out),
                             asio::redirect_error(asio::use_awaitable, ec));
  drop(*client);
}

void MetricsEndpoint::drop(Client &client) {
  if (!client.listed)
    return;
  client.listed = false;
  clients_.erase(client.place);
  asio::error_code ignored;
  client.socket.close(ignored);
  client.deadline.cancel();
}

std::size_t MetricsEndpoint::Shed() {
  auto closed = std::make_shared<std::promise<std::size_t>>();
  std::future<std::size_t> done = closed->get_future();
  asio::post(io_, [this, closed] {
    const std::size_t n = clients_.size();
    while (!clients_.empty())
      drop(*clients_.front());
    if (n > 0)
      pausedUntil_ = steady_clock::now() + shedPause;
    closed->set_value(n);
  });
  if (done.wait_for(shedBound) != std::future_status::ready)
    return 0;
  return done.get();
}

} // namespace velkaro::server
