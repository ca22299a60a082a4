#pragma once

#include <memory>
#include <optional>

#include <asio/ip/tcp.hpp>
#include <asio/socket_base.hpp>

#include "velkaro/conn.h"
#include "velkaro/deadlines.h"
#include "velkaro/waitablesocket.h"

namespace velkaro {

class ThreadContext;

// A plain TCP connection: an accepted client or a dialled destination. Everything of one
// connection runs on the one thread of its socket's io_context, so nothing here takes a lock.
//
// Deadlines are absolute points stored per direction; setting one is a store. While a direction
// waits, its deadline is watched by the io_context's Deadlines, which cancels a wait that
// outlived it; the wait then fails with "i/o timeout". A deadline bounds waiting: bytes already
// there are still delivered after it passed.
//
// The owner keeps a TCPConn alive until every wait on it has ended; Close makes them end at once.
class TCPConn final : public Connection {
public:
  // remote is the peer as accept or connect reported it: asking the socket would cost a call.
  TCPConn(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint remote);
  ~TCPConn() override;
  TCPConn(const TCPConn &) = delete;
  TCPConn &operator=(const TCPConn &) = delete;

  IoResult TryRead(Bytes b) override;
  // With more, sends with MSG_MORE, so that the kernel may hold a partly filled segment back.
  IoResult TryWrite(ConstBytes b, bool more) override { return TryWriteJoined({}, b, more); }
  IoResult TryWriteJoined(ConstBytes first, ConstBytes b, bool more) override;
  void WaitReadable(std::shared_ptr<ReadyHandler> h) override;
  void WaitWritable(std::shared_ptr<ReadyHandler> h) override;
  void Push() override;
  void CloseWrite() override;
  Error Close() override;
  // SO_LINGER 0: whatever is unsent is dropped and the peer gets a reset.
  Error Reset() override;

  // Asked of the socket on the first call, which must come before Close, and kept: users log it
  // after the connection closed.
  asio::ip::tcp::endpoint LocalAddr() const override;
  asio::ip::tcp::endpoint RemoteAddr() const override { return remoteAddr_; }

  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

private:
  TCPConn(ThreadContext &thread, asio::ip::tcp::socket &&socket, asio::ip::tcp::endpoint remote);

  // The state of one direction.
  struct Side final : Deadlines::Waiter {
    Side(TCPConn &c, asio::socket_base::wait_type t) : conn(c), type(t) {}
    void Expired() override;

    TCPConn &conn;
    TimePoint deadline; // the default value: none
    const asio::socket_base::wait_type type;
    bool waiting = false;  // a wait for readiness is pending
    bool timedOut = false; // its deadline passed: the wait was cancelled for it
  };

  void setDeadline(Side &side, TimePoint t);
  void waitReady(Side &side, std::shared_ptr<ReadyHandler> h);
  // What a wait that ended with ec means for its side; none when it is to wait again.
  std::optional<Error> waitEnded(Side &side, const asio::error_code &ec);

  WaitableSocket socket_;
  mutable std::optional<asio::ip::tcp::endpoint> localAddr_;
  asio::ip::tcp::endpoint remoteAddr_;
  // Beside the address, which leaves room for them: every tunnel holds two connections.
  bool closed_ = false;
  bool corked_ = false; // the last send had MSG_MORE: the kernel may still hold its tail
  Deadlines &deadlines_;
  Side read_{*this, asio::socket_base::wait_read};
  Side write_{*this, asio::socket_base::wait_write};
};

} // namespace velkaro
