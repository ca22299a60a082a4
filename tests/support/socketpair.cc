/*
 * Makes connected loopback sockets, bare or wrapped as TCPConn, and runs coroutines on an
 * io_context for a bounded time. MakeTCPConnPair builds on MakeSocketPair and MakeTCPConn;
 * Tasks::Run drives the context while running_ is above zero.
 */
#include "support/socketpair.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velkaro::test {

SocketPair MakeSocketPair(asio::io_context &io) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::tcp::socket dialled(io);
  // Loopback completes the handshake from the backlog, before accept.
  dialled.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket accepted = acceptor.accept();
  return {std::move(accepted), std::move(dialled)};
}

TCPConnPair MakeTCPConnPair(asio::io_context &io) {
  SocketPair pair = MakeSocketPair(io);
  return {MakeTCPConn(std::move(pair.accepted)), MakeTCPConn(std::move(pair.dialled))};
}

std::unique_ptr<TCPConn> MakeTCPConn(asio::ip::tcp::socket socket) {
  // Taken before the move, after which socket no longer holds the connection; throws if it is not
  // connected.
  const asio::ip::tcp::endpoint peer = socket.remote_endpoint();
  return std::make_unique<TCPConn>(std::move(socket), peer);
}

bool Tasks::Run(std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  io_.restart();
  while (running_ > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end)
      return false;
    io_.run_one_for(end - now);
    // A context that runs out of work stops, and run_one_for would then return at once without
    // running anything.
    if (io_.stopped())
      io_.restart();
  }
  return true;
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

} // namespace velkaro::test
