#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "velkaro-server/association.h"
#include "velkaro-server/metrics.h"
#include "velkaro-server/portservices.h"
#include "velkaro-server/serverthread.h"
#include "velkaro-server/udpbatch.h"
#include "velkaro/config.h"
#include "velkaro/datagram.h"
#include "velkaro/deadlines.h"
#include "velkaro/dnscache.h"
#include "velkaro/error.h"
#include "velkaro/replayfilter.h"
#include "velkaro/waitablesocket.h"

namespace velkaro::server {

// One port's UDP socket on one I/O thread, and the associations of the clients the kernel hands
// that socket. Everything of it runs on that thread; Close may come from any.
class UdpRelay : public std::enable_shared_from_this<UdpRelay> {
public:
  // Binds endpoint, with SO_REUSEPORT when shared, so that each I/O thread's socket on the port
  // takes a share of the clients.
  static Result<std::shared_ptr<UdpRelay>>
  Open(asio::io_context &ctx, const asio::ip::udp::endpoint &endpoint, bool shared);

  UdpRelay(asio::io_context &ctx, asio::ip::udp::socket socket);
  UdpRelay(const UdpRelay &) = delete;
  UdpRelay &operator=(const UdpRelay &) = delete;

  // Relays from now on, with the port's datagram cipher, counting into stats; the relay holds
  // one of shares parts of the port's associations.
  void Start(const PortServices &services, std::string port, DatagramCipher cipher,
             std::shared_ptr<PortStats> stats, std::size_t shares);
  // Closes the socket and ends every association on the relay's thread, and returns once it
  // has, so that the port can be bound again at once.
  void Close();
  asio::ip::udp::endpoint LocalAddr() const { return localAddr_; }

  // How a socket's turn ended: its queue found empty, a receive failed, or handed on with more
  // to come.
  enum class Turn { empty, failed, more };
  // Sends what waits on an association's socket back to its client.
  Turn Replies(Association &association, int fd);

private:
  // A client's address and port, the table's key.
  struct ClientKey {
    std::array<std::uint8_t, 16> ip{};
    std::uint16_t port = 0;
    bool operator==(const ClientKey &) const = default;
  };
  struct ClientKeyHash {
    std::size_t operator()(const ClientKey &key) const;
  };
  static ClientKey keyOf(const asio::ip::udp::endpoint &client);

  // afterEmpty: the last receive of this turn found the socket's queue empty.
  void waitDatagrams(bool afterEmpty);
  void datagramsReady();
  // The first n datagrams of the batch, from clients.
  void fromClients(UdpBatch &batch, std::size_t n, const Config &settings);
  void fromClient(const OpenedDatagram &opened, const asio::ip::udp::endpoint &client,
                  const Config &settings, TimePoint now);
  Association &associationFor(const asio::ip::udp::endpoint &client, const Config &settings,
                              TimePoint now);
  void sendTo(Association &association, const asio::ip::udp::endpoint &destination,
              ConstBytes payload, const Config &settings);
  void toName(Association &association, std::string_view name, std::uint16_t port,
              ConstBytes payload, const Config &settings, TimePoint now);
  // Resolves the name the association's first waiting datagram goes to, on this thread's
  // resolver.
  void resolve(std::shared_ptr<Association> association);
  static asio::awaitable<void> lookUp(std::shared_ptr<UdpRelay> self,
                                      std::shared_ptr<Association> association);
  void resolved(Association &association, const std::string &name,
                const Result<Addresses> &addresses);

  // The list of associations, idlest first: out of it, and in again as the newest.
  void unlink(Association &association);
  void touch(Association &association, TimePoint now);
  void end(Association &association, bool evicted);
  void armExpiry(std::chrono::seconds timeout);
  void expire();

  void drop(UdpDropReason reason) { counted_->countDrop(reason); }
  // What a flush sent counts up (client to destination) or down, and what it dropped.
  enum class Way { up, down };
  void count(Way way, const UdpBatch::Sent &sent);

  asio::io_context &ctx_;
  ServerThread &thread_; // ctx_'s
  WaitableUdpSocket socket_;
  asio::ip::udp::endpoint localAddr_;
  asio::steady_timer expiry_;
  bool expiryArmed_ = false;
  bool closed_ = false;

  const CurrentConfig *config_ = nullptr;
  DebugLog debug_;
  std::string port_;
  std::optional<DatagramCipher> cipher_;
  std::shared_ptr<ReplayFilter> filter_;
  std::shared_ptr<PortStats> stats_;
  std::shared_ptr<PortCounters> counted_; // of the relay's thread
  std::size_t shares_ = 1;

  std::unordered_map<ClientKey, std::shared_ptr<Association>, ClientKeyHash> table_;
  Association *idlest_ = nullptr;
  Association *newest_ = nullptr;
};

} // namespace velkaro::server
