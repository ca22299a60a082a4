#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/socket_base.hpp>

#include "velkaro/conn.h"
#include "velkaro/deadlines.h"

namespace velkaro {

// A plain TCP connection: an accepted client or a dialled destination. Everything of one
// connection runs on the one thread of its socket's io_context, so nothing here takes a lock.
//
// Read and Write try the socket first and wait for readiness only when it would block; the waits
// of the coroutines, of AsyncRead and of WaitWritable follow the same rules. Deadlines
// are absolute points stored per direction; setting one is a store. While a direction waits, its
// deadline is watched by the io_context's Deadlines, which cancels a wait that outlived it; the
// wait then fails with "i/o timeout". A deadline bounds waiting: bytes already there are still
// delivered after it passed.
//
// The owner keeps a TCPConn alive until every Read and Write on it has returned; Close makes
// them return at once.
class TCPConn final : public Connection {
public:
  explicit TCPConn(asio::ip::tcp::socket socket);
  // For a socket whose peer is known already, from accept or connect: one system call less.
  TCPConn(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint remote);
  ~TCPConn() override;
  TCPConn(const TCPConn &) = delete;
  TCPConn &operator=(const TCPConn &) = delete;

  asio::awaitable<IoResult> Read(Bytes b) override;
  asio::awaitable<IoResult> Write(ConstBytes b) override;
  IoResult TryRead(Bytes b) override;
  // With more, sends with MSG_MORE, so that the kernel may hold a partly filled segment back.
  IoResult TryWrite(ConstBytes b, bool more) override;
  // asio tries the socket at once and queues the read only when no byte is there: a wait costs
  // no epoll_ctl call, as a readiness wait would.
  void AsyncRead(Bytes b, std::shared_ptr<ReadHandler> h) override;
  void WaitWritable(std::shared_ptr<ReadyHandler> h) override;
  void Push() override;
  Error Close() override;

  // Asked of the socket on the first call, which must come before Close, and kept: users log it
  // after the connection closed.
  asio::ip::tcp::endpoint LocalAddr() const override;
  asio::ip::tcp::endpoint RemoteAddr() const override { return remoteAddr_; }

  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

private:
  // The state of one direction.
  struct Side final : Deadlines::Waiter {
    explicit Side(TCPConn &c) : conn(c) {}
    void Expired() override;

    TCPConn &conn;
    TimePoint deadline;    // the default value: none
    bool waiting = false;  // an operation waits for readiness
    bool timedOut = false; // its deadline passed: the wait was cancelled for it
  };

  void setDeadline(Side &side, TimePoint t);
  void startWaiting(Side &side);
  void stopWaiting(Side &side);
  asio::awaitable<Error> waitReady(Side &side, asio::socket_base::wait_type type);
  void waitReady(Side &side, asio::socket_base::wait_type type, std::shared_ptr<ReadyHandler> h);
  // What a wait that ended with ec means for its side; none when it is to wait again.
  std::optional<Error> waitEnded(Side &side, const asio::error_code &ec);

  asio::ip::tcp::socket socket_;
  mutable std::optional<asio::ip::tcp::endpoint> localAddr_;
  asio::ip::tcp::endpoint remoteAddr_;
  Deadlines &deadlines_;
  Side read_{*this};
  Side write_{*this};
  bool closed_ = false;
  bool held_ = false; // the last send had MSG_MORE: the kernel may still hold its tail
};

} // namespace velkaro
