#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "velkaro/config.h"
#include "velkaro/deadlines.h"
#include "velkaro/error.h"
#include "velkaro/waitablesocket.h"

namespace velkaro::server {

class UdpRelay;

// One client address on a port: its own outbound sockets, one per address family and opened on
// first use, so that what a destination answers finds this client and nothing else gets in. It
// lives on its relay's thread, in the relay's table, until it idles out, is evicted or the port
// closes.
class Association : public std::enable_shared_from_this<Association> {
public:
  Association(UdpRelay &relay, asio::io_context &ctx, asio::ip::udp::endpoint client);
  Association(const Association &) = delete;
  Association &operator=(const Association &) = delete;

  const asio::ip::udp::endpoint &client() const { return client_; }

  // The descriptor that sends to destination, opened (from the configured outbound address of
  // its family) and waiting for replies on first use.
  Result<int> socketFor(const asio::ip::address &destination, const Config &settings);
  // With restricted replies, only the addresses a client has sent to may answer it.
  void Allow(const asio::ip::address &destination);
  bool Allowed(const asio::ip::address &source) const;

  // A name this association resolved lately, so that a client that keeps sending to a name
  // costs one resolution.
  struct Resolved {
    std::string name;
    asio::ip::address address;
    TimePoint until;
  };
  std::optional<Resolved> &resolved() { return resolved_; }
  // Datagrams to a name wait here while it resolves, a few at most.
  struct Waiting {
    std::string name;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> payload;
  };
  std::vector<Waiting> &waiting() { return waiting_; }

  // Closes the sockets and drops what waits for a name; a wait or a lookup still pending then
  // does nothing.
  void End();
  bool ended() const { return ended_; }

  // The relay's list of its associations, idle longest first.
  TimePoint lastActive;
  Association *older = nullptr;
  Association *newer = nullptr;

private:
  // afterEmpty: the last receive of this turn found the socket's queue empty.
  void waitReplies(WaitableUdpSocket &socket, bool afterEmpty);
  void repliesReady(WaitableUdpSocket &socket);

  UdpRelay &relay_;
  asio::io_context &ctx_;
  asio::ip::udp::endpoint client_;
  std::optional<WaitableUdpSocket> v4_;
  std::optional<WaitableUdpSocket> v6_;
  std::vector<asio::ip::address> allowed_;
  std::optional<Resolved> resolved_;
  std::vector<Waiting> waiting_;
  bool ended_ = false;
};

} // namespace velkaro::server
