#pragma once

#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace velkaro::test {

// Accepts until the acceptor fails or is closed, and hands every connection to take, which
// starts whatever serves it.
template <class Take>
asio::awaitable<void> AcceptEach(asio::ip::tcp::acceptor &acceptor, Take take) {
  for (;;) {
    asio::error_code ec;
    asio::ip::tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return;
    take(std::move(socket));
  }
}

} // namespace velkaro::test
