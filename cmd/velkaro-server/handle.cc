#include "velkaro-server/handle.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velkaro-server/headerwaits.h"
#include "velkaro-server/reasons.h"
#include "velkaro-server/request.h"
#include "velkaro-server/server.h"
#include "velkaro/addr.h"
#include "velkaro/config.h"
#include "velkaro/log.h"
#include "velkaro/tcpconn.h"
#include "velkaro/timeouts.h"
#include "velkaro/tunnel.h"

namespace velkaro::server {
namespace {

using asio::ip::tcp;

using BindAddressNoPort = asio::detail::socket_option::boolean<IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT>;

// The configured local address of the endpoint's family, if any: the socket is opened and bound
// to it, so that the destination sees that address.
asio::error_code bindOutbound(tcp::socket &socket, const tcp::endpoint &peer,
                              const std::vector<asio::ip::address> &outbound) {
  auto local = std::find_if(outbound.begin(), outbound.end(), [&](const asio::ip::address &a) {
    return a.is_v4() == peer.address().is_v4();
  });
  if (local == outbound.end())
    return {};
  asio::error_code ec;
  socket.open(peer.protocol(), ec);
  // The port is chosen at connect, by the whole 4-tuple, not at bind by the address alone: a
  // busy server would otherwise run out of ports on its one address.
  if (!ec && peer.address().is_v4())
    socket.set_option(BindAddressNoPort(true), ec);
  if (!ec)
    socket.bind({*local, 0}, ec);
  if (ec)
    socket.close();
  return ec;
}

asio::awaitable<asio::error_code> connectFrom(tcp::socket &socket, const tcp::endpoint &peer,
                                              const std::vector<asio::ip::address> &outbound) {
  asio::error_code ec = bindOutbound(socket, peer, outbound);
  if (!ec)
    co_await socket.async_connect(peer, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// One connect call per connection; a name resolves on the resolver's own thread, so the I/O
// thread goes on meanwhile, and its addresses are tried in turn. Every address the connect could
// reach is held against the forbidden networks first, so a name cannot lead around them.
asio::awaitable<Result<std::shared_ptr<Connection>>> dial(const Request &req,
                                                          const Config &settings) {
  // A name with a NUL byte would reach the resolver cut short, and name another host; an empty
  // one would resolve to this machine's own loopback.
  if (req.hostName.empty() || req.hostName.find('\0') != std::string::npos)
    co_return Error(asio::error::host_not_found);

  const AddressRules &forbidden = settings.ForbiddenDestinations;
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::error_code ec;
  tcp::endpoint peer;
  const asio::ip::address address = asio::ip::make_address(req.hostName, ec);
  if (!ec) {
    if (forbidden.Forbids(address))
      co_return Error(errc::destination_not_allowed);
    peer = {address, req.port};
    ec = co_await connectFrom(socket, peer, settings.OutboundAddress);
  } else {
    tcp::resolver resolver(executor);
    const tcp::resolver::results_type endpoints = co_await resolver.async_resolve(
        req.hostName, std::to_string(req.port), tcp::resolver::numeric_service,
        asio::redirect_error(asio::use_awaitable, ec));
    std::vector<tcp::endpoint> allowed;
    for (const auto &entry : endpoints)
      if (!forbidden.Forbids(entry.endpoint().address()))
        allowed.push_back(entry.endpoint());
    if (!ec && allowed.empty())
      co_return Error(errc::destination_not_allowed);
    if (settings.PreferIPv4)
      std::stable_partition(allowed.begin(), allowed.end(),
                            [](const tcp::endpoint &e) { return e.address().is_v4(); });
    for (const tcp::endpoint &candidate : allowed) {
      socket.close(ec);
      peer = candidate;
      if (!(ec = co_await connectFrom(socket, peer, settings.OutboundAddress)))
        break;
    }
  }
  if (ec)
    co_return Error(ec);
  co_return std::make_shared<TCPConn>(std::move(socket), peer);
}

// The request header, read while the connection stands in line to make room when descriptors
// run out. The IVs go into the replay filter only behind a valid header, so that random bytes
// rarely reach it; the client's may have come on another connection since it was checked.
asio::awaitable<Result<Request>> waitForRequest(Connection &conn, ReplayFilter *replayFilter) {
  HeaderWaits::Wait waiting(HeaderWaits::Of(co_await asio::this_coro::executor), conn);
  Result<Request> req = co_await getRequest(conn);
  if (req && replayFilter != nullptr) {
    const StreamIVs ivs = conn.IVs();
    if (!replayFilter->Remember(ivs.peer, ivs.own))
      co_return Error(errc::repeated_iv);
  }
  co_return req;
}

// How often a client whose destination found no descriptor makes room for it and dials again.
constexpr int roomTries = 4;

// Closes the longest header wait of this thread, if there is one; whether it did. A client that
// has sent its whole header goes before one that has not, however short that one's wait.
asio::awaitable<bool> makeRoomHere() {
  HeaderWaits &waits = HeaderWaits::Of(co_await asio::this_coro::executor);
  co_return waits.Shed(std::chrono::steady_clock::now(), 1) > 0;
}

// What came of a client's request: the destination, connected and given the payload that came
// with the header, or none. refused tells a request the server turned down from a client stream
// that ended, broke or went silent, after which nothing is left to hide.
struct Opened {
  std::shared_ptr<Connection> remote;
  bool refused = false;
};

// From the request header to a connected destination; a failure is logged here. host receives
// the destination text as soon as it is known. A coroutine of its own, so that its frame, the
// request among it, is gone before the relays, which may sit idle for hours.
Opened requestFailed(Connection &conn, const Error &err, PortCounters &counted) {
  log::Println("error getting request", conn.RemoteAddr(), conn.LocalAddr(), err);
  counted.countRequestError(err);
  // The stream's own failures carry a code; what the server refuses (an address type, a
  // repeated IV) carries a code of its own or a message.
  return Opened{nullptr, err == errc::repeated_iv || err == errc::addr_type ||
                             err == errc::replay_unavailable || !err.code()};
}

asio::awaitable<Opened> openTunnel(DebugLog debug, const Config &settings, Connection &conn,
                                   ReplayMemory &replay, std::string &host, PortCounters &counted) {
  Result<Request> req = co_await waitForRequest(conn, replay.filter().get());
  if (!req)
    co_return requestFailed(conn, req.error(), counted);
  host = req->host;
  debug.Println("connecting", host);
  // Asked now, the fleet's memory answers while the destination is dialled.
  const std::shared_ptr<SharedCheck> shared =
      replay.shared().Check(co_await asio::this_coro::executor, conn.IVs().peer);

  Result<std::shared_ptr<Connection>> dialled = co_await dial(*req, settings);
  // The descriptors freed for accepting go to the next clients accepted; one that has its
  // header must not lose its destination to clients that never send theirs. The accept loop of
  // another I/O thread may take a descriptor freed here first, hence a few tries.
  for (int tries = 0; tries < roomTries && !dialled && outOfDescriptors(dialled.error().code());
       ++tries) {
    if (!co_await makeRoomHere())
      break;
    dialled = co_await dial(*req, settings);
  }
  if (!dialled) {
    if (outOfDescriptors(dialled.error().code()))
      log::Println("dial error:", dialled.error());
    else
      log::Println("error connecting to:", host, dialled.error());
    counted.countDialError(dialReason(dialled.error()));
    co_return Opened{nullptr, dialled.error() == errc::destination_not_allowed};
  }
  std::shared_ptr<Connection> remote = std::move(*dialled);
  if (shared != nullptr) {
    if (Error refused = replay.shared().Verdict(co_await shared->Wait())) {
      remote->Close();
      co_return requestFailed(conn, refused, counted);
    }
  }
  counted.tunnelsOpened.Add(1);

  // The payload that came with the header goes first, ahead of anything the relay copies.
  if (ConstBytes extra = req->extra(); !extra.empty()) {
    IoResult written = co_await Write(*remote, extra);
    if (written.err) {
      debug.Println("write request extra error:", written.err);
      remote->Close();
      co_return Opened{};
    }
    counted.up.Add(extra.size());
  }
  co_return Opened{std::move(remote)};
}

// Reads and drops what a refused client sends until it closes or its read time-out passes (a
// minute when there is none), and sends nothing: a prober learns nothing from when, or after how
// many bytes, the server lets go. It waits in the header line, so that a server out of
// descriptors ends it before any client that may yet send a header.
asio::awaitable<void> drain(Connection &conn) {
  using namespace std::chrono_literals;
  HeaderWaits::Wait waiting(HeaderWaits::Of(co_await asio::this_coro::executor), conn);
  std::chrono::nanoseconds timeout = readTimeout.load();
  if (timeout == std::chrono::nanoseconds::zero())
    timeout = 60s;
  conn.SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  std::array<std::uint8_t, 1024> sink;
  while (!(co_await Read(conn, sink)).err) {
  }
}

// What is left of a connection once its tunnel finished, or at once when there was none.
void closedPipe(Server &server, const tcp::endpoint &client, const std::string &host,
                PortCounters &counted) {
  if (server.debug())
    server.debug().Printf("closed pipe {}<->{}\n", client, host);
  server.uncountConnection();
  counted.closed.Add(1);
}

// Counts what a tunnel moves each way, and ends the count of its connection once it finished.
// It runs on the tunnel's thread, whose counters it holds.
class TunnelCounts final : public TunnelObserver {
public:
  TunnelCounts(Server &server, tcp::endpoint client, std::string host,
               std::shared_ptr<PortCounters> counted)
      : server_(server), client_(std::move(client)), host_(std::move(host)),
        counted_(std::move(counted)) {}
  void Moved(Way way, std::size_t n) override {
    (way == Way::Up ? counted_->up : counted_->down).Add(n);
  }
  void Failed(Way, const Error &err) override { counted_->countRelayError(err); }
  void Finished() override { closedPipe(server_, client_, host_, *counted_); }

private:
  Server &server_;
  tcp::endpoint client_;
  std::string host_;
  std::shared_ptr<PortCounters> counted_;
};

} // namespace

asio::awaitable<void> handleConnection(Server &server, std::shared_ptr<Connection> conn,
                                       std::shared_ptr<PortStats> stats) {
  std::shared_ptr<PortCounters> counted = PortStats::OfThisThread(stats);
  if (std::int64_t reached = server.countConnection(); reached != 0)
    log::Printf("Number of client connections reaches {}\n", reached);
  const DebugLog debug = server.debug();
  if (debug)
    debug.Printf("new client {}->{}\n", conn->RemoteAddr(), conn->LocalAddr());

  // Settings a reload may change apply to the connections that come after it.
  const std::shared_ptr<const Config> settings = server.config();
  std::string host;
  Opened opened =
      co_await openTunnel(debug, *settings, *conn, server.replayMemory(), host, *counted);
  if (opened.remote == nullptr) {
    if (opened.refused && settings->ProbeResistance)
      co_await drain(*conn);
    closedPipe(server, conn->RemoteAddr(), host, *counted);
    conn->Close();
    co_return;
  }
  std::shared_ptr<Connection> remote = std::move(opened.remote);
  if (debug)
    debug.Printf("piping {}<->{}", conn->RemoteAddr(), host);
  // The tunnel runs on as completion handlers and closes both connections; this task ends here,
  // so an idle tunnel keeps none of its frames.
  const tcp::endpoint client = conn->RemoteAddr();
  std::make_shared<Tunnel>(
      co_await asio::this_coro::executor, std::move(conn), std::move(remote),
      std::make_unique<TunnelCounts>(server, client, std::move(host), std::move(counted)))
      ->Start();
}

} // namespace velkaro::server
