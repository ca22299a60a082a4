#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>

#include "velkaro/deadlines.h"
#include "velkaro/encrypt.h"
#include "velkaro/error.h"
#include "velkaro/leakybuf.h"
#include "velkaro/replayfilter.h"

namespace velkaro {

struct IoResult {
  std::size_t n = 0;
  Error err;
};

// Told by a connection that a readiness wait ended: with no error when it is ready, else with why
// it never will be (a deadline, a Close, a socket error).
class ReadyHandler {
public:
  virtual void OnReady(Error err) = 0;

protected:
  ~ReadyHandler() = default;
};

// Told what an AsyncRead brought, as Read would have returned it.
class ReadHandler {
public:
  virtual void OnRead(IoResult r) = 0;

protected:
  ~ReadHandler() = default;
};

// What the request reader and the relays need of a connection, plain or encrypted alike.
class Connection {
public:
  virtual ~Connection() = default;

  // Up to b.size() bytes; bytes may come together with an error, and are to be used first.
  virtual asio::awaitable<IoResult> Read(Bytes b) = 0;
  // Sends all of b or reports an error.
  virtual asio::awaitable<IoResult> Write(ConstBytes b) = 0;

  // The side that never waits, for the relays: they run as completion handlers, so that an idle
  // relay holds no coroutine frame. A connection that does not offer it fails every wait with
  // asio::error::operation_not_supported, which ends a relay at once.
  //
  // One read: asio::error::would_block when no byte is there yet.
  virtual IoResult TryRead(Bytes) {
    return IoResult{0, asio::error_code(asio::error::would_block)};
  }
  // Takes bytes of b as far as the connection can without waiting, and counts them in n;
  // asio::error::would_block while some of what it took is still unsent. Then, once writable,
  // call again with the rest of b, empty when it took all. With more, the caller has further
  // bytes at hand and the connection may hold these back to send them together, until a write
  // without more or a Push.
  virtual IoResult TryWrite(ConstBytes, bool /*more*/) {
    return IoResult{0, asio::error_code(asio::error::operation_not_supported)};
  }
  // Read as a completion handler: tries the socket first, then waits for bytes. h may run
  // before this returns, so a caller does nothing after it; b stays the caller's until then.
  virtual void AsyncRead(Bytes, std::shared_ptr<ReadHandler> h) {
    h->OnRead(IoResult{0, asio::error_code(asio::error::operation_not_supported)});
  }
  // Calls h once the connection can take bytes, or the wait failed; as with AsyncRead, h may
  // run before this returns.
  virtual void WaitWritable(std::shared_ptr<ReadyHandler> h) {
    h->OnReady(asio::error_code(asio::error::operation_not_supported));
  }
  // Sends at once whatever a write with more held back.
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

  // From now on the client's IV must be new to filter, or the first read fails with "repeated
  // IV"; this side's IV is then drawn at once, so that both go into the filter together.
  void RememberIVsIn(std::shared_ptr<ReplayFilter> filter) { replayFilter_ = std::move(filter); }

  // The first call reads the client's IV and builds the decrypting stream; every call then makes
  // one read of the underlying connection. The IV is not counted in n.
  asio::awaitable<IoResult> Read(Bytes b) override;
  // The first call draws this side's IV and sends it in the same write as the first ciphertext;
  // n counts wire bytes, IV included.
  asio::awaitable<IoResult> Write(ConstBytes b) override;
  // Reads the client's IV first, as far as it has come, and would_block until it is whole.
  IoResult TryRead(Bytes b) override;
  // Takes all of b, encrypted at once, the IV ahead of the first ciphertext; what the socket
  // does not take waits in the connection's write buffer.
  IoResult TryWrite(ConstBytes b, bool more) override;
  // Reads the client's IV first when it is not yet in; h is told of plaintext.
  void AsyncRead(Bytes b, std::shared_ptr<ReadHandler> h) override;
  void WaitWritable(std::shared_ptr<ReadyHandler> h) override { conn_->WaitWritable(std::move(h)); }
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
  // Takes what an AsyncRead of the underlying connection brought.
  struct ReadHook final : ReadHandler {
    explicit ReadHook(Conn &c) : conn(c) {}
    void OnRead(IoResult r) override { conn.onRead(std::move(r)); }
    Conn &conn;
  };

  void giveBackIfIdle();
  // Counts n more bytes of the client's IV, which came with err, and builds the decrypting
  // stream once the IV is whole. The error to report: a stream that ends inside the IV after
  // part of it came ends with "unexpected EOF", one that ends right behind it with "EOF".
  Error ivArrived(std::size_t n, Error err);
  void readMore(std::shared_ptr<ReadHandler> reader);
  void onRead(IoResult r);
  void finishRead(IoResult r);
  // Keys this side's stream once; its IV waits in ivToSend_ for the first write.
  Error keyEncrypter();
  // Keys this side's stream on its first call; the wire bytes of b, the IV ahead of them then.
  Result<ConstBytes> seal(ConstBytes b);
  IoResult flush(bool more);

  std::unique_ptr<Connection> conn_;
  std::shared_ptr<Cipher> cipher_;
  Buffer readBuf_;
  Buffer writeBuf_;
  Buffer largeWrite_;     // for wire bytes that outgrow writeBuf, until they are sent
  ConstBytes unsent_;     // wire bytes that TryWrite took and the socket did not yet
  std::size_t ivGot_ = 0; // bytes of the client's IV read so far
  std::vector<std::uint8_t> ivToSend_;
  std::shared_ptr<ReplayFilter> replayFilter_;
  ReadHook readHook_{*this};
  std::weak_ptr<ReadHandler> reader_; // the caller of a pending AsyncRead
  Bytes readInto_;                    // and where its plaintext goes
  bool closed_ = false;
  bool holdsBuffers_ = true;
  bool reading_ = false;
  bool writing_ = false;
};

std::unique_ptr<Conn> NewConn(std::unique_ptr<Connection> c, std::shared_ptr<Cipher> cipher);

} // namespace velkaro
