#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "velkaro-server/metrics.h"
#include "velkaro/error.h"

namespace velkaro::server {

class Server;

// Where and how a port listens, from the configuration.
struct ListenOptions {
  std::optional<asio::ip::address> address; // none: every local address
  bool reusePort = false;                   // SO_REUSEPORT: another process may listen too
};

// A port's listening socket. It lives on one I/O thread; Close may come from any thread.
class Listener : public std::enable_shared_from_this<Listener> {
public:
  // Listens on the options' address, by default on every local address, IPv6 and IPv4 alike
  // where the system has both. The port text must be a decimal port number.
  static Result<std::shared_ptr<Listener>> Listen(asio::io_context &ctx, std::string_view port,
                                                  const ListenOptions &options = {});

  explicit Listener(asio::io_context &ctx);
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  // Closes the socket on its own thread and returns once it is closed, so that the port can be
  // bound again at once; a pending accept fails and the accept loop ends.
  void Close();
  asio::ip::tcp::endpoint LocalAddr() const { return localAddr_; }

  // Starts the accept loop of the port on the listener's thread: a cipher made on the first
  // connection, a copy of it and a task of its own for every connection, each on the next of
  // server's I/O threads, counted in stats. The loop ends when the socket is closed.
  void Accept(Server &server, std::string port, std::string password,
              std::shared_ptr<PortStats> stats);

private:
  static asio::awaitable<void> serve(std::shared_ptr<Listener> self, Server &server,
                                     std::string port, std::string password,
                                     std::shared_ptr<PortStats> stats);

  asio::io_context::executor_type executor_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer backoff_; // waits out a failed accept
  asio::ip::tcp::endpoint localAddr_;
};

// The listener task of one port: listens and registers the port in server's password manager
// before it returns, then accepts on an I/O thread. A port that cannot be listened on is logged
// and returns false; the caller decides what follows.
bool run(Server &server, const std::string &port, const std::string &password);

} // namespace velkaro::server
