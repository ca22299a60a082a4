#include "velkaro-server/handover.h"

#include <utility>

#include <asio/co_spawn.hpp>

#include "velkaro-server/proxied.h"
#include "velkaro-server/setup.h"
#include "velkaro/addr.h"
#include "velkaro/conn.h"
#include "velkaro/spawn.h"
#include "velkaro/tcpconn.h"
#include "velkaro/timeouts.h"

namespace velkaro::server {
namespace {

using asio::ip::tcp;

asio::awaitable<void> setUp(Handover handover, tcp::socket socket, tcp::endpoint peer,
                            std::shared_ptr<Cipher> cipher) {
  ConnectionTally tally(PortStats::OfThisThread(handover.stats));
  tcp::endpoint client = peer;
  // A load balancer's connection names its client in a header of its own first.
  if (fromBalancer(handover.settings->ProxyProtocolFrom, peer)) {
    Result<ProxyParse> header =
        co_await readProxyHeader(socket, requestTimeoutOf(*handover.settings));
    if (!header) {
      log::Warnln("error getting PROXY header", peer, header.error());
      tally.counters().countRequestError(header.error());
      co_return; // the socket closes with this frame
    }
    client = header->source.value_or(peer);
  }
  // Made shared at once, as the tunnel shares it: one allocation with its count.
  std::shared_ptr<Conn> conn = std::make_shared<Conn>(
      std::make_unique<TCPConn>(std::move(socket), client), std::move(cipher));
  if (handover.replayFilter != nullptr)
    conn->CheckIVsIn(handover.replayFilter);
  co_await handleConnection(handover, std::move(conn), std::move(tally));
}

} // namespace

void handOver(tcp::socket socket, const tcp::endpoint &peer, std::shared_ptr<Cipher> cipher,
              Handover handover) {
  const tcp::socket::executor_type executor = socket.get_executor();
  asio::co_spawn(executor, setUp(std::move(handover), std::move(socket), peer, std::move(cipher)),
                 Logged("set-up of a connection"));
}

} // namespace velkaro::server
