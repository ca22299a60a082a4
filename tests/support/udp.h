#pragma once

// Datagrams for the tests: a plain UDP socket whose waits are bounded, a UDP echo destination,
// and a client of the server's datagrams.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "support/bytes.h"
#include "support/client.h"
#include "velkaro/datagram.h"
#include "velkaro/encrypt.h"

namespace velkaro::test {

// One datagram and where it came from.
struct Received {
  asio::ip::udp::endpoint from;
  ByteVec bytes;
};

// A UDP socket bound to a free port of a loopback address.
class TestUdpSocket {
public:
  explicit TestUdpSocket(const std::string &address = "127.0.0.1");
  bool SendTo(ConstBytes bytes, const asio::ip::udp::endpoint &to);
  // The next datagram, or nullopt when none came within timeout.
  std::optional<Received> Receive(std::chrono::milliseconds timeout);
  asio::ip::udp::endpoint LocalAddr() const { return socket_.local_endpoint(); }

private:
  asio::io_context io_;
  asio::ip::udp::socket socket_{io_};
};

// A destination on 127.0.0.1 that sends every datagram back to its sender, run by a background
// thread until it is destroyed; it remembers the last sender.
class UdpEcho {
public:
  UdpEcho();
  UdpEcho(const UdpEcho &) = delete;
  UdpEcho &operator=(const UdpEcho &) = delete;
  ~UdpEcho();

  std::uint16_t port() const { return port_; }
  asio::ip::udp::endpoint endpoint() const;
  asio::ip::udp::endpoint lastSender() const;
  std::size_t echoed() const { return echoed_.load(); }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> echoed_{0};
  mutable std::mutex mutex_;
  asio::ip::udp::endpoint lastSender_; // guarded by mutex_
  std::thread thread_;
};

// A client of the server's datagrams on one local socket: each datagram sealed with the port's
// method and password, each reply opened and split into its source and payload.
class DatagramClient {
public:
  DatagramClient(const std::string &method, const std::string &password,
                 asio::ip::udp::endpoint server);

  // The address part for an endpoint, and for a name and port.
  static ByteVec AddressOf(const asio::ip::udp::endpoint &destination);
  static ByteVec AddressOf(const std::string &name, std::uint16_t port);

  // Sends payload to the destination the address part names; returns the datagram as sent.
  ByteVec Send(ConstBytes addressPart, ConstBytes payload);
  bool SendRaw(ConstBytes datagram);
  // The next reply, opened: its source and payload; nullopt on a time-out or a reply that does
  // not open.
  std::optional<Received> Receive(std::chrono::milliseconds timeout);
  asio::ip::udp::endpoint LocalAddr() const { return socket_.LocalAddr(); }

private:
  DatagramCipher cipher_;
  asio::ip::udp::endpoint server_;
  TestUdpSocket socket_;
};

// An application of velkaro-client's UDP ASSOCIATE: the control connection and a UDP socket,
// each datagram behind the SOCKS5 UDP header (RSV, FRAG, address part).
class SocksUdpClient {
public:
  // Asks the SOCKS5 server at socksPort for an association; from names where the datagrams will
  // come from, 0.0.0.0:0 for anywhere. Throws when it is not granted.
  explicit SocksUdpClient(std::uint16_t socksPort,
                          const asio::ip::udp::endpoint &from = {asio::ip::address_v4(), 0});

  // Where the client takes the datagrams, as its reply said.
  const asio::ip::udp::endpoint &relay() const { return relay_; }
  // Sends payload to destination with the given FRAG byte.
  bool Send(ConstBytes addressPart, ConstBytes payload, std::uint8_t frag = 0);
  // The next reply: RSV and FRAG must be 0; its source and payload.
  std::optional<Received> Receive(std::chrono::milliseconds timeout);
  TestUdpSocket &socket() { return socket_; }
  TestSocket &control() { return control_; }

private:
  TestSocket control_;
  TestUdpSocket socket_;
  asio::ip::udp::endpoint relay_;
};

// A port that is free for UDP on the IPv4 and IPv6 wildcard addresses when this returns.
std::uint16_t FreeUdpPort();

} // namespace velkaro::test
