#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "velkaro-client/servers.h"
#include "velkaro-client/socks5.h"
#include "velkaro/conn.h"
#include "velkaro/error.h"
#include "velkaro/listener.h"

namespace velkaro::client {

// The local SOCKS5 side: one listening socket on the client's only I/O thread, and for each
// application that connects a task that takes its CONNECT, opens a tunnel to the first server
// that answers and relays both ways.
class LocalServer final : public AcceptHandler, public std::enable_shared_from_this<LocalServer> {
public:
  // With credentials, every application must give them (RFC 1929).
  // Every handshake and tunnel has readTimeout (0: none); a UDP association ends after
  // udpTimeout without a datagram either way.
  LocalServer(asio::io_context &io, ServerList servers, std::optional<Credentials> credentials,
              std::chrono::nanoseconds readTimeout, std::chrono::seconds udpTimeout);
  LocalServer(const LocalServer &) = delete;
  LocalServer &operator=(const LocalServer &) = delete;

  Error Listen(const asio::ip::tcp::endpoint &endpoint);
  asio::ip::tcp::endpoint LocalAddr() const { return listener_->LocalAddr(); }
  // Accepts for as long as io runs, with the server's accept loop.
  void Start();

  asio::io_context &NextContext() override { return io_; }
  void Accepted(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint &peer) override;

  ServerList &servers() { return servers_; }

private:
  // A connection to a server, and which of the list it is.
  struct Opened {
    std::shared_ptr<Connection> server;
    std::size_t index;
  };

  asio::awaitable<void> handleLocal(std::shared_ptr<Connection> app);
  // A UDP ASSOCIATE: its datagrams go to the first server in the order the list gives now.
  asio::awaitable<void> associate(std::shared_ptr<Connection> app, const Socks5Request &req);
  // A tunnel to the first server that answers, in the order the list gives now; none when none
  // did.
  asio::awaitable<std::optional<Opened>> openServer(const std::string &host);

  asio::io_context &io_;
  std::shared_ptr<Listener> listener_;
  ServerList servers_;
  std::optional<Credentials> credentials_;
  const std::chrono::nanoseconds readTimeout_;
  const std::chrono::seconds udpTimeout_;
};

} // namespace velkaro::client
