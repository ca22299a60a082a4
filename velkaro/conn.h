#pragma once

#include <chrono>
#include <cstddef>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "velkaro/encrypt.h"
#include "velkaro/error.h"

namespace velkaro {

// Deadlines are absolute points in time; the default value means none.
using TimePoint = std::chrono::steady_clock::time_point;

struct IoResult {
  std::size_t n = 0;
  Error err;
};

// What the request reader and the relays need of a connection, plain or encrypted alike.
class Connection {
public:
  virtual ~Connection() = default;

  // Up to b.size() bytes; bytes may come together with an error, and are to be used first.
  virtual asio::awaitable<IoResult> Read(Bytes b) = 0;
  // Sends all of b or reports an error.
  virtual asio::awaitable<IoResult> Write(ConstBytes b) = 0;
  // Makes a Read or Write pending on this connection in another task fail at once.
  virtual Error Close() = 0;

  virtual asio::ip::tcp::endpoint LocalAddr() const = 0;
  virtual asio::ip::tcp::endpoint RemoteAddr() const = 0;

  virtual Error SetDeadline(TimePoint t) = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
};

} // namespace velkaro
