#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/ip/tcp.hpp>

#include "velkaro/conn.h"
#include "velkaro/deadlines.h"

namespace velkaro::server {

// How long a client may wait for its header before it may be ended to make room.
inline constexpr std::chrono::seconds headerGrace{1};

// The connections of one io_context that still wait for their IV and request header, or for the
// PROXY header of a load balancer in front of them, oldest first. A server out of descriptors makes
// room by ending those that have waited longest, so that clients which never send their header
// cannot keep everyone else out. Used from the context's own thread, but for OldestSince.
class HeaderWaits final : public asio::execution_context::service {
public:
  static inline asio::execution_context::id id;

  explicit HeaderWaits(asio::execution_context &context) : service(context) {}

  static HeaderWaits &Of(asio::execution_context &ctx);
  static HeaderWaits &Of(const asio::any_io_executor &executor);

  // What shedding closes: a client's connection, or a balancer's socket before its PROXY
  // header made it one.
  using Waiting = std::variant<Connection *, asio::ip::tcp::socket *>;

  // A connection's place in the line for as long as it waits for its header.
  class Wait {
  public:
    Wait(HeaderWaits &waits, Connection &conn) : Wait(waits, Waiting(&conn)) {}
    Wait(HeaderWaits &waits, asio::ip::tcp::socket &socket) : Wait(waits, Waiting(&socket)) {}
    ~Wait();
    Wait(const Wait &) = delete;
    Wait &operator=(const Wait &) = delete;

  private:
    friend class HeaderWaits;
    Wait(HeaderWaits &waits, Waiting waiting);

    HeaderWaits &waits_;
    Waiting waiting_;
    TimePoint since_;
    Wait *prev_ = nullptr;
    Wait *next_ = nullptr;
    bool listed_ = true;
  };

  // Closes the connections that have waited since waitingSince or longer, oldest first, at most
  // atMost of them, so that their descriptors are free on return; their header read then fails
  // and their handlers finish as usual. Returns how many it closed.
  std::size_t CloseOldest(TimePoint waitingSince, std::size_t atMost);

  // From any thread: when the longest wait began; TimePoint::max() when none waits.
  TimePoint OldestSince() const { return oldestSince_.load(std::memory_order_relaxed); }

private:
  void shutdown() override {}
  void unlink(Wait &w);

  // A list through the waits themselves: entering and leaving cost no allocation.
  Wait *oldest_ = nullptr;
  Wait *newest_ = nullptr;
  std::atomic<TimePoint> oldestSince_{TimePoint::max()};
};

} // namespace velkaro::server
