#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>

#include "velkaro/encrypt.h"
#include "velkaro/error.h"
#include "velkaro/leakybuf.h"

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

  // One read that never waits: asio::error::would_block when no byte is there yet. A
  // connection that cannot tell says so every time, and its callers fall back to Read.
  virtual IoResult TryRead(Bytes) {
    return IoResult{0, asio::error_code(asio::error::would_block)};
  }
  // Write for a caller that has more bytes at hand: the connection may hold b back to send it
  // together with what follows, until a Write or a Push.
  virtual asio::awaitable<IoResult> WriteMore(ConstBytes b) { return Write(b); }
  // Sends at once whatever WriteMore held back.
  virtual void Push() {}
  // Makes a Read or Write pending on this connection in another task fail at once.
  virtual Error Close() = 0;

  virtual asio::ip::tcp::endpoint LocalAddr() const = 0;
  virtual asio::ip::tcp::endpoint RemoteAddr() const = 0;

  virtual Error SetDeadline(TimePoint t) = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
};

// Reads until at least min bytes of b are filled. Fewer bytes end in "EOF" when none arrived and
// in "unexpected EOF" when some did; an error after min bytes arrived is dropped. A b shorter
// than min is refused, as it could never be filled.
inline asio::awaitable<IoResult> ReadAtLeast(Connection &c, Bytes b, std::size_t min) {
  if (b.size() < min)
    co_return IoResult{0, Error(std::string("short buffer"))};
  std::size_t got = 0;
  while (got < min) {
    IoResult r = co_await c.Read(b.subspan(got));
    got += r.n;
    if (got >= min)
      break;
    if (r.err) {
      if (got > 0 && r.err == errc::eof)
        r.err = errc::unexpected_eof;
      co_return IoResult{got, std::move(r.err)};
    }
  }
  co_return IoResult{got, {}};
}

// Reads until b is full, with the errors of ReadAtLeast.
inline asio::awaitable<IoResult> ReadFull(Connection &c, Bytes b) {
  co_return co_await ReadAtLeast(c, b, b.size());
}

// A client's connection with its own cipher: users read and write plaintext while the wire
// carries, per direction, the method's IV once and then the ciphertext.
//
// One Read and one Write may run at the same time (from two tasks of the connection's thread);
// Close may come from either while the other is suspended inside the connection.
class Conn final : public Connection {
public:
  // Takes readBuf and then writeBuf from leakyBuf; owns c from now on.
  Conn(std::unique_ptr<Connection> c, std::shared_ptr<Cipher> cipher);
  ~Conn() override;
  Conn(const Conn &) = delete;
  Conn &operator=(const Conn &) = delete;

  // The first call reads the client's IV and builds the decrypting stream; every call then makes
  // one read of the underlying connection. The IV is not counted in n.
  asio::awaitable<IoResult> Read(Bytes b) override;
  // The first call draws this side's IV and sends it in the same write as the first ciphertext;
  // n counts wire bytes, IV included.
  asio::awaitable<IoResult> Write(ConstBytes b) override;
  // Before the client's IV is in, would_block: the IV is Read's to wait for.
  IoResult TryRead(Bytes b) override;
  asio::awaitable<IoResult> WriteMore(ConstBytes b) override;
  void Push() override { conn_->Push(); }
  // Closes the underlying connection, then gives both buffers back, once; a Read or Write still
  // inside gives them back when it leaves.
  Error Close() override;

  asio::ip::tcp::endpoint LocalAddr() const override { return conn_->LocalAddr(); }
  asio::ip::tcp::endpoint RemoteAddr() const override { return conn_->RemoteAddr(); }

  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

private:
  class Inside;
  void giveBackIfIdle();
  asio::awaitable<IoResult> write(ConstBytes b, bool more);

  std::unique_ptr<Connection> conn_;
  std::shared_ptr<Cipher> cipher_;
  Buffer readBuf_;
  Buffer writeBuf_;
  bool closed_ = false;
  bool holdsBuffers_ = true;
  bool reading_ = false;
  bool writing_ = false;
};

std::unique_ptr<Conn> NewConn(std::unique_ptr<Connection> c, std::shared_ptr<Cipher> cipher);

} // namespace velkaro
