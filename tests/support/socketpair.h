#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "velkaro/tcpconn.h"

namespace velkaro::test {

// Both ends of one TCP connection over 127.0.0.1.
struct SocketPair {
  asio::ip::tcp::socket accepted; // the listening side's end
  asio::ip::tcp::socket dialled;  // the connecting side's end
};

// Made with blocking calls, so io need not run; the sockets belong to io.
SocketPair MakeSocketPair(asio::io_context &io);

struct TCPConnPair {
  std::unique_ptr<TCPConn> accepted;
  std::unique_ptr<TCPConn> dialled;
};

TCPConnPair MakeTCPConnPair(asio::io_context &io);

// A TCPConn over a connected socket, its peer asked of the socket.
std::unique_ptr<TCPConn> MakeTCPConn(asio::ip::tcp::socket socket);

// The coroutines of one test on one io_context, run until they have all ended.
class Tasks {
public:
  explicit Tasks(asio::io_context &io) : io_(io) {}

  // Starts the coroutine that task (a callable returning asio::awaitable<void>) makes, keeping
  // task, and with it a lambda's captures, alive until it ends. An exception it throws leaves
  // Run and so fails the test.
  template <class Task> void Spawn(Task task) {
    ++running_;
    asio::co_spawn(io_, std::move(task), [this](std::exception_ptr e) {
      --running_;
      if (e)
        std::rethrow_exception(e);
    });
  }

  // Runs io until every task started so far has ended, or bound has passed; true when they all
  // ended. Other work on io, such as the timer of the connections' deadlines, may go on.
  bool Run(std::chrono::milliseconds bound = std::chrono::seconds(10));

private:
  asio::io_context &io_;
  int running_ = 0;
};

// Suspends the calling task for d.
asio::awaitable<void> Sleep(std::chrono::milliseconds d);

} // namespace velkaro::test
