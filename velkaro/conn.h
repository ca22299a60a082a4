#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>

#include "velkaro/deadlines.h"
#include "velkaro/encrypt.h"
#include "velkaro/error.h"
#include "velkaro/replayfilter.h"

namespace velkaro {

struct IoResult {
  std::size_t n = 0;
  Error err;
};

// The IVs a connection's two streams begin with.
struct StreamIVs {
  ConstBytes peer; // the peer's, once whole
  ConstBytes own;  // this side's, once drawn
};

// The connection must wait for readiness before the call can go on.
inline bool WouldBlock(const Error &err) { return err.code() == asio::error::would_block; }

// Told by a connection that a readiness wait ended: with no error when it is ready, else with why
// it never will be (a deadline, a Close, a socket error).
class ReadyHandler {
public:
  virtual void OnReady(Error err) = 0;

protected:
  ~ReadyHandler() = default;
};

// What the request reader and the tunnel need of a connection, plain or encrypted alike. Every
// operation either completes at once or says it would block (asio::error::would_block); the
// caller then waits for readiness and tries again. The co_await forms below are built on this.
class Connection {
public:
  virtual ~Connection() = default;

  // One read of up to b.size() bytes into b, plaintext in place. Bytes may come together with
  // an error and are to be used first.
  virtual IoResult TryRead(Bytes b) = 0;
  // Makes plaintext b into the bytes for the wire, in place; gives the count of bytes the
  // connection sends ahead of them (its IV, on the first call). Each byte is sealed once, before
  // its first TryWrite.
  virtual Result<std::size_t> Seal(Bytes) { return std::size_t{0}; }
  // Sends sealed bytes of b as far as the connection takes them without waiting, and counts
  // them in n; would_block when it must wait, and the caller then tries again with the rest.
  // With more, the caller has further bytes at hand and the connection may hold these back to
  // send them together, until a write without more or a Push.
  virtual IoResult TryWrite(ConstBytes b, bool more) = 0;
  // TryWrite of first and then b, in one write where the connection can: n counts the bytes of
  // both that were taken.
  virtual IoResult TryWriteJoined(ConstBytes first, ConstBytes b, bool more);
  // Call h once the connection has bytes or an end to read, or can take bytes, or the wait
  // failed. h may run before this returns, so a caller does nothing after it.
  virtual void WaitReadable(std::shared_ptr<ReadyHandler> h) = 0;
  virtual void WaitWritable(std::shared_ptr<ReadyHandler> h) = 0;
  // Sends at once whatever a write with more held back.
  virtual void Push() = 0;
  // Ends the stream towards the peer after what was written; reads go on.
  virtual void CloseWrite() = 0;
  // Makes a wait pending on this connection fail at once.
  virtual Error Close() = 0;
  // Close, with a reset in place of the end of the stream: the stream carries no end marker, so
  // a reset is how the peer learns that what it got was cut short.
  virtual Error Reset() { return Close(); }

  virtual asio::ip::tcp::endpoint LocalAddr() const = 0;
  virtual asio::ip::tcp::endpoint RemoteAddr() const = 0;

  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;

  // None for a connection whose streams have no IV.
  virtual StreamIVs IVs() const { return {}; }

