/*
 * Opens a TCP connection within one time bound that covers both the name lookup and the connect.
 * The coroutine and the timer's handler share an Attempt: the handler marks it expired and cancels
 * what is pending, and the coroutine, woken by that, reports a timeout.
 */
#include "velkaro-client/dial.h"

#include <memory>

#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velkaro::client {
namespace {

using asio::ip::tcp;

// What the bound's timer cancels. Shared with the timer's handler, which may run after the
// connect completed at the same moment.
struct Attempt {
  explicit Attempt(const asio::any_io_executor &executor) : socket(executor), resolver(executor) {}
  tcp::socket socket;
  tcp::resolver resolver;
  bool expired = false;
};

} // namespace

asio::awaitable<Result<Dialled>> dial(const std::string &host, std::uint16_t port,
                                      std::chrono::steady_clock::duration bound) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt>(executor);
  asio::steady_timer timer(executor, bound);
  timer.async_wait([attempt](const asio::error_code &ec) {
    if (ec)
      return;
    attempt->expired = true;
    attempt->resolver.cancel();
    asio::error_code ignored;
    attempt->socket.cancel(ignored);
  });

  asio::error_code ec;
  tcp::endpoint peer;
  // An address literal skips the resolver; the parse error only selects the branch and is
  // overwritten there.
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (!ec) {
    peer = {address, port};
    co_await attempt->socket.async_connect(peer, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    const tcp::resolver::results_type endpoints = co_await attempt->resolver.async_resolve(
        host, std::to_string(port), tcp::resolver::numeric_service,
        asio::redirect_error(asio::use_awaitable, ec));
    // The lookup may finish just as the bound passes; no connect may start then, as the timer has
    // already fired.
    if (!ec && !attempt->expired)
      peer = co_await asio::async_connect(attempt->socket, endpoints,
                                          asio::redirect_error(asio::use_awaitable, ec));
  }
  timer.cancel();
  // Tested before ec, which would otherwise report the cancellation instead of the timeout.
  if (attempt->expired)
    co_return Error(errc::timeout);
  if (ec)
    co_return Error(ec);
  co_return Dialled{std::move(attempt->socket), peer};
}

} // namespace velkaro::client
