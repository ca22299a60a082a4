#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "velkaro/error.h"
#include "velkaro/log.h"

namespace velkaro {

// The shortest wait after a failed accept; it doubles with each failure that follows, to a second.
inline constexpr std::chrono::milliseconds minAcceptBackoff{5};
// The most clients one turn of an accept loop takes from the backlog.
inline constexpr std::size_t acceptBatch = 32;

// Where and how a port listens.
struct ListenOptions {
  std::optional<asio::ip::address> address; // none: every local address
  bool reusePort = false;                   // SO_REUSEPORT: another process may listen too
};

// What a listener hands every accepted client to, on the listener's thread.
class AcceptHandler {
public:
  // The io_context the next client is accepted into. Asked again only once a client was
  // accepted into it, so that an accept that finds nothing skips no thread.
  virtual asio::io_context &NextContext() = 0;
  // A client accepted into the context NextContext gave.
  virtual void Accepted(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint &peer) = 0;
  // Accepting found no descriptor free: how long to wait before the next try, at most backoff,
  // while room is made.
  virtual std::chrono::milliseconds MakeRoom(std::chrono::milliseconds backoff) { return backoff; }

protected:
  ~AcceptHandler() = default;
};

// A listening socket and its accept loop, on one io_context; Close may come from any thread.
// A listener never stops by itself: a failed accept is logged (to the debug log when it is known
// to pass) and tried again after a back-off, and an exception out of the loop is logged and the
// loop starts again after the back-off. Only Close ends it.
class Listener : public std::enable_shared_from_this<Listener> {
public:
  // Listens on the options' address, by default on every local address, IPv6 and IPv4 alike
  // where the system has both; port 0 lets the system pick one.
  static Result<std::shared_ptr<Listener>> Listen(asio::io_context &ctx, std::uint16_t port,
                                                  const ListenOptions &options = {});

  explicit Listener(asio::io_context &ctx);
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  // Starts accepting on the listener's thread, handing every client to handler, which the loop
  // keeps for as long as it runs. debug takes the accept errors that are no news.
  void Start(std::shared_ptr<AcceptHandler> handler, DebugLog debug);
  // Closes the socket on its own thread and returns once it is closed, so that the port can be
  // bound again at once; a pending accept fails and the loop ends.
  void Close();
  asio::ip::tcp::endpoint LocalAddr() const { return localAddr_; }

private:
  // The loop, once more after a back-off when the one before it failed.
  void spawn(std::shared_ptr<AcceptHandler> handler, DebugLog debug, bool afterFailure);
  static asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> self,
                                          std::shared_ptr<AcceptHandler> handler, DebugLog debug,
                                          bool afterFailure);
  // Waits out wait, and doubles the back-off for the next failure.
  asio::awaitable<void> backOff(std::chrono::milliseconds wait);

  asio::io_context::executor_type executor_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer backoffTimer_;
  std::chrono::milliseconds backoff_; // the wait after the next failure
  asio::ip::tcp::endpoint localAddr_;
};

} // namespace velkaro
