#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "velkaro/conn.h"
#include "velkaro/datagram.h"
#include "velkaro/error.h"

namespace velkaro::client {

// One application's UDP ASSOCIATE (RFC 1928, section 7): a socket on the local address for its
// datagrams, whose SOCKS5 UDP header comes off before each goes sealed to the tunnel server,
// and whose replies come back wrapped again with their source. It ends with its control
// connection, or once no datagram went either way for the time-out. Runs as completion handlers
// on the client's thread; its pending waits own it.
class UdpAssociate : public std::enable_shared_from_this<UdpAssociate> {
public:
  // A socket on the control connection's local address for the application, one connected to
  // the server for the tunnel. Datagrams are taken only from the control connection's peer
  // address and, when the request named one, from that port.
  static Result<std::shared_ptr<UdpAssociate>>
  Open(asio::io_context &io, std::shared_ptr<Connection> control, std::uint16_t appPort,
       const asio::ip::udp::endpoint &server, DatagramCipher cipher, std::chrono::seconds timeout);

  UdpAssociate(asio::io_context &io, std::shared_ptr<Connection> control, std::uint16_t appPort,
               DatagramCipher cipher, std::chrono::seconds timeout);
  UdpAssociate(const UdpAssociate &) = delete;
  UdpAssociate &operator=(const UdpAssociate &) = delete;

  // Where the application sends its datagrams, for the reply.
  asio::ip::udp::endpoint LocalAddr() const { return localAddr_; }
  void Start();

private:
  class ControlWatch;

  void waitApplication();
  void waitServer();
  void fromApplication();
  void fromServer();
  void armIdle();
  void finish();

  std::shared_ptr<Connection> control_;
  asio::ip::address appAddress_;
  std::uint16_t appPort_;                      // 0: any
  std::optional<asio::ip::udp::endpoint> app_; // where replies go: the last sender taken
  asio::ip::udp::socket local_;
  asio::ip::udp::socket remote_;
  asio::ip::udp::endpoint localAddr_;
  DatagramCipher cipher_;
  std::chrono::seconds timeout_;
  asio::steady_timer idle_;
  std::chrono::steady_clock::time_point lastActive_;
  std::vector<std::uint8_t> buffer_;
  bool finished_ = false;
};

} // namespace velkaro::client
