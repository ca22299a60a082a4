#include "support/destination.h"

#include "support/accept.h"

#include <array>
#include <memory>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace velkaro::test {
namespace {

using asio::ip::tcp;

asio::awaitable<void> echo(tcp::socket socket) {
  std::array<char, 65536> buf;
  for (;;) {
    asio::error_code ec;
    std::size_t n = co_await socket.async_read_some(asio::buffer(buf),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    // At the end of the stream n is 0 and ec is set: nothing is written, and returning destroys
    // the socket, which closes it.
    if (n > 0)
      co_await asio::async_write(socket, asio::buffer(buf.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return;
  }
}

bool listenOn(tcp::acceptor &acceptor, const tcp::endpoint &endpoint) {
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (endpoint.protocol() == tcp::v6())
    acceptor.set_option(asio::ip::v6_only(true), ec);
  acceptor.bind(endpoint, ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // An acceptor that is open cannot be opened again, so closing it lets callers retry with the
  // same one.
  if (ec)
    acceptor.close();
  return !ec;
}

} // namespace

EchoDestination::EchoDestination() {
  // The system picks the IPv4 port and ::1 must then take the same number. If it picks 40001 and
  // ::1 has that in use, v4_ closes, port_ stays 0 and the next attempt starts over.
  for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
    if (!listenOn(v4_, {asio::ip::make_address("127.0.0.1"), 0}))
      continue;
    const std::uint16_t port = v4_.local_endpoint().port();
    if (listenOn(v6_, {asio::ip::make_address("::1"), port}))
      port_ = port;
    else
      v4_.close();
  }
  if (port_ == 0)
    throw std::runtime_error("no port free on both loopback addresses");
  for (tcp::acceptor *acceptor : {&v4_, &v6_})
    test::ServeEach(*acceptor, [this](tcp::socket socket) { return echo(std::move(socket)); });
  thread_ = std::thread([this] { io_.run(); });
}

EchoDestination::~EchoDestination() {
  // Ends run() even with accepts pending; the join must come before io_ and the acceptors are
  // destroyed.
  io_.stop();
  thread_.join();
}

std::uint16_t ClosedPort() {
  asio::io_context io;
  tcp::acceptor v4(io), v6(io);
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (!listenOn(v4, {asio::ip::make_address("127.0.0.1"), 0}))
      continue;
    const std::uint16_t port = v4.local_endpoint().port();
    const bool both = listenOn(v6, {asio::ip::make_address("::1"), port});
    v4.close();
    v6.close();
    if (both)
      return port;
  }
  throw std::runtime_error("no closed port found");
}

std::uint16_t FreeServerPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  asio::error_code ec;
  acceptor.open(tcp::v6(), ec);
  // With IPv4 included, the one bind checks both wildcard addresses.
  acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind({tcp::v6(), 0}, ec);
  if (ec)
    throw std::runtime_error("cannot bind a free port: " + ec.message());
  return acceptor.local_endpoint().port();
}

} // namespace velkaro::test
