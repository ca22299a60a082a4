#pragma once

#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace velkaro::test {

namespace detail {

template <class Serve>
asio::awaitable<void> acceptEach(asio::ip::tcp::acceptor &acceptor, Serve serve) {
  for (;;) {
    asio::error_code ec;
    asio::ip::tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

} // namespace detail

// Accepts until the acceptor fails or is closed, and serves every connection in a task of its
// own: the one serve(socket) returns.
template <class Serve> void ServeEach(asio::ip::tcp::acceptor &acceptor, Serve serve) {
  asio::co_spawn(acceptor.get_executor(), detail::acceptEach(acceptor, std::move(serve)),
                 asio::detached);
}

} // namespace velkaro::test
