/*
 * Opens one UDP relay for each I/O context on a common port and closes them together. Open works
 * in two passes: it binds a socket for every context, then gives each relay a datagram cipher of
 * its own and starts it. A failure in either pass closes the relays opened so far and returns the
 * error. LocalAddr answers with the first relay's address.
 */
#include "velkaro-server/udpport.h"

#include "velkaro-server/udprelay.h"
#include "velkaro/datagram.h"
#include "velkaro/encrypt.h"
#include "velkaro/portnumber.h"

namespace velkaro::server {

using asio::ip::udp;

Result<std::shared_ptr<UdpPort>> UdpPort::Open(const PortServices &services,
                                               const std::string &port, const std::string &password,
                                               std::shared_ptr<PortStats> stats) {
  Result<std::uint16_t> number = ParsePort(port);
  if (!number)
    return number.error();
  const std::shared_ptr<const Config> settings = services.config.load();
  Result<std::shared_ptr<Cipher>> cipher = NewCipher(settings->Method, password);
  if (!cipher)
    return cipher.error();

  std::deque<asio::io_context> &contexts = services.threads.contexts();
  // One socket alone shares the port with nobody unless the operator asked for it.
  const bool shared = contexts.size() > 1 || settings->ReusePort;
  udp::endpoint endpoint(udp::v6(), *number);
  if (settings->ListenAddress)
    endpoint.address(*settings->ListenAddress);
  std::vector<std::shared_ptr<UdpRelay>> relays;
  for (asio::io_context &ctx : contexts) {
    Result<std::shared_ptr<UdpRelay>> relay = UdpRelay::Open(ctx, endpoint, shared);
    // Without a listen address IPv6 is tried first. A host that lacks the family fails on the
    // first socket, and the endpoint then turns to IPv4 for this and the later sockets.
    if (!relay && relays.empty() && !settings->ListenAddress &&
        relay.error().code() == asio::error::address_family_not_supported) {
      endpoint = udp::endpoint(udp::v4(), *number);
      relay = UdpRelay::Open(ctx, endpoint, shared);
    }
    if (!relay) {
      UdpPort(std::move(relays)).Close();
      return relay.error();
    }
    // Port 0 takes a free port with the first socket; the others join it.
    endpoint.port((*relay)->LocalAddr().port());
    relays.push_back(std::move(*relay));
  }
  // Starting waits until all sockets are bound, so a failed bind leaves no relay serving.
  for (const std::shared_ptr<UdpRelay> &relay : relays) {
    Result<DatagramCipher> datagrams = DatagramCipher::Make(**cipher);
    if (!datagrams) {
      UdpPort(std::move(relays)).Close();
      return datagrams.error();
    }
    relay->Start(services, port, std::move(*datagrams), stats, relays.size());
  }
  return std::make_shared<UdpPort>(std::move(relays));
}

void UdpPort::Close() {
  for (const std::shared_ptr<UdpRelay> &relay : relays_)
    relay->Close();
}

udp::endpoint UdpPort::LocalAddr() const {
  return relays_.empty() ? udp::endpoint() : relays_.front()->LocalAddr();
}

} // namespace velkaro::server