  // The connection sits idle: it lets go of what its next bytes can have again as it was (an
  // encrypted connection's cipher contexts, keeping where each stream stands).
  virtual void Park() {}
};

// from plus timeout; none when timeout is 0.
std::optional<TimePoint> timeoutFrom(TimePoint from, std::chrono::nanoseconds timeout);
// Arms c's read deadline at now plus timeout; with timeout 0 it leaves c untouched.
void SetReadTimeout(Connection &c, std::chrono::nanoseconds timeout);

// Suspends the calling task until c is readable or writable, or the wait failed.
asio::awaitable<Error> WaitReadable(Connection &c);
asio::awaitable<Error> WaitWritable(Connection &c);

// Up to b.size() bytes, waiting for them when none are there.
asio::awaitable<IoResult> Read(Connection &c, Bytes b);
// Sends all of b or reports an error; n counts wire bytes, what the connection sends ahead of
// them included.
asio::awaitable<IoResult> Write(Connection &c, ConstBytes b);

// Reads until at least min bytes of b are filled. Fewer bytes end in "EOF" when none arrived and
// in "unexpected EOF" when some did; an error after min bytes arrived is dropped. A b shorter
// than min is refused, as it could never be filled.
asio::awaitable<IoResult> ReadAtLeast(Connection &c, Bytes b, std::size_t min);
// Reads until b is full, with the errors of ReadAtLeast.
asio::awaitable<IoResult> ReadFull(Connection &c, Bytes b);

// A client's connection with its own cipher: users read and write plaintext while the wire
// carries, per direction, the method's IV once and then the ciphertext. It holds no buffer of its
// own: bytes are decrypted and encrypted in place in the caller's.
class Conn final : public Connection {
public:
  // Owns c from now on.
  Conn(std::unique_ptr<Connection> c, std::shared_ptr<Cipher> cipher);
  Conn(const Conn &) = delete;
  Conn &operator=(const Conn &) = delete;

  // From now on the client's IV must be new to filter, or the read that completes it fails with
  // "repeated IV"; this side's IV is then drawn at once, so that both can go into the filter
  // together. Remembering them is the caller's, once the stream has shown it is a client's: junk
  // that never makes a request must not push real IVs out.
  void CheckIVsIn(std::shared_ptr<ReplayFilter> filter) { replayFilter_ = std::move(filter); }

  // Takes the client's IV first, from the front of what the read brought: the IV and the
  // ciphertext behind it cost one read. The IV is not counted in n.
  IoResult TryRead(Bytes b) override;
  // Encrypts b in place; the first call draws this side's IV, which goes out ahead of b.
  Result<std::size_t> Seal(Bytes b) override;
  // Sends what is left of the IV first, held back so that it leaves with the ciphertext.
  IoResult TryWrite(ConstBytes b, bool more) override;
  void WaitReadable(std::shared_ptr<ReadyHandler> h) override { conn_->WaitReadable(std::move(h)); }
  void WaitWritable(std::shared_ptr<ReadyHandler> h) override { conn_->WaitWritable(std::move(h)); }
  void Push() override { conn_->Push(); }
  void CloseWrite() override { conn_->CloseWrite(); }
  Error Close() override { return conn_->Close(); }
  Error Reset() override { return conn_->Reset(); }

  asio::ip::tcp::endpoint LocalAddr() const override { return conn_->LocalAddr(); }
  asio::ip::tcp::endpoint RemoteAddr() const override { return conn_->RemoteAddr(); }

  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  StreamIVs IVs() const override;
  void Park() override { cipher_->Park(); }

private:
  // The longest IV of any method.
  static constexpr std::size_t maxIVLen = 16;

  // Takes the IV bytes at the front of the n read into b, and builds the decrypting stream once
  // the IV is whole; the plaintext bytes left, moved to the front of b. A stream that ends
  // inside the IV after part of it came ends with "unexpected EOF", one that ends right behind
  // it with "EOF".
  IoResult ivArrived(Bytes b, IoResult r);
  // Draws this side's IV and builds the encrypting stream on it, once.
  Error keyEncrypter();

  std::unique_ptr<Connection> conn_;
  std::shared_ptr<Cipher> cipher_;
  std::shared_ptr<ReplayFilter> replayFilter_;
  std::array<std::uint8_t, maxIVLen> ivIn_{};  // the client's IV, as far as it has come
  std::array<std::uint8_t, maxIVLen> ivOut_{}; // this side's IV, until it is sent
  // Bytes of an IV, at most maxIVLen: small, as every client connection holds them.
  using IVCount = std::uint8_t;
  IVCount ivGot_ = 0;
  IVCount ivOutLen_ = 0;
  IVCount ivSent_ = 0;
  bool ivCounted_ = false; // whether a Seal has reported the IV ahead of its bytes
};

std::unique_ptr<Conn> NewConn(std::unique_ptr<Connection> c, std::shared_ptr<Cipher> cipher);

} // namespace velkaro
